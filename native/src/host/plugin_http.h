// The HTTP plugin over a given URL scope (plugins.h's `http_plugin` uses the configuration's).
#pragma once

#include <string>
#include <vector>

#include "host/plugin.h"
#include "net/http_client.h"

namespace korvo::host {

struct HttpPluginOptions {
  std::vector<std::string> scope;
  net::http::Limits limits;
};

Plugin http_plugin_with(HttpPluginOptions options);

}  // namespace korvo::host
