// The operating system's text for an error number, the one wording every module reports.
#pragma once

#include <string>

namespace korvo {

// strerror's text for `code`, safe to call from any thread.
std::string os_error(int code);

}  // namespace korvo
