/*
 * Creates X25519 key pairs and converts keys to and from their bech32 text. The parsers trim
 * whitespace, let the codec check the text, and then check prefix and length before accepting the
 * bytes. find_identity_line matches only the prefix and leaves the other checks to parse_identity.
 */
#include "agecrypt/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "agecrypt/bech32.hpp"
#include "agecrypt/crypto.hpp"
#include "agecrypt/error.hpp"

namespace zarn::agecrypt {
namespace {

bool _is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char _upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void _wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

KeyPair::~KeyPair() { _wipe(identity); }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && _is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && _is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string identity_prefix() {
  std::string out(IDENTITY_HRP);
  for (char& c : out) c = _upper(c);
  return out;
}

KeyPair generate_identity() {
  PrivateKey key = x25519_generate();
  KeyPair out;
  out.identity = bech32_encode(IDENTITY_HRP, key.view());
  // Upper-casing after encoding keeps the checksum valid, since it is computed over the lower-case
  // form and the decoder lowers its input.
  for (char& c : out.identity) c = _upper(c);
  out.recipient = recipient_of(key);
  return out;
}

std::string recipient_of(const PrivateKey& key) {
  PublicKey pub = x25519_public(key);
  return bech32_encode(RECIPIENT_HRP,
                       std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

PublicKey parse_recipient(std::string_view text) {
  Bech32 decoded = bech32_decode(trim_ascii(text));
  // The length test also guards the copy below, which reads 32 bytes regardless of what was
  // decoded.
  if (decoded.hrp != RECIPIENT_HRP || decoded.data.size() != PublicKey{}.size()) {
    throw AgeError("not an age X25519 recipient (age1...)");
  }
  PublicKey out{};
  std::memcpy(out.data(), decoded.data.data(), out.size());
  return out;
}

PrivateKey parse_identity(std::string_view text) {
  Bech32 decoded = bech32_decode(trim_ascii(text));
  // The verdict is stored rather than thrown at once, so the decoded bytes are wiped on success
  // and failure alike.
  bool ok = decoded.hrp == IDENTITY_HRP && decoded.data.size() == PrivateKey::size();
  PrivateKey out;
  if (ok) std::memcpy(out.data(), decoded.data.data(), PrivateKey::size());
  _wipe(decoded.data);
  if (!ok) throw AgeError("not an age X25519 identity");
  return out;
}

std::optional<std::string_view> find_identity_line(std::string_view file_text) {
  const std::string prefix = identity_prefix();
  while (!file_text.empty()) {
    // Splitting at either character turns CRLF into a line plus an empty one, which cannot match
    // the prefix. Without a line end, the rest is the last line and file_text becomes empty,
    // ending the loop.
    auto eol = file_text.find_first_of("\r\n");
    std::string_view line = file_text.substr(0, eol);
    file_text = eol == std::string_view::npos ? std::string_view() : file_text.substr(eol + 1);
    line = trim_ascii(line);
    if (line.substr(0, prefix.size()) == prefix) return line;
  }
  return std::nullopt;
}

}  // namespace zarn::agecrypt
