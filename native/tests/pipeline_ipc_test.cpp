// The photo analysis pipeline through korvo-ipc: generated models (768 image values, 128 face
// values), real JPEG files, the timing line read from the log.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "ai/pipeline.h"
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

void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  for (float f : v) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const char le[4] = {char(b), char(b >> 8), char(b >> 16), char(b >> 24)};
    out.write(le, 4);
  }
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(FormatDuration, NumberWithItsUnitAndNoTrailingZeros) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {850'000, "850\xC2\xB5s"},
      {1'234, "1.234\xC2\xB5s"},
      {12'500'000, "12.5ms"},
      {1'000'001, "1.000001ms"},
      {1'200'000'000, "1.2s"},
      {61'000'000'005, "61.000000005s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(ai::format_duration(nanoseconds(ns)), text) << ns;
}

// The data folder, with its photos folder granted as the user's folders are.
fs::path photos_granted(const fs::path& data) {
  test::grant_folders(data, {(data / "photos").string()});
  return data;
}

class PipelineIpc : public ::testing::Test {
 protected:
  PipelineIpc()
      : ipc_(photos_granted(data_.path()),
             {{"KORVO_RESOURCE_DIR", resources_.path().string()}, {"KORVO_LOG", "info"}},
             data_.path() / "stderr.log") {
    test::link_test_models(resources_.path());
    photo_ = data_.path() / "photos" / "Holiday 1.jpg";
    fs::create_directories(photo_.parent_path());
    test::write_bytes(photo_, test::jpeg_of(test::quadrants(900, 600)));
  }

  std::string log() { return test::read_text(data_.path() / "stderr.log"); }

  json reply(const std::string& cmd, const json& args) { return ipc_.call(cmd, args); }
  json ok(const std::string& cmd, const json& args) {
    json r = reply(cmd, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd << ": " << r.dump().substr(0, 300);
    return r["value"];
  }
  std::string error(const std::string& cmd, const json& args) {
    json r = reply(cmd, args);
    EXPECT_FALSE(r["ok"].get<bool>()) << cmd << ": " << r.dump().substr(0, 300);
    return r.value("error", "");
  }
  std::string load(const std::string& rel) {
    return ok("ai_load_model", {{"modelPath", model(rel)}});
  }

  // Loads the usual three models; the matrix file holds `rows` of 768 values.
  void standard(const std::vector<float>& matrix = std::vector<float>(768 * 2, 0.0f)) {
    write_floats(resources_.path() / "tag-embeddings.bin", matrix);
    siglip_ = load("siglip-visual/model.onnx");
    yunet_ = load("pipeline/faces.onnx");
    sface_ = load("pipeline/sface.onnx");
  }

  json args(const fs::path& photo, json tags = 0) const {
    return {{"sourcePath", photo.string()},
            {"mtime", "1700000000"},
            {"siglipId", siglip_},
            {"yunetId", yunet_},
            {"sfaceId", sface_},
            {"faceThreshold", 0.7},
            {"numTags", tags},
            {"tagThreshold", 0.3},
            {"maxTags", 30}};
  }
  json process(const json& a) { return ok("ai_process_photo", a); }

  size_t cached_thumbnails() {
    const fs::path cache = data_.path() / "resize-cache";
    if (!fs::exists(cache)) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache)) n += e.is_regular_file();
    return n;
  }

  test::TempDir data_;
  test::TempDir resources_;
  test::IpcClient ipc_;
  fs::path photo_;
  std::string siglip_, yunet_, sface_;
};

const std::string kDuration = "\\d+(?:\\.\\d+)?(?:ns|\xC2\xB5s|ms|s)";

TEST_F(PipelineIpc, AnswersTheWholeAnalysisInOrderAndLogsOneTimingLine) {
  // The tag rows: the photo's own embedding, its opposite, and half of it.
  standard();
  const json thumb =
      ok("image_resize_to_bytes", {{"sourcePath", photo_.string()}, {"mtime", "1700000000"}});
  const json direct = ok("ai_siglip_embed_image", {{"modelId", siglip_}, {"imageBytes", thumb}});
  ASSERT_EQ(direct.size(), 768u);

  const int call = ipc_.send("ai_process_photo", args(photo_));
  const json r = ipc_.wait(call)["value"];
  const nlohmann::ordered_json raw = ipc_.ordered(call)["value"];
  EXPECT_EQ(keys(raw), (std::vector<std::string>{"embedding", "phash", "faces", "tagScores"}));
  EXPECT_EQ(keys(raw["faces"][0]), (std::vector<std::string>{"bbox", "embedding"}));
  EXPECT_EQ(r["embedding"], direct) << "the embedding describes the cached thumbnail";
  EXPECT_EQ(r["phash"], ok("ai_phash", {{"imageBytes", thumb}}));
  EXPECT_EQ(r["tagScores"], json::array()) << "numTags 0 scores nothing";

  // 0.9 and exactly 0.7 kept in the detector's order; 0.69 dropped (its landmarks coincide, so
  // embedding it would have failed the call).
  ASSERT_EQ(r["faces"].size(), 2u) << r["faces"].dump().substr(0, 300);
  const json detected = ok("ai_detect_faces", {{"modelId", yunet_}, {"imageBytes", thumb}});
  ASSERT_EQ(detected.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const json& face = r["faces"][i];
    EXPECT_EQ(face["bbox"], detected[i]);
    EXPECT_EQ(face["embedding"].size(), 128u);
    EXPECT_EQ(
        face["embedding"],
        ok("ai_face_embed", {{"modelId", sface_}, {"imageBytes", thumb}, {"face", detected[i]}}));
  }
  EXPECT_EQ(r["faces"][0]["bbox"]["confidence"].get<float>(), 0.9f);
  EXPECT_EQ(r["faces"][1]["bbox"]["confidence"].get<float>(), 0.7f);

  const std::regex line("\\[ai_process\\] Holiday 1\\.jpg total=" + kDuration +
                        " \\| resize=" + kDuration + " siglip=" + kDuration +
                        "\\(lock=" + kDuration + "\\) phash=" + kDuration + " yunet=" + kDuration +
                        "\\(lock=" + kDuration + "\\) sface=" + kDuration + "\\(lock=" + kDuration +
                        ",n=2\\) tags=" + kDuration + " \\| step2_wall=" + kDuration +
                        " step3_wall=" + kDuration + "\n");
  EXPECT_TRUE(std::regex_search(log(), line)) << log();
}

TEST_F(PipelineIpc, TagsComeFromTheMatrixOnlyWhenTheVocabularyIsOn) {
  standard({});
  // The matrix is read on the first call; write it from the photo's own embedding first.
  const json thumb =
      ok("image_resize_to_bytes", {{"sourcePath", photo_.string()}, {"mtime", "1700000000"}});
  const json e = ok("ai_siglip_embed_image", {{"modelId", siglip_}, {"imageBytes", thumb}});
  std::vector<float> m;
  for (float k : {1.0f, -1.0f, 0.5f, 0.25f})
    for (const auto& v : e) m.push_back(k * v.get<float>());
  write_floats(resources_.path() / "tag-embeddings.bin", m);

  json a = args(photo_, 4);
  const json scores = process(a)["tagScores"];
  ASSERT_EQ(scores.size(), 2u) << scores;
  EXPECT_EQ(scores[0][0], 0);
  EXPECT_NEAR(scores[0][1].get<double>(), 1.0, 1e-5);
  EXPECT_EQ(scores[1][0], 2);
  EXPECT_NEAR(scores[1][1].get<double>(), 0.5, 1e-5);
  // numTags only switches scoring on: 1 still scores every row.
  a["numTags"] = 1;
  a["maxTags"] = 1;
  EXPECT_EQ(process(a)["tagScores"].size(), 1u);
  a["numTags"] = 0;
  EXPECT_EQ(process(a)["tagScores"], json::array());
}

TEST_F(PipelineIpc, APhotoWithoutFacesLogsZeroForTheEmbedder) {
  standard();
  yunet_ = load("detector/empty.onnx");
  EXPECT_EQ(process(args(photo_))["faces"], json::array());
  EXPECT_NE(log().find(" sface=0ns(lock=0ns,n=0) tags="), std::string::npos) << log();
}

TEST_F(PipelineIpc, FailuresComeInTheirOrderAndLeaveNoThumbnailBeforeTheThumbnailStep) {
  const std::string missing_matrix =
      "Failed to read tag embeddings from " + (resources_.path() / "tag-embeddings.bin").string();
  siglip_ = "nope/a", yunet_ = "nope/b", sface_ = "nope/c";
  // The matrix comes first, even with numTags 0 and no model loaded.
  EXPECT_EQ(error("ai_process_photo", args(photo_)).rfind(missing_matrix, 0), 0u);
  standard();
  const std::string s = siglip_, y = yunet_, f = sface_;
  const std::string text = load("siglip-text");
  const fs::path corrupt = data_.path() / "photos" / "broken.jpg";
  test::write_bytes(corrupt, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  const std::string cache_error =
      error("image_resize_to_bytes", {{"sourcePath", corrupt.string()}, {"mtime", "1700000000"}});
  ASSERT_FALSE(cache_error.empty());

  struct Case {
    std::string siglip, yunet, sface;
    fs::path photo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope/a", y, "nope/c", photo_, "Model 'nope/a' not loaded"},
      {s, "nope/b", "nope/c", photo_, "Model 'nope/b' not loaded"},
      // The embedder is looked up before any work, even for a photo without faces.
      {s, y, "nope/c", corrupt, "Model 'nope/c' not loaded"},
      {s, y, f, corrupt, cache_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    siglip_ = c.siglip, yunet_ = c.yunet, sface_ = c.sface;
    const std::string got = error("ai_process_photo", args(c.photo));
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(cached_thumbnails(), 0u);
  }
  EXPECT_EQ(log().find("[ai_process]"), std::string::npos) << "no failed call logs a timing line";

  // The jobs' own failures: wrong kinds of model, and one face that cannot be embedded.
  const std::vector<Case> jobs = {
      {text, y, f, photo_, "SigLIP model not loaded as single session"},
      {s, text, f, photo_, "YuNet model not loaded as single session"},
      {s, y, text, photo_, "SFace model not loaded as single session"},
      {s, load("pipeline/bad-second-face.onnx"), f, photo_,
       "Degenerate source landmarks (all coincident)"},
  };
  for (const auto& c : jobs) {
    siglip_ = c.siglip, yunet_ = c.yunet, sface_ = c.sface;
    EXPECT_EQ(error("ai_process_photo", args(c.photo)), c.error);
  }
  // A photo without faces never needs the embedder's kind.
  siglip_ = s, yunet_ = load("detector/empty.onnx"), sface_ = text;
  EXPECT_EQ(process(args(photo_))["faces"], json::array());
}

TEST_F(PipelineIpc, AFailedImageJobAnswersAtOnceWhileTheDetectorStillRuns) {
  standard();
  const std::string slow = load("pipeline/slow.onnx");
  const json thumb =
      ok("image_resize_to_bytes", {{"sourcePath", photo_.string()}, {"mtime", "1700000000"}});
  // Every model is loaded first, so the only work between the two sends is the analysis itself.
  const std::string text = load("siglip-text");
  // A direct detection holds the slow detector; the analysis's detector job queues behind it.
  const int direct = ipc_.send("ai_detect_faces", {{"modelId", slow}, {"imageBytes", thumb}});
  siglip_ = text, yunet_ = slow;
  const int analysis = ipc_.send("ai_process_photo", args(photo_));
  EXPECT_EQ(ipc_.wait(analysis)["error"], "SigLIP model not loaded as single session");
  EXPECT_TRUE(ipc_.wait(direct)["ok"].get<bool>());
  const auto& order = ipc_.order();
  EXPECT_LT(std::find(order.begin(), order.end(), analysis) - order.begin(),
            std::find(order.begin(), order.end(), direct) - order.begin())
      << "the analysis waited for its detector job";
  // The abandoned job still runs on the thumbnail it shares; afterwards all works as before.
  siglip_ = load("siglip-visual/model.onnx");
  EXPECT_EQ(process(args(photo_))["faces"].size(), 2u);
}

}  // namespace
}  // namespace korvo
