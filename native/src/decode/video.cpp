#include "decode/video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/handles.h"
#include "base/regular_file.h"
#include "base/utf8.h"

extern char** environ;

namespace korvo::video {
namespace {

constexpr size_t kMaxOutputBytes = 64u << 20;
constexpr size_t kMaxStderrBytes = 64u << 10;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool too_large = false;
};

// Reads both pipes until they close, the deadline passes or the output grows too large.
void drain(int out_fd, int err_fd, Outcome& o) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[1 << 16];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      return;
    }
    int rc = ::poll(fds, 2, int(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;
        --open_count;
        continue;
      }
      std::string& dst = k == 0 ? o.out : o.err;
      const size_t cap = k == 0 ? kMaxOutputBytes : kMaxStderrBytes;
      if (dst.size() + size_t(n) > cap) {
        if (k == 0) {
          o.too_large = true;
          return;
        }
        dst.append(buf, cap - dst.size());  // keep the start of a long error text
        continue;
      }
      dst.append(buf, size_t(n));
    }
  }
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& absolute_path) {
  // A larger frame is reduced to the size the thumbnail fit would give it (round(side x r),
  // r = min(box / width, box / height), halves away from zero, at least 1), so the frame comes
  // back at its final size and the fit leaves it as it is; a smaller one is enlarged by the fit.
  const std::string box = std::to_string(kFrameBox);
  const std::string r = "min(" + box + "/iw," + box + "/ih)";
  const std::string larger = "gt(max(iw,ih)," + box + ")";
  const std::string scale = "scale=w='if(" + larger + ",max(1,round(iw*" + r + ")),iw)'" +
                            ":h='if(" + larger + ",max(1,round(ih*" + r + ")),ih)'" +
                            // Averaging suits a reduction of several times and costs less
                            // than the default bicubic.
                            ":flags=area";
  // One decoding thread: a single frame gains nothing from frame threads, which only delay the
  // first picture.
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-threads",
          "1",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + absolute_path.string(),
          "-map",
          "0:v:0",
          "-frames:v",
          "1",
          "-an",
          "-sn",
          "-dn",
          "-vf",
          scale,
          "-pix_fmt",
          "rgb24",
          "-c:v",
          "ppm",
          "-f",
          "image2pipe",
          "pipe:1"};
}

Result<std::string> extract_frame(const std::filesystem::path& source) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(source, ec);
  if (ec) return err("Failed to run ffmpeg: " + ec.message());
  // ffmpeg would wait on a FIFO or read a device without end: only a regular file goes to it.
  // A file that cannot be opened is left to ffmpeg, which says why.
  if (auto checked = regular_file::open(absolute);
      !checked && checked.error() == regular_file::kNotRegular)
    return err("Failed to run ffmpeg: " + checked.error());
  std::vector<std::string> args = ffmpeg_arguments(absolute);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ffmpeg"));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return err("Failed to run ffmpeg: " + out.error());
  auto errp = make_pipe();
  if (!errp) return err("Failed to run ffmpeg: " + errp.error());
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, errp->write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ffmpeg", &actions.a, nullptr, argv.data(), environ);
  if (rc != 0) return err(std::string("Failed to run ffmpeg: ") + std::strerror(rc));
  out->write.reset();
  errp->write.reset();

  Outcome o;
  drain(out->read.get(), errp->read.get(), o);
  if (o.timed_out || o.too_large) ::kill(pid, SIGKILL);
  out->read.reset();
  errp->read.reset();
  while (::waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  if (o.timed_out)
    return err("ffmpeg failed: no frame within " + std::to_string(kTimeout.count()) + " s");
  if (o.too_large)
    return err("ffmpeg failed: the frame exceeds " + std::to_string(kMaxOutputBytes) + " bytes");
  if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) != 0) {
    std::string text = utf8::lossy(o.err);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty())
      text = WIFSIGNALED(o.status) ? "killed by signal " + std::to_string(WTERMSIG(o.status))
                                   : "exit status " + std::to_string(WEXITSTATUS(o.status));
    return err("ffmpeg failed: " + text);
  }
  return std::move(o.out);
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next header number, after white space and comments; nullopt when there is none.
std::optional<uint32_t> header_number(std::string_view bytes, size_t& at) {
  for (;;) {
    while (at < bytes.size() && is_space(bytes[at])) ++at;
    if (at >= bytes.size() || bytes[at] != '#') break;
    while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
  }
  uint64_t n = 0;
  const size_t start = at;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 10)
    n = n * 10 + uint64_t(bytes[at++] - '0');
  if (at == start || n > UINT32_MAX) return std::nullopt;
  return uint32_t(n);
}

}  // namespace

Result<picture::Picture> decode_ppm(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6')
    return err("not a binary PPM picture");
  size_t at = 2;
  auto width = header_number(bytes, at);
  auto height = header_number(bytes, at);
  auto maxval = header_number(bytes, at);
  if (!width || !height || !maxval || *width == 0 || *height == 0 || at >= bytes.size() ||
      !is_space(bytes[at]))
    return err("malformed PPM header");
  if (*maxval != 255) return err("PPM samples of more than 8 bits are not supported");
  ++at;  // the one white-space character before the samples
  // Checked by division: a header's width times height can exceed any size.
  const uint64_t row = uint64_t(*width) * 3, left = bytes.size() - at;
  if (row > left || left / row < *height) return err("truncated PPM picture");
  const uint64_t size = row * *height;
  picture::Picture pic = picture::make(*width, *height, 3);
  std::memcpy(pic.pixels.data(), bytes.data() + at, size);
  return pic;
}

}  // namespace korvo::video
