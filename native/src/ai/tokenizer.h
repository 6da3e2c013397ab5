// A reader of the published `tokenizer.json` format: added and special tokens, normalizers,
// pre-tokenizers, the BPE (byte-level, merges) and Unigram models, post-processors, the file's own
// truncation and padding, and decoders. A component this reader does not know is refused at load,
// never ignored, so a file is either read whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvo::ai {

struct TokenizerImpl;

struct Tokenizer {
  std::shared_ptr<const TokenizerImpl> impl;  // immutable once read; shared by copies
};

// Reads a definition file; the error says which part of it is missing, malformed or unsupported.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path);
Result<Tokenizer> parse_tokenizer(std::string_view json_text);

// Token ids of `text`, with the special tokens of the file's post-processor when asked, and the
// file's truncation and padding applied.
Result<std::vector<uint32_t>> tokenizer_encode(const Tokenizer& tok, std::string_view text,
                                               bool add_special_tokens);

// The text of `ids`; special tokens are left out when asked. Unknown ids are skipped.
Result<std::string> tokenizer_decode(const Tokenizer& tok, std::span<const uint32_t> ids,
                                     bool skip_special_tokens);

}  // namespace korvo::ai
