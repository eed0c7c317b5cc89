// The public age conformance vectors (age-testkit), run through decrypt in both of its
// forms. Each applicable vector must give its expected outcome, except the few where our
// header reading is deliberately more lenient than the reference (listed with reasons).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agecrypt/age.hpp"
#include "support/testbench.hpp"

namespace zarn::agecrypt {
namespace {

namespace fs = std::filesystem;

// The test bench defines ZARN_TESTDATA_DIR; without it, shared/ beside the checkout.
#ifdef ZARN_TESTDATA_DIR
const fs::path kDir = fs::path(ZARN_TESTDATA_DIR) / "age-testkit";
#else
const fs::path kDir = fs::path(__FILE__).parent_path() / "../../../shared/testdata/age-testkit";
#endif

// Vectors the reference rejects but that our header reading accepts, each for the reason
// given; the test asserts that they decrypt (to the plaintext the other vectors carry).
const std::map<std::string, std::string> kLenient = {
    {"hmac_extra_space", "the MAC text is compared trimmed of surrounding whitespace"},
    {"hmac_trailing_space", "the MAC text is compared trimmed of surrounding whitespace"},
    {"hmac_no_space", "the MAC line is all that follows the dashes, trimmed; no space needed"},
    {"stanza_long_line", "body lines are joined with every LF removed; no 64-column rule"},
    {"stanza_missing_body", "a body is the rest of the stanza; no closing short line needed"},
    {"stanza_missing_final_line", "no closing short body line is required"},
    {"stanza_multiple_short_lines", "body lines are joined, whatever their lengths"},
    {"stanza_empty_argument", "a stanza of another type is skipped unread"},
    {"stanza_base64_padding", "a stanza of another type is skipped unread"},
    {"stanza_invalid_character", "a stanza of another type is skipped unread"},
    {"stanza_not_canonical", "a stanza of another type is skipped unread"},
    {"stanza_spurious_cr", "a stanza of another type is skipped unread"},
    {"x25519_not_canonical_body", "unused low bits of the last base64 character are ignored"},
    {"x25519_not_canonical_share", "unused low bits of the last base64 character are ignored"},
};

// Payload failures where the streaming form releases fewer chunks than the reference before
// failing: the last-chunk flag belongs to the final piece alone (found by looking one byte
// ahead), so a piece is never retried under the other flag. Value: chunks released.
const std::map<std::string, std::size_t> kFewerReleased = {
    {"stream_no_final_full", 0},             // a lone full chunk not flagged last
    {"stream_no_final_two_chunks_full", 1},  // the second, full, chunk not flagged last
    {"stream_trailing_garbage_long", 0},     // bytes after a full final chunk
    {"stream_trailing_garbage_short", 0},    // bytes after a full final chunk
    {"stream_two_final_chunks", 0},          // a last-flagged chunk followed by another
    {"stream_two_final_chunks_full", 0},     // a last-flagged chunk followed by another
    {"stream_two_final_chunks_second", 1},   // a last-flagged chunk followed by another
};

// Failure kinds the reference names, and the message we give for each.
const std::map<std::string, std::string> kExpectedMessage = {
    {"no match", "no identity matched any of the file's recipients"},
    {"HMAC failure", "header MAC mismatch"},
    {"payload failure", "payload failed authentication"},
};

const std::set<std::string> kMessages = {
    "not an age file",
    "no header MAC",
    "non-canonical base64",
    "invalid base64 in the header",
    "no identity matched any of the file's recipients",
    "header MAC mismatch",
    "payload failed authentication",
    "malformed age file",
};

struct Vector {
  std::string name;
  std::multimap<std::string, std::string> keys;
  std::string body;  // the age file bytes, inflated when compressed

  std::string get(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
  }
};

std::string inflate_zlib(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

Vector load(const std::string& name) {
  std::string all = zarn::testing::slurp(kDir / name);
  Vector v;
  v.name = name;
  std::size_t pos = 0;
  while (true) {
    auto eol = all.find('\n', pos);
    if (eol == std::string::npos || eol == pos) {
      pos = eol == std::string::npos ? all.size() : eol + 1;
      break;
    }
    std::string line = all.substr(pos, eol - pos);
    auto colon = line.find(": ");
    v.keys.emplace(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    pos = eol + 1;
  }
  v.body = all.substr(pos);
  if (v.get("compressed") == "zlib") v.body = inflate_zlib(v.body);
  return v;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Only X25519 identities and no passphrases: scrypt and hybrid ML-KEM files are for other
// recipient types.
bool applicable(const Vector& v) {
  if (v.keys.count("passphrase")) return false;
  auto [lo, hi] = v.keys.equal_range("identity");
  for (auto it = lo; it != hi; ++it) {
    if (it->second.rfind("AGE-SECRET-KEY-1", 0) != 0) return false;
  }
  return true;
}

std::vector<std::string> vector_names() {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(kDir, ec)) return {"absent"};
  for (const auto& e : fs::directory_iterator(kDir, ec)) {
    std::string n = e.path().filename().string();
    if (n == "README.md" || n == "LICENSE" || !e.is_regular_file()) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An identity for the vectors that carry none (they fail before it matters).
const char* kSpareIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

struct Outcome {
  bool ok = false;
  std::string message;
  std::string released;  // plaintext handed over (streaming) or returned (whole)
};

Outcome run_whole(const Vector& v, const std::string& identity) {
  Outcome o;
  try {
    o.released = decrypt(v.body, identity);
    o.ok = true;
  } catch (const AgeError& e) {
    o.message = e.what();
  }
  return o;
}

Outcome run_stream(const Vector& v, const std::string& identity) {
  Outcome o;
  std::istringstream in(v.body);
  try {
    decrypt(in, identity, [&](std::string_view c) { o.released.append(c); });
    o.ok = true;
  } catch (const AgeError& e) {
    o.message = e.what();
  }
  return o;
}

class Testkit : public ::testing::TestWithParam<std::string> {};

TEST_P(Testkit, Vector) {
  if (GetParam() == "absent") {
    GTEST_SKIP() << "age conformance vectors not found at " << kDir << " (shared testdata absent)";
  }
  Vector v = load(GetParam());
  if (!applicable(v)) {
    GTEST_SKIP() << "scrypt or hybrid ML-KEM vector; only X25519 recipients are implemented";
  }
  std::string identity = v.get("identity").empty() ? kSpareIdentity : v.get("identity");
  std::string expect = v.get("expect");
  Outcome whole = run_whole(v, identity);
  Outcome stream = run_stream(v, identity);
  SCOPED_TRACE("expect: " + expect + "; comment: " + v.get("comment"));

  // Both forms agree on the outcome and the message.
  EXPECT_EQ(whole.ok, stream.ok);
  EXPECT_EQ(whole.message, stream.message);

  if (v.get("armored") == "yes") {
    // ASCII armor is not part of the binary format read here: every armored file, whatever
    // the reference expects, is refused at the version line.
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.message, "not an age file");
    return;
  }
  if (kLenient.count(v.name)) {
    ASSERT_TRUE(whole.ok) << "lenient by design (" << kLenient.at(v.name)
                          << ") but failed: " << whole.message;
    EXPECT_EQ(sha256_hex(whole.released), load("x25519").get("payload"));
    return;
  }
  if (expect == "success") {
    ASSERT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(sha256_hex(whole.released), v.get("payload"));
    EXPECT_EQ(sha256_hex(stream.released), v.get("payload"));
    return;
  }
  ASSERT_FALSE(whole.ok) << "decrypted a vector expected to fail";
  EXPECT_TRUE(kMessages.count(whole.message)) << whole.message;
  if (kExpectedMessage.count(expect)) {
    EXPECT_EQ(whole.message, kExpectedMessage.at(expect));
  }
  // The whole form releases nothing on failure; the stream form releases the chunks that
  // authenticated before the failure, which the vector records as a hash.
  EXPECT_TRUE(whole.released.empty());
  if (kFewerReleased.count(v.name)) {
    EXPECT_EQ(stream.released.size(), kFewerReleased.at(v.name) * CHUNK);
  } else if (expect == "payload failure") {
    EXPECT_EQ(sha256_hex(stream.released), v.get("payload"));
  }
}

INSTANTIATE_TEST_SUITE_P(AgeTestkit, Testkit, ::testing::ValuesIn(vector_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace zarn::agecrypt
