#include "net/base64.h"

#include <glib.h>

#include <cstdint>

#include "base/handles.h"

namespace korvo::net {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_symbol(unsigned char byte, size_t offset) {
  return err("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

// The text is read in two parts: every full group before the last, where only symbols of the
// alphabet may stand, and the last one to four characters, which may end in padding. Symbols
// are checked first, left to right; then a last group of a single symbol, the padding and the
// spare bits of the last symbol. One exception names the likelier fault: a stray last character
// after whole groups (a line feed after the text) is reported before anything to its left.
Result<std::string> base64_decode_canonical(std::string_view text) {
  size_t n = text.size();
  size_t rem = n % 4;
  size_t suffix = n == 0 ? 0 : n - (rem == 0 ? 4 : rem);
  if (rem == 1) {
    auto c = static_cast<unsigned char>(text[n - 1]);
    if (c != '=' && symbol_value(c) < 0) return invalid_symbol(c, n - 1);
  }
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < suffix; i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      int v = symbol_value(c);
      if (v < 0) return invalid_symbol(c, i + k);
      group = (group << 6) | uint32_t(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
  }

  int morsels[4] = {0, 0, 0, 0};
  size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t i = suffix; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (i - suffix < 2) return invalid_symbol(c, i);
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads > 0) return invalid_symbol('=', first_pad);
    int v = symbol_value(c);
    if (v < 0) return invalid_symbol(c, i);
    last_symbol = c;
    morsels[count++] = v;
  }
  if (n > 0 && count < 2) return err("Invalid input length: " + std::to_string(suffix + count));
  if ((pads + count) % 4 != 0) return err("Invalid padding");
  if (count == 0) return out;

  uint32_t bits = 0;
  for (size_t k = 0; k < 4; ++k) bits = (bits << 6) | uint32_t(morsels[k]);
  size_t bytes = count * 6 / 8;
  uint32_t spare = (bits << 8) & (0xFFFFFFFFu >> (bytes * 8));
  if (spare != 0) {
    return err("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
               std::to_string(suffix + count - 1) + ".");
  }
  for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(bits >> (16 - 8 * k)));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_canonical(text);
  if (text.empty() || !decoded) return err("invalid Base64 text");
  return decoded;
}

std::string base64_decode_loose(std::string_view text) {
  if (text.empty()) return {};
  std::string copy(text);
  gsize size = 0;
  GFreePtr<guchar> bytes(g_base64_decode(copy.c_str(), &size));
  return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace korvo::net
