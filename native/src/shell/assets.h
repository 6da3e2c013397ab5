// The packaged front end: URL path to Brotli-compressed bytes, fixed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvo::shell {

struct PackedAsset {
  const char* path;  // "/index.html", "/_app/env.js", ...
  const unsigned char* data;
  size_t size;
};

// Generated from the front end's build (korvo-pack).
extern const PackedAsset kPackedAssets[];
extern const size_t kPackedAssetCount;

// The default window icon: the 32 x 32 bundle icon as raw RGBA pixels (korvo-pack-icon).
inline constexpr int kWindowIconSize = 32;
inline constexpr size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;
extern const unsigned char kWindowIconRgba[kWindowIconBytes];

struct ServedAsset {
  std::string key;  // the table key that answered, without the leading "/"
  std::string content_type;
  std::string body;  // decompressed
};

// The table entry for an exact key ("index.html", no leading "/"), if any.
const PackedAsset* find_asset(std::string_view key);

// Resolves a request path as the page origin serves it: drop one trailing "/", decode percent
// escapes, empty means "index.html"; then try the path, path + ".html", path + "/index.html",
// and finally "index.html". A path under "_app/" (the build's scripts and styles) is looked up
// exactly and never falls back.
std::optional<std::string> resolve_asset_key(std::string_view url_path);

std::string content_type_for(std::string_view key, std::string_view body);

// Resolves, decompresses and types one request.
Result<ServedAsset> serve_asset(std::string_view url_path);

// One public build setting the packaged front end was built with (its "_app/env.js", which the
// build writes with the named settings only), or "" when it has none.
std::string packaged_page_setting(std::string_view name);

}  // namespace korvo::shell
