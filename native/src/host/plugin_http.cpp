// The HTTP client plugin. One operation, `fetch`, carries a whole exchange:
//   args   {url, method?, headers?: [[name, value], ...], body?: Base64 text, timeout?: ms}
//   value  {status, statusText, url, headers: [[name, value], ...], body: Base64 text}
// The URL scope is checked before connecting and again for every redirect.
#include "host/plugin_http.h"
#include "host/capability.h"
#include "host/plugins.h"
#include "host/test_settings.h"
#include "net/base64.h"

namespace korvo::host {
namespace {

// An absent or null `headers` gives an empty list. Both an object and a list of pairs are
// accepted, but the list form can carry a name twice: [["A","1"],["A","2"]] yields two entries, in
// that order. One malformed entry fails the whole call, so nothing is sent with part of its
// headers.
Result<net::http::Headers> read_headers(const nlohmann::json& args) {
  net::http::Headers out;
  auto it = args.find("headers");
  if (it == args.end() || it->is_null()) return out;
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return err("header values must be text: " + name);
      out.emplace_back(name, value.get<std::string>());
    }
    return out;
  }
  if (!it->is_array()) return err("headers must be a list of [name, value] pairs");
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return err("headers must be a list of [name, value] pairs");
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Absent, null and "" all mean an empty body; other text must decode, and a decoding error goes
// back to `op_fetch`, which stops before connecting.
Result<std::string> read_body(const nlohmann::json& args) {
  auto it = args.find("body");
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return err("the request body must be Base64 text");
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::string();
  return net::base64_decode_loose(text);
}

CmdResult op_fetch(const HttpPluginOptions& options, PluginContext& ctx,
                   const nlohmann::json& args) {
  net::http::Request request;
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return err("missing URL argument `url`");
  request.url = url->get<std::string>();
  // A method that is absent or not text is passed over without an error and leaves the request's
  // own default in place.
  if (auto m = args.find("method"); m != args.end() && m->is_string())
    request.method = m->get<std::string>();
  auto headers = read_headers(args);
  if (!headers) return std::move(headers).take_error();
  request.headers = std::move(*headers);
  auto body = read_body(args);
  if (!body) return std::move(body).take_error();
  request.body = std::move(*body);
  // The cast drops the fraction, so 1500.9 becomes 1500 ms. Zero, a negative number or a
  // non-number leaves the request's default timeout.
  if (auto t = args.find("timeout"); t != args.end() && t->is_number() && t->get<double>() > 0)
    request.timeout_ms = static_cast<long>(t->get<double>());

  if (const TestSettings* t = test_settings(ctx)) request.ca_file = t->ca_file;
  const std::vector<std::string> allowed = http_scope_with_tests(options.scope, ctx);
  // The guard holds `allowed` by reference, so it must not be used after this function returns.
  net::http::Guard guard = [&allowed](const net::ParsedUrl& u) -> Status {
    if (scope::url_allowed(allowed, u)) return ok_status();
    return err(forbidden_url_text(u.normalized));
  };
  auto response = net::http::fetch(request, options.limits, guard);
  if (!response) return std::move(response).take_error();
  nlohmann::json header_list = nlohmann::json::array();
  // Pairs in a list rather than an object, because a response may repeat a name, as with
  // Set-Cookie, and an object would keep one value.
  for (const auto& [name, value] : response->headers) header_list.push_back({name, value});
  return nlohmann::json{{"status", response->status},
                        {"statusText", response->status_text},
                        {"url", response->url},
                        {"headers", std::move(header_list)},
                        {"body", net::base64_encode(response->body)}};
}

}  // namespace

// The operation shares ownership of the options, so they live as long as any copy of it does.
Plugin http_plugin_with(HttpPluginOptions options) {
  Plugin p;
  p.name = "http";
  auto shared = std::make_shared<HttpPluginOptions>(std::move(options));
  p.ops = {{"fetch", [shared](PluginContext& ctx, const nlohmann::json& args) {
              return op_fetch(*shared, ctx, args);
            }}};
  return p;
}

// The scope is copied here: a later change to `config` does not reach this plugin, and `config`
// need not outlive it.
Plugin http_plugin(const config::AppConfig& config) {
  return http_plugin_with({config.scopes.http, {}});
}

}  // namespace korvo::host
