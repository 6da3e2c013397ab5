// The face detector through korvo-ipc, on generated detectors whose outputs are constants; the
// expected faces are numpy's transcription of the cell decoding, sort and suppression.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ai/face_box.h"
#include "base/json_args.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string detector(const std::string& name) {
  return (test::models_dir() / "detector" / name).string();
}

// Gives a JSON array of numbers, one per byte, which is the form the commands take for imageBytes.
// Braces in place of the parentheses would wrap that array in another one.
json bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return json(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
}

// Each test gets its own data folder and client. Loading returns the model id that the later
// commands refer to, so a test loads first and then detects or embeds with that id.
class FaceIpc : public ::testing::Test {
 protected:
  FaceIpc() : ipc_(data_.path()) { test::link_test_models(data_.path()); }

  json call(const std::string& cmd, const json& args) { return ipc_.call(cmd, args); }
  // EXPECT is used because a fatal ASSERT returns without a value and cannot stand in a function
  // that returns a string.
  std::string load(const std::string& path) {
    json r = call("ai_load_model", {{"modelPath", path}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r;
    return r["value"].get<std::string>();
  }
  json detect(const std::string& id, const json& bytes) {
    return call("ai_detect_faces", {{"modelId", id}, {"imageBytes", bytes}});
  }

  // The folder is declared before the client because members are built in this order and destroyed
  // in reverse: the path exists when the client receives it and outlives the client.
  test::TempDir data_;
  test::IpcClient ipc_;
};

void expect_near_value(const json& got, const json& want, const std::string& where) {
  ASSERT_TRUE(got.is_number()) << where << ": " << got;
  // The exponentials may differ by an ulp between libraries.
  EXPECT_NEAR(got.get<double>(), want.get<double>(), 2e-6) << where;
}

// Faces are compared by position, so a wrong sort order fails just as a wrong box does. The sizes
// are asserted first, which keeps the indexing below within the reply.
void expect_faces(const json& r, const json& faces, const std::string& name) {
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  const json& got = r["value"];
  ASSERT_EQ(got.size(), faces.size()) << got.dump();
  for (size_t i = 0; i < faces.size(); ++i) {
    const json& g = got[i];
    for (const char* k : {"x", "y", "w", "h", "confidence"})
      expect_near_value(g[k], faces[i][k], name + "[" + std::to_string(i) + "]." + k);
    ASSERT_EQ(g["landmarks"].size(), 5u);
    for (size_t p = 0; p < 5; ++p)
      for (size_t c = 0; c < 2; ++c)
        expect_near_value(g["landmarks"][p][c], faces[i]["landmarks"][p][c], name + " landmark");
  }
}

TEST_F(FaceIpc, FacesEqualNumpysDecodingForEachLetterbox) {
  const json expected = json::parse(std::ifstream(detector("expected.json")));
  const std::string id = load(detector("main.onnx"));
  for (const auto& [name, faces] : expected.items()) {
    SCOPED_TRACE(name);
    // The key picks the fixture as well as the expected faces: "tall" is checked against
    // picture-tall.png.
    expect_faces(detect(id, bytes_of(detector("picture-" + name + ".png"))), faces, name);
  }
}

// The detector searches the picture as stored: a quarter-turn tag would make the 300 x 900
// picture 900 x 300, and the letterbox (and so every face) would differ.
TEST_F(FaceIpc, AnOrientationTagIsNotApplied) {
  const json expected = json::parse(std::ifstream(detector("expected.json")));
  const std::string id = load(detector("main.onnx"));
  for (uint16_t orientation : {6, 8}) {
    SCOPED_TRACE(orientation);
    // The detector's outputs are constants, so the grey content is irrelevant and only the
    // picture's size shapes the faces. That lets the values expected for the tall PNG serve for
    // this JPEG too.
    auto jpeg = test::jpeg_of(test::solid(300, 900, {128, 128, 128}), orientation);
    expect_faces(detect(id, json(jpeg)), expected["tall"], "tall jpeg");
  }
}

TEST_F(FaceIpc, NoFaceIsAnEmptyListAndFailuresNameTheirCause) {
  const json picture = bytes_of(detector("picture-square.png"));
  json r = detect(load(detector("empty.onnx")), picture);
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["value"], json::array());

  r = detect(load(detector("missing.onnx")), picture);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to extract kps_32: ", 0), 0u) << r;
  r = detect(load(detector("short.onnx")), picture);
  // Here the output exists but is 1,600 values short, and the message must give both counts.
  EXPECT_EQ(r["error"], "Failed to extract bbox_16: expected 6400 values, got 4800") << r;

  const std::string id = load(detector("main.onnx"));
  // The bytes are a well-formed argument, so the call gets as far as decoding the picture before
  // it fails.
  r = detect(id, json(std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to decode image: ", 0), 0u) << r;
  // The model stays usable after a failure.
  EXPECT_TRUE(detect(id, picture)["ok"].get<bool>());

  r = detect("nope", picture);
  EXPECT_EQ(r["error"], "Model 'nope' not loaded");
  // This model does load, but not as a single session, so its id is known and still refused with a
  // different message from the unknown id above.
  const std::string caption = load((test::models_dir() / "caption").string());
  r = detect(caption, picture);
  EXPECT_EQ(r["error"], "Model '" + caption + "' not loaded as single session");
}

TEST_F(FaceIpc, EmbeddingsAreUnitLengthAndFailuresNameTheirCause) {
  const std::string id = load((test::models_dir() / "embedder" / "carry.onnx").string());
  const json picture = bytes_of(detector("picture-odd.png"));
  const json points = {{0.3, 0.3}, {0.7, 0.3}, {0.5, 0.5}, {0.35, 0.7}, {0.65, 0.7}};
  const json face = {{"x", 0}, {"y", 0},          {"w", 1},
                     {"h", 1}, {"confidence", 1}, {"landmarks", points}};
  json r = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", face}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump().substr(0, 300);
  // A copy is kept because r is reused for the failing calls, while later checks still compare
  // against this embedding.
  const json r0 = r["value"];
  double sum = 0;
  for (const auto& v : r["value"]) sum += v.get<double>() * v.get<double>();
  // There is one value for each channel of each crop pixel, so equal embeddings below mean
  // agreement over 37,632 values.
  EXPECT_EQ(r["value"].size(), 3u * 112 * 112);
  // The norm is summed in order in float over 37,632 values, so it drifts a little.
  EXPECT_NEAR(sum, 1.0, 1e-3);

  // The same face as a six-element array, and as an object with an extra member.
  json extra = face;
  extra["id"] = 7;
  // The array form has no names, so its order carries the meaning: x, y, w, h, confidence,
  // landmarks.
  for (const json& other : {json::array({0, 0, 1, 1, 1, points}), extra}) {
    json again = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", other}});
    EXPECT_EQ(again["value"], r["value"]);
  }
  // Landmarks written as integers, alone or beside decimals, are the same points as decimals.
  const std::pair<json, json> numbers[] = {
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 0}},
       {{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {1.0, 0.0}}},
      {{{0, 0.3}, {1, 0.3}, {0.5, 0.5}, {0, 1}, {1, 1}},
       {{0.0, 0.3}, {1.0, 0.3}, {0.5, 0.5}, {0.0, 1.0}, {1.0, 1.0}}},
  };
  for (const auto& [integers, decimals] : numbers) {
    // Guards the test itself: if both literals held the same JSON number type, the comparison
    // below would prove nothing.
    ASSERT_TRUE(integers[0][0].is_number_integer() && decimals[0][0].is_number_float());
    json a = face, b = face;
    a["landmarks"] = integers;
    b["landmarks"] = decimals;
    const json ra = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", a}});
    const json rb = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", b}});
    ASSERT_TRUE(ra["ok"].get<bool>()) << integers << ": " << ra.dump().substr(0, 300);
    EXPECT_EQ(ra["value"], rb["value"]) << integers;
    // The crop holds some of the picture, so the points were read as placed.
    EXPECT_TRUE(std::any_of(ra["value"].begin(), ra["value"].end(), [](const json& v) {
      return v.get<double>() > 0;
    })) << integers;
    // Differing from the first embedding shows that the replaced landmarks were really used.
    EXPECT_NE(ra["value"], r0) << integers;
  }

  // Confidence is left out, so the landmarks arrive as the fifth of five elements.
  json five =
      call("ai_face_embed",
           {{"modelId", id}, {"imageBytes", picture}, {"face", json::array({0, 0, 1, 1, points})}});
  EXPECT_NE(five["error"].get<std::string>().find("struct FaceBbox with 6 elements"),
            std::string::npos)
      << five;
  json four = face;
  four["landmarks"].erase(4);
  r = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", four}});
  EXPECT_EQ(r["error"], "SFace requires 5 landmarks, got 4");
  json same = face;
  same["landmarks"] = json::array({points[0], points[0], points[0], points[0], points[0]});
  r = call("ai_face_embed", {{"modelId", id}, {"imageBytes", picture}, {"face", same}});
  EXPECT_EQ(r["error"], "Degenerate source landmarks (all coincident)");
  r = call("ai_face_embed", {{"modelId", id}, {"imageBytes", json::array({1, 2})}, {"face", face}});
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to decode image: ", 0), 0u) << r;

  // A member given twice is refused, however the object is written; a repeated member the face
  // does not use, or a repeat elsewhere in the message, is not.
  const std::string head = "{\"modelId\":" + json(id).dump() + ",\"imageBytes\":" + picture.dump();
  const std::string lm = points.dump();
  const std::string good = "\"x\":0,\"y\":0,\"w\":1,\"h\":1,\"confidence\":1,\"landmarks\":" + lm;
  // Each text follows "face": in the message. The second puts an empty landmarks list before the
  // good one, so the refusal must come from the repeat. The last closes the face itself and then
  // repeats modelId in the outer object, where the repeat is tolerated. An empty second string
  // means the call must succeed.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + good + ",\"x\":0.5}", "duplicate field `x`"},
      {"{\"landmarks\":[]," + good + "}", "duplicate field `landmarks`"},
      {"{" + good + ",\"confidence\":1}", "duplicate field `confidence`"},
      {"{\"id\":1," + good + ",\"id\":2}", ""},
      {"{" + good + "},\"modelId\":" + json(id).dump(), ""},
  };
  for (const auto& [text, want] : cases) {
    json got = ipc_.wait(ipc_.send_text("ai_face_embed", head + ",\"face\":" + text + "}"));
    if (want.empty()) {
      // A tolerated repeat must leave the result unchanged, not merely avoid an error.
      EXPECT_EQ(got["value"], r0) << text;
    } else {
      EXPECT_EQ(got["error"], "invalid args `face` for command `ai_face_embed`: " + want) << text;
    }
  }
}

TEST(MessageReader, RepeatedMembersAreNamedByTheirObjectsPointer) {
  auto m = json_args::parse_message(
      R"({"a":1,"a":2,"b":{"c":[{"d":1},{"d":1,"d":2}],"a/~":{"k":0,"k":1}},"e":[[{"f":0,"f":0}]]})");
  ASSERT_FALSE(m.value.is_discarded());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : m.repeated) got.emplace_back(r.object, r.key);
  // Objects are named by JSON Pointer: the empty string is the root, and array positions count
  // from 0, so /b/c/1 is the second object in c. In a key, ~ is written ~0 and / is written ~1,
  // which turns "a/~" into a~1~0. The f entry shows that a repeat with an equal value still
  // counts.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", "a"}, {"/b/c/1", "d"}, {"/b/a~1~0", "k"}, {"/e/0/0", "f"}};
  EXPECT_EQ(got, want);
  // The same key in two sibling objects is no repeat; keys are compared within one object.
  EXPECT_TRUE(json_args::parse_message(R"({"a":{"b":1},"c":{"b":2}})").repeated.empty());
}

TEST(FaceBboxJson, MembersComeInTheirFixedOrder) {
  // These fractions are exact in binary, so they print briefly. A float such as 0.1f would show
  // its rounding error once widened to double.
  ai::FaceBbox box{0.25f, 0.5f, 0.125f, 0.0f, 1.0f, {{0.5f, 0.75f}}};
  // A default nlohmann object sorts its keys, which would put confidence first; the text is
  // compared so that the order counts.
  EXPECT_EQ(ai::face_bbox_to_json(box).dump(),
            R"({"x":0.25,"y":0.5,"w":0.125,"h":0.0,"confidence":1.0,"landmarks":[[0.5,0.75]]})");
}

}  // namespace
}  // namespace korvo
