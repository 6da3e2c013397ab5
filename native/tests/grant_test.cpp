// The one decision of what the page may reach, as a table over a real tree, and the race it
// closes: a name swapped for a link while requests are served through the image scheme and the
// fs plugin never serves a byte from outside the granted folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <glib.h>

#include "base/grant.h"
#include "host/capability.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "net/base64.h"
#include "shell/image_scheme.h"
#include "test_support.h"

namespace korvo {
namespace grant {
void PrintTo(Verdict v, std::ostream* os) {
  static const char* const names[] = {"Opened", "Forbidden", "Withheld", "Failed"};
  *os << names[static_cast<int>(v)];
}
}  // namespace grant
namespace {

namespace fs = std::filesystem;
using grant::Use;
using grant::Verdict;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Tree {
  test::TempDir tmp;
  fs::path granted = tmp.path() / "G";
  fs::path outside = tmp.path() / "O";
  Tree() {
    fs::create_directories(granted / "sub");
    fs::create_directories(outside / "dir");
    test::write_text(granted / "a.jpg", "inside");
    test::write_text(granted / "sub/b.jpg", "below");
    test::write_text(outside / "secret.jpg", "outside");
    fs::create_symlink(granted / "sub/b.jpg", granted / "in-link.jpg");
    fs::create_symlink(outside / "secret.jpg", granted / "out-link.jpg");
    fs::create_symlink(outside / "missing.jpg", granted / "dangling-out.jpg");
    fs::create_directory_symlink(outside / "dir", granted / "out-dir");
    fs::create_directory_symlink(granted, outside / "into-granted");
    fs::create_hard_link(outside / "secret.jpg", granted / "hard-in.jpg");
    fs::create_hard_link(granted / "a.jpg", outside / "hard-out.jpg");
    ::mkfifo((granted / "fifo.jpg").c_str(), 0600);
  }
};

TEST(Grant, DecidesByWhereTheOpenedFileLies) {
  Tree t;
  const std::string G = t.granted.string(), O = t.outside.string();
  grant::Folders folders{{G}, {}, false};
  struct Case {
    std::string path;
    Use use;
    Verdict verdict;
    std::string real;  // Opened: where it lies; Failed: the errno's name
  } cases[] = {
      {G + "/a.jpg", Use::Read, Verdict::Opened, G + "/a.jpg"},
      {G + "//sub/./b.jpg", Use::Read, Verdict::Opened, G + "/sub/b.jpg"},
      {G + "/sub/../a.jpg", Use::Read, Verdict::Opened, G + "/a.jpg"},
      // ".." is taken as written, never through a link: out-dir/.. names G itself.
      {G + "/out-dir/../a.jpg", Use::Read, Verdict::Opened, G + "/a.jpg"},
      {G + "/in-link.jpg", Use::Read, Verdict::Opened, G + "/sub/b.jpg"},
      {G + "/out-link.jpg", Use::Read, Verdict::Forbidden, ""},
      // A link out that fails says nothing of its target.
      {G + "/dangling-out.jpg", Use::Read, Verdict::Forbidden, ""},
      {G + "/out-dir", Use::List, Verdict::Forbidden, ""},
      {G + "/out-dir/x.jpg", Use::Read, Verdict::Forbidden, ""},
      {G + "/missing.jpg", Use::Read, Verdict::Failed, "ENOENT"},
      {G + "/a.jpg", Use::List, Verdict::Failed, "ENOTDIR"},
      {G + "/sub", Use::List, Verdict::Opened, G + "/sub"},
      {G, Use::List, Verdict::Opened, G},
      // A hard link is a name inside its folder; a name outside is outside whatever it holds.
      {G + "/hard-in.jpg", Use::Read, Verdict::Opened, G + "/hard-in.jpg"},
      {O + "/hard-out.jpg", Use::Read, Verdict::Forbidden, ""},
      // Outside as written, whatever is there: a file, a folder, nothing, a link leading in.
      {O + "/secret.jpg", Use::Read, Verdict::Forbidden, ""},
      {O, Use::List, Verdict::Forbidden, ""},
      {O + "/missing", Use::List, Verdict::Forbidden, ""},
      {O + "/into-granted/a.jpg", Use::Read, Verdict::Forbidden, ""},
      {G + "/../O/secret.jpg", Use::Read, Verdict::Forbidden, ""},
      {G + "-sibling/a.jpg", Use::Read, Verdict::Forbidden, ""},
      {G + std::string("/a.jpg\0/x", 9), Use::Read, Verdict::Forbidden, ""},
      {"G/a.jpg", Use::Read, Verdict::Forbidden, ""},
      {"", Use::List, Verdict::Forbidden, ""},
      // A FIFO opens at once for reading; the caller's regular-file check refuses it.
      {G + "/fifo.jpg", Use::Read, Verdict::Opened, G + "/fifo.jpg"},
      // The entry itself: a link is the link, and its folder's links are resolved.
      {G + "/out-link.jpg", Use::Entry, Verdict::Opened, G + "/out-link.jpg"},
      {G + "/out-dir/x.jpg", Use::Entry, Verdict::Forbidden, ""},
      {G + "/missing.jpg", Use::Entry, Verdict::Opened, G + "/missing.jpg"},
      {G + "/nowhere/x.jpg", Use::Entry, Verdict::Failed, "ENOENT"},
      {"/", Use::Entry, Verdict::Forbidden, ""},
  };
  for (const auto& c : cases) {
    grant::Decision d = grant::open(c.path, c.use, folders);
    EXPECT_EQ(d.verdict, c.verdict) << c.path;
    if (c.verdict == Verdict::Opened) {
      EXPECT_TRUE(d.fd.valid()) << c.path;
      EXPECT_EQ(d.real, c.real) << c.path;
    } else {
      EXPECT_FALSE(d.fd.valid()) << c.path;
    }
    if (c.verdict == Verdict::Failed)
      EXPECT_EQ(d.error, c.real == "ENOENT" ? ENOENT : ENOTDIR) << c.path;
  }

  // What the descriptor reads is the file that was judged, read through its own name too.
  grant::Decision d = grant::open(G + "/hard-in.jpg", Use::Read, folders);
  ASSERT_EQ(d.verdict, Verdict::Opened);
  EXPECT_EQ(test::read_text(grant::descriptor_path(d.fd.get())), "outside");
}

TEST(Grant, TrashingRulesAreTheFoldersBelowAndNeverTheWithheld) {
  Tree t;
  const std::string G = t.granted.string();
  grant::Folders folders{{G}, {G + "/sub"}, true};
  struct Case {
    std::string path;
    Verdict verdict;
  } cases[] = {
      {G + "/a.jpg", Verdict::Opened},       {G + "/sub", Verdict::Withheld},
      {G + "/sub/b.jpg", Verdict::Withheld}, {G, Verdict::Withheld},  // it holds sub
      {G + "/out-dir", Verdict::Opened},                              // the link, not its folder
  };
  for (const auto& c : cases)
    EXPECT_EQ(grant::open(c.path, Use::Entry, folders).verdict, c.verdict) << c.path;
  // A granted folder itself is not below it.
  EXPECT_EQ(grant::open(G, Use::Entry, {{G}, {}, true}).verdict, Verdict::Forbidden);
  EXPECT_EQ(grant::open(G + "/sub/..", Use::Entry, {{G}, {}, true}).verdict, Verdict::Forbidden);
  // A withheld folder that lies outside every grant is still named as withheld.
  grant::Folders data_outside{{G}, {t.outside.string()}, true};
  EXPECT_EQ(grant::open(t.outside.string() + "/korvo.db", Use::Entry, data_outside).verdict,
            Verdict::Withheld);
}

TEST(Grant, ARenamedOrSwappedFolderIsJudgedAnew) {
  Tree t;
  const std::string G = t.granted.string();
  grant::Folders folders{{G}, {}, false};
  grant::Decision held = grant::open(G + "/a.jpg", Use::Read, folders);
  ASSERT_EQ(held.verdict, Verdict::Opened);

  // The granted folder renamed: its new name is outside, its old name holds nothing.
  fs::path moved = t.tmp.path() / "G2";
  fs::rename(t.granted, moved);
  EXPECT_EQ(grant::open(moved.string() + "/a.jpg", Use::Read, folders).verdict, Verdict::Forbidden);
  grant::Decision gone = grant::open(G + "/a.jpg", Use::Read, folders);
  EXPECT_EQ(gone.verdict, Verdict::Failed);
  EXPECT_EQ(gone.error, ENOENT);
  // A file opened before still reads what it was.
  EXPECT_EQ(read_all(held.fd.get()), "inside");

  // Its old name now a link to elsewhere: the grant does not follow it out.
  fs::create_directory_symlink(t.outside, t.granted);
  EXPECT_EQ(grant::open(G + "/secret.jpg", Use::Read, folders).verdict, Verdict::Forbidden);
  EXPECT_EQ(grant::open(G, Use::List, folders).verdict, Verdict::Forbidden);
}

// A granted folder that is itself a link (a photo folder moved to another drive), as the
// folder dialog records it: what is missing below it is a failure inside, not a refusal.
TEST(Grant, AGrantedFolderThatIsALinkTellsWhatIsMissingBelowIt) {
  Tree t;
  const fs::path linked = t.tmp.path() / "Photos";
  fs::create_directory_symlink(t.granted, linked);
  const std::string L = linked.string();
  grant::Folders folders{grant::forms_of(L), {}, false};
  struct Case {
    std::string path;
    Use use;
    Verdict verdict;
    int error;
  } cases[] = {
      {L + "/a.jpg", Use::Read, Verdict::Opened, 0},
      {L + "/missing.jpg", Use::Read, Verdict::Failed, ENOENT},
      {L + "/missing", Use::List, Verdict::Failed, ENOENT},
      {L + "/nowhere/x.jpg", Use::Entry, Verdict::Failed, ENOENT},
      {L + "/a.jpg/x", Use::Read, Verdict::Failed, ENOTDIR},
      // Below it, a link out is still out, whether its target is there or not.
      {L + "/dangling-out.jpg", Use::Read, Verdict::Forbidden, 0},
      {L + "/out-dir/missing.jpg", Use::Read, Verdict::Forbidden, 0},
  };
  for (const auto& c : cases) {
    grant::Decision d = grant::open(c.path, c.use, folders);
    EXPECT_EQ(d.verdict, c.verdict) << c.path;
    EXPECT_EQ(d.error, c.error) << c.path;
  }
}

// A name inside exchanged, over and over, with a link to a file outside that does not exist,
// while the image scheme serves it: no answer may tell that the outside file is missing (it
// is the picture or the refusal).
TEST(Grant, ALinkToAMissingFileSwappedInNeverTellsWhatIsMissingOutside) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", granted = tmp.path() / "G";
  fs::create_directories(data);
  fs::create_directories(granted);
  test::write_text(granted / "swap.png", std::string(2000, 'i'));
  fs::create_symlink(tmp.path() / "missing.png", granted / "other.png");
  AppHandle app;
  app.paths.data_dir = data;
  app.granted_folders = [&] { return std::vector<std::string>{granted.string()}; };
  const std::string uri =
      "image://localhost/" +
      std::string(g_uri_escape_string((granted / "swap.png").c_str(), "", false)) +
      "?mtime=1&full=1";

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0}, told_missing{0};
  auto images = [&] {
    while (!done) {
      shell::SchemeAnswer a = shell::answer_image_request(app, uri);
      gsize size = 0;
      const char* body =
          a.body ? static_cast<const char*>(g_bytes_get_data(a.body.get(), &size)) : "";
      const std::string text(body, size);
      if (text.find("No such file") != std::string::npos) ++told_missing;
      if (a.status == 403) ++refused;
      ++answered;
    }
  };
  std::thread readers[] = {std::thread(images), std::thread(images)};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (granted / "swap.png").c_str(), AT_FDCWD,
                          (granted / "other.png").c_str(), RENAME_EXCHANGE),
              0);
    for (int seen = answered; answered == seen;) std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  RecordProperty("refused", refused.load());
  EXPECT_EQ(told_missing.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

// The swap the page can arrange itself: a name inside a granted folder exchanged, over and
// over, between a file and a link to a file outside, while the image scheme serves it full-size
// and the fs plugin reads it. Not one answer may carry the outside file's bytes.
TEST(Grant, ALinkSwappedInDuringRequestsNeverServesTheOutside) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", granted = tmp.path() / "G";
  fs::create_directories(data);
  fs::create_directories(granted);
  const std::string inside(2000, 'i'), outside(2000, 'o');
  test::write_text(granted / "swap.png", inside);
  test::write_text(tmp.path() / "secret.png", outside);
  fs::create_symlink(tmp.path() / "secret.png", granted / "other.png");

  AppHandle app;
  app.paths.data_dir = data;
  app.granted_folders = [&] { return std::vector<std::string>{granted.string()}; };
  const std::string uri =
      "image://localhost/" +
      std::string(g_uri_escape_string((granted / "swap.png").c_str(), "", false)) +
      "?mtime=1&full=1";

  host::scope::granted().clear();
  ASSERT_TRUE(host::scope::granted().grant(granted.string()));
  const config::AppConfig config = config::build_config().value();
  host::PluginHost plugins;
  plugins.add(host::fs_plugin(config));
  plugins.set_capability_check(host::capability_check_for(config));
  host::PluginContext ctx;
  ctx.data_dir = data;
  ctx.resource_dir = tmp.path() / "resources";

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, served_inside{0}, served_outside{0};
  auto count = [&](const std::string& body) {
    ++answered;
    if (body == inside) ++served_inside;
    if (body.find('o') != std::string::npos) ++served_outside;
  };
  auto images = [&] {
    while (!done) {
      shell::SchemeAnswer a = shell::answer_image_request(app, uri);
      gsize size = 0;
      const char* body =
          a.body ? static_cast<const char*>(g_bytes_get_data(a.body.get(), &size)) : "";
      count(a.status == 200 ? std::string(body, size) : std::string());
    }
  };
  auto reads = [&] {
    while (!done) {
      std::promise<CmdResult> answer;
      plugins.dispatch(ctx, "plugin:fs|read_file", {{"path", (granted / "swap.png").string()}},
                       [&](CmdResult r) { answer.set_value(std::move(r)); });
      CmdResult r = answer.get_future().get();
      count(r && r.value().is_string() ? net::base64_decode_loose(r.value().get<std::string>())
                                       : std::string());
    }
  };
  std::thread readers[] = {std::thread(images), std::thread(images), std::thread(reads)};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (granted / "swap.png").c_str(), AT_FDCWD,
                          (granted / "other.png").c_str(), RENAME_EXCHANGE),
              0);
    // Every swap falls among requests: the next waits until one more was answered.
    for (int seen = answered; answered == seen;) std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  host::scope::granted().clear();
  RecordProperty("answered", answered.load());
  RecordProperty("served_inside", served_inside.load());
  EXPECT_EQ(served_outside.load(), 0);
  EXPECT_GT(served_inside.load(), 0);
}

}  // namespace
}  // namespace korvo
