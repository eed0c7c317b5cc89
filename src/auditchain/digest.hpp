#pragma once
/// SHA-256 and HMAC-SHA-256 on OpenSSL's EVP interface, as lowercase hex.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zarn::auditchain {

/// A running SHA-256; reusable after final().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  /// The digest as 64 lowercase hex characters; the hash starts over.
  std::string hex_final();
  /// The raw 32-byte digest; the hash starts over.
  std::array<unsigned char, 32> final();

 private:
  EVP_MD_CTX* ctx_;
};

/// Lowercase hex of bytes.
std::string to_hex(const unsigned char* bytes, size_t n);
/// SHA-256 of bytes as hex.
std::string sha256_hex(std::string_view bytes);
/// HMAC-SHA-256 of message under key, as hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
/// Equal length and content, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

/// Evidence key bytes that are wiped when dropped.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretKey(const SecretKey& o) : bytes_(o.bytes_) {}
  SecretKey& operator=(const SecretKey& o);
  ~SecretKey();
  std::string_view bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

}  // namespace zarn::auditchain
