// The image scheme in the real window: an <img> on the app's page shows a thumbnail made on
// request, and a picture that cannot be made fails to load. Needs a display (the test run
// provides Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "host/host.h"
#include "image_fixtures.h"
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

}  // namespace
}  // namespace korvo::shell
