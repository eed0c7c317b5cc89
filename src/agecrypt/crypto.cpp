/*
 * Wraps libcrypto's EVP interface for key agreement, key derivation, message authentication,
 * authenticated encryption and random bytes. Most handles sit in OsslPtr wrappers paired with
 * their free functions, while ChaChaPoly manages one context by hand and reuses it for successive
 * messages. Failures are thrown as AgeError, except that x25519_shared returns false when the
 * derivation is refused and ChaChaPoly::open returns false instead of throwing. Private keys,
 * shared secrets and derived keys are held in SecretBytes, which wipe themselves.
 */
#include "agecrypt/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "agecrypt/error.hpp"
#include "support/ossl_ptr.hpp"

namespace zarn::agecrypt {
namespace {

using Pkey = support::OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = support::OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Kdf = support::OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = support::OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Mac = support::OsslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtx = support::OsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

[[noreturn]] void _crypto_failure(const char* what) {
  throw AgeError(std::string("cryptographic library failure: ") + what);
}

Pkey _private_pkey(const SecretBytes<KEY_LEN>& priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), KEY_LEN));
  if (!key) _crypto_failure("X25519 key");
  return key;
}

}  // namespace

// RAND_bytes takes its count as an int, so a larger n is refused before the cast could change it.
void random_bytes(std::uint8_t* out, std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out, static_cast<int>(n)) != 1) {
    _crypto_failure("random bytes");
  }
}

SecretBytes<KEY_LEN> x25519_generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    _crypto_failure("X25519 key generation");
  }
  // Key generation hands ownership of raw to the caller; wrapping it first means the throw below
  // still releases it.
  Pkey key(raw);
  SecretBytes<KEY_LEN> out;
  // len is the buffer's capacity on entry and the written length on return, so it is checked again
  // afterwards.
  std::size_t len = KEY_LEN;
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &len) != 1 || len != KEY_LEN) {
    _crypto_failure("X25519 key generation");
  }
  return out;
}

std::array<std::uint8_t, KEY_LEN> x25519_public(const SecretBytes<KEY_LEN>& priv) {
  Pkey key = _private_pkey(priv);
  std::array<std::uint8_t, KEY_LEN> pub{};
  std::size_t len = KEY_LEN;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != KEY_LEN) {
    _crypto_failure("X25519 public key");
  }
  return pub;
}

// Throws when a key or the context cannot be set up, but returns false when the derivation itself
// fails. On that path out is wiped, and when the last check returns false it holds zeros, so
// neither leaves a usable secret behind.
bool x25519_shared(const SecretBytes<KEY_LEN>& priv, const std::uint8_t* peer,
                   SecretBytes<KEY_LEN>& out) {
  Pkey key = _private_pkey(priv);
  Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, KEY_LEN));
  if (!peer_key) _crypto_failure("X25519 share");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1) {
    _crypto_failure("X25519 key agreement");
  }
  std::size_t len = KEY_LEN;
  // libcrypto refuses an all-zero result; the check below keeps that promise regardless.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != KEY_LEN) {
    out.wipe();
    return false;
  }
  // The bytes are OR-ed together without an early exit, so the loop's length does not depend on
  // the secret.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < KEY_LEN; ++i) acc |= out.data()[i];
  return acc != 0;
}

void hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                 SecretBytes<KEY_LEN>& out) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) _crypto_failure("HKDF");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) _crypto_failure("HKDF");
  // The parameter constructor wants a non-const pointer, hence a writable array; the size 0 passed
  // with it makes it measure the string itself.
  char digest[] = "SHA256";
  // Room for four parameters and the end marker. Without a salt, three are filled and the marker
  // moves up one slot.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters point at the caller's buffers rather than copying them, so these must stay
  // alive until the derive call. The casts only satisfy the signature: the inputs are read, not
  // written.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), KEY_LEN, params) != 1) _crypto_failure("HKDF");
}

std::array<std::uint8_t, KEY_LEN> hmac_sha256(const SecretBytes<KEY_LEN>& key,
                                              std::string_view data) {
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) _crypto_failure("HMAC");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) _crypto_failure("HMAC");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, KEY_LEN> out{};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), KEY_LEN, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != KEY_LEN) {
    _crypto_failure("HMAC");
  }
  return out;
}

// The key is set once here and the nonce is left null, to be supplied with each message by seal or
// open.
ChaChaPoly::ChaChaPoly(const SecretBytes<KEY_LEN>& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) _crypto_failure("ChaCha20-Poly1305");
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context must be
    // freed by hand here.
    EVP_CIPHER_CTX_free(ctx_);
    _crypto_failure("ChaCha20-Poly1305");
  }
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }  // frees and wipes the key schedule

// Setting only the nonce starts a new message under the key already loaded, and -1 keeps the
// direction chosen in the constructor. The caller must not repeat a nonce under one key, as that
// breaks both the secrecy and the authentication of this cipher. The tag lands directly behind the
// ciphertext, at out + in.size().
void ChaChaPoly::seal(const std::uint8_t* nonce, std::string_view in, std::uint8_t* out) {
  int len = 0;
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1 ||
      (!in.empty() &&
       EVP_EncryptUpdate(ctx_, out, &len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + in.size()) != 1) {
    _crypto_failure("ChaCha20-Poly1305 seal");
  }
}

// Library errors and a wrong tag both give false. An input of exactly 16 bytes has an empty body:
// the update is skipped and only the tag is checked.
bool ChaChaPoly::open(const std::uint8_t* nonce, std::string_view in, std::uint8_t* out) {
  if (in.size() < TAG_LEN ||
      in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  std::size_t body = in.size() - TAG_LEN;
  auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  unsigned char tag[TAG_LEN];
  // The control call below takes a non-const pointer, so the tag is copied into a local array
  // first.
  std::copy(bytes + body, bytes + in.size(), tag);
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  // Plaintext reaches out before the tag is checked, so out must not be used until the final call
  // has succeeded.
  if (body > 0 && EVP_DecryptUpdate(ctx_, out, &len, bytes, static_cast<int>(body)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
}

}  // namespace zarn::agecrypt
