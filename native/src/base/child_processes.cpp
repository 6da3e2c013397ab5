#include "base/child_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/handles.h"

namespace korvo::child_processes {
namespace {

std::atomic<bool> ended{false};

// The parent of process `pid`, read from /proc (0 when it has ended meanwhile).
pid_t parent_of(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  CHandle<FILE, std::fclose> f(std::fopen(path.c_str(), "re"));
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
  buf[n] = '\0';
  // The name in parentheses may hold anything, spaces and parentheses too: the fields after it
  // start past the last ')'; the state comes first, then the parent.
  const char* close = std::strrchr(buf, ')');
  if (!close) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> children() {
  std::vector<pid_t> found;
  CHandle<DIR, ::closedir> proc(::opendir("/proc"));
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (parent_of(entry->d_name) == self)
      found.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  return found;
}

}  // namespace

bool ending() {
  return ended.load();
}

void end_all() {
  ended.store(true);
  // A child that has ended but is not yet reaped still lists this process as its parent; the
  // waits below reap it (or another reaper already has, which ends the wait at once).
  for (int round = 0; round < 5; ++round) {
    const std::vector<pid_t> pids = children();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

}  // namespace korvo::child_processes
