// korvo-ipc: the host (setup hook, plugins and commands) without a window, served over standard
// input and output for the front end's tests and for tools. One JSON object per input line,
// {"id"?, "cmd", "args"}; one line per answer, {"id"?, "ok": true, "value"} or
// {"id"?, "ok": false, "error"}, in the order the calls finish; events as
// {"event": name, "payload"}.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_args.h"
#include "base/runtime.h"
#include "host/host.h"
#include "watch/watch.h"

namespace {

using nlohmann::ordered_json;

std::mutex g_out;
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;
bool g_input_ended = false;  // guarded by g_pending_mutex

void write_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const std::optional<nlohmann::json>& id, korvo::CmdResult result) {
  write_line(korvo::host::reply_text(std::move(result), id));
  std::lock_guard lock(g_pending_mutex);
  // Only the last answer after the end of input can let the main thread go on; waking it for
  // every answer cost each call a wake-up and a contended lock.
  if (--g_pending == 0 && g_input_ended) g_pending_cv.notify_all();
}

// Lines of standard input, read a block at a time. The standard stream's line reading goes through
// stdio one character at a time, which for a statement with its parameters cost more than the
// rest of the call. The last line may lack its newline; the end of input or a read error ends.
// A line past the longest a call may be is not kept: only its head is, to answer its id, and
// `too_long` says so.
class LineReader {
 public:
  bool next(std::string& line, bool& too_long) {
    too_long = false;
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (skipping_) {
          skipping_ = false;
          start_ = scanned_ = nl + 1;
          line = std::move(head_);
          too_long = true;
          return true;
        }
        line.assign(buffer_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (!skipping_ && scanned_ - start_ > korvo::json_args::kMaxLineBytes) {
        skipping_ = true;
        head_.assign(buffer_, start_, korvo::json_args::kTooLongHeadBytes);
      }
      if (skipping_) start_ = scanned_ = buffer_.size();
      if (!fill()) {
        if (skipping_) {
          skipping_ = false;
          line = std::move(head_);
          too_long = true;
          return true;
        }
        if (start_ == buffer_.size()) return false;
        line.assign(buffer_, start_, std::string::npos);
        start_ = scanned_ = buffer_.size();
        return true;
      }
    }
  }

 private:
  bool fill() {
    // The consumed front goes before the buffer grows.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char block[1 << 16];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(block, static_cast<size_t>(n));
      return true;
    }
  }

  std::string buffer_;
  size_t start_ = 0;       // where the next line begins
  size_t scanned_ = 0;     // no newline before this offset after start_
  bool skipping_ = false;  // within a line too long to keep
  std::string head_;       // that line's start
};

int usage() {
  std::fprintf(stderr, "usage: korvo-ipc --data-dir DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return usage();
    }
  }
  if (!data_dir) return usage();
  // A larger pipe lets a big answer (thousands of rows) go out in a few writes instead of a
  // wake-up of the reader every 64 KiB; when it cannot be raised, the default serves.
  (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  // A test's stand-in for a system whose watches are nearly used up: this many more, then none.
  if (const char* watches = std::getenv("KORVO_TEST_WATCHES"); watches && *watches)
    korvo::watch::testing::limit_watches(std::strtol(watches, nullptr, 10));
  // The host: the configuration, built on its own thread, and the plugins that read it.
  static korvo::host::Host host(korvo::host::HostOptions{std::filesystem::path(*data_dir)});
  auto events = [](const std::string& name, const nlohmann::ordered_json& payload) {
    ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    write_line(korvo::json_args::dump_safe(line));
  };
  if (korvo::Status s = host.start(events); !s) {
    std::fprintf(stderr, "korvo-ipc: %s\n", s.error().c_str());
    return 1;
  }

  // Leader and followers: a command worker reads the next line, hands the reading on to another
  // worker and handles its own call right where it is, so a call's answer waits for no
  // hand-over between threads (a wake-up of another thread costs as much as a small statement).
  static LineReader input;
  static std::function<void()> serve = [] {
    std::string line;
    bool too_long = false;
    if (!input.next(line, too_long)) {
      std::lock_guard lock(g_pending_mutex);
      g_input_ended = true;
      g_pending_cv.notify_all();
      return;
    }
    const bool blank = !too_long && line.find_first_not_of(" \t\r") == std::string::npos;
    if (!blank) {
      // Counted before the next reader can see the end of input.
      std::lock_guard lock(g_pending_mutex);
      ++g_pending;
    }
    korvo::runtime::spawn(serve);
    if (blank) return;
    korvo::json_args::Message parsed =
        too_long ? korvo::json_args::too_long_message(line) : korvo::json_args::parse_message(line);
    const nlohmann::json& msg = parsed.value;
    std::optional<nlohmann::json> id;
    if (msg.is_object() && msg.contains("id"))
      id = msg["id"];
    else if (msg.is_discarded())
      id = korvo::host::readable_id(line);
    auto call = korvo::host::read_call(parsed);
    if (!call) {
      answer(id, std::move(call).take_error());
      return;
    }
    host.route(
        call->cmd, std::move(call->args), [id](korvo::CmdResult r) { answer(id, std::move(r)); },
        nullptr, false, std::move(call->repeated), true);
  };
  korvo::runtime::spawn(serve);
  // End of input: let the calls in flight answer, then leave without running destructors that
  // running workers may still need.
  std::unique_lock lock(g_pending_mutex);
  g_pending_cv.wait(lock, [] { return g_input_ended && g_pending == 0; });
  host.finish();
  std::fflush(stdout);
  std::_Exit(0);
}
