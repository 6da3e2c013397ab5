// The model registry, embeddings and tag scoring through korvo-ipc, on generated models.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "decode/resample.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string model(const std::string& rel) {
  return (test::models_dir() / rel).string();
}

json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Gives each number's 32-bit pattern, so that comparing two results demands exact equality with no
// tolerance: 1.0 becomes 0x3F800000, and 0.0 and -0.0 count as different. Every value is first
// narrowed to float, since JSON numbers are held as doubles.
std::vector<uint32_t> bits(const json& values) {
  std::vector<uint32_t> out;
  for (const auto& v : values) {
    float f = v.get<float>();
    uint32_t b;
    std::memcpy(&b, &f, 4);
    out.push_back(b);
  }
  return out;
}

// The file has no header, so the size is fixed here: 224 * 224 * 3 = 150528 bytes of pixels, read
// in one go.
picture::Picture raw_picture(const std::string& name) {
  std::ifstream in(test::models_dir() / name, std::ios::binary);
  picture::Picture p = picture::make(224, 224, 3);
  in.read(reinterpret_cast<char*>(p.pixels.data()), std::streamsize(p.pixels.size()));
  return p;
}

// The CPU time a process has spent so far, from its /proc stat line (user and system time, the
// 14th and 15th fields; the second, its name, is in parentheses and may hold blanks).
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // Searching from the end finds the parenthesis that closes the name even when the name itself
  // holds one. What follows starts at the third field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  // Drops fields 3 to 13, eleven in all, so that the next two reads give the 14th and 15th.
  for (int i = 3; i < 14; ++i) fields >> skipped;
  long long user = 0, system = 0;
  fields >> user >> system;
  // Clock ticks to milliseconds: at 100 ticks a second, 25 ticks give 250 ms. Multiplying before
  // dividing keeps the integer division from losing the fraction of a second.
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// Bytes travel as a JSON array of numbers, {1, 2} as [1,2]. The parentheses matter: with braces
// the library may take the value as the one element of an outer array.
json bytes_json(const std::vector<uint8_t>& b) {
  return json(b);
}

// Writes four bytes per value, lowest byte first whatever the host's byte order: 0.25f,
// 0x3E800000, goes out as 00 00 80 3E. Opening the file empties it, so an empty vector leaves a
// file of no bytes.
void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  for (float f : v) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const char le[4] = {char(b), char(b >> 8), char(b >> 16), char(b >> 24)};
    out.write(le, 4);
  }
}

// Each test gets its own client, data folder and resource folder, so no loaded model or cached
// matrix passes from one test to another. The two folders are declared before the client because
// its construction uses their paths; they are also destroyed after it.
class AiIpc : public ::testing::Test {
 protected:
  AiIpc()
      : ipc_(data_.path(),
             {{"KORVO_RESOURCE_DIR", resources_.path().string()}, {"KORVO_LOG", "info"}},
             data_.path() / "stderr.log") {
    test::link_test_models(resources_.path());
  }

  // Reads the whole log afresh, from the client's start on. A message once written is found by
  // every later search, so a check that something was not logged must come before the step that
  // logs it.
  std::string log() { return test::read_text(data_.path() / "stderr.log"); }

  // A failure is recorded but does not end the test; the caller then gets null unless the reply
  // carries a value. The arguments are cut to 200 characters in the message because they can hold
  // a whole picture as numbers.
  json ok(const std::string& cmd, const json& args) {
    json r = ipc_.call(cmd, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd << " " << args.dump().substr(0, 200) << ": " << r;
    return r["value"];
  }
  // The counterpart of ok() for calls that must fail. A reply without an error text gives an empty
  // string, which then fails the caller's comparison.
  std::string error(const std::string& cmd, const json& args) {
    json r = ipc_.call(cmd, args);
    EXPECT_FALSE(r["ok"].get<bool>()) << cmd << ": " << r.dump().substr(0, 200);
    return r.value("error", "");
  }
  json embed(const std::string& id, const std::vector<uint8_t>& bytes) {
    return ok("ai_siglip_embed_image", {{"modelId", id}, {"imageBytes", bytes_json(bytes)}});
  }

  test::TempDir data_;
  test::TempDir resources_;
  test::IpcClient ipc_;
};

TEST_F(AiIpc, LoadsEveryKindOfModelAndNamesWhatIsWrong) {
  const std::string visual = model("siglip-visual/model.onnx");
  // The id is built from the last two parts of the path, with the dot of the file's extension
  // turned into a dash. Loading the same path again answers the same id and is no error.
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", visual}}), "siglip-visual/model-onnx");
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", visual}}), "siglip-visual/model-onnx");
  // Must stay ahead of the face-detection load below, which does write CoreML to the log.
  EXPECT_EQ(log().find("CoreML"), std::string::npos) << "a siglip path runs on the CPU provider";

  // Other files and a model.onnx folder ask for CoreML, which Linux lacks: skipped, CPU used.
  EXPECT_EQ(ok("ai_load_model",
               {{"modelPath", model("face-detection/face_detection_yunet_2023mar.onnx")}}),
            "face-detection/face_detection_yunet_2023mar-onnx");
  EXPECT_NE(log().find("CoreML"), std::string::npos);
  EXPECT_NE(log().find("ai_load_model: loaded face-detection/face_detection_yunet_2023mar-onnx"),
            std::string::npos);
  // A folder's id is its parent's name and its own.
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", model("plain-dir")}}), "test-models/plain-dir");
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", model("siglip-text")}}), "test-models/siglip-text");
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", model("caption")}}), "test-models/caption");
  EXPECT_NE(log().find("ai_load_model: loaded Florence-2 pipeline from " + model("caption")),
            std::string::npos);

  // Each kind answers only the commands of its kind.
  auto picture = test::png_of(test::solid(30, 20, {10, 200, 30}));
  EXPECT_EQ(error("ai_siglip_embed_image",
                  {{"modelId", "test-models/siglip-text"}, {"imageBytes", bytes_json(picture)}}),
            "Model 'test-models/siglip-text' not loaded as single session");
  EXPECT_EQ(error("ai_siglip_embed_text", {{"modelId", "siglip-visual/model-onnx"}, {"text", "x"}}),
            "Model 'siglip-visual/model-onnx' not loaded as SiglipText (load the siglip-text "
            "directory)");
  // An unknown id has a message of its own, distinct from that for a model of the wrong kind.
  EXPECT_EQ(error("ai_siglip_embed_text", {{"modelId", "nope"}, {"text", "x"}}),
            "Model 'nope' not loaded");

  // Only the start of each message is compared, as the rest may carry details from the runtime or
  // the system.
  struct Bad {
    std::string path;
    std::string starts;
  };
  // The folder lies under the data folder's models, a permitted place, so what it holds is what
  // gets it refused.
  const fs::path empty = data_.path() / "models" / "empty";
  fs::create_directories(empty);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load is tried.
  std::ofstream(empty / "junk.onnx") << "not a model";
  const Bad bad[] = {
      {model("caption-partial"),
       "Florence-2 model file starting with 'embed_tokens' not found in " +
           model("caption-partial")},
      {empty.string(), "Directory " + empty.string() + " does not contain recognized model files"},
      {"/nonexistent/model.onnx", "Failed to load model from /nonexistent/model.onnx: "},
      {(empty / "junk.onnx").string(),
       "Failed to load model from " + (empty / "junk.onnx").string() + ": "},
      {model("siglip-text-unsupported"), "Failed to load tokenizer: "},
  };
  for (const auto& b : bad) {
    std::string e = error("ai_load_model", {{"modelPath", b.path}});
    EXPECT_EQ(e.substr(0, b.starts.size()), b.starts) << e;
  }
  EXPECT_NE(error("ai_load_model", {{"modelPath", model("siglip-text-unsupported")}})
                .find("BertNormalizer"),
            std::string::npos);

  // Unloading is idempotent: an id that was never loaded is answered with null too, and is still
  // logged.
  EXPECT_EQ(ok("ai_unload_model", {{"modelId", "never-loaded"}}), nullptr);
  EXPECT_EQ(ok("ai_unload_model", {{"modelId", "siglip-visual/model-onnx"}}), nullptr);
  EXPECT_NE(log().find("ai_unload_model: unloaded never-loaded"), std::string::npos);
  EXPECT_EQ(error("ai_siglip_embed_image",
                  {{"modelId", "siglip-visual/model-onnx"}, {"imageBytes", bytes_json(picture)}}),
            "Model 'siglip-visual/model-onnx' not loaded");
}

TEST_F(AiIpc, ModelsPathIsTheDataFolderOnceItHoldsAnyOnnxFile) {
  const std::string fallback = (resources_.path() / "models").string();
  EXPECT_EQ(ok("ai_models_path", json::object()), fallback);
  fs::create_directories(data_.path() / "models" / "a");
  // The extension is matched by case, so this file does not count and the answer stays the
  // resource folder.
  std::ofstream(data_.path() / "models" / "a" / "MODEL.ONNX") << "x";
  EXPECT_EQ(ok("ai_models_path", json::object()), fallback);
  // The name alone decides: the file is no valid model and lies one folder down, yet it switches
  // the path.
  std::ofstream(data_.path() / "models" / "a" / "partial.onnx") << "x";
  EXPECT_EQ(ok("ai_models_path", json::object()), (data_.path() / "models").string());
}

TEST_F(AiIpc, ImageEmbeddingsEqualNumpysEvaluationOfTheGraph) {
  const json expected = read_json(test::models_dir() / "image-expected.json");
  const std::string pooled =
      ok("ai_load_model", {{"modelPath", model("siglip-visual/model.onnx")}});
  const std::string mean =
      ok("ai_load_model", {{"modelPath", model("siglip-visual-mean/model.onnx")}});
  for (const char* name : {"gradient", "noise"}) {
    SCOPED_TRACE(name);
    // The picture already has the model's input size and PNG is lossless, so the graph sees the
    // very pixels the expected values were made from.
    auto png = test::png_of(raw_picture(std::string("picture-") + name + ".rgb"));
    EXPECT_EQ(bits(embed(pooled, png)), bits(expected[name]["pooled"]));
    EXPECT_EQ(bits(embed(mean, png)), bits(expected[name]["mean"]));
  }

  // Any other size is stretched to exactly 224 x 224 with Lanczos-3, no letterbox; the
  // orientation tag is not applied.
  picture::Picture wide = picture::make(300, 180, 3);
  // The bytes run 0, 7, 14 and so on, wrapping at 251 (index 36 gives 252 % 251 = 1). A row is 900
  // bytes, which shifts the pattern by 25 from one row to the next, so a wrong stretch in either
  // direction changes the pixels.
  for (size_t i = 0; i < wide.pixels.size(); ++i) wide.pixels[i] = uint8_t((i * 7) % 251);
  // The test does the stretch itself and sends the result at its final size; equal bits then show
  // that the program resamples in just this way.
  auto stretched = resample::resize(wide, 224, 224, resample::Filter::Lanczos3);
  json direct = embed(mean, test::png_of(wide));
  EXPECT_EQ(bits(direct), bits(embed(mean, test::png_of(stretched))));
  EXPECT_EQ(direct.size(), 768u);
  // Orientation 6 asks for a quarter turn, which would leave a square picture's size unchanged, so
  // only the embedding can reveal it. JPEG is lossy, hence the comparison with an untagged JPEG
  // and not with the expected values.
  auto gradient = raw_picture("picture-gradient.rgb");
  EXPECT_EQ(bits(embed(pooled, test::jpeg_of(gradient, 6))),
            bits(embed(pooled, test::jpeg_of(gradient))));

  std::string e = error("ai_siglip_embed_image",
                        {{"modelId", pooled}, {"imageBytes", bytes_json({1, 2, 3, 4, 5})}});
  EXPECT_EQ(e.rfind("Failed to decode image: ", 0), 0u) << e;
  // A failed decode leaves the model loaded and its results unchanged.
  EXPECT_EQ(bits(embed(pooled, test::png_of(gradient))), bits(expected["gradient"]["pooled"]));
}

TEST_F(AiIpc, TextEmbeddingsEqualNumpysEvaluationForShortAndLongTexts) {
  const json expected = read_json(test::models_dir() / "text-expected.json");
  const std::string pooled = ok("ai_load_model", {{"modelPath", model("siglip-text")}});
  const std::string mean = ok("ai_load_model", {{"modelPath", model("siglip-text-mean")}});
  // Guards the test's own data: the expected file must hold at least one text with a count above
  // 64 and one of 64 or less, or one of the two cases would go untested unnoticed.
  bool saw_long = false, saw_short = false;
  for (const auto& c : expected) {
    const std::string text = c["text"];
    SCOPED_TRACE(text.substr(0, 40));
    (c["count"].get<int>() > 64 ? saw_long : saw_short) = true;
    EXPECT_EQ(bits(ok("ai_siglip_embed_text", {{"modelId", pooled}, {"text", text}})),
              bits(c["pooled"]));
    EXPECT_EQ(bits(ok("ai_siglip_embed_text", {{"modelId", mean}, {"text", text}})),
              bits(c["mean"]));
  }
  EXPECT_TRUE(saw_long && saw_short);
}

TEST_F(AiIpc, AnUnloadOrReplacingLoadDuringAnInferenceLetsItFinishWithItsOwnModel) {
  const std::string slow = model("slow-siglip/model.onnx");
  // Both paths end in slow-siglip/model.onnx, so loading this one replaces the slow model under
  // its id.
  const std::string fast = model("replacement/slow-siglip/model.onnx");  // the same id
  const std::string id = "slow-siglip/model-onnx";
  auto png = test::png_of(test::solid(224, 224, {90, 40, 200}));
  const json embed_args = {{"modelId", id}, {"imageBytes", bytes_json(png)}};
  // One way of taking the model away from a running inference, with the value its command must
  // answer.
  struct Step {
    const char* cmd;
    json args;
    json answer;
  };
  const Step steps[] = {
      {"ai_unload_model", {{"modelId", id}}, nullptr},
      {"ai_load_model", {{"modelPath", fast}}, id},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cmd);
    // Each round starts by loading the slow model anew, because the round before has unloaded it.
    EXPECT_EQ(ok("ai_load_model", {{"modelPath", slow}}), id);
    // Index at which the next reply will be recorded; the order of the two replies is checked
    // against it below.
    const size_t before = ipc_.order().size();
    const auto idle = cpu_time(ipc_.pid());
    const int running = ipc_.send("ai_siglip_embed_image", embed_args);
    // The inference is under way, holding its model, once the program has spent more CPU time on
    // the call than reading it and decoding its small picture take (a few milliseconds); the
    // model needs most of a second of CPU time more, however slowly the machine lets it run.
    const auto started = [&] {
      return cpu_time(ipc_.pid()) - idle >= std::chrono::milliseconds(100);
    };
    // Gives up after 6000 waits of 10 ms, about a minute.
    for (int i = 0; i < 6000 && !started(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(started()) << "the inference never ran";
    const int change = ipc_.send(step.cmd, step.args);
    EXPECT_EQ(ipc_.wait(change)["value"], step.answer);
    json r = ipc_.wait(running);
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    EXPECT_EQ(r["value"].size(), 768u);
    // Exactly two replies have come since, and the first must be the change's: had it waited for
    // the inference, the order would be reversed.
    ASSERT_EQ(ipc_.order().size(), before + 2);
    EXPECT_EQ(ipc_.order()[before], change) << "the change did not wait for the inference";
  }
  // The id now serves the replacement.
  const std::string mean =
      ok("ai_load_model", {{"modelPath", model("siglip-visual-mean/model.onnx")}});
  // The replacement computes the same as the mean model, which is loaded under another id, so
  // equal bits prove which model now answers.
  EXPECT_EQ(bits(embed(id, png)), bits(embed(mean, png)));
  EXPECT_EQ(ok("ai_unload_model", {{"modelId", id}}), nullptr);
  EXPECT_EQ(error("ai_siglip_embed_image", embed_args), "Model '" + id + "' not loaded");
}

TEST_F(AiIpc, TagScoresComeFromTheResourceMatrixLoadedOnce) {
  // numTags is 7 throughout although the matrix below has 3 rows: the number of scores follows
  // from the file.
  auto args = [](std::vector<float> e, json threshold, json max_tags = 30) {
    return json{
        {"imageEmbedding", e}, {"numTags", 7}, {"threshold", threshold}, {"maxTags", max_tags}};
  };
  // With a single 1 in front, the product with a row is just that row's first value, so the scores
  // can be read off the matrix.
  std::vector<float> e(768, 0.0f);
  e[0] = 1.0f;
  const fs::path file = resources_.path() / "tag-embeddings.bin";
  // A failed read is not remembered: once the file is there and valid, the same process loads it.
  EXPECT_EQ(error("ai_score_tags", args(e, 0))
                .rfind("Failed to read tag embeddings from " + file.string() + ": ", 0),
            0u);
  std::ofstream(file) << "0123456789";
  EXPECT_EQ(error("ai_score_tags", args(e, 0)),
            "Tag embeddings file has invalid size: 10 bytes (not a multiple of 4)");

  // 768 * 3 + 5 = 2309 values make three whole rows; the five left over are ignored.
  std::vector<float> m(768 * 3 + 5, 1.0f);
  // Rows begin at 0, 768 and 1536. These fractions are exact in binary, so the scores compare
  // exactly, and the two equal ones show that ties keep the order of the tags.
  m[0] = 0.25f, m[768] = 0.75f, m[1536] = 0.25f;
  write_floats(file, m);
  json scores = ok("ai_score_tags", args(e, 0));
  EXPECT_EQ(scores, json::parse("[[1, 0.75], [0, 0.25], [2, 0.25]]"));
  EXPECT_NE(log().find("Loaded 2309 tag embeddings (3 tags \xC3\x97 768)"), std::string::npos);
  EXPECT_EQ(ok("ai_score_tags", args(e, 0.5, 30)), json::parse("[[1, 0.75]]"));
  EXPECT_EQ(ok("ai_score_tags", args(e, 0, 1)), json::parse("[[1, 0.75]]"));

  write_floats(file, {});  // the matrix stays as first loaded
  EXPECT_EQ(ok("ai_score_tags", args(e, 0)).size(), 3u);
  // An embedding one value short of a row is refused.
  EXPECT_FALSE(ipc_.call("ai_score_tags", args(std::vector<float>(767, 0.0f), 0))["ok"]);
  // The count must be a whole number that is not negative.
  for (json bad : {json(-1), json(2.5)}) {
    json a = args(e, 0);
    a["numTags"] = bad;
    EXPECT_EQ(error("ai_score_tags", a).rfind("invalid args `numTags`", 0), 0u);
  }
  json no_count = args(e, 0);
  no_count.erase("numTags");
  EXPECT_EQ(error("ai_score_tags", no_count),
            "invalid args `numTags` for command `ai_score_tags`: command ai_score_tags missing "
            "required key numTags");
}

TEST_F(AiIpc, TagVocabularyIsReadOnEveryCallAndItsErrorsAreNamed) {
  const fs::path file = resources_.path() / "tag-vocab.json";
  EXPECT_EQ(error("ai_load_tag_vocab", json::object())
                .rfind("Failed to read tag vocab from " + file.string() + ": ", 0),
            0u);
  // Valid JSON is not enough: it must be an array of strings only. The last case is a lone 0xE9
  // byte, which is not valid UTF-8 and so fails as a read error before any parsing.
  const std::pair<const char*, const char*> broken[] = {
      {"not json", "Failed to parse tag vocab JSON: "},
      {"{\"a\": 1}", "Failed to parse tag vocab JSON: "},
      {"[\"beach\", 2]", "Failed to parse tag vocab JSON: "},
      {"[\"caf\xE9\"]", "Failed to read tag vocab from "},
  };
  for (auto [text, starts] : broken) {
    std::ofstream(file, std::ios::binary) << text;
    std::string e = error("ai_load_tag_vocab", json::object());
    EXPECT_EQ(e.rfind(starts, 0), 0u) << text << ": " << e;
  }
  // After the failures above the same process reads the mended file, so no error is kept.
  std::ofstream(file) << R"(["beach", "café", "dog"])";
  EXPECT_EQ(ok("ai_load_tag_vocab", json::object()), json::parse(R"(["beach", "café", "dog"])"));
  EXPECT_NE(log().find("Loaded 3 tag names"), std::string::npos);
}

// A model could name any file as its tensor data, and a page could name any file as a model:
// both are refused before the runtime reads anything.
TEST_F(AiIpc, ModelsComeOnlyFromTheirFoldersWithEveryTensorInside) {
  for (const char* name : {"initializer", "subgraph", "attribute", "sparse", "location"}) {
    const std::string path = model(std::string("external/") + name + ".onnx");
    EXPECT_EQ(error("ai_load_model", {{"modelPath", path}}),
              "Failed to load model from " + path +
                  ": the model stores tensor data in an external file, which is not loaded")
        << name;
  }

  test::TempDir outside;
  // The same working model is used in every place below, so only its location can decide between
  // loading and refusal.
  const fs::path visual = test::models_dir() / "siglip-visual" / "model.onnx";
  fs::create_directories(outside.path() / "siglip-visual");
  fs::copy_file(visual, outside.path() / "siglip-visual" / "model.onnx");
  const fs::path models = data_.path() / "models";
  fs::create_directories(models / "copy");
  fs::copy_file(visual, models / "copy" / "model.onnx");
  fs::create_directory_symlink(outside.path() / "siglip-visual", models / "linked");
  // Paths are judged by where they really lead: the link sits inside the models folder but points
  // out of it, and the path with two ".." climbs past the data folder to its neighbour. A relative
  // path is refused as well.
  const std::string refused[] = {
      (outside.path() / "siglip-visual" / "model.onnx").string(),
      (outside.path() / "siglip-visual").string(),
      (models / "linked" / "model.onnx").string(),
      (models / ".." / ".." / outside.path().filename() / "siglip-visual" / "model.onnx").string(),
      "siglip-visual/model.onnx",
      "/etc/passwd",
  };
  for (const std::string& path : refused)
    EXPECT_EQ(error("ai_load_model", {{"modelPath", path}}),
              "Failed to load model from " + path +
                  ": models are loaded only from the models folder or the program's resources");
  // The counterpart: a real copy inside the models folder loads.
  EXPECT_EQ(ok("ai_load_model", {{"modelPath", (models / "copy" / "model.onnx").string()}}),
            "copy/model-onnx");
  // Cut at the NUL, this path would name an existing folder, so it must be refused whole. Adding
  // the character to a std::string keeps it, where a C string would end there.
  EXPECT_EQ(error("ai_load_model", {{"modelPath", (models / "copy").string() + '\0' + "x"}}),
            "invalid args `modelPath` for command `ai_load_model`: invalid value: string \"" +
                (models / "copy").string() + "\\u0000x\", expected a path without NUL characters");
}

TEST(AiIpcShipped, TheShippedResourcesGiveAVocabularyAndAnEmptyMatrix) {
  test::TempDir data;
  test::IpcClient ipc(data.path(), {{"KORVO_RESOURCE_DIR", ""}});
  json vocab = ipc.call("ai_load_tag_vocab");
  ASSERT_TRUE(vocab["ok"].get<bool>()) << vocab;
  EXPECT_GE(vocab["value"].size(), 80u);
  // This embedding's length is about 0.83, so its product with a row of length one or less cannot
  // fall below -1. With that threshold nothing is filtered out, and an empty answer means that the
  // matrix has no rows.
  std::vector<float> e(768, 0.03f);
  json scores =
      ipc.call("ai_score_tags",
               {{"imageEmbedding", e}, {"numTags", 80}, {"threshold", -1.0}, {"maxTags", 30}});
  EXPECT_EQ(scores["value"], json::array()) << scores;
}

}  // namespace
}  // namespace korvo
