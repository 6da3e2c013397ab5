// The image scheme in the real window: an <img> on the app's page shows a thumbnail made on
// request, and a picture that cannot be made fails to load. Needs a display (the test run
// provides Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "host/host.h"
#include "host/scope.h"
#include "image_fixtures.h"
#include "shell/image_scheme.h"
#include "shell/main_queue.h"
#include "shell/webview.h"
#include "test_support.h"
#include "webview_support.h"

namespace korvo::shell {
namespace {

using test::evaluate;
using test::spin_until;

std::string encode_component(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(char(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(ImageWebview, ThumbnailShowsInTheWindow) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  std::filesystem::path photo = dir.path() / "photos" / "IMG 0001.jpg";
  std::filesystem::create_directories(photo.parent_path());
  test::write_bytes(photo, test::jpeg_of(test::quadrants(3000, 2000)));
  std::filesystem::path broken = dir.path() / "photos" / "broken.jpg";
  test::write_bytes(broken, {'n', 'o'});

  static host::Host host(host::HostOptions{dir.path() / "data"});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));
  ASSERT_TRUE(host::scope::granted().grant((dir.path() / "photos").string()));

  const std::string good = "image://localhost/" + encode_component(photo.string()) + "?mtime=1";
  const std::string bad = "image://localhost/" + encode_component(broken.string()) + "?mtime=1";
  evaluate(shell.web_view,
           "window.__img = {};"
           "for (const [id, src] of [['good', '" +
               good + "'], ['bad', '" + bad +
               "']]) {"
               "  const img = document.createElement('img');"
               "  img.onload = () => { window.__img[id] = img.naturalWidth + 'x' + "
               "img.naturalHeight; };"
               "  img.onerror = () => { window.__img[id] = 'error'; };"
               "  img.src = src; document.body.appendChild(img);"
               "} 1");
  std::string got;
  ASSERT_TRUE(spin_until([&] {
    got = evaluate(shell.web_view,
                   "window.__img.good && window.__img.bad ? window.__img.good + ' ' + "
                   "window.__img.bad : ''");
    return !got.empty();
  }));
  EXPECT_EQ(got, "512x341 error");

  // fetch() sees the type of the app's own files.
  evaluate(shell.web_view,
           "window.__types = null;"
           "Promise.all(['korvo://localhost/index.html', 'korvo://localhost/favicon.svg']"
           ".map(u => fetch(u).then(r => r.status + ' ' + r.headers.get('content-type'), e => "
           "'failed ' + e))).then(t => { window.__types = t.join(', '); }); 1");
  std::string types;
  ASSERT_TRUE(spin_until([&] {
    types = evaluate(shell.web_view, "window.__types || ''");
    return !types.empty();
  }));
  EXPECT_EQ(types, "200 text/html, 200 image/svg+xml");
  gtk_widget_destroy(shell.window);
}

// The page is not trusted with the user's files: through the real scheme handler, only pictures
// and videos inside the granted folders and the data folder are read, judged as written and where
// the opened file lies; everything else gets the scheme's refusal, which tells nothing of the
// outside.
TEST(ImageWebview, TheSchemeReadsOnlyPicturesInsideTheGrantedFoldersAndTheDataFolder) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path granted = dir.path() / "photos";
  const fs::path outside = dir.path() / "elsewhere";
  const fs::path data = dir.path() / "data";
  fs::create_directories(granted);
  fs::create_directories(outside);
  fs::create_directories(data / "pictures");
  const auto jpeg = test::jpeg_of(test::quadrants(600, 400));
  test::write_bytes(granted / "in.jpg", jpeg);
  test::write_bytes(outside / "out.jpg", jpeg);
  test::write_bytes(data / "pictures" / "kept.jpg", jpeg);
  test::write_bytes(granted / "notes.txt", {'s', 'e', 'c', 'r', 'e', 't'});
  test::write_bytes(granted / "in.png", test::png_of(test::quadrants(600, 400)));
  test::write_bytes(granted / "in.tif", test::tiff_of(test::quadrants(60, 40), dir.path() / "t"));
  test::write_bytes(granted / "in.heic", test::heic_of(test::quadrants(64, 48)));
  test::make_mp4(granted / "clip.mp4", "red", 320, 240);
  fs::create_symlink("/etc/passwd", granted / "x.png");
  fs::create_symlink(outside / "out.jpg", granted / "y.jpg");
  fs::create_symlink(granted / "notes.txt", granted / "z.png");
  fs::create_directory_symlink(granted, outside / "into-granted");

  static host::Host host(host::HostOptions{data});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));
  ASSERT_TRUE(host::scope::granted().grant(granted.string()));

  auto url = [](const fs::path& p, const std::string& query) {
    return "image://localhost/" + encode_component(p.string()) + "?mtime=1" + query;
  };
  const std::string refused = "403 Refused: ";
  struct Case {
    std::string url;
    std::string answer;  // status and the start of the body; "200" alone for a picture
  } cases[] = {
      {url(granted / "in.jpg", ""), "200"},
      {url(granted / "in.jpg", "&full=1"), "200"},
      {url(data / "pictures" / "kept.jpg", "&full=1"), "200"},
      // Every reader of the image module reads the opened file: decoders, converters, video.
      {url(granted / "in.png", ""), "200"},
      {url(granted / "in.tif", ""), "200"},
      {url(granted / "in.tif", "&full=1"), "200"},
      {url(granted / "in.heic", ""), "200"},
      {url(granted / "in.heic", "&full=1"), "200"},
      {url(granted / "clip.mp4", ""), "200"},
      {url(granted / "missing.jpg", "&full=1"),
       "400 Failed to read image: No such file or directory"},
      {url(granted / "missing.jpg", ""), "400 Failed to open JPEG: No such file or directory"},
      // A path is judged as written first: a link from outside leading in is still outside.
      {url(outside / "into-granted" / "in.jpg", "&full=1"),
       refused + "outside the folders Korvo was given: " +
           (outside / "into-granted" / "in.jpg").string()},
      {url("/etc/passwd", "&full=1"), refused + "not a picture or video: /etc/passwd"},
      {"image://localhost//etc/passwd?full=1", refused + "not a picture or video: /etc/passwd"},
      {"image://localhost/%2Fetc%2Fpasswd", refused + "not a picture or video: /etc/passwd"},
      {url("/proc/self/environ", "&full=1"),
       refused + "not a picture or video: /proc/self/environ"},
      // A link leading out says nothing of what it leads to.
      {url(granted / "x.png", "&full=1"),
       refused + "outside the folders Korvo was given: " + (granted / "x.png").string()},
      {url(granted / "x.png", ""),
       refused + "outside the folders Korvo was given: " + (granted / "x.png").string()},
      {url(granted / "z.png", "&full=1"),
       refused + (granted / "z.png").string() + " leads to what is not a picture or video"},
      {url(granted / "y.jpg", "&full=1"),
       refused + "outside the folders Korvo was given: " + (granted / "y.jpg").string()},
      {url(outside / "out.jpg", ""),
       refused + "outside the folders Korvo was given: " + (outside / "out.jpg").string()},
      {url(outside / "out.jpg", "&full=1"),
       refused + "outside the folders Korvo was given: " + (outside / "out.jpg").string()},
      {url(granted / ".." / "elsewhere" / "out.jpg", "&full=1"),
       refused + "outside the folders Korvo was given: " +
           (granted / ".." / "elsewhere" / "out.jpg").string()},
      {"image://localhost/Users/a/b.jpg?full=1",
       refused + "the path is not absolute: Users/a/b.jpg"},
  };
  // The handler's answers, as the web view receives them.
  for (const auto& c : cases) {
    SchemeAnswer a = answer_image_request(host.app().handle, c.url);
    gsize size = 0;
    const auto* data =
        a.body ? static_cast<const char*>(g_bytes_get_data(a.body.get(), &size)) : "";
    const std::string got = std::to_string(a.status) + " " +
                            (a.status == 200 ? a.content_type : std::string(data, size));
    EXPECT_EQ(got, c.answer == "200" ? "200 image/jpeg" : c.answer) << c.url;
  }
  // A thumbnail made before its file went is still served from the cache.
  test::write_bytes(granted / "gone.jpg", jpeg);
  const std::string gone = url(granted / "gone.jpg", "");
  EXPECT_EQ(answer_image_request(host.app().handle, gone).status, 200);
  fs::remove(granted / "gone.jpg");
  EXPECT_EQ(answer_image_request(host.app().handle, gone).status, 200);
  // And in the window: what is allowed shows, what is refused fails to load.
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& c : cases) urls.push_back(c.url);
  evaluate(shell.web_view, "window.__loads = null; Promise.all(" + urls.dump() +
                               ".map((u) => new Promise((done) => { const i = new Image();"
                               " i.onload = () => done('200'); i.onerror = () => done('error');"
                               " i.src = u; }))).then((a) => { window.__loads = "
                               "JSON.stringify(a); }); 1");
  std::string loads;
  ASSERT_TRUE(spin_until([&] {
    loads = evaluate(shell.web_view, "window.__loads || ''");
    return !loads.empty();
  }));
  const nlohmann::json shown = nlohmann::json::parse(loads);
  ASSERT_EQ(shown.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(shown[i], cases[i].answer == "200" ? "200" : "error") << cases[i].url;
  gtk_widget_destroy(shell.window);
}

}  // namespace
}  // namespace korvo::shell
