// The command table: names, argument decoding and its refusal texts, where bodies run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/dispatcher.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;

// Each test gets its own fixture, so its own folder and its own App, and no watcher or stored row
// carries over to the next test. Tests go through call() when they need one finished reply; those
// that care about the thread, the payload flag or an unknown name build a dispatch::Call
// themselves.
class DispatcherTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test dispatches against a
  // half-built app_.
  void SetUp() override { ASSERT_TRUE(app::setup(app_, dir_.path() / "data").ok()); }

  // Dispatches a call and waits for its reply.
  CmdResult call(const std::string& cmd, const json& args) {
    // std::promise can only be moved, and a lambda holding one could not be copied. The shared
    // pointer keeps the callback copyable, and the promise lives as long as the callback does,
    // whichever thread runs it.
    auto promise = std::make_shared<std::promise<CmdResult>>();
    auto future = promise->get_future();
    bool handled = dispatch::dispatch(app_, dispatch::Call{cmd, args, [promise](CmdResult r) {
                                                             promise->set_value(std::move(r));
                                                           }});
    // A false return is taken to mean that no reply will come, so the wait is skipped. The refusal
    // becomes an ordinary error result, and callers have one kind of outcome to check.
    if (!handled) return err(dispatch::not_found_text(cmd));
    // ASSERT_EQ cannot stand here: it returns without a value, and this function returns a
    // CmdResult.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  // Members are destroyed in reverse order, so app_ goes first while its folder's owner is still
  // alive. Swapping the two lines would pull the folder away from under an App that still uses it.
  test::TempDir dir_;
  app::App app_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndRepeatTheNameAsSent) {
  // The lookup is exact: neither a trailing space nor upper case is forgiven, and the name is
  // quoted untrimmed. "db_select " therefore gives "Command db_select  not found" with two spaces,
  // and so does the empty name after "Command".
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
                         "rescan_read_dirs",
                         "fs_watch_start",
                         "fs_watch_stop",
                         "image_resize_to_bytes",
                         "exif_extract",
                         "exif_extract_many",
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
  // Keeps this hand-written list as long as the table, whose size TheTableHoldsEveryCommand
  // checks. A new command needs its name here and both counts raised.
  EXPECT_EQ(std::size(names), 37u);
  // Calls with an empty object stop at their first required argument; the argument-free
  // commands are not called here because their bodies act (reset, servers, folders).
  for (const char* name : names) {
    // Copied into a std::string so that the comparisons below look at the characters; == between
    // two const char pointers would compare addresses.
    std::string n = name;
    if (n == "ai_models_path" || n == "ai_load_tag_vocab" || n == "ai_delete_models" ||
        n == "oauth_start_server" || n == "reset_app_data" || n == "open_devtools")
      continue;
    CmdResult r = call(n, json::object());
    ASSERT_FALSE(r.ok()) << n;
    // rfind with position 0 tries the match at the start and nowhere else, so this is a
    // starts-with test. It also proves that the name was found, as an unknown one would answer
    // "Command ... not found".
    EXPECT_EQ(r.error().rfind("invalid args `", 0), 0u) << n << ": " << r.error();
  }
}

// Every command of the surface is in the table.
TEST_F(DispatcherTest, TheTableHoldsEveryCommand) {
  EXPECT_EQ(dispatch::command_names().size(), 37u);
}

// Arguments are judged in the table's order, not in the order or number of mistakes: with sql 1
// and params "x" both are wrong and sql is named. The wording has two kinds. An integer outside
// the range is an invalid value (-1 for usize, 256 for u8), while another JSON type is an invalid
// type, even when the number is whole, as 3.0 is.
TEST_F(DispatcherTest, ArgumentRefusalsNameTheFirstFailingArgumentInTableOrder) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // In these braces a list becomes a JSON object when each of its elements is a two-element list
  // starting with a string; otherwise it becomes an array. So {{"sql", 1}, {"params", "x"}} is an
  // object and {"/a", 2} is an array. In the ai_score_tags cases the arguments before the wrong
  // one are valid, so that decoding gets as far as the one under test.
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
  // Each row holds the call, as an object with cmd and args, and then the expected text. The rows
  // also settle that a null value is refused like any other wrong type, that key is named when
  // both are wrong, and that an array in place of the argument object counts as a missing key.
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
    // c is const, and operator[] on a const json must not be given an absent key, so each row
    // needs both cmd and args.
    CmdResult r = call(c[0]["cmd"], c[0]["args"]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c[1].get<std::string>());
  }
  for (std::string cmd : {"keyring_get", "keyring_set", "keyring_delete", "secure_store_get",
                          "secure_store_set", "secure_store_delete"}) {
    auto promise = std::make_shared<std::promise<CmdResult>>();
    auto future = promise->get_future();
    // Built by hand because call() has no way to set bytes_payload.
    dispatch::Call raw{cmd, json::object(),
                       [promise](CmdResult r) { promise->set_value(std::move(r)); }};
    raw.bytes_payload = true;
    ASSERT_TRUE(dispatch::dispatch(app_, std::move(raw)));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CmdResult r = future.get();
    ASSERT_FALSE(r.ok());
    // The arguments are an empty object, which without the flag would answer "missing required key
    // key". Getting the other text shows that the flag is looked at before the object's members.
    // All six commands name key, their first argument.
    EXPECT_EQ(r.error(), "invalid args `key` for command `" + cmd + "`: command " + cmd +
                             " expected a value for key key but the IPC call used a bytes "
                             "payload");
  }
}

// The file system stops at a NUL while the rest of the text still chose what to do; every path
// argument refuses one before the body runs.
TEST_F(DispatcherTest, PathArgumentsRefuseANulCharacter) {
  // The NUL is added as a char because a C string literal would end at it. The result has 10 + 1 +
  // 4 = 15 characters: a C file call sees "/tmp/a.jpg", while code looking at the extension of the
  // whole string sees ".mp4".
  const std::string nul = std::string("/tmp/a.jpg") + '\0' + ".mp4";
  struct Case {
    const char* cmd;
    const char* key;
    json args;
  };
  // The other arguments are valid, so the refusal can come from the path alone. fs_watch_start
  // carries the NUL in its second path, which a check of the first element would miss.
  const Case cases[] = {
      {"image_resize_to_bytes", "sourcePath", {{"sourcePath", nul}, {"mtime", "1"}}},
      {"exif_extract", "path", {{"path", nul}}},
      {"ai_load_model", "modelPath", {{"modelPath", nul}}},
      {"ai_download_model", "destPath", {{"url", "https://h/x"}, {"destPath", nul}}},
      {"trash_file", "path", {{"path", nul}}},
      {"fs_watch_start", "paths", {{"watcherId", "w"}, {"paths", {"/tmp", nul}}}},
      {"ai_process_photo",
       "sourcePath",
       {{"sourcePath", nul},
        {"mtime", "1"},
        {"siglipId", "s"},
        {"yunetId", "y"},
        {"sfaceId", "f"},
        {"faceThreshold", 0.5},
        {"numTags", 1},
        {"tagThreshold", 0.1},
        {"maxTags", 1}}},
  };
  for (const Case& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r.ok()) << c.cmd;
    // The start and the end of the message are compared separately, which leaves open how the
    // value with its NUL is quoted between them.
    const std::string head =
        std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`: invalid value: ";
    EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
    EXPECT_TRUE(r.error().ends_with(", expected a path without NUL characters")) << r.error();
  }
  // Here the path is a member of an entry in files and not an argument of its own, so the same
  // rule has to reach inside the list.
  auto checks = call("ai_check_models", {{"files", {{{"localPath", nul}, {"sha256", ""}}}}});
  ASSERT_FALSE(checks.ok());
  EXPECT_TRUE(checks.error().ends_with(", expected a path without NUL characters"))
      << checks.error();
}

// A huge input comes back quoted by its first kilobyte and its length, never whole.
TEST_F(DispatcherTest, ErrorTextsQuoteAtMostAKilobyteOfAnInput) {
  // 4194304 characters without a leading slash, so as a path it is relative, and the cases that
  // need an absolute one put "/" in front.
  const std::string huge(1 << 22, 'p');
  // The long text is placed where different stages would quote it: in a wrongly typed argument (an
  // array as path, an object as key), in a relative path, in a refused URL and in paths that
  // decode well and fail later. Some rows fail on a short argument beside it, and the bound must
  // hold there too.
  const std::pair<const char*, json> cases[] = {
      {"trash_file", {{"path", huge}}},
      {"fs_watch_start", {{"watcherId", "w"}, {"paths", {huge}}}},
      {"ai_load_model", {{"modelPath", "/" + huge}}},
      {"ai_download_model", {{"url", "ftp://" + huge}, {"destPath", "x.onnx"}}},
      {"image_resize_to_bytes", {{"sourcePath", 5}, {"mtime", huge}}},
      {"db_select", {{"sql", 1}, {"params", json::array()}}},
      {"exif_extract", {{"path", json::array({huge})}}},
      {"keyring_get", {{"key", json::object({{"k", huge}})}}},
      {"ai_siglip_embed_text", {{"modelId", "m"}, {"text", 7}}},
      {"secure_store_set", {{"key", huge}, {"value", 1}}},
      {"ai_score_tags", {{"imageEmbedding", json::array()}, {"numTags", huge}}},
      {"trash_file", {{"path", "/" + huge}}},
  };
  for (const auto& [cmd, args] : cases) {
    auto r = call(cmd, args);
    ASSERT_FALSE(r.ok()) << cmd;
    // The bound leaves room for two quotes of 1024 bytes and 152 bytes of words, against an input
    // of 4194304. The failure message is itself cut to 200 characters, so a broken case does not
    // flood the log.
    EXPECT_LT(r.error().size(), 2200u) << cmd << ": " << r.error().substr(0, 200);
  }
  // Fixes the exact form of a shortened quote: 1024 bytes, an ellipsis of three UTF-8 bytes, then
  // the full length, here "(4194304 bytes)".
  auto quoted = call("fs_watch_start", {{"watcherId", "w"}, {"paths", {huge}}});
  EXPECT_EQ(quoted.error(), "Failed to watch " + huge.substr(0, 1024) + "\xE2\x80\xA6 (" +
                                std::to_string(huge.size()) + " bytes): the path is not absolute");
}

TEST_F(DispatcherTest, AWatcherRefusesARelativePathAndKeepsTheOneRunning) {
  const std::string root = (dir_.path() / "data").string();
  // root is captured by copy because the function is stored in app_, which outlives the locals of
  // this test body.
  app_.handle.granted_folders = [root] { return std::vector<std::string>{root}; };
  ASSERT_TRUE(call("fs_watch_start", {{"watcherId", "w"}, {"paths", {root}}}).ok());
  // Each list starts with the good root, so one relative path is enough to refuse the whole call.
  // The empty string counts as relative too.
  for (const char* relative : {"photos", "./photos", "", "../data"}) {
    auto r = call("fs_watch_start", {{"watcherId", "w"}, {"paths", {root, relative}}});
    ASSERT_FALSE(r.ok()) << relative;
    EXPECT_EQ(r.error(), std::string("Failed to watch ") + relative + ": the path is not absolute");
  }
  // The refused calls used the same watcherId as the running watcher. Its entry is still there, so
  // paths must be checked before an existing watcher is replaced.
  EXPECT_EQ(app_.states.watch->watchers.count("w"), 1u);
  EXPECT_TRUE(call("fs_watch_stop", {{"watcherId", "w"}}).ok());
}

// A library that cannot be opened leaves the program serving: every command answers the failure
// (so the page shows it) and the reset still knows the data folder it removes.
TEST(DispatcherStart, AFailedSetupAnswersItsErrorToEveryCommandButTheReset) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  // An ofstream creates no folders, so without this line korvo.db would not be written and setup
  // would find nothing wrong. The stream is closed at the end of its statement, which puts the
  // 4096 bytes on disk before setup opens the file.
  std::filesystem::create_directories(data);
  { std::ofstream(data / "korvo.db") << std::string(4096, 'x'); }
  app::App app;
  Status s = app::setup(app, data);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(app.handle.paths.data_dir, data);
  // The empty argument object would otherwise earn db_select an "invalid args" text. The setup
  // error comes back instead, so it takes precedence over decoding, and it also covers commands
  // such as fs_watch_stop that are not about the database.
  for (const char* cmd : {"db_execute_batch", "db_select", "fs_watch_stop", "ai_load_model"}) {
    std::promise<CmdResult> answer;
    ASSERT_TRUE(dispatch::dispatch(app, dispatch::Call{cmd, json::object(), [&](CmdResult r) {
                                                         answer.set_value(std::move(r));
                                                       }}));
    CmdResult r = answer.get_future().get();
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error(), s.error()) << cmd;
  }
  // Only the start is fixed; the rest of the text is left open.
  EXPECT_EQ(s.error().rfind("Database init failed: Failed to set pragmas: ", 0), 0u) << s.error();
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
  // Optional covers absent and null, not a wrong type. "u" and "d" are no usable URL or path, but
  // they are strings, so decoding passes them and stops at the 5.
  CmdResult r = call("ai_download_model", {{"url", "u"}, {"destPath", "d"}, {"expectedSha256", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `expectedSha256` for command `ai_download_model`: invalid type: integer "
            "`5`, expected a string");
}

TEST_F(DispatcherTest, AnIntegerIsAcceptedWhereAFloatIsExpected) {
  // Both the embedding's elements and threshold are JSON integers here. The allowance goes one
  // way: 3.0 for the integer numTags is refused above. The body may still fail for its own
  // reasons, so only the kind of error is checked.
  CmdResult r =
      call("ai_score_tags",
           {{"imageEmbedding", {1, 0}}, {"numTags", 1}, {"threshold", 0}, {"maxTags", 1}});
  if (!r.ok()) EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();
}

TEST_F(DispatcherTest, AiPhashRunsOnTheCallingThreadBeforeDispatchReturns) {
  std::thread::id replied_on;
  bool replied = false;
  // The callback writes to locals by reference without a lock or a wait. That holds only because
  // the reply comes on this thread before dispatch returns; if ai_phash moved to a worker, these
  // captures would have to change as well.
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
  // With no arguments the call is refused for its missing sql, so this shows that even a refusal
  // of a task command is delivered from the worker.
  dispatch::dispatch(app_, dispatch::Call{"db_select", json::object(), [promise](CmdResult) {
                                            promise->set_value(std::this_thread::get_id());
                                          }});
  // Taking the future after the dispatch loses nothing: the promise keeps its value if the worker
  // has already replied.
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), main_id);
}

}  // namespace
}  // namespace korvo
