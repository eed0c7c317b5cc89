/*
 * Checks age encryption and decryption through round trips, malformed headers, header
 * authentication and damaged payloads. Most cases go through run, which feeds one file to a chosen
 * form of decrypt and folds the outcome into a Result; expect_plaintext and expect_error then
 * demand the same outcome from every form. Files come from encrypt, or from AgeWriter where a test
 * needs to choose the stanzas or the chunk flags itself. The alice and bob identities are
 * generated at run time and shared by the tests, so nothing here depends on particular key values.
 */
#include "agecrypt/age.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "agecrypt_writer.hpp"
#include "support/thrown.hpp"

namespace zarn::agecrypt {
namespace {

using testing::AgeWriter;

// The static is generated on the first call and kept, so a file encrypted to this recipient can be
// opened later in the same process through the default identity argument of the expect functions.
const KeyPair& alice() {
  static const KeyPair kp = generate_identity();
  return kp;
}
const KeyPair& bob() {
  static const KeyPair kp = generate_identity();
  return kp;
}

// Repeatable filler that shows up misplaced data. i * 131 alone would repeat every 256 bytes;
// adding i / 7 stretches the period to 1792. Byte 7, for example, is 917 + 1 = 918, which is 150
// after the mask.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Hands out at most a few bytes per refill, so reads cross every boundary.
class TrickleBuf : public std::streambuf {
 public:
  explicit TrickleBuf(std::string data) : data_(std::move(data)) {}

 protected:
  // Called when the current window is used up; it exposes the next bytes of data_ in place,
  // without copying. Twenty bytes come out as 7, 7 and 6, then eof. pos_ marks the end of the
  // window handed out, not the reader's position within it.
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    std::size_t n = std::min<std::size_t>(7, data_.size() - pos_);
    char* p = data_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    // to_int_type keeps a 0xff byte distinct from eof, which a plain signed char conversion would
    // not.
    return traits_type::to_int_type(*p);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

enum class Form { kWhole, kView, kStream, kTrickle };

// After a failure, plaintext and chunks still hold what the sink received before the error. chunks
// stays empty for kWhole, which has no sink.
struct Result {
  bool ok = false;
  std::string message;
  std::string plaintext;
  std::vector<std::size_t> chunks;  // sizes handed to the sink
};

// Only AgeError becomes a failed Result; any other exception escapes and fails the test. For
// kWhole the assignment happens only if decrypt returns, so a failure leaves plaintext empty.
Result run(Form form, const std::string& file, const std::string& identity) {
  Result r;
  auto sink = [&](std::string_view c) {
    r.plaintext.append(c);
    r.chunks.push_back(c.size());
  };
  try {
    switch (form) {
      case Form::kWhole:
        r.plaintext = decrypt(file, identity);
        break;
      case Form::kView:
        decrypt(std::string_view(file), identity, sink);
        break;
      case Form::kStream: {
        std::istringstream in(file);
        decrypt(in, identity, sink);
        break;
      }
      case Form::kTrickle: {
        TrickleBuf buf(file);
        std::istream in(&buf);
        decrypt(in, identity, sink);
        break;
      }
    }
    r.ok = true;
  } catch (const AgeError& e) {
    r.message = e.what();
  }
  return r;
}

const Form kForms[] = {Form::kWhole, Form::kView, Form::kStream, Form::kTrickle};

// Every form must reach the same outcome.
void expect_error(const std::string& file, const std::string& message,
                  const std::string& identity = alice().identity) {
  for (Form f : kForms) {
    // The trace prints the enum's number: 0 is kWhole, 3 is kTrickle.
    SCOPED_TRACE(static_cast<int>(f));
    Result r = run(f, file, identity);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, message);
  }
}

void expect_plaintext(const std::string& file, const std::string& plaintext,
                      const std::string& identity = alice().identity) {
  for (Form f : kForms) {
    SCOPED_TRACE(static_cast<int>(f));
    Result r = run(f, file, identity);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.plaintext, plaintext);
  }
}

// The offset of the first payload byte, just past the LF that ends the MAC line. In "v\n--- m\nP"
// the dashes are found from 1, the closing LF is at 7 and the result is 8. The file must contain a
// MAC line.
std::size_t header_size(const std::string& file) {
  return file.find('\n', file.find("\n---") + 1) + 1;
}

// getline drops each LF and adds no empty entry for the final one, so a header with two recipients
// gives exactly six lines: version, two per stanza, and MAC.
std::vector<std::string> lines_of(const std::string& header) {
  std::vector<std::string> out;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, DecryptsWhatItEncryptsAndCutsChunksExactly) {
  std::size_t n = GetParam();
  std::string plaintext = pattern(n);
  std::string file = encrypt(plaintext, {alice().recipient});
  // Rounds up: CHUNK bytes make one chunk, CHUNK + 1 make two. Zero needs its own case because the
  // formula would give 0, while an empty plaintext is still sealed as one chunk.
  std::size_t chunks = n == 0 ? 1 : (n + CHUNK - 1) / CHUNK;
  // Header, 16-byte nonce, then each chunk with its 16-byte tag: no extra empty chunk.
  EXPECT_EQ(file.size(), header_size(file) + 16 + n + 16 * chunks);
  expect_plaintext(file, plaintext);
  Result r = run(Form::kStream, file, alice().identity);
  // For n = 0 this also requires that the sink is called once, with an empty view.
  ASSERT_EQ(r.chunks.size(), chunks);
  for (std::size_t i = 0; i + 1 < chunks; ++i) EXPECT_EQ(r.chunks[i], CHUNK);
}

// The sizes sit on and beside chunk boundaries. An exact multiple such as 2 * CHUNK is where a
// wrongly added empty chunk would show in the file size.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 100, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK,
                                           3 * CHUNK + 5));

TEST(AgeEncrypt, EmptyPlaintextIsOneTagAfterTheNonce) {
  std::string file = encrypt("", {alice().recipient});
  EXPECT_EQ(file.size() - header_size(file), 16u + 16u);
  EXPECT_EQ(decrypt(file, alice().identity), "");
}

TEST(AgeEncrypt, WritesOneStanzaPerRecipientInOrder) {
  std::string file = encrypt("two readers", {alice().recipient, bob().recipient});
  auto lines = lines_of(file.substr(0, header_size(file)));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "age-encryption.org/v1");
  for (int i : {1, 3}) {
    EXPECT_EQ(lines[i].substr(0, 10), "-> X25519 ");
    // 43 characters are 32 bytes in unpadded base64: 42 of them carry 252 bits, and the last
    // carries 4 more with 2 bits unused. The wrapped key and the MAC have the same length.
    EXPECT_EQ(lines[i].size(), 10u + 43u);
    EXPECT_EQ(lines[i + 1].size(), 43u);
  }
  EXPECT_NE(lines[1], lines[3]);  // each stanza has its own ephemeral share
  EXPECT_EQ(lines[5].substr(0, 4), "--- ");
  EXPECT_EQ(lines[5].size(), 4u + 43u);

  expect_plaintext(file, "two readers", alice().identity);
  expect_plaintext(file, "two readers", bob().identity);
  expect_error(file, "no identity matched any of the file's recipients",
               generate_identity().identity);

  // The first stanza alone unwraps for alice, not bob: the order is the one given.
  std::string only_first = "age-encryption.org/v1\n" + lines[1] + "\n" + lines[2] + "\n--- x\n";
  // The messages show how far each identity gets. Alice's unwraps the file key and so reaches the
  // MAC check, which "x" fails; bob's stops earlier, with no stanza to open.
  expect_error(only_first, "header MAC mismatch", alice().identity);
  expect_error(only_first, "no identity matched any of the file's recipients", bob().identity);
}

TEST(AgeEncrypt, RefusesBadRecipients) {
  auto error_of = [](const std::vector<std::string>& rs) {
    // message_of gives "(encrypted)" when nothing is thrown, so a recipient accepted by mistake
    // shows up as a mismatch in the expected text.
    return zarn::testing::message_of<AgeError>([&] { encrypt("x", rs); }, "(encrypted)");
  };
  EXPECT_EQ(error_of({}), "at least one recipient is required");
  // A valid recipient earlier in the list does not save the call; one bad entry refuses the whole
  // list.
  EXPECT_EQ(error_of({alice().recipient, "age1bbbbbbbb"}), "invalid bech32 character");
  EXPECT_EQ(error_of({alice().identity}), "not an age X25519 recipient (age1...)");
  // A low-order recipient key would make every share's secret zero.
  std::string zero = bech32_encode("age", std::string(32, '\0'));
  // Requires only that an AgeError is thrown, without fixing its message.
  EXPECT_NE(error_of({zero}), "(encrypted)");
}

TEST(AgeDecrypt, IdentityFailuresComeFirst) {
  // Both files are invalid as well, and an empty one gives "not an age file" under a valid
  // identity. Getting the identity's message instead shows that it is parsed before the file is
  // judged.
  expect_error("not even an age file", "not an age X25519 identity", alice().recipient);
  expect_error("", "mixed-case bech32", "AGE-secret-key-1abc");
}

TEST(AgeDecrypt, AcceptsIdentityInLowerCaseWithWhitespace) {
  std::string file = encrypt("hello", {alice().recipient});
  std::string id = alice().identity;
  // Every letter must be lowered, since mixed case is an error of its own. The cast is needed
  // because tolower is undefined for negative char values.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  expect_plaintext(file, "hello", "  " + id + "\n");
}

TEST(AgeDecrypt, RejectsMalformedHeaders) {
  std::string good = encrypt("payload", {alice().recipient});
  auto lines = lines_of(good.substr(0, header_size(good)));
  std::string share = lines[1].substr(10), body = lines[2], mac = lines[3];
  // Swaps in other stanza text, which must bring its own LFs, and keeps the MAC line and payload
  // of good. That MAC no longer fits the header, so a case that got as far as the MAC check would
  // report "header MAC mismatch" instead of the message listed for it.
  auto with_stanza = [&](const std::string& stanza) {
    return "age-encryption.org/v1\n" + stanza + mac + "\n" + good.substr(header_size(good));
  };
  std::string zero_share = std::string(42, 'A') + "A";
  // In base64 'A' is 0 and 'Q' is 16, so the bits start 000000 010000: a first byte of 1, followed
  // by 31 zero bytes.
  std::string one_share = "AQ" + std::string(41, 'A');
  // The messages fall into two groups. A bad share in an otherwise well-formed X25519 stanza ends
  // decryption at once, while a wrong type, an extra argument or a bad body only makes the stanza
  // one that does not match. On lengths, a 43-character share plus "AA" is 45, or 4 * 11 + 1,
  // which no base64 text can have; cut to 42 it decodes to 31 bytes.
  struct {
    const char* what;
    std::string file, message;
  } cases[] = {
      {"empty", "", "not an age file"},
      {"version only, no LF", "age-encryption.org/v1", "not an age file"},
      {"other version", "age-encryption.org/v2\n" + good.substr(22), "not an age file"},
      {"upper case", "AGE-ENCRYPTION.ORG/V1\n" + good.substr(22), "not an age file"},
      {"no dashes", "age-encryption.org/v1\n-> X25519 " + share + "\n" + body + "\n",
       "no header MAC"},
      {"no LF after the MAC", good.substr(0, header_size(good) - 1), "malformed age file"},
      {"padded share", with_stanza("-> X25519 " + share + "=\n" + body + "\n"),
       "non-canonical base64"},
      {"URL-safe share", with_stanza("-> X25519 " + share.substr(0, 42) + "-\n" + body + "\n"),
       "invalid base64 in the header"},
      {"4n+1 share", with_stanza("-> X25519 " + share + "AA\n" + body + "\n"),
       "invalid base64 in the header"},
      {"31-byte share", with_stanza("-> X25519 " + share.substr(0, 42) + "\n" + body + "\n"),
       "malformed age file"},
      {"33-byte share", with_stanza("-> X25519 " + share + "AAA\n" + body + "\n"),
       "malformed age file"},
      {"zero share", with_stanza("-> X25519 " + zero_share + "\n" + body + "\n"),
       "malformed age file"},
      {"low-order share", with_stanza("-> X25519 " + one_share + "\n" + body + "\n"),
       "malformed age file"},
      {"header not UTF-8", with_stanza("-> X25519 " + share + "\n" + body + "\n\xff\n"),
       "malformed age file"},
      {"MAC line not UTF-8", good.substr(0, header_size(good) - 1) + "\xc3\x28\n",
       "malformed age file"},
      {"extra argument", with_stanza("-> X25519 " + share + " x\n" + body + "\n"),
       "no identity matched any of the file's recipients"},
      {"lower-case type", with_stanza("-> x25519 " + share + "\n" + body + "\n"),
       "no identity matched any of the file's recipients"},
      {"body too long", with_stanza("-> X25519 " + share + "\n" + body + "AAAA\n"),
       "no identity matched any of the file's recipients"},
      {"body not base64", with_stanza("-> X25519 " + share + "\n" + body + "=\n"),
       "no identity matched any of the file's recipients"},
      {"no stanza", "age-encryption.org/v1\n" + mac + "\n",
       "no identity matched any of the file's recipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.file, c.message);
  }
}

TEST(AgeDecrypt, BoundsTheHeader) {
  std::string good = encrypt("payload", {alice().recipient});
  // One header line of 2 MiB, and a file with no MAC line in its first MiB.
  std::string long_line = "age-encryption.org/v1\n-> X25519 " + std::string(2 << 20, 'A') + "\n" +
                          good.substr(good.find("\n---") + 1);
  expect_error(long_line, "malformed age file");
  // A short file without a MAC line is reported as "no header MAC"; the different message expected
  // here shows that the size limit is what stops this one.
  std::string no_mac = "age-encryption.org/v1\n" + std::string(3 << 20, 'x');
  expect_error(no_mac, "malformed age file");
  // A header just inside the bound is read.
  std::string grease = "-> grease\n" + std::string(MAX_HEADER - 4096, 'A') + "\n";
  AgeWriter w;
  // The filler is 4096 bytes short of MAX_HEADER, leaving room for the version line, the X25519
  // stanza and the MAC line.
  expect_plaintext(w.file(grease + w.x25519_stanza(alice().recipient), "big header"), "big header");
}

TEST(AgeDecrypt, HeaderChangesBreakTheMac) {
  AgeWriter w;
  std::string grease = "-> grease arg\nAAAAAAAA\n";
  std::string file = w.file(grease + w.x25519_stanza(alice().recipient), "secret");
  expect_plaintext(file, "secret");  // a stanza of another type first is skipped
  // Any change to the other stanza, or to the MAC text, leaves the key found but the
  // header unauthenticated.
  std::size_t mac_start = file.find("\n---") + 5;
  std::vector<std::size_t> positions;
  // The version line and its LF take 22 bytes, so the grease stanza starts at offset 22.
  for (std::size_t i = 22; i < 22 + grease.size(); ++i) positions.push_back(i);
  // Covers all 43 MAC characters. The text itself has to match: turning a final '4' into '5' (56
  // into 57) alters only the two unused bits, so the decoded bytes stay the same, yet the file
  // must still be refused.
  for (std::size_t i = mac_start; i < mac_start + 43; ++i) positions.push_back(i);
  for (std::size_t i : positions) {
    std::string bad = file;
    bad[i] ^= 0x01;
    SCOPED_TRACE(i);
    expect_error(bad, "header MAC mismatch");
  }
  // Text before the first stanza is ignored by the parser but covered by the MAC.
  std::string prefixed = file;
  prefixed.insert(22, "comment\n");
  expect_error(prefixed, "header MAC mismatch");
  // A share with a stray low bit (32 bytes leave two unused) decodes to the same key, but
  // the header bytes differ.
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t share_end = file.find('\n', file.find("-> X25519 "));
  std::string stray = file;
  // share_end - 1 is the last character of the share. Flipping the lowest bit of its base64 value,
  // as in 'A' (0) to 'B' (1), touches only an unused bit.
  stray[share_end - 1] = b64[b64.find(stray[share_end - 1]) ^ 1];
  expect_error(stray, "header MAC mismatch");
}

TEST(AgeDecrypt, SkipsStanzasThatDoNotUnwrap) {
  AgeWriter w;
  std::string other = w.x25519_stanza(bob().recipient);
  // Takes a valid share from bob's stanza and gives it a body that cannot be decoded. Unlike a bad
  // share, a bad body must not end the search, so bob is served by the second stanza and alice by
  // the third.
  std::string bad_body = "-> X25519 " + lines_of(other)[0].substr(10) + "\n" + "not base64!\n";
  std::string file =
      w.file(bad_body + other + w.x25519_stanza(alice().recipient), "third time lucky");
  expect_plaintext(file, "third time lucky", alice().identity);
  expect_plaintext(file, "third time lucky", bob().identity);
}

TEST(AgeDecrypt, RejectsTamperedOrTruncatedPayloads) {
  std::string plaintext = pattern(2 * CHUNK + 10);
  std::string file = encrypt(plaintext, {alice().recipient});
  std::size_t h = header_size(file);
  const std::string fail = "payload failed authentication";
  // In order: the first and last nonce bytes, the first byte of chunk one, the fourth byte of that
  // chunk's tag, and the last byte of the final tag.
  for (std::size_t off : {h, h + 15, h + 16, h + 16 + CHUNK + 3, file.size() - 1}) {
    std::string bad = file;
    bad[off] ^= 0x80;
    SCOPED_TRACE(off);
    expect_error(bad, fail);
  }
  // The last chunk is 10 bytes plus a 16-byte tag. Cutting 1 damages the tag, cutting 16 leaves
  // less than a tag, and cutting 26 removes the chunk whole, so that two intact chunks remain but
  // neither is marked last.
  for (std::size_t cut : {std::size_t{1}, std::size_t{16}, std::size_t{26}}) {
    SCOPED_TRACE(cut);
    expect_error(file.substr(0, file.size() - cut), fail);
  }
  expect_error(file.substr(0, h), fail);                          // ends after the MAC line
  expect_error(file.substr(0, h + 10), fail);                     // short nonce
  expect_error(file.substr(0, h + 16), fail);                     // nonce, no chunk
  expect_error(file.substr(0, h + 16 + 2 * (CHUNK + 16)), fail);  // last chunk dropped
  expect_error(file + "garbage", fail);                           // bytes after the end
}

TEST(AgeDecrypt, EnforcesTheLastChunkFlag) {
  AgeWriter w;
  // The header is built once and joined to several payloads. The pairs that decrypt do so because
  // both halves come from the same w. The bool beside each text is the last-chunk flag.
  std::string header = w.header(w.x25519_stanza(alice().recipient));
  std::string full = pattern(CHUNK);
  const std::string fail = "payload failed authentication";
  // The last chunk may be empty only when it is the only one.
  expect_plaintext(header + w.payload({{"", true}}), "");
  // A plaintext of exactly CHUNK bytes therefore has one accepted form, a single flagged full
  // chunk.
  expect_error(header + w.payload({{full, false}, {"", true}}), fail);
  // A full chunk at the end must carry the flag; a flagged chunk must be the end.
  expect_plaintext(header + w.payload({{full, true}}), full);
  // With no flagged chunk, the file cannot be told from one cut off at a chunk boundary.
  expect_error(header + w.payload({{full, false}}), fail);
  expect_error(header + w.payload({{full, true}, {"x", true}}), fail);
  expect_error(header + w.payload({{"short", false}}), fail);
  // Chunks out of order fail too.
  std::string two = w.payload({{full, false}, {"end", true}});
  expect_plaintext(header + two, full + "end");
}

TEST(AgeStream, ReleasesOnlyAuthenticatedChunksAndStopsAtTheFirstBadOne) {
  std::string plaintext = pattern(3 * CHUNK + 1);
  std::string file = encrypt(plaintext, {alice().recipient});
  // Skips the 16-byte nonce and two sealed chunks of CHUNK + 16 bytes each, then damages the sixth
  // byte of the next one.
  file[header_size(file) + 16 + 2 * (CHUNK + 16) + 5] ^= 1;  // inside the third chunk
  for (Form f : {Form::kView, Form::kStream}) {
    Result r = run(f, file, alice().identity);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "payload failed authentication");
    // The sink has received the first two chunks by the time the error is thrown, so a caller must
    // not take its output as complete until decrypt returns.
    EXPECT_EQ(r.plaintext, plaintext.substr(0, 2 * CHUNK));
  }
  EXPECT_TRUE(run(Form::kWhole, file, alice().identity).plaintext.empty());
}

TEST(AgeStream, SinkExceptionsPropagateUnchanged) {
  struct CapExceeded {};
  std::string file = encrypt(pattern(4 * CHUNK), {alice().recipient});
  std::istringstream in(file);
  int calls = 0;
  EXPECT_THROW(decrypt(in, alice().identity,
                       [&](std::string_view) {
                         // CapExceeded is unrelated to AgeError, so wrapping or swallowing it
                         // would fail EXPECT_THROW. With four chunks in the file, a final count of
                         // 2 shows that the sink is not called again after it throws.
                         if (++calls == 2) throw CapExceeded{};
                       }),
               CapExceeded);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zarn::agecrypt
