// The sign-in callback server over real loopback sockets on its fixed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "credentials/oauth.h"
#include "secrets_support.h"
#include "test_support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with what the client reads, so the headers are covered as well as the
// page. The header block takes 84 bytes and the body the 174 that Content-Length announces, 258 in
// all; a change to the page text has to change both that header and the size checked below.
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 174\r\nConnection: close\r\n"
    "\r\n<!DOCTYPE html>\n"
    "<html><body style=\"font-family:system-ui;text-align:center;padding:4em\">\n"
    "<h2>Connected!</h2>\n"
    "<p>You can close this tab and return to Korvo.</p>\n"
    "</body></html>";

// Gives the caller an open socket to close, or -1 when nothing accepts on the port. The tests
// therefore also use it as a probe for whether a server is listening.
int connect_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(oauth::kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (a reset counts as the end).
std::string read_to_end(int fd) {
  std::string out;
  char buf[1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is bounded at 10 s, so a server that keeps the connection open ends the read with
    // whatever has arrived instead of hanging the test.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A server on its own thread, started and known to be listening.
class Server {
 public:
  explicit Server(std::chrono::milliseconds timeout = 10s) {
    std::promise<void> listening;
    auto ready = listening.get_future();
    // The promise moves into the closure because it must outlive the constructor: the callback
    // holds a reference to it while serve_once runs. The lambda is mutable since set_value changes
    // the promise, and a promise can be set only once, so one Server stands for one listening
    // call.
    result_ = std::async(std::launch::async, [timeout, p = std::move(listening)]() mutable {
      oauth::ServerOptions options;
      options.read_timeout = timeout;
      options.on_listening = [&p](uint16_t) { p.set_value(); };
      return oauth::serve_once(options);
    });
    // Waiting here lets a test connect right after construction without retrying.
    if (ready.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "server never listened";
  }
  // Can be called once per Server, because get() empties the future.
  CmdResult result() {
    if (result_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "server never finished";
      // Returning would not help: the destructor of a future from std::async blocks until its task
      // ends, so a stuck server would hang the whole run.
      std::abort();
    }
    return result_.get();
  }

 private:
  std::future<CmdResult> result_;
};

struct Exchange {
  CmdResult result;
  std::string received;
};

// Runs one full round: start a server, send the request, read the reply to its end, then collect
// the call's result. The checks are EXPECT ones because ASSERT needs a function that returns void.
Exchange exchange(const std::string& request, bool half_close = true) {
  Server server;
  int fd = connect_loopback();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Closing only the sending side gives the server an end of input while the reply can still be
  // read. Requests without a line feed, and the empty one, need this to end before the read
  // timeout.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string received = read_to_end(fd);
  ::close(fd);
  return {server.result(), received};
}

TEST(OAuthServer, AnswersTheFirstRequestWithTheFixedPageAndItsTargetAsSent) {
  struct Case {
    std::string request;
    std::string url;
  };
  // Lines may end in CRLF, a bare line feed or the end of input, and two words are enough. Words
  // are split at runs of blanks, the UTF-8 no-break and ideographic spaces included. The target
  // comes back undecoded: "%2F" and "+" stay as they are, and the malformed "%zz" is no error.
  const Case cases[] = {
      {"GET /callback?code=4%2F0Ab+x&state=s1 HTTP/1.1\r\nHost: 127.0.0.1:19418\r\n\r\n",
       "/callback?code=4%2F0Ab+x&state=s1"},
      {"GET /lf-only HTTP/1.1\nHost: x\n\n", "/lf-only"},
      {"  \tGET \t /spaced \t  HTTP/1.1  \r\n", "/spaced"},
      {"GET /no-line-feed HTTP/1.1", "/no-line-feed"},
      {"GET\xc2\xa0/nbsp\xe3\x80\x80HTTP/1.1\r\n", "/nbsp"},
      {"POST http://elsewhere/x?y=%zz HTTP/1.0\r\n", "http://elsewhere/x?y=%zz"},
      {"GET /only-two\r\n", "/only-two"},
  };
  for (const auto& c : cases) {
    auto e = exchange(c.request);
    ASSERT_TRUE(e.result.ok()) << c.request << ": " << e.result.error();
    // The whole text is compared, which also fixes the key order; dumping the target as JSON adds
    // its quotes and escapes.
    EXPECT_EQ(e.result->dump(), "{\"port\":19418,\"url\":" + nlohmann::json(c.url).dump() + "}");
    EXPECT_EQ(e.received, kReply);
    EXPECT_EQ(e.received.size(), 258u);
  }
}

TEST(OAuthServer, BadRequestLinesEndTheCallAndTheClientGetsNothing) {
  struct Case {
    std::string request;
    std::string error;
  };
  // An end of input before any byte has its own error, while a blank line counts as a request line
  // with too few words. The 9000 letters go over the reader's limit.
  const Case cases[] = {
      {"", "No request line received"},
      {"GET\r\nHost: x\r\n\r\n", "Invalid HTTP request line"},
      {"\r\n", "Invalid HTTP request line"},
      {" \t \n", "Invalid HTTP request line"},
      {"GET /\xff HTTP/1.1\r\n", "Failed to read request: stream did not contain valid UTF-8"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n",
       "Failed to read request: request line too long"},
  };
  for (const auto& c : cases) {
    auto e = exchange(c.request);
    ASSERT_FALSE(e.result.ok()) << c.request.substr(0, 40);
    EXPECT_EQ(e.result.error(), c.error);
    EXPECT_EQ(e.received, "");
  }
  // A line that just fits the reader's buffer, its line feed included, is still served.
  std::string fits = "GET /" + std::string(oauth::kMaxRequestLine - 15, 'b') + " HTTP/1.1\n";
  // The 15 bytes taken off are the 5 of "GET /" and the 10 of " HTTP/1.1" with its line feed.
  ASSERT_EQ(fits.size(), oauth::kMaxRequestLine);
  auto e = exchange(fits);
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ((*e.result)["url"], "/" + std::string(oauth::kMaxRequestLine - 15, 'b'));
}

TEST(OAuthServer, AClientThatResetsBeforeTheReplyDoesNotFailTheCall) {
  // Whether the reset lands before or during the server's write depends on timing, so the case is
  // run five times.
  for (int i = 0; i < 5; ++i) {
    Server server;
    int fd = connect_loopback();
    ASSERT_GE(fd, 0);
    linger hard{1, 0};  // close with a reset, so the server's write meets a dead peer
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    std::string request = "GET /gone?x=1 HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::close(fd);
    auto result = server.result();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["url"], "/gone?x=1");
  }
}

TEST(OAuthServer, ASilentClientTimesOut) {
  Server server(300ms);
  int fd = connect_loopback();
  ASSERT_GE(fd, 0);
  // The client stays connected and sends nothing, so only the 300 ms read timeout can end the
  // call. The read afterwards finds a closed connection and no reply.
  auto result = server.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to read request: Connection timed out");
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST(OAuthServer, ASecondServerWhileOneWaitsFailsAtOnceAndTheFirstGoesOn) {
  Server first;
  // Runs on the test's own thread while the first server still holds the port, so it has to return
  // without waiting for a client.
  auto second = oauth::oauth_start_server();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "Failed to bind OAuth callback port 19418: Address already in use. Is another "
            "instance running?");
  int fd = connect_loopback();
  ASSERT_GE(fd, 0);
  std::string request = "GET /first HTTP/1.1\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(fd), kReply);
  ::close(fd);
  auto result = first.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["url"], "/first");
  // The listener is gone with the call: nothing answers any more.
  EXPECT_EQ(connect_loopback(), -1);
}

TEST(OAuthServer, TheCommandAnswersThroughTheProgramAndThePortIsFreeAgainAtOnce) {
  test::TempDir dir;
  test::IpcProcess ipc(dir.path() / "app", dir.path() / "home");
  // The second round binds the same port straight after the first one's answer. The round number
  // serves as the request id too, which ties each answer to its call.
  for (int round = 0; round < 2; ++round) {
    ipc.send(round, "oauth_start_server", nlohmann::json::object());
    int fd = -1;
    // The server runs in another process, with no listening signal to wait for, so the client
    // retries for up to 200 x 25 ms, about 5 s.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = connect_loopback();
      if (fd < 0) std::this_thread::sleep_for(25ms);
    }
    ASSERT_GE(fd, 0);
    std::string request = "GET /cb?round=" + std::to_string(round) + " HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_to_end(fd), kReply);
    ::close(fd);
    auto answer = ipc.next_answer();
    EXPECT_EQ(answer.dump(), "{\"id\":" + std::to_string(round) +
                                 ",\"ok\":true,\"value\":{\"port\":19418,\"url\":\"/cb?round=" +
                                 std::to_string(round) + "\"}}");
  }
}

}  // namespace
}  // namespace korvo
