/*
 * Turns bytes into checksummed bech32 text and back. Encoding regroups the data from 8-bit to
 * 5-bit units, computes the checksum over the expanded prefix plus those units, and maps each unit
 * to a character; decoding reverses this and regroups to bytes only once the checksum holds. Both
 * directions share the prefix expansion and the polynomial step, so changing either helper affects
 * both. The scratch buffers for groups and bytes are reserved up front and wiped at the end,
 * because the data can be a private key.
 */
#include "agecrypt/bech32.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "agecrypt/error.hpp"

namespace zarn::agecrypt {
namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t CHECKSUM_LEN = 6;

// The top five bits of chk are taken out before the shift and each set one folds in a generator
// word, so chk stays within 30 bits. A sequence that includes its correct checksum ends at 1.
std::uint32_t _polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= GEN[i];
    }
  }
  return chk;
}

// Reserves room for extra more values, so appending the data never reallocates and leaves
// an unwiped copy of it behind.
std::vector<std::uint8_t> _hrp_expand(std::string_view hrp, std::size_t extra) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1 + extra);
  for (unsigned char c : hrp) out.push_back(c >> 5);
  out.push_back(0);
  for (unsigned char c : hrp) out.push_back(c & 31);
  return out;
}

char _lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int _charset_index(char c) {
  auto pos = CHARSET.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

template <typename T>
void _wipe(std::vector<T>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(T));
}

void _wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

std::string bech32_encode(std::string_view hrp_in, std::string_view data) {
  std::string hrp;
  for (char c : hrp_in) hrp.push_back(_lower(c));

  std::vector<std::uint8_t> groups;
  groups.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : data) {
    // Twelve bits are enough: at most 4 left over plus 8 new ones. The single byte 0xff gives
    // group 31 and leaves 3 bits, which the padding step turns into group 28.
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);

  std::vector<std::uint8_t> values = _hrp_expand(hrp, groups.size() + CHECKSUM_LEN);
  values.insert(values.end(), groups.begin(), groups.end());
  // Six zero groups stand where the checksum will go; the XOR with 1 then makes the finished
  // sequence come out at 1.
  values.insert(values.end(), CHECKSUM_LEN, 0);
  std::uint32_t mod = _polymod(values) ^ 1;

  std::string out = hrp;
  out.reserve(hrp.size() + 1 + groups.size() + CHECKSUM_LEN);
  out.push_back('1');
  for (std::uint8_t g : groups) out.push_back(CHARSET[g]);
  for (std::size_t i = 0; i < CHECKSUM_LEN; ++i) {
    out.push_back(CHARSET[(mod >> (5 * (5 - i))) & 31]);
  }
  // The data may be a private key: leave no copy of it behind.
  _wipe(groups);
  _wipe(values);
  acc = 0;
  return out;
}

Bech32 bech32_decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    has_lower |= (c >= 'a' && c <= 'z');
    has_upper |= (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) throw AgeError("mixed-case bech32");

  std::string lowered(text);
  for (char& c : lowered) c = _lower(c);
  std::vector<std::uint8_t> values;
  std::vector<std::uint8_t> bytes;
  // Failures found after the copies exist go through here, so the scratch buffers are wiped before
  // the exception leaves.
  auto fail = [&](const char* message) {
    _wipe(lowered);
    _wipe(values);
    _wipe(bytes);
    throw AgeError(message);
  };

  // The last '1' is the separator: CHARSET has no '1', so the data part cannot contain one, while
  // the prefix may.
  auto sep = lowered.rfind('1');
  if (sep == std::string::npos || sep == 0 || lowered.size() - sep - 1 < CHECKSUM_LEN) {
    fail("not bech32");
  }
  std::string_view hrp(lowered.data(), sep);
  values = _hrp_expand(hrp, lowered.size() - sep - 1);
  std::size_t data_start = values.size();
  for (std::size_t i = sep + 1; i < lowered.size(); ++i) {
    int v = _charset_index(lowered[i]);
    if (v < 0) fail("invalid bech32 character");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (_polymod(values) != 1) fail("bad bech32 checksum");

  std::size_t data_end = values.size() - CHECKSUM_LEN;
  bytes.reserve((data_end - data_start) * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = data_start; i < data_end; ++i) {
    acc = ((acc << 5) | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Five or more bits left would be a whole surplus character, and non-zero leftovers would be a
  // second spelling of the same bytes. 32 bytes take 52 characters, or 260 bits, leaving 4 that
  // must be zero.
  bool bad_padding = bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0;
  acc = 0;
  if (bad_padding) fail("invalid bech32 padding");

  Bech32 out;
  // hrp is a view into lowered, so it has to be copied out before that buffer is wiped.
  out.hrp.assign(hrp);
  out.data.assign(bytes.begin(), bytes.end());
  _wipe(lowered);
  _wipe(values);
  _wipe(bytes);
  return out;
}

}  // namespace zarn::agecrypt
