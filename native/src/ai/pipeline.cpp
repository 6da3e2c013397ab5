#include "ai/pipeline.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_process_photo(const AppHandle&, AiState&, TagEmbeddingsState&,
                           const ProcessPhotoArgs&) {
  return unavailable("ai_process_photo");
}

}  // namespace korvo::ai
