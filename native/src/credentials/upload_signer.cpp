/*
 * Produces the AWS Signature Version 4 headers for one PUT upload. r2_sign_request first reports
 * missing credentials, then checks the method, has check_upload_url confine the URL to the
 * configured bucket, and finally calls sign, which builds the canonical request and signs its hash
 * with a derived key. Credentials and target sit in one global guarded by a mutex;
 * current_settings hands out a copy, and the signing functions work on what they are passed.
 */
#include "credentials/upload_signer.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "net/digest.h"
#include "net/url.h"

namespace korvo::upload_signer {
namespace {

// These names must be in lower case, sorted, and in the same order as the header lines of the
// canonical request in sign, or the signature will not verify.
constexpr const char* kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Upper-case hex digits are refused. The value is placed unescaped in the canonical request, so
// this check also keeps line breaks out of it.
bool is_payload_hash(const std::string& hash) {
  if (hash == kUnsignedPayload) return true;
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The value is copied before unsetenv, since getenv's pointer refers to the environment itself. An
// unset variable and an empty one both give "".
std::string take_env(const char* name) {
  const char* v = std::getenv(name);
  std::string out = v ? v : "";
  unsetenv(name);
  return out;
}

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 lower-case hex digits, version 4, the RFC 4122 variant: what crypto.randomUUID gives.
bool uuid_v4(std::string_view s) {
  // The length is checked first so that the fixed positions below are in range.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !lower_hex(s[i])) return false;
  }
  // In "3f2b8c1e-7a4d-4e9b-a1c2-0123456789ab", position 14 is the version digit '4' and position
  // 19 is 'a', one of the four variant digits.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// None of the permitted characters needs percent-encoding or divides a path, so the bucket can be
// compared literally as one segment. "." and ".." are refused because they are relative path
// segments.
bool plain_bucket(std::string_view bucket) {
  if (bucket.empty() || bucket == "." || bucket == "..") return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return false;
  return true;
}

// An error quotes at most this much of the page's input.
std::string quoted(const std::string& text) {
  constexpr size_t kMax = 1024;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

std::mutex g_settings_mutex;
Settings g_settings;

}  // namespace

// The result has a fixed width of 16 characters, and sign relies on the first eight being the
// date. gmtime_r writes to a local struct, so concurrent calls do not interfere.
std::string amz_date(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

Result<std::string> canonical_uri(const std::string& path) {
  // Decoding first prevents double encoding: "/a%20b" becomes "/a b" and then "/a%20b" again,
  // where encoding it directly would give "/a%2520b".
  auto decoded = net::percent_decode(path, net::PercentMode::strict);
  if (!decoded) return err("invalid percent-encoding in the URL path: " + path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : *decoded) {
    // An encoded "%2F" has become a plain "/" by now and stays one, so it can no longer be told
    // from a separator.
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The byte is split into its two hex digits: 0xC3 gives 'C' and '3'. `c` is unsigned, which
      // keeps the shifted index between 0 and 15.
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
  // The text is searched as well because a bare "?" at the end leaves the parsed query empty. The
  // canonical request below always has an empty query line, so a URL with a query would not match
  // its signature.
  if (!parsed->query.empty() || url.find('?') != std::string::npos)
    return err("Signing failed: the URL must have no query: " + url);
  if (!is_payload_hash(payload_hash))
    return err("Signing failed: the payload hash must be UNSIGNED-PAYLOAD or 64 hex digits");
  auto uri = canonical_uri(parsed->path);
  if (!uri) return err("Signing failed: " + uri.error());

  SignedHeaders out;
  out.amz_date = amz_date(when);
  out.content_sha256 = payload_hash;
  // For 20240115T113000Z the date is "20240115" and the scope "20240115/auto/s3/aws4_request".
  const std::string date = out.amz_date.substr(0, 8);
  const std::string scope = date + "/" + kRegion + "/" + kService + "/aws4_request";
  // The parts are method, path, empty query, three header lines, a blank line, the signed names
  // and the payload hash. Each line feed counts, since the server rebuilds this text and compares
  // the result.
  out.canonical_request = method + "\n" + *uri + "\n" + "\n" + "host:" + parsed->authority + "\n" +
                          "x-amz-content-sha256:" + payload_hash + "\n" +
                          "x-amz-date:" + out.amz_date + "\n" + "\n" + kSignedHeaders + "\n" +
                          payload_hash;
  const std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + out.amz_date + "\n" + scope +
                              "\n" + net::sha256_hex(out.canonical_request);
  // Each HMAC's raw output is the key of the next, in the order date, region, service and
  // terminator; only the final signature is turned into hex. The secret enters at the first step
  // and does not appear in the output.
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

Credentials take_credentials_from_environment() {
  Credentials out;
  out.access_key_id = take_env(kAccessKeyIdVar);
  out.secret_access_key = take_env(kSecretAccessKeyVar);
  return out;
}

Status check_upload_url(const Target& target, const std::string& url) {
  auto endpoint = net::parse_url(target.endpoint);
  // The prefix below adds its own "/", so an endpoint ending in one is refused. A path of "/" is
  // allowed because only the parsed form is tested there. "@" rules out user information before
  // the host.
  if (target.endpoint.empty() || !endpoint || endpoint->scheme != "https" ||
      endpoint->authority.empty() || target.endpoint.back() == '/' ||
      !(endpoint->path.empty() || endpoint->path == "/") || !endpoint->query.empty() ||
      target.endpoint.find_first_of("?#@") != std::string::npos)
    return err("Signing failed: the object store's endpoint is not configured (" +
               std::string(kEndpointVar) + ", an https URL of scheme and host)");
  if (!plain_bucket(target.bucket))
    return err("Signing failed: the object store's bucket is not configured (" +
               std::string(kBucketVar) + ")");
  auto refuse = [&url](const char* why) {
    return err("Signing failed: " + std::string(why) + ": " + quoted(url));
  };
  // The closing "/" makes the bucket name match as a whole: with bucket "up", a URL under "up2/"
  // is refused.
  const std::string prefix = target.endpoint + "/" + target.bucket + "/";
  if (url.compare(0, prefix.size(), prefix) != 0)
    return refuse("only uploads into the configured bucket are signed");
  // `key`, and `name` after it, are views into `url` and copy nothing.
  std::string_view key(url);
  key.remove_prefix(prefix.size());
  if (key.find_first_of("?#") != std::string_view::npos)
    return refuse("the URL must have no query or fragment");
  // With a valid key the first slash is at 36, right after the UUID, and the rest is the file
  // name.
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos || !uuid_v4(key.substr(0, slash)))
    return refuse("the object key must begin with a new version-4 UUID");
  const std::string_view name = key.substr(slash + 1);
  // The name is tested both raw and decoded. "a%2Fb" has no raw slash but would be signed as two
  // segments, and "%2E%2E" decodes to "..". The view of "/\0" needs its explicit length, or it
  // would end before the NUL.
  auto decoded = net::percent_decode(name, net::PercentMode::strict);
  if (name.empty() || name.find('/') != std::string_view::npos || !decoded || decoded->empty() ||
      *decoded == "." || *decoded == ".." ||
      decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return refuse("the object key must end in one file name");
  // What is sent is the parsed URL: it must be the same object.
  auto parsed = net::parse_url(url);
  if (!parsed || parsed->authority != endpoint->authority ||
      parsed->path != "/" + target.bucket + "/" + std::string(key))
    return refuse("only uploads into the configured bucket are signed");
  return ok_status();
}

// Replaces only the credentials, as set_target replaces only the target, so the two can be called
// in either order.
void set_credentials(Credentials credentials) {
  std::lock_guard lock(g_settings_mutex);
  g_settings.credentials = std::move(credentials);
}

void set_target(Target target) {
  std::lock_guard lock(g_settings_mutex);
  g_settings.target = std::move(target);
}

// Returns a copy made under the lock, so the caller can sign without holding it and later changes
// do not affect that copy.
Settings current_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

CmdResult r2_sign_request(const Settings& settings, const std::string& method,
                          const std::string& url, const std::string& payload_hash,
                          std::time_t when) {
  const Credentials& credentials = settings.credentials;
  nlohmann::ordered_json out;
  out["missing"] = missing_credentials(credentials);
  // Missing credentials are a normal result without "headers", not an error. This comes before the
  // method and URL checks, so even a request they would refuse gets the list of names.
  if (!out["missing"].empty()) return out;
  if (method != "PUT")
    return err("Signing failed: only PUT requests are signed, not " + quoted(method));
  if (Status s = check_upload_url(settings.target, url); !s) return std::move(s).take_error();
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
