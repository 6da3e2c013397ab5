// Drives a korvo-ipc child over its line protocol: calls by id, replies read as they come, the
// child's standard error kept in a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace korvo::test {

class IpcClient {
 public:
  // `env` entries ("NAME=value") are added to, or replace, the test's own environment.
  IpcClient(const std::filesystem::path& data_dir, const std::vector<std::string>& env = {},
            const std::filesystem::path& stderr_file = {}) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& mine : env)
        if (v.substr(0, v.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      if (!replaced) vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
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

  ~IpcClient() {
    if (in_ >= 0) close(in_);
    char buf[4096];
    while (read(out_, buf, sizeof buf) > 0) {
    }
    close(out_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }

  // Writes `text` as it stands (its lines need not be whole or valid), ends the child's input and
  // returns every line the child writes until it ends; `status` gets its wait status.
  std::vector<nlohmann::json> finish(const std::string& text, int& status) {
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(in_);
    in_ = -1;
    std::vector<nlohmann::json> lines;
    for (auto line = read_line(); !line.is_null(); line = read_line()) lines.push_back(line);
    EXPECT_TRUE(buffer_.empty()) << "output ends mid-line";
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return lines;
  }

  // Sends a call and returns its id at once.
  int send(const std::string& cmd, const nlohmann::json& args) {
    const int id = next_id_++;
    std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return id;
  }

  // Sends a call whose arguments are written as given (text a JSON value could not hold, such as
  // a repeated member) and returns its id at once.
  int send_text(const std::string& cmd, const std::string& args_text) {
    const int id = next_id_++;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + nlohmann::json(cmd).dump() +
                       ",\"args\":" + args_text + "}\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return id;
  }

  // The reply to `id` ({"ok", "value"} or {"ok", "error"}), waiting for it.
  nlohmann::json wait(int id) {
    while (!replies_.count(id)) {
      auto line = read_line();
      if (line.is_null()) return {{"ok", false}, {"error", "korvo-ipc ended"}};
      if (line.contains("id")) {
        order_.push_back(line["id"].get<int>());
        replies_[line["id"].get<int>()] = line;
        raw_[line["id"].get<int>()] = last_text_;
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

 private:
  nlohmann::json read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        last_text_ = line;
        return nlohmann::json::parse(line);
      }
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffer_.append(buf, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::string last_text_;
  std::map<int, std::string> raw_;
  std::map<int, nlohmann::json> replies_;
  std::vector<int> order_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvo::test
