// Model download: a 1 GiB file from a loopback server through `ai_download_model` in korvo-ipc
// (stream to a temporary file, progress events, SHA-256 of the file, rename), beside
// `curl -o` followed by `sha256sum` on the same server in the same run. Prints the time of
// each, the number of progress events and how much korvo-ipc's peak memory grew during the
// download.
//
//   bench_model_download [--mib 1024] [--runs 3] [--dir FOLDER]
//
// The files are written under FOLDER (default: a new folder in the system's temporary folder),
// the same disk for both sides. korvo-ipc is $KORVO_IPC or the one beside this program.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../native/tests/http_server.h"
#include "ai/download.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of a process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;

  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      char buf[65536];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }

  void send(const nlohmann::json& msg) {
    std::string text = msg.dump() + "\n";
    (void)!::write(in, text.data(), text.size());
  }

  // Sends one call; answers its reply and the number of events written before it.
  std::pair<nlohmann::json, int> call(int id, const std::string& cmd, const nlohmann::json& args) {
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    int events = 0;
    while (auto l = line()) {
      auto msg = nlohmann::json::parse(*l);
      if (msg.contains("event")) {
        ++events;
      } else if (msg.value("id", -1) == id) {
        return {msg, events};
      }
    }
    return {nlohmann::json{{"ok", false}, {"error", "korvo-ipc ended"}}, events};
  }

  void stop() {
    ::close(in);
    int st;
    ::waitpid(pid, &st, 0);
    ::close(out);
  }
};

Child start_ipc(const std::string& program, const fs::path& data_dir) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  posix_spawn_file_actions_addclose(&actions, to[1]);
  posix_spawn_file_actions_addclose(&actions, from[0]);
  std::string dir = data_dir.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--data-dir"),
                             dir.data(), nullptr};
  // A run started for tests: it may download from the loopback server.
  ::setenv(korvo::ai::kTestLoopbackHubVar, "1", 1);
  Child c;
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

// Runs a program (found on PATH); answers its exit status and what it wrote to stdout.
std::pair<int, std::string> run(std::vector<std::string> args) {
  int from[2];
  if (::pipe(from) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  posix_spawn_file_actions_addclose(&actions, from[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(from[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(from[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(from[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128, out};
}

std::string ipc_program() {
  if (const char* p = std::getenv("KORVO_IPC"); p && *p) return p;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "korvo-ipc").string();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int runs = 3;
  std::optional<fs::path> dir_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib")
      mib = std::stoull(argv[i + 1]);
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (a == "--dir")
      dir_arg = argv[i + 1];
  }
  const uint64_t size = mib * 1024 * 1024;
  fs::path dir =
      dir_arg ? *dir_arg
              : fs::temp_directory_path() / ("korvo-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  korvo::test::LoopbackHttpServer server([size](const korvo::test::HttpExchange&) {
    korvo::test::HttpAnswer r;
    r.generated = size;
    return r;
  });
  const std::string url = server.base() + "/model.onnx";
  std::printf("body: %llu MiB from %s, files under %s\n", static_cast<unsigned long long>(mib),
              url.c_str(), dir.c_str());
  const std::string sha = korvo::test::pattern_sha256(size);
  const std::string program = ipc_program();

  std::vector<double> ours, peer, peer_curl;
  for (int r = 1; r <= runs; ++r) {
    // ai_download_model in korvo-ipc
    fs::path data = dir / "data";
    fs::remove_all(data);
    Child c = start_ipc(program, data);
    c.call(1, "ai_check_models", {{"files", nlohmann::json::array()}});  // started up
    long before = peak_kib(c.pid);
    auto start = Clock::now();
    auto [reply, events] =
        c.call(2, "ai_download_model",
               {{"url", url}, {"destPath", "bench/model.onnx"}, {"expectedSha256", sha}});
    double took = seconds_since(start);
    long after = peak_kib(c.pid);
    c.stop();
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "ai_download_model failed: %s\n", reply.dump().c_str());
      return 1;
    }
    ours.push_back(took);
    fs::remove_all(data);

    // curl -o, then sha256sum
    fs::path file = dir / "peer.onnx";
    start = Clock::now();
    auto [curl_status, curl_out] = run({"curl", "-s", "-o", file.string(), url});
    double curl_took = seconds_since(start);
    auto [sum_status, sum_out] = run({"sha256sum", file.string()});
    double peer_took = seconds_since(start);
    if (curl_status != 0 || sum_status != 0 || sum_out.substr(0, 64) != sha) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 1;
    }
    peer.push_back(peer_took);
    peer_curl.push_back(curl_took);
    fs::remove(file);

    std::printf(
        "run %d: ai_download_model %.2f s (%d events, peak memory +%.1f MiB) | curl -o %.2f s "
        "+ sha256sum %.2f s = %.2f s | ratio %.2f\n",
        r, took, events, (after - before) / 1024.0, curl_took, peer_took - curl_took, peer_took,
        took / peer_took);
    std::fflush(stdout);
  }
  double best_ours = *std::min_element(ours.begin(), ours.end());
  double best_peer = *std::min_element(peer.begin(), peer.end());
  std::printf(
      "best: ai_download_model %.2f s (%.0f MiB/s), curl -o + sha256sum %.2f s (%.0f MiB/s)"
      ", ratio %.2f (goal: at most 1.25)\n",
      best_ours, mib / best_ours, best_peer, mib / best_peer, best_ours / best_peer);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f (1, 5, 15 min)\n", load[0], load[1], load[2]);
  if (!dir_arg) fs::remove_all(dir);
  return 0;
}
