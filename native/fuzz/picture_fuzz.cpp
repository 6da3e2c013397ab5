// libFuzzer target for the picture decoders: every decoder over the same bytes, in memory and
// through the file readers that decode while they read, plus the EXIF orientation that every
// thumbnail reads. Besides "no crash, no sanitizer report" it checks that a decoded picture has
// the pixels its size says and that a file and the same bytes in memory decode alike.
//
// Seeds are real files (the test-image folders); run by scripts/fuzz.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "decode/decode.h"
#include "decode/exif_container.h"

namespace {

namespace decode = korvo::decode;
using korvo::picture::Picture;

void check_shape(const Picture& p) {
  if (p.width == 0 || p.height == 0 || (p.channels != 1 && p.channels != 3) ||
      p.pixels.size() != p.stride() * p.height) {
    std::fprintf(stderr, "decoded picture of %u x %u x %u with %zu bytes\n", p.width, p.height,
                 p.channels, p.pixels.size());
    abort();
  }
}

template <class R>
void check(const R& r) {
  if (r) check_shape(*r);
}

// The bytes as a file: the memory file's path through /proc.
std::string as_file(std::span<const uint8_t> bytes) {
  static int fd = memfd_create("picture-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
    abort();
  return "/proc/self/fd/" + std::to_string(fd);
}

const char* extension(decode::Format f) {
  switch (f) {
    case decode::Format::Jpeg:
      return "jpg";
    case decode::Format::Png:
      return "png";
    case decode::Format::Gif:
      return "gif";
    case decode::Format::Webp:
      return "webp";
    case decode::Format::Tiff:
      return "tif";
    case decode::Format::Unknown:
      break;
  }
  return "";
}

bool is_heif(std::span<const uint8_t> b) {
  return b.size() >= 12 &&
         std::string_view(reinterpret_cast<const char*>(b.data()) + 4, 4) == "ftyp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)korvo::exif::read_orientation(data, size);
  if (is_heif(bytes)) {
    check(decode::decode_heif(bytes));
    return 0;
  }
  const decode::Format format = decode::format_from_content(bytes);
  // The decoder a file's extension picks need not match its content: the empty input and
  // unknown content go through every decoder.
  const decode::Format all[] = {decode::Format::Jpeg, decode::Format::Png, decode::Format::Gif,
                                decode::Format::Webp, decode::Format::Tiff};
  for (decode::Format f : all) {
    if (format != decode::Format::Unknown && f != format) continue;
    auto whole = decode::decode_as(f, bytes);
    check(whole);
    auto generic = decode::decode_generic(bytes, extension(f));
    check(generic);
    const std::string path = as_file(bytes);
    auto from_file = decode::decode_generic_file(path, extension(f));
    check(from_file);
    if (bool(from_file) != bool(generic) || (from_file && from_file->pixels != generic->pixels)) {
      std::fprintf(stderr, "file and memory decoding disagree (%s)\n", extension(f));
      abort();
    }
    if (f == decode::Format::Jpeg) {
      for (uint32_t scale : {2u, 8u}) check(decode::decode_jpeg_scaled(bytes, scale));
    }
    if (f == decode::Format::Webp) {
      auto scaled = decode::decode_webp_scaled(bytes, 3);
      if (scaled) check_shape(scaled->picture);
      auto file = decode::decode_webp_file(path, [](uint32_t, uint32_t) { return 3u; });
      if (file) check_shape(file->picture);
    }
  }
  return 0;
}
