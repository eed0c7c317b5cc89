#pragma once
/// age X25519 identities (private keys) and recipients (public keys) in their bech32 forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agecrypt/secret.hpp"

namespace zarn::agecrypt {

/// bech32 human-readable part of a recipient.
inline constexpr std::string_view RECIPIENT_HRP = "age";
/// bech32 human-readable part of an X25519 identity (written upper-cased).
inline constexpr std::string_view IDENTITY_HRP = "age-secret-key-";

/// A raw X25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;
/// A raw X25519 private key, wiped when it goes.
using PrivateKey = SecretBytes<32>;

/// A new identity and its recipient. The identity text is wiped when this goes.
struct KeyPair {
  std::string identity;   ///< "AGE-SECRET-KEY-1…", upper case
  std::string recipient;  ///< "age1…"
  KeyPair() = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

/// A fresh X25519 identity and its recipient.
KeyPair generate_identity();
/// The recipient text ("age1…") of a private key.
std::string recipient_of(const PrivateKey& key);
/// Reads a recipient (surrounding whitespace allowed); throws AgeError
/// "not an age X25519 recipient (age1...)" or the bech32 failure.
PublicKey parse_recipient(std::string_view text);
/// Reads an identity in either case (surrounding whitespace allowed); throws AgeError
/// "not an age X25519 identity" or the bech32 failure.
PrivateKey parse_identity(std::string_view text);
/// The first line of an identity file (as age-keygen writes it: comments, blank lines) that,
/// trimmed, starts with the upper-cased IDENTITY_HRP; returned trimmed, as a view into
/// file_text so no copy of the secret is made. nullopt when there is none.
std::optional<std::string_view> find_identity_line(std::string_view file_text);
/// IDENTITY_HRP upper-cased ("AGE-SECRET-KEY-"), as messages about identity files name it.
std::string identity_prefix();
/// text without surrounding ASCII whitespace.
std::string_view trim_ascii(std::string_view text);

}  // namespace zarn::agecrypt
