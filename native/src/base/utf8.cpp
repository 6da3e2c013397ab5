/*
 * Validates, repairs, shortens and trims UTF-8 text, with one decoder step at its core. step
 * judges the sequence at a given index, and first_error, lossy and trim_white_space walk the text
 * by the length it returns. A failed step with length 0 means the text ended too early, so a
 * caller must treat that case apart or its loop would not advance.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvo::utf8 {
namespace {

bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid sequence at s[i], or the error length (0 meaning "ends too early").
struct Step {
  bool ok;
  size_t len;
};

// `i` must be below s.size(), as the first byte is read unchecked. On failure the length covers
// the lead byte and the continuation bytes that were still good.
Step step(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {true, 1};
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF; these
  // and a stray continuation byte get width 0.
  size_t width = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
  if (width == 0) return {false, 1};
  const size_t n = s.size();
  if (i + 1 >= n) return {false, 0};
  const unsigned char c1 = b(i + 1);
  bool second_ok;
  // Four lead bytes narrow the range of the second: 0xE0 and 0xF0 to shut out overlong forms, 0xED
  // to shut out surrogates, 0xF4 to stay within U+10FFFF.
  switch (c) {
    case 0xE0:
      second_ok = c1 >= 0xA0 && c1 <= 0xBF;
      break;
    case 0xED:
      second_ok = c1 >= 0x80 && c1 <= 0x9F;
      break;
    case 0xF0:
      second_ok = c1 >= 0x90 && c1 <= 0xBF;
      break;
    case 0xF4:
      second_ok = c1 >= 0x80 && c1 <= 0x8F;
      break;
    default:
      second_ok = is_cont(c1);
  }
  if (!second_ok) return {false, 1};
  for (size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {false, 0};
    // E2 82 41 fails at k = 2, so the error covers E2 82 and decoding goes on at 41.
    if (!is_cont(b(i + k))) return {false, k};
  }
  return {true, width};
}

// The code point of the valid sequence of `len` bytes at s[i].
char32_t code_point(std::string_view s, size_t i, size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool all_ascii8(const char* p) {
  uint64_t word;
  // Copied rather than cast, since `p` may be unaligned.
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

std::optional<Utf8Error> first_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII eight bytes at a time: most texts are paths and names.
    if (i + 8 <= s.size() && all_ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    Step st = step(s, i);
    if (!st.ok) {
      Utf8Error e{i, std::nullopt};
      if (st.len != 0) e.error_len = st.len;
      return e;
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& e) {
  if (e.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step st = step(s, i);
    if (st.ok) {
      out.append(s.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A sequence cut off by the end takes the whole rest, giving one replacement character and
      // ending the loop.
      i += st.len == 0 ? s.size() - i : st.len;
    }
  }
  return out;
}

std::string quote_input(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The text is longer than `limit` here, so s[cut] is in range.
  size_t cut = limit;
  // Back to the start of a sequence, so a character is never split.
  while (cut > 0 && is_cont(static_cast<unsigned char>(s[cut]))) --cut;
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(s.size()) + " bytes)";
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Step st = step(s, begin);
    if (!st.ok || !is_white_space(code_point(s, begin, st.len))) break;
    begin += st.len;
  }
  size_t end = s.size();
  // Walks back over at most three continuation bytes to a possible lead, then decodes forward. The
  // sequence must end exactly at `end`: in a space followed by a stray 0x80, the step from the
  // space covers one byte of two, so trimming stops and both stay.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_cont(static_cast<unsigned char>(s[start])))
      --start;
    Step st = step(s, start);
    if (!st.ok || start + st.len != end || !is_white_space(code_point(s, start, st.len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace korvo::utf8
