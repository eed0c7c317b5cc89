// The answer to an archive open, read as it arrives.
#include "cli/archive_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/http.hpp"

namespace zarn::cli {
namespace {

// Checks that the answer parser gives the same result however its input is cut up. A table of JSON
// texts goes through read(), which feeds an ArchiveAnswer in pieces of a chosen size and gathers
// the decoded bytes, the remaining JSON and any failure into one Outcome. The first test expects
// success and compares kind, bytes and rest; the second expects a failure and compares only the
// start of its message. After a failure, kind and rest keep their defaults, so error has to be
// looked at first.
struct Outcome {
  std::string error;  // "" when it read
  Json rest;
  CiphertextKind kind = CiphertextKind::Absent;
  std::string bytes;  // what the sink holds at the end
};

// Reads text in pieces of `step` bytes (0: whole).
Outcome read(const std::string& text, size_t step, size_t max_ciphertext = 1 << 20,
             size_t max_rest = 1 << 20) {
  Outcome o;
  // The first callback empties the sink and the second appends to it. A repeated "ciphertext"
  // member relies on the first: the bytes of "QUJD" must be gone before the later value's bytes
  // arrive.
  ArchiveAnswer a([&] { o.bytes.clear(); }, [&](std::string_view b) { o.bytes.append(b); },
                  max_ciphertext, max_rest);
  try {
    // Step 0 needs its own branch, since the loop below would never advance with it.
    if (step == 0) {
      a.feed(text);
    } else {
      // substr clamps the last piece, so the text's length need not be a multiple of step.
      for (size_t i = 0; i < text.size(); i += step) a.feed(std::string_view(text).substr(i, step));
    }
    // finish() comes before the kind and size are read, because only the end of the input settles
    // them: a later member may still replace the ciphertext.
    o.rest = a.finish();
    o.kind = a.ciphertext();
    // The size is compared only for a decoded ciphertext; other kinds promise nothing here about
    // what the sink holds.
    if (o.kind == CiphertextKind::Decoded) EXPECT_EQ(a.ciphertext_size(), o.bytes.size());
  } catch (const support::JsonError& e) {
    // The prefixes tell the two failure types apart in the expected strings. An exception of
    // another type is not caught and fails the test.
    o.error = std::string("json: ") + e.what();
  } catch (const support::TransportError& e) {
    o.error = e.kind + ": " + e.what();
  }
  return o;
}

// Two lowercase hex digits, high one first: 'Y' is 0x59 and gives "59". The masks keep the index
// within 0 to 15 even where char is signed and negative.
std::string hex2(char c) {
  static const char* H = "0123456789abcdef";
  return {H[(c >> 4) & 15], H[c & 15]};
}

// The explicit length carries the string past its embedded NUL and also takes in the literal's
// terminating NUL: 27 written bytes plus 1, then "tail", 32 in total. The bytes 0a 00 ff encode as
// "CgD/", which supplies the slash that the escaping case needs.
const std::string BYTES = std::string("age-encryption.org/v1\n\x00\xff\xfe?>", 28) + "tail";

TEST(ArchiveAnswer, ReadsTheCiphertextApartFromTheOtherMembers) {
  const std::string b64 = support::base64_encode(BYTES);
  std::string slashed;  // "/" written as "\/", as some JSON writers do
  for (char c : b64) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
  // Without a slash in the base64 text, the escaped-slash case would merely repeat the plain one.
  ASSERT_NE(slashed, b64);
  std::string unicode = b64;  // the first character as a \u escape
  unicode.replace(0, 1, "\\u00" + hex2(b64[0]));

  struct Case {
    std::string what, text;
    CiphertextKind kind;
    std::string bytes;
    // A ciphertext given as a string leaves null in its place here, even when it is not base64; a
    // number such as 12 stays as it was.
    Json rest;
  };
  const Json recipient = {{"mode", "recipient"}, {"ciphertext", nullptr}};
  const std::vector<Case> cases = {
      {"mode first", R"({"mode": "recipient", "ciphertext": ")" + b64 + "\"}",
       CiphertextKind::Decoded, BYTES, recipient},
      {"ciphertext first, other members around it",
       " {\"ciphertext\":\"" + b64 + R"(" , "n": [1, {"a": "}\"]"}], "mode":"recipient"}  )",
       CiphertextKind::Decoded,
       BYTES,
       {{"ciphertext", nullptr}, {"n", {1, {{"a", "}\"]"}}}}, {"mode", "recipient"}}},
      {"escaped slashes", "{\"mode\":\"recipient\",\"ciphertext\":\"" + slashed + "\"}",
       CiphertextKind::Decoded, BYTES, recipient},
      {"a \\u escape", "{\"mode\":\"recipient\",\"ciphertext\":\"" + unicode + "\"}",
       CiphertextKind::Decoded, BYTES, recipient},
      {"an escaped member name",
       "{\"mode\":\"recipient\",\"cipher\\u0074ext\":\"" + b64 + "\"}",
       CiphertextKind::Decoded,
       BYTES,
       {{"mode", "recipient"}, {"ciphertext", nullptr}}},
      {"repeated: the last counts",
       "{\"ciphertext\":\"QUJD\",\"mode\":\"recipient\","
       "\"ciphertext\":\"" +
           b64 + "\"}",
       CiphertextKind::Decoded,
       BYTES,
       {{"ciphertext", nullptr}, {"mode", "recipient"}}},
      {"repeated, the last null",
       "{\"ciphertext\":\"QUJD\",\"ciphertext\":null}",
       CiphertextKind::Absent,
       "",
       {{"ciphertext", nullptr}}},
      {"empty string",
       R"({"ciphertext": ""})",
       CiphertextKind::Decoded,
       "",
       {{"ciphertext", nullptr}}},
      {"absent",
       R"({"mode": "sealed", "events": [{"a": 1}]})",
       CiphertextKind::Absent,
       "",
       {{"mode", "sealed"}, {"events", {{{"a", 1}}}}}},
      {"null", R"({"ciphertext": null})", CiphertextKind::Absent, "", {{"ciphertext", nullptr}}},
      {"no string", R"({"ciphertext": 12})", CiphertextKind::NotBase64, "", {{"ciphertext", 12}}},
      {"not base64",
       R"({"ciphertext": "QUJ!"})",
       CiphertextKind::NotBase64,
       "",
       {{"ciphertext", nullptr}}},
      {"cut base64",
       R"({"ciphertext": "QUJ"})",
       CiphertextKind::NotBase64,
       "",
       {{"ciphertext", nullptr}}},
      {"not ASCII",
       "{\"ciphertext\": \"QUJ\\u00e9\"}",
       CiphertextKind::NotBase64,
       "",
       {{"ciphertext", nullptr}}},
      {"blank", " \r\n", CiphertextKind::Absent, "", Json::object()},
      {"empty object", "{}", CiphertextKind::Absent, "", Json::object()},
      {"not an object", "[1, 2]", CiphertextKind::Absent, "", {1, 2}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 cut inside escapes and names; 3 and 7 share no factor with 4, so their cuts
    // drift across the base64 groups of four.
    for (size_t step : {0, 1, 3, 7}) {
      Outcome o = read(c.text, step);
      EXPECT_EQ(o.error, "") << c.what << " in pieces of " << step;
      EXPECT_EQ(o.kind, c.kind) << c.what << " in pieces of " << step;
      // For the other kinds the bytes column is only a placeholder and is not compared.
      if (c.kind == CiphertextKind::Decoded) {
        EXPECT_EQ(o.bytes, c.bytes) << c.what << " in pieces of " << step;
      }
      EXPECT_EQ(o.rest, c.rest) << c.what << " in pieces of " << step;
    }
  }
}

TEST(ArchiveAnswer, RefusesWhatIsNoJsonOrPastItsBounds) {
  // 300 bytes make 100 groups of three, hence 400 characters without padding. The ciphertext bound
  // counts decoded bytes: 299 is refused and 300 accepted, though the text is longer than both.
  const std::string b64 = support::base64_encode(std::string(300, 'x'));  // 400 characters
  struct Case {
    std::string what, text;
    std::string error;  // its start
    // The defaults leave both bounds far out of reach, so only the last two cases set them.
    size_t max_ciphertext = 1 << 20, max_rest = 1 << 20;
  };
  const std::vector<Case> cases = {
      {"not JSON", "<html>bad gateway</html>", "json: "},
      {"cut in the ciphertext", "{\"mode\":\"recipient\",\"ciphertext\":\"" + b64.substr(0, 99),
       "json: the instance's answer is cut short"},
      {"cut after a member", R"({"mode": "recipient",)",
       "json: the instance's answer is cut short"},
      {"cut in another member", R"({"mode": "recip)", "json: the instance's answer is cut short"},
      {"a raw control character", "{\"ciphertext\":\"QU\x01JD\"}",
       "json: the instance's answer is not JSON"},
      {"a bad escape", R"({"ciphertext":"QU\qJD"})", "json: the instance's answer is not JSON"},
      {"a bad \\u escape", R"({"ciphertext":"QU\u00zzJD"})",
       "json: the instance's answer is not JSON"},
      {"no colon", R"({"ciphertext" "QUJD"})", "json: the instance's answer is not JSON"},
      {"text after it", R"({"ciphertext":"QUJD"} x)", "json: the instance's answer is not JSON"},
      {"a bad member value", R"({"mode": recipient})", "json: "},
      {"a ciphertext past its bound", "{\"ciphertext\":\"" + b64 + "\"}",
       "ResponseTooLarge: the archive's ciphertext is larger than 299 bytes", 299},
      {"the rest past its bound", "{\"ciphertext\":\"" + b64 + R"(", "mode": "recipient"})",
       "ResponseTooLarge: the response body is larger than 20 bytes", 1 << 20, 20},
  };
  for (const Case& c : cases) {
    for (size_t step : {0, 1, 5}) {
      Outcome o = read(c.text, step, c.max_ciphertext, c.max_rest);
      // Only the prefix is compared, so "json: " alone accepts whatever wording follows it. A read
      // that succeeds leaves error empty and fails here.
      EXPECT_EQ(o.error.substr(0, c.error.size()), c.error)
          << c.what << " in pieces of " << step << ": " << o.error;
    }
  }
  // Exactly at the bound is taken.
  EXPECT_EQ(read("{\"ciphertext\":\"" + b64 + "\"}", 0, 300).error, "");
}

}  // namespace
}  // namespace zarn::cli
