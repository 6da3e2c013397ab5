#include "credentials/oauth.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::oauth {

CmdResult oauth_start_server() {
  return unavailable("oauth_start_server");
}

}  // namespace korvo::oauth
