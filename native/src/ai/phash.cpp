#include "ai/phash.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_phash(const std::vector<uint8_t>&) { return unavailable("ai_phash"); }

}  // namespace korvo::ai
