// What a build stamps into the program: its version and its build settings. Each program links
// one stamp object, so a release build differs from the development build in this object only.
#pragma once

namespace korvo::stamp {

const char* version();           // "1.7.0"
const char* updater_endpoint();  // URL of the release manifest, or empty
const char* updater_pubkey();    // Base64 of the minisign public-key file, or empty
const char* http_hosts();        // the HTTP scope's hosts separated by ";", or empty
const char* model_host();        // the host model downloads come from, or empty
bool developer_build();          // the development build (not a release): the web inspector is on

}  // namespace korvo::stamp
