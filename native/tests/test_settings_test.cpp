/*
 * Checks how settings meant for test runs are read from a JSON file, and when the program takes
 * any notice of them. The first test feeds files straight to the reader; the second names a file
 * in an environment variable and asks through a plugin context, with and without automation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/test_settings.h"
#include "test_support.h"

using namespace korvo;

TEST(TestSettingsTest, ReadsTheFileAndRefusesMalformedOnes) {
  test::TempDir dir;
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again replaces the earlier content.
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  auto good = host::read_test_settings(
      write("good.json", R"({"caFile": "/tmp/ca.pem", "httpHosts": ["127.0.0.1:4443"],
                             "pageSettings": {"PUBLIC_R2_BUCKET": "photos"}})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(good->http_hosts, std::vector<std::string>{"127.0.0.1:4443"});
  EXPECT_EQ(good->page_settings["PUBLIC_R2_BUCKET"], "photos");
  // Each text breaks one rule: the top level must be an object, hosts a list of non-empty strings,
  // page values strings and the CA file a string.
  for (const char* bad : {"[]", "{\"httpHosts\": \"h\"}", "{\"httpHosts\": [\"\"]}",
                          "{\"pageSettings\": {\"A\": 1}}", "{\"caFile\": 3}", "not json"})
    EXPECT_FALSE(host::read_test_settings(write("bad.json", bad))) << bad;
  EXPECT_FALSE(host::read_test_settings((dir.path() / "absent.json").string()));
}

TEST(TestSettingsTest, AWindowedRunWithoutAutomationNeverReadsThem) {
  test::TempDir dir;
  std::string path = (dir.path() / "s.json").string();
  std::ofstream(path) << R"({"httpHosts": ["127.0.0.1:4443"], "pageSettings": {"A": "b"}})";
  setenv(host::kTestSettingsVar, path.c_str(), 1);
  host::PluginContext release;
  release.window = &release;  // any window: never touched
  EXPECT_EQ(host::test_settings(release), nullptr);
  EXPECT_EQ(host::http_scope_with_tests({"https://a/**"}, release),
            std::vector<std::string>{"https://a/**"});
  EXPECT_EQ(host::test_settings_page_script(release), "");

  // Differs from `release` in one flag while the variable stays set, so that flag alone decides.
  // The host then joins the scope as an https pattern covering all its paths.
  host::PluginContext tests = release;
  tests.automation = true;
  ASSERT_NE(host::test_settings(tests), nullptr);
  EXPECT_EQ(host::http_scope_with_tests({"https://a/**"}, tests),
            (std::vector<std::string>{"https://a/**", "https://127.0.0.1:4443/**"}));
  EXPECT_NE(host::test_settings_page_script(tests).find("{\"A\":\"b\"}"), std::string::npos);
  unsetenv(host::kTestSettingsVar);
}
