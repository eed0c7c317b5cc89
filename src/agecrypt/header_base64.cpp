/*
 * Converts between bytes and unpadded base64 text. Encoding takes three bytes at a time and treats
 * a tail of one or two separately; decoding looks each character up in a table built at compile
 * time from the same alphabet and shifts the 6-bit values through an accumulator.
 */
#include "agecrypt/header_base64.hpp"

#include <array>
#include <cstdint>

#include "agecrypt/error.hpp"

namespace zarn::agecrypt {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, so one lookup both translates and validates. The cast to
// unsigned char keeps bytes above 127 from becoming negative indexes.
constexpr std::array<std::int8_t, 256> _make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> TABLE = _make_table();

}  // namespace

std::string header_base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to the unpadded length: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
  }
  return out;
}

std::string header_base64_decode(std::string_view text) {
  // Tested before length and alphabet, so padding or a line feed gets its own message.
  if (text.find_first_of("=\n") != std::string_view::npos) {
    throw AgeError("non-canonical base64");
  }
  // A lone character in the last group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw AgeError("invalid base64 in the header");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = TABLE[static_cast<unsigned char>(c)];
    if (v < 0) throw AgeError("invalid base64 in the header");
    // "TQ" gives 19 and 16, together 0x4d0: the upper 8 bits yield the byte 0x4d and 4 bits stay
    // over.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits (2 or 4) are dropped unchecked, as a padded decoder would.
  return out;
}

}  // namespace zarn::agecrypt
