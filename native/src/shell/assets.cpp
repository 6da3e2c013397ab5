/*
 * Turns a request path into a decompressed, typed asset. A path is first resolved to a key known
 * to be in the packed table, then that entry is inflated in full, and the content type is chosen
 * from the key or, failing that, from the body. Lookups share one map built from the table on
 * first use. Build settings are read through the same path, from the packed script that holds
 * them, and kept after the first read.
 */
#include "shell/assets.h"

#include <nlohmann/json.hpp>

#include <brotli/decode.h>

#include <algorithm>
#include <unordered_map>

#include "base/utf8.h"
#include "net/url.h"

namespace korvo::shell {
namespace {

// The map is built once and never freed. Its keys are views into the table's own path strings, so
// those must live as long as the program.
const std::unordered_map<std::string_view, const PackedAsset*>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const PackedAsset*>();
    for (size_t i = 0; i < kPackedAssetCount; ++i) {
      std::string_view path = kPackedAssets[i].path;
      if (!path.empty() && path.front() == '/') path.remove_prefix(1);
      // If two entries share a path, emplace keeps the first.
      m->emplace(path, &kPackedAssets[i]);
    }
    return m;
  }();
  return *map;
}

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view s) {
  return utf8::lossy(net::percent_decode(s));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const PackedAsset* find_asset(std::string_view key) {
  auto it = index().find(key);
  return it == index().end() ? nullptr : it->second;
}

// For example, "/docs/" becomes "docs", then tries "docs", "docs.html", "docs/index.html" and
// "index.html". The key returned is one that find_asset has just found.
std::optional<std::string> resolve_asset_key(std::string_view url_path) {
  // This runs before decoding, so a trailing "%2F" is not dropped here. "/" becomes empty and so
  // means the index page.
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The build's own files are asked for by scripts: a missing one is an error, not a page.
  if (path == "_app" || path.starts_with("_app/")) {
    if (find_asset(path)) return path;
    return std::nullopt;
  }
  // Because "index.html" comes last, an unknown path gets the front page; nothing is returned only
  // when the table lacks that entry too.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (find_asset(candidate)) return candidate;
  }
  return std::nullopt;
}

// A known extension decides at once, and the match is case-sensitive. Only other keys have their
// body examined.
std::string content_type_for(std::string_view key, std::string_view body) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".webp", "image/webp"},   {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : types)
    if (ends_with(key, ext)) return type;
  std::string_view head = body.substr(0, 256);
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    head.remove_prefix(first);
    if (head.starts_with("<!doctype") || head.starts_with("<!DOCTYPE") || head.starts_with("<html"))
      return "text/html";
    if (head.starts_with("{") || head.starts_with("[")) return "application/json";
    if (head.starts_with("<svg") || head.starts_with("<?xml")) return "image/svg+xml";
  }
  // Bytes from 0x80 up count as text, so UTF-8 passes, while other control characters such as NUL
  // make it binary. An empty body is "text/plain".
  bool text = std::all_of(head.begin(), head.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r' || c == '\t';
  });
  return text ? "text/plain" : "application/octet-stream";
}

Result<ServedAsset> serve_asset(std::string_view url_path) {
  auto key = resolve_asset_key(url_path);
  if (!key) return err("asset not found: " + std::string(url_path));
  // Not null: the key was resolved by a successful lookup in the same table.
  const PackedAsset* asset = find_asset(*key);
  std::string body;
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!dec) return err("brotli decoder unavailable");
  size_t avail_in = asset->size;
  const uint8_t* next_in = asset->data;
  BrotliDecoderResult r;
  // The decoder has the whole input from the start, so the loop only empties output, at most 64
  // KiB a round. A truncated asset ends it by asking for more input, which the check below reports
  // as corrupt.
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    body.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(dec);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return err("corrupt packed asset: " + *key);
  std::string type = content_type_for(*key, body);
  return ServedAsset{*key, std::move(type), std::move(body)};
}

// The settings are parsed on the first call and kept. If the script is missing or unreadable, an
// empty object is kept instead, so every name then gives "". A value that is not a string also
// gives "".
std::string packaged_page_setting(std::string_view name) {
  static const nlohmann::json* settings = [] {
    auto* out = new nlohmann::json(nlohmann::json::object());
    auto served = serve_asset("/_app/env.js");
    if (!served || served->key != "_app/env.js") return out;
    // "export const env = {...};"
    const std::string& body = served->body;
    // Cutting from the first "{" to the last "}" drops the JavaScript around the object, which
    // must itself be valid JSON.
    size_t open = body.find('{'), close = body.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    // With exceptions off, bad JSON yields a discarded value, which is not an object and leaves
    // the settings empty.
    auto parsed = nlohmann::json::parse(body.substr(open, close - open + 1), nullptr, false);
    if (parsed.is_object()) *out = std::move(parsed);
    return out;
  }();
  auto it = settings->find(std::string(name));
  return it != settings->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace korvo::shell
