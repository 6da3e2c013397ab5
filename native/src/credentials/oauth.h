// The one-shot local callback server for browser sign-in.
#pragma once

#include "base/result.h"

namespace korvo::oauth {

CmdResult oauth_start_server();

}  // namespace korvo::oauth
