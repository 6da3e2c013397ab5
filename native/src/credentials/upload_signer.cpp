#include "credentials/upload_signer.h"

#include <cstdlib>

#include "net/digest.h"
#include "net/url.h"

namespace korvo::upload_signer {
namespace {

constexpr const char* kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_payload_hash(const std::string& hash) {
  if (hash == kUnsignedPayload) return true;
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string amz_date(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

Result<std::string> canonical_uri(const std::string& path) {
  auto decoded = net::percent_decode(path, net::PercentMode::strict);
  if (!decoded) return err("invalid percent-encoding in the URL path: " + path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : *decoded) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<SignedHeaders> sign(const std::string& method, const std::string& url,
                           const std::string& payload_hash, const Credentials& credentials,
                           std::time_t when) {
  // Uploading is all the page may do with the store's credentials.
  if (method != "PUT") return err("Signing failed: only PUT requests are signed, not " + method);
  auto parsed = net::parse_url(url);
  if (!parsed) return err("Signing failed: " + parsed.error());
  if (parsed->scheme != "https" || parsed->authority.empty())
    return err("Signing failed: the URL must be an https URL: " + url);
  if (!parsed->query.empty() || url.find('?') != std::string::npos)
    return err("Signing failed: the URL must have no query: " + url);
  if (!is_payload_hash(payload_hash))
    return err("Signing failed: the payload hash must be UNSIGNED-PAYLOAD or 64 hex digits");
  auto uri = canonical_uri(parsed->path);
  if (!uri) return err("Signing failed: " + uri.error());

  SignedHeaders out;
  out.amz_date = amz_date(when);
  out.content_sha256 = payload_hash;
  const std::string date = out.amz_date.substr(0, 8);
  const std::string scope = date + "/" + kRegion + "/" + kService + "/aws4_request";
  out.canonical_request = method + "\n" + *uri + "\n" + "\n" + "host:" + parsed->authority + "\n" +
                          "x-amz-content-sha256:" + payload_hash + "\n" +
                          "x-amz-date:" + out.amz_date + "\n" + "\n" + kSignedHeaders + "\n" +
                          payload_hash;
  const std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + out.amz_date + "\n" + scope +
                              "\n" + net::sha256_hex(out.canonical_request);
  std::string key = net::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = net::hmac_sha256(key, kRegion);
  key = net::hmac_sha256(key, kService);
  key = net::hmac_sha256(key, "aws4_request");
  const std::string signature = net::to_hex(net::hmac_sha256(key, to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + kSignedHeaders + ", Signature=" + signature;
  return out;
}

std::vector<std::string> missing_credentials(const Credentials& credentials) {
  std::vector<std::string> out;
  if (credentials.access_key_id.empty()) out.emplace_back(kAccessKeyIdVar);
  if (credentials.secret_access_key.empty()) out.emplace_back(kSecretAccessKeyVar);
  return out;
}

Credentials credentials_from_environment() {
  return {env(kAccessKeyIdVar), env(kSecretAccessKeyVar)};
}

CmdResult r2_sign_request(const std::string& method, const std::string& url,
                          const std::string& payload_hash, std::time_t when) {
  Credentials credentials = credentials_from_environment();
  nlohmann::ordered_json out;
  out["missing"] = missing_credentials(credentials);
  if (!out["missing"].empty()) return out;
  auto signed_headers = sign(method, url, payload_hash, credentials, when);
  if (!signed_headers) return std::move(signed_headers).take_error();
  nlohmann::ordered_json headers;
  headers["X-Amz-Date"] = signed_headers->amz_date;
  headers["X-Amz-Content-Sha256"] = signed_headers->content_sha256;
  headers["Authorization"] = signed_headers->authorization;
  out["headers"] = std::move(headers);
  return out;
}

}  // namespace korvo::upload_signer
