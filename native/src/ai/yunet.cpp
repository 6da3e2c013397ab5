/*
 * Finds faces in an encoded image with a YuNet model and reports boxes and landmarks as fractions
 * of the source picture. The picture is decoded, fitted onto a square canvas, turned into a tensor
 * and run through the session; the raw outputs are then decoded per grid cell and thinned by
 * overlap. The scale and padding chosen while fitting travel with the tensor, because decoding
 * needs the same values to map canvas pixels back. Failures at decoding, tensor creation,
 * inference or output lookup come back as errors, while a picture without faces gives an empty
 * list.
 */
#include "ai/yunet.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ai/preprocess.h"
#include "ai/registry.h"
#include "decode/decode.h"
#include "decode/resample.h"

namespace korvo::ai {
namespace {

constexpr int kSide = 640;
// Canvas pixels per grid cell; each must divide kSide. 640 gives grids of 80, 40 and 20 cells a
// side.
constexpr int kStrides[] = {8, 16, 32};
constexpr float kScoreThreshold = 0.5f;
constexpr float kNmsThreshold = 0.3f;
constexpr int kLandmarks = 5;

// NaN fails both comparisons and comes back unchanged, which the score test and finite_box rely
// on; infinities become 0 or 1.
float clamp01(float v) {
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

struct Candidate {
  float score;
  FaceBbox box;
};

bool finite_box(const FaceBbox& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) || !std::isfinite(b.h))
    return false;
  for (const auto& [x, y] : b.landmarks)
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
  return true;
}

}  // namespace

// Scales by the tighter side and centres the result. For 1280x720 the scale is 0.5, the resized
// picture 640x360, pad_x 0 and pad_y 140.
Letterbox letterbox(const picture::Picture& pic) {
  Letterbox out;
  const float w = float(pic.width), h = float(pic.height);
  out.scale = std::min(float(kSide) / w, float(kSide) / h);
  const uint32_t nw = uint32_t(std::round(w * out.scale));
  const uint32_t nh = uint32_t(std::round(h * out.scale));
  // Whole-pixel padding, since it serves both as the copy offset and as the shift undone when
  // decoding. An odd gap rounds up and still fits: a height of 639 gets pad 1 and ends at row 640.
  out.pad_x = std::round(float(kSide - int(nw)) * 0.5f);
  out.pad_y = std::round(float(kSide - int(nh)) * 0.5f);
  out.canvas = picture::make(kSide, kSide, 3);
  std::fill(out.canvas.pixels.begin(), out.canvas.pixels.end(), uint8_t(0));
  // A very thin picture can round to nothing: 2000x1 scales by 0.32 to a height of 0. The canvas
  // then stays black.
  if (nw == 0 || nh == 0) return out;
  picture::Picture resized = (nw == pic.width && nh == pic.height)
                                 ? pic
                                 : resample::resize(pic, nw, nh, resample::Filter::Lanczos3);
  const size_t px = size_t(out.pad_x), py = size_t(out.pad_y);
  for (uint32_t y = 0; y < nh; ++y)
    std::memcpy(out.canvas.row(uint32_t(py + y)) + px * 3, resized.row(y), size_t(nw) * 3);
  return out;
}

Result<DetectorInput> detector_input(const picture::Picture& rgb) {
  DetectorInput in;
  in.lb = letterbox(rgb);
  // The size before fitting, which decoding divides by to get fractions.
  in.width = rgb.width;
  in.height = rgb.height;
  const int64_t shape[] = {1, 3, kSide, kSide};
  auto tensor = ort::Value::floats_written(
      shape, [&](std::span<float> values) { to_chw_bgr_float(in.lb.canvas, values); });
  if (!tensor) return err("Failed to create YuNet input tensor: " + tensor.error());
  in.tensor = std::move(*tensor);
  return in;
}

// The input must come from a successful detector_input, as its tensor is dereferenced unchecked.
Result<std::vector<FaceBbox>> detect_in(const ort::Session& session, const DetectorInput& in) {
  if (session.input_names().empty()) return err("YuNet inference failed: the model has no input");
  const ort::NamedInput inputs[] = {{session.input_names()[0], &*in.tensor}};
  // All outputs are fetched, then looked up by name, so a missing one is an extraction failure.
  const auto& names = session.output_names();
  auto outputs = session.run(inputs, names);
  if (!outputs) return err("YuNet inference failed: " + outputs.error());
  return faces_from_outputs(names, *outputs, in.lb, in.width, in.height);
}

Result<std::vector<FaceBbox>> detect_faces(const ort::Session& session,
                                           std::span<const uint8_t> image_bytes) {
  auto decoded = decode::decode_sniffed(image_bytes);
  if (!decoded) return err("Failed to decode image: " + decoded.error());
  // Converted to RGB first because letterbox copies three bytes per pixel.
  auto in = detector_input(picture::to_rgb(std::move(*decoded)));
  if (!in) return std::move(in).take_error();
  return detect_in(session, *in);
}

Result<std::vector<FaceBbox>> faces_from_outputs(std::span<const std::string> names,
                                                 std::span<const ort::Value> outputs,
                                                 const Letterbox& lb, uint32_t width,
                                                 uint32_t height) {
  const float W = float(width), H = float(height);
  std::vector<Candidate> candidates;
  for (const int t : kStrides) {
    const size_t n = size_t(kSide / t);
    const char* kinds[] = {"cls_", "obj_", "bbox_", "kps_"};
    const size_t per_cell[] = {1, 1, 4, 10};
    std::span<const float> data[4];
    for (int k = 0; k < 4; ++k) {
      const std::string name = kinds[k] + std::to_string(t);
      auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end())
        return err("Failed to extract " + name + ": the model has no such output");
      auto view = outputs[size_t(it - names.begin())].read_floats();
      if (!view) return err("Failed to extract " + name + ": " + view.error());
      // For stride 8, bbox_ needs 80 * 80 * 4 = 25600 values. This check keeps the unchecked
      // indexing below in bounds.
      const size_t need = n * n * per_cell[k];
      if (view->values.size() < need)
        return err("Failed to extract " + name + ": expected " + std::to_string(need) +
                   " values, got " + std::to_string(view->values.size()));
      data[k] = view->values;
    }
    const float ft = float(t);
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        const size_t i = r * n + c;
        // Geometric mean of the two scores: 0.9 and 0.4 give 0.6, which passes. Clamping first
        // keeps two negative values from multiplying into a positive score.
        const float score = std::sqrt(clamp01(data[0][i]) * clamp01(data[1][i]));
        // Written as "not at least" so a NaN score is dropped too.
        if (!(score >= kScoreThreshold)) continue;
        const float* bb = data[2].data() + 4 * i;
        // Centres are offsets from the cell's corner in stride units, sizes are logarithms. At
        // stride 16, column 10 with offset 0.5 gives cx 168, and a size value of 0 gives 16
        // pixels.
        const float cx = (float(c) + bb[0]) * ft, cy = (float(r) + bb[1]) * ft;
        const float bw = std::exp(bb[2]) * ft, bh = std::exp(bb[3]) * ft;
        FaceBbox box;
        // Undoes the letterbox in reverse: padding off, then scale, then source size. With
        // 1280x720, a top edge at canvas row 320 becomes (320 - 140) / 0.5 / 720 = 0.5.
        box.x = clamp01(((cx - bw * 0.5f) - lb.pad_x) / lb.scale / W);
        box.y = clamp01(((cy - bh * 0.5f) - lb.pad_y) / lb.scale / H);
        box.w = clamp01((bw / lb.scale) / W);
        box.h = clamp01((bh / lb.scale) / H);
        box.confidence = score;
        const float* kp = data[3].data() + 10 * i;
        for (int k = 0; k < kLandmarks; ++k)
          box.landmarks.emplace_back(
              clamp01(((float(c) + kp[2 * k]) * ft - lb.pad_x) / lb.scale / W),
              clamp01(((float(r) + kp[2 * k + 1]) * ft - lb.pad_y) / lb.scale / H));
        // NaN cannot travel as a JSON number, nor be stored as a face.
        if (!finite_box(box)) continue;
        candidates.push_back({score, std::move(box)});
      }
    }
  }

  // Best first, so a box can only be suppressed by one scoring at least as high. Stability keeps
  // ties in stride, row and column order, making the result repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<bool> suppressed(candidates.size(), false);
  std::vector<FaceBbox> kept;
  for (size_t ia = 0; ia < candidates.size(); ++ia) {
    if (suppressed[ia]) continue;
    const FaceBbox& a = candidates[ia].box;
    for (size_t ib = ia + 1; ib < candidates.size(); ++ib) {
      // A suppressed box never reaches the inner loop as `a`, so it cannot remove others.
      if (suppressed[ib]) continue;
      const FaceBbox& b = candidates[ib].box;
      const float left = std::max(a.x, b.x), top = std::max(a.y, b.y);
      const float right = std::min(a.x + a.w, b.x + b.w);
      const float bottom = std::min(a.y + a.h, b.y + b.h);
      const float inter = std::max(right - left, 0.0f) * std::max(bottom - top, 0.0f);
      const float uni = a.w * a.h + b.w * b.h - inter;
      // Two 0.2 by 0.2 boxes shifted by 0.1 along x share 0.02 of 0.06, about 0.33, so the weaker
      // goes. The first test avoids dividing zero by zero for boxes without area.
      if (uni > 0.0f && inter / uni > kNmsThreshold) suppressed[ib] = true;
    }
    kept.push_back(a);
  }
  return kept;
}

CmdResult ai_detect_faces(AiState& state, const std::string& model_id,
                          const std::vector<uint8_t>& image_bytes) {
  // The session is used only inside this callback, and the faces are turned into JSON before it
  // returns.
  return with_single_session(state, model_id, [&](ort::Session& session) -> CmdResult {
    auto faces = detect_faces(session, image_bytes);
    if (!faces) return std::move(faces).take_error();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : *faces) out.push_back(face_bbox_to_json(f));
    return out;
  });
}

}  // namespace korvo::ai
