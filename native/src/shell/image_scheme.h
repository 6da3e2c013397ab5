// The "image" scheme: pictures of the library, converted for the page (image/image.h).
#pragma once

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace korvo::shell {

// The scheme's handler (WebKitURISchemeRequestCallback), its data the Shell; each request is
// answered on a thread of its own and finished on the main thread.
void on_image_scheme(WebKitURISchemeRequest* request, void* shell);

}  // namespace korvo::shell
