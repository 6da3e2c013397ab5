// The tokenizer.json reader against files and expectations written by the reference library at
// test-model time, and its refusal of components it does not know.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/tokenizer.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;

json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Every text is checked four ways: encoded with and without the special tokens, then decoded with
// the decoder's flag on and off, each against its own column of the table.
TEST(Tokenizer, AgreesWithTheReferenceLibraryOnEveryFixtureText) {
  const auto dir = test::models_dir() / "tokenizers";
  const json table = read_json(dir / "expected.json");
  // With an empty table the loops below would run no check and the test would pass.
  ASSERT_FALSE(table.empty());
  for (const auto& fixture : table) {
    const std::string file = fixture["file"];
    auto tok = ai::load_tokenizer(dir / file);
    ASSERT_TRUE(tok.ok()) << file << ": " << tok.error();
    for (const auto& c : fixture["cases"]) {
      const std::string text = c["text"];
      // Cutting at 60 bytes may split a character, but this affects only the failure message.
      SCOPED_TRACE(file + ": \"" + text.substr(0, 60) + "\"");
      auto ids = ai::tokenizer_encode(*tok, text, true);
      ASSERT_TRUE(ids.ok()) << ids.error();
      EXPECT_EQ(*ids, c["ids"].get<std::vector<uint32_t>>());
      auto plain = ai::tokenizer_encode(*tok, text, false);
      ASSERT_TRUE(plain.ok()) << plain.error();
      EXPECT_EQ(*plain, c["plainIds"].get<std::vector<uint32_t>>());
      // Decoding starts from the recorded ids rather than from the encoder's result, so a fault in
      // one direction is not blamed on the other.
      const auto expected_ids = c["ids"].get<std::vector<uint32_t>>();
      auto decoded = ai::tokenizer_decode(*tok, expected_ids, true);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(*decoded, c["decoded"].get<std::string>());
      auto all = ai::tokenizer_decode(*tok, expected_ids, false);
      ASSERT_TRUE(all.ok()) << all.error();
      EXPECT_EQ(*all, c["decodedAll"].get<std::string>());
    }
  }
}

TEST(Tokenizer, RefusesComponentsItDoesNotKnowAndMalformedFiles) {
  const json base = read_json(test::models_dir() / "tokenizers" / "unigram.json");
  struct Case {
    const char* key;
    json value;
    const char* message_part;
  };
  const Case cases[] = {
      {"normalizer", {{"type", "BertNormalizer"}}, "unsupported normalizer 'BertNormalizer'"},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}, "Precompiled"},
      {"pre_tokenizer", {{"type", "Digits"}, {"individual_digits", true}}, "Digits"},
      {"post_processor", {{"type", "Mystery"}}, "Mystery"},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}}, "WordPiece"},
      {"model", {{"type", "WordLevel"}, {"vocab", json::object()}}, "WordLevel"},
      {"padding", {{"strategy", "Longest"}}, "padding strategy"},
  };
  // Starts each time from a copy of a tokenizer file and replaces a single top-level part.
  // Matching the message matters: a refusal for some unrelated reason would otherwise pass as
  // well.
  for (const auto& c : cases) {
    json j = base;
    j[c.key] = c.value;
    auto tok = ai::parse_tokenizer(j.dump());
    ASSERT_FALSE(tok.ok()) << c.key;
    EXPECT_NE(tok.error().find(c.message_part), std::string::npos) << tok.error();
  }
  EXPECT_FALSE(ai::parse_tokenizer("not json").ok());
  EXPECT_FALSE(ai::parse_tokenizer("[]").ok());
  EXPECT_FALSE(ai::load_tokenizer("/nonexistent/tokenizer.json").ok());
  json bpe = read_json(test::models_dir() / "tokenizers" / "bpe.json");
  bpe["model"]["continuing_subword_prefix"] = "##";
  EXPECT_FALSE(ai::parse_tokenizer(bpe.dump()).ok());
  // Back to null first, so that the refusal below can only come from the dropout.
  bpe["model"]["continuing_subword_prefix"] = nullptr;
  bpe["model"]["dropout"] = 0.1;
  EXPECT_FALSE(ai::parse_tokenizer(bpe.dump()).ok());
}

// The same BPE file is parsed as it stands and with both affixes set to empty strings. Unlike the
// "##" prefix refused above, these must be accepted and give identical ids.
TEST(Tokenizer, EmptySubwordAffixesAsByteLevelExportsWriteThemChangeNothing) {
  json j = read_json(test::models_dir() / "tokenizers" / "bpe.json");
  auto plain = ai::parse_tokenizer(j.dump());
  j["model"]["continuing_subword_prefix"] = "";
  j["model"]["end_of_word_suffix"] = "";
  auto with_empty = ai::parse_tokenizer(j.dump());
  ASSERT_TRUE(plain.ok() && with_empty.ok()) << with_empty.error();
  const char* text = "a photo of a dog running on the beach";
  EXPECT_EQ(*ai::tokenizer_encode(*plain, text, true),
            *ai::tokenizer_encode(*with_empty, text, true));
}

// A limit of 1 leaves less than no room once the special tokens are counted, and an unsigned
// subtraction there would wrap to a huge length. The file still parses; the error comes when
// encoding with special tokens. Without them the same limit simply cuts the text to one id.
TEST(Tokenizer, TruncationShorterThanTheSpecialTokensIsAnErrorNotAWrap) {
  json j = read_json(test::models_dir() / "tokenizers" / "bpe.json");
  j["truncation"]["max_length"] = 1;
  auto tok = ai::parse_tokenizer(j.dump());
  ASSERT_TRUE(tok.ok()) << tok.error();
  EXPECT_FALSE(ai::tokenizer_encode(*tok, "a photo", true).ok());
  auto plain = ai::tokenizer_encode(*tok, "a photo", false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 1u);
}

}  // namespace
}  // namespace korvo
