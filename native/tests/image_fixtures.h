// Small real picture files for the image tests, written with the same libraries the decoders
// use (and ffmpeg for videos).
#pragma once

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/picture.h"

namespace korvo::test {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<int, 3>;

// Builds encoded pictures in memory and gives tests the means to check what a decoder makes of
// them. A `Picture` from `solid` or `quadrants` goes through one of the encoders and comes back as
// `Bytes`, which `write_bytes` can put on disk; `pixel` and `near` then compare decoded colours
// with the constants here. Orientation is added as metadata and the stored pixels stay unturned.
// Where a library cannot write the wanted layout directly, the container bytes are assembled or
// patched by hand, with lengths, padding and checksums kept consistent. TIFF goes through a
// scratch file, and video is written straight to its path.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  // This also catches a file that did not open, since writing to such a stream leaves it in the
  // failed state.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty vector, not as an exception.
inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline picture::Picture solid(uint32_t w, uint32_t h, Rgb c) {
  picture::Picture p = picture::make(w, h, 3);
  // The pixels are filled as one flat run, which relies on rows of 3 bytes per pixel with no
  // padding between them.
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int k = 0; k < 3; ++k) p.pixels[3 * i + k] = uint8_t(c[k]);
  return p;
}

// Red top left, green top right, blue bottom left, white bottom right.
inline picture::Picture quadrants(uint32_t w, uint32_t h) {
  picture::Picture p = picture::make(w, h, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // With an odd size the extra column or row belongs to the right or bottom: at width 5 the
      // split is at 2, giving columns 0-1 and 2-4.
      bool right = x >= w / 2, bottom = y >= h / 2;
      Rgb c = !bottom ? (right ? kGreen : kRed) : (right ? kWhite : kBlue);
      for (int k = 0; k < 3; ++k) p.row(y)[size_t(x) * 3 + k] = uint8_t(c[k]);
    }
  return p;
}

// A one-channel picture gives its grey value three times, so it can be compared with the same
// `Rgb` constants. With more than three channels the rest are ignored.
inline Rgb pixel(const picture::Picture& p, uint32_t x, uint32_t y) {
  const uint8_t* s = p.row(y) + size_t(x) * p.channels;
  if (p.channels == 1) return {s[0], s[0], s[0]};
  return {s[0], s[1], s[2]};
}

// The tolerance is per channel and inclusive, leaving room for lossy coding: against `kRed`, (231,
// 24, 0) passes and (230, 0, 0) does not, being 25 off.
inline bool near(Rgb a, Rgb b, int tol = 24) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(a[k] - b[k]) > tol) return false;
  return true;
}

// --- EXIF ------------------------------------------------------------------------------------

// A TIFF block whose first directory holds only the Orientation tag (SHORT).
inline Bytes exif_tiff(uint16_t orientation, bool big_endian = false) {
  auto u16 = [&](Bytes& b, uint16_t v) {
    if (big_endian) {
      b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    } else {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
  };
  auto u32 = [&](Bytes& b, uint32_t v) {
    if (big_endian) {
      u16(b, uint16_t(v >> 16));
      u16(b, uint16_t(v));
    } else {
      u16(b, uint16_t(v));
      u16(b, uint16_t(v >> 16));
    }
  };
  Bytes b;
  // The two letters declare the byte order, so they must agree with what `u16` and `u32` write for
  // everything that follows.
  b.push_back(big_endian ? 'M' : 'I');
  b.push_back(big_endian ? 'M' : 'I');
  u16(b, 42);
  // Offset of the first directory, counted from the start of this block: 2 bytes of order mark, 2
  // of magic and 4 of this offset make 8.
  u32(b, 8);
  u16(b, 1);
  // The single 12-byte entry: tag 274 (Orientation), type 3 (SHORT), count 1, then a 4-byte value
  // field.
  u16(b, 274);
  u16(b, 3);
  u32(b, 1);
  // A SHORT sits at the front of the value field in either byte order, with the padding after it:
  // orientation 6 in big-endian is 00 06 00 00.
  u16(b, orientation);
  u16(b, 0);
  // A zero offset ends the chain of directories.
  u32(b, 0);
  return b;
}

inline Bytes with_app1(const Bytes& jpeg, const Bytes& tiff) {
  Bytes seg = {0xFF, 0xE1};
  // The segment length counts its own 2 bytes and the 6-byte Exif header but not the marker: a
  // 26-byte block gives 34, stored high byte first as 00 22. The field is 16 bits wide, so the
  // block may hold at most 65527 bytes.
  size_t len = 2 + 6 + tiff.size();
  seg.push_back(uint8_t(len >> 8));
  seg.push_back(uint8_t(len));
  const char exif[] = {'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), exif, exif + 6);
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  // The first two bytes are the start-of-image marker, which has to stay in front; the new segment
  // goes directly after it.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// --- JPEG ------------------------------------------------------------------------------------

inline Bytes jpeg_raw(const uint8_t* pixels, int w, int h, int pixel_format, int subsamp,
                      int quality) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. With `out` null the library allocates the buffer,
  // which is why it is released with `tjFree` after being copied.
  if (tjCompress2(t, pixels, w, 0, h, pixel_format, &out, &size, subsamp, quality, 0) != 0) {
    // The message is copied before the handle that holds it is destroyed.
    std::string why = tjGetErrorStr2(t);
    tjDestroy(t);
    throw std::runtime_error("jpeg encode: " + why);
  }
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return b;
}

inline Bytes jpeg_of(const picture::Picture& p, std::optional<uint16_t> orientation = {},
                     int quality = 90) {
  // Colour is stored as 4:2:0, which halves the chroma resolution both ways, so colours blur near
  // sharp edges and are best sampled well inside an area.
  Bytes b =
      p.channels == 1
          ? jpeg_raw(p.pixels.data(), int(p.width), int(p.height), TJPF_GRAY, TJSAMP_GRAY, quality)
          : jpeg_raw(p.pixels.data(), int(p.width), int(p.height), TJPF_RGB, TJSAMP_420, quality);
  return orientation ? with_app1(b, exif_tiff(*orientation)) : b;
}

// A CMYK JPEG as Adobe's applications write it: values inverted (255 = no ink).
inline Bytes cmyk_jpeg(int w, int h, std::array<int, 4> ink) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // Ink {0, 255, 0, 0}, pure magenta, is stored as 255, 0, 255, 255.
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int k = 0; k < 4; ++k) px[4 * i + k] = uint8_t(255 - ink[k]);
  return jpeg_raw(px.data(), w, h, TJPF_CMYK, TJSAMP_444, 95);
}

// Reads only the header and decodes no pixels; {-1, -1} stands for a header that could not be
// read.
inline std::pair<int, int> jpeg_size(const Bytes& b) {
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  int rc = tjDecompressHeader3(t, b.data(), b.size(), &w, &h, &ss, &cs);
  tjDestroy(t);
  if (rc != 0) return {-1, -1};
  return {w, h};
}

// --- PNG -------------------------------------------------------------------------------------

struct PngLayout {
  uint32_t width = 1, height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  // There must be `height` rows, each long enough for the width at this depth and colour type, as
  // libpng receives bare pointers without lengths. At 1 bit per pixel a row 10 wide takes 2 bytes.
  std::vector<Bytes> rows;         // raw rows as libpng expects them
  std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE
  std::optional<Bytes> exif;       // eXIf chunk content
};

inline void png_write_to_vector(png_structp png, png_bytep data, png_size_t n) {
  // The pointer is the one given to `png_set_write_fn`, here the output vector of `png_of`.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

inline Bytes png_of(const PngLayout& s) {
  Bytes out;
  std::vector<png_bytep> rows;
  // These point into the caller's layout without copying; the cast only satisfies libpng's
  // non-const signature.
  for (auto& r : s.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, where `setjmp` then returns non-zero; the
  // jump target must be set before the calls that can fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  png_set_write_fn(png, &out, png_write_to_vector, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette and EXIF have to be set before `png_write_info`, which writes the chunks that
  // precede the image data.
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (s.exif)
    png_set_eXIf_1(png, info, png_uint_32(s.exif->size()), const_cast<png_bytep>(s.exif->data()));
  png_write_info(png, info);
  // Takes full-width rows even for Adam7, as libpng runs the interlace passes itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline Bytes png_of(const picture::Picture& p) {
  PngLayout s;
  s.width = p.width;
  s.height = p.height;
  s.color_type = p.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
  for (uint32_t y = 0; y < p.height; ++y) s.rows.emplace_back(p.row(y), p.row(y) + p.stride());
  return png_of(s);
}

// --- GIF -------------------------------------------------------------------------------------

inline int gif_write_to_vector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  // giflib takes any count other than the one it asked for as a failed write.
  return n;
}

// Frames of one palette index each, on a logical screen of w x h.
inline Bytes gif_frames(int w, int h, const std::vector<Rgb>& frame_colors) {
  Bytes out;
  int e = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to_vector, &e);
  GifColorType colors[4] = {};
  // The palette has four entries, a power of two as GIF requires. A frame's number is also its
  // palette index below, so this serves up to four frames.
  for (size_t i = 0; i < frame_colors.size() && i < 4; ++i)
    colors[i] = {GifByteType(frame_colors[i][0]), GifByteType(frame_colors[i][1]),
                 GifByteType(frame_colors[i][2])};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // The version goes into the file header together with the screen descriptor, so it has to be
  // chosen before that is written.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (size_t f = 0; f < frame_colors.size(); ++f) {
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::fill(line.begin(), line.end(), GifPixelType(f));
    for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  }
  EGifCloseFile(gif, &e);
  GifFreeMapObject(map);
  return out;
}

// One interlaced frame of w x h: the top half red, the bottom half blue, and a transparent
// band (palette index 2) across the middle, rows written in the interlaced order.
inline Bytes gif_interlaced(int w, int h) {
  Bytes out;
  int e = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to_vector, &e);
  // The transparent entry is green, so a decoder that ignores transparency shows a colour found
  // nowhere else in the picture.
  GifColorType colors[4] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 2;
  GifByteType ext[4];
  size_t n = EGifGCBToExtension(&gcb, ext);
  // A graphics control extension applies to the image that follows it, so it has to come before
  // the image descriptor.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  EGifPutImageDesc(gif, 0, 0, w, h, true, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  // The four GIF passes: for 8 rows the order written is 0, 4, 2, 6, 1, 3, 5, 7. giflib stores
  // lines in the order given, so the loop does the reordering.
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < h; y += step[pass]) {
      // At height 10 rows 4 and 5 are transparent, rows 0-3 red and rows 6-9 blue.
      int index = y >= h * 2 / 5 && y < h * 3 / 5 ? 2 : y < h / 2 ? 0 : 1;
      std::fill(line.begin(), line.end(), GifPixelType(index));
      EGifPutLine(gif, line.data(), w);
    }
  EGifCloseFile(gif, &e);
  GifFreeMapObject(map);
  return out;
}

// --- WebP ------------------------------------------------------------------------------------

inline void put_le32(Bytes& b, uint32_t v) {
  // RIFF sizes are little-endian whatever the host: 10 becomes 0A 00 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct WebpOptions {
  bool lossless = false;
  size_t icc_bytes = 0;  // a colour profile chunk of this size before the picture
};

inline Bytes webp_of(const picture::Picture& p, std::optional<Bytes> exif = {},
                     WebpOptions opt = {}) {
  uint8_t* out = nullptr;
  // Both encoders read three bytes per pixel, so the picture has to be RGB, not grey.
  size_t n = opt.lossless ? WebPEncodeLosslessRGB(p.pixels.data(), int(p.width), int(p.height),
                                                  int(p.stride()), &out)
                          : WebPEncodeRGB(p.pixels.data(), int(p.width), int(p.height),
                                          int(p.stride()), 90, &out);
  Bytes simple(out, out + n);
  WebPFree(out);
  if (!exif && opt.icc_bytes == 0) return simple;
  // The extended layout: VP8X (with the ICC and EXIF flags), ICCP, the image chunk, then EXIF.
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // The payload is 1 byte of flags, 3 reserved, and 3 each for width and height.
  put_le32(body, 10);
  body.push_back(uint8_t((exif ? 0x08 : 0) | (opt.icc_bytes ? 0x20 : 0)));
  body.insert(body.end(), {0, 0, 0});
  // Dimensions are stored less one in 24 bits: a width of 256 is written as FF 00 00.
  for (uint32_t v : {p.width - 1, p.height - 1})
    for (int i = 0; i < 3; ++i) body.push_back(uint8_t(v >> (8 * i)));
  if (opt.icc_bytes) {
    body.insert(body.end(), {'I', 'C', 'C', 'P'});
    put_le32(body, uint32_t(opt.icc_bytes));
    // Chunks are padded to an even length while the size field keeps the real one: a 5-byte
    // profile declares 5 and occupies 6.
    body.insert(body.end(), opt.icc_bytes + (opt.icc_bytes & 1), uint8_t(0));
  }
  // Skips "RIFF", the file size and "WEBP", 4 bytes each, leaving the image chunk with its own
  // header and padding.
  body.insert(body.end(), simple.begin() + 12, simple.end());
  if (exif) {
    body.insert(body.end(), {'E', 'X', 'I', 'F'});
    put_le32(body, uint32_t(exif->size()));
    body.insert(body.end(), exif->begin(), exif->end());
    if (exif->size() & 1) body.push_back(0);
  }
  Bytes file = {'R', 'I', 'F', 'F'};
  // The RIFF size covers everything after itself, including the "WEBP" tag that `body` starts
  // with.
  put_le32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

inline void put_le24(Bytes& b, uint32_t v) {
  for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An animated WebP of w x h whose frames are the given colours, in order; the first frame is
// `first_w` x `first_h` at the top left when given (0: the whole canvas).
inline Bytes webp_animation(uint32_t w, uint32_t h, const std::vector<Rgb>& frames,
                            uint32_t first_w = 0, uint32_t first_h = 0) {
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.insert(body.end(), {0x02, 0, 0, 0});  // animation
  put_le24(body, w - 1);
  put_le24(body, h - 1);
  body.insert(body.end(), {'A', 'N', 'I', 'M'});
  // The six zero bytes are a 4-byte background colour and a 2-byte loop count, where 0 means
  // repeat without end.
  put_le32(body, 6);
  body.insert(body.end(), {0, 0, 0, 0, 0, 0});
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each side falls back on its own, so giving only `first_w` yields a narrower first frame of
    // full height. Later frames cover the whole canvas.
    const uint32_t fw = i == 0 && first_w ? first_w : w, fh = i == 0 && first_h ? first_h : h;
    Bytes simple = webp_of(solid(fw, fh, frames[i]));
    Bytes frame;
    // The frame header takes 16 bytes: x, y, width less one, height less one and a duration of 100
    // ms, 3 bytes each, then a flag byte. The image chunk cut from a still WebP follows it and
    // counts towards the frame's size.
    put_le24(frame, 0);
    put_le24(frame, 0);
    put_le24(frame, fw - 1);
    put_le24(frame, fh - 1);
    put_le24(frame, 100);
    frame.push_back(0x02);  // no blending
    frame.insert(frame.end(), simple.begin() + 12, simple.end());
    body.insert(body.end(), {'A', 'N', 'M', 'F'});
    put_le32(body, uint32_t(frame.size()));
    body.insert(body.end(), frame.begin(), frame.end());
    if (frame.size() & 1) body.push_back(0);
  }
  Bytes file = {'R', 'I', 'F', 'F'};
  put_le32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// --- TIFF ------------------------------------------------------------------------------------

inline Bytes tiff_of(const picture::Picture& p, const std::filesystem::path& scratch,
                     uint16_t orientation = 1, bool sixteen_bit = false) {
  // libtiff writes to a path here, so `scratch` is overwritten and stays on disk afterwards.
  TIFF* t = TIFFOpen(scratch.c_str(), "w");
  if (!t) throw std::runtime_error("cannot write TIFF");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  // Fixed at three samples per pixel, so the picture must be RGB; the rows are handed over as they
  // are.
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, sixteen_bit ? 16 : 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint16_t> wide(size_t(p.width) * 3);
  for (uint32_t y = 0; y < p.height; ++y) {
    if (sixteen_bit) {
      // Multiplying by 257 repeats the byte in both halves, so the full range is kept: 255 becomes
      // 65535 and 128 becomes 0x8080.
      for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t(p.row(y)[i] * 257);
      TIFFWriteScanline(t, wide.data(), y, 0);
    } else {
      TIFFWriteScanline(t, const_cast<uint8_t*>(p.row(y)), y, 0);
    }
  }
  // Closing writes out the last strip and the directory, so the file can only be read back after
  // this.
  TIFFClose(t);
  return read_bytes(scratch);
}

// --- HEIF ------------------------------------------------------------------------------------

inline heif_error heif_write_to_vector(heif_context*, const void* data, size_t n, void* user) {
  auto* out = static_cast<Bytes*>(user);
  auto* d = static_cast<const uint8_t*>(data);
  out->insert(out->end(), d, d + n);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// An HEVC-coded HEIF. `rotation` is stored as the container's transform; `exif` is attached
// as the image's EXIF block.
inline Bytes heic_of(const picture::Picture& p, heif_orientation rotation = heif_orientation_normal,
                     std::optional<Bytes> exif = {}) {
  heif_context* ctx = heif_context_alloc();
  heif_image* img = nullptr;
  heif_image_create(int(p.width), int(p.height), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                    &img);
  heif_image_add_plane(img, heif_channel_interleaved, int(p.width), int(p.height), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // The library picks the plane's stride, which may exceed the row's length, so rows are copied
  // one by one.
  for (uint32_t y = 0; y < p.height; ++y)
    std::memcpy(plane + size_t(y) * size_t(stride), p.row(y), p.stride());
  heif_encoder* enc = nullptr;
  heif_error e = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
  // HEVC encoding depends on how libheif was built and which plugins it finds, so having no
  // encoder is reported here with its message.
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string("heif encoder: ") + e.message);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = rotation;
  heif_image_handle* handle = nullptr;
  e = heif_context_encode_image(ctx, img, enc, options, &handle);
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string("heif encode: ") + e.message);
  // The EXIF block is attached to an encoded image, so this needs the handle from the encoding
  // step and has to precede the write.
  if (exif) heif_context_add_exif_metadata(ctx, handle, exif->data(), int(exif->size()));
  Bytes out;
  heif_writer writer{1, heif_write_to_vector};
  heif_context_write(ctx, &writer, &out);
  heif_encoding_options_free(options);
  heif_image_handle_release(handle);
  heif_encoder_release(enc);
  heif_image_release(img);
  heif_context_free(ctx);
  return out;
}

// --- Video -----------------------------------------------------------------------------------

// A short single-colour MP4 made by ffmpeg's own test source.
inline void make_mp4(const std::filesystem::path& out, const std::string& color, int w, int h) {
  // `-y` replaces an existing file without asking, and `-nostdin` keeps ffmpeg from reading the
  // test's input.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i color=c=" + color +
                    ":s=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":d=0.2 -pix_fmt yuv420p -y '" + out.string() + "'";
  // A missing ffmpeg ends here as well, since the shell then returns a non-zero status.
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("ffmpeg could not make " + out.string());
}

}  // namespace korvo::test

namespace korvo::test {

inline uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. This is the CRC-32 that PNG chunks carry.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header claims width x height but whose data is that of a 1 x 1 picture.
inline Bytes png_claiming(uint32_t width, uint32_t height) {
  Bytes tiny = png_of(solid(1, 1, kRed));
  Bytes b(tiny.begin(), tiny.begin() + 8 + 8 + 13 + 4);  // signature and IHDR
  // Width is at bytes 16-19 and height at 20-23, after the 8-byte signature and the chunk's length
  // and type. Both are big-endian: 256 is 00 00 01 00.
  for (int i = 0; i < 4; ++i) {
    b[16 + i] = uint8_t(width >> (8 * (3 - i)));
    b[20 + i] = uint8_t(height >> (8 * (3 - i)));
  }
  // The checksum covers the 4-byte type and 13 bytes of data, starting at byte 12, and is stored
  // at 29. Without a new one a decoder could reject the file for its checksum before looking at
  // the size.
  uint32_t crc = crc32_of(&b[12], 17);
  for (int i = 0; i < 4; ++i) b[29 + i] = uint8_t(crc >> (8 * (3 - i)));
  b.insert(b.end(), tiny.begin() + 33, tiny.end());  // IDAT and IEND as they were
  return b;
}

// The JPEG with its frame header's size replaced.
inline Bytes jpeg_claiming(Bytes jpeg, uint16_t width, uint16_t height) {
  // The search starts behind the start-of-image marker and stops early enough for the size fields
  // to lie inside the data.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker come 2 bytes of length and 1 of precision, then height before width, high
      // byte first: 1000 is 03 E8.
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  // Progressive JPEGs use another frame marker, so they end here too; the input has to be
  // baseline.
  throw std::runtime_error("no SOF0 marker");
}

}  // namespace korvo::test
