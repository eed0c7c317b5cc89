/*
 * Pins down the JSON text layer from both ends. The writer tests compare exact strings for floats,
 * escapes, key order and separators; the reader tests cover lenient input, refused input and
 * numbers too large for the native types. The outline and the list reader are then checked against
 * parse_json as the reference: over one table of texts each must report the same error message, or
 * give members that json_pretty writes exactly as it writes the whole value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/json.hpp"

namespace zarn::support {
namespace {

TEST(FloatRepr, WritesPythonsShortestForm) {
  // The rows sit on both sides of the switch to exponent form: 1e15 is written out in full and
  // 1e16 is not, 0.0001 is written out and 1e-05 is not. A whole number keeps its \".0\", so that
  // it reads back as a float, and negative zero keeps its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},
      {100000.0, "100000.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1.5e-07, "1.5e-07"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {30.0, "30.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-2.75e-300, "-2.75e-300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
  EXPECT_EQ(float_repr(std::nan("")), "nan");
}

TEST(JsonText, PrettyIsSortedAsciiWithTwoSpaces) {
  Json v = Json::parse(R"({"b": [1, 2.0, {}], "a": "é😀\u007f/", "c": {"z": null, "y": []}})");
  EXPECT_EQ(json_pretty(v),
            "{\n"
            "  \"a\": \"\\u00e9\\ud83d\\ude00\x7f/\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"y\": [],\n"
            "    \"z\": null\n"
            "  }\n"
            "}");
}

// Plain runs are scanned several bytes at a time: a character that must be escaped
// (or read) is found wherever it falls in a run, near its end included.
TEST(JsonText, CharactersFoundAtEveryOffsetOfARun) {
  struct Case {
    std::string raw;      // in the value
    std::string escaped;  // as the writer writes it
  } cases[] = {{"\"", "\\\""},      {"\\", "\\\\"},      {"\n", "\\n"},
               {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"é", "\\u00e9"},
               {"\x7f", "\x7f"},    {" ", " "},          {"~", "~"}};
  for (const auto& c : cases) {
    // The character moves from offset 0 to 17 while the filler stays at 25 letters, so it falls
    // before, on and after the 8 and 16 byte marks. At 17, eight letters still follow it.
    for (size_t at = 0; at < 18; ++at) {
      std::string value = std::string(at, 'a') + c.raw + std::string(25 - at, 'b');
      std::string quoted =
          "\"" + std::string(at, 'a') + c.escaped + std::string(25 - at, 'b') + "\"";
      EXPECT_EQ(json_quote_ascii(value), quoted) << c.escaped << " at " << at;
      EXPECT_EQ(parse_json(quoted), Json(value)) << c.escaped << " at " << at;
      // Here the text was quoted by dump(), which need not escape as this writer does; reading it
      // and writing it again must still end in the same form.
      EXPECT_EQ(json_compact(parse_json("[" + Json(value).dump() + "]")), "[" + quoted + "]");
    }
  }
}

TEST(JsonText, KeysSortedInObjectsOfAnySize) {
  for (int n : {2, 15, 16, 17, 32, 33, 70}) {
    Json v = Json::object();
    // Inserting from the highest number down means the insertion order is never the sorted one, so
    // a writer that skipped the sort would fail at every size.
    for (int i = n - 1; i >= 0; --i) v[std::to_string(i)] = i;  // "0" < "1" < "10" < "11" …
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(std::to_string(i));
    std::sort(keys.begin(), keys.end());
    std::string want = "{";
    // want holds only the opening brace before the first key, so its size is 1 and no comma is
    // written.
    for (const auto& k : keys) want += (want.size() > 1 ? ", \"" : "\"") + k + "\": " + k;
    EXPECT_EQ(json_compact(v), want + "}") << n;
  }
}

// Values of any shape and depth are freed and left null (the sanitizers watch the
// memory); a value nested far deeper than any reader allows must not exhaust the stack.
TEST(JsonFree, FreesAnyValueAndLeavesNull) {
  const char* texts[] = {
      "null",     "1",
      "\"text\"", "{}",
      "[]",       R"({"a": [1, {"b": [[], {}, "long text beyond small-string size"]}], "c": {}})"};
  for (const char* text : texts) {
    Json v = parse_json(text);
    free_json(v);
    EXPECT_TRUE(v.is_null()) << text;
  }
  // Wraps the value in one more object each turn, with a sibling \"s\" beside the nested \"k\",
  // giving 200 objects around an empty array. Moving instead of copying keeps each turn from
  // duplicating everything built so far.
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) {  // past the depth freed bottom-up
    Json outer = Json::object();
    outer["k"] = std::move(deep);
    outer["s"] = "x";
    deep = std::move(outer);
  }
  free_json(deep);
  EXPECT_TRUE(deep.is_null());
}

TEST(JsonText, CompactUsesPythonSeparators) {
  Json v = Json::parse(R"({"b": [1, 2], "a": 1, "t": "tab\there"})");
  EXPECT_EQ(json_compact(v), R"({"a": 1, "b": [1, 2], "t": "tab\there"})");
  // The wire form drops the spaces and keeps the members in the order they were read, b before a,
  // where the compact form sorts them.
  EXPECT_EQ(json_wire(v), R"({"b":[1,2],"a":1,"t":"tab\there"})");
}

TEST(JsonText, NonFiniteFloatsAsPythonTokens) {
  Json v = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(json_compact(v), "[Infinity, NaN]");
}

TEST(JsonRead, InvalidUtf8IsReplacedNotFatal) {
  Json v = parse_json("{\"a\": \"x\xff\xfey\"}");
  // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two bad bytes give two
  // replacements and the letters around them survive.
  EXPECT_EQ(v["a"].get<std::string>(), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

TEST(JsonRead, DeepNestingIsRefused) {
  // A reader that recursed once per bracket without a limit could run out of stack on this text
  // before it ever saw that the brackets are not closed.
  std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), JsonError);
  EXPECT_THROW(parse_json("{\"a\": "), JsonError);
}

TEST(JsonRead, KeepsIntegersApartFromDoubles) {
  // The last number is 2^64 - 1, the largest unsigned 64-bit integer. Read as a double it would be
  // rounded and could not be written back digit for digit.
  Json v = parse_json(R"([1, 1.0, 18446744073709551615])");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_EQ(json_compact(v), "[1, 1.0, 18446744073709551615]");
}

TEST(JsonRead, ReadsWhatAStrictReaderRefusesAndRefusesWhatIsNoJson) {
  // Forty members over twenty keys: k0 is given 0 and later 20, k1 is given 1 and later 21. The
  // trailing comma is then overwritten by the closing brace.
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 20) + "\": " + std::to_string(i) + ",";
  many.back() = '}';
  struct Case {
    std::string text;
    std::string compact;  // "" when the text must be refused
  } cases[] = {
      {.text = "[123456789012345678901234567890, -9223372036854775809, 1e400, -1E+400]",
       .compact = "[123456789012345678901234567890, -9223372036854775809, 1e400, -1E+400]"},
      {.text = "[18446744073709551615, -9223372036854775808, 1e-400, 2.5e3]",
       .compact = "[18446744073709551615, -9223372036854775808, 0.0, 2500.0]"},
      {.text = "[NaN, Infinity, -Infinity]", .compact = "[NaN, Infinity, -Infinity]"},
      {.text = R"(["\ud83d\ude00", "\ud800", "\udc00x", "\ud800\u0041"])",
       .compact = R"(["\ud83d\ude00", "\ufffd", "\ufffdx", "\ufffdA"])"},
      {.text = "\xEF\xBB\xBF {\"b\": 1, \"a\": 2, \"b\": 3} ", .compact = R"({"a": 2, "b": 3})"},
      {.text = many, .compact = ""},
      {.text = "", .compact = ""},
      {.text = "[1,]", .compact = ""},
      {.text = "01", .compact = ""},
      {.text = "[1] x", .compact = ""},
      {.text = "\"a\nb\"", .compact = ""},
      {.text = "nan", .compact = ""},
      {.text = "-", .compact = ""},
      {.text = "1.", .compact = ""},
  };
  for (const auto& c : cases) {
    Json v;
    // This row's empty compact does not mean refusal, so it has to be handled before the general
    // check below, which would take it that way.
    if (c.text == many) {
      ASSERT_TRUE(try_parse_json(c.text, v));
      EXPECT_EQ(v.size(), 20u);
      EXPECT_EQ(v["k0"], 20);  // first place, last value
      EXPECT_EQ(v.begin().key(), "k0");
      continue;
    }
    bool ok = try_parse_json(c.text, v);
    EXPECT_EQ(ok, !c.compact.empty()) << c.text;
    if (ok) EXPECT_EQ(json_compact(v), c.compact) << c.text;
  }
  // Exact numbers compare by their text and write it in every form.
  EXPECT_EQ(parse_json("1e400"), exact_number("1e400"));
  EXPECT_NE(parse_json("1e400"), exact_number("1E400"));
  EXPECT_EQ(json_wire(parse_json("[1e400]")), "[1e400]");
  EXPECT_EQ(number_string(parse_json("-123456789012345678901")), "-123456789012345678901");
}

// The outline must take exactly what the reader takes, fail where it fails with
// the same message, and give the same object when its members are read.
TEST(JsonOutline, ChecksWhatTheReaderChecksAndKeepsItsMeaning) {
  std::string many = "{\"m\": {";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 20) + "\": " + std::to_string(i) + ",";
  many.back() = '}';
  // The first \"m\" is closed above; \"m\" and \"l\" now come again with other contents, so the
  // outline has to let the last value win for whole containers as well as inside them.
  many += ", \"m\": {\"again\": 1, \"again\": 2}, \"l\": [1], \"l\": [], \"z\": 0}";
  // Counting the outer object and its list, these two texts are 511 and 513 levels deep. The
  // outline and the reader must agree on either side of 512.
  std::string deep = "{\"a\": [" + std::string(509, '[') + std::string(509, ']') + "]}";
  std::string deeper = "{\"a\": [" + std::string(511, '[') + std::string(511, ']') + "]}";
  const std::string cases[] = {
      "{}",
      " \xEF\xBB\xBF{\"a\": 1}",
      "\xEF\xBB\xBF {\"b\": 1, \"a\": [], \"b\": {}} ",
      R"({"list": [1, "x", null, true, {"k": [2]}], "map": {"b": 1, "a": {"c": 2}}, "s": "t"})",
      R"({"n": [123456789012345678901234567890, 1e400, -0.0, NaN, -Infinity, 1e-400]})",
      R"({"\u00e9\ud83d\ude00": {"\ud800": "\udc00", "a\"b": "\n"}, "": {"": []}})",
      many,
      deep,
      deeper,
      "[1, 2]",
      "\"text\"",
      "null",
      "",
      "{",
      "{\"a\"}",
      "{\"a\": [1,]}",
      "{\"a\": [1 2]}",
      "{\"a\": {\"b\": 1,}}",
      "{\"a\": {\"b\" 1}}",
      "{\"a\": {1: 1}}",
      "{\"a\": [01]}",
      "{\"a\": [\"\\x\"]}",
      "{\"a\": [\"a\nb\"]}",
      "{\"a\": [\"\\u12\"]}",
      "{\"a\": [nan]}",
      "{\"a\": 1} x",
      "{\"a\": 1,}",
      "{\"a\": [1]]",
      "{\"a\": \"unterminated}",
  };
  for (const auto& text : cases) {
    // An empty string stands for \"no error\". Each reader gets its own try block, so a throw from
    // the first does not keep the second from running, and the two messages can be compared.
    std::string read_error, outline_error;
    Json whole;
    JsonOutline o;
    try {
      whole = parse_json(text);
    } catch (const JsonError& e) {
      read_error = e.what();
    }
    try {
      o = outline_json(text);
    } catch (const JsonError& e) {
      outline_error = e.what();
    }
    EXPECT_EQ(outline_error, read_error) << text;
    if (!read_error.empty()) continue;
    EXPECT_EQ(o.object, whole.is_object()) << text;
    if (!o.object) {
      EXPECT_TRUE(o.members.empty());
      continue;
    }
    // The pieces are joined before comparing, since only their sum matters here, not where the
    // writer splits them.
    std::string lazy;
    json_pretty(o.members, [&](std::string_view piece) { lazy += piece; });
    EXPECT_EQ(lazy, json_pretty(whole)) << text;
  }
}

// A lazy member, a member given as a value and one given as text, with a
// list long enough to be written in several pieces.
TEST(JsonOutline, PrettyOfMembersEqualsPrettyOfTheObject) {
  std::string list = "[";
  for (int i = 0; i < 3000; ++i) list += (i ? ", " : "") + std::string("{\"z\": 1, \"a\": \"é\"}");
  list += "]";
  std::string text = "{\"b\": " + list + ", \"a\": {\"y\": 1, \"x\": [2]}}";
  JsonOutline o = outline_json(text);
  ASSERT_EQ(o.members.size(), 2u);
  EXPECT_EQ(o.members[0].container, '[');
  EXPECT_EQ(o.members[0].entries.size(), 3000u);
  // The outline keeps the order of the text, y before x; sorting is left to json_pretty.
  EXPECT_EQ(o.members[1].entries[1].key, "x");
  // This member is added last but its key sorts before \"a\" and \"b\", so the writer must sort
  // members given as values together with those given as text.
  JsonMember given;
  given.key = "0";
  given.value = Json::parse(R"({"v": [true]})");
  o.members.push_back(given);
  Json whole = parse_json(text);
  whole["0"] = given.value;
  size_t pieces = 0;
  std::string lazy;
  json_pretty(o.members, [&](std::string_view piece) {
    lazy += piece;
    ++pieces;
  });
  EXPECT_EQ(lazy, json_pretty(whole));
  // More than one call shows that the long list is not gathered into a single string before it is
  // handed over.
  EXPECT_GT(pieces, 1u);
}

// The list read as it arrives, in pieces of every size, against the whole text read by
// outline_json and parse_json: the same elements, the same rest, the same fault.
TEST(JsonListReader, ReadsInPiecesWhatTheOutlineReadsWhole) {
  // Each element holds an escaped quote, a \"]\" inside a string and a two-byte character, so
  // small pieces break off in the middle of them and a bracket in a string must not end the list.
  std::string long_list = "{\"total\": 300, \"a\": [";
  for (int i = 0; i < 300; ++i)
    long_list += (i ? ",\n  " : "") + std::string("{\"id\": ") + std::to_string(i) +
                 ", \"s\": \"é\\\"]\\u00e9\", \"t\": [true, false, null, -1.5e3]}";
  long_list += "], \"next\": null}";
  std::string deep = "{\"a\": [" + std::string(509, '[') + std::string(509, ']') + "]}";
  std::string deeper = "{\"a\": [" + std::string(511, '[') + std::string(511, ']') + "]}";
  const std::string cases[] = {
      long_list,
      deep,
      deeper,
      "{}",
      " { } ",
      "",
      "   ",
      "{\"a\": []}",
      "{\"a\" : [ ] , \"b\" : 1 }",
      "{\"a\": [1, \"x\", null, true, {\"a\": [2]}, [3]], \"m\": {\"a\": [4]}, \"s\": \"a\"}",
      "{\"b\": \"[\\\"a\\\": [\", \"a\": [\"]\", \",\", \"\\\\\"]}",
      "{\"\\u0061\": [1, 2], \"\\\"a\": [3]}",
      "{\"a\": [1], \"a\": [2, 3]}",
      "{\"a\": [1], \"a\": null}",
      "{\"a\": null, \"a\": [4]}",
      "{\"a\": {\"k\": 1}}",
      "{\"a\": [123456789012345678901234567890, 1e400, -0.0, NaN, -Infinity, 1e-400]}",
      "{\"a\": [\"\\ud83d\\ude00\", \"\\ud800\", \"\xff\xfe\"]}",
      "\xEF\xBB\xBF{\"a\": [1, 2]}",
      "[1, 2]",
      "\"a\"",
      "{",
      "{\"a\"",
      "{\"a\": [",
      "{\"a\": [1",
      "{\"a\": [1,",
      "{\"a\": [1] ",
      "{\"a\": [1]}  x",
      "{\"a\": [1,]}",
      "{\"a\": [,1]}",
      "{\"a\": [1 2]}",
      "{\"a\": [1.5.3]}",
      "{\"a\": [tru]}",
      "{\"a\": [truex]}",
      "{\"a\": [\"\\u12\"]}",
      "{\"a\": [\"a\nb\"]}",
      "{\"a\": [01]}",
      "{\"a\": [1]]",
      "{\"a\": [{\"b\": 1,}]}",
      "{\"a\": [1], \"b\": tru}",
      "{\"b\": tru, \"a\": [1]}",
      "{\"a\": [1], \"b\" 1}",
      "{\"a\": [1],}",
      "{\"a\": [1] \"b\": 2}",
      "{1: [1]}",
  };
  for (const auto& text : cases) {
    // A blank answer reads as {}, as the session reads it.
    const std::string ref = text.find_first_not_of(" \t\r\n") == std::string::npos ? "{}" : text;
    std::string want_error;
    Json whole;
    try {
      outline_json(ref);
      whole = parse_json(ref);
    } catch (const JsonError& e) {
      want_error = e.what();
    }
    // Size 1 splits every escape, literal and multi-byte character; the largest size is longer
    // than any text here and feeds it whole.
    for (size_t piece : {1, 2, 3, 7, 16, 17, 4096, 1 << 20}) {
      std::vector<Json> got;
      size_t restarts = 0;
      JsonListReader reader(
          "a", [&](Json& e) { got.push_back(std::move(e)); },
          [&] {
            // A later \"a\" replaces an earlier one, so elements already handed over must be
            // dropped: {\"a\": [1], \"a\": [2, 3]} has to end with 2 and 3 alone.
            got.clear();
            ++restarts;
          });
      // kept is declared out here because the members of rest are views into it and are still read
      // after the try block.
      std::string error, kept;
      JsonOutline rest;  // views kept
      try {
        for (size_t i = 0; i < text.size(); i += piece)
          reader.feed(std::string_view(text).substr(i, piece));
        // What comes back is the text without the elements already handed over, the list \"a\"
        // standing empty in it. Faults that show only at the end of the input, such as a missing
        // bracket, can surface here.
        kept = reader.finish();
        if (kept.find_first_not_of(" \t\r\n") == std::string::npos) kept = "{}";
        rest = outline_json(kept);
        // The elements handed over stand where the list stood.
        for (auto& m : rest.members)
          if (m.key == "a" && m.container == '[' && m.entries.empty()) {
            // With no container and no text the member counts as given by value, like the
            // hand-made one in the test above, so json_pretty writes the collected elements in the
            // list's place.
            m.container = 0;
            m.text = {};
            m.value = Json(got);
          }
      } catch (const JsonError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, want_error) << piece << ": " << text;
      // The members are compared only when both sides accepted the text and it is an object; a
      // difference in errors has been reported just above.
      if (!want_error.empty() || !error.empty() || !whole.is_object()) continue;
      std::string read;
      json_pretty(rest.members, [&](std::string_view p) { read += p; });
      EXPECT_EQ(read, json_pretty(whole)) << piece << ": " << text;
    }
  }
}

}  // namespace
}  // namespace zarn::support
