/*
 * Draws random bytes from the kernel and computes digests, a keyed digest and Ed25519 signature
 * checks through OpenSSL. Digests come back as raw bytes in a std::string, which may contain zero
 * bytes, unless the function passes them through to_hex first. The functions share no state, so
 * calls need no particular order.
 */
#include "net/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/handles.h"
#include "base/os_error.h"

namespace korvo::net {

// getrandom may deliver fewer bytes than asked, so the loop continues from `filled` until the
// buffer is full.
Status fill_random(uint8_t* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because the wipe may change it; the whole buffer is cleared so that
      // no partial random data is left after a failure.
      const int code = errno;
      OPENSSL_cleanse(out, size);
      return err(os_error(code));
    }
    filled += static_cast<size_t>(n);
  }
  return ok_status();
}

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

// Hashes from the descriptor's current offset to the end in 64 KiB pieces, so memory use does not
// grow with the file. The descriptor stays open, with its offset moved.
Result<std::string> sha256_hex_of_fd(int fd) {
  constexpr size_t kPiece = 64 * 1024;
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return err("cannot start SHA-256");
  std::vector<unsigned char> piece(kPiece);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
    return err("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(out), n);
}

// `sig` must point to 64 readable bytes. A key that cannot be loaded gives false, just like a
// signature that does not match.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg) {
  CHandle<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing, which also requires the
  // whole message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace korvo::net
