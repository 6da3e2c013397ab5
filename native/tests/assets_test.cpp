// The packaged front end: lookup order, content types and decompression.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/assets.h"

namespace korvo::shell {
namespace {

TEST(Assets, TheTableHoldsTheEntryPage) {
  // The pointer is checked first because the lines below read the served page, and "/" resolves to
  // this key.
  ASSERT_NE(find_asset("index.html"), nullptr);
  auto served = serve_asset("/");
  // An assertion that ends the test here keeps the lines below from reading a result that holds no
  // value.
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served->key, "index.html");
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_NE(served->body.find("<html"), std::string::npos);
}

TEST(Assets, LookupTriesThePathThenHtmlThenIndexThenTheEntryPage) {
  // Every resolved key exists; unknown paths fall back to the entry page.
  struct Case {
    const char* path;
    const char* fallback;
  };
  // The paths cover the empty one, the root, an exact key, a missing file and a nested unknown
  // path. None of them lies under /_app, where a miss has no fallback.
  for (const char* path : {"", "/", "/index.html", "/no/such/file.js", "/people/x/y"}) {
    auto key = resolve_asset_key(path);
    ASSERT_TRUE(key.has_value()) << path;
    EXPECT_NE(find_asset(*key), nullptr);
  }
  EXPECT_EQ(resolve_asset_key("/no/such/file.js").value(), "index.html");
  // Which pages are prerendered depends on the front end's links; check those present.
  if (find_asset("whats-new.html")) {
    // The key gains ".html", and a closing slash makes no difference: both spellings reach
    // whats-new.html.
    EXPECT_EQ(resolve_asset_key("/whats-new").value(), "whats-new.html");
    EXPECT_EQ(resolve_asset_key("/whats-new/").value(), "whats-new.html");
  }
  if (find_asset("settings.html"))
    EXPECT_EQ(resolve_asset_key("/settings/").value(), "settings.html");
  if (find_asset("browse/rename.html"))
    EXPECT_EQ(resolve_asset_key("/browse/rename").value(), "browse/rename.html");
  if (find_asset("200.html")) EXPECT_EQ(resolve_asset_key("/200.html").value(), "200.html");
}

TEST(Assets, AMissingBuildFileIsNotAnsweredWithTheEntryPage) {
  // A script the page asks for and the table lacks must fail loudly, never load as HTML.
  for (const char* path : {"/_app/immutable/entry/start.nope.js", "/_app/no-such.css", "/_app"})
    EXPECT_FALSE(resolve_asset_key(path).has_value()) << path;
  // This has no guard on 200.html, so the table must hold _app/env.js even when it was packed
  // without a front-end build.
  EXPECT_EQ(resolve_asset_key("/_app/env.js").value(), "_app/env.js");
  EXPECT_FALSE(serve_asset("/_app/immutable/nodes/99.x.js").ok());
}

TEST(Assets, EveryPageLinksItsScriptsFromTheRoot) {
  // Relative links resolve under the folder of a nested unknown path, which holds no scripts.
  if (!find_asset("200.html")) GTEST_SKIP() << "packed without a front-end build";
  for (const char* page : {"index.html", "whats-new.html", "browse/rename.html"}) {
    // A page the build did not produce is passed over, since serving its path would answer the
    // entry page instead.
    if (!find_asset(page)) continue;
    auto served = serve_asset(std::string("/") + page);
    ASSERT_TRUE(served.ok()) << page;
    // The opening quote is part of the searched text, so the link must begin at the root. The text
    // stops after "start." because the rest of the name varies.
    EXPECT_NE(served->body.find("\"/_app/immutable/entry/start."), std::string::npos) << page;
    EXPECT_EQ(served->body.find("./_app/"), std::string::npos) << page;
  }
}

TEST(Assets, ABuiltFrontEndCarriesItsFixedFiles) {
  // The presence of 200.html is the sign of a real front-end build.
  if (!find_asset("200.html")) GTEST_SKIP() << "packed without a front-end build";
  for (const char* key :
       {"index.html", "_app/env.js", "_app/version.json", "changelog.json", "favicon.svg"})
    EXPECT_NE(find_asset(key), nullptr) << key;
  auto env = serve_asset("/_app/env.js");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->content_type, "text/javascript");
  EXPECT_NE(env->body.find("export const env"), std::string::npos);
  EXPECT_EQ(env->body.find("SECRET"), std::string::npos);
  auto changelog = serve_asset("/changelog.json");
  ASSERT_TRUE(changelog.ok());
  auto parsed = nlohmann::json::parse(changelog->body);
  EXPECT_TRUE(parsed["entries"].is_array());
  // The first entry is pinned, so putting a newer one ahead of it means changing this string too.
  EXPECT_EQ(parsed["entries"][0]["version"], "1.7.0");
}

TEST(Assets, ContentTypesFollowTheExtensionThenTheContent) {
  EXPECT_EQ(content_type_for("a.js", ""), "text/javascript");
  EXPECT_EQ(content_type_for("a.css", ""), "text/css");
  EXPECT_EQ(content_type_for("changelog.json", ""), "application/json");
  // The last extension decides: the ".js" inside the name does not make it a script.
  EXPECT_EQ(content_type_for("a.js.map", ""), "application/json");
  EXPECT_EQ(content_type_for("favicon.svg", ""), "image/svg+xml");
  EXPECT_EQ(content_type_for("LICENSE", "<!doctype html>"), "text/html");
  // The explicit length keeps both bytes; built from the literal alone, the string would end at
  // the leading NUL and be empty.
  EXPECT_EQ(content_type_for("data", std::string("\x00\x01", 2)), "application/octet-stream");
}

}  // namespace
}  // namespace korvo::shell
