// Signs the object-store upload (AWS Signature Version 4, header form) on the native side, so
// that the secret key, a run-time setting read from the environment, never reaches the page.
// Only path-style PUTs without a query are signed: the page can upload, nothing else.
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

// The credentials as the environment holds them now.
Credentials credentials_from_environment();

// The command: {"missing": [names...]} when a credential is not configured, otherwise
// {"missing": [], "headers": {"X-Amz-Date", "X-Amz-Content-Sha256", "Authorization"}}.
CmdResult r2_sign_request(const std::string& method, const std::string& url,
                          const std::string& payload_hash, std::time_t when);

}  // namespace korvo::upload_signer
