#pragma once
// Test helper: writes age files piece by piece (stanzas of any shape, chunks with chosen
// flags) under a known file key, so tests can build hostile files that still carry a valid
// MAC and authentic chunks.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agecrypt/age.hpp"
#include "agecrypt/crypto.hpp"
#include "agecrypt/header_base64.hpp"

namespace zarn::agecrypt::testing {

class AgeWriter {
 public:
  AgeWriter() { random_bytes(file_key_.data(), file_key_.size()); }

  // "-> X25519 SHARE\nBODY\n" wrapping the file key to recipient.
  std::string x25519_stanza(const std::string& recipient) const {
    PublicKey pub = parse_recipient(recipient);
    SecretBytes<32> eph = x25519_generate();
    auto share = x25519_public(eph);
    SecretBytes<32> shared;
    x25519_shared(eph, pub.data(), shared);
    std::string salt(chars(share.data(), 32));
    salt.append(chars(pub.data(), 32));
    SecretBytes<32> wrap;
    hkdf_sha256(shared.view(), salt, X25519_INFO, wrap);
    std::uint8_t out[32];
    std::uint8_t zero[12] = {};
    ChaChaPoly(wrap, true).seal(zero, file_key_.view(), out);
    return "-> X25519 " + header_base64_encode(chars(share.data(), 32)) + "\n" +
           header_base64_encode(chars(out, 32)) + "\n";
  }

  // The header through the MAC line for the given stanza text.
  std::string header(const std::string& stanzas) const {
    std::string h = std::string(INTRO) + stanzas + "---";
    SecretBytes<32> key;
    hkdf_sha256(file_key_.view(), {}, "header", key);
    auto mac = hmac_sha256(key, h);
    return h + " " + header_base64_encode(chars(mac.data(), 32)) + "\n";
  }

  // Nonce and chunks, chunk i sealed with index i and the given last flag.
  std::string payload(const std::vector<std::pair<std::string, bool>>& chunks) const {
    std::string nonce(16, '\x5a');
    SecretBytes<32> key;
    hkdf_sha256(file_key_.view(), nonce, "payload", key);
    ChaChaPoly aead(key, true);
    std::string out = nonce;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::uint8_t n[12] = {};
      for (int b = 0; b < 8; ++b) n[10 - b] = static_cast<std::uint8_t>(i >> (8 * b));
      n[11] = chunks[i].second ? 1 : 0;
      std::string sealed(chunks[i].first.size() + 16, '\0');
      aead.seal(n, chunks[i].first, reinterpret_cast<std::uint8_t*>(sealed.data()));
      out += sealed;
    }
    return out;
  }

  // A well-formed file: the given stanzas, then plaintext cut as encrypt cuts it.
  std::string file(const std::string& stanzas, const std::string& plaintext) const {
    std::vector<std::pair<std::string, bool>> chunks;
    std::size_t n = plaintext.empty() ? 1 : (plaintext.size() + CHUNK - 1) / CHUNK;
    for (std::size_t i = 0; i < n; ++i) {
      chunks.emplace_back(plaintext.substr(std::min(i * CHUNK, plaintext.size()), CHUNK),
                          i + 1 == n);
    }
    return header(stanzas) + payload(chunks);
  }

 private:
  static std::string_view chars(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
  }
  SecretBytes<16> file_key_;
};

}  // namespace zarn::agecrypt::testing
