/*
 * Turns one detected face into a unit-length embedding. The face's five landmarks give a rotation,
 * scale and shift onto a fixed template, the picture is sampled through the inverse of that
 * mapping into a small upright crop, and the crop's planes become the model's input. Preparing the
 * input needs no session, so it can be done apart from the inference; the bytes-to-embedding route
 * simply runs the two halves in turn.
 */
#include "ai/sface.h"

#include <algorithm>
#include <cmath>

#include "ai/preprocess.h"
#include "ai/registry.h"
#include "decode/decode.h"

namespace korvo::ai {
namespace {

constexpr int kCrop = 112;
// Target positions in crop pixels, x then y. They are paired with the face's landmarks by index,
// so both must list the same points in the same order.
constexpr double kTemplate[5][2] = {{38.2946, 51.6963},
                                    {73.5318, 51.5014},
                                    {56.0252, 71.7366},
                                    {41.5493, 92.3655},
                                    {70.7299, 92.2041}};

}  // namespace

Result<picture::Picture> align_face(const picture::Picture& pic, const FaceBbox& face) {
  if (face.landmarks.size() < 5)
    return err("SFace requires 5 landmarks, got " + std::to_string(face.landmarks.size()));
  const double W = double(pic.width), H = double(pic.height);
  double p[5][2];
  for (int i = 0; i < 5; ++i) {
    // Landmarks are stored as fractions of the picture's size: 0.25 in a picture 800 wide is pixel
    // 200.
    p[i][0] = double(face.landmarks[size_t(i)].first) * W;
    p[i][1] = double(face.landmarks[size_t(i)].second) * H;
  }
  double mx = 0, my = 0, ux = 0, uy = 0;
  for (int i = 0; i < 5; ++i) {
    mx += p[i][0];
    my += p[i][1];
    ux += kTemplate[i][0];
    uy += kTemplate[i][1];
  }
  mx /= 5.0;
  my /= 5.0;
  ux /= 5.0;
  uy /= 5.0;
  // Least-squares fit of u = a*x - b*y + tx, v = b*x + a*y + ty on centred points. If the face is
  // the template at twice its size and unrotated, S is four times the template's spread, na twice
  // and nb zero, so a = 0.5 and b = 0. This form cannot mirror the face.
  double S = 0, na = 0, nb = 0;
  for (int i = 0; i < 5; ++i) {
    const double sx = p[i][0] - mx, sy = p[i][1] - my;
    const double dx = kTemplate[i][0] - ux, dy = kTemplate[i][1] - uy;
    S += sx * sx + sy * sy;
    na += dx * sx + dy * sy;
    nb += dy * sx - dx * sy;
  }
  // S is the landmarks' squared spread about their mean and the divisor below, so coinciding
  // points have to stop here.
  if (S < 1e-12) return err("Degenerate source landmarks (all coincident)");
  const double a = na / S, b = nb / S;
  // The shift is chosen so that the mean of the landmarks lands exactly on the mean of the
  // template.
  const double tx = ux - a * mx + b * my;
  const double ty = uy - b * mx - a * my;

  picture::Picture crop = picture::make(kCrop, kCrop, 3);
  std::fill(crop.pixels.begin(), crop.pixels.end(), uint8_t(0));
  const double det = a * a + b * b;
  // A mapping that shrinks everything to a point has no inverse; the crop is returned all black,
  // as a success.
  if (det < 1e-12) return crop;
  const double k = 1.0 / det;
  for (int v = 0; v < kCrop; ++v) {
    for (int u = 0; u < kCrop; ++u) {
      // Goes from crop pixel back to picture position, so each crop pixel is computed once and no
      // holes appear.
      const double sx = k * (a * (u - tx) + b * (v - ty));
      const double sy = k * (a * (v - ty) - b * (u - tx));
      // Tested before any conversion: NaN or huge positions fail it.
      if (!(sx >= 0.0 && sx < W - 1.0 && sy >= 0.0 && sy < H - 1.0)) continue;
      const uint32_t x0 = uint32_t(std::floor(sx)), y0 = uint32_t(std::floor(sy));
      const uint32_t x1 = std::min(x0 + 1, pic.width - 1), y1 = std::min(y0 + 1, pic.height - 1);
      const double fx = sx - x0, fy = sy - y0;
      // The offsets assume three bytes per pixel, so `pic` must already be RGB.
      const uint8_t* p00 = pic.row(y0) + size_t(x0) * 3;
      const uint8_t* p10 = pic.row(y0) + size_t(x1) * 3;
      const uint8_t* p01 = pic.row(y1) + size_t(x0) * 3;
      const uint8_t* p11 = pic.row(y1) + size_t(x1) * 3;
      uint8_t* out = crop.row(uint32_t(v)) + size_t(u) * 3;
      for (int c = 0; c < 3; ++c) {
        // Bilinear weights that sum to 1: with fx = 0.25 and fy = 0.5 they are 0.375, 0.125, 0.375
        // and 0.125.
        const double value = (1 - fx) * (1 - fy) * p00[c] + fx * (1 - fy) * p10[c] +
                             (1 - fx) * fy * p01[c] + fx * fy * p11[c];
        out[c] = uint8_t(std::clamp(std::round(value), 0.0, 255.0));
      }
    }
  }
  return crop;
}

Result<ort::Value> face_input(const picture::Picture& rgb, const FaceBbox& face) {
  auto crop = align_face(rgb, face);
  if (!crop) return std::move(crop).take_error();
  const int64_t shape[] = {1, 3, kCrop, kCrop};
  // The callback fills 3 * 112 * 112 = 37632 values, kept in the range 0 to 255 with no mean or
  // scale applied.
  auto tensor = ort::Value::floats_written(
      shape, [&](std::span<float> values) { to_chw_float(*crop, values); });
  if (!tensor) return err("Failed to create SFace input tensor: " + tensor.error());
  return tensor;
}

Result<std::vector<float>> face_embed(const ort::Session& session,
                                      std::span<const uint8_t> image_bytes, const FaceBbox& face) {
  auto decoded = decode::decode_sniffed(image_bytes);
  if (!decoded) return err("Failed to decode image: " + decoded.error());
  auto input = face_input(picture::to_rgb(std::move(*decoded)), face);
  if (!input) return std::move(input).take_error();
  return embed_face_input(session, *input);
}

Result<std::vector<float>> embed_face_input(const ort::Session& session, const ort::Value& input) {
  if (session.input_names().empty()) return err("SFace inference failed: the model has no input");
  // The input's name is taken from the model itself, so differently named exports work.
  const ort::NamedInput inputs[] = {{session.input_names()[0], &input}};
  auto outputs = session.run(inputs);
  if (!outputs) return err("SFace inference failed: " + outputs.error());
  if (outputs->empty()) return err("Failed to extract SFace embedding: the model has no output");
  auto view = (*outputs)[0].read_floats();
  if (!view) return err("Failed to extract SFace embedding: " + view.error());
  std::vector<float> embedding(view->values.begin(), view->values.end());
  l2_normalize(embedding);
  return embedding;
}

CmdResult ai_face_embed(AiState& state, const std::string& model_id,
                        const std::vector<uint8_t>& image_bytes, const FaceBbox& face) {
  // The whole callback runs under the model's lock, so decoding and aligning also keep other users
  // of this model waiting.
  return with_single_session(state, model_id, [&](ort::Session& session) -> CmdResult {
    auto embedding = face_embed(session, image_bytes, face);
    if (!embedding) return std::move(embedding).take_error();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (float v : *embedding) out.push_back(v);
    return out;
  });
}

}  // namespace korvo::ai
