// The face embedder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ai/face_box.h"
#include "ai/ort.h"
#include "ai/state.h"
#include "base/result.h"
#include "decode/picture.h"

namespace korvo::ai {

// The 112 x 112 crop of the face mapped onto the landmark template (black outside the picture).
Result<picture::Picture> align_face(const picture::Picture& pic, const FaceBbox& face);
// The unit-length embedding of the aligned face.
Result<std::vector<float>> face_embed(const ort::Session& session,
                                      std::span<const uint8_t> image_bytes, const FaceBbox& face);
// Its two halves: the embedder's input for one face of a decoded RGB picture, made without the
// model, and the embedding the model gives for it.
Result<ort::Value> face_input(const picture::Picture& rgb, const FaceBbox& face);
Result<std::vector<float>> embed_face_input(const ort::Session& session, const ort::Value& input);

CmdResult ai_face_embed(AiState& state, const std::string& model_id,
                        const std::vector<uint8_t>& image_bytes, const FaceBbox& face);  // heavy

}  // namespace korvo::ai
