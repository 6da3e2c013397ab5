// Helpers for the tests that need the session's Secret Service or the callback port: the real
// korvo-ipc program as a child, the stock secret-tool, and an independent AES-GCM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvo::test {

// True inside scripts/with-session, whose keyring is a throwaway one. Outside it the tests skip:
// they must never reach a developer's own keyring.
bool in_private_session();

struct ToolRun {
  int status = -1;  // exit status, or -1
  std::string out;
};

// Runs a program (looked up on PATH) with `input` on its standard input.
ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input = "",
                 const std::map<std::string, std::string>& env = {});

// secret-tool under the program's service: the secret of an account (nullopt-like: status != 0
// when there is none), storing raw bytes, clearing, and the number of items.
ToolRun lookup_secret(const std::string& account);
void store_secret(const std::string& account, const std::string& bytes,
                  const std::string& label = "test item");
void clear_secret(const std::string& account);
int count_items(const std::string& account);

// korvo-ipc serving one data folder, with HOME and the XDG folders inside `home`.
class IpcProcess {
 public:
  IpcProcess(const std::filesystem::path& data_dir, const std::filesystem::path& home,
             const std::map<std::string, std::string>& env = {});
  ~IpcProcess();
  IpcProcess(const IpcProcess&) = delete;
  IpcProcess& operator=(const IpcProcess&) = delete;

  // Sends one call and waits for its answer ({"ok", "value"|"error"}).
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object());
  // Sends without waiting; answers come back by id through `next_answer`.
  void send(int id, const std::string& cmd, const nlohmann::json& args);
  nlohmann::json next_answer();
  // Closes standard input and waits: the exit status.
  int finish();
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::filesystem::path err_path_;
  std::string buffer_;
  int next_id_ = 1000000;
};

// AES-256-GCM, written against OpenSSL here so the store's own code is not its own judge.
std::string gcm_seal(const std::vector<uint8_t>& key, const std::string& nonce,
                     const std::string& plain);
// The plaintext, or false when the tag does not verify.
bool gcm_open(const std::vector<uint8_t>& key, const std::string& file, std::string& plain);

std::vector<uint8_t> base64_decode(const std::string& text);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace korvo::test
