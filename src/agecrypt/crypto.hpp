#pragma once
/// The module's thin layer over libcrypto (EVP): X25519, HKDF-SHA-256, HMAC-SHA-256,
/// ChaCha20-Poly1305 and random bytes. Internal to agecrypt.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "agecrypt/secret.hpp"

namespace zarn::agecrypt {

/// Size of X25519 keys and shares, of derived keys and of the HMAC.
inline constexpr std::size_t KEY_LEN = 32;
/// Poly1305 tag size.
inline constexpr std::size_t TAG_LEN = 16;
/// ChaCha20-Poly1305 nonce size.
inline constexpr std::size_t NONCE_LEN = 12;

/// Fills out with bytes from the CSPRNG; throws AgeError if it fails.
void random_bytes(std::uint8_t* out, std::size_t n);

/// A fresh X25519 private key.
SecretBytes<KEY_LEN> x25519_generate();
/// The public key of an X25519 private key.
std::array<std::uint8_t, KEY_LEN> x25519_public(const SecretBytes<KEY_LEN>& priv);
/// The shared secret of priv and the peer's public key; false when it is all zero bytes
/// (a low-order share), which the key agreement refuses.
bool x25519_shared(const SecretBytes<KEY_LEN>& priv, const std::uint8_t* peer,
                   SecretBytes<KEY_LEN>& out);

/// HKDF-SHA-256 with 32 bytes of output; an empty salt is HKDF's default.
void hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                 SecretBytes<KEY_LEN>& out);
/// HMAC-SHA-256 of data under key.
std::array<std::uint8_t, KEY_LEN> hmac_sha256(const SecretBytes<KEY_LEN>& key,
                                              std::string_view data);

/// ChaCha20-Poly1305 under one key, with no associated data; reusable across nonces.
class ChaChaPoly {
 public:
  /// Sets up the cipher; encrypt selects sealing or opening.
  ChaChaPoly(const SecretBytes<KEY_LEN>& key, bool encrypt);
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ~ChaChaPoly();

  /// Writes in.size() bytes of ciphertext and the tag to out (in.size() + TAG_LEN bytes).
  void seal(const std::uint8_t* nonce, std::string_view in, std::uint8_t* out);
  /// Opens in (ciphertext and tag) into out (in.size() - TAG_LEN bytes); false when the
  /// tag does not verify or in is shorter than a tag. out holds garbage then.
  bool open(const std::uint8_t* nonce, std::string_view in, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace zarn::agecrypt
