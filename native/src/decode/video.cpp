#include "decode/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/handles.h"
#include "base/os_error.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "decode/resample.h"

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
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

// --- In process -------------------------------------------------------------------------------

struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct Options {
  AVDictionary* dict = nullptr;
  ~Options() { av_dict_free(&dict); }
};

// The demuxers of the containers that the video extensions name; none that opens further files
// by the names inside it (playlists, concatenation lists, picture sequences).
constexpr const char* kDemuxers = "mov,matroska,avi,asf,flv,mpeg,mpegts,mpegvideo,m4v,h264,hevc";

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

Error failed(const std::string& why) {
  return Error{"ffmpeg failed: " + why};
}

using Deadline = std::chrono::steady_clock::time_point;

int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<const Deadline*>(deadline) ? 1 : 0;
}

// The EXIF orientation that turns the frame as the ffmpeg program's automatic rotation does
// for the stream's display matrix (quarter turns and flips; any other angle is left alone).
uint32_t orientation_of(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!side || size < 9 * sizeof(int32_t)) return 1;
  int32_t m[9];
  std::memcpy(m, side, sizeof m);
  double theta = -std::round(av_display_rotation_get(m));
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1) return m[3] > 0 ? 5 : 6;
  if (std::fabs(theta - 270) < 1) return m[3] < 0 ? 7 : 8;
  if (std::fabs(theta - 180) < 1) {
    const bool h = m[0] < 0, v = m[4] < 0;
    return h && v ? 3 : h ? 2 : v ? 4 : 1;
  }
  if (std::fabs(theta) < 1 && m[4] < 0) return 4;
  return 1;
}

// The frame as RGB, scaled (area averaging) to the size the thumbnail fit gives the upright
// frame when that is larger than the box, then turned upright.
Result<picture::Picture> to_picture(const AVFrame& frame, uint32_t orientation) {
  if (frame.width <= 0 || frame.height <= 0) return failed("the frame has no size");
  const bool turned = orientation >= 5;
  uint32_t w = uint32_t(turned ? frame.height : frame.width);
  uint32_t h = uint32_t(turned ? frame.width : frame.height);
  if (std::max(w, h) > kFrameBox) std::tie(w, h) = resample::fit_size(w, h, kFrameBox);
  if (turned) std::swap(w, h);
  std::unique_ptr<SwsContext, ScalerFree> scaler(
      sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), int(w), int(h),
                     AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scaler) return failed("no conversion from the frame's pixel format");
  const int* table = sws_getCoefficients(frame.colorspace);
  sws_setColorspaceDetails(scaler.get(), table, frame.color_range == AVCOL_RANGE_JPEG, table, 1, 0,
                           1 << 16, 1 << 16);
  picture::Picture pic = picture::make(w, h, 3);
  uint8_t* planes[4] = {pic.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {int(pic.stride()), 0, 0, 0};
  if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) !=
      int(h))
    return failed("the frame could not be converted");
  return picture::apply_orientation(std::move(pic), orientation);
}

}  // namespace

Result<picture::Picture> first_frame(const std::filesystem::path& source) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(source, ec);
  if (ec) return failed(ec.message());
  // A FIFO or device would hold the opening thread without end; only regular files are read.
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return failed(os_error(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const Deadline deadline = std::chrono::steady_clock::now() + kTimeout;

  AVFormatContext* opened = avformat_alloc_context();
  if (!opened) return failed(av_text(AVERROR(ENOMEM)));
  opened->interrupt_callback = {past_deadline, const_cast<Deadline*>(&deadline)};
  Options options;
  av_dict_set(&options.dict, "protocol_whitelist", "file", 0);
  av_dict_set(&options.dict, "format_whitelist", kDemuxers, 0);
  // The "file:" prefix: a name is never read as another protocol's address.
  const std::string url = "file:" + absolute.string();
  if (int rc = avformat_open_input(&opened, url.c_str(), nullptr, &options.dict); rc < 0)
    return failed(av_text(rc));  // the context is freed on failure
  std::unique_ptr<AVFormatContext, FormatClose> format(opened);

  auto first_video = [&]() -> int {
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return int(i);
    return -1;
  };
  int index = first_video();
  // Containers whose header says all that decoding needs are not probed further (probing decodes
  // frames of its own); the others are.
  if (index < 0 || (format->ctx_flags & AVFMTCTX_NOHEADER) ||
      format->streams[index]->codecpar->width <= 0) {
    if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
      return failed(av_text(rc));
    index = first_video();
  }
  if (index < 0) return failed("the file has no video stream");
  AVStream* stream = format->streams[index];
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (int(i) != index) format->streams[i]->discard = AVDISCARD_ALL;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return failed("no decoder for the video stream");
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return failed(av_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar); rc < 0)
    return failed(av_text(rc));
  // One thread: a single frame gains nothing from frame threads, which only delay it.
  decoder->thread_count = 1;
  if (int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0) return failed(av_text(rc));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return failed(av_text(AVERROR(ENOMEM)));
  bool draining = false;
  for (;;) {
    if (past_deadline(const_cast<Deadline*>(&deadline)))
      return failed("no frame within " + std::to_string(kTimeout.count()) + " s");
    int rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc == 0) return to_picture(*frame, orientation_of(stream));
    if (rc == AVERROR_EOF) return picture::Picture{};  // the stream holds no frame
    if (rc != AVERROR(EAGAIN)) return failed(av_text(rc));
    if (draining) return picture::Picture{};
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) {
      draining = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (rc < 0) return failed(av_text(rc));
    if (packet->stream_index == index) {
      rc = avcodec_send_packet(decoder.get(), packet.get());
      // A damaged packet is passed over, as the program does; the next may decode.
      if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) {
        av_packet_unref(packet.get());
        return failed(av_text(rc));
      }
    }
    av_packet_unref(packet.get());
  }
}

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
  if (rc != 0) return err(std::string("Failed to run ffmpeg: ") + os_error(rc));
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
