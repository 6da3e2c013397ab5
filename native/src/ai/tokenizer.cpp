/*
 * Turns a tokenizer JSON description into a reusable pipeline, then encodes text to token ids and
 * decodes ids back to text. Loading parses each stage (normalizer, pre-tokenizer, model,
 * post-processor, decoder, truncation, padding) into a small struct and fails on a kind it does
 * not support, so encoding works from checked data. Encoding cuts out added tokens, normalizes and
 * splits the remaining text into pieces, runs BPE or Unigram on each piece, then truncates, adds
 * special ids and pads, in that order. Decoding maps ids to token strings and passes the list
 * through the decoder chain. The stages share one TokenizerImpl, which encoding and decoding read
 * through a const reference.
 */
#include "ai/tokenizer.h"

#include <glib.h>
#include <oniguruma.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/regular_file.h"
#include "base/utf8.h"

namespace korvo::ai {
namespace {

using nlohmann::json;

// ---- Unicode helpers -----------------------------------------------------------------------

// The code points of valid UTF-8 text with their byte offsets.
struct Char {
  gunichar cp;
  size_t at;
  size_t len;
};

// Trusts the lead byte of each character for its length, so the text must already be valid UTF-8;
// tokenizer_encode checks this once at its entry. Offsets count from the start of the view passed
// in, not from any longer string it was cut from.
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* next = g_utf8_next_char(p);
    out.push_back({g_utf8_get_char(p), size_t(p - s.data()), size_t(next - p)});
    p = next;
  }
  return out;
}

// Byte length of the first character, read from its lead byte alone. An empty view gives 0, so a
// loop that advances by this value must test for the end of the text itself or it would stand
// still.
size_t first_char_len(std::string_view s) {
  return s.empty() ? 0 : size_t(g_utf8_next_char(s.data()) - s.data());
}

std::string encode_cp(gunichar cp) {
  char buf[8];
  int n = g_unichar_to_utf8(cp, buf);
  return std::string(buf, n);
}

bool is_whitespace(gunichar c) {
  return utf8::is_white_space(c);
}

// Decides whether a `single_word` added token touches a word. Combining marks count as word
// characters, so a token followed directly by a combining accent is not taken as standing alone.
bool is_word_char(gunichar c) {
  if (c == '_' || g_unichar_isalnum(c)) return true;
  auto t = g_unichar_type(c);
  return t == G_UNICODE_NON_SPACING_MARK || t == G_UNICODE_SPACING_MARK ||
         t == G_UNICODE_ENCLOSING_MARK || t == G_UNICODE_CONNECT_PUNCTUATION;
}

std::string normalize_form(std::string_view s, GNormalizeMode mode) {
  gchar* out = g_utf8_normalize(s.data(), gssize(s.size()), mode);
  // GLib returns null when the input is not valid UTF-8; the text then passes through unchanged.
  if (!out) return std::string(s);
  std::string r(out);
  g_free(out);
  return r;
}

std::string lowercase(std::string_view s) {
  gchar* out = g_utf8_strdown(s.data(), gssize(s.size()));
  std::string r(out);
  g_free(out);
  return r;
}

// ---- Regular expressions (Oniguruma) -------------------------------------------------------

struct RegexFree {
  // Deleter for the shared pointer in Regex, run when the last copy of the expression goes away.
  void operator()(regex_t* r) const { onig_free(r); }
};

// Copies share one compiled expression, so a Pattern can be copied or moved into a normalizer or
// pre-tokenizer without compiling again.
struct Regex {
  std::shared_ptr<regex_t> re;
};

// The library is initialized once for the process, before the first onig_new, even when several
// threads load tokenizers together. The raw pointer gets its owner only after a successful
// compile; a failure returns the library's message along with the pattern.
Result<Regex> compile(const std::string& pattern) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  regex_t* raw = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&raw, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return err("invalid pattern '" + pattern + "': " + reinterpret_cast<char*>(message));
  }
  return Regex{std::shared_ptr<regex_t>(raw, RegexFree())};
}

// Non-overlapping matches, left to right, as byte ranges.
std::vector<std::pair<size_t, size_t>> find_all(const Regex& re, std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
  // The search is given the true start of the text along with the current position, so look-behind
  // and anchors see what comes before `pos`, and the reported offsets count from the start of the
  // text rather than from `pos`.
  const auto* end = start + s.size();
  size_t pos = 0;
  // Equality is allowed so that an empty match at the very end can still be found.
  while (pos <= s.size()) {
    int r = onig_search(re.re.get(), start, end, start + pos, end, region, ONIG_OPTION_NONE);
    // A negative result is either no match or a search error; both end the scan and keep the
    // matches found so far.
    if (r < 0) break;
    size_t b = size_t(region->beg[0]), e = size_t(region->end[0]);
    out.emplace_back(b, e);
    // An empty match would be found again at the same place forever, so the scan steps over one
    // whole character. With `a*` on "ba" the results are (0,0), (1,2) and (2,2), and the last one,
    // lying at the end, stops the loop.
    if (e == b) {
      if (e >= s.size()) break;
      pos = e + first_char_len(s.substr(e));
    } else {
      pos = e;
    }
  }
  onig_region_free(region, 1);
  return out;
}

// A literal text or a regular expression, as the file's {"String"} / {"Regex"} objects give.
struct Pattern {
  // Used when `regex` is absent; a regular expression leaves it empty.
  std::string literal;
  std::optional<Regex> regex;
};

// Expressions are compiled while the file is read, so a bad pattern fails the load instead of a
// later encoding.
Result<Pattern> read_pattern(const json& j) {
  if (j.is_object() && j.contains("String") && j["String"].is_string())
    return Pattern{j["String"].get<std::string>(), std::nullopt};
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    auto re = compile(j["Regex"].get<std::string>());
    if (!re) return std::move(re).take_error();
    return Pattern{"", std::move(*re)};
  }
  return err("pattern must be {\"String\": ...} or {\"Regex\": ...}");
}

std::vector<std::pair<size_t, size_t>> find_all(const Pattern& p, std::string_view s) {
  if (p.regex) return find_all(*p.regex, s);
  std::vector<std::pair<size_t, size_t>> out;
  // An empty literal matches nothing. Without this test the search below would advance by zero and
  // never finish.
  if (p.literal.empty()) return out;
  for (size_t at = s.find(p.literal); at != std::string_view::npos;
       at = s.find(p.literal, at + p.literal.size()))
    out.emplace_back(at, at + p.literal.size());
  return out;
}

// Copies the gaps between matches and puts `content` in place of each match, literally: group
// references in it are not expanded. An empty match removes nothing and just inserts the content.
std::string replace_all(const Pattern& p, std::string_view s, const std::string& content) {
  std::string out;
  size_t prev = 0;
  for (auto [b, e] : find_all(p, s)) {
    out.append(s.substr(prev, b - prev));
    out.append(content);
    prev = e;
  }
  out.append(s.substr(prev));
  return out;
}

// ---- JSON reading helpers ------------------------------------------------------------------

Result<std::string> str_field(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string())
    return err(std::string("missing or malformed '") + key + "'");
  return j[key].get<std::string>();
}

// A value of the wrong type counts as absent and gives the fallback, unlike str_field, which
// reports it.
bool bool_field(const json& j, const char* key, bool fallback) {
  if (!j.contains(key) || !j[key].is_boolean()) return fallback;
  return j[key].get<bool>();
}

// The one code point of a replacement such as Metaspace's "▁".
Result<std::string> one_char(const json& j, const char* key, const char* fallback) {
  std::string s = fallback;
  if (j.contains(key)) {
    if (!j[key].is_string()) return err(std::string("malformed '") + key + "'");
    s = j[key].get<std::string>();
  }
  // The length announced by the lead byte must equal the whole string. "▁" passes because its lead
  // byte announces 3 bytes and it has 3; "▁▁" has 6 and is refused.
  if (s.empty() || first_char_len(s) != s.size())
    return err(std::string("'") + key + "' must be one character");
  return s;
}

// An empty result means no usable type. The readers then quote the JSON itself in their error, and
// read_model falls back to looking for merges.
std::string type_of(const json& j) {
  return j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>()
                                                                      : std::string();
}

// ---- Normalizers ---------------------------------------------------------------------------

struct Normalizer {
  // The kind decides which fields count: `left` and `right` for Strip, `pattern` for Replace,
  // `content` for Replace and Prepend, `children` for Seq. The other kinds use none of them.
  enum class Kind { NFC, NFD, NFKC, NFKD, Lowercase, Strip, StripAccents, Replace, Prepend, Seq };
  Kind kind;
  bool left = false, right = false;
  Pattern pattern;
  std::string content;
  std::vector<Normalizer> children;
};

// Recurses for sequences. One unsupported child fails the whole normalizer, because skipping a
// step would quietly produce different ids.
Result<Normalizer> read_normalizer(const json& j) {
  const std::string t = type_of(j);
  using K = Normalizer::Kind;
  if (t == "NFC") return Normalizer{K::NFC};
  if (t == "NFD") return Normalizer{K::NFD};
  if (t == "NFKC") return Normalizer{K::NFKC};
  if (t == "NFKD") return Normalizer{K::NFKD};
  if (t == "Lowercase") return Normalizer{K::Lowercase};
  if (t == "StripAccents") return Normalizer{K::StripAccents};
  if (t == "Strip") {
    Normalizer n{K::Strip};
    n.left = bool_field(j, "strip_left", true);
    n.right = bool_field(j, "strip_right", true);
    return n;
  }
  if (t == "Replace") {
    Normalizer n{K::Replace};
    // A missing pattern becomes JSON null, which read_pattern rejects with its own message, so no
    // separate presence test is needed.
    auto p = read_pattern(j.value("pattern", json()));
    if (!p) return err("Replace normalizer: " + p.error());
    auto c = str_field(j, "content");
    if (!c) return err("Replace normalizer: " + c.error());
    n.pattern = std::move(*p);
    n.content = *c;
    return n;
  }
  if (t == "Prepend") {
    auto c = str_field(j, "prepend");
    if (!c) return err("Prepend normalizer: " + c.error());
    Normalizer n{K::Prepend};
    n.content = *c;
    return n;
  }
  if (t == "Sequence") {
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      return err("Sequence normalizer without 'normalizers'");
    Normalizer n{K::Seq};
    for (const auto& c : j["normalizers"]) {
      auto child = read_normalizer(c);
      if (!child) return child;
      n.children.push_back(std::move(*child));
    }
    return n;
  }
  return err("unsupported normalizer '" + (t.empty() ? j.dump() : t) + "'");
}

// Takes the text by value and hands it from step to step; a sequence can therefore move its
// intermediate results along.
std::string normalize(const Normalizer& n, std::string s) {
  using K = Normalizer::Kind;
  switch (n.kind) {
    case K::NFC:
      return normalize_form(s, G_NORMALIZE_NFC);
    case K::NFD:
      return normalize_form(s, G_NORMALIZE_NFD);
    case K::NFKC:
      return normalize_form(s, G_NORMALIZE_NFKC);
    case K::NFKD:
      return normalize_form(s, G_NORMALIZE_NFKD);
    case K::Lowercase:
      return lowercase(s);
    // Drops mark code points and nothing else. A precomposed "é" (U+00E9) is a letter and stays;
    // it loses its accent only if an earlier step such as NFD has split it into "e" and U+0301.
    case K::StripAccents: {
      std::string out;
      for (const Char& c : chars_of(s)) {
        auto t = g_unichar_type(c.cp);
        if (t == G_UNICODE_NON_SPACING_MARK || t == G_UNICODE_SPACING_MARK ||
            t == G_UNICODE_ENCLOSING_MARK)
          continue;
        out.append(s, c.at, c.len);
      }
      return out;
    }
    // Finds the kept range in characters, then cuts it by byte offsets. For "  a " with both sides
    // on, `b` becomes 2 and `e` becomes 3, which leaves the single byte at offset 2.
    case K::Strip: {
      auto cs = chars_of(s);
      size_t b = 0, e = cs.size();
      if (n.left)
        while (b < e && is_whitespace(cs[b].cp)) ++b;
      if (n.right)
        while (e > b && is_whitespace(cs[e - 1].cp)) --e;
      // Text that is empty or wholly stripped has no first or last character to index below.
      if (b == e) return "";
      return s.substr(cs[b].at, cs[e - 1].at + cs[e - 1].len - cs[b].at);
    }
    case K::Replace:
      return replace_all(n.pattern, s, n.content);
    // Empty text stays empty, so a prefix alone never turns into a token.
    case K::Prepend:
      return s.empty() ? s : n.content + s;
    case K::Seq:
      // Order matters: each child works on the output of the one before it.
      for (const auto& c : n.children) s = normalize(c, std::move(s));
      return s;
  }
  return s;
}

// ---- Pieces and splitting ------------------------------------------------------------------

// A piece of text on its way to the model; `at_start` when it begins the whole input.
struct Piece {
  std::string text;
  bool at_start = false;
};

// What happens to a matched delimiter. For "a-b" split at "-": Removed gives "a", "b"; Isolated
// gives "a", "-", "b"; MergedWithPrevious gives "a-", "b"; MergedWithNext gives "a", "-b".
// Contiguous acts like Isolated here but joins neighbouring matches, so "a--b" gives "a", "--",
// "b".
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> read_behavior(const json& j) {
  if (!j.is_string()) return err("malformed split behavior");
  const std::string b = j.get<std::string>();
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return err("unsupported split behavior '" + b + "'");
}

// Splits one piece at the given matches; empty parts are dropped.
void split_piece(const Piece& piece, std::vector<std::pair<size_t, size_t>> found, bool invert,
                 Behavior behavior, std::vector<Piece>& out) {
  const std::string& s = piece.text;
  struct Seg {
    size_t b, e;
    bool match;
  };
  // The segments cover the whole text in order, gaps as false and matches as true. `invert` swaps
  // the two, which lets a pattern describe what to keep instead of what to cut at. The matches
  // must be sorted and must not overlap, as find_all returns them.
  std::vector<Seg> segs;
  size_t prev = 0;
  for (auto [b, e] : found) {
    if (prev < b) segs.push_back({prev, b, false});
    segs.push_back({b, e, true});
    prev = e;
  }
  if (prev < s.size()) segs.push_back({prev, s.size(), false});
  if (invert)
    for (auto& g : segs) g.match = !g.match;

  std::vector<Seg> parts;  // `match` now means "remove"
  bool previous = false;
  for (const Seg& g : segs) {
    switch (behavior) {
      case Behavior::Removed:
        // This is the one case that carries the match flag over, so its matches are dropped in the
        // last loop. The other cases store false and keep all the text.
        parts.push_back(g);
        break;
      case Behavior::Isolated:
        parts.push_back({g.b, g.e, false});
        break;
      case Behavior::Contiguous:
        if (g.match == previous && !parts.empty())
          parts.back().e = g.e;
        else
          parts.push_back({g.b, g.e, false});
        break;
      case Behavior::MergedWithPrevious:
        // Just the first of several adjacent matches joins the part before it: "a--b" split at "-"
        // gives "a-", "-", "b".
        if (g.match && !previous && !parts.empty())
          parts.back().e = g.e;
        else
          parts.push_back({g.b, g.e, false});
        break;
      case Behavior::MergedWithNext:
        if (!(g.match && !previous) && !parts.empty())
          parts.back().e = g.e;
        else
          parts.push_back({g.b, g.e, false});
        break;
    }
    previous = g.match;
  }
  for (const Seg& p : parts) {
    // An empty part can come from an empty regex match; letting it through would send an empty
    // word to the model.
    if (p.match || p.e == p.b) continue;
    // The part at offset 0 of a starting piece is the one that inherits `at_start`. If leading
    // text was removed, the first surviving part begins later and does not count as the start.
    out.push_back({s.substr(p.b, p.e - p.b), piece.at_start && p.b == 0});
  }
}

// ---- Pre-tokenizers ------------------------------------------------------------------------

enum class Prepend { Always, First, Never };

// Metaspace uses `replacement`, `prepend` and `split`; ByteLevel uses `add_prefix_space` and
// `use_regex`; Split uses `behavior` and `invert`; Seq uses `children`. `pattern` holds the file's
// pattern for Split and a built-in expression for ByteLevel and Whitespace.
struct PreTokenizer {
  enum class Kind { Metaspace, ByteLevel, Whitespace, WhitespaceSplit, Split, Seq };
  Kind kind;
  std::string replacement;
  Prepend prepend = Prepend::Always;
  bool split = true;
  bool add_prefix_space = false;
  bool use_regex = true;
  Pattern pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  std::vector<PreTokenizer> children;
};

// Alternatives are tried in order. A word takes one space before it, and `\s+(?!\S)` gives back
// the last space of a run so that the next word can have it: "a  b" splits into "a", " " and " b".
const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// `prepend_scheme` wins when present, and an unknown value is an error. Otherwise the boolean
// `add_prefix_space` chooses between Always and Never, with Always as the default.
Result<Prepend> read_prepend(const json& j) {
  if (j.contains("prepend_scheme")) {
    if (!j["prepend_scheme"].is_string()) return err("malformed 'prepend_scheme'");
    std::string s = j["prepend_scheme"].get<std::string>();
    if (s == "always") return Prepend::Always;
    if (s == "first") return Prepend::First;
    if (s == "never") return Prepend::Never;
    return err("unsupported prepend_scheme '" + s + "'");
  }
  return bool_field(j, "add_prefix_space", true) ? Prepend::Always : Prepend::Never;
}

// Built-in and file expressions are compiled here, once per loaded tokenizer, so pre_tokenize has
// no failure to report.
Result<PreTokenizer> read_pre_tokenizer(const json& j) {
  const std::string t = type_of(j);
  using K = PreTokenizer::Kind;
  if (t == "Metaspace") {
    PreTokenizer p{K::Metaspace};
    auto r = one_char(j, "replacement", "\xE2\x96\x81");
    if (!r) return err("Metaspace: " + r.error());
    auto scheme = read_prepend(j);
    if (!scheme) return err("Metaspace: " + scheme.error());
    p.replacement = *r;
    p.prepend = *scheme;
    p.split = bool_field(j, "split", true);
    return p;
  }
  if (t == "ByteLevel") {
    PreTokenizer p{K::ByteLevel};
    p.add_prefix_space = bool_field(j, "add_prefix_space", true);
    p.use_regex = bool_field(j, "use_regex", true);
    auto re = compile(kGpt2Pattern);
    if (!re) return std::move(re).take_error();
    p.pattern.regex = std::move(*re);
    return p;
  }
  if (t == "Whitespace") {
    PreTokenizer p{K::Whitespace};
    auto re = compile(R"(\w+|[^\w\s]+)");
    if (!re) return std::move(re).take_error();
    p.pattern.regex = std::move(*re);
    return p;
  }
  if (t == "WhitespaceSplit") return PreTokenizer{K::WhitespaceSplit};
  if (t == "Split") {
    PreTokenizer p{K::Split};
    auto pat = read_pattern(j.value("pattern", json()));
    if (!pat) return err("Split: " + pat.error());
    // A missing behavior becomes null and is rejected, so Split needs both a pattern and a
    // behavior; `invert` may be left out.
    auto b = read_behavior(j.value("behavior", json()));
    if (!b) return err("Split: " + b.error());
    p.pattern = std::move(*pat);
    p.behavior = *b;
    p.invert = bool_field(j, "invert", false);
    return p;
  }
  if (t == "Sequence") {
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      return err("Sequence pre-tokenizer without 'pretokenizers'");
    PreTokenizer p{K::Seq};
    for (const auto& c : j["pretokenizers"]) {
      auto child = read_pre_tokenizer(c);
      if (!child) return child;
      p.children.push_back(std::move(*child));
    }
    return p;
  }
  return err("unsupported pre-tokenizer '" + (t.empty() ? j.dump() : t) + "'");
}

// The byte-level alphabet: every byte as a printable code point.
const std::array<std::string, 256>& byte_chars() {
  static const auto table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      // The 188 bytes in these ranges stand for themselves; the other 68 take code points from 256
      // upward in byte order. The space, byte 32, is preceded by 32 such bytes and becomes 256 +
      // 32 = 288, "Ġ". No two bytes share a code point, which is what makes the mapping
      // reversible.
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      t[b] = encode_cp(printable ? gunichar(b) : gunichar(256 + n++));
    }
    return t;
  }();
  return table;
}

// The inverse of byte_chars, built from that table so that decoding cannot drift from encoding.
const std::unordered_map<gunichar, uint8_t>& char_bytes() {
  static const auto table = [] {
    std::unordered_map<gunichar, uint8_t> m;
    const auto& bc = byte_chars();
    for (int b = 0; b < 256; ++b) m[g_utf8_get_char(bc[b].c_str())] = uint8_t(b);
    return m;
  }();
  return table;
}

// Each kind turns the list of pieces into a new list, in text order. A sequence feeds the pieces
// of one child to the next, so a later child can split further but does not see across a cut
// already made.
std::vector<Piece> pre_tokenize(const PreTokenizer& p, std::vector<Piece> pieces) {
  using K = PreTokenizer::Kind;
  std::vector<Piece> out;
  switch (p.kind) {
    case K::Seq:
      for (const auto& c : p.children) pieces = pre_tokenize(c, std::move(pieces));
      return pieces;
    case K::Metaspace:
      for (auto& piece : pieces) {
        std::string s;
        // Walking bytes is enough here: the byte of a space cannot occur inside a multi-byte UTF-8
        // character. Other white space, such as a tab, is left as it is.
        for (char c : piece.text) {
          if (c == ' ')
            s += p.replacement;
          else
            s += c;
        }
        // With First, text that follows an added token gets no marker, because split_added sets
        // `at_start` just for text at offset 0 of the input.
        bool prepend =
            (p.prepend == Prepend::Always) || (p.prepend == Prepend::First && piece.at_start);
        // A marker already in place is not doubled: both "hi" and " hi" become "▁hi" under Always.
        if (prepend && !s.starts_with(p.replacement)) s = p.replacement + s;
        Piece np{std::move(s), piece.at_start};
        if (p.split) {
          // The marker is merged with what follows, so it opens its word: "▁a▁b" becomes "▁a" and
          // "▁b".
          Pattern lit{p.replacement, std::nullopt};
          split_piece(np, find_all(lit, np.text), false, Behavior::MergedWithNext, out);
        } else if (!np.text.empty()) {
          out.push_back(std::move(np));
        }
      }
      return out;
    case K::ByteLevel: {
      std::vector<Piece> split;
      for (auto& piece : pieces) {
        // The space goes in before the regex runs, so the first word is cut with its space like a
        // word in the middle of a sentence. It is added to each piece that lacks one, not just to
        // the start of the input.
        if (p.add_prefix_space && !piece.text.starts_with(' ')) piece.text = " " + piece.text;
        if (p.use_regex)
          split_piece(piece, find_all(p.pattern, piece.text), false, Behavior::Isolated, split);
        else if (!piece.text.empty())
          split.push_back(piece);
      }
      // Bytes are mapped after splitting, because the regex has to see real letters and spaces.
      // "é" is the bytes C3 A9 and becomes the two characters "Ã" and "©".
      const auto& bc = byte_chars();
      for (auto& piece : split) {
        std::string mapped;
        for (unsigned char c : piece.text) mapped += bc[c];
        out.push_back({std::move(mapped), piece.at_start});
      }
      return out;
    }
    // The pattern matches the words, so the split is inverted and the gaps between them, white
    // space, are the parts removed.
    case K::Whitespace:
      for (auto& piece : pieces)
        split_piece(piece, find_all(p.pattern, piece.text), true, Behavior::Removed, out);
      return out;
    case K::WhitespaceSplit:
      for (auto& piece : pieces) {
        // Each white-space character is a match of its own; a run of them leaves no piece behind,
        // since neighbouring matches have no gap between them.
        std::vector<std::pair<size_t, size_t>> found;
        for (const Char& c : chars_of(piece.text))
          if (is_whitespace(c.cp)) found.emplace_back(c.at, c.at + c.len);
        split_piece(piece, std::move(found), false, Behavior::Removed, out);
      }
      return out;
    case K::Split:
      for (auto& piece : pieces)
        split_piece(piece, find_all(p.pattern, piece.text), p.invert, p.behavior, out);
      return out;
  }
  return pieces;
}

// ---- Models --------------------------------------------------------------------------------

struct Bpe {
  std::unordered_map<std::string, uint32_t> vocab;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> merges;  // (a, b) -> (rank, id)
  // When absent, a character that neither the vocabulary nor the byte tokens cover adds nothing to
  // the output.
  std::optional<uint32_t> unk;
  // One unknown id for a run of unknown characters instead of one for each.
  bool fuse_unk = false;
  bool byte_fallback = false;
  // Tries the whole word as a token before any splitting; a word that is not in the vocabulary is
  // still merged as usual.
  bool ignore_merges = false;
};

struct Unigram {
  // The index in this list is the token id, and the number is the score added for each use of the
  // piece.
  std::vector<std::pair<std::string, double>> vocab;
  std::unordered_map<std::string, uint32_t> ids;
  // A byte trie of the pieces: nodes with their children and the id of the piece ending there.
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> children;
    std::optional<uint32_t> id;
  };
  // Node 0 is the root and exists from the start. Children are stored as indices rather than
  // pointers, because the vector moves its nodes when it grows.
  std::vector<Node> trie{Node{}};
  std::optional<uint32_t> unk;
  // Lowest score in the vocabulary; unigram_tokenize places the score of unknown characters below
  // it.
  double min_score = 0;
  bool byte_fallback = false;
};

// read_model fills exactly one of the two models. tokenizer_encode relies on this when it uses
// `unigram` because `bpe` is absent.
struct Model {
  std::optional<Bpe> bpe;
  std::optional<Unigram> unigram;
  std::vector<std::string> id_to_token;  // empty strings for holes
};

// The order of the pair is part of the key: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001.
// Both ids fit without overlap, so different pairs never collide.
uint64_t pair_key(uint32_t a, uint32_t b) {
  return (uint64_t(a) << 32) | b;
}

// Grows the table to reach the id, so ids may arrive in any order and with gaps. The gaps stay
// empty strings, which tokenizer_decode skips.
void put_token(std::vector<std::string>& table, uint32_t id, const std::string& token) {
  if (table.size() <= id) table.resize(size_t(id) + 1);
  table[id] = token;
}

// The vocabulary is read before the merges, since each merge is stored as ids looked up in it.
// Settings this code does not carry out are refused when they are set, because ignoring them would
// change the ids.
Result<Model> read_bpe(const json& j) {
  if (j.contains("dropout") && !j["dropout"].is_null())
    return err("BPE model: unsupported 'dropout'");
  // Byte-level exports write these as empty texts, which change nothing.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"})
    if (j.contains(key) && !j[key].is_null() && j[key] != "")
      return err(std::string("BPE model: unsupported '") + key + "'");
  if (!j.contains("vocab") || !j["vocab"].is_object()) return err("BPE model without 'vocab'");
  Model m;
  Bpe b;
  for (auto it = j["vocab"].begin(); it != j["vocab"].end(); ++it) {
    if (!it.value().is_number_unsigned()) return err("BPE model: malformed vocab entry");
    uint32_t id = it.value().get<uint32_t>();
    b.vocab[it.key()] = id;
    put_token(m.id_to_token, id, it.key());
  }
  if (!j.contains("merges") || !j["merges"].is_array()) return err("BPE model without 'merges'");
  // The position in the list is the priority: an earlier merge has a lower rank and is applied
  // first.
  uint32_t rank = 0;
  for (const auto& merge : j["merges"]) {
    std::string a, c;
    // The text form is cut at its first space; the two-element array form can also hold tokens
    // that contain a space themselves.
    if (merge.is_string()) {
      std::string s = merge.get<std::string>();
      size_t sp = s.find(' ');
      if (sp == std::string::npos) return err("BPE model: malformed merge '" + s + "'");
      a = s.substr(0, sp);
      c = s.substr(sp + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
               merge[1].is_string()) {
      a = merge[0].get<std::string>();
      c = merge[1].get<std::string>();
    } else {
      return err("BPE model: malformed merge");
    }
    // The joined text must be a token as well, because bpe_tokenize replaces the pair with its id.
    auto ia = b.vocab.find(a), ic = b.vocab.find(c), im = b.vocab.find(a + c);
    if (ia == b.vocab.end() || ic == b.vocab.end() || im == b.vocab.end())
      return err("BPE model: merge '" + a + " " + c + "' uses a token outside the vocabulary");
    // `emplace` keeps the first entry, so a repeated pair holds on to its better rank. The counter
    // still moves on, which is harmless as ranks are just compared with each other.
    b.merges.emplace(pair_key(ia->second, ic->second), std::make_pair(rank++, im->second));
  }
  if (j.contains("unk_token") && !j["unk_token"].is_null()) {
    if (!j["unk_token"].is_string()) return err("BPE model: malformed 'unk_token'");
    auto it = b.vocab.find(j["unk_token"].get<std::string>());
    if (it == b.vocab.end()) return err("BPE model: unk_token outside the vocabulary");
    b.unk = it->second;
  }
  b.fuse_unk = bool_field(j, "fuse_unk", false);
  b.byte_fallback = bool_field(j, "byte_fallback", false);
  b.ignore_merges = bool_field(j, "ignore_merges", false);
  m.bpe = std::move(b);
  return m;
}

Result<Model> read_unigram(const json& j) {
  if (!j.contains("vocab") || !j["vocab"].is_array()) return err("Unigram model without 'vocab'");
  Model m;
  Unigram u;
  u.min_score = std::numeric_limits<double>::infinity();
  for (const auto& e : j["vocab"]) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return err("Unigram model: malformed vocab entry");
    // Unigram files list pieces without ids; the position in the list is the id.
    const uint32_t id = uint32_t(u.vocab.size());
    std::string token = e[0].get<std::string>();
    double score = e[1].get<double>();
    u.min_score = std::min(u.min_score, score);
    u.ids.emplace(token, id);
    // Follows the piece byte by byte from the root and adds the nodes that are missing. With "a"
    // stored, adding "ab" reuses the node for "a" and creates one for "b".
    uint32_t node = 0;
    for (unsigned char c : token) {
      auto& kids = u.trie[node].children;
      auto it = std::find_if(kids.begin(), kids.end(), [c](const auto& k) { return k.first == c; });
      if (it != kids.end()) {
        node = it->second;
      } else {
        const uint32_t added = uint32_t(u.trie.size());
        // The child must be recorded before the trie grows: `kids` refers into a node of that
        // vector, and emplace_back on the trie may move the nodes and leave the reference
        // dangling.
        kids.emplace_back(c, added);
        u.trie.emplace_back();
        node = added;
      }
    }
    // An empty piece keeps its id and its place in the list but gets no trie entry, as matching it
    // would not move the position forward.
    if (!token.empty()) u.trie[node].id = id;
    put_token(m.id_to_token, id, token);
    u.vocab.emplace_back(std::move(token), score);
  }
  if (j.contains("unk_id") && !j["unk_id"].is_null()) {
    // The range is checked on the 64-bit value, before it is narrowed, so a huge number cannot
    // wrap into a valid id.
    if (!j["unk_id"].is_number_unsigned() || j["unk_id"].get<uint64_t>() >= u.vocab.size())
      return err("Unigram model: malformed 'unk_id'");
    u.unk = j["unk_id"].get<uint32_t>();
  }
  u.byte_fallback = bool_field(j, "byte_fallback", false);
  m.unigram = std::move(u);
  return m;
}

Result<Model> read_model(const json& j) {
  const std::string t = type_of(j);
  // A model without a type is taken as BPE if it has merges; without either it is refused.
  if (t == "BPE" || (t.empty() && j.is_object() && j.contains("merges"))) return read_bpe(j);
  if (t == "Unigram") return read_unigram(j);
  return err("unsupported model '" + (t.empty() ? std::string("(none)") : t) + "'");
}

// All or nothing: one byte without a token gives no result, so the caller can fall back to the
// unknown token instead of emitting part of a character. "é" needs both "<0xC3>" and "<0xA9>",
// with upper-case hex digits.
std::optional<std::vector<uint32_t>> byte_tokens(
    const std::unordered_map<std::string, uint32_t>& vocab, std::string_view s) {
  std::vector<uint32_t> out;
  for (unsigned char c : s) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", c);
    auto it = vocab.find(name);
    if (it == vocab.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// Starts with one symbol per character, then applies merges. Ids are appended to `out`, which
// already holds those of earlier pieces. It reports success on every path; the Status return
// matches unigram_tokenize, which can fail, so that the caller treats both alike.
Status bpe_tokenize(const Bpe& b, const std::string& word, std::vector<uint32_t>& out) {
  if (b.ignore_merges)
    if (auto it = b.vocab.find(word); it != b.vocab.end()) {
      out.push_back(it->second);
      return ok_status();
    }
  std::vector<uint32_t> syms;
  bool last_unk = false;
  for (const Char& c : chars_of(word)) {
    // The choices are tried in order: the character as a token, its bytes as tokens, then the
    // unknown token. Finding the character or its bytes also ends a run of unknowns.
    auto it = b.vocab.find(word.substr(c.at, c.len));
    if (it != b.vocab.end()) {
      syms.push_back(it->second);
      last_unk = false;
      continue;
    }
    if (b.byte_fallback)
      if (auto bytes = byte_tokens(b.vocab, std::string_view(word).substr(c.at, c.len))) {
        syms.insert(syms.end(), bytes->begin(), bytes->end());
        last_unk = false;
        continue;
      }
    if (b.unk) {
      if (!(b.fuse_unk && last_unk)) syms.push_back(*b.unk);
      last_unk = true;
    }
  }
  // Lowest-ranked adjacent pair first, leftmost among equals, until none can merge.
  while (syms.size() > 1) {
    // `syms.size()` stands for no pair found. Rank decides before position: for "abc" with b+c at
    // rank 0 and a+b at rank 1, the first round gives "a", "bc", even though "ab" lies further
    // left. Each round scans again, because a merge creates new neighbours, and shortens the list
    // by one, so the loop ends.
    size_t best = syms.size();
    uint32_t best_rank = 0, best_id = 0;
    for (size_t i = 0; i + 1 < syms.size(); ++i) {
      auto it = b.merges.find(pair_key(syms[i], syms[i + 1]));
      if (it == b.merges.end()) continue;
      if (best == syms.size() || it->second.first < best_rank) {
        best = i;
        best_rank = it->second.first;
        best_id = it->second.second;
      }
    }
    if (best == syms.size()) break;
    // The merged id overwrites the left symbol and the right one is erased, so the text order is
    // kept.
    syms[best] = best_id;
    syms.erase(syms.begin() + long(best) + 1);
  }
  out.insert(out.end(), syms.begin(), syms.end());
  return ok_status();
}

// Distance of the unknown score below the lowest vocabulary score. With a lowest score of -12, an
// unknown character costs -22, so known pieces are preferred wherever they fit.
constexpr double kUnkPenalty = 10.0;

Status unigram_tokenize(const Unigram& u, const std::string& s, std::vector<uint32_t>& out) {
  if (s.empty()) return ok_status();
  struct Node {
    // Where the last piece of the best split begins; empty while no split reaches this position.
    std::optional<size_t> start;
    uint32_t id = 0;
    double score = 0;
  };
  const size_t n = s.size();
  std::vector<Node> best(n + 1);
  best[0].start = 0;
  const double unk_score = u.min_score - kUnkPenalty;
  size_t at = 0;
  while (at < n) {
    const double here = best[at].score;
    const size_t mblen = first_char_len(std::string_view(s).substr(at));
    // Records whether a piece covers exactly one character. If none does, the unknown token
    // bridges that character, so the next position is always reachable and the walk back finds a
    // start at each step.
    bool has_single = false;
    // Pieces starting here, in order of increasing length, as a prefix search visits them.
    std::vector<std::pair<size_t, uint32_t>> cands;
    // One walk down the trie finds all the pieces that begin here and stops at the first byte with
    // no child. Lengths are in bytes.
    for (size_t k = at, node = 0; k < n; ++k) {
      const auto& kids = u.trie[node].children;
      const unsigned char c = static_cast<unsigned char>(s[k]);
      auto it = std::find_if(kids.begin(), kids.end(), [c](const auto& x) { return x.first == c; });
      if (it == kids.end()) break;
      node = it->second;
      if (u.trie[node].id) cands.emplace_back(k + 1 - at, *u.trie[node].id);
    }
    for (auto [len, id] : cands) {
      Node& target = best[at + len];
      const double cand = u.vocab[id].second + here;
      // The comparison is strict, so on a tie the first candidate stays. It came from an earlier
      // start, which means the longer last piece wins.
      if (!target.start || cand > target.score) {
        target.score = cand;
        target.start = at;
        target.id = id;
      }
      if (len == mblen) has_single = true;
    }
    if (!has_single) {
      if (!u.unk)
        return err("Unigram model has no unknown token for '" + s.substr(at, mblen) + "'");
      Node& target = best[at + mblen];
      const double cand = unk_score + here;
      if (!target.start || cand > target.score) {
        target.score = cand;
        target.start = at;
        target.id = *u.unk;
      }
    }
    // Moves by whole characters, so no piece or unknown token starts in the middle of one.
    at += mblen;
  }
  // Walk back; neighbouring unknown pieces fuse into one.
  std::vector<std::string> pieces;
  std::string unk_run;
  for (size_t end = n; end > 0;) {
    const Node& node = best[end];
    const size_t start = *node.start;
    std::string text = s.substr(start, end - start);
    if (u.unk && node.id == *u.unk) {
      // The walk goes backwards, so older text is put in front. The run is stored as one piece as
      // soon as a known piece interrupts it.
      unk_run = text + unk_run;
    } else {
      if (!unk_run.empty()) pieces.push_back(std::move(unk_run)), unk_run.clear();
      pieces.push_back(std::move(text));
    }
    end = start;
  }
  if (!unk_run.empty()) pieces.push_back(std::move(unk_run));
  std::reverse(pieces.begin(), pieces.end());
  for (const auto& p : pieces) {
    // A fused unknown run is looked up again as one text. If it is not in the vocabulary it
    // becomes its byte tokens where these are enabled and complete, and otherwise a single unknown
    // id for the whole run.
    if (auto it = u.ids.find(p); it != u.ids.end()) {
      out.push_back(it->second);
      continue;
    }
    if (u.byte_fallback)
      if (auto bytes = byte_tokens(u.ids, p)) {
        out.insert(out.end(), bytes->begin(), bytes->end());
        continue;
      }
    if (!u.unk) return err("Unigram model has no unknown token");
    out.push_back(*u.unk);
  }
  return ok_status();
}

// ---- Post-processors -----------------------------------------------------------------------

struct PostProcessor {
  // Every kind comes down to ids placed before and after the sequence. ByteLevel leaves both lists
  // empty and so adds nothing; Seq uses its children alone.
  enum class Kind { Template, Roberta, Bert, ByteLevel, Seq };
  Kind kind;
  // Template: ids before and after the sequence; Roberta/Bert: cls and sep.
  std::vector<uint32_t> before, after;
  std::vector<PostProcessor> children;
};

// Reads the form ["text", id]. Both parts are checked, though the callers use the id alone.
Result<std::pair<std::string, uint32_t>> read_token_pair(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_array() || j[key].size() != 2 || !j[key][0].is_string() ||
      !j[key][1].is_number_unsigned())
    return err(std::string("malformed '") + key + "'");
  return std::make_pair(j[key][0].get<std::string>(), j[key][1].get<uint32_t>());
}

// Just the single-sequence template is read, as encoding handles one text. Special tokens before
// the sequence marker go to `before` and those after it to `after`: a template of A, sequence, B
// with ids 2 and 3 gives {2} and {3}. The marker has to appear exactly once, or the two sides
// would not be defined.
Result<PostProcessor> read_post_processor(const json& j) {
  const std::string t = type_of(j);
  using K = PostProcessor::Kind;
  if (t == "TemplateProcessing") {
    PostProcessor p{K::Template};
    if (!j.contains("single") || !j["single"].is_array())
      return err("TemplateProcessing without 'single'");
    const json specials = j.value("special_tokens", json::object());
    bool seen_sequence = false;
    for (const auto& item : j["single"]) {
      if (item.contains("Sequence")) {
        if (seen_sequence) return err("TemplateProcessing: the single template repeats $A");
        seen_sequence = true;
        continue;
      }
      if (!item.contains("SpecialToken") || !item["SpecialToken"].contains("id"))
        return err("TemplateProcessing: malformed template piece");
      const json& name = item["SpecialToken"]["id"];
      if (!name.is_string() || !specials.contains(name.get<std::string>()))
        return err("TemplateProcessing: special token missing from 'special_tokens'");
      // One special token may stand for several ids; all are kept, in order.
      const json& ids = specials[name.get<std::string>()]["ids"];
      if (!ids.is_array()) return err("TemplateProcessing: malformed special token ids");
      for (const auto& id : ids) {
        if (!id.is_number_unsigned()) return err("TemplateProcessing: malformed special token id");
        (seen_sequence ? p.after : p.before).push_back(id.get<uint32_t>());
      }
    }
    if (!seen_sequence) return err("TemplateProcessing: the single template has no $A");
    return p;
  }
  if (t == "RobertaProcessing" || t == "BertProcessing") {
    PostProcessor p{t == "RobertaProcessing" ? K::Roberta : K::Bert};
    auto cls = read_token_pair(j, "cls");
    auto sep = read_token_pair(j, "sep");
    if (!cls) return err(t + ": " + cls.error());
    if (!sep) return err(t + ": " + sep.error());
    p.before = {cls->second};
    p.after = {sep->second};
    return p;
  }
  if (t == "ByteLevel") return PostProcessor{K::ByteLevel};
  if (t == "Sequence") {
    if (!j.contains("processors") || !j["processors"].is_array())
      return err("Sequence post-processor without 'processors'");
    PostProcessor p{K::Seq};
    for (const auto& c : j["processors"]) {
      auto child = read_post_processor(c);
      if (!child) return child;
      p.children.push_back(std::move(*child));
    }
    return p;
  }
  return err("unsupported post-processor '" + (t.empty() ? j.dump() : t) + "'");
}

// Must agree with post_process on how many ids are added, because truncation reserves this many
// places for them.
size_t added_count(const PostProcessor& p) {
  if (p.kind == PostProcessor::Kind::Seq) {
    size_t n = 0;
    for (const auto& c : p.children) n += added_count(c);
    return n;
  }
  return p.before.size() + p.after.size();
}

void post_process(const PostProcessor& p, std::vector<uint32_t>& ids) {
  if (p.kind == PostProcessor::Kind::Seq) {
    // Children run in order on the same list, so a later child wraps its ids around those of an
    // earlier one.
    for (const auto& c : p.children) post_process(c, ids);
    return;
  }
  ids.insert(ids.begin(), p.before.begin(), p.before.end());
  ids.insert(ids.end(), p.after.begin(), p.after.end());
}

// ---- Decoders ------------------------------------------------------------------------------

struct Decoder {
  // Metaspace uses `replacement` and `prepend`; Replace uses `pattern` and `content`; Strip uses
  // `content`, `start` and `stop`; Seq uses `children`.
  enum class Kind { ByteLevel, Metaspace, Replace, Strip, Fuse, ByteFallback, Seq };
  Kind kind;
  std::string replacement;
  Prepend prepend = Prepend::Always;
  Pattern pattern;
  std::string content;
  // The most copies of `content` that Strip removes from the front and from the back of each
  // token.
  size_t start = 0, stop = 0;
  std::vector<Decoder> children;
};

Result<Decoder> read_decoder(const json& j) {
  const std::string t = type_of(j);
  using K = Decoder::Kind;
  if (t == "ByteLevel") return Decoder{K::ByteLevel};
  if (t == "Fuse") return Decoder{K::Fuse};
  if (t == "ByteFallback") return Decoder{K::ByteFallback};
  if (t == "Metaspace") {
    Decoder d{K::Metaspace};
    auto r = one_char(j, "replacement", "\xE2\x96\x81");
    if (!r) return err("Metaspace decoder: " + r.error());
    auto scheme = read_prepend(j);
    if (!scheme) return err("Metaspace decoder: " + scheme.error());
    d.replacement = *r;
    d.prepend = *scheme;
    return d;
  }
  if (t == "Replace") {
    Decoder d{K::Replace};
    auto p = read_pattern(j.value("pattern", json()));
    if (!p) return err("Replace decoder: " + p.error());
    auto c = str_field(j, "content");
    if (!c) return err("Replace decoder: " + c.error());
    d.pattern = std::move(*p);
    d.content = *c;
    return d;
  }
  if (t == "Strip") {
    Decoder d{K::Strip};
    auto c = one_char(j, "content", " ");
    if (!c) return err("Strip decoder: " + c.error());
    d.content = *c;
    d.start = j.value("start", 0u);
    d.stop = j.value("stop", 0u);
    return d;
  }
  if (t == "Sequence") {
    if (!j.contains("decoders") || !j["decoders"].is_array())
      return err("Sequence decoder without 'decoders'");
    Decoder d{K::Seq};
    for (const auto& c : j["decoders"]) {
      auto child = read_decoder(c);
      if (!child) return child;
      d.children.push_back(std::move(*child));
    }
    return d;
  }
  return err("unsupported decoder '" + (t.empty() ? j.dump() : t) + "'");
}

// Works on a list of strings that the caller joins at the end. Metaspace, Replace and Strip act on
// each token separately, while Fuse and ByteLevel return a single string, so the steps after them
// see the whole text as one token.
std::vector<std::string> decode_chain(const Decoder& d, std::vector<std::string> tokens) {
  using K = Decoder::Kind;
  switch (d.kind) {
    case K::Seq:
      for (const auto& c : d.children) tokens = decode_chain(c, std::move(tokens));
      return tokens;
    case K::Fuse: {
      std::string all;
      for (const auto& t : tokens) all += t;
      return {all};
    }
    case K::ByteLevel: {
      const auto& cb = char_bytes();
      // Bytes from all the tokens are joined before they are read as UTF-8, since one character
      // may be spread over several tokens. What is still invalid afterwards is replaced by
      // utf8::lossy.
      std::string bytes;
      for (const auto& t : tokens) {
        std::string mine;
        // One character outside the byte alphabet makes the whole token pass through as written.
        // This is how an added token containing a plain space survives, because the alphabet
        // writes a space as "Ġ".
        bool all_mapped = true;
        for (const Char& c : chars_of(t)) {
          auto it = cb.find(c.cp);
          if (it == cb.end()) {
            all_mapped = false;
            break;
          }
          mine += char(it->second);
        }
        bytes += all_mapped ? mine : t;
      }
      return {utf8::lossy(bytes)};
    }
    case K::Metaspace: {
      std::vector<std::string> out;
      for (size_t i = 0; i < tokens.size(); ++i) {
        std::string s;
        const std::string& t = tokens[i];
        for (size_t at = 0; at < t.size();) {
          if (t.compare(at, d.replacement.size(), d.replacement) == 0) {
            // Markers in the first token vanish instead of becoming spaces, which undoes the
            // prefix added when encoding: "▁a", "▁b" decode to "a", " b". With Never no prefix was
            // added, so they stay as spaces.
            if (!(i == 0 && d.prepend != Prepend::Never)) s += ' ';
            at += d.replacement.size();
          } else {
            s += t[at++];
          }
        }
        out.push_back(std::move(s));
      }
      return out;
    }
    case K::Replace:
      for (auto& t : tokens) t = replace_all(d.pattern, t, d.content);
      return tokens;
    case K::Strip:
      for (auto& t : tokens) {
        size_t b = 0, e = t.size();
        const size_t w = d.content.size();
        // Both loops check that a full copy still fits between `b` and `e`, so the two ends cannot
        // cross on a token made up of nothing but the stripped character.
        for (size_t k = 0; k < d.start && b + w <= e && t.compare(b, w, d.content) == 0; ++k)
          b += w;
        for (size_t k = 0; k < d.stop && e >= b + w && t.compare(e - w, w, d.content) == 0; ++k)
          e -= w;
        t = t.substr(b, e - b);
      }
      return tokens;
    case K::ByteFallback: {
      std::vector<std::string> out;
      std::string pending;
      size_t pending_count = 0;
      // Ends a run of byte tokens. Valid UTF-8 comes out as one string; otherwise each byte gives
      // one replacement character. "<0xC3>", "<0xA9>" decode to "é", while "<0xC3>" alone gives a
      // single U+FFFD.
      auto flush = [&] {
        if (pending_count == 0) return;
        if (utf8::is_valid(pending))
          out.push_back(pending);
        else
          for (size_t k = 0; k < pending_count; ++k) out.push_back("\xEF\xBF\xBD");
        pending.clear();
        pending_count = 0;
      };
      for (const auto& t : tokens) {
        unsigned value = 0;
        // The exact shape and both hex digits are checked first, so std::stoul has a number to
        // parse and does not throw. Other tokens are passed on as text.
        if (t.size() == 6 && t.starts_with("<0x") && t.back() == '>' &&
            std::isxdigit(static_cast<unsigned char>(t[3])) &&
            std::isxdigit(static_cast<unsigned char>(t[4]))) {
          value = unsigned(std::stoul(t.substr(3, 2), nullptr, 16));
          pending += char(value);
          ++pending_count;
          continue;
        }
        flush();
        out.push_back(t);
      }
      // A run that reaches the end of the list has no following token to close it.
      flush();
      return out;
    }
  }
  return tokens;
}

// ---- Added tokens, truncation, padding -----------------------------------------------------

struct AddedToken {
  uint32_t id = 0;
  std::string content;  // as the file gives it
  std::string match;    // as matched: normalized for tokens marked `normalized`
  // `single_word` refuses matches that touch word characters; `lstrip` and `rstrip` take in the
  // white space on that side; `normalized` selects the matching pass, before or after
  // normalization; `special` lets decoding leave the token out.
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// `max_length` includes the special tokens when they are added. `left` drops ids from the front
// instead of the back.
struct Truncation {
  size_t max_length = 0;
  bool left = false;
};

struct Padding {
  std::optional<size_t> fixed;  // absent: the longest of the batch, the encoding itself
  // The target length is rounded up to a multiple of this; 0 is treated as unset.
  std::optional<size_t> multiple_of;
  bool left = false;
  uint32_t pad_id = 0;
};

}  // namespace

// An absent optional means that stage is skipped. The regular expressions inside are already
// compiled, so the structure is complete once parse_tokenizer returns.
struct TokenizerImpl {
  std::vector<AddedToken> added;
  // Maps an id to its index in `added`; if two entries share an id, the later one is used for
  // decoding.
  std::unordered_map<uint32_t, size_t> added_by_id;
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  Model model;
  std::optional<PostProcessor> post_processor;
  std::optional<Decoder> decoder;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

namespace {

Result<AddedToken> read_added(const json& j) {
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned() ||
      !j.contains("content") || !j["content"].is_string())
    return err("malformed added token");
  AddedToken t;
  t.id = j["id"].get<uint32_t>();
  t.content = j["content"].get<std::string>();
  t.single_word = bool_field(j, "single_word", false);
  t.lstrip = bool_field(j, "lstrip", false);
  t.rstrip = bool_field(j, "rstrip", false);
  t.special = bool_field(j, "special", false);
  // Without an explicit value, special tokens are matched on the raw text and the others on the
  // normalized text.
  t.normalized = bool_field(j, "normalized", !t.special);
  if (t.content.empty()) return err("added token with empty content");
  return t;
}

Result<Truncation> read_truncation(const json& j) {
  Truncation t;
  if (!j.contains("max_length") || !j["max_length"].is_number_unsigned())
    return err("truncation without 'max_length'");
  t.max_length = j["max_length"].get<size_t>();
  const std::string dir = j.value("direction", "Right");
  if (dir != "Right" && dir != "Left") return err("unsupported truncation direction '" + dir + "'");
  t.left = dir == "Left";
  // The strategy must have a known name but is not stored: encoding cuts a single sequence, guided
  // by the length and the direction.
  const std::string strategy = j.value("strategy", "LongestFirst");
  if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond")
    return err("unsupported truncation strategy '" + strategy + "'");
  return t;
}

Result<Padding> read_padding(const json& j) {
  Padding p;
  // Accepts either an object with a "Fixed" length or the text "BatchLongest", which is also the
  // default and leaves `fixed` empty.
  const json s = j.value("strategy", json("BatchLongest"));
  if (s.is_object() && s.contains("Fixed") && s["Fixed"].is_number_unsigned())
    p.fixed = s["Fixed"].get<size_t>();
  else if (s != json("BatchLongest"))
    return err("unsupported padding strategy " + s.dump());
  const std::string dir = j.value("direction", "Right");
  if (dir != "Right" && dir != "Left") return err("unsupported padding direction '" + dir + "'");
  p.left = dir == "Left";
  if (j.contains("pad_to_multiple_of") && !j["pad_to_multiple_of"].is_null()) {
    if (!j["pad_to_multiple_of"].is_number_unsigned()) return err("malformed 'pad_to_multiple_of'");
    p.multiple_of = j["pad_to_multiple_of"].get<size_t>();
  }
  if (j.contains("pad_id") && !j["pad_id"].is_number_unsigned()) return err("malformed 'pad_id'");
  p.pad_id = j.value("pad_id", 0u);
  return p;
}

// Pieces of `piece` split at the added tokens of one kind (normalized or not), leftmost-longest.
struct Part {
  Piece piece;
  std::optional<uint32_t> id;  // set for an added token
};

// Scans from left to right; `from` marks the start of text not yet put out and `at` the place
// being tried. The resulting parts cover the whole text in order. For "a <s>b" with an `lstrip`
// token "<s>", they are "a", the token with " <s>", and "b".
std::vector<Part> split_added(const TokenizerImpl& t, const Piece& piece, bool normalized) {
  const std::string& s = piece.text;
  std::vector<Part> out;
  size_t from = 0, at = 0;
  while (at < s.size()) {
    const AddedToken* found = nullptr;
    for (const auto& a : t.added) {
      if (a.normalized != normalized || a.match.empty()) continue;
      if (s.compare(at, a.match.size(), a.match) != 0) continue;
      // The longest match at this place wins, and among equal lengths the entry listed first.
      if (!found || a.match.size() > found->match.size()) found = &a;
    }
    if (!found) {
      at += first_char_len(std::string_view(s).substr(at));
      continue;
    }
    size_t start = at, stop = at + found->match.size();
    // The neighbours are taken from the whole text, including any part already put out. A refused
    // match leaves its characters as ordinary text.
    if (found->single_word) {
      auto before = chars_of(std::string_view(s).substr(0, start));
      auto after = chars_of(std::string_view(s).substr(stop));
      bool ok_before = before.empty() || !is_word_char(before.back().cp);
      bool ok_after = after.empty() || !is_word_char(after.front().cp);
      if (!ok_before || !ok_after) {
        at += first_char_len(std::string_view(s).substr(at));
        continue;
      }
    }
    if (found->lstrip) {
      auto before = chars_of(std::string_view(s).substr(0, start));
      size_t b = start;
      for (auto it = before.rbegin(); it != before.rend() && is_whitespace(it->cp); ++it)
        b = it->at;
      // White space before the token is taken in, but not past `from`, since text before that
      // already belongs to an earlier part.
      start = std::max(b, from);
    }
    if (found->rstrip) {
      for (const Char& c : chars_of(std::string_view(s).substr(stop))) {
        if (!is_whitespace(c.cp)) break;
        stop += c.len;
      }
    }
    if (from < start)
      out.push_back({{s.substr(from, start - from), piece.at_start && from == 0}, std::nullopt});
    // The token's own piece is never marked as the start. The text after it has `from` above 0, so
    // it is not marked either.
    out.push_back({{s.substr(start, stop - start), false}, found->id});
    from = at = stop;
  }
  if (from < s.size()) out.push_back({{s.substr(from), piece.at_start && from == 0}, std::nullopt});
  return out;
}

}  // namespace

// The model is required; the other stages may be missing or null. The normalizer has to be read
// before the added tokens, because their match text is produced with it.
Result<Tokenizer> parse_tokenizer(std::string_view json_text) {
  // Parsing runs with exceptions off, so broken JSON comes back as a discarded value and turns
  // into an ordinary error.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("the file is not a JSON object");
  auto impl = std::make_shared<TokenizerImpl>();

  if (!j.contains("model")) return err("missing 'model'");
  auto model = read_model(j["model"]);
  if (!model) return std::move(model).take_error();
  impl->model = std::move(*model);

  if (j.contains("normalizer") && !j["normalizer"].is_null()) {
    auto n = read_normalizer(j["normalizer"]);
    if (!n) return std::move(n).take_error();
    impl->normalizer = std::move(*n);
  }
  if (j.contains("pre_tokenizer") && !j["pre_tokenizer"].is_null()) {
    auto p = read_pre_tokenizer(j["pre_tokenizer"]);
    if (!p) return std::move(p).take_error();
    impl->pre_tokenizer = std::move(*p);
  }
  if (j.contains("post_processor") && !j["post_processor"].is_null()) {
    auto p = read_post_processor(j["post_processor"]);
    if (!p) return std::move(p).take_error();
    impl->post_processor = std::move(*p);
  }
  if (j.contains("decoder") && !j["decoder"].is_null()) {
    auto d = read_decoder(j["decoder"]);
    if (!d) return std::move(d).take_error();
    impl->decoder = std::move(*d);
  }
  if (j.contains("truncation") && !j["truncation"].is_null()) {
    auto t = read_truncation(j["truncation"]);
    if (!t) return std::move(t).take_error();
    impl->truncation = *t;
  }
  if (j.contains("padding") && !j["padding"].is_null()) {
    auto p = read_padding(j["padding"]);
    if (!p) return std::move(p).take_error();
    impl->padding = *p;
  }
  if (j.contains("added_tokens")) {
    if (!j["added_tokens"].is_array()) return err("malformed 'added_tokens'");
    for (const auto& e : j["added_tokens"]) {
      auto a = read_added(e);
      if (!a) return std::move(a).take_error();
      // A token matched after normalization has to be normalized in the same way itself, or it
      // would not be found: with a Lowercase normalizer, "ABC" is searched for as "abc". `content`
      // keeps the original spelling for decoding.
      a->match =
          a->normalized && impl->normalizer ? normalize(*impl->normalizer, a->content) : a->content;
      // Taken before the push, the size is the index the token is about to get.
      impl->added_by_id[a->id] = impl->added.size();
      impl->added.push_back(std::move(*a));
    }
  }
  return Tokenizer{std::move(impl)};
}

// Published tokenizers hold a few megabytes.
constexpr uint64_t kMaxTokenizerBytes = 256ull << 20;

// The size limit is handed to the read itself, and read errors are returned with the path in
// front.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto bytes = regular_file::read(path, kMaxTokenizerBytes);
  if (!bytes) return err("cannot read " + path.string() + ": " + bytes.error());
  return parse_tokenizer(std::string(bytes->begin(), bytes->end()));
}

Result<std::vector<uint32_t>> tokenizer_encode(const Tokenizer& tok, std::string_view text,
                                               bool add_special_tokens) {
  if (!tok.impl) return err("no tokenizer");
  const TokenizerImpl& t = *tok.impl;
  // The character helpers read lengths from lead bytes without checking them; invalid text could
  // take them past the end of the buffer.
  if (!utf8::is_valid(text)) return err("the text is not valid UTF-8");

  // Added tokens matched on the raw text, then the rest normalized and matched again.
  std::vector<Part> parts;
  for (Part& raw : split_added(t, Piece{std::string(text), true}, false)) {
    if (raw.id) {
      parts.push_back(std::move(raw));
      continue;
    }
    // The raw part's `at_start` is carried into the second pass, so text after a raw added token
    // is not mistaken for the start of the input.
    Piece normalized = raw.piece;
    if (t.normalizer) normalized.text = normalize(*t.normalizer, std::move(normalized.text));
    for (Part& p : split_added(t, normalized, true)) parts.push_back(std::move(p));
  }

  std::vector<uint32_t> ids;
  for (Part& part : parts) {
    if (part.id) {
      ids.push_back(*part.id);
      continue;
    }
    if (part.piece.text.empty()) continue;
    std::vector<Piece> pieces{part.piece};
    if (t.pre_tokenizer) pieces = pre_tokenize(*t.pre_tokenizer, std::move(pieces));
    for (const Piece& p : pieces) {
      Status s = t.model.bpe ? bpe_tokenize(*t.model.bpe, p.text, ids)
                             : unigram_tokenize(*t.model.unigram, p.text, ids);
      if (!s) return std::move(s).take_error();
    }
  }

  if (t.truncation) {
    size_t max = t.truncation->max_length;
    // The text is cut to what remains after the special tokens, so these are never cut off
    // themselves. With a limit of 8 and 2 special ids, at most 6 text ids are kept. A limit below
    // the special count is an error, as the subtraction would wrap around.
    const size_t added =
        add_special_tokens && t.post_processor ? added_count(*t.post_processor) : 0;
    if (added > 0) {
      if (max < added) return err("the truncation length is shorter than the special tokens");
      max -= added;
    }
    if (ids.size() > max) {
      // Left truncation keeps the last `max` ids, the default the first.
      if (t.truncation->left)
        ids.erase(ids.begin(), ids.end() - long(max));
      else
        ids.resize(max);
    }
  }
  if (add_special_tokens && t.post_processor) post_process(*t.post_processor, ids);
  if (t.padding) {
    // Padding comes last, so it counts the special ids and lies outside them. 10 ids with a
    // multiple of 8 give 10 + 8 - 2 = 16, so 6 pads are added. A sequence already longer than a
    // fixed length is left as it is.
    size_t target = t.padding->fixed.value_or(ids.size());
    if (auto m = t.padding->multiple_of; m && *m > 0 && target % *m != 0)
      target += *m - target % *m;
    if (ids.size() < target) {
      const size_t n = target - ids.size();
      ids.insert(t.padding->left ? ids.begin() : ids.end(), n, t.padding->pad_id);
    }
  }
  return ids;
}

Result<std::string> tokenizer_decode(const Tokenizer& tok, std::span<const uint32_t> ids,
                                     bool skip_special_tokens) {
  if (!tok.impl) return err("no tokenizer");
  const TokenizerImpl& t = *tok.impl;
  std::vector<std::string> tokens;
  for (uint32_t id : ids) {
    // Added tokens are looked up before the model's table, so their own content is used even when
    // the model has the same id.
    if (auto it = t.added_by_id.find(id); it != t.added_by_id.end()) {
      const AddedToken& a = t.added[it->second];
      if (skip_special_tokens && a.special) continue;
      tokens.push_back(a.content);
      continue;
    }
    // Ids beyond the table and gaps in it are skipped without an error.
    if (id < t.model.id_to_token.size() && !t.model.id_to_token[id].empty())
      tokens.push_back(t.model.id_to_token[id]);
  }
  // Without a decoder there is no rule for word boundaries, so tokens are joined with single
  // spaces.
  if (!t.decoder) {
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) joined += (i ? " " : "") + tokens[i];
    return joined;
  }
  std::string out;
  for (const auto& s : decode_chain(*t.decoder, std::move(tokens))) out += s;
  return out;
}

}  // namespace korvo::ai
