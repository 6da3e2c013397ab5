// Digests and signature checks (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvo::net {

// The 32 bytes of SHA-256, and the same as lower-case hex.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

std::string to_hex(std::string_view bytes);

// SHA-256 as lower-case hex of everything left to read from `fd`, taken 64 KiB at a time so
// that a file of any size needs no more memory; the error is the system's reason for a failed
// read.
Result<std::string> sha256_hex_of_fd(int fd);

// The 32 bytes of HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The 64 bytes of BLAKE2b-512.
Result<std::string> blake2b512(std::string_view bytes);

// Fills `out` from the kernel's random source; on failure nothing of it is left and the
// system's reason is returned.
Status fill_random(uint8_t* out, size_t size);

// Whether `sig` (64 bytes) is an Ed25519 signature of `msg` by `key`.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg);

}  // namespace korvo::net
