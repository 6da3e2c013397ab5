// The file watcher on real inotify: the two commands, what each kind of change on disk is
// reported as, folders that appear, move or leave, the watched folder's own fate, and overflow.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "test_support.h"
#include "watch/watch.h"

namespace korvo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// How long a test waits for an event before it counts as never coming: a bound on a hang, far
// above the debounce time, since a starved watcher thread is late but not wrong.
constexpr auto kLimit = 5000ms;

struct Recorded {
  std::string name;
  ordered_json payload;
  Clock::time_point at;
};

// A sink that keeps every event it is given.
class Recorder {
 public:
  EventSink sink() {
    return [this](const std::string& name, const ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload, Clock::now()});
      cv_.notify_all();
    };
  }

  // Waits until `pred` holds for the events so far.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = kLimit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  // Waits for a change of `kind` whose paths are exactly `paths`.
  bool wait_change(const std::string& kind, const std::vector<std::string>& paths,
                   std::chrono::milliseconds timeout = kLimit) {
    return wait_until([&](const auto& events) { return find(events, kind, paths) != nullptr; },
                      timeout);
  }

  static bool is_change(const Recorded& e, const std::string& kind,
                        const std::vector<std::string>& paths) {
    return e.name == "fs://change" && e.payload["kind"] == kind && e.payload["paths"] == paths;
  }
  static const Recorded* find(const std::vector<Recorded>& events, const std::string& kind,
                              const std::vector<std::string>& paths) {
    for (const Recorded& e : events) {
      if (is_change(e, kind, paths)) return &e;
    }
    return nullptr;
  }

  std::vector<Recorded> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Recorded> named(const std::string& name) {
    std::vector<Recorded> out;
    for (auto& e : all()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits for a change of `kind` whose paths are exactly `paths` and takes it out of the record.
  // Only the events that came since the last look are read, so a flood of events stays cheap.
  bool take_change(const std::string& kind, const std::vector<std::string>& paths) {
    std::unique_lock lock(mutex_);
    size_t seen = 0;
    size_t found = 0;
    const bool came = cv_.wait_for(lock, kLimit, [&] {
      for (; seen < events_.size(); ++seen) {
        if (is_change(events_[seen], kind, paths)) {
          found = seen;
          return true;
        }
      }
      return false;
    });
    if (came) events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(found));
    return came;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

void write_file(const fs::path& p, const std::string& text = "x") {
  std::ofstream(p, std::ios::binary) << text;
}

std::string describe(const std::vector<Recorded>& events) {
  std::string out;
  for (const auto& e : events) out += e.name + " " + e.payload.dump() + "\n";
  return out;
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emit = rec_.sink();
    // The test's folder is granted, as the user's photo folders are.
    app_.granted_folders = [granted = dir_.path().string()] {
      return std::vector<std::string>{granted};
    };
    root_ = (dir_.path() / "root").string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    testing::hold_reading(false);
    testing::limit_watches(-1);
    std::lock_guard lock(state_.mutex);
    state_.watchers.clear();
  }

  CmdResult start(const std::string& id, const std::vector<std::string>& paths) {
    return fs_watch_start(app_, state_, id, paths);
  }
  void start_root() { ASSERT_TRUE(start(root_, {root_}).ok()); }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // Makes a file in `dir`, a folder the watcher watches, and waits until its event is handed
  // over, which it then forgets. The watcher reads one queue in the order things happened and
  // hands errors and events over in that order, so by then everything that happened before has
  // been handed over: what has not come by now is not coming.
  void barrier(const std::string& dir) {
    const std::string marker = dir + "/marker-" + std::to_string(++markers_);
    // Opened read-only, it is created and nothing more: one event.
    int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << marker;
    ::close(fd);
    ASSERT_TRUE(rec_.take_change("create", {marker})) << "no event for " << marker << "\n"
                                                      << describe(rec_.all());
  }
  // Waits until everything so far has been handed over, then forgets it.
  void settle(const std::string& dir) {
    barrier(dir);
    rec_.clear();
  }
  void settle() { settle(root_); }

  test::TempDir dir_;
  std::string root_;
  int markers_ = 0;
  Recorder rec_;
  AppHandle app_;
  WatchState state_;
};

TEST_F(WatchTest, CommandsRegisterReplaceAndRemoveWatchers) {
  fs::create_directories(dir_.path() / "other");
  const std::string other = (dir_.path() / "other").string();

  // Starting twice under one id leaves one watcher; the first one stops.
  ASSERT_TRUE(start("w", {root_}).ok());
  ASSERT_TRUE(start("w", {other}).ok());
  EXPECT_EQ(state_.watchers.size(), 1u);
  write_file(at("old.jpg"));
  write_file(other + "/new.jpg");
  ASSERT_TRUE(rec_.wait_change("create", {other + "/new.jpg"}));
  barrier(other);
  EXPECT_EQ(rec_.named("fs://change").size(), 1u) << describe(rec_.all());

  // Stopping removes it; an unknown id is no error.
  EXPECT_TRUE(fs_watch_stop(state_, "w").ok());
  EXPECT_TRUE(state_.watchers.empty());
  CmdResult unknown = fs_watch_stop(state_, "never-started");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->is_null());

  // No paths: a watcher that watches nothing.
  CmdResult none = start("empty", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(state_.watchers.count("empty"), 1u);
}

TEST_F(WatchTest, AMissingPathFailsButTheWatcherStaysRegistered) {
  const std::string missing = (dir_.path() / "missing").string();
  CmdResult r = start("w", {root_, missing, root_ + "/later"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to watch " + missing + ": No such file or directory");
  ASSERT_EQ(state_.watchers.count("w"), 1u);
  // The path before the failure is watched.
  write_file(at("a.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("a.jpg")}));
  EXPECT_TRUE(fs_watch_stop(state_, "w").ok());
  EXPECT_TRUE(state_.watchers.empty());

  write_file(dir_.path() / "file.txt");
  CmdResult file = start("f", {(dir_.path() / "file.txt").string()});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(),
            "Failed to watch " + (dir_.path() / "file.txt").string() + ": Not a directory");
}

// The folders every inotify instance of this process watches, by inode (the "ino:" of each
// watch in /proc/self/fdinfo).
std::set<ino_t> watched_inodes() {
  std::set<ino_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const size_t at = line.find(" ino:");
      if (line.rfind("inotify ", 0) == 0 && at != std::string::npos)
        out.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST_F(WatchTest, OnlyGrantedFoldersAreWatchedAndARefusalKeepsTheWatcherRunning) {
  test::TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "o");
  fs::create_directory_symlink(elsewhere.path() / "o", at("out"));
  ASSERT_TRUE(start("w", {root_}).ok());
  for (const std::string& path :
       {std::string("/usr"), (elsewhere.path() / "o").string(), at("out"), at("out/missing"),
        root_ + "/../../" + elsewhere.path().filename().string() + "/o"}) {
    CmdResult r = start("w", {root_, path});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "forbidden path: " + path);
  }
  write_file(at("a.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("a.jpg")}));
}

// A folder of the tree exchanged, over and over, with a link to a folder outside while the
// watcher walks the tree: no folder outside is ever watched.
TEST_F(WatchTest, AFolderSwappedForALinkDuringTheWalkNeverLeadsTheWatcherOut) {
  test::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "o";
  fs::create_directories(outside / "b/c");
  fs::create_directories(at("a/b/c"));
  fs::create_directory_symlink(outside, at("l"));
  const std::set<ino_t> out = {inode_of(outside), inode_of(outside / "b"),
                               inode_of(outside / "b/c")};
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      ASSERT_EQ(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("l").c_str(), RENAME_EXCHANGE),
                0);
      ++swaps;
    }
  });
  int led_out = 0;
  for (int i = 0; i < 2000 && !led_out; ++i) {
    ASSERT_TRUE(start("w", {root_}).ok());
    for (ino_t ino : watched_inodes()) led_out += out.count(ino);
  }
  done = true;
  swapper.join();
  RecordProperty("swaps", std::to_string(swaps.load()));
  EXPECT_EQ(led_out, 0);
  EXPECT_GT(swaps.load(), 1000);
}

TEST_F(WatchTest, FileChangesBecomeDebouncedEventsWithOrderedPayloads) {
  start_root();
  auto t0 = Clock::now();
  write_file(at("a.jpg"), "first");  // create, modify and close: one create
  ASSERT_TRUE(rec_.wait_change("create", {at("a.jpg")}));
  auto events = rec_.all();
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_GE(events[0].at - t0, 500ms);
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"watcherId":")" + root_ + R"(","kind":"create","paths":[")" + at("a.jpg") + R"("]})");
  settle();

  // Handed over together, in the order they happened; one kind for one path merges only
  // with nothing between.
  write_file(at("a.jpg"), "second");
  write_file(at("b.jpg"));
  fs::rename(at("b.jpg"), at("c.jpg"));
  ::chmod(at("a.jpg").c_str(), 0600);
  fs::remove(at("c.jpg"));
  ASSERT_TRUE(rec_.wait_change("remove", {at("c.jpg")}));
  barrier(root_);
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"modify", {at("a.jpg")}}, {"create", {at("b.jpg")}}, {"rename", {at("b.jpg"), at("c.jpg")}},
      {"modify", {at("a.jpg")}}, {"remove", {at("c.jpg")}},
  };
  events = rec_.all();
  ASSERT_EQ(events.size(), want.size()) << describe(events);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].payload["kind"], want[i].first) << i;
    EXPECT_EQ(events[i].payload["paths"], want[i].second) << i;
  }
}

TEST_F(WatchTest, MovesIntoAndOutOfTheTreeArriveAsOnePathRenames) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "in.jpg");
  write_file(at("out.jpg"));
  start_root();

  fs::rename(outside / "in.jpg", at("in.jpg"));
  ASSERT_TRUE(rec_.wait_change("rename", {at("in.jpg")}));
  settle();

  auto moved = Clock::now();
  fs::rename(at("out.jpg"), outside / "out.jpg");
  ASSERT_TRUE(rec_.wait_change("rename", {at("out.jpg")}));
  EXPECT_GE(rec_.all()[0].at - moved, 500ms);
  EXPECT_FALSE(fs::exists(at("out.jpg")));
}

TEST_F(WatchTest, PathsThatAreNotUtf8AreLeftOut) {
  start_root();
  const std::string bad = at("bad\xff.jpg");
  write_file(bad);
  // A pair that loses its old path keeps the new one.
  ASSERT_EQ(::rename(bad.c_str(), at("good.jpg").c_str()), 0);
  ASSERT_TRUE(rec_.wait_change("rename", {at("good.jpg")}));
  barrier(root_);
  auto events = rec_.named("fs://change");
  ASSERT_EQ(events.size(), 1u) << describe(events);
}

TEST_F(WatchTest, NewFoldersAreWatchedAndTheirContentsReported) {
  start_root();
  // Written at once after the folder is made: found by listing the folder after its watch.
  fs::create_directories(at("d/e"));
  write_file(at("d/e/f.jpg"));
  write_file(at("d/g.jpg"));
  ASSERT_TRUE(rec_.wait_change("create", {at("d/e/f.jpg")}));
  ASSERT_TRUE(rec_.wait_change("create", {at("d/g.jpg")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("d")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("d/e")}));
  settle();
  write_file(at("d/e/later.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("d/e/later.jpg")}));
}

TEST_F(WatchTest, ARenamedFolderReportsLaterEventsUnderItsNewPath) {
  fs::create_directories(at("old/sub"));
  start_root();
  fs::rename(at("old"), at("new"));
  ASSERT_TRUE(rec_.wait_change("rename", {at("old"), at("new")}));
  settle();
  write_file(at("new/sub/a.jpg"));
  ASSERT_TRUE(rec_.wait_change("create", {at("new/sub/a.jpg")}));
  EXPECT_EQ(rec_.named("fs://change").size(), 1u) << describe(rec_.all());
}

TEST_F(WatchTest, FoldersMovedInAreListedAndFoldersMovedOutAreLetGo) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "album/inner");
  write_file(outside / "album/a.jpg");
  write_file(outside / "album/inner/b.jpg");
  fs::create_directories(at("leaving/deep"));
  start_root();

  fs::rename(outside / "album", at("album"));
  ASSERT_TRUE(rec_.wait_change("rename", {at("album")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("album/a.jpg")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("album/inner")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("album/inner/b.jpg")}));
  settle();
  write_file(at("album/inner/c.jpg"));
  ASSERT_TRUE(rec_.wait_change("create", {at("album/inner/c.jpg")}));

  fs::rename(at("leaving"), outside / "leaving");
  ASSERT_TRUE(rec_.wait_change("rename", {at("leaving")}));
  settle();
  // What happens at its new place is none of this watcher's business.
  write_file(outside / "leaving/deep/x.jpg");
  write_file(outside / "leaving/y.jpg");
  barrier(root_);
  EXPECT_TRUE(rec_.all().empty()) << describe(rec_.all());
}

TEST_F(WatchTest, AFolderRenamedBeforeItsCreationIsReadIsWatchedAndListed) {
  start_root();
  testing::hold_reading(true);
  fs::create_directories(at("New Folder"));
  write_file(at("New Folder/a.jpg"));
  fs::rename(at("New Folder"), at("Holiday"));
  testing::hold_reading(false);
  EXPECT_TRUE(rec_.wait_change("rename", {at("New Folder"), at("Holiday")}));
  EXPECT_TRUE(rec_.wait_change("create", {at("Holiday/a.jpg")})) << describe(rec_.all());
  settle();
  write_file(at("Holiday/b.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("Holiday/b.jpg")})) << describe(rec_.all());
}

TEST_F(WatchTest, AFolderMovedOutAndBackInAtOnceStaysWatched) {
  fs::create_directories(at("a/b"));
  const fs::path away = dir_.path() / "away";
  fs::create_directories(away);
  start_root();
  fs::rename(at("a"), away / "a");
  fs::rename(away / "a", at("back"));
  settle();  // the moved-out half has been handed over by now
  write_file(at("back/b/c.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("back/b/c.jpg")})) << describe(rec_.all());
  write_file(at("back/d.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("back/d.jpg")})) << describe(rec_.all());
}

TEST_F(WatchTest, TheWatchedFolderGoingAwayIsAnErrorNeverARemoval) {
  // A second folder of the same watcher, for the barriers once the root is gone.
  const std::string beacon = (dir_.path() / "beacon").string();
  fs::create_directories(beacon);

  // Moved away: one error, and nothing from its new place.
  ASSERT_TRUE(start(root_, {root_, beacon}).ok());
  const std::string moved = (dir_.path() / "moved").string();
  fs::rename(root_, moved);
  ASSERT_TRUE(rec_.wait_until([](const auto& e) { return !e.empty(); }));
  write_file(moved + "/a.jpg");
  barrier(beacon);
  auto events = rec_.all();
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].name, "fs://watch-error");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"watcherId":")" + root_ + R"(","message":"Watched folder was moved: )" + root_ + R"("})");

  // Deleted: one error, no change for the folder itself.
  fs::create_directories(root_);
  ASSERT_TRUE(start(root_, {root_, beacon}).ok());
  settle(beacon);  // the root must stay empty to be removed
  fs::remove(root_);
  ASSERT_TRUE(rec_.wait_until([](const auto& e) { return !e.empty(); }));
  barrier(beacon);
  events = rec_.all();
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].payload["message"], "Watched folder was deleted: " + root_);
}

TEST_F(WatchTest, AnUnmountedWatchedFolderIsOneError) {
  if (::mount("korvo-test", root_.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directories(at("sub"));
  write_file(at("sub/a.jpg"));
  // A second folder of the same watcher, off the mount, for the barrier.
  const std::string beacon = (dir_.path() / "beacon").string();
  fs::create_directories(beacon);
  ASSERT_TRUE(start(root_, {root_, beacon}).ok());
  ASSERT_EQ(::umount2(root_.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(rec_.wait_until([](const auto& e) { return !e.empty(); }));
  barrier(beacon);
  auto events = rec_.all();
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].payload["message"], "Watched folder was unmounted: " + root_);
}

TEST_F(WatchTest, RestartingAgainAndAgainLeaksNothing) {
  fs::create_directories(at("a/b"));
  start_root();
  const int fds = open_fds();
  // More rounds than inotify instances a user may hold at once.
  for (int i = 0; i < 300; ++i) {
    CmdResult r = start(root_, {root_});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    if (i % 2) ASSERT_TRUE(fs_watch_stop(state_, root_).ok());
  }
  start_root();
  EXPECT_EQ(open_fds(), fds);
  write_file(at("a/b/c.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("a/b/c.jpg")}));
}

TEST_F(WatchTest, AnOverflowIsOneErrorAndWatchingGoesOn) {
  start_root();
  testing::hold_reading(true);
  // Each file is two queued events (create, close): more than the 16,384 the queue holds.
  fs::create_directories(at("made-meanwhile"));
  for (int i = 0; i < 10000; ++i) {
    int fd = ::open(at("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  testing::hold_reading(false);
  ASSERT_TRUE(rec_.wait_until([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "fs://watch-error") return true;
    }
    return false;
  }));
  barrier(root_);
  auto errors = rec_.named("fs://watch-error");
  ASSERT_EQ(errors.size(), 1u) << describe(errors);
  EXPECT_NE(errors[0].payload["message"].get<std::string>().find("overflowed"), std::string::npos);
  settle();

  write_file(at("after.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("after.jpg")}));
  // A folder made while events were lost is watched as well.
  write_file(at("made-meanwhile/x.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("made-meanwhile/x.jpg")}));
}

// A command that does not come back within the time is a hang: the process cannot go on.
CmdResult within(std::function<CmdResult()> call, std::chrono::seconds limit = 10s) {
  auto task = std::make_shared<std::packaged_task<CmdResult()>>(std::move(call));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the command hangs";
    std::_Exit(1);
  }
  return answer.get();
}

TEST_F(WatchTest, RunningOutOfWatchesKeepsWhatIsWatchedAndNamesWhatIsNot) {
  for (const char* d : {"a", "b", "c", "d", "e", "f"}) fs::create_directories(at(d));
  // The root and two folders; the walk then meets a system with no watch left.
  testing::limit_watches(3);
  CmdResult started = within([&] { return start(root_, {root_}); });
  ASSERT_TRUE(started.ok()) << started.error();
  // The walk's errors may be handed over in more than one turn.
  barrier(root_);
  // Every folder is named: those without a watch, and the watched two whose folders were
  // never walked. Each error names its folder and says what raises the limit.
  std::set<std::string> named;
  for (const auto& error : rec_.named("fs://watch-error")) {
    const std::string message = error.payload["message"].get<std::string>();
    EXPECT_EQ(message.rfind("Cannot watch ", 0), 0u) << message;
    EXPECT_NE(message.find("the system's watch limit is reached (fs.inotify.max_user_watches)"),
              std::string::npos)
        << message;
    named.insert(error.payload["folder"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{at("a"), at("b"), at("c"), at("d"), at("e"), at("f")}))
      << describe(rec_.all());
  settle();

  // The watched part goes on; a new folder is reported, and named, for it has no watch either.
  write_file(at("top.jpg"));
  EXPECT_TRUE(rec_.wait_change("create", {at("top.jpg")}));
  fs::create_directories(at("new"));
  EXPECT_TRUE(rec_.wait_change("create", {at("new")}));
  ASSERT_TRUE(rec_.wait_until([](const auto& e) {
    for (const auto& x : e)
      if (x.name == "fs://watch-error") return true;
    return false;
  }));
  auto late = rec_.named("fs://watch-error");
  ASSERT_EQ(late.size(), 1u) << describe(rec_.all());
  EXPECT_EQ(late[0].payload["folder"], at("new"));

  // Neither command waits for the other from here on.
  EXPECT_TRUE(within([&] { return fs_watch_stop(state_, root_); }).ok());
  testing::limit_watches(-1);
  EXPECT_TRUE(within([&] { return start(root_, {root_}); }).ok());
  testing::limit_watches(0);
  CmdResult none = within([&] { return start("other", {at("a")}); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "Failed to watch " + at("a") +
                ": the system's watch limit is reached (fs.inotify.max_user_watches)");
}

// Removes a tree whose paths may be longer than the system allows, one folder at a time.
void remove_deep(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    for (const auto& n : names) {
      if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) remove_deep(::dirfd(d), n.c_str());
    }
    ::closedir(d);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(WatchTest, AFolderDeeperThanThePathLimitIsWatchedThroughItsDescriptor) {
  // A folder whose path is longer than the system takes in one call: reached by descriptors from
  // the root, never by its whole name, it is watched like any other.
  const std::string level(200, 'n');
  std::string deep = root_;
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    deep += "/" + level;
  }

  start_root();
  barrier(root_);
  EXPECT_TRUE(rec_.named("fs://watch-error").empty()) << describe(rec_.all());
  ::close(::openat(fd, "a.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(fd);
  EXPECT_TRUE(rec_.wait_change("create", {deep + "/a.jpg"}));

  int top = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_deep(top, level.c_str());
  ::close(top);
}

}  // namespace
}  // namespace korvo::watch
