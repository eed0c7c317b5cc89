// The value model, the reader and the canonical form: every hash rests on these bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "auditchain/canonical.hpp"
#include "auditchain/digest.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/records.hpp"
#include "auditchain/segment.hpp"
#include "auditchain/text.hpp"
#include "support/audit_hand_bundle.hpp"

namespace zarn::auditchain {
namespace {

// The expected text is also fed back to the reader, so it must be something the reader accepts;
// that is why NaN and Infinity appear in the table as inputs as well.
struct Case {
  const char* json;       // input text
  const char* canonical;  // expected canonical bytes
};

class CanonicalTest : public ::testing::TestWithParam<Case> {};

// Two passes per case: the input must give the expected bytes, and those bytes must give
// themselves again. The second pass catches a form that changes type on re-reading: 1e5 prints as
// 100000.0, and without the ".0" it would come back as an integer and print differently.
TEST_P(CanonicalTest, ReadThenCanonical) {
  Value v = parse_json(GetParam().json);
  EXPECT_EQ(canonical(v), GetParam().canonical) << GetParam().json;
  // The canonical form reads back to the same value.
  EXPECT_EQ(canonical(parse_json(canonical(v))), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalTest,
    ::testing::Values(
        // key order by code point: U+1F600 (astral) after U+FFFF; B < a < é
        Case{R"({"\ud83d\ude00":1,"\uffff":2})", R"({"\uffff":2,"\ud83d\ude00":1})"},
        Case{R"({"é":3,"a":2,"B":1})", R"({"B":1,"a":2,"\u00e9":3})"},
        // escapes
        Case{"\"é😀\"", R"("\u00e9\ud83d\ude00")"},
        Case{R"("\u007f/\"\\\b\f\n\r\t\u0001")", R"("\u007f/\"\\\b\f\n\r\t\u0001")"},
        Case{R"("a\/b")", R"("a/b")"},
        Case{R"("\ud800x\udc00")", R"("\ud800x\udc00")"},  // unpaired surrogates survive
        Case{R"("\udc00\ud800")", R"("\udc00\ud800")"},
        Case{R"("\ud83D\uDE00")", R"("\ud83d\ude00")"},
        // doubles
        Case{"2.5", "2.5"}, Case{"0.0001", "0.0001"}, Case{"1e5", "100000.0"},
        Case{"0.00001", "1e-05"}, Case{"1e16", "1e+16"}, Case{"1.5e-7", "1.5e-07"},
        Case{"-0.0", "-0.0"}, Case{"1.0", "1.0"}, Case{"1e2", "100.0"}, Case{"0.0", "0.0"},
        Case{"123456789012345.6", "123456789012345.6"},
        Case{"9999999999999998.0", "9999999999999998.0"}, Case{"1e400", "Infinity"},
        Case{"-1e400", "-Infinity"}, Case{"1e-400", "0.0"}, Case{"0.1", "0.1"},
        Case{"1.7976931348623157e308", "1.7976931348623157e+308"}, Case{"5e-324", "5e-324"},
        Case{"NaN", "NaN"}, Case{"Infinity", "Infinity"}, Case{"-Infinity", "-Infinity"},
        Case{"[NaN,-Infinity]", "[NaN,-Infinity]"},
        // integers at full precision
        Case{"-0", "0"}, Case{"9223372036854775807", "9223372036854775807"},
        Case{"-9223372036854775808", "-9223372036854775808"},
        Case{"123456789012345678901234567890", "123456789012345678901234567890"},
        Case{"-123456789012345678901234567890", "-123456789012345678901234567890"},
        // structure, whitespace, duplicates
        Case{" { \"b\" : [ 1 , true , null ] , \"a\" : { } } ", R"({"a":{},"b":[1,true,null]})"},
        Case{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"}, Case{"[]", "[]"},
        Case{R"("")", R"("")"}));

// Strings are scanned eight bytes at a time: each byte that must be escaped, or that the
// reader must stop at, is found wherever it falls in a word and in the tail after it.
TEST(CanonicalTest, EveryEscapedByteAtEveryPosition) {
  struct Special {
    std::string raw;      // in the value
    std::string escaped;  // in the canonical text
  };
  // 0x1f is the last control character and the space right after it is the contrast case that must
  // pass through unescaped. The NUL is built with a count, because a plain literal would be taken
  // as an empty C string.
  const std::vector<Special> specials = {
      {"\"", "\\\""},          {"\\", "\\\\"},
      {"\n", "\\n"},           {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},     {"\x7f", "\\u007f"},
      {"\xc3\xa9", "\\u00e9"}, {" ", " "},
  };
  for (const Special& sp : specials) {
    // The filler is 18 bytes in all, so a one-byte special makes a value of 19: two full words and
    // a tail of three. Positions 7 and 8 lie on either side of the first word boundary, and 16 to
    // 18 fall in the tail.
    for (size_t at = 0; at < 19; ++at) {
      std::string raw = std::string(at, 'a') + sp.raw + std::string(18 - at, 'b');
      std::string want =
          "\"" + std::string(at, 'a') + sp.escaped + std::string(18 - at, 'b') + "\"";
      EXPECT_EQ(canonical(Value(raw)), want) << sp.escaped << " at " << at;
      // The reverse direction: the escaped text must be read back to the raw bytes.
      EXPECT_EQ(parse_json(want), Value(raw)) << sp.escaped << " at " << at;
      // No closing quote is written here, so the text fails either because it ends early or
      // because of the raw byte itself. For the quote nothing is appended at all, since a raw
      // quote would end the string properly and the text would be valid.
      if (sp.raw != "\x7f" && sp.raw != " ")  // the reader takes DEL as it is
        EXPECT_THROW(parse_json("\"" + raw.substr(0, at) + (sp.raw == "\"" ? "" : sp.raw)),
                     JsonReadError)
            << "unterminated or invalid, " << sp.escaped << " at " << at;
    }
  }
}

TEST(ReaderTest, RejectsWhatIsNotJson) {
  for (const char* bad : {"",
                          "01",
                          "1.",
                          "1e",
                          "+1",
                          "[1,]",
                          "{\"a\":1,}",
                          "{'a':1}",
                          "\"\x01\"",
                          "nul",
                          "\"\\x\"",
                          "\"\\u12\"",
                          "[1] 2",
                          "\"abc",
                          "\xef\xbb\xbf{}",
                          "\"\xed\xa0\x80\"",
                          "\"\xc3\"",
                          "\"\xff\"",
                          "tru",
                          "-",
                          "-Inf"}) {
    // This entry point reports failure by its result instead of throwing, so one loop can cover
    // the whole list.
    Value v;
    EXPECT_FALSE(try_parse_json(bad, v)) << bad;
  }
}

// 500 levels must pass and 600 must fail, so the limit lies between them. The 100000 open brackets
// must end in an ordinary JsonReadError; a reader that recursed without a limit could run out of
// stack first.
TEST(ReaderTest, NestingIsBounded) {
  std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), JsonReadError);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(parse_json(ok));
  std::string objects;
  // The object text is complete and well formed, with 600 opening and 600 closing braces, so depth
  // is the one reason left to refuse it.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_THROW(parse_json(objects), JsonReadError);
}

// The spelling decides the kind, not the value: 1e2 is a whole number but has an exponent, so it
// is a double. The 21-digit number is beyond the int64_t range and becomes a BigInt instead of
// being rounded.
TEST(ReaderTest, KeepsIntegersApartFromDoubles) {
  EXPECT_TRUE(parse_json("1").is_int());
  EXPECT_TRUE(parse_json("1.0").is_double());
  EXPECT_TRUE(parse_json("1e2").is_double());
  EXPECT_EQ(parse_json("123456789012345678901").kind(), Value::Kind::BigInt);
  EXPECT_FALSE(parse_json("true").is_int());
}

// Equality is looser than the canonical form: 1 and 1.0 compare equal here, yet their canonical
// texts, and so their hashes, differ. Compare canonical text where the type matters.
TEST(ValueTest, EqualityComparesNumbersByValue) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_EQ(parse_json(R"({"a":[1,2]})"), parse_json(R"({"a":[1.0,2]})"));
}

// The result is optional, so an id of 0, as from "-000", stays distinct from no id. Text may have
// spaces around it, a sign and leading zeros, but no fraction. A double is cut toward zero, so
// 12.9 gives 12 and -12.9 gives -12, while NaN, infinity and numbers too large for int64_t give
// nothing.
TEST(ValueTest, TextIds) {
  EXPECT_EQ(to_id(Value(" 12 ")), 12);
  EXPECT_EQ(to_id(Value("-3")), -3);
  EXPECT_EQ(to_id(Value("+7")), 7);
  EXPECT_EQ(to_id(Value("0000000000000000000000012")), 12);
  EXPECT_EQ(to_id(Value("-000")), 0);
  EXPECT_FALSE(to_id(Value("99999999999999999999")));
  EXPECT_EQ(to_id(Value(12.9)), 12);
  EXPECT_EQ(to_id(Value(-12.9)), -12);
  EXPECT_FALSE(to_id(Value("1.5")));
  EXPECT_FALSE(to_id(Value("12a")));
  EXPECT_FALSE(to_id(Value("")));
  EXPECT_FALSE(to_id(Value(true)));
  EXPECT_FALSE(to_id(Value(std::nan(""))));
  EXPECT_FALSE(to_id(Value(HUGE_VAL)));
  EXPECT_FALSE(to_id(Value()));
}

Value row(const char* json) { return parse_json(json); }

TEST(RowHashTest, DetailTypesHashDifferentlyAndRoundTrip) {
  // These three rows differ just in the type of detail. As values the first two compare equal, so
  // the hashes can differ only if the type survives into the canonical text.
  Value a = row(R"({"id":1,"ts":"t","action":"x","actor":"me","detail":1.0})");
  Value b = row(R"({"id":1,"ts":"t","action":"x","actor":"me","detail":1})");
  Value c = row(R"({"id":1,"ts":"t","action":"x","actor":"me","detail":"1"})");
  std::string ha = row_hash(a, Value(GENESIS)), hb = row_hash(b, Value(GENESIS)),
              hc = row_hash(c, Value(GENESIS));
  EXPECT_NE(ha, hb);
  EXPECT_NE(hb, hc);
  EXPECT_NE(ha, hc);
  // The hash is over the documented canonical text.
  EXPECT_EQ(
      hb, sha256_hex(std::string(R"({"action":"x","actor":"me","detail":1,"id":1,"prev_hash":")") +
                     GENESIS + R"(","ts":"t"})"));
  // Exported and re-read, the row hashes to its own row_hash.
  a.set("prev_hash", Value(GENESIS));
  // The stored hash is added after it was computed, and this changes nothing: a row's own row_hash
  // is not part of what is hashed.
  a.set("row_hash", Value(ha));
  // This is the export path: cut to the chain's fields, print, read again. If detail 1.0 were
  // printed as 1, the row would hash like row b and the check below would fail.
  Value again = parse_json(canonical(chain_row(a)));
  EXPECT_EQ(row_hash(again, again["prev_hash"]), ha);
}

// The hash covers a normalised row. Text id "12" counts as 12, a missing actor counts as null, and
// members outside the chain's fields are ignored. The previous hash comes from the argument, so
// the row's own "prev_hash" of "other" has no effect. An id that cannot be read throws instead of
// being hashed.
TEST(RowHashTest, TextIdAbsentActorAndExtraMembers) {
  Value text_id = row(R"({"id":"12","ts":"t","action":"x","actor":"me","detail":{}})");
  Value int_id = row(R"({"id":12,"ts":"t","action":"x","actor":"me","detail":{}})");
  EXPECT_EQ(row_hash(text_id, Value("p")), row_hash(int_id, Value("p")));
  Value no_actor = row(R"({"id":12,"ts":"t","action":"x","detail":{}})");
  Value null_actor = row(R"({"id":12,"ts":"t","action":"x","actor":null,"detail":{}})");
  EXPECT_EQ(row_hash(no_actor, Value("p")), row_hash(null_actor, Value("p")));
  Value extra = row(R"({"id":12,"ts":"t","action":"x","actor":"me","detail":{},"tenant":"z",
                        "prev_hash":"other","row_hash":"r"})");
  EXPECT_EQ(row_hash(extra, Value("p")), row_hash(int_id, Value("p")));
  EXPECT_NE(row_hash(int_id, Value("p")), row_hash(int_id, Value("q")));
  EXPECT_THROW(row_hash(row(R"({"id":"x"})"), Value("p")), std::invalid_argument);
}

// Fields that are absent come out as null, so two rows with the same content have the same shape;
// "tenant" is dropped and the text id becomes a number.
TEST(ChainRowTest, ExactlyTheSevenFields) {
  Value r = chain_row(row(R"({"id":"5","action":"a","tenant":"t"})"));
  EXPECT_EQ(
      canonical(r),
      R"({"action":"a","actor":null,"detail":null,"id":5,"prev_hash":null,"row_hash":null,"ts":null})");
}

// The signature is an HMAC over the canonical body, so member order in the input does not matter:
// b,a is signed as a,b.
TEST(SignatureTest, OnlyTheExactTextMatches) {
  std::string key = "evidence-key";
  Value body = row(R"({"b":1,"a":"x"})");
  std::string sig = sign(key, body);
  EXPECT_EQ(sig, hmac_sha256_hex(key, R"({"a":"x","b":1})"));
  EXPECT_TRUE(signature_ok(key, body, Value(sig)));
  std::string upper = sig;
  // The cast is needed because toupper is undefined for negative values other than EOF, and char
  // may be signed.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // A number, null, an array or non-ASCII text must give false and not an exception. Upper-case
  // hex spells the same bytes but is refused as well, because the text itself is compared.
  for (const Value& bad : {Value(0), Value(), Value(upper), Value(sig + " "), Value("é" + sig),
                           Value::array({Value(sig)})})
    EXPECT_FALSE(signature_ok(key, body, bad)) << canonical(bad);
  EXPECT_FALSE(signature_ok("other key", body, Value(sig)));
}

TEST(KeyIdTest, SixteenHexOfTheLabelHmac) {
  // The id depends on the key alone: an HMAC under that key over a fixed label, cut to its first
  // 16 hex digits.
  EXPECT_EQ(key_id("k"), hmac_sha256_hex("k", "halvory-audit-key-id/v1").substr(0, 16));
  EXPECT_EQ(key_id("k").size(), 16u);
  EXPECT_NE(key_id("k"), key_id("l"));
}

// Text that parses as JSON becomes the parsed value, so "null" turns into a real null; text that
// does not parse stays text, and a value that is not text passes through.
TEST(DecodeDetailTest, TextBytesAndValues) {
  EXPECT_EQ(decode_detail(Value("not json")), Value("not json"));
  EXPECT_EQ(canonical(decode_detail(Value("[1, 2]"))), "[1,2]");
  EXPECT_EQ(decode_detail(Value("null")), Value());
  EXPECT_TRUE(decode_detail(Value("1")).is_int());
  EXPECT_EQ(canonical(decode_detail(Value(int64_t(7)))), "7");
  // Invalid UTF-8 becomes U+FFFD before parsing (one per maximal invalid subpart).
  EXPECT_EQ(canonical(decode_detail_bytes("\"a\xff"
                                          "b\"")),
            R"("a\ufffdb")");
  // After ed no a0 may follow, so each of the three bytes is replaced by itself. In the next case
  // e2 82 is the valid start of a longer sequence, so both bytes together give one U+FFFD. Neither
  // result is JSON, so it is kept as text.
  EXPECT_EQ(canonical(decode_detail_bytes("x\xed\xa0\x80")), R"("x\ufffd\ufffd\ufffd")");
  EXPECT_EQ(canonical(decode_detail_bytes("\xe2\x82")), R"("\ufffd")");
  EXPECT_EQ(canonical(decode_detail_bytes("{\"k\": \"\xc3\xa9\"}")), R"({"k":"\u00e9"})");
}

// The result is a pointer, null when the row is not redacted. An empty object already counts as a
// tombstone; text or an array under the same name is ordinary content.
TEST(RedactionTest, OnlyAnObjectIsATombstone) {
  EXPECT_EQ(redaction_of(row(R"({"detail":{"_redacted":"text"}})")), nullptr);
  EXPECT_EQ(redaction_of(row(R"({"detail":{"_redacted":[1]}})")), nullptr);
  EXPECT_EQ(redaction_of(row(R"({"detail":"x"})")), nullptr);
  EXPECT_NE(redaction_of(row(R"({"detail":{"_redacted":{}}})")), nullptr);
}

TEST(TombstoneTest, BodyAndSignature) {
  Value r = row(R"({"id":"4","ts":"t","action":"a","actor":"[redacted]","prev_hash":"p",
                    "row_hash":"h","detail":{"_redacted":{"x":1},"kept":true}})");
  Value t = tombstone(r, "orig", "key", "2026-01-01", "job-1");
  // Without its signature the tombstone names the key by its id and repeats the row_hash it found
  // in the row.
  EXPECT_EQ(canonical(unsigned_(t)), std::string(R"({"at":"2026-01-01","job":"job-1","key_id":")") +
                                         key_id("key") + R"(","original":"orig","row_hash":"h"})");
  // The signed body joins the row's own fields with the tombstone's at, job and original. The
  // "_redacted" member is taken out of detail, since the signature is stored inside it and cannot
  // cover itself; "kept" stays, so changing it would break the signature.
  Value body = tombstone_body(r, t);
  EXPECT_EQ(canonical(body),
            R"({"action":"a","actor":"[redacted]","at":"2026-01-01","detail":{"kept":true},"id":4,)"
            R"("job":"job-1","original":"orig","prev_hash":"p","row_hash":"h","ts":"t"})");
  EXPECT_TRUE(signature_ok("key", body, t["sig"]));
  // A detail that is not an object is kept as it is.
  Value plain = row(R"({"id":1,"detail":"gone"})");
  EXPECT_EQ(tombstone_body(plain, t)["detail"], Value("gone"));
}

TEST(TextTest, GroupThousands) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(536870912), "536,870,912");
  EXPECT_EQ(group_thousands(1000000), "1,000,000");
  // The minus sign is not counted as a digit when the groups are formed.
  EXPECT_EQ(group_thousands(-12345), "-12,345");
}

// The instance's writing half against the hand-written bundle's bytes.
namespace hand = zarn::testing::hand;

std::string gunzip(const std::string& gz) {
  // The value 31 asks zlib for its largest window (15) plus 16 for a gzip wrapper. Checks here are
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // Inflating in a single call works only if the output buffer holds everything: text over 65536
  // bytes would not reach Z_STREAM_END and the check would fail.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(WritingHalfTest, SegmentTombstoneAndDigestsMatchTheHandWrittenBytes) {
  hand::Bundle b;
  std::istringstream seg(b.segment_text);
  std::string header_line, l1, l2;
  std::getline(seg, header_line);
  std::getline(seg, l1);
  std::getline(seg, l2);
  WrittenSegment w = write_segment({parse_json(l1), parse_json(l2)}, "c");
  // The unpacked text is compared and not the packed bytes, because different deflate encoders may
  // pack equal text differently.
  EXPECT_EQ(gunzip(w.bytes), b.segment_text);
  EXPECT_EQ(canonical(w.header), header_line);
  // Equal rows give equal bytes: no time and no name in the gzip header.
  ASSERT_GE(w.bytes.size(), 10u);
  // In the gzip header bytes 4 to 7 hold the modification time, and bit 0x08 of byte 3 says that a
  // file name follows.
  EXPECT_EQ(w.bytes.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(uint8_t(w.bytes[3]) & 0x08, 0);
  // The reading half takes the hand-made gzip.
  SegmentContent back = read_segment(b.segment, MAX_SEGMENT_BYTES);
  EXPECT_EQ(canonical(back.header), header_line);
  ASSERT_EQ(back.rows.size(), 2u);
  EXPECT_EQ(canonical(back.rows[1]), l2);

  Value before = parse_json(R"({"id":5,"ts":"t5","action":"user.update","actor":"bob",)"
                            R"("detail":{"email":"b@x"},"prev_hash":")" +
                            b.h4 + R"(","row_hash":")" + b.h5 + R"("})");
  // This confirms that the row typed here is the one behind h5 before anything is derived from it.
  EXPECT_EQ(row_hash(before, Value(b.h4)), b.h5);
  // The digest covers actor and detail, the two fields that are overwritten below, so it has to be
  // taken from the row before they change.
  std::string original = original_digest(before, hand::KEY);
  EXPECT_EQ(original, hand::hmac(hand::KEY, R"({"actor":"bob","detail":{"email":"b@x"}})"));
  Value after = before;
  after.set("actor", Value("[redacted]"));
  after.set("detail", Value::object());
  EXPECT_EQ(canonical(tombstone(after, original, hand::KEY, "r5", "j5")), b.tombstone);
}

}  // namespace
}  // namespace zarn::auditchain
