/*
 * Decodes WebP bytes or files into RGB pictures, at full size or at 1/shrink through libwebp's
 * scaler. The file path reads a first piece, takes the header from it and asks the caller for a
 * shrink; it then either feeds a lossy still to the incremental decoder or reads the rest and
 * joins the route used for bytes in memory. The reduced routes share one setup step that allocates
 * the picture and points the decoder at its pixels, so that picture must stay alive until decoding
 * ends. The size probe stands apart: it reads the first 30 bytes by hand, without libwebp.
 */
#include "decode/webp.h"

#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/handles.h"
#include "base/os_error.h"
#include "decode/common.h"

namespace korvo::decode {

using picture::Picture;

namespace {

std::string webp_status(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "unknown error";
  }
}

using AnimDecoder = CHandle<WebPAnimDecoder, WebPAnimDecoderDelete>;

// Composes the first frame onto the animation's canvas, so a frame smaller than the canvas still
// gives a canvas-sized picture.
Result<Picture> decode_webp_first_frame(std::span<const uint8_t> bytes) {
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return err("WebP decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  AnimDecoder dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return err("invalid animated WebP");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return err("invalid animated WebP");
  if (Status s = check_budget(info.canvas_width, info.canvas_height); !s)
    return std::move(s).take_error();
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return err("bitstream error");
  auto pic = allocate(info.canvas_width, info.canvas_height, 3);
  if (!pic) return pic;
  // `frame` points into memory owned by `dec`, so the pixels are copied out before it is
  // destroyed. The cast comes before the multiplication because a product of two 32-bit sides
  // could wrap.
  drop_alpha(frame, 4, pic->pixels.data(), size_t(info.canvas_width) * info.canvas_height);
  return pic;
}

}  // namespace

Result<Picture> decode_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return err(webp_status(st));
  // libwebp's simple decoding calls handle stills only, so an animation has to take the other
  // route.
  if (f.has_animation) return decode_webp_first_frame(bytes);
  if (Status s = check_budget(uint32_t(f.width), uint32_t(f.height)); !s)
    return std::move(s).take_error();
  auto pic = allocate(uint32_t(f.width), uint32_t(f.height), 3);
  if (!pic) return pic;
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), pic->pixels.data(), pic->pixels.size(),
                         int(pic->stride())))
    return err("bitstream error");
  return pic;
}

namespace {

struct WebpHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  bool animated = false;
  bool lossy = false;
};

Result<WebpHeader> webp_header(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return err(webp_status(st));
  // libwebp reports format 1 for lossy, 2 for lossless and 0 for mixed or undefined, so `lossy` is
  // set for 1 alone.
  return WebpHeader{uint32_t(f.width), uint32_t(f.height), f.has_animation != 0, f.format == 1};
}

// The picture a still WebP is decoded into at 1/shrink (shrink > 1), with `config` set to
// write it there through the decoder's scaler.
Result<Picture> prepare_scaled_webp(const WebpHeader& hd, uint32_t shrink,
                                    WebPDecoderConfig& config) {
  // The budget is checked against the full size, although only the reduced picture is allocated
  // here.
  if (Status s = check_budget(hd.width, hd.height); !s) return std::move(s).take_error();
  if (!WebPInitDecoderConfig(&config)) return err("WebP decoder version mismatch");
  // With sides rounded up, 1001 x 600 at shrink 4 gives 251 x 150.
  auto pic = allocate(scaled_side(hd.width, shrink), scaled_side(hd.height, shrink), 3);
  if (!pic) return pic;
  config.options.use_scaling = 1;
  config.options.scaled_width = int(pic->width);
  config.options.scaled_height = int(pic->height);
  config.output.colorspace = MODE_RGB;
  // The decoder writes straight into the picture and neither allocates nor frees the output.
  // `config` keeps a raw pointer to the pixels, so they must not be reallocated before decoding is
  // done.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pic->pixels.data();
  config.output.u.RGBA.stride = int(pic->stride());
  config.output.u.RGBA.size = pic->pixels.size();
  return pic;
}

using Demuxer = CHandle<WebPDemuxer, WebPDemuxDelete>;

// An animation's first frame at 1/shrink through the still decoder's scaler, when that frame
// alone is what the animation first shows: it covers the canvas and has no transparency, so
// nothing of the empty canvas shows through. Nothing otherwise: the whole path composes it.
std::optional<Result<Picture>> decode_webp_first_frame_scaled(std::span<const uint8_t> bytes,
                                                              const WebpHeader& hd,
                                                              uint32_t shrink) {
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demux(WebPDemux(&data));
  if (!demux) return std::nullopt;
  WebPIterator frame;
  // The demuxer counts frames from 1; 0 would ask for the last one.
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
  // On an 800 x 600 canvas, a 400 x 600 frame at the origin fails this test, since the other half
  // of the canvas would show beside it.
  const bool alone = frame.x_offset == 0 && frame.y_offset == 0 &&
                     uint32_t(frame.width) == hd.width && uint32_t(frame.height) == hd.height &&
                     !frame.has_alpha;
  const WebPData bitstream = frame.fragment;  // within `bytes`
  // Released before the test so that both outcomes free the iterator, and while the demuxer still
  // exists. The fragment stays valid because it points into the caller's bytes.
  WebPDemuxReleaseIterator(&frame);
  if (!alone) return std::nullopt;
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  // From here on a failure is returned as an error inside the optional. Only an empty optional
  // sends the caller to the composed frame.
  if (!pic) return pic;
  if (WebPDecode(bitstream.bytes, bitstream.size, &config) != VP8_STATUS_OK)
    return err("bitstream error");
  return pic;
}

// Picks the route for bytes held in full. The shrink in the result is the one applied, which can
// differ from the one asked for, so callers must read it from there.
Result<ScaledPicture> decode_webp_whole(std::span<const uint8_t> bytes, const WebpHeader& hd,
                                        uint32_t shrink) {
  if (shrink > 1 && hd.animated) {
    if (auto first = decode_webp_first_frame_scaled(bytes, hd, shrink)) {
      if (!*first) return std::move(*first).take_error();
      return ScaledPicture{std::move(**first), shrink};
    }
  }
  // An animation reaches this point when its first frame cannot be scaled alone: asked for shrink
  // 4, it comes back at full size with shrink 1. A shrink of 0 also means full size.
  if (shrink <= 1 || hd.animated) {
    auto pic = decode_webp(bytes);
    if (!pic) return std::move(pic).take_error();
    return ScaledPicture{std::move(*pic), 1};
  }
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  if (!pic) return std::move(pic).take_error();
  if (WebPDecode(bytes.data(), bytes.size(), &config) != VP8_STATUS_OK)
    return err("bitstream error");
  return ScaledPicture{std::move(*pic), shrink};
}

using WebpIncremental = CHandle<WebPIDecoder, WebPIDelete>;

// A lossy WebP fed to the decoder piece by piece as the file is read; `piece` holds the first
// bytes read and is the buffer for the rest.
Result<ScaledPicture> decode_webp_pieces(int fd, std::vector<uint8_t>& piece, size_t first,
                                         const WebpHeader& hd, uint32_t shrink) {
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  if (!pic) return std::move(pic).take_error();
  // Starts without data; `config` carries the output settings. `config` and `pic` are declared
  // before `dec`, so they are destroyed after the decoder that uses them.
  WebpIncremental dec(WebPIDecode(nullptr, 0, &config));
  if (!dec) return err("out of memory");
  // The append call copies what it is given, which is why `piece` can be overwritten by the next
  // read.
  VP8StatusCode st = WebPIAppend(dec.get(), piece.data(), first);
  uint64_t total = first;
  // Suspended means that the decoder wants more bytes. The loop ends as soon as the picture is
  // complete or broken, so chunks after the picture need not be read.
  while (st == VP8_STATUS_SUSPENDED) {
    ssize_t n = read_some(fd, piece.data(), piece.size());
    if (n < 0) return err(os_error(errno));
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows during decoding is stopped at the limit
    // too.
    if ((total += uint64_t(n)) > kMaxFileBytes)
      return err("the file exceeds the limit of " + std::to_string(kMaxFileBytes) + " bytes");
    st = WebPIAppend(dec.get(), piece.data(), size_t(n));
  }
  // A file that ends early fails as it does in one piece.
  if (st != VP8_STATUS_OK) return err("bitstream error");
  return ScaledPicture{std::move(*pic), shrink};
}

}  // namespace

Result<ScaledPicture> decode_webp_scaled(std::span<const uint8_t> bytes, uint32_t shrink) {
  auto hd = webp_header(bytes);
  if (!hd) return std::move(hd).take_error();
  return decode_webp_whole(bytes, *hd, shrink);
}

Result<ScaledPicture> decode_webp_file(
    const std::filesystem::path& path,
    const std::function<uint32_t(uint32_t, uint32_t)>& pick_shrink) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  const int fd = opened->fd.get();
  std::vector<uint8_t> data(size_t(std::min<uint64_t>(opened->size, 1 << 16)));
  size_t got = 0;
  // A single read may return fewer bytes than asked, so it repeats until the piece is full or the
  // file ends.
  while (got < data.size()) {
    ssize_t n = read_some(fd, data.data() + got, data.size() - got);
    if (n < 0) return err(os_error(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  data.resize(got);
  auto hd = webp_header(data);
  // Chunks before the picture's own (a large colour profile, say) need more than the first
  // piece: the header is then read from the whole file.
  if (!hd && got == (1 << 16)) {
    // The rest is appended after the first piece, so the header is parsed again from the start of
    // the file.
    data.reserve(size_t(opened->size));
    if (Status s = read_to_end(fd, data); !s) return std::move(s).take_error();
    hd = webp_header(data);
  }
  if (!hd) return std::move(hd).take_error();
  // A shrink of 0 from the callback counts as 1.
  const uint32_t shrink = std::max(1u, pick_shrink(hd->width, hd->height));
  // `data.size() == got` means that the rest of the file is still unread. Once the header has
  // needed the whole file, nothing is left to feed piece by piece.
  if (hd->lossy && !hd->animated && shrink > 1 && data.size() == got) {
    // A small file got a buffer of its own size. Growing it to 64 KiB keeps the first `got` bytes
    // and gives the later reads a full piece.
    data.resize(1 << 16);
    return decode_webp_pieces(fd, data, got, *hd, shrink);
  }
  data.reserve(size_t(opened->size));
  // If the file was already read whole for the header, this finds its end and adds nothing.
  if (Status s = read_to_end(fd, data); !s) return std::move(s).take_error();
  return decode_webp_whole(data, *hd, shrink);
}

std::optional<PictureSize> webp_header_size(exif::ByteReader& in) {
  uint8_t h[30] = {};  // the RIFF header, the first chunk's type and length, its first 10 bytes
  const size_t got = size_t(std::min<uint64_t>(in.size(), sizeof h));
  // Below 20 bytes the first chunk's type and length are incomplete. Each branch below then checks
  // that it has enough payload.
  if (got < 20 || !in.read_at(0, h, got)) return std::nullopt;
  const uint8_t* d = h + 20;
  const size_t data = got - 20;
  auto le24 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); };
  std::optional<PictureSize> size;
  if (std::memcmp(h + 12, "VP8X", 4) == 0 && data >= 10) {
    // The extended header stores each canvas side minus one in 24 bits, low byte first: 7F 07 00
    // is 1919, so the side is 1920.
    size = PictureSize{le24(d + 4) + 1, le24(d + 7) + 1};
  } else if (std::memcmp(h + 12, "VP8L", 4) == 0 && data >= 5) {
    // 0x2F is the signature byte that opens a lossless bitstream.
    if (d[0] != 0x2F) return std::nullopt;
    const uint32_t bits = exif::le32(d + 1);
    // Two 14-bit fields, width first, each stored minus one: 0x00BFC3FF holds 1023 and 767, giving
    // 1024 x 768. The mask drops the flag and version bits above the height.
    size = PictureSize{(bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1};
  } else if (std::memcmp(h + 12, "VP8 ", 4) == 0 && data >= 10) {
    // A key frame: its start code, then 14-bit sides (the top two bits are the scaling).
    if ((d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
    // These sides are stored as they are, without the minus one: bytes 80 47 make 0x4780, and the
    // mask leaves 0x780, or 1920.
    size = PictureSize{uint32_t(d[6] | d[7] << 8) & 0x3FFF, uint32_t(d[8] | d[9] << 8) & 0x3FFF};
  }
  // Rejects a first chunk of another type or with too little payload, and the zero sides that a
  // lossy frame header can state.
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  return size;
}

}  // namespace korvo::decode
