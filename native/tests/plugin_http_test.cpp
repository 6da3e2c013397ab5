/*
 * Drives the fetch operation of the http plugin against a loopback server, with a scope that
 * covers just the paths under /allowed/. The fixture's answer function picks a canned reply by
 * exact target, so a test selects a behaviour through the URL and then compares the JSON result or
 * error text with the requests the server recorded. Bodies travel as base64 in both directions.
 * The recorded list proves that a refused address got no traffic, and it grows over a test, so
 * counts include earlier fetches.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "host/plugin_http.h"
#include "http_server.h"
#include "shell_test_helpers.h"

namespace korvo::host {
namespace {

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  // GLib allocates the encoded text, so it is copied before g_free releases it.
  std::string out(e);
  g_free(e);
  return out;
}

std::string unb64(const std::string& s) {
  gsize n = 0;
  guchar* d = g_base64_decode(s.c_str(), &n);
  // The length is taken from n, since decoded bytes may hold zeros that would end a C string
  // early.
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

struct HttpFixture : ::testing::Test {
  // Members initialise in declaration order and base asks the server for its address, so server
  // has to stay above base.
  test::LoopbackHttpServer server{[this](const test::HttpExchange& ex) { return answer(ex); }};
  std::string base = server.base();
  PluginContext ctx;

  test::HttpAnswer answer(const test::HttpExchange& ex) {
    if (ex.target == "/allowed/echo") return {200, {{"X-Method", ex.method}}, ex.body};
    if (ex.target == "/allowed/hop") return {302, {{"Location", base + "/allowed/echo"}}, ""};
    if (ex.target == "/allowed/out") return {302, {{"Location", base + "/secret"}}, ""};
    // This Location is relative, so the client has to resolve it against the URL it requested.
    if (ex.target == "/allowed/see-other") return {303, {{"Location", "/allowed/echo"}}, ""};
    if (ex.target == "/allowed/stall") return {200, {}, "", true};
    return {404, {}, "nope"};
  }

  Plugin plugin(net::http::Limits limits = {}) {
    // The scope includes the server's actual port, which is why the same host on port 1 is refused
    // below.
    return http_plugin_with(
        {{"http://127.0.0.1:" + std::to_string(server.port()) + "/allowed/**"}, limits});
  }
  // Builds a new plugin for each call, so limits passed to one fetch do not carry over to the
  // next.
  CmdResult fetch(const nlohmann::json& args, net::http::Limits limits = {}) {
    return plugin(limits).ops.at("fetch")(ctx, args);
  }
};

TEST_F(HttpFixture, SendsAllowedRequestsWithBodyAndHeaders) {
  // The explicit length keeps the leading zero byte in the string: 2 control bytes, 8 for the word
  // with its spaces and the final byte make 11.
  std::string body("\x00\x01 upload \xff", 11);
  auto r = fetch({{"url", base + "/allowed/echo"},
                  {"method", "PUT"},
                  {"headers", {{"Content-Type", "image/jpeg"}, {"X-Amz-Date", "20250101T000000Z"}}},
                  {"body", b64(body)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["statusText"], "OK");
  EXPECT_EQ(unb64((*r)["body"].get<std::string>()), body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The recorded headers are looked up in lower case, although the request spelled them
  // Content-Type and X-Amz-Date.
  EXPECT_EQ(requests[0].headers["content-type"], "image/jpeg");
  EXPECT_EQ(requests[0].headers["x-amz-date"], "20250101T000000Z");
  EXPECT_EQ(requests[0].body, body);

  auto missing = fetch({{"url", base + "/allowed/missing"}});
  ASSERT_TRUE(missing);  // an answer that is not a success is still an answer
  EXPECT_EQ((*missing)["status"], 404);
}

TEST_F(HttpFixture, RefusedAddressesGetNoRequest) {
  // The second case expects the resolved address in its error: /allowed/../secret has to be folded
  // to /secret before it is matched, or the prefix would let it through.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {base + "/secret", "url not allowed on the configured scope: " + base + "/secret"},
      {base + "/allowed/../secret", "url not allowed on the configured scope: " + base + "/secret"},
      {"http://127.0.0.1:1/allowed/x",
       "url not allowed on the configured scope: http://127.0.0.1:1/allowed/x"},
      {"ftp://127.0.0.1/allowed/x", "unsupported URL scheme: ftp://127.0.0.1/allowed/x"},
  };
  for (const auto& c : cases) {
    auto r = fetch({{"url", c.url}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
  // A line break in a header value would start a second header on the wire, so the call has to
  // fail before anything is sent.
  auto bad_header =
      fetch({{"url", base + "/allowed/echo"}, {"headers", {{"X-A", "1\r\nX-Injected: 2"}}}});
  EXPECT_FALSE(bad_header);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFixture, EveryRedirectIsChecked) {
  auto followed = fetch({{"url", base + "/allowed/hop"}});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ((*followed)["url"], base + "/allowed/echo");
  EXPECT_EQ(server.requests().size(), 2u);

  auto out = fetch({{"url", base + "/allowed/out"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "url not allowed on the configured scope: " + base + "/secret");
  auto requests = server.requests();
  // Two requests from the followed redirect plus this one make 3.
  ASSERT_EQ(requests.size(), 3u);  // the redirect itself, never its target
  EXPECT_EQ(requests.back().target, "/allowed/out");

  // 303 turns a PUT into a GET without its body.
  auto see_other =
      fetch({{"url", base + "/allowed/see-other"}, {"method", "PUT"}, {"body", b64("data")}});
  ASSERT_TRUE(see_other) << see_other.error();
  // The vector is a copy that does not grow with the server's list, so it is taken again.
  requests = server.requests();
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_TRUE(requests.back().body.empty());
}

TEST_F(HttpFixture, StalledTransfersEndWithAnError) {
  net::http::Limits limits;
  limits.stall_seconds = 1;
  // No timeout argument here: the lowered stall limit has to end the transfer.
  auto stalled = fetch({{"url", base + "/allowed/stall"}}, limits);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("error sending request for url (" + base + "/allowed/stall)"),
            std::string::npos)
      << stalled.error();
  // The default limits apply again, and the request brings its own timeout instead.
  auto timed = fetch({{"url", base + "/allowed/stall"}, {"timeout", 300}});
  EXPECT_FALSE(timed);
}

TEST_F(HttpFixture, OversizedResponsesAreRefused) {
  net::http::Limits limits;
  // The echo answers with the 10 bytes it was sent, more than the 4 allowed.
  limits.max_body_bytes = 4;
  auto r = fetch({{"url", base + "/allowed/echo"}, {"method", "POST"}, {"body", b64("0123456789")}},
                 limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response too large from " + base + "/allowed/echo");
}

}  // namespace
}  // namespace korvo::host
