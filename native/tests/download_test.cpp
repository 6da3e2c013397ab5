// Model download, check and removal through korvo-ipc against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/download.h"
#include "base/build_stamp.h"
#include "http_server.h"
#include "ipc_client.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::HttpAnswer;
using test::HttpExchange;
using test::pattern_bytes;
using test::pattern_sha256;

constexpr uint64_t KiB = 1024;
// The digest that a file of zero bytes passes with. The status test hands it over too, so an error
// answer wrongly stored as an empty file would pass the check and show up.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sizes the routes serve: /len/<n> declares its length, /nolen/<n> does not.
uint64_t size_in(const std::string& target, const std::string& prefix) {
  // The target must start with prefix and continue with a digit, or std::stoull throws.
  // "/len/1000" with "/len/" gives 1000.
  return std::stoull(target.substr(prefix.size()));
}

// The loopback server calls this for each request, and the target alone decides the answer, so a
// test picks the server's behaviour by the URL it downloads. "/empty" leaves the answer at its
// defaults, and an unlisted target gets a 404.
HttpAnswer route(const HttpExchange& req) {
  const std::string& t = req.target;
  HttpAnswer r;
  if (t.rfind("/len/", 0) == 0) {
    r.generated = size_in(t, "/len/");
  } else if (t.rfind("/nolen/", 0) == 0) {
    r.generated = size_in(t, "/nolen/");
    r.declare_length = false;
  } else if (t == "/empty") {
  } else if (t.rfind("/status/", 0) == 0) {
    // "/status/" has 8 characters, so "/status/404" leaves "404".
    r.status = std::stoi(t.substr(8));
    // Deliberately unlike the standard phrase: the tests expect "404 Not Found", which shows that
    // the error text comes from the code and not from what the server says.
    r.reason = "Whatever The Server Says";
    r.body = "an error page";
  } else if (t == "/redirect") {
    r.status = 302;
    r.reason = "Found";
    // A location without scheme or host, so the client has to resolve it against the address it
    // asked.
    r.headers = {{"Location", "/len/1000"}};
    r.body = "moved";
  } else if (t == "/redirect-twice") {
    r.status = 301;
    r.reason = "Moved Permanently";
    r.headers = {{"Location", "/redirect"}};
  } else if (t == "/redirect-file") {
    r.status = 302;
    r.reason = "Found";
    r.headers = {{"Location", "file:///etc/hostname"}};
  } else if (t == "/redirect-plain") {
    r.status = 302;
    r.reason = "Found";
    // Names under .invalid are reserved and do not resolve, so the expected refusal cannot be
    // mistaken for a failed connection.
    r.headers = {{"Location", "http://example.invalid/m.onnx"}};
  } else if (t == "/short") {
    r.generated = 1024 * KiB;
    // The declared length is 1024 KiB, so the body ends 424 KiB too early.
    r.send_only = 600 * KiB;
  } else if (t == "/stall") {
    r.generated = 2048 * KiB;
    // 700 of the 2048 declared KiB arrive, and then the connection stays open in silence. Unlike
    // "/short", nothing tells the client that the body is over.
    r.send_only = 700 * KiB;
    r.stall = true;
  } else {
    r.status = 404;
    r.reason = "Not Found";
  }
  return r;
}

// What one command produced. The events use ordered_json, which keeps members as they were
// written, so raw_events can be compared with literal text; plain json would sort them by name.
struct Outcome {
  json reply;                           // {"ok", "value"} or {"ok", "error"}
  std::vector<ordered_json> events;     // payloads of "ai://download-progress", in order
  std::vector<std::string> raw_events;  // the same, as written
};

// The members are built in this order and destroyed in reverse: the client is started on an
// existing folder and is gone before the server and the folder are. Tests talk to it through
// call() and download() and then look at the files under models().
class DownloadTest : public ::testing::Test {
 protected:
  test::TempDir data;
  test::LoopbackHttpServer server{route};
  // A run started for tests: its stand-in hub is this loopback server.
  test::IpcClient ipc{data.path(), {{ai::kTestLoopbackHubVar, "1"}}};

  fs::path models() const { return data.path() / "models"; }

  // One call; the events written before its answer are collected.
  Outcome call(const std::string& cmd, const json& args,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Lines are read until the one with this id. Events on the way are kept in order, and other
    // lines are skipped. The limit applies to each line and not to the whole call, so a long
    // download that keeps reporting is not cut off.
    const int id = ipc.send(cmd, args);
    Outcome out;
    while (auto line = ipc.next_line(limit)) {
      auto msg = ordered_json::parse(*line);
      if (msg.contains("event")) {
        EXPECT_EQ(msg["event"], "ai://download-progress");
        out.events.push_back(msg["payload"]);
        out.raw_events.push_back(msg["payload"].dump());
        continue;
      }
      if (msg.value("id", -1) == id) {
        // Goes through text because the two json types store members differently, and the tests
        // compare replies with plain json.
        out.reply = json::parse(msg.dump());
        return out;
      }
    }
    // When the lines stop coming the caller gets a made-up failure, so its expectations report the
    // problem.
    out.reply = {{"ok", false}, {"error", "no answer"}};
    return out;
  }

  Outcome download(const std::string& url, const std::string& dest,
                   std::optional<std::string> sha = std::nullopt,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json args = {{"url", url}, {"destPath", dest}};
    // Without a digest the member is left out, which means no verification. An empty string is
    // still sent, and that is a digest nothing matches.
    if (sha) args["expectedSha256"] = *sha;
    return call("ai_download_model", args, limit);
  }
};

// {phase, bytesDownloaded, totalBytes} of each event, for compact comparisons.
using Step = std::tuple<std::string, uint64_t, uint64_t>;
std::vector<Step> steps(const Outcome& o) {
  // The url is dropped here; tests that care about it read it from the events.
  std::vector<Step> out;
  for (const auto& e : o.events)
    out.emplace_back(e["phase"].get<std::string>(), e["bytesDownloaded"].get<uint64_t>(),
                     e["totalBytes"].get<uint64_t>());
  return out;
}

// Dots matter only when they make up a whole component, so "a..b" and ".hidden" pass while "a/.."
// and "./x" do not. A trailing slash is refused as well, since it names no file.
TEST(DownloadPaths, OnlyPlainRelativePathsAreAccepted) {
  for (const char* ok :
       {"a.onnx", "face-detection/face_detection_yunet_2023mar.onnx", "a/b/c", ".hidden", "a..b"})
    EXPECT_TRUE(ai::is_plain_relative(ok)) << ok;
  for (const char* bad : {"", "/etc/x", "../x", "a/../../x", "./x", "a/./b", "a/..", "a/", "/"})
    EXPECT_FALSE(ai::is_plain_relative(bad)) << bad;
}

TEST(DownloadPaths, TheTemporaryNameReplacesTheExtension) {
  struct Case {
    const char* dest;
    const char* temp;
  };
  // Only the last extension is replaced, so a.b.onnx becomes a.b.tmp. A leading dot does not begin
  // an extension, which is why .hidden gets .tmp added to it.
  for (auto c : {Case{"/m/face/yunet.onnx", "/m/face/yunet.tmp"}, Case{"/m/model", "/m/model.tmp"},
                 Case{"/m/a.b.onnx", "/m/a.b.tmp"}, Case{"/m/.hidden", "/m/.hidden.tmp"},
                 // never the destination itself, which a failure would delete
                 Case{"/m/x.tmp", "/m/x.tmp.tmp"}})
    EXPECT_EQ(ai::download_temp_path(c.dest), fs::path(c.temp)) << c.dest;
}

TEST(DownloadVerify, ComparesTheLowercaseDigestByteForByte) {
  test::TempDir dir;
  fs::path f = dir.path() / "f";
  // 204807 bytes: three full pieces of 65536 and a rest of 8199, so a digest that dropped the last
  // partial piece would not match.
  test::write_text(f, pattern_bytes(200 * KiB + 7));  // several 64 KiB pieces and a tail
  std::string sha = pattern_sha256(200 * KiB + 7);
  // The result holds a bool or an error. A digest that differs is a plain false, hence the
  // dereference; the error is for a file that cannot be read, as in the last case below.
  EXPECT_TRUE(*ai::verify_sha256(f, sha));
  std::string upper = sha;
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(*ai::verify_sha256(f, upper));
  EXPECT_FALSE(*ai::verify_sha256(f, " " + sha));
  EXPECT_FALSE(*ai::verify_sha256(f, ""));
  auto missing = ai::verify_sha256(dir.path() / "none", sha);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file for checksum: No such file or directory");
}

TEST_F(DownloadTest, DeclaredLengthThinsEventsAndReportsTheEndThenVerifies) {
  uint64_t size = 1300 * KiB;
  auto o = download(server.base() + "/len/" + std::to_string(size), "siglip-visual/model.onnx",
                    pattern_sha256(size));
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  EXPECT_TRUE(o.reply["value"].is_null());
  std::vector<Step> expected = {{"downloading", 0, size},          {"downloading", 512 * KiB, size},
                                {"downloading", 1024 * KiB, size}, {"downloading", size, size},
                                {"verifying", size, size},         {"complete", size, size}};
  // Reads need not end on 256 KiB boundaries: check the shape, not exact counts mid-way.
  auto got = steps(o);
  // The first event and the last three are certain; what lies between depends on how the reads
  // fall.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), expected.front());
  EXPECT_EQ(std::vector<Step>(got.end() - 3, got.end()),
            std::vector<Step>(expected.end() - 3, expected.end()));
  uint64_t previous = 0;
  // Visits the events between the first and the last three. The test is written as i + 3 < size
  // because size() is unsigned and a subtraction would wrap on a short list.
  for (size_t i = 1; i + 3 < got.size(); ++i) {
    auto [phase, r, total] = got[i];
    EXPECT_EQ(phase, "downloading");
    EXPECT_GE(r - previous, 512 * KiB) << "event " << i;
    previous = r;
  }
  // 1300 KiB has room for two steps of 512 KiB, at 512 and 1024 or later. With the first event and
  // the closing three that makes 1 + 2 + 3 = 6.
  EXPECT_LE(got.size(), 6u);
  // Compared as text, which pins the order of the members and the absence of spaces.
  EXPECT_EQ(o.raw_events.front(), R"({"url":")" + server.base() + "/len/" + std::to_string(size) +
                                      R"(","bytesDownloaded":0,"totalBytes":)" +
                                      std::to_string(size) + R"(,"phase":"downloading"})");
  EXPECT_EQ(test::read_text(models() / "siglip-visual/model.onnx"), pattern_bytes(size));
  EXPECT_FALSE(fs::exists(models() / "siglip-visual/model.tmp"));
  // The hashed bytes are the file's bytes: no compressed transfer is asked for.
  EXPECT_EQ(server.requests().at(0).headers.count("accept-encoding"), 0u);
}

TEST_F(DownloadTest, WithoutALengthTotalIsZeroAndNoEventIsForcedAtTheEnd) {
  uint64_t size = 1100 * KiB;
  auto o = download(server.base() + "/nolen/" + std::to_string(size), "m/x.onnx");
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  auto got = steps(o);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), Step("downloading", 0, 0));
  EXPECT_EQ(got.back(), Step("complete", size, 0));  // no digest: no verifying
  // At most one "downloading" per 512 KiB: 0, >=512K, >=1024K, and nothing for the last bytes.
  EXPECT_LE(got.size(), 4u);
  uint64_t previous = 0;
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    auto [phase, r, total] = got[i];
    EXPECT_EQ(phase, "downloading");
    EXPECT_EQ(total, 0u);
    EXPECT_GE(r - previous, 512 * KiB);
    EXPECT_LT(r, size);
    previous = r;
  }
  EXPECT_EQ(test::read_text(models() / "m/x.onnx"), pattern_bytes(size));
}

TEST_F(DownloadTest, AnEmptyBodyWithTheEmptyDigestMakesAnEmptyFile) {
  auto o = download(server.base() + "/empty", "e/empty.onnx", kEmptySha);
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  // The end of the transfer equals its start, so a single "downloading" event stands for both. The
  // digest is still checked, although there was nothing to hash.
  EXPECT_EQ(steps(o),
            (std::vector<Step>{{"downloading", 0, 0}, {"verifying", 0, 0}, {"complete", 0, 0}}));
  ASSERT_TRUE(fs::exists(models() / "e/empty.onnx"));
  EXPECT_EQ(fs::file_size(models() / "e/empty.onnx"), 0u);
}

TEST_F(DownloadTest, AMismatchLeavesNothingAndKeepsTheOldFile) {
  uint64_t size = 10 * KiB;
  test::write_text(models() / "f/model.onnx", "the old, verified model");
  // The right digest in the wrong case: the bytes are good, and the comparison alone must refuse
  // them.
  std::string upper = pattern_sha256(size);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& sha : {upper, std::string()}) {  // an empty setting fails closed
    auto o = download(server.base() + "/len/" + std::to_string(size), "f/model.onnx", sha);
    EXPECT_EQ(o.reply["error"], "SHA-256 checksum mismatch");
    // 10 KiB is below the 512 KiB step, so the only "downloading" events are the start and the
    // end. After "verifying" comes "error" in place of "complete", with the byte counts kept.
    EXPECT_EQ(steps(o), (std::vector<Step>{{"downloading", 0, size},
                                           {"downloading", size, size},
                                           {"verifying", size, size},
                                           {"error", size, size}}));
    EXPECT_FALSE(fs::exists(models() / "f/model.tmp"));
    // The old model survives because new bytes go to the temporary name and take the final one
    // only once they have passed.
    EXPECT_EQ(test::read_text(models() / "f/model.onnx"), "the old, verified model");
  }
}

TEST_F(DownloadTest, ErrorStatusesSendOneErrorEventAndCreateNoFile) {
  struct Case {
    int status;
    const char* text;
  };
  // 304 is in the list because anything but success must fail, not just the 4xx and 5xx codes. 599
  // has no standard phrase, so the number stands alone.
  for (auto c : {Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
                 Case{304, "304 Not Modified"}, Case{599, "599"}}) {
    auto o =
        download(server.base() + "/status/" + std::to_string(c.status), "s/file.onnx", kEmptySha);
    EXPECT_EQ(o.reply["error"], std::string("Download failed with status ") + c.text);
    // The status is judged before any transfer is announced: no "downloading" event comes first,
    // and both counts are zero.
    EXPECT_EQ(steps(o), (std::vector<Step>{{"error", 0, 0}})) << c.status;
    EXPECT_FALSE(fs::exists(models() / "s/file.tmp")) << c.status;
    EXPECT_FALSE(fs::exists(models() / "s/file.onnx")) << c.status;
  }
}

TEST_F(DownloadTest, PathsThatLeaveTheModelsDirectoryAreRefusedBeforeAnythingHappens) {
  for (const char* dest : {"/etc/x", "../x", "a/../../x", "./x", ""}) {
    auto o = download(server.base() + "/len/10", dest);
    EXPECT_FALSE(o.reply["ok"]) << dest;
    EXPECT_NE(o.reply["error"].get<std::string>().find("plain relative path"), std::string::npos)
        << o.reply;
    EXPECT_TRUE(o.events.empty());
  }
  EXPECT_FALSE(fs::exists(models()));
  // This is where "../x" and "a/../../x" would have landed, one level above the models folder. The
  // checks after the loop cover all the refused paths at once.
  EXPECT_FALSE(fs::exists(data.path() / "x"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToWebAddresses) {
  // Two hops: "/redirect-twice" leads to "/redirect", and that to "/len/1000".
  auto o = download(server.base() + "/redirect-twice", "r/ok.onnx", pattern_sha256(1000));
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  EXPECT_EQ(test::read_text(models() / "r/ok.onnx"), pattern_bytes(1000));
  // The events carry the URL as the command received it, not the redirect's target.
  for (const auto& e : o.events) EXPECT_EQ(e["url"], server.base() + "/redirect-twice");

  auto refused = download(server.base() + "/redirect-file", "r/file.onnx");
  EXPECT_EQ(refused.reply["error"],
            "Download request failed: redirect to a URL that is not https: "
            "file:///etc/hostname");
  // A refused redirect ends the request before there is a response to report, so no event is sent,
  // unlike an error status, which sends one.
  EXPECT_TRUE(refused.events.empty());
  EXPECT_FALSE(fs::exists(models() / "r/file.onnx"));
  EXPECT_FALSE(fs::exists(models() / "r/file.tmp"));
  auto plain = download(server.base() + "/redirect-plain", "r/plain.onnx");
  EXPECT_EQ(plain.reply["error"],
            "Download request failed: redirect to a URL that is not https: "
            "http://example.invalid/m.onnx");
  EXPECT_FALSE(fs::exists(models() / "r/plain.onnx"));

  // A model is code the program runs: plain http only from this machine's own hub.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "http://example.invalid/m.onnx", "http://127.0.0.1@example.invalid/x",
                          "http://10.0.0.1:8080/m.onnx"}) {
    auto other = download(url, "r/other.onnx");
    EXPECT_EQ(other.reply["error"],
              std::string("Download request failed: not an https URL: ") + url);
    EXPECT_TRUE(other.events.empty());
  }
  // Text that does not parse as a URL has its own message, apart from the one for a wrong scheme.
  auto nonsense = download("not a url", "r/other.onnx");
  EXPECT_EQ(nonsense.reply["error"], "Download request failed: invalid URL: not a url");
  EXPECT_FALSE(fs::exists(models() / "r/other.onnx"));
}

// The page names the URL: a run not started for tests fetches only from the model host the build
// names, so neither a service on this machine nor another host is ever contacted on its word.
TEST(DownloadHost, OnlyTheModelHostIsContactedOutsideATestRun) {
  test::TempDir data;
  test::LoopbackHttpServer server{route};
  // Started without ai::kTestLoopbackHubVar, so the plain http loopback address that DownloadTest
  // relies on is refused here.
  test::IpcClient ipc{data.path()};
  // This address has the right scheme, so the refusal has to come from the comparison of hosts.
  const std::string loopback_https = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  // The last row begins with the real host's name and goes on with another domain, so the host
  // must be compared whole; a test of its beginning would let it through.
  const std::pair<std::string, std::string> refused[] = {
      {server.base() + "/m.onnx", "not an https URL: "},
      {loopback_https, "not a URL of the model host: "},
      {"https://example.invalid/m.onnx?token=secret", "not a URL of the model host: "},
      {"https://" + std::string(stamp::model_host()) + ".example.invalid/m.onnx",
       "not a URL of the model host: "},
  };
  for (const auto& [url, why] : refused) {
    auto r = ipc.call("ai_download_model", {{"url", url}, {"destPath", "m.onnx"}});
    EXPECT_EQ(r["error"], "Download request failed: " + why + url);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(data.path() / "models/m.onnx"));
}

TEST_F(DownloadTest, ABodyCutShortIsAReadErrorAndTheFinalFileStaysAsItWas) {
  test::write_text(models() / "c/model.onnx", "old");
  auto o = download(server.base() + "/short", "c/model.onnx", pattern_sha256(1024 * KiB));
  std::string error = o.reply["error"];
  EXPECT_EQ(error.rfind("Download read error: ", 0), 0u) << error;
  EXPECT_EQ(test::read_text(models() / "c/model.onnx"), "old");
  // The partial temporary file stays until the next attempt, which starts over.
  EXPECT_TRUE(fs::exists(models() / "c/model.tmp"));
  // Same destination, with the partial file still in place. Had the new bytes been added behind
  // the old ones, the digest would fail.
  auto again = download(server.base() + "/len/" + std::to_string(1024 * KiB), "c/model.onnx",
                        pattern_sha256(1024 * KiB));
  ASSERT_TRUE(again.reply["ok"]) << again.reply;
  EXPECT_FALSE(fs::exists(models() / "c/model.tmp"));
  EXPECT_EQ(test::read_text(models() / "c/model.onnx"), pattern_bytes(1024 * KiB));
}

TEST_F(DownloadTest, AStalledBodyEndsWithinTheStallLimit) {
  // The usual limit of 20 seconds would give up before the 29 that must pass below, so this call
  // waits up to 60.
  auto o =
      download(server.base() + "/stall", "st/model.onnx", std::nullopt, std::chrono::seconds(60));
  const auto answered = std::chrono::steady_clock::now();
  std::string error = o.reply["error"];
  EXPECT_EQ(error.rfind("Download read error: ", 0), 0u) << error;
  // Nothing but the stall limit ends a download whose server holds the stalled body open, so an
  // answer at all is the limit at work; that it came no sooner than the limit shows it was that
  // limit and not an early failure. How much later it came is the machine's load, not Korvo's.
  const auto stalled = server.stalled_since();
  // Must be fatal: the next line dereferences the optional.
  ASSERT_TRUE(stalled.has_value()) << "the body never stalled";
  EXPECT_GE(answered - *stalled, std::chrono::seconds(29));
  EXPECT_FALSE(fs::exists(models() / "st/model.onnx"));
}

TEST_F(DownloadTest, ChecksReportEachFileInOrderAndIgnoreUnsafePaths) {
  EXPECT_EQ(call("ai_check_models", {{"files", json::array()}}).reply["value"], json::array());
  test::write_text(models() / "a/good.onnx", pattern_bytes(3000));
  test::write_text(models() / "a/short.onnx", pattern_bytes(2000));
  // The right bytes under the right digest, but outside the models folder. The row for it still
  // says that it neither exists nor is valid, so the path rule decides before the disk is looked
  // at.
  test::write_text(data.path() / "outside.onnx", pattern_bytes(3000));
  std::string sha = pattern_sha256(3000);
  // The entries carry further points: sizeMb is an extra member and is ignored, and good.onnx
  // appears twice with different digests.
  json files = json::array({
      {{"localPath", "a/good.onnx"}, {"sha256", sha}, {"sizeMb", 1}},
      {{"localPath", "a/short.onnx"}, {"sha256", sha}},
      {{"localPath", "a/missing.onnx"}, {"sha256", sha}},
      {{"localPath", "../outside.onnx"}, {"sha256", sha}},
      {{"localPath", "a/good.onnx"}, {"sha256", ""}},
  });
  auto o = call("ai_check_models", {{"files", files}});
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  auto row = [](const char* p, bool exists, bool valid) {
    return json{{"localPath", p}, {"exists", exists}, {"valid", valid}};
  };
  // One row for each entry, in the order sent, with repeated paths not merged. The empty digest
  // makes an existing file invalid; it does not mean that the check is skipped.
  EXPECT_EQ(o.reply["value"],
            json::array({row("a/good.onnx", true, true), row("a/short.onnx", true, false),
                         row("a/missing.onnx", false, false), row("../outside.onnx", false, false),
                         row("a/good.onnx", true, false)}));
  // One entry without its digest refuses the whole call, before any file is checked.
  auto bad = call("ai_check_models", {{"files", json::array({{{"localPath", "x"}}})}});
  EXPECT_EQ(bad.reply["error"],
            "invalid args `files` for command `ai_check_models`: missing field `sha256`");
}

TEST_F(DownloadTest, DeletingTheModelsTwiceSucceedsBothTimes) {
  // The nested path makes the removal deal with folders inside folders.
  auto o = download(server.base() + "/len/100", "d/deep/model.onnx");
  ASSERT_TRUE(o.reply["ok"]) << o.reply;
  ASSERT_TRUE(fs::exists(models() / "d/deep/model.onnx"));
  // On the second pass there is no models folder left, and that counts as success too.
  for (int i = 0; i < 2; ++i) {
    auto d = call("ai_delete_models", json::object());
    EXPECT_TRUE(d.reply["ok"]) << d.reply;
    EXPECT_TRUE(d.reply["value"].is_null());
  }
  EXPECT_FALSE(fs::exists(models()));
  // The removal stops at the models folder; the data folder around it stays.
  EXPECT_TRUE(fs::exists(data.path()));
}

}  // namespace
}  // namespace korvo
