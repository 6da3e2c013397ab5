// The page scheme "korvo": the packaged front end's files under the app's origin.
#pragma once

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace korvo::shell {

// The scheme's handler (WebKitURISchemeRequestCallback); the request is answered off the main
// thread and finished on it.
void on_page_scheme(WebKitURISchemeRequest* request, void* shell);

}  // namespace korvo::shell
