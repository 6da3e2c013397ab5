// The "image" scheme: pictures of the library, converted for the page (image/image.h).
#pragma once

#include <string>

#include "base/app_handle.h"
#include "shell/scheme_answer.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace korvo::shell {

// The answer to one request (its whole URI): a refusal (403, its cause as text) for anything but
// a picture or video inside the granted folders or the data folder, else the image module's.
SchemeAnswer answer_image_request(const AppHandle& app, const std::string& uri);

// The scheme's handler (WebKitURISchemeRequestCallback), its data the Shell; each request is
// answered on a thread of its own and finished on the main thread.
void on_image_scheme(WebKitURISchemeRequest* request, void* shell);

}  // namespace korvo::shell
