// EXIF extraction throughput: our reader beside the exiv2 and exiftool programs on the same files.
//
//   bench_exif_bench [FOLDER]
//
// Without a folder, a few hundred camera-sized JPEG photos with EXIF blocks are written to a
// temporary folder first. Our reader runs in this process, one file after another (as one
// `exif_extract` call each); each tool runs once over all files, so its start-up is shared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../native/tests/exif_fixtures.h"
#include "exif/exif.h"

namespace fs = std::filesystem;
namespace fx = korvo::test::exif;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kGeneratedPhotos = 300;

fx::Bytes photo_exif(int i) {
  fx::TiffSpec s = fx::sample_photo(i % 2 == 0, i % 3 ? "N" : "S", i % 5 ? "E" : "W");
  char date[32];
  std::snprintf(date, sizeof date, "2024:%02d:%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                i % 60, (i * 7) % 60);
  for (auto& e : s.exif->entries) {
    if (e.tag == 36867) e = fx::ascii(36867, date);
  }
  // Real cameras write far more than the fields we read: a maker note and thumbnail fields.
  s.exif->entries.push_back(fx::undefined(37500, std::string(6000, char('a' + i % 26))));
  for (uint16_t t = 41000; t < 41040; ++t) s.exif->entries.push_back(fx::short_(t, t));
  s.ifd1 = fx::Ifd{{fx::short_(259, 6), fx::long_(513, 0), fx::long_(514, 0)}};
  return fx::tiff(s);
}

// A 1600 x 1200 JPEG with busy content, the EXIF segment right after the start marker.
fx::Bytes photo(int i, std::mt19937& rng) {
  const int w = 1600, h = 1200;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::uniform_int_distribution<int> noise(0, 40);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t((x + i * 13) % 256 / 2 + noise(rng));
      p[1] = uint8_t((y + i * 7) % 256 / 2 + noise(rng));
      p[2] = uint8_t(((x ^ y) + i) % 256 / 2 + noise(rng));
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85, 0);
  tjDestroy(tj);
  fx::Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  fx::append(exif, photo_exif(i));
  fx::Bytes out(jpeg, jpeg + 2);
  fx::append(out, fx::jpeg_segment(0xE1, exif));
  out.insert(out.end(), jpeg + 2, jpeg + size);
  tjFree(jpeg);
  return out;
}

fs::path generate(const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937 rng(42);
  for (int i = 0; i < kGeneratedPhotos; ++i) {
    fx::Bytes b = photo(i, rng);
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  return dir;
}

std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

double ours(const std::vector<std::string>& files, int& with_date) {
  auto start = Clock::now();
  with_date = 0;
  for (const auto& f : files) {
    auto r = korvo::exif::exif_extract(korvo::grant::Folders{{"/"}, {}, false}, f);
    if (r.ok() && !(*r)["takenAt"].is_null()) ++with_date;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs the program over all files with its output thrown away; the wall time, or < 0 on failure.
double run_tool(std::vector<std::string> argv, const std::vector<std::string>& files) {
  argv.insert(argv.end(), files.begin(), files.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // exiv2 exits 1 when one file has no EXIF data, which is not a failure of the run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return seconds;
}

void report(const char* name, double seconds, size_t files) {
  if (seconds < 0) {
    std::printf("%-40s  failed or not installed\n", name);
    return;
  }
  std::printf("%-40s  %8.3f s  %10.0f files/s\n", name, seconds, double(files) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  fs::path generated;
  if (argc > 1) {
    dir = argv[1];
  } else {
    generated = fs::temp_directory_path() / ("korvo-exif-bench-" + std::to_string(getpid()));
    std::printf("writing %d JPEG photos to %s\n", kGeneratedPhotos, generated.c_str());
    dir = generate(generated);
  }
  auto files = list_files(dir);
  if (files.empty()) {
    std::fprintf(stderr, "no files in %s\n", dir.c_str());
    return 1;
  }
  std::printf("%zu files\n", files.size());

  int with_date = 0;
  (void)ours(files, with_date);  // warm the page cache
  double best = 1e9;
  for (int round = 0; round < 3; ++round) best = std::min(best, ours(files, with_date));
  report("korvo exif_extract (best of 3)", best, files.size());
  std::printf("%40s  %d of %zu with a capture date\n", "", with_date, files.size());

  if (on_path("exiv2")) {
    report("exiv2 -q -pe (one process)", run_tool({"exiv2", "-q", "-pe"}, files), files.size());
  } else {
    report("exiv2", -1, files.size());
  }
  if (on_path("exiftool")) {
    report("exiftool -fast -EXIF:all (one process)",
           run_tool({"exiftool", "-q", "-fast", "-EXIF:all"}, files), files.size());
  } else {
    report("exiftool", -1, files.size());
  }

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f (1, 5, 15 min)\n", load[0], load[1], load[2]);

  if (!generated.empty()) {
    std::error_code ec;
    fs::remove_all(generated, ec);
  }
  return 0;
}
