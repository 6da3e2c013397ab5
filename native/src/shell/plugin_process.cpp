// The process plugin: relaunching the application (after an update is installed) by running the
// installed program again in place of this process.
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shell/plugins.h"
#include "shell/self_update.h"

namespace korvo::shell {
namespace update {

Status relaunch(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  // Nothing this process opened may leak into the new one.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), args.data());
  return err("Failed to relaunch " + program + ": " +
             std::error_code(errno, std::generic_category()).message());
}

}  // namespace update

namespace {

struct Launch {
  std::string program;
  std::vector<std::string> argv;
};

// Read when the shell is built, before an update can move the running program aside: the path
// then names whatever is installed there.
Launch current_launch() {
  Launch l;
  std::error_code ec;
  l.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    l.argv.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return l;
}

}  // namespace

Plugin process_plugin() {
  auto launch = std::make_shared<Launch>(current_launch());
  Plugin p;
  p.name = "process";
  p.ops = {{"restart", [launch](PluginContext&, const nlohmann::json&) -> CmdResult {
              if (launch->program.empty()) return err("Failed to relaunch: the program is unknown");
              Status s = update::relaunch(launch->program, launch->argv);
              return std::move(s).take_error();
            }}};
  return p;
}

}  // namespace korvo::shell
