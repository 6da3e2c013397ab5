// Signs the object-store upload (AWS Signature Version 4, header form) on the native side, so
// that the secret key, a run-time setting read from the environment, never reaches the page.
// The page is not trusted with the signer either: the command signs only a PUT of a new object
// of Korvo's own key shape, R2_ENDPOINT/R2_BUCKET/<uuid-v4>/<file name>, in the configured
// bucket. Credentials and location are fixed once at start-up.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::upload_signer {

// The run-time settings that hold the credentials (empty or unset: not configured).
inline constexpr const char* kAccessKeyIdVar = "PUBLIC_R2_ACCESS_KEY_ID";
inline constexpr const char* kSecretAccessKeyVar = "PUBLIC_R2_SECRET_ACCESS_KEY";
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr const char* kRegion = "auto";
inline constexpr const char* kService = "s3";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// Where uploads go: the object store's endpoint (https, scheme and host only) and bucket.
struct Target {
  std::string endpoint;
  std::string bucket;
};

// The settings that name the target; the page reads the same names as build settings.
inline constexpr const char* kEndpointVar = "PUBLIC_R2_ENDPOINT";
inline constexpr const char* kBucketVar = "PUBLIC_R2_BUCKET";

struct SignedHeaders {
  std::string amz_date;           // X-Amz-Date: 20240115T113000Z
  std::string content_sha256;     // X-Amz-Content-Sha256
  std::string authorization;      // Authorization
  std::string canonical_request;  // kept for tests and diagnostics; holds no secret
};

// "20240115T113000Z" for the instant, always in UTC.
std::string amz_date(std::time_t when);

// The canonical URI of a URL path: decoded once, then every byte outside the unreserved
// characters and "/" written as "%" and two upper-case hex digits.
Result<std::string> canonical_uri(const std::string& path);

// Signs `method url` with the three signed headers host, x-amz-content-sha256 and x-amz-date.
Result<SignedHeaders> sign(const std::string& method, const std::string& url,
                           const std::string& payload_hash, const Credentials& credentials,
                           std::time_t when);

// The names of the credential settings that are empty, in the order access key id, secret.
std::vector<std::string> missing_credentials(const Credentials& credentials);

// Reads the credentials from the environment and removes them from it, so that no child process
// started afterwards (web view processes, ffmpeg, tar) inherits them. Start-up calls it before
// any other thread or child process exists: changing the environment is not thread-safe.
Credentials take_credentials_from_environment();

// Whether `url` names a new object of the target: exactly the endpoint, "/", the bucket, "/", a
// lower-case version-4 UUID, "/" and one non-empty path segment (the file name, "." and ".."
// refused), with no query or fragment. The error says why not.
Status check_upload_url(const Target& target, const std::string& url);

// The signer's state, fixed at start-up; until then nothing is configured.
struct Settings {
  Credentials credentials;
  Target target;
};
void set_credentials(Credentials credentials);
void set_target(Target target);
Settings current_settings();

// The command: {"missing": [names...]} when a credential is not configured, otherwise
// {"missing": [], "headers": {"X-Amz-Date", "X-Amz-Content-Sha256", "Authorization"}}; a request
// other than a PUT of a new object in the target (check_upload_url) is refused.
CmdResult r2_sign_request(const Settings& settings, const std::string& method,
                          const std::string& url, const std::string& payload_hash,
                          std::time_t when);

}  // namespace korvo::upload_signer
