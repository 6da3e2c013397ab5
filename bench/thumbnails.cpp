// Thumbnail throughput: 512-pixel thumbnails of 12-megapixel JPEG photos through the image
// scheme's own path (request parsing, reduced-scale decoding, resampling, encoding and the cache
// write), beside `vipsthumbnail --size 512` on the same files in the same run.
//
//   bench_thumbnails [FOLDER]
//
// Without a folder, 200 photos of 4000 x 3000 with busy content are written to a temporary
// folder first. Both sides are timed one photo at a time and with every core busy: ours with
// one request per thread (the scheme's way), vipsthumbnail as one process per core over an
// equal share of the files. vipsthumbnail (Debian libvips-tools) also uses worker threads of its
// own inside each photo, so its "one at a time" figure has more than one core.
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kGeneratedPhotos = 200;
constexpr int kWidth = 4000, kHeight = 3000;

// Smooth gradients with fine noise and edges: about as costly to decode as a real photo.
std::vector<uint8_t> photo(int i, std::mt19937& rng) {
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  std::uniform_int_distribution<int> noise(0, 24);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
      bool edge = ((x + 7 * i) / 97 + y / 89) % 5 == 0;
      p[0] = uint8_t((x / 16 + i * 11) % 200 + noise(rng));
      p[1] = uint8_t(edge ? 230 : (y / 12) % 200 + noise(rng));
      p[2] = uint8_t(((x + y) / 20 + i * 3) % 200 + noise(rng));
    }
  }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

std::vector<fs::path> make_photos(const fs::path& dir) {
  std::vector<fs::path> files(kGeneratedPhotos);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w)
    workers.emplace_back([&] {
      std::mt19937 rng(12345 + next.load());
      for (int i; (i = next.fetch_add(1)) < kGeneratedPhotos;) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        files[size_t(i)] = dir / name;
        auto bytes = photo(i, rng);
        std::ofstream(files[size_t(i)], std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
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

// Seconds for every photo through the scheme, `threads` requests at a time.
double run_ours(const std::vector<fs::path>& files, const fs::path& data_dir, unsigned threads,
                int& failures) {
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
        if (r.status != 200) {
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "ours failed: %s\n", r.body.c_str());
        }
      }
    });
  for (auto& w : workers) w.join();
  failures = failed.load();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Seconds for vipsthumbnail over every photo, split over `processes`; negative when it fails.
double run_vips(const std::vector<fs::path>& files, const fs::path& out_dir, unsigned processes) {
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (unsigned p = 0; p < processes; ++p) {
    std::vector<std::string> args = {"vipsthumbnail", "--size", "512", "-o",
                                     (out_dir / "%s.jpg[Q=80]").string()};
    for (size_t i = p; i < files.size(); i += processes) args.push_back(files[i].string());
    pid_t pid = spawn(args);
    if (pid < 0) return -1;
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -1;
}

void report(const char* what, size_t n, double seconds) {
  if (seconds < 0) {
    std::printf("  %-34s  not available\n", what);
    return;
  }
  std::printf("  %-34s  %7.1f photos/s  (%6.2f ms per photo, %.2f s)\n", what, n / seconds,
              1000.0 * seconds / n, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / ("korvo-bench-thumbs-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::vector<fs::path> files;
  if (argc > 1) {
    for (const auto& e : fs::directory_iterator(argv[1])) {
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    std::printf("writing %d photos of %d x %d...\n", kGeneratedPhotos, kWidth, kHeight);
    fs::create_directories(work / "photos");
    files = make_photos(work / "photos");
  }
  if (files.empty()) {
    std::fprintf(stderr, "no JPEG files\n");
    return 1;
  }
  uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%zu JPEG photos, %.1f MB on average; %u cores\n", files.size(),
              double(bytes) / files.size() / 1e6, cores);

  // Both read the files once first, so neither pays for the disk.
  int failures = 0;
  run_ours(files, work / "warm", cores, failures);

  std::printf("one photo at a time:\n");
  double ours1 = run_ours(files, work / "data1", 1, failures);
  report("korvo (image scheme)", files.size(), failures ? -1 : ours1);
  double vips1 = run_vips(files, work / "vips1", 1);
  report("vipsthumbnail --size 512", files.size(), vips1);
  std::printf("all cores busy:\n");
  double oursN = run_ours(files, work / "dataN", cores, failures);
  report("korvo (image scheme)", files.size(), failures ? -1 : oursN);
  double vipsN = run_vips(files, work / "vipsN", cores);
  report("vipsthumbnail --size 512", files.size(), vipsN);
  if (vips1 > 0 && vipsN > 0)
    std::printf("speed against vipsthumbnail: %.2fx one at a time, %.2fx on all cores\n",
                vips1 / ours1, vipsN / oursN);

  std::error_code ec;
  fs::remove_all(work, ec);
  return failures ? 1 : 0;
}
