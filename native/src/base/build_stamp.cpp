// Compile definitions given by the build (native/CMakeLists.txt), one stamp per program:
//   KORVO_STAMP_VERSION           the program's version
//   KORVO_STAMP_UPDATER_ENDPOINT  URL of latest.json on the public releases bucket
//   KORVO_STAMP_UPDATER_PUBKEY    Base64 of the minisign public-key file that signs archives
//   KORVO_STAMP_HTTP_HOSTS        the HTTP scope's hosts separated by ";", in this order:
//                                 token endpoint, APIs, generative-language API, user content,
//                                 file API, file content, object-storage account endpoint,
//                                 releases bucket
//   KORVO_STAMP_MODEL_HOST        the host model downloads come from
//   KORVO_STAMP_DEVELOPER_BUILD   1 in the development build, 0 in a release
// A setting that is not given is empty (a build that does not say is no developer build).
#include "base/build_stamp.h"

#ifndef KORVO_STAMP_VERSION
#error "the build gives the program's version"
#endif
#ifndef KORVO_STAMP_UPDATER_ENDPOINT
#define KORVO_STAMP_UPDATER_ENDPOINT ""
#endif
#ifndef KORVO_STAMP_UPDATER_PUBKEY
#define KORVO_STAMP_UPDATER_PUBKEY ""
#endif
#ifndef KORVO_STAMP_HTTP_HOSTS
#define KORVO_STAMP_HTTP_HOSTS ""
#endif
#ifndef KORVO_STAMP_MODEL_HOST
#define KORVO_STAMP_MODEL_HOST ""
#endif
#ifndef KORVO_STAMP_DEVELOPER_BUILD
#define KORVO_STAMP_DEVELOPER_BUILD 0
#endif

namespace korvo::stamp {

const char* version() {
  return KORVO_STAMP_VERSION;
}
const char* updater_endpoint() {
  return KORVO_STAMP_UPDATER_ENDPOINT;
}
const char* updater_pubkey() {
  return KORVO_STAMP_UPDATER_PUBKEY;
}
const char* http_hosts() {
  return KORVO_STAMP_HTTP_HOSTS;
}
const char* model_host() {
  return KORVO_STAMP_MODEL_HOST;
}
bool developer_build() {
  return KORVO_STAMP_DEVELOPER_BUILD != 0;
}

}  // namespace korvo::stamp
