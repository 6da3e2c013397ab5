/*
 * Turns an errno code into its message through the generic category.
 */
#include "base/os_error.h"

#include <system_error>

namespace korvo {

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace korvo
