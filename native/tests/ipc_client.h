// Drives a korvo-ipc child over its line protocol: calls by id, replies read as they come (each
// wait bounded in time), the child's standard error kept in a file if asked.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace korvo::test {

class IpcClient {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `env` entries are added to, or replace, the test's own environment.
  explicit IpcClient(const std::filesystem::path& data_dir, const Env& env = {},
                     const std::filesystem::path& stderr_file = {}) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& [name, _] : env) replaced = replaced || v.rfind(name + "=", 0) == 0;
      if (!replaced) vars.push_back(v);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = std::string(KORVO_BUILD_DIR) + "/korvo-ipc";
    std::string dir = data_dir.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>("--data-dir"), dir.data(),
                               nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  // Ends the child's input and lets it finish what it was asked; one that has not ended within
  // a minute is killed.
  ~IpcClient() {
    close_input();
    while (next_line(std::chrono::seconds(60))) {
    }
    if (!wait_exit(std::chrono::seconds(5)) && pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(out_);
  }

  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Sends a call and returns its id at once.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id_++;
    write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    return id;
  }

  // Sends a call whose arguments are written as given (text a JSON value could not hold, such as
  // a repeated member) and returns its id at once.
  int send_text(const std::string& cmd, const std::string& args_text) {
    const int id = next_id_++;
    write_line("{\"id\":" + std::to_string(id) + ",\"cmd\":" + nlohmann::json(cmd).dump() +
               ",\"args\":" + args_text + "}\n");
    return id;
  }

  // The reply to `id` ({"ok", "value"} or {"ok", "error"}), waiting at most `limit` for it;
  // lines without an id (events) are skipped.
  nlohmann::json wait(int id, std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!replies_.count(id)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto text = left.count() > 0 ? next_line(left) : std::nullopt;
      if (!text) return {{"ok", false}, {"error", "no answer from korvo-ipc"}};
      auto line = nlohmann::json::parse(*text, nullptr, false);
      if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
        const int got = line["id"].get<int>();
        order_.push_back(got);
        replies_[got] = line;
        raw_[got] = *text;
      }
    }
    return replies_[id];
  }

  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    return wait(send(cmd, args));
  }

  // The reply to `id` as the child wrote it (member order kept), once it has arrived.
  nlohmann::ordered_json ordered(int id) const {
    auto it = raw_.find(id);
    return it == raw_.end() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(it->second);
  }

  // Ids in the order their replies arrived.
  const std::vector<int>& order() const { return order_; }

  pid_t pid() const { return pid_; }

  // The next line the child writes, as written, within `limit`; none once the child's output
  // has ended or the time is up.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, size_t(n));
    }
  }

  // The next line the child writes, read as JSON (discarded when it is not), within `limit`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The exit status (128 + the signal for a child a signal ended) once the child has ended
  // within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_status_ && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else if (std::chrono::steady_clock::now() >= end)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status_;
  }

  // Writes `text` as it stands (its lines need not be whole or valid), ends the child's input and
  // returns every line the child writes until it ends, with its exit status.
  std::vector<nlohmann::json> finish(const std::string& text, std::optional<int>& status) {
    write_line(text);
    close_input();
    std::vector<nlohmann::json> lines;
    while (auto line = next_line(std::chrono::minutes(2)))
      lines.push_back(nlohmann::json::parse(*line));
    EXPECT_TRUE(buffer_.empty()) << "output ends mid-line";
    status = wait_exit();
    return lines;
  }

 private:
  void write_line(const std::string& text) {
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::map<int, std::string> raw_;
  std::map<int, nlohmann::json> replies_;
  std::vector<int> order_;
  std::optional<int> exit_status_;
};

}  // namespace korvo::test
