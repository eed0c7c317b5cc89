/*
 * Checks how age X25519 keys are made, written, parsed and found in identity files. Most tests
 * start from a fresh generate_identity pair or the fixed kIdentity and send the text through
 * parse_identity or parse_recipient. Secret keys are compared through the recipient derived from
 * them or through their raw bytes. Rejections are compared by exact message, which also fixes
 * which check reports first.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "agecrypt/bech32.hpp"
#include "agecrypt/error.hpp"
#include "agecrypt/keys.hpp"
#include "support/thrown.hpp"

namespace zarn::agecrypt {
namespace {

// An identity from the age conformance vectors.
const std::string kIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

template <typename F>
std::string error_of(F&& f) {
  return zarn::testing::message_of<AgeError>(f);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Keys, GeneratedIdentityHasTheAgeForms) {
  KeyPair kp = generate_identity();
  // The 32 key bytes are 256 bits, which take 52 groups of five. With the 16-character prefix and
  // 6 checksum characters that makes 74; the recipient's 4-character prefix gives 62.
  EXPECT_EQ(kp.identity.size(), 74u);
  EXPECT_EQ(kp.identity.rfind("AGE-SECRET-KEY-1", 0), 0u);
  for (char c : kp.identity) EXPECT_FALSE(c >= 'a' && c <= 'z') << kp.identity;
  EXPECT_EQ(kp.recipient.size(), 62u);
  EXPECT_EQ(kp.recipient.rfind("age1", 0), 0u);

  Bech32 id = bech32_decode(kp.identity);
  // bech32_decode returns the human-readable part in lower case, even for this upper-case text.
  EXPECT_EQ(id.hrp, IDENTITY_HRP);
  ASSERT_EQ(id.data.size(), 32u);
  Bech32 rc = bech32_decode(kp.recipient);
  EXPECT_EQ(rc.hrp, RECIPIENT_HRP);
  ASSERT_EQ(rc.data.size(), 32u);

  PrivateKey key = parse_identity(kp.identity);
  EXPECT_EQ(std::string(key.view()), id.data);
  EXPECT_EQ(recipient_of(key), kp.recipient);
  PublicKey pub = parse_recipient(kp.recipient);
  EXPECT_EQ(std::string(pub.begin(), pub.end()), rc.data);
}

TEST(Keys, GeneratedIdentitiesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(generate_identity().identity);
  // The set drops duplicates, so a size of 8 means no two identities were equal.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Keys, IdentityIsReadInEitherCaseAndTrimmed) {
  std::string expected = recipient_of(parse_identity(kIdentity));
  for (const std::string& text :
       {kIdentity, lower(kIdentity), "  " + kIdentity + "\n", "\t" + lower(kIdentity) + "\r\n"}) {
    EXPECT_EQ(recipient_of(parse_identity(text)), expected) << text;
  }
}

TEST(Keys, RejectsWhatIsNotAnIdentityOrRecipient) {
  std::string mixed = kIdentity;
  // Index 20 is the "V" in the fifth place after the prefix. It has to be a letter, since lowering
  // a digit would leave the text in one case.
  mixed[20] = static_cast<char>(std::tolower(mixed[20]));
  KeyPair kp = generate_identity();
  // This text and the next two carry valid checksums, so they get past bech32 decoding and are
  // refused for their length or their human-readable part alone.
  std::string short_recipient = bech32_encode("age", std::string(31, '\x07'));
  std::string long_identity = bech32_encode("age-secret-key-", std::string(33, '\x07'));
  std::string wrong_hrp = bech32_encode("agf", std::string(32, '\x07'));
  std::string bad_checksum = kp.recipient;
  // The replacement always differs from the old character and stays within the bech32 character
  // set, so the checksum fails rather than the character check.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';

  struct {
    std::string what, message;
    // Chooses the parser: true for parse_identity, false for parse_recipient.
    bool identity;
  } cases[] = {
      {mixed, "mixed-case bech32", true},
      {kp.recipient, "not an age X25519 identity", true},
      {long_identity, "not an age X25519 identity", true},
      {"", "not bech32", true},
      {kp.identity, "not an age X25519 recipient (age1...)", false},
      {short_recipient, "not an age X25519 recipient (age1...)", false},
      {wrong_hrp, "not an age X25519 recipient (age1...)", false},
      {bad_checksum, "bad bech32 checksum", false},
      {"age1" + std::string(58, 'b'), "invalid bech32 character", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.identity) {
      EXPECT_EQ(error_of([&] { parse_identity(c.what); }), c.message);
    } else {
      EXPECT_EQ(error_of([&] { parse_recipient(c.what); }), c.message);
    }
  }
  // Messages never carry the key text.
  std::string msg = error_of([&] { parse_recipient(kp.identity); });
  // The first 16 characters are the public prefix, so the search covers only the part that encodes
  // the secret.
  EXPECT_EQ(msg.find(kp.identity.substr(16)), std::string::npos);
}

TEST(Keys, RecipientIsTrimmed) {
  KeyPair kp = generate_identity();
  EXPECT_EQ(parse_recipient(" " + kp.recipient + "\n"), parse_recipient(kp.recipient));
}

TEST(Keys, FindsTheIdentityLineOfAnIdentityFile) {
  struct {
    std::string file;
    // An empty optional means no identity line is expected, which is a normal result and not an
    // error.
    std::optional<std::string> line;
  } cases[] = {
      // As age-keygen writes it.
      {"# created: 2024-05-01T10:00:00Z\n# public key: age1xyz\n" + kIdentity + "\n", kIdentity},
      {"\n\n   " + kIdentity + "  \n# trailing comment\n", kIdentity},
      {"# comment\r\n" + kIdentity + "\r\n", kIdentity},
      {kIdentity, kIdentity},
      {"# only comments\n\n", std::nullopt},
      {"", std::nullopt},
      {"# " + kIdentity + "\n", std::nullopt},               // commented out
      {lower(kIdentity) + "\n", std::nullopt},               // the prefix is matched upper-cased
      {kIdentity + "\nAGE-SECRET-KEY-1OTHER\n", kIdentity},  // the first one wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto found = find_identity_line(c.file);
    // ASSERT stops here on a mismatch, so c.line is never read while empty.
    ASSERT_EQ(found.has_value(), c.line.has_value());
    if (found) {
      EXPECT_EQ(std::string(*found), *c.line);
    }
  }
  // The prefix leaves out the "1" separator that follows it in a full identity.
  EXPECT_EQ(identity_prefix(), "AGE-SECRET-KEY-");
}

TEST(Keys, PrivateKeyIsWipedWhenMovedFrom) {
  PrivateKey a = parse_identity(kIdentity);
  PrivateKey b = std::move(a);
  // The moved-from key still shows 32 bytes, all zero. The check on b proves that the secret was
  // handed over before the wipe and not lost.
  EXPECT_EQ(std::string(a.view()), std::string(32, '\0'));  // NOLINT(bugprone-use-after-move)
  EXPECT_NE(std::string(b.view()), std::string(32, '\0'));
}

}  // namespace
}  // namespace zarn::agecrypt
