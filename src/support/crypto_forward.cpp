// libcrypto, loaded with dlopen on the first call that needs it. Linked
// statically, its ~340 KiB of pointer tables (object names, providers, error
// strings) would be relocated, a copied page at a time, at every start of every
// command, and most commands never hash or encrypt anything. Each function below
// is the one <openssl/…> declares, so the compiler checks every signature, and
// the program calls it by its own name; a new one joins the list and the forwarders.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "support/dynlib.hpp"

namespace zarn::support {
namespace {

// The number is part of the ABI name: the signatures compiled in from the headers have to match
// the library found under it.
constexpr const char* SONAME = "libcrypto.so.3";

// The single list behind both the slots of CryptoApi and the lookups in _load, so neither can miss
// a name the other has. A forwarder whose name is absent here does not compile, because its slot
// does not exist.
#define ZARN_CRYPTO_FUNCTIONS(X)       \
  X(CRYPTO_memcmp)                     \
  X(EVP_CIPHER_CTX_ctrl)               \
  X(EVP_CIPHER_CTX_free)               \
  X(EVP_CIPHER_CTX_new)                \
  X(EVP_CipherInit_ex)                 \
  X(EVP_DecryptFinal_ex)               \
  X(EVP_DecryptUpdate)                 \
  X(EVP_Digest)                        \
  X(EVP_DigestFinal_ex)                \
  X(EVP_DigestInit_ex2)                \
  X(EVP_DigestSign)                    \
  X(EVP_DigestSignInit)                \
  X(EVP_DigestUpdate)                  \
  X(EVP_DigestVerify)                  \
  X(EVP_DigestVerifyInit)              \
  X(EVP_EncodeBlock)                   \
  X(EVP_EncryptFinal_ex)               \
  X(EVP_EncryptUpdate)                 \
  X(EVP_KDF_CTX_free)                  \
  X(EVP_KDF_CTX_new)                   \
  X(EVP_KDF_derive)                    \
  X(EVP_KDF_fetch)                     \
  X(EVP_KDF_free)                      \
  X(EVP_MAC_CTX_free)                  \
  X(EVP_MAC_CTX_new)                   \
  X(EVP_MAC_fetch)                     \
  X(EVP_MAC_final)                     \
  X(EVP_MAC_free)                      \
  X(EVP_MAC_init)                      \
  X(EVP_MAC_update)                    \
  X(EVP_MD_CTX_free)                   \
  X(EVP_MD_CTX_new)                    \
  X(EVP_MD_fetch)                      \
  X(EVP_PKEY_CTX_free)                 \
  X(EVP_PKEY_CTX_new)                  \
  X(EVP_PKEY_CTX_new_id)               \
  X(EVP_PKEY_derive)                   \
  X(EVP_PKEY_derive_init)              \
  X(EVP_PKEY_derive_set_peer)          \
  X(EVP_PKEY_free)                     \
  X(EVP_PKEY_get_raw_private_key)      \
  X(EVP_PKEY_get_raw_public_key)       \
  X(EVP_PKEY_keygen)                   \
  X(EVP_PKEY_keygen_init)              \
  X(EVP_PKEY_new_raw_private_key)      \
  X(EVP_PKEY_new_raw_public_key)       \
  X(EVP_Q_digest)                      \
  X(EVP_Q_mac)                         \
  X(EVP_chacha20_poly1305)             \
  X(EVP_sha256)                        \
  X(HMAC)                              \
  X(OSSL_PARAM_construct_end)          \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_utf8_string)  \
  X(OpenSSL_version)                   \
  X(RAND_bytes)

// One function pointer for each listed name, typed from the header's own declaration. The leading
// :: in the slot macro picks the global function rather than the member of the same name.
struct CryptoApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declarator, not an expression
#define ZARN_CRYPTO_SLOT(name) decltype(&::name) name;
  ZARN_CRYPTO_FUNCTIONS(ZARN_CRYPTO_SLOT)
#undef ZARN_CRYPTO_SLOT
};

// Fills the whole table or throws, so a caller never holds one that is only partly resolved. One
// missing function therefore fails the load even for callers that would not use it.
CryptoApi _load() {
  CryptoApi api{};
  std::string error;
  // Never closed: OpenSSL does not support being unloaded.
  void* lib = open_library(SONAME, error);
// The first failed lookup sets lib to null, which skips the remaining ones and leaves error
// describing that first failure.
#define ZARN_CRYPTO_RESOLVE(name) \
  if (lib != nullptr && !resolve_function(lib, SONAME, #name, api.name, error)) lib = nullptr;
  ZARN_CRYPTO_FUNCTIONS(ZARN_CRYPTO_RESOLVE)
#undef ZARN_CRYPTO_RESOLVE
  if (lib == nullptr) throw std::runtime_error("cannot load the cryptography library: " + error);
  return api;
}

// Loads once, from whichever thread comes first; a failed load is tried again
// by the next call, and fails the same way.
const CryptoApi& _crypto() {
  // The language makes other threads wait while the first one initialises a local static, and an
  // exception leaves it unset. Once loaded, a call costs a check of the guard and an indirect
  // call.
  static const CryptoApi api = _load();
  return api;
}

}  // namespace
}  // namespace zarn::support

extern "C" {

// Needs no library: glibc's explicit_bzero is the same guaranteed wipe.
void OPENSSL_cleanse(void* ptr, size_t len) { explicit_bzero(ptr, len); }

// The forwarders from here on share one shape: the call goes through the table, since the bare
// name would call the forwarder itself again. If the library cannot be loaded they throw
// std::runtime_error instead of returning OpenSSL's failure value. Here zero means equal, and a
// non-zero result says nothing about order.
int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
  return zarn::support::_crypto().CRYPTO_memcmp(in_a, in_b, len);
}
// What arg and ptr mean depends on type, and nothing here checks that they fit together.
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return zarn::support::_crypto().EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
}
// Even a null context goes through the table, so freeing one can be the call that loads the
// library, or throws.
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { zarn::support::_crypto().EVP_CIPHER_CTX_free(c); }
// The caller owns the context and gives it back through EVP_CIPHER_CTX_free. Null means OpenSSL
// could not allocate it; a failed load throws instead.
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() { return zarn::support::_crypto().EVP_CIPHER_CTX_new(); }
// Null for cipher, key or iv leaves that part of the context as it was, which allows setting up in
// several calls.
int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                      const unsigned char* key, const unsigned char* iv, int enc) {
  return zarn::support::_crypto().EVP_CipherInit_ex(ctx, cipher, impl, key, iv, enc);
}
// With an authenticated cipher this result is the tag check, so output from earlier
// EVP_DecryptUpdate calls is unproven until it succeeds.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return zarn::support::_crypto().EVP_DecryptFinal_ex(ctx, outm, outl);
}
// inl is an int, so a caller with more than INT_MAX bytes has to split them over several calls.
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  return zarn::support::_crypto().EVP_DecryptUpdate(ctx, out, outl, in, inl);
}
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return zarn::support::_crypto().EVP_Digest(data, count, md, size, type, impl);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return zarn::support::_crypto().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex2(EVP_MD_CTX* ctx, const EVP_MD* type, const OSSL_PARAM params[]) {
  return zarn::support::_crypto().EVP_DigestInit_ex2(ctx, type, params);
}
// siglen works both ways: it holds the room in sigret on entry and the signature's length on
// return. A null sigret only asks for the length.
int EVP_DigestSign(EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs,
                   size_t tbslen) {
  return zarn::support::_crypto().EVP_DigestSign(ctx, sigret, siglen, tbs, tbslen);
}
// A context returned through pctx belongs to ctx here and is not freed separately.
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                       EVP_PKEY* pkey) {
  return zarn::support::_crypto().EVP_DigestSignInit(ctx, pctx, type, e, pkey);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return zarn::support::_crypto().EVP_DigestUpdate(ctx, d, cnt);
}
// Only 1 means the signature is valid. Errors can be negative, so testing for non-zero would
// accept them.
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen,
                     const unsigned char* tbs, size_t tbslen) {
  return zarn::support::_crypto().EVP_DigestVerify(ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* pkey) {
  return zarn::support::_crypto().EVP_DigestVerifyInit(ctx, pctx, type, e, pkey);
}
// t needs room for the padded text and a closing NUL: n = 4 makes 8 characters, so 9 bytes.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  return zarn::support::_crypto().EVP_EncodeBlock(t, f, n);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return zarn::support::_crypto().EVP_EncryptFinal_ex(ctx, out, outl);
}
// Follows EVP_DecryptUpdate in its int lengths; outl receives the bytes written by this call, not
// a running total.
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  return zarn::support::_crypto().EVP_EncryptUpdate(ctx, out, outl, in, inl);
}
void EVP_KDF_CTX_free(EVP_KDF_CTX* ctx) { zarn::support::_crypto().EVP_KDF_CTX_free(ctx); }
// The context takes its own reference to kdf, so the caller may free kdf once this returns.
EVP_KDF_CTX* EVP_KDF_CTX_new(EVP_KDF* kdf) { return zarn::support::_crypto().EVP_KDF_CTX_new(kdf); }
// keylen is the amount of output wanted, not a limit, and key must have room for all of it.
int EVP_KDF_derive(EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  return zarn::support::_crypto().EVP_KDF_derive(ctx, key, keylen, params);
}
EVP_KDF* EVP_KDF_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return zarn::support::_crypto().EVP_KDF_fetch(libctx, algorithm, properties);
}
void EVP_KDF_free(EVP_KDF* kdf) { zarn::support::_crypto().EVP_KDF_free(kdf); }
void EVP_MAC_CTX_free(EVP_MAC_CTX* ctx) { zarn::support::_crypto().EVP_MAC_CTX_free(ctx); }
// As with the KDF pair, the context and the fetched EVP_MAC are each released by their own free
// function.
EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* mac) { return zarn::support::_crypto().EVP_MAC_CTX_new(mac); }
EVP_MAC* EVP_MAC_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return zarn::support::_crypto().EVP_MAC_fetch(libctx, algorithm, properties);
}
// outsize is the room in out, while outl receives the length written.
int EVP_MAC_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outl, size_t outsize) {
  return zarn::support::_crypto().EVP_MAC_final(ctx, out, outl, outsize);
}
void EVP_MAC_free(EVP_MAC* mac) { zarn::support::_crypto().EVP_MAC_free(mac); }
// Has to come before EVP_MAC_update and EVP_MAC_final, which work on the state it sets up.
int EVP_MAC_init(EVP_MAC_CTX* ctx, const unsigned char* key, size_t keylen,
                 const OSSL_PARAM params[]) {
  return zarn::support::_crypto().EVP_MAC_init(ctx, key, keylen, params);
}
int EVP_MAC_update(EVP_MAC_CTX* ctx, const unsigned char* data, size_t datalen) {
  return zarn::support::_crypto().EVP_MAC_update(ctx, data, datalen);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { zarn::support::_crypto().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new() { return zarn::support::_crypto().EVP_MD_CTX_new(); }
// Each fetch is a lookup by name, so code that hashes often does better to keep the result than to
// fetch again.
EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
  return zarn::support::_crypto().EVP_MD_fetch(ctx, algorithm, properties);
}
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { zarn::support::_crypto().EVP_PKEY_CTX_free(ctx); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, ENGINE* e) {
  return zarn::support::_crypto().EVP_PKEY_CTX_new(pkey, e);
}
EVP_PKEY_CTX* EVP_PKEY_CTX_new_id(int id, ENGINE* e) {
  return zarn::support::_crypto().EVP_PKEY_CTX_new_id(id, e);
}
// Comes last of the three derive calls, after EVP_PKEY_derive_init and EVP_PKEY_derive_set_peer.
// keylen holds the room on entry and the secret's length on return; a null key only asks for the
// size.
int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen) {
  return zarn::support::_crypto().EVP_PKEY_derive(ctx, key, keylen);
}
int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx) {
  return zarn::support::_crypto().EVP_PKEY_derive_init(ctx);
}
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  return zarn::support::_crypto().EVP_PKEY_derive_set_peer(ctx, peer);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { zarn::support::_crypto().EVP_PKEY_free(pkey); }
// len must hold the size of priv beforehand, as it is read as well as written; the public-key twin
// below works the same way.
int EVP_PKEY_get_raw_private_key(const EVP_PKEY* pkey, unsigned char* priv, size_t* len) {
  return zarn::support::_crypto().EVP_PKEY_get_raw_private_key(pkey, priv, len);
}
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, unsigned char* pub, size_t* len) {
  return zarn::support::_crypto().EVP_PKEY_get_raw_public_key(pkey, pub, len);
}
// Needs EVP_PKEY_keygen_init first. A null *ppkey on entry makes OpenSSL allocate the key, which
// the caller then frees.
int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** ppkey) {
  return zarn::support::_crypto().EVP_PKEY_keygen(ctx, ppkey);
}
int EVP_PKEY_keygen_init(EVP_PKEY_CTX* ctx) {
  return zarn::support::_crypto().EVP_PKEY_keygen_init(ctx);
}
// The raw bytes are copied into the new key, so the caller can wipe its own buffer afterwards.
EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* e, const unsigned char* priv, size_t len) {
  return zarn::support::_crypto().EVP_PKEY_new_raw_private_key(type, e, priv, len);
}
EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* pub, size_t len) {
  return zarn::support::_crypto().EVP_PKEY_new_raw_public_key(type, e, pub, len);
}
int EVP_Q_digest(OSSL_LIB_CTX* libctx, const char* name, const char* propq, const void* data,
                 size_t datalen, unsigned char* md, size_t* mdlen) {
  return zarn::support::_crypto().EVP_Q_digest(libctx, name, propq, data, datalen, md, mdlen);
}
// Unlike the int results around it, success is a non-null pointer to the output and failure is
// null.
unsigned char* EVP_Q_mac(OSSL_LIB_CTX* libctx, const char* name, const char* propq,
                         const char* subalg, const OSSL_PARAM* params, const void* key,
                         size_t keylen, const unsigned char* data, size_t datalen,
                         unsigned char* out, size_t outsize, size_t* outlen) {
  return zarn::support::_crypto().EVP_Q_mac(libctx, name, propq, subalg, params, key, keylen, data,
                                            datalen, out, outsize, outlen);
}
// The cipher returned is a shared constant object that callers do not free; EVP_sha256 below is
// the same.
const EVP_CIPHER* EVP_chacha20_poly1305() {
  return zarn::support::_crypto().EVP_chacha20_poly1305();
}
const EVP_MD* EVP_sha256() { return zarn::support::_crypto().EVP_sha256(); }
// A null md makes OpenSSL answer in a static buffer, which threads would share, so callers should
// pass their own.
unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* md, unsigned int* md_len) {
  return zarn::support::_crypto().HMAC(evp_md, key, key_len, data, data_len, md, md_len);
}
// Marks the end of an OSSL_PARAM array; without it the reader of the array would run past its last
// entry.
OSSL_PARAM OSSL_PARAM_construct_end() {
  return zarn::support::_crypto().OSSL_PARAM_construct_end();
}
// The parameter stores the pointers and does not copy the data, so key and buf must live until the
// array has been used. The string variant below has the same rule.
OSSL_PARAM OSSL_PARAM_construct_octet_string(const char* key, void* buf, size_t bsize) {
  return zarn::support::_crypto().OSSL_PARAM_construct_octet_string(key, buf, bsize);
}
OSSL_PARAM OSSL_PARAM_construct_utf8_string(const char* key, char* buf, size_t bsize) {
  return zarn::support::_crypto().OSSL_PARAM_construct_utf8_string(key, buf, bsize);
}
// Answers for the library loaded at run time, which can be a later release than the headers used
// to compile. Asking for it loads the library.
const char* OpenSSL_version(int type) { return zarn::support::_crypto().OpenSSL_version(type); }
// Anything but 1 means buf was not filled with random bytes, so the result must be tested before
// buf is used as a key or nonce.
int RAND_bytes(unsigned char* buf, int num) {
  return zarn::support::_crypto().RAND_bytes(buf, num);
}

}  // extern "C"
