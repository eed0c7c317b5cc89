#pragma once
/// bech32 as BIP 173 defines it (checksum constant 1), without its 90-character limit.
#include <string>
#include <string_view>

namespace zarn::agecrypt {

/// A decoded bech32 text.
struct Bech32 {
  std::string hrp;   ///< human-readable part, lower case
  std::string data;  ///< the payload bytes
};

/// Encodes data under hrp; the result is lower case.
std::string bech32_encode(std::string_view hrp, std::string_view data);
/// Decodes text in either (but one) case; throws AgeError with the failing check's message.
/// Scratch copies of the input are wiped, so a secret key's text leaves no trace here.
Bech32 bech32_decode(std::string_view text);

}  // namespace zarn::agecrypt
