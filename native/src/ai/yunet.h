// The face detector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/face_box.h"
#include "ai/ort.h"
#include "ai/state.h"
#include "base/result.h"
#include "decode/picture.h"

namespace korvo::ai {

// The picture on the detector's black 640 x 640 canvas, with the scale and pads that placed it.
struct Letterbox {
  picture::Picture canvas;
  float scale = 1.0f, pad_x = 0.0f, pad_y = 0.0f;
};
Letterbox letterbox(const picture::Picture& pic);

// The faces in the detector's outputs, fetched under `names` (all the session's output names),
// for a width x height picture placed by `lb`: cell decoding, sort and suppression.
Result<std::vector<FaceBbox>> faces_from_outputs(std::span<const std::string> names,
                                                 std::span<const ort::Value> outputs,
                                                 const Letterbox& lb, uint32_t width,
                                                 uint32_t height);

// Every face of an encoded picture whose score reaches 0.5, best first, after suppression.
Result<std::vector<FaceBbox>> detect_faces(const ort::Session& session,
                                           std::span<const uint8_t> image_bytes);

// Its two halves: the detector's input for a decoded RGB picture, made without the model, and
// the faces the model finds in it.
struct DetectorInput {
  Letterbox lb;
  uint32_t width = 0, height = 0;
  std::optional<ort::Value> tensor;  // always set by detector_input
};
Result<DetectorInput> detector_input(const picture::Picture& rgb);
Result<std::vector<FaceBbox>> detect_in(const ort::Session& session, const DetectorInput& in);

CmdResult ai_detect_faces(AiState& state, const std::string& model_id,
                          const std::vector<uint8_t>& image_bytes);  // heavy

}  // namespace korvo::ai
