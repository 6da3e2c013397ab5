/*
 * Runs child processes for the tests and seals, opens and decodes data through OpenSSL. run_tool
 * starts a program, hands it its input and collects the output until it ends; the secret helpers
 * build on it with one fixed service name. IpcProcess keeps its child running instead and trades
 * JSON messages with it, one per line, over two pipes. Both give the child the caller's
 * environment with some variables replaced.
 */
#include "secrets_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvo::test {
namespace {

constexpr const char* kService = "com.dx5.korvo";

// Inherited entries whose name is overridden are left out first, so no name appears twice in the
// result. An override with an empty value still sets the variable, as "KORVO_LOG=", and does not
// remove it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer into the strings of `v`, which must therefore outlive the result and stay
// unchanged while it is in use. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A pipe may take only part of the bytes at once. If 4096 of 5000 are taken, the next write starts
// at offset 4096 with the remaining 904.
void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool in_private_session() {
  const char* in = std::getenv("KORVO_IN_SESSION");
  return in && std::string(in) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// When the program cannot be started, the result keeps its default status of -1 and no output;
// only failures of the pipes throw.
ToolRun run_tool(const std::vector<std::string>& argv_in, const std::string& input,
                 const std::map<std::string, std::string>& env_in) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 0 and 1 do not
  // carry the flag. A child that inherited the write end of its own input would not see that input
  // end.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = argv_in;
  auto args = c_strings(argv);
  auto env_strings = environment_with(env_in);
  auto env = c_strings(env_strings);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop the child's ends: the read loop below stops only once no write end of
  // from_child is left open.
  close(to_child[0]);
  close(from_child[1]);
  ToolRun run;
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return run;
  }
  write_all(to_child[1], input);
  // Marks the end of the input. It has to come before the read loop, or a tool that reads to the
  // end would wait for more while this side waits for its output.
  close(to_child[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(from_child[0], buf, sizeof buf)) > 0) run.out.append(buf, n);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal also reports -1, like one that did not start.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ToolRun lookup_secret(const std::string& account) {
  return run_tool({"secret-tool", "lookup", "service", kService, "account", account});
}

void store_secret(const std::string& account, const std::string& bytes, const std::string& label) {
  // The secret goes through standard input because a zero byte would cut it short in an argument.
  auto r = run_tool(
      {"secret-tool", "store", "--label=" + label, "service", kService, "account", account}, bytes);
  if (r.status != 0) throw std::runtime_error("secret-tool store failed");
}

// The status is ignored, so clearing an account that has no item is not an error.
void clear_secret(const std::string& account) {
  run_tool({"secret-tool", "clear", "service", kService, "account", account});
}

int count_items(const std::string& account) {
  auto r = run_tool({"secret-tool", "search", "--all", "service", kService, "account", account});
  int items = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("[/", 0) == 0) ++items;
  return items;
}

IpcProcess::IpcProcess(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                       const std::map<std::string, std::string>& env_in) {
  // Has to exist before the spawn, since the child's standard error is opened inside it.
  std::filesystem::create_directories(home);
  err_path_ = home / "korvo-ipc.stderr";
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Appending keeps what an earlier process with the same `home` wrote, so stderr_text() can cover
  // several runs.
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"KORVO_LOG", ""}};
  // Applied after the defaults, so a test can replace even HOME.
  for (const auto& [k, v] : env_in) env[k] = v;
  auto env_strings = environment_with(env);
  auto envp = c_strings(env_strings);
  std::vector<std::string> argv = {std::string(KORVO_BUILD_DIR) + "/korvo-ipc", "--data-dir",
                                   data_dir.string()};
  auto args = c_strings(argv);
  int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) throw std::runtime_error("cannot start korvo-ipc");
  in_ = to_child[1];
  out_ = from_child[0];
}

// After finish() both pid_ and in_ are -1, which leaves only out_ to close. Otherwise the child is
// killed and then waited for, so that no zombie remains.
IpcProcess::~IpcProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void IpcProcess::send(int id, const std::string& cmd, const nlohmann::json& args) {
  nlohmann::json msg = {{"id", id}, {"cmd", cmd}, {"args", args}};
  // dump() without indentation puts no raw line break into the text and escapes those inside
  // strings, so the added one ends the message.
  write_all(in_, msg.dump() + "\n");
}

// One read may bring half a line or several; whatever follows the first line break stays in
// buffer_ for the next round or call. Lines with an "event" key are skipped.
nlohmann::json IpcProcess::next_answer() {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line);
      if (j.contains("event")) continue;
      return j;
    }
    pollfd p{out_, POLLIN, 0};
    // The 30 seconds apply to each wait for more bytes, not to the whole answer, so events
    // arriving in between start the time again.
    if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("korvo-ipc did not answer in 30 s");
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("korvo-ipc ended without an answer");
    buffer_.append(buf, n);
  }
}

// The next answer must belong to this call, so answers still due from send() have to be fetched
// first or this throws. The id is removed, leaving callers only the outcome to compare.
nlohmann::json IpcProcess::call(const std::string& cmd, const nlohmann::json& args) {
  int id = next_id_++;
  send(id, cmd, args);
  auto answer = next_answer();
  if (answer["id"] != id) throw std::runtime_error("answer for another call");
  answer.erase("id");
  return answer;
}

int IpcProcess::finish() {
  close(in_);
  // Reset, like pid_ below, so the destructor does not close or kill a number that may since
  // belong to something else.
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IpcProcess::stderr_text() const {
  return read_file(err_path_);
}

// The result is nonce, ciphertext and 16-byte tag in a row: a 12-byte nonce and 5 bytes of text
// give 33 bytes, with the tag at offset 17. `key` must hold 32 bytes, as its length is not
// checked.
std::string gcm_seal(const std::vector<uint8_t>& key, const std::string& nonce,
                     const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out = nonce + std::string(plain.size() + 16, '\0');
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is given.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
  EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // Writes no further bytes in GCM but completes the tag, so it has to precede fetching it.
  EVP_EncryptFinal_ex(ctx, dst + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

bool gcm_open(const std::vector<uint8_t>& key, const std::string& file, std::string& plain) {
  // 12 bytes of nonce plus 16 of tag; a file of exactly 28 bytes holds an empty text.
  if (file.size() < 28) return false;
  std::string tag = file.substr(file.size() - 16);
  plain.assign(file.size() - 28, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(file.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(file.data()) + 12,
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // The tag is compared only here, after `plain` has been filled, so its content must not be used
  // when the result is false.
  bool ok =
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  // The count includes padding as zero bytes: "QQ==" gives 3, and taking off its two "=" leaves
  // the single byte 0x41. Invalid text gives an empty result, the same as empty text.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  size_t pads = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pads;
  out.resize(out.size() - pads);
  return out;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted to compare equal between runs.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace korvo::test
