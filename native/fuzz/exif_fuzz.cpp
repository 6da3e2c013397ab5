// libFuzzer target for the EXIF reader. Besides "no crash, no sanitizer report" it checks two
// invariants: the reply always serialises as strict UTF-8 JSON, and reading through the file
// reader's buffer gives the same answer as reading from memory.
//
// Built with the native project and run by `scripts/fuzz exif`. With KORVO_EXIF_SEEDS set to a
// folder, start-up writes the hand-assembled sample photo in every container there as the seed
// corpus.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exif/exif.h"
#include "exif_fixtures.h"

namespace {

namespace fx = korvo::test::exif;

void write_seed(const std::filesystem::path& dir, const char* name, const fx::Bytes& b) {
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const fx::Bytes le = fx::tiff(fx::sample_photo(true));
  const fx::Bytes be = fx::tiff(fx::sample_photo(false, "S", "W"));
  write_seed(dir, "sample.tif", le);
  write_seed(dir, "sample-be.tif", be);
  write_seed(dir, "sample.jpg", fx::jpeg(le));
  write_seed(dir, "sample.png", fx::png(be));
  write_seed(dir, "sample.webp", fx::webp(le));
  write_seed(dir, "sample.heic", fx::heif(be));
  write_seed(dir, "sample-idat.heic", fx::heif(le, {.in_idat = true, .infe_version = 3}));
  write_seed(dir, "sample-split.heic", fx::heif(le, {.split_at = 33}));
}

int memory_file() {
  static int fd = memfd_create("exif-fuzz", MFD_CLOEXEC);
  return fd;
}

std::string file_answer(const uint8_t* data, size_t size) {
  int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();
  auto in = korvo::exif::FileReader::open("/proc/self/fd/" + std::to_string(fd));
  if (!in) abort();
  return korvo::exif::to_json(korvo::exif::parse_exif(*in)).dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("KORVO_EXIF_SEEDS")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::exif;
  // dump() without an error handler throws on invalid UTF-8: that would be a finding.
  const std::string from_memory = to_json(parse_exif(data, size)).dump();
  if (file_answer(data, size) != from_memory) {
    std::fprintf(stderr, "file and memory readers disagree\n");
    abort();
  }
  (void)read_orientation(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)normalize_exif_datetime(text);
  (void)parse_offset_to_minutes(text);
  return 0;
}
