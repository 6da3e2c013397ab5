// Thumbnails through the image scheme's own path (request parsing, decoding, resampling,
// encoding and the cache write) beside the dedicated tools, measured in the same run:
// - 12-megapixel JPEG photos beside `vipsthumbnail --size 512`;
// - 12-megapixel PNG, TIFF (LZW, 16 rows a strip) and lossy WebP (quality 80) pictures beside
//   the same, with the peak memory of one conversion and of eight at once; the memory of
//   lossless WebP too (its decoder holds a full-size picture, whatever the output size) and of
//   animated WebP (two frames written by ffmpeg);
// - a 1080p H.264 video beside `ffmpegthumbnailer -s 512`, time and peak memory;
// - with --heic, a HEIC photo alone (by default the 200-megapixel phone photo of the public test
//   images): its thumbnail and its full-size preview, time, CPU time and peak memory, beside
//   `vipsthumbnail --size 512` and `vips copy` to a JPEG of quality 92.
//
//   bench_thumbnails [--runs N] [--video]   (--video: the video part alone)
//   bench_thumbnails --heic [FILE] [--runs N]
//
// The peers run at their best setting: vipsthumbnail with --vips-concurrency=1 for the
// one-at-a-time figures (its worker threads would otherwise borrow other cores) and as one
// process per core over an equal share of the files for the all-cores figures. Korvo is timed
// in process (the scheme's way: a request per thread) and as a whole process too (this program
// started again per share of files, start-up included, as the peers are). Memory is the peak
// resident size (ru_maxrss) of a process doing one conversion, and the same less the process's
// peak for a conversion of a 16 x 16 picture (its libraries and start-up). Times are medians of
// interleaved runs; the load average is printed beside them.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decode/video.h"
#include "image/image.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
int g_runs = 5;

// Smooth gradients with fine noise and edges: about as costly to decode as a real photo.
std::vector<uint8_t> photo_pixels(int i, int width, int height) {
  std::mt19937 rng(12345 + i);
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  std::uniform_int_distribution<int> noise(0, 24);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      bool edge = ((x + 7 * i) / 97 + y / 89) % 5 == 0;
      p[0] = uint8_t((x / 16 + i * 11) % 200 + noise(rng));
      p[1] = uint8_t(edge ? 230 : (y / 12) % 200 + noise(rng));
      p[2] = uint8_t(((x + y) / 20 + i * 3) % 200 + noise(rng));
    }
  }
  return rgb;
}

void write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void write_jpeg(const fs::path& path, const std::vector<uint8_t>& rgb, int width, int height) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  write_bytes(path, out, size);
  tjFree(out);
  tjDestroy(t);
}

void write_png(const fs::path& path, const std::vector<uint8_t>& rgb, int width, int height) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, uint32_t(width), uint32_t(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<uint8_t*>(&rgb[size_t(y) * width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_tiff(const fs::path& path, const std::vector<uint8_t>& rgb, int width, int height) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  for (int y = 0; y < height; ++y)
    TIFFWriteScanline(t, const_cast<uint8_t*>(&rgb[size_t(y) * width * 3]), uint32_t(y), 0);
  TIFFClose(t);
}

void write_webp(const fs::path& path, const std::vector<uint8_t>& rgb, int width, int height,
                bool lossless) {
  uint8_t* out = nullptr;
  size_t n = lossless ? WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out)
                      : WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out);
  write_bytes(path, out, n);
  WebPFree(out);
}

// `count` pictures written by every core at once.
std::vector<fs::path> make_pictures(const fs::path& dir, int count, const char* ext, int width,
                                    int height) {
  fs::create_directories(dir);
  std::vector<fs::path> files(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w)
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.%s", i, ext);
        files[size_t(i)] = dir / name;
        auto rgb = photo_pixels(i, width, height);
        if (std::strcmp(ext, "png") == 0)
          write_png(files[size_t(i)], rgb, width, height);
        else if (std::strcmp(ext, "tif") == 0)
          write_tiff(files[size_t(i)], rgb, width, height);
        else if (std::strcmp(ext, "webp") == 0)
          write_webp(files[size_t(i)], rgb, width, height, dir.filename() == "webp-lossless");
        else
          write_jpeg(files[size_t(i)], rgb, width, height);
      }
    });
  for (auto& w : workers) w.join();
  return files;
}

std::string uri_of(const fs::path& path) {
  std::string enc;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      enc.push_back(char(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  return "image://localhost/" + enc + "?mtime=bench";
}

// Converts every file through the scheme, `threads` requests at a time, into a fresh cache.
// Seconds; negative when a conversion failed.
double run_ours(const std::vector<fs::path>& files, const fs::path& data_dir, unsigned threads) {
  fs::remove_all(data_dir);
  korvo::AppHandle app{korvo::AppPaths{data_dir, {}}, {}};
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        auto r = korvo::image::handle_scheme_request(app, uri_of(files[i]));
        if (r.status != 200 && failed.fetch_add(1) == 0)
          std::fprintf(stderr, "korvo failed: %.*s\n", static_cast<int>(r.body.size()),
                       reinterpret_cast<const char*>(r.body.data()));
      }
    });
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed.load() ? -1 : seconds;
}

struct Child {
  pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// Waits for every child: true when all exited with 0; adds each one's peak resident KiB.
bool wait_all(const std::vector<Child>& children, long* peak_kib_sum = nullptr) {
  bool ok = true;
  for (const Child& c : children) {
    int status = 0;
    struct rusage ru {};
    if (c.pid < 0 || wait4(c.pid, &status, 0, &ru) < 0) {
      ok = false;
      continue;
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (peak_kib_sum) *peak_kib_sum += ru.ru_maxrss;
  }
  return ok;
}

std::string g_self;

// Files split over `processes` children, each given its share in one argument list.
// Seconds, negative when a child failed; `peak_kib` gets the sum of the children's peaks.
double run_processes(const std::vector<fs::path>& files, unsigned processes,
                     const std::function<std::vector<std::string>(unsigned)>& head,
                     long* peak_kib = nullptr) {
  auto start = Clock::now();
  std::vector<Child> children;
  for (unsigned p = 0; p < processes; ++p) {
    std::vector<std::string> args = head(p);
    for (size_t i = p; i < files.size(); i += processes) args.push_back(files[i].string());
    children.push_back(spawn(args));
  }
  long sum = 0;
  bool ok = wait_all(children, &sum);
  if (peak_kib) *peak_kib = sum;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -1;
}

fs::path g_work;

std::vector<std::string> vips_head(const std::string& out, bool one_thread) {
  std::vector<std::string> a = {"vipsthumbnail", "--size", "512"};
  if (one_thread) a.push_back("--vips-concurrency=1");
  a.push_back("-o");
  a.push_back(out + "/%s.jpg[Q=80]");
  return a;
}

// This program again, converting its arguments one after another through the scheme.
std::vector<std::string> ours_head(const std::string& data_dir) {
  return {g_self, "--convert", data_dir};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void report(const char* what, size_t n, double seconds) {
  if (seconds < 0) {
    std::printf("  %-46s  not available\n", what);
    return;
  }
  std::printf("  %-46s  %7.1f pictures/s  (%7.2f ms each)\n", what, n / seconds,
              1000.0 * seconds / n);
}

std::string version_of(const char* cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd, "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "not available" : out;
}

void print_load() {
  double l[3] = {};
  if (getloadavg(l, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", l[0], l[1], l[2]);
}

fs::path fresh(const std::string& name) {
  fs::path p = g_work / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// One-at-a-time and all-cores times of a set of pictures, interleaved run by run.
void compare_times(const std::vector<fs::path>& files, const char* kind) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> ours1, oursP1, vips1, oursN, oursPN, vipsN;
  for (int r = 0; r < g_runs; ++r) {
    ours1.push_back(run_ours(files, g_work / "d1", 1));
    oursP1.push_back(
        run_processes(files, 1, [&](unsigned) { return ours_head(fresh("p1").string()); }));
    vips1.push_back(
        run_processes(files, 1, [&](unsigned) { return vips_head(fresh("v1").string(), true); }));
    oursN.push_back(run_ours(files, g_work / "dN", cores));
    oursPN.push_back(run_processes(files, cores, [&](unsigned p) {
      return ours_head(fresh("pN" + std::to_string(p)).string());
    }));
    vipsN.push_back(run_processes(files, cores, [&](unsigned p) {
      return vips_head(fresh("vN" + std::to_string(p)).string(), false);
    }));
  }
  const size_t n = files.size();
  std::printf("%s, one at a time (medians of %d runs):\n", kind, g_runs);
  report("korvo, in process (image scheme)", n, median(ours1));
  report("korvo, whole process", n, median(oursP1));
  report("vipsthumbnail --vips-concurrency=1", n, median(vips1));
  std::printf("%s, all %u cores busy:\n", kind, cores);
  report("korvo, in process (a request per thread)", n, median(oursN));
  report("korvo, a process per core", n, median(oursPN));
  report("vipsthumbnail, a process per core", n, median(vipsN));
  std::printf("  time against vipsthumbnail (1.00x = as fast; lower is faster):\n");
  std::printf("    one at a time: in process %.2fx, whole process %.2fx\n",
              median(ours1) / median(vips1), median(oursP1) / median(vips1));
  std::printf("    all cores:     in process %.2fx, a process per core %.2fx\n",
              median(oursN) / median(vipsN), median(oursPN) / median(vipsN));
}

// Peak resident memory of one conversion and of eight at once, ours and vips's.
void compare_memory(const char* kind, const std::vector<fs::path>& files, const fs::path& tiny) {
  const unsigned at_once = 8;
  auto peak_of = [](const std::vector<std::string>& args) {
    long kib = 0;
    return wait_all({spawn(args)}, &kib) ? kib : -1;
  };
  std::vector<double> ours_base, vips_base, ours1, vips1, oursN, vipsN;
  const std::vector<fs::path> eight(files.begin(), files.begin() + at_once);
  for (int r = 0; r < g_runs; ++r) {
    ours_base.push_back(peak_of({g_self, "--convert", fresh("m0").string(), tiny.string()}));
    vips_base.push_back(peak_of(
        {"vipsthumbnail", "--size", "512", "-o", fresh("mv0").string() + "/%s.jpg[Q=80]", tiny}));
    ours1.push_back(peak_of({g_self, "--convert", fresh("m1").string(), files[0].string()}));
    vips1.push_back(peak_of({"vipsthumbnail", "--size", "512", "--vips-concurrency=1", "-o",
                             fresh("mv1").string() + "/%s.jpg[Q=80]", files[0].string()}));
    // Ours: one process, eight requests at once (the scheme's way). Vips: eight processes.
    std::vector<std::string> args = {g_self, "--convert-parallel", fresh("m8").string()};
    for (const auto& f : eight) args.push_back(f.string());
    oursN.push_back(peak_of(args));
    long sum = 0;
    run_processes(
        eight, at_once,
        [&](unsigned p) { return vips_head(fresh("mv8" + std::to_string(p)).string(), true); },
        &sum);
    vipsN.push_back(double(sum));
  }
  auto mib = [](double kib) { return kib / 1024.0; };
  const double ob = median(ours_base), vb = median(vips_base);
  std::printf(
      "%s, peak resident memory (medians of %d runs; in brackets less the start-up peak of "
      "a 16 x 16 picture):\n",
      kind, g_runs);
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "korvo, one conversion", mib(median(ours1)),
              mib(median(ours1) - ob));
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "vipsthumbnail, one conversion",
              mib(median(vips1)), mib(median(vips1) - vb));
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "korvo, 8 at once in one process",
              mib(median(oursN)), mib(median(oursN) - ob));
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "vipsthumbnail, 8 processes (sum)",
              mib(median(vipsN)), mib(median(vipsN) - at_once * vb));
  std::printf("  against vipsthumbnail: one %.2fx (%.2fx), eight %.2fx (%.2fx)\n",
              median(ours1) / median(vips1), (median(ours1) - ob) / (median(vips1) - vb),
              median(oursN) / median(vipsN), (median(oursN) - ob) / (median(vipsN) - at_once * vb));
}

void compare_video(const fs::path& video) {
  std::vector<double> ours, program, peer, peer_first;
  korvo::AppHandle app{korvo::AppPaths{g_work / "video-data", {}}, {}};
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int r = 0; r < 3 * g_runs; ++r) {
    fs::remove_all(g_work / "video-data");
    auto t0 = Clock::now();
    auto resp = korvo::image::handle_scheme_request(app, uri_of(video));
    ours.push_back(resp.status == 200 ? ms_since(t0) : -1);
    // The former way: the first frame from an ffmpeg child process (no encoding or cache).
    t0 = Clock::now();
    auto frame = korvo::video::extract_frame(video);
    program.push_back(frame.ok() ? ms_since(t0) : -1);
    const std::string out = (fresh("vt") / "t.jpg").string();
    t0 = Clock::now();
    bool ok =
        wait_all({spawn({"ffmpegthumbnailer", "-i", video.string(), "-o", out, "-s", "512"})});
    peer.push_back(ok ? ms_since(t0) : -1);
    t0 = Clock::now();
    ok = wait_all(
        {spawn({"ffmpegthumbnailer", "-i", video.string(), "-o", out, "-s", "512", "-t", "0"})});
    peer_first.push_back(ok ? ms_since(t0) : -1);
  }
  const double ratio = median(ours) / median(peer);
  std::printf("video thumbnail, 1080p H.264 (medians of %d interleaved runs):\n", 3 * g_runs);
  std::printf("  %-46s  %7.1f ms\n", "korvo (image scheme, FFmpeg libraries)", median(ours));
  std::printf("  %-46s  %7.1f ms\n", "the ffmpeg program's frame alone (former way)",
              median(program));
  std::printf("  %-46s  %7.1f ms\n", "ffmpegthumbnailer -s 512", median(peer));
  std::printf("  %-46s  %7.1f ms\n", "ffmpegthumbnailer -s 512 -t 0 (first frame)",
              median(peer_first));
  std::printf("  against ffmpegthumbnailer: %.2fx (goal <= 0.9: %s; first frame: %.2fx)\n", ratio,
              ratio <= 0.9 ? "holds" : "fails", median(ours) / median(peer_first));
}

// Peak resident memory of one video thumbnail: this program's scheme in a process of its own
// beside ffmpegthumbnailer's process, and each less its peak for a 16 x 16 video (start-up and
// decoder set-up).
void compare_video_memory(const fs::path& video, const fs::path& tiny_video) {
  auto peak_of = [](const std::vector<std::string>& args) {
    long kib = 0;
    return wait_all({spawn(args)}, &kib) ? kib : -1;
  };
  std::vector<double> ours, ours_base, peer, peer_base;
  for (int r = 0; r < g_runs; ++r) {
    ours_base.push_back(peak_of({g_self, "--convert", fresh("vm0").string(), tiny_video.string()}));
    ours.push_back(peak_of({g_self, "--convert", fresh("vm1").string(), video.string()}));
    const std::string out = (fresh("vmt") / "t.jpg").string();
    peer_base.push_back(
        peak_of({"ffmpegthumbnailer", "-i", tiny_video.string(), "-o", out, "-s", "512"}));
    peer.push_back(peak_of({"ffmpegthumbnailer", "-i", video.string(), "-o", out, "-s", "512"}));
  }
  auto mib = [](double kib) { return kib / 1024.0; };
  const double ratio = median(ours) / median(peer);
  std::printf(
      "video thumbnail, peak resident memory (medians of %d runs; in brackets less the "
      "peak for a 16 x 16 video):\n",
      g_runs);
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "korvo, one video", mib(median(ours)),
              mib(median(ours) - median(ours_base)));
  std::printf("  %-46s  %6.1f MiB  (%6.1f MiB)\n", "ffmpegthumbnailer -s 512", mib(median(peer)),
              mib(median(peer) - median(peer_base)));
  std::printf("  against ffmpegthumbnailer: %.2fx (goal <= 1.0: %s; less start-up %.2fx)\n", ratio,
              ratio <= 1.0 ? "holds" : "fails",
              (median(ours) - median(ours_base)) / (median(peer) - median(peer_base)));
}

// The child modes: convert the files given, one after another or all at once.
// One child's figures: wall and CPU seconds and peak resident MiB; wall is negative when it
// failed.
struct Measured {
  double wall = -1, cpu = 0, mib = 0;
};

Measured measure(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const Child c = spawn(args);
  int status = 0;
  struct rusage ru {};
  Measured m;
  if (c.pid < 0 || wait4(c.pid, &status, 0, &ru) < 0) return m;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.mib = double(ru.ru_maxrss) / 1024.0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) m.wall = wall;
  return m;
}

void compare_heic(const fs::path& heic) {
  struct Side {
    const char* what;
    std::function<std::vector<std::string>()> args;
    std::vector<double> wall, cpu, mib;
  };
  std::vector<Side> sides = {
      {"korvo, thumbnail",
       [&] {
         return std::vector<std::string>{g_self, "--convert", fresh("h1").string(), heic.string()};
       }},
      {"vipsthumbnail --size 512",
       [&] {
         return std::vector<std::string>{
             "vipsthumbnail", "--size", "512", "-o", fresh("hv1").string() + "/%s.jpg[Q=80]",
             heic.string()};
       }},
      {"korvo, full-size preview",
       [&] {
         return std::vector<std::string>{g_self, "--convert-full", fresh("h2").string(),
                                         heic.string()};
       }},
      {"vips copy to JPEG (Q=92)",
       [&] {
         return std::vector<std::string>{"vips", "copy", heic.string(),
                                         (fresh("hv2") / "full.jpg[Q=92]").string()};
       }},
  };
  for (int r = 0; r < g_runs; ++r)
    for (Side& side : sides) {
      const Measured m = measure(side.args());
      side.wall.push_back(m.wall);
      side.cpu.push_back(m.cpu);
      side.mib.push_back(m.mib);
    }
  std::printf("%s (%.1f MB), medians of %d runs:\n", heic.filename().c_str(),
              double(fs::file_size(heic)) / 1e6, g_runs);
  for (const Side& side : sides) {
    if (*std::min_element(side.wall.begin(), side.wall.end()) < 0) {
      std::printf("  %-28s  failed\n", side.what);
      continue;
    }
    std::printf("  %-28s  %7.2f s  %7.2f s CPU  %8.1f MiB peak\n", side.what, median(side.wall),
                median(side.cpu), median(side.mib));
  }
}

int convert_mode(int argc, char** argv, bool parallel, bool full = false) {
  korvo::AppHandle app{korvo::AppPaths{argv[2], {}}, {}};
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  for (int i = 3; i < argc; ++i) {
    auto one = [&app, &failed, full, path = fs::path(argv[i])] {
      const std::string uri = uri_of(path) + (full ? "&full=1" : "");
      if (korvo::image::handle_scheme_request(app, uri).status != 200) ++failed;
    };
    if (parallel)
      workers.emplace_back(one);
    else
      one();
  }
  for (auto& w : workers) w.join();
  return failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::strcmp(argv[1], "--convert") == 0) return convert_mode(argc, argv, false);
  if (argc >= 3 && std::strcmp(argv[1], "--convert-parallel") == 0)
    return convert_mode(argc, argv, true);
  if (argc >= 3 && std::strcmp(argv[1], "--convert-full") == 0)
    return convert_mode(argc, argv, false, true);
  if (argc >= 2 && std::strcmp(argv[1], "--heic") == 0) {
    fs::path heic = fs::path(KORVO_TOP) / "deps/test-images/heif/heif_special/200MP.heic";
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
        g_runs = std::max(1, std::atoi(argv[++i]));
      else
        heic = argv[i];
    }
    g_work = fs::temp_directory_path() / ("korvo-bench-heic-" + std::to_string(getpid()));
    fs::create_directories(g_work);
    print_load();
    compare_heic(heic);
    print_load();
    std::error_code ec;
    fs::remove_all(g_work, ec);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--runs") == 0) g_runs = std::max(1, std::atoi(argv[2]));
  if (argc == 6 && std::strcmp(argv[1], "--video-memory") == 0) {
    g_runs = std::max(1, std::atoi(argv[2]));
    g_work = argv[3];
    compare_video_memory(argv[4], argv[5]);
    return 0;
  }
  if (argc >= 7 && std::strcmp(argv[1], "--memory") == 0) {
    // A fresh process: a child's peak counts its parent's memory at the start (the peak of the
    // address space it was started from), so the children must come from a small one.
    g_runs = std::max(1, std::atoi(argv[2]));
    g_work = argv[3];
    std::vector<fs::path> files(argv + 6, argv + argc);
    compare_memory(argv[5], files, argv[4]);
    return 0;
  }

  bool video_only = false;
  for (int i = 1; i < argc; ++i) video_only = video_only || std::strcmp(argv[i], "--video") == 0;
  g_work = fs::temp_directory_path() / ("korvo-bench-thumbs-" + std::to_string(getpid()));
  fs::create_directories(g_work);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("peers: %s; %s; %u cores\n", version_of("vips --version 2>/dev/null").c_str(),
              version_of("ffmpegthumbnailer -v 2>&1 | head -n 1").c_str(), cores);
  print_load();

  std::vector<fs::path> jpegs, pngs, tiffs, webps, lossless;
  if (!video_only) {
    std::printf("writing pictures of %d x %d...\n", kWidth, kHeight);
    jpegs = make_pictures(g_work / "jpeg", 48, "jpg", kWidth, kHeight);
    pngs = make_pictures(g_work / "png", 16, "png", kWidth, kHeight);
    tiffs = make_pictures(g_work / "tiff", 16, "tif", kWidth, kHeight);
    webps = make_pictures(g_work / "webp", 16, "webp", kWidth, kHeight);
    lossless = make_pictures(g_work / "webp-lossless", 8, "webp", kWidth, kHeight);
  }
  auto tiny = make_pictures(g_work / "tiny", 1, "png", 16, 16);
  const fs::path video = g_work / "clip.mp4";
  bool have_video = wait_all({spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc2=size=1920x1080:rate=30", "-t", "10",
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", video.string()})});
  if (!video_only) {
    // Animated WebP: two frames of the test pattern from ffmpeg's encoder, eight copies.
    std::vector<fs::path> animated;
    fs::create_directories(g_work / "webp-animated");
    if (wait_all({spawn(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=2",
             "-frames:v", "2", "-c:v", "libwebp_anim", "-quality", "80", "-loop", "0",
             (g_work / "webp-animated" / "0.webp").string()})}))
      for (int i = 0; i < 8; ++i) {
        const fs::path copy = g_work / "webp-animated" / (std::to_string(i) + ".webp");
        if (i > 0) fs::copy_file(animated[0], copy);
        animated.push_back(copy);
      }
    auto mb_each = [](const std::vector<fs::path>& files) {
      uintmax_t b = 0;
      for (const auto& f : files) b += fs::file_size(f);
      return double(b) / double(files.size()) / 1e6;
    };
    std::printf(
        "%zu JPEG (%.1f MB each), %zu PNG (%.1f MB each), %zu TIFF (%.1f MB each), %zu WebP "
        "(%.1f MB each), %zu lossless WebP (%.1f MB each)\n",
        jpegs.size(), mb_each(jpegs), pngs.size(), mb_each(pngs), tiffs.size(), mb_each(tiffs),
        webps.size(), mb_each(webps), lossless.size(), mb_each(lossless));
    if (!animated.empty())
      std::printf("%zu animated WebP (%.1f MB each)\n", animated.size(), mb_each(animated));

    // Everything read once first, so no side pays for the disk.
    run_ours(jpegs, g_work / "warm", cores);
    run_ours(pngs, g_work / "warm", cores);
    run_ours(tiffs, g_work / "warm", cores);
    run_ours(webps, g_work / "warm", cores);
    run_ours(lossless, g_work / "warm", cores);
    run_ours(animated, g_work / "warm", cores);

    compare_times(jpegs, "JPEG 12 MP");
    print_load();
    compare_times(pngs, "PNG 12 MP");
    print_load();
    compare_times(tiffs, "TIFF 12 MP");
    print_load();
    compare_times(webps, "WebP 12 MP (lossy)");
    print_load();
    for (const auto& [kind, files] :
         {std::pair{"PNG", &pngs}, std::pair{"TIFF", &tiffs}, std::pair{"WebP (lossy)", &webps},
          std::pair{"WebP (lossless)", &lossless}, std::pair{"WebP (animated)", &animated}}) {
      if (files->empty()) {
        std::printf("%s: ffmpeg could not write the pictures\n", kind);
        continue;
      }
      std::vector<std::string> args = {
          g_self,           "--memory", std::to_string(g_runs), (g_work / "memory").string(),
          tiny[0].string(), kind};
      for (const auto& f : *files) args.push_back(f.string());
      std::fflush(stdout);
      wait_all({spawn(args, false)});
      print_load();
    }
  }
  const fs::path tiny_video = g_work / "tiny.mp4";
  if (have_video && wait_all({spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc2=size=16x16:rate=30", "-t", "1", "-pix_fmt",
                                     "yuv420p", "-c:v", "libx264", tiny_video.string()})})) {
    compare_video(video);
    std::fflush(stdout);
    wait_all({spawn({g_self, "--video-memory", std::to_string(g_runs), (g_work / "memory").string(),
                     video.string(), tiny_video.string()},
                    false)});
  } else
    std::printf("video thumbnail: ffmpeg could not write the test video\n");
  print_load();

  std::error_code ec;
  fs::remove_all(g_work, ec);
  return 0;
}
