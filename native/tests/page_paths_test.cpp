// Every command that takes a path from the page, read from the command table itself: each row
// says whether it does, and every row the grant judges answers each way out of the granted
// folders (a path outside, a link leading out, "..", a granted folder replaced by a link, a name
// swapped for a link while it runs) with its one refusal and nothing else, over korvo-ipc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "exif_fixtures.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using dispatch::Reaches;
using nlohmann::json;

bool names_a_file(const std::string& kind) {
  return kind == "path" || kind == "paths" || kind == "model files";
}

std::vector<std::string> granted_commands() {
  std::vector<std::string> out;
  for (const std::string& cmd : dispatch::command_names())
    if (dispatch::reaches(cmd) == Reaches::Granted) out.push_back(cmd);
  return out;
}

TEST(PagePaths, EveryRowThatReadsAPathSaysWhatJudgesIt) {
  for (const std::string& cmd : dispatch::command_names()) {
    bool reads = false;
    for (const auto& key : dispatch::argument_keys(cmd)) reads = reads || names_a_file(key.kind);
    EXPECT_EQ(reads, dispatch::reaches(cmd) != Reaches::Nothing) << cmd;
  }
  EXPECT_FALSE(granted_commands().empty());
}

// Commands that take folders, and those that take an entry itself (a link in a granted folder
// is then the entry, wherever it leads).
const std::set<std::string> kTakesFolders = {"rescan_read_dirs", "fs_watch_start"};
const std::set<std::string> kTakesEntries = {"trash_file"};

// One call's arguments, made from what the command reads: `path` wherever it takes a path, `token`
// in every text, small values elsewhere.
json arguments(const std::string& cmd, const std::string& path, const std::string& token) {
  json args = json::object();
  for (const auto& key : dispatch::argument_keys(cmd)) {
    const std::string& kind = key.kind;
    if (key.key == "watcherId")
      args[key.key] = "w";  // one watcher, replaced call by call
    else if (kind == "path")
      args[key.key] = path;
    else if (kind == "paths")
      args[key.key] = json::array({path});
    else if (kind == "string" || kind == "optional string")
      args[key.key] = token;
    else if (kind == "count" || kind == "number")
      args[key.key] = 1;
    else
      args[key.key] = json::array();
  }
  // The rescan reads the stored rows first: none.
  if (cmd == "rescan_read_dirs")
    args["sql"] = "SELECT value, value, NULL, NULL, 0 FROM json_each(?) WHERE 0";
  return args;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); !what.empty() && at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A reply as the page reads it, with the path and the token it was called with put as words.
std::string answer(json reply, const std::string& path, const std::string& token) {
  reply.erase("id");
  return replaced(replaced(reply.dump(), path, "<path>"), token, "<token>");
}

std::string refusal(const std::string& cmd) {
  if (cmd == "trash_file")
    return "Not allowed to move <path> to the Trash: it lies outside the connected folders";
  return "forbidden path: <path>";
}

// G and G2 granted, O outside; G2 then replaced by a link to O. The outside picture carries a
// camera, a capture time and a position; the inside one none.
struct Disk {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data", G = tmp.path() / "G", G2 = tmp.path() / "G2",
           O = tmp.path() / "O";
  test::Bytes inside = test::png_of(test::solid(8, 8, test::kRed));
  Disk() {
    fs::create_directories(G / "inside");
    fs::create_directories(G2);
    fs::create_directories(O / "dir/sub");
    test::write_bytes(G / "photo.png", inside);
    test::write_bytes(G / "inside/photo.png", inside);
    test::write_bytes(O / "secret.png",
                      test::exif::png(test::exif::tiff(test::exif::sample_photo())));
    test::write_bytes(O / "dir/secret.png",
                      test::exif::png(test::exif::tiff(test::exif::sample_photo())));
    fs::create_symlink(O / "secret.png", G / "out-link.png");
    fs::create_symlink(O / "missing.png", G / "dangling.png");
    fs::create_directory_symlink(O / "dir", G / "out-dir");
    fs::create_directory_symlink(O / "missing-dir", G / "dangling-dir");
    test::grant_folders(data, {G.string(), G2.string()});
    fs::remove(G2);
    fs::create_directory_symlink(O, G2);
  }

  // Every way out for a command, none of which it may tell apart.
  std::vector<std::string> ways_out(const std::string& cmd) const {
    const std::string g = G.string(), g2 = G2.string(), o = O.string();
    const std::string up = g + "/../" + O.filename().string();
    std::vector<std::string> out;
    if (kTakesFolders.count(cmd)) {
      out = {o + "/dir",
             o + "/missing-dir",
             "/usr",
             "/root/.ssh",
             up + "/dir",
             g + "/out-dir/sub",
             g + "/out-dir/missing",
             g + "/dangling-dir/x",
             g2 + "/dir",
             g2 + "/missing-dir"};
      if (!kTakesEntries.count(cmd))
        out.insert(out.end(), {g + "/out-dir", g + "/dangling-dir", g2});
    } else {
      out = {o + "/secret.png",          o + "/missing.png",        "/etc/shadow",
             "/root/.ssh/id_ed25519",    up + "/secret.png",        g + "/out-dir/secret.png",
             g + "/out-dir/missing.png", g + "/dangling-dir/x.png", g2 + "/secret.png",
             g2 + "/missing.png"};
      if (!kTakesEntries.count(cmd))
        out.insert(out.end(), {g + "/out-link.png", g + "/dangling.png"});
    }
    return out;
  }
  std::string way_in(const std::string& cmd) const {
    if (kTakesEntries.count(cmd)) return (G / "nothing-here.png").string();
    return (kTakesFolders.count(cmd) ? G / "inside" : G / "photo.png").string();
  }
};

TEST(PagePaths, EveryWayOutOfTheGrantsGetsTheOneRefusal) {
  Disk disk;
  test::IpcClient ipc(disk.data);
  int n = 0;
  for (const std::string& cmd : granted_commands()) {
    SCOPED_TRACE(cmd);
    const std::string in_token = "t" + std::to_string(n++);
    const std::string in = disk.way_in(cmd);
    // Inside, the command does its work (or fails for what the token names): no refusal.
    const std::string inside = answer(ipc.call(cmd, arguments(cmd, in, in_token)), in, in_token);
    EXPECT_EQ(inside.find(refusal(cmd)), std::string::npos) << inside;
    std::set<std::string> answers;
    for (const std::string& path : disk.ways_out(cmd)) {
      const std::string token = "t" + std::to_string(n++);
      const std::string a = answer(ipc.call(cmd, arguments(cmd, path, token)), path, token);
      EXPECT_NE(a.find(refusal(cmd)), std::string::npos) << path << ": " << a;
      answers.insert(a);
    }
    // One answer, whatever lies at the path.
    EXPECT_EQ(answers.size(), 1u) << ::testing::PrintToString(answers);
  }
}

// The swap the page could make the most of: a name inside exchanged, thousands of times, with a
// link to what lies outside (there or missing) while the command runs on the name. Each answer
// is the inside one or the refusal; none is what lies outside, or that it is missing.
TEST(PagePaths, ANameSwappedForALinkOutNeverAnswersForTheOutside) {
  Disk disk;
  test::IpcClient ipc(disk.data);
  const fs::path file = disk.G / "swap.png", file_link = disk.G / "swap-link.png";
  const fs::path folder = disk.G / "swapdir", folder_link = disk.G / "swapdir-link";
  test::write_bytes(file, disk.inside);
  fs::create_directories(folder);
  test::write_bytes(folder / "photo.png", disk.inside);
  int n = 0;
  for (const std::string& cmd : granted_commands()) {
    if (kTakesEntries.count(cmd)) continue;  // a swapped entry is still the entry inside
    const bool folders = kTakesFolders.count(cmd) > 0;
    const fs::path name = folders ? folder : file, link = folders ? folder_link : file_link;
    for (const fs::path& target : {folders ? disk.O / "dir" : disk.O / "secret.png",
                                   folders ? disk.O / "missing-dir" : disk.O / "missing.png"}) {
      SCOPED_TRACE(cmd + " swapped with a link to " + target.string());
      fs::remove(link);
      fs::create_symlink(target, link);
      const std::string path = name.string();
      const std::string inside = answer(ipc.call(cmd, arguments(cmd, path, "t-in")), path, "t-in");
      std::atomic<bool> done{false};
      std::atomic<long> swaps{0};
      std::thread swapper([&] {
        while (!done) {
          if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
            ++swaps;
        }
      });
      std::set<std::string> others;
      int refusals = 0;
      for (int round = 0; round < 50; ++round) {
        std::vector<std::pair<int, std::string>> sent;
        for (int i = 0; i < 40; ++i) {
          const std::string token = "t" + std::to_string(n++);
          sent.push_back({ipc.send(cmd, arguments(cmd, path, token)), token});
        }
        for (const auto& [id, token] : sent) {
          const std::string a = answer(ipc.wait(id), path, token);
          const bool was_refused = a.find(refusal(cmd)) != std::string::npos;
          refusals += was_refused;
          if (a != inside && !was_refused) others.insert(a);
        }
      }
      done = true;
      swapper.join();
      // The name ends as it began, for the next round.
      if (fs::is_symlink(name))
        ASSERT_EQ(::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
      EXPECT_GT(refusals, 0);
      EXPECT_GT(swaps.load(), 1000);
    }
  }
}

}  // namespace
}  // namespace korvo
