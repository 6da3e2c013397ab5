// The caption command through korvo-ipc, on the generated caption directory whose decoder makes
// the picture's script win step by step or answers what it was given (see caption_models.py).
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "decode/resample.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;

constexpr int kEnd = 2;
// What the decoder reveals at a step, by script value.
constexpr int kFlag = 240, kPastLen = 241, kCrossLen = 242, kAnyPast = 243, kL = 244,
              kMaskSum = 245, kEmbedsLen = 246, kLastLayerLen = 247, kTokenFed = 248,
              kLastCached = 249, kLastCross = 250, kFirstPrompt = 251, kFlatLogits = 252,
              kFlatPresent = 253;
// L: eight image positions and the 53 bytes of the prompt, without special tokens.
constexpr int kExpectedL = 8 + 53;

int id(char c) {
  return 4 + static_cast<unsigned char>(c);
}

std::vector<int> ids(const std::string& text) {
  std::vector<int> out;
  for (char c : text) out.push_back(id(c));
  return out;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The character the decoder answers for a count n.
std::string count(int n) {
  return std::string(1, char('0' + n));
}

// A 768 x 768 picture carrying the script in red at every sixth column of its top row.
std::vector<uint8_t> script_png(const std::vector<int>& script) {
  picture::Picture p = picture::make(768, 768, 3);
  for (size_t k = 0; k < script.size() && k < 128; ++k) p.row(0)[6 * k * 3] = uint8_t(script[k]);
  return test::png_of(p);
}

std::string model(const std::string& name) {
  return (test::models_dir() / name).string();
}

class CaptionIpc : public ::testing::Test {
 protected:
  CaptionIpc() : ipc_(data_.path(), {{"KORVO_LOG", "debug"}}, data_.path() / "stderr.log") {
    test::link_test_models(data_.path());
  }

  std::string log() { return test::read_text(data_.path() / "stderr.log"); }
  std::string load(const std::string& path) {
    json r = ipc_.call("ai_load_model", {{"modelPath", path}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r;
    return r.value("value", "");
  }
  json describe(const std::string& model_id, const std::vector<uint8_t>& bytes) {
    return ipc_.call("ai_describe", {{"modelId", model_id}, {"imageBytes", json(bytes)}});
  }
  std::string caption(const std::string& model_id, const std::vector<int>& script) {
    json r = describe(model_id, script_png(script));
    EXPECT_TRUE(r["ok"].get<bool>()) << r;
    return r.value("value", "");
  }
  std::string error(const std::string& model_id, const std::vector<uint8_t>& bytes) {
    json r = describe(model_id, bytes);
    EXPECT_FALSE(r["ok"].get<bool>()) << r;
    return r.value("error", "");
  }

  test::TempDir data_;
  test::IpcClient ipc_;
};

TEST_F(CaptionIpc, EachStepGivesTheDecoderItsEmbeddingTheCachesAndTheFlag) {
  const std::string m = load(model("captioner"));
  const std::string L = count(kExpectedL);
  const std::tuple<const char*, std::vector<int>, std::string> cases[] = {
      // Step 1: the flag false, zero past tensors of one position; then true.
      {"flag", {kFlag, kFlag, kFlag, kEnd}, "011"},
      {"any past value", {kAnyPast, kEnd}, "0"},
      {"any past value, step 2", ids("a") + std::vector{kAnyPast, kEnd}, "a1"},
      // The decoder cache's length is the presents' (1 after step 1), growing by one.
      {"past length", {kPastLen, kPastLen, kPastLen, kPastLen, kEnd}, "1123"},
      {"last layer's past length", {kLastLayerLen, kLastLayerLen, kLastLayerLen, kEnd}, "112"},
      // The encoder cache: one zero position, then L positions read in step 1.
      {"cross length", {kCrossLen, kCrossLen, kCrossLen, kEnd}, "1" + L + L},
      {"L, mask, one new position", {kL, kMaskSum, kEmbedsLen, kEmbedsLen, kEnd}, L + L + "11"},
      // The token fed is the one chosen last; the cache holds the one fed the step before.
      {"token fed", ids("ab") + std::vector{kTokenFed, kEnd}, "abb"},
      {"last cached", ids("ab") + std::vector{kLastCached, kEnd}, "aba"},
      // The encoder cache is the encoder's output: its last position is the prompt's last byte.
      {"last cross position", ids("a") + std::vector{kLastCross, kEnd}, "a."},
      // The encoder input is the image positions, then the prompt without a start token.
      {"first prompt token", {kFirstPrompt, kEnd}, "D"},
  };
  for (const auto& [what, script, want] : cases) EXPECT_EQ(caption(m, script), want) << what;
  // One decoder run and one token embedding per step, none over the whole text.
  EXPECT_NE(log().find("florence2: 3 ids from 4 decoder runs and 4 token-embedding runs"),
            std::string::npos);
}

TEST_F(CaptionIpc, DecodingStopsAtTheEndIdOrAfter128IdsAndTheTextIsTrimmed) {
  const std::string m = load(model("captioner"));

  // No end id: exactly 128 ids (the script would go on with the prompt's bytes).
  std::string long_text;
  for (char c = '!'; c <= '~'; ++c) long_text += c;
  for (char c = '}'; long_text.size() < 128; --c) long_text += c;
  EXPECT_EQ(caption(m, ids(long_text)), long_text);
  EXPECT_NE(log().find("florence2: 128 ids from 128 decoder runs and 129 token-embedding runs"),
            std::string::npos);

  // The end id at the first step: an empty caption and a warning.
  EXPECT_EQ(caption(m, {kEnd}), "");
  EXPECT_NE(log().find("[WARN korvo_lib::ai::florence2] florence2: EOS on first decode step "
                       "\xE2\x80\x94 model may be broken"),
            std::string::npos);
  EXPECT_EQ(caption(m, ids("ok") + std::vector{kEnd}), "ok");
  EXPECT_EQ(log().find("EOS on first decode step", log().find("EOS on first") + 1),
            std::string::npos)
      << "warned only for the empty one";

  // Unicode white space goes at both ends (NO-BREAK SPACE, IDEOGRAPHIC SPACE), inner stays.
  EXPECT_EQ(caption(m, ids("\xC2\xA0 \na  \nb\t\xE3\x80\x80") + std::vector{kEnd}), "a  \nb");
  // The end id is not part of the text, and what follows it is never read.
  EXPECT_EQ(caption(m, ids("xy") + std::vector{kEnd} + ids("z")), "xy");
}

TEST_F(CaptionIpc, AnyPictureIsStretchedTo768SquareWithLanczos3) {
  const std::string m = load(model("captioner"));
  // Red rises along x and only on the top half, so a crop, a letterbox or another filter would
  // give other values in the top row.
  picture::Picture pic = picture::make(100, 50, 3);
  for (uint32_t y = 0; y < 25; ++y)
    for (uint32_t x = 0; x < 100; ++x) pic.row(y)[3 * x] = uint8_t(40 + x * 4 / 5);
  const picture::Picture big = resample::resize(pic, 768, 768, resample::Filter::Lanczos3);
  std::string want;
  std::set<std::tuple<int, int, int>> trigrams;
  for (size_t k = 0; k < 128; ++k) {
    const int v = big.row(0)[6 * k * 3];
    ASSERT_TRUE(v > id(' ') && v < id('~')) << "the fixture stays printable: " << v;
    want += char(v - 4);
    if (k >= 2) {
      ASSERT_TRUE(trigrams.insert({want[k - 2], want[k - 1], want[k]}).second)
          << "the fixture repeats no three ids";
    }
  }
  json r = describe(m, test::png_of(pic));
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["value"], want);
}

TEST_F(CaptionIpc, FailuresAreErrorsAndTheModelStaysUsable) {
  const std::string m = load(model("captioner"));
  const std::string corrupt =
      error(m, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  EXPECT_EQ(corrupt.rfind("Failed to decode image: ", 0), 0u) << corrupt;
  EXPECT_GT(corrupt.size(), std::string("Failed to decode image: ").size());
  // A header that claims more pixels than the decoders' budget is refused before decoding.
  EXPECT_EQ(error(m, test::png_claiming(50000, 50000))
                .rfind("Failed to decode image: the picture of 50000 x 50000", 0),
            0u);

  // Outputs of another layout, at the first step and at a later one.
  const std::string flat_logits = error(m, script_png({kFlatLogits}));
  EXPECT_EQ(flat_logits,
            "Failed to extract logits: logits [2, 300] have fewer than three dimensions");
  const std::string flat_present = error(m, script_png(ids("a") + std::vector{kFlatPresent}));
  EXPECT_EQ(flat_present,
            "Failed to extract present.3.decoder.key: the output [24, 64] has "
            "fewer than three dimensions");
  EXPECT_EQ(caption(m, ids("still here") + std::vector{kEnd}), "still here");

  const std::pair<std::string, std::string> broken[] = {
      {"captioner-flat-features",
       "Failed to extract image features: the output [8, 16] has fewer than three dimensions"},
      {"captioner-no-hidden", "Failed to extract image features: the hidden size is 0"},
      {"captioner-no-logits", "Failed to extract logits: the decoder has no output named 'logits'"},
  };
  for (const auto& [dir, message] : broken) {
    const std::string id = load(model(dir));
    EXPECT_EQ(error(id, script_png(ids("a") + std::vector{kEnd})), message) << dir;
    EXPECT_EQ(error(id, script_png(ids("a") + std::vector{kEnd})), message) << dir << " again";
  }

  // Only a caption directory answers, and only a loaded one.
  const std::string single = load(model("siglip-visual/model.onnx"));
  EXPECT_EQ(error(single, script_png({kEnd})),
            "Model '" + single + "' not loaded as Florence2 pipeline");
  EXPECT_EQ(error("test-models/nothing", script_png({kEnd})),
            "Model 'test-models/nothing' not loaded");
  json unloaded = ipc_.call("ai_unload_model", {{"modelId", m}});
  EXPECT_TRUE(unloaded["ok"].get<bool>()) << unloaded;
  EXPECT_EQ(error(m, script_png({kEnd})), "Model '" + m + "' not loaded");
}

}  // namespace
}  // namespace korvo
