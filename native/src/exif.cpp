#include "exif.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::exif {

CmdResult exif_extract(const std::string&) { return unavailable("exif_extract"); }

CmdResult exif_extract_bytes(const std::vector<uint8_t>&) { return unavailable("exif_extract_bytes"); }

}  // namespace korvo::exif
