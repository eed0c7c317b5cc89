// libFuzzer target for the age reader: bech32_decode, header base64, and decrypt of whole
// files and of payloads behind a valid header, in both the buffer and the stream form.
// Any exception other than AgeError, a sanitizer report, or the two forms disagreeing is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "agecrypt/age.hpp"
#include "agecrypt/header_base64.hpp"

namespace {

using namespace zarn::agecrypt;

// The public test identity of the age conformance vectors, so their files make seeds that
// reach the MAC and the payload.
struct Fixture {
  std::string identity =
      "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
  std::string header;  // a valid header for identity, payload to follow
  Fixture() {
    std::string file = encrypt("", {recipient_of(parse_identity(identity))});
    header = file.substr(0, file.find('\n', file.find("\n---") + 1) + 1);
  }
};

struct Outcome {
  bool ok = false;
  std::string text;  // plaintext or message
};

Outcome whole(const std::string& file, const std::string& identity) {
  try {
    return {true, decrypt(file, identity)};
  } catch (const AgeError& e) {
    return {false, e.what()};
  }
}

Outcome streamed(const std::string& file, const std::string& identity) {
  std::istringstream in(file);
  std::string out;
  try {
    decrypt(in, identity, [&](std::string_view c) { out.append(c); });
    return {true, out};
  } catch (const AgeError& e) {
    return {false, e.what()};
  }
}

void check_decrypt(const std::string& file, const std::string& identity) {
  Outcome a = whole(file, identity), b = streamed(file, identity);
  if (a.ok != b.ok || (a.ok && a.text != b.text) || (!a.ok && a.text != b.text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      try {
        Bech32 d = bech32_decode(rest);
        Bech32 again = bech32_decode(bech32_encode(d.hrp, d.data));
        if (again.hrp != d.hrp || again.data != d.data) std::abort();
      } catch (const AgeError&) {
      }
      break;
    case 1:
      try {
        std::string bytes = header_base64_decode(rest);
        if (header_base64_decode(header_base64_encode(bytes)) != bytes) std::abort();
      } catch (const AgeError&) {
      }
      break;
    case 2:
      check_decrypt(rest, fx.identity);
      break;
    case 3:
      check_decrypt(fx.header + rest, fx.identity);
      break;
  }
  return 0;
}
