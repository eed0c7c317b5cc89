/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL and gives the results as lowercase hex or raw
 * bytes. Hashing takes its algorithm from one process-wide fetched object, whether the input
 * arrives in pieces through a running context or whole in one call. Key bytes are wiped before
 * their buffer is replaced or released.
 */
#include "auditchain/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <new>
#include <stdexcept>

namespace zarn::auditchain {
namespace {

// The static is initialised once even under concurrent first calls. A failed fetch stays null, so
// later calls throw too.
const EVP_MD* _sha256() {
  // Fetched once: a per-hash fetch costs more than hashing a short row.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("SHA-256 is not available");
  return md;
}

EVP_MAC* _hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("HMAC is not available");
  return mac;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex2(ctx_, _sha256(), nullptr)) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::array<unsigned char, 32> Sha256::final() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &n);
  // A null type keeps the digest already set on the context, so the next update starts a new hash.
  EVP_DigestInit_ex2(ctx_, nullptr, nullptr);
  return out;
}

std::string Sha256::hex_final() {
  auto d = final();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: 0xA3 gives 10 and 3, hence "a3".
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out, &n, _sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return to_hex(out, n);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(_hmac());
  if (!ctx) throw std::bad_alloc();
  char digest[] = "SHA256";
  // The parameter stores a pointer to digest, which must outlive EVP_MAC_init; length 0 means it
  // is measured up to its terminator.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const unsigned char* k =
      key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char out[32];
  size_t n = 0;
  bool ok =
      EVP_MAC_init(ctx, k, key.size(), params) &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) &&
      EVP_MAC_final(ctx, out, &n, sizeof out);
  // Freed before the check so that the throw does not leak it.
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HMAC-SHA-256 failed");
  return to_hex(out, n);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return early, so timing can reveal the length but not the content.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretKey& SecretKey::operator=(const SecretKey& o) {
  if (this != &o) {
    // Wiped first, since the assignment may free the old buffer. Without the self-check this would
    // erase the source as well.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace zarn::auditchain
