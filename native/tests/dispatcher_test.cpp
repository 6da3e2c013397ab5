// The command table: names, argument decoding and its refusal texts, where bodies run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/stand_ins.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::setup(app_, dir_.path() / "data").ok()); }

  // Dispatches a call and waits for its reply.
  CmdResult call(const std::string& cmd, const json& args) {
    auto promise = std::make_shared<std::promise<CmdResult>>();
    auto future = promise->get_future();
    bool handled = dispatch::dispatch(app_, dispatch::Call{cmd, args, [promise](CmdResult r) {
                                                             promise->set_value(std::move(r));
                                                           }});
    if (!handled) return err(dispatch::not_found_text(cmd));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  test::TempDir dir_;
  app::App app_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndRepeatTheNameAsSent) {
  for (std::string name : {"db_select ", "DB_SELECT", "nope", ""}) {
    bool handled = dispatch::dispatch(app_, dispatch::Call{name, json::object(), [](CmdResult) {}});
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(dispatch::not_found_text(name), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, AllCommandsOfTheTableAreHandled) {
  const char* names[] = {"db_select",
                         "db_execute",
                         "db_execute_batch",
                         "fs_watch_start",
                         "fs_watch_stop",
                         "image_resize_to_bytes",
                         "exif_extract",
                         "exif_extract_bytes",
                         "ai_phash",
                         "ai_models_path",
                         "ai_load_model",
                         "ai_unload_model",
                         "ai_siglip_embed_image",
                         "ai_siglip_embed_text",
                         "ai_load_tag_vocab",
                         "ai_score_tags",
                         "ai_describe",
                         "ai_process_photo",
                         "ai_download_model",
                         "ai_check_models",
                         "ai_delete_models",
                         "ai_detect_faces",
                         "ai_face_embed",
                         "ai_cluster_faces",
                         "keyring_get",
                         "keyring_set",
                         "keyring_delete",
                         "secure_store_get",
                         "secure_store_set",
                         "secure_store_delete",
                         "oauth_start_server",
                         "trash_file",
                         "reset_app_data",
                         "open_devtools",
                         "r2_sign_request"};
  EXPECT_EQ(std::size(names), 35u);
  // Calls with an empty object stop at their first required argument; the argument-free
  // commands are not called here because their bodies act (reset, servers, folders).
  for (const char* name : names) {
    std::string n = name;
    if (n == "ai_models_path" || n == "ai_load_tag_vocab" || n == "ai_delete_models" ||
        n == "oauth_start_server" || n == "reset_app_data" || n == "open_devtools")
      continue;
    CmdResult r = call(n, json::object());
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().rfind("invalid args `", 0), 0u) << n << ": " << r.error();
  }
}

// The one list of stand-ins: each is a command of the table and answers its text whatever the
// arguments; every other command reaches its own argument reading (the test above).
TEST_F(DispatcherTest, StandInsAnswerTheirTextThroughTheList) {
  auto names = dispatch::command_names();
  EXPECT_EQ(names.size(), 35u);
  for (const auto& name : app::stand_in_commands()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (const json& args : {json::object(), json{{"key", "x"}}}) {
      CmdResult r = call(name, args);
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error(), name + " is not available in this build");
    }
  }
}

TEST_F(DispatcherTest, ArgumentRefusalsNameTheFirstFailingArgumentInTableOrder) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"db_select", json::object(),
       "invalid args `sql` for command `db_select`: command db_select missing required key sql"},
      {"db_select",
       {{"sql", 1}, {"params", "x"}},
       "invalid args `sql` for command `db_select`: invalid type: integer `1`, expected a string"},
      {"db_select",
       {{"sql", "SELECT 1"}},
       "invalid args `params` for command `db_select`: command db_select missing required key "
       "params"},
      {"ai_score_tags",
       {{"imageEmbedding", {1.0}}, {"numTags", -1}, {"threshold", 0}, {"maxTags", 1}},
       "invalid args `numTags` for command `ai_score_tags`: invalid value: integer `-1`, expected "
       "usize"},
      {"ai_score_tags",
       {{"imageEmbedding", {1.0}}, {"numTags", 2.5}, {"threshold", 0}, {"maxTags", 1}},
       "invalid args `numTags` for command `ai_score_tags`: invalid type: floating point `2.5`, "
       "expected usize"},
      {"ai_score_tags",
       {{"imageEmbedding", {1.0}}, {"numTags", 3.0}, {"threshold", 0}, {"maxTags", 1}},
       "invalid args `numTags` for command `ai_score_tags`: invalid type: floating point `3.0`, "
       "expected usize"},
      {"ai_score_tags",
       {{"imageEmbedding", {1.0}}, {"numTags", 1e20}, {"threshold", 0}, {"maxTags", 1}},
       "invalid args `numTags` for command `ai_score_tags`: invalid type: floating point `1e20`, "
       "expected usize"},
      {"ai_score_tags",
       {{"imageEmbedding", {1.0}}, {"numTags", 1}, {"threshold", "0"}, {"maxTags", 1}},
       "invalid args `threshold` for command `ai_score_tags`: invalid type: string \"0\", expected "
       "f32"},
      {"exif_extract_bytes",
       {{"bytes", {1, 256}}},
       "invalid args `bytes` for command `exif_extract_bytes`: invalid value: integer `256`, "
       "expected u8"},
      {"exif_extract_bytes",
       {{"bytes", {-1}}},
       "invalid args `bytes` for command `exif_extract_bytes`: invalid value: integer `-1`, "
       "expected u8"},
      {"exif_extract_bytes",
       {{"bytes", {1.5}}},
       "invalid args `bytes` for command `exif_extract_bytes`: invalid type: floating point `1.5`, "
       "expected u8"},
      {"exif_extract_bytes",
       {{"bytes", {"1"}}},
       "invalid args `bytes` for command `exif_extract_bytes`: invalid type: string \"1\", "
       "expected u8"},
      {"fs_watch_start",
       {{"watcherId", "w"}, {"paths", {"/a", 2}}},
       "invalid args `paths` for command `fs_watch_start`: invalid type: integer `2`, expected a "
       "string"},
      {"ai_check_models",
       {{"files", {{{"localPath", "a"}}}}},
       "invalid args `files` for command `ai_check_models`: missing field `sha256`"},
  };
  for (const auto& c : cases) {
    CmdResult r = call(c.cmd, c.args);
    ASSERT_FALSE(r.ok()) << c.cmd;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DispatcherTest, CredentialCommandsReadKeyThenValueAndRefuseABytesPayload) {
  const json cases[][2] = {
      {{{"cmd", "keyring_set"}, {"args", {{"value", "v"}}}},
       "invalid args `key` for command `keyring_set`: command keyring_set missing required key "
       "key"},
      {{{"cmd", "keyring_set"}, {"args", {{"key", "k"}, {"value", nullptr}}}},
       "invalid args `value` for command `keyring_set`: invalid type: null, expected a string"},
      {{{"cmd", "secure_store_set"}, {"args", {{"key", 1}, {"value", 2}}}},
       "invalid args `key` for command `secure_store_set`: invalid type: integer `1`, expected a "
       "string"},
      {{{"cmd", "secure_store_delete"}, {"args", json::array()}},
       "invalid args `key` for command `secure_store_delete`: command secure_store_delete missing "
       "required key key"},
  };
  for (const auto& c : cases) {
    CmdResult r = call(c[0]["cmd"], c[0]["args"]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c[1].get<std::string>());
  }
  for (std::string cmd : {"keyring_get", "keyring_set", "keyring_delete", "secure_store_get",
                          "secure_store_set", "secure_store_delete"}) {
    auto promise = std::make_shared<std::promise<CmdResult>>();
    auto future = promise->get_future();
    dispatch::Call raw{cmd, json::object(),
                       [promise](CmdResult r) { promise->set_value(std::move(r)); }};
    raw.bytes_payload = true;
    ASSERT_TRUE(dispatch::dispatch(app_, std::move(raw)));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CmdResult r = future.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `key` for command `" + cmd + "`: command " + cmd +
                             " expected a value for key key but the IPC call used a bytes "
                             "payload");
  }
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNullAndExtraMembersAreIgnored) {
  for (json args : {json{{"url", "http://127.0.0.1:9/x"}, {"destPath", "/nonexistent/x"}},
                    json{{"url", "http://127.0.0.1:9/x"},
                         {"destPath", "/nonexistent/x"},
                         {"expectedSha256", nullptr},
                         {"extra", 1}}}) {
    CmdResult r = call("ai_download_model", args);
    // Whatever the body answers, the arguments were accepted.
    if (!r.ok()) EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();
  }
  CmdResult r = call("ai_download_model", {{"url", "u"}, {"destPath", "d"}, {"expectedSha256", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `expectedSha256` for command `ai_download_model`: invalid type: integer "
            "`5`, expected a string");
}

TEST_F(DispatcherTest, AnIntegerIsAcceptedWhereAFloatIsExpected) {
  CmdResult r =
      call("ai_score_tags",
           {{"imageEmbedding", {1, 0}}, {"numTags", 1}, {"threshold", 0}, {"maxTags", 1}});
  if (!r.ok()) EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();
}

TEST_F(DispatcherTest, AiPhashRunsOnTheCallingThreadBeforeDispatchReturns) {
  std::thread::id replied_on;
  bool replied = false;
  dispatch::dispatch(app_, dispatch::Call{"ai_phash", {{"imageBytes", {1, 2, 3}}}, [&](CmdResult) {
                                            replied_on = std::this_thread::get_id();
                                            replied = true;
                                          }});
  EXPECT_TRUE(replied);
  EXPECT_EQ(replied_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndReplyFromAWorker) {
  auto main_id = std::this_thread::get_id();
  auto promise = std::make_shared<std::promise<std::thread::id>>();
  dispatch::dispatch(app_, dispatch::Call{"db_select", json::object(), [promise](CmdResult) {
                                            promise->set_value(std::this_thread::get_id());
                                          }});
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), main_id);
}

}  // namespace
}  // namespace korvo
