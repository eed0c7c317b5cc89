/*
 * Drives the YAML writer and the YAML reader with tables of fixed cases and with seeded random
 * texts. The writer tests compare yaml_dump with exact expected text, or with yaml_dump_decoded,
 * and in most cases load the result again to see that the value survived. The reader tests feed
 * YAML text to yaml_load or yaml_load_all and compare the JSON values, key order or full error
 * messages. Round trips are judged by same() rather than ==, because a change from 1.0 to 1 or
 * from -0.0 to 0.0 has to count as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "support/thrown.hpp"
#include "support/yaml.hpp"

namespace zarn::support {
namespace {

// Parses expected values written as JSON text. Key order in the text matters, since same() and the
// dump comparisons below look at order as well as content.
Json J(const char* json) { return Json::parse(json); }

// Equality that also holds for NaN and tells -0.0 from 0.0 and 1 from 1.0, as
// a YAML round trip must.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    // Parsing JSON stores 42 as an unsigned integer while a C++ int literal is stored as signed,
    // so two integer types may differ and still hold the same value. An integer against a float
    // ends here as unequal, which is how 1 and 1.0 are told apart.
    bool ints = (a.is_number_integer() && b.is_number_integer());
    return ints && a == b;
  }
  if (a.is_number_float()) {
    // NaN never equals itself, so it needs its own test, and 0.0 == -0.0 is true, so the sign bit
    // is compared too.
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so the same keys in another order count as different. The
    // size check above keeps j from running past its end.
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same(*i, *j)) return false;
    return true;
  }
  return a == b;
}

// Loads the whole stream with yaml_load_all, so a fault in a later document is reported too, as in
// the alias test whose bad alias stands after a "---".
std::string error_of(std::string_view text) {
  return zarn::testing::message_of<YamlError>([&] { yaml_load_all(text); }, "<no error>");
}

// ---------------------------------------------------------------- the writer

struct DumpCase {
  // Shown when a case fails; it takes no part in the comparison.
  const char* name;
  Json value;
  std::string yaml;
};

// Gathers the number forms the writer must keep apart: the largest 64-bit unsigned value, floats
// with whole values, floats that need an exponent, and negative zero. Members are added in the
// order in which the expected text lists them.
Json numbers() {
  Json j = J(R"({"i": 42, "neg": -7, "u": 18446744073709551615, "f": 2.5, "one": 1.0,
                 "big": 1e16, "small": 1e-05, "tenth": 0.1, "negz": -0.0})");
  // JSON text has no spelling for NaN or the infinities, so they are set after parsing.
  j["nan"] = std::numeric_limits<double>::quiet_NaN();
  j["inf"] = std::numeric_limits<double>::infinity();
  j["ninf"] = -std::numeric_limits<double>::infinity();
  j["t"] = true;
  j["n"] = nullptr;
  return j;
}

// Builds a predictable long text to fold: words(3) gives "word0 word1 word2". The lead goes
// directly before the first word and decides the style, so "- " forces single quotes and a tab
// forces double quotes.
std::string words(int n, const char* lead = "") {
  std::string s = lead;
  for (int i = 0; i < n; ++i) s += (i ? " word" : "word") + std::to_string(i);
  return s;
}

// Expected texts are what PyYAML's safe_dump(sort_keys=False, allow_unicode=True,
// default_flow_style=False) writes with a literal-block representer.
TEST(YamlDump, WritesWhatPyYamlWrites) {
  // Folding happens at the first space past column 80, so lines may run longer. In the plain case
  // "about: " and the words up to word11 end exactly at column 80, which is not past it, so word12
  // still joins and the line is 87 wide. With the lead "'- " word11 ends at 83 and the break comes
  // there. The key cases pin another edge: 122 letters still make a simple "key: value" line,
  // while 123 need the "? " form.
  const DumpCase cases[] = {
      {"nested maps, indentless lists, empty containers",
       J(R"({"apiVersion": "zarn/v1", "kind": "Agent", "metadata": {"name": "triage"},
             "spec": {"tags": ["a", "b"],
                      "tools": [{"name": "jira", "args": []}, {"name": "mail", "opts": {}}],
                      "matrix": [[1, 2], [], [3, [4]]], "empty_list": [], "empty_map": {},
                      "on": true, "off": null}})"),
       "apiVersion: zarn/v1\nkind: Agent\nmetadata:\n  name: triage\nspec:\n  tags:\n  - a\n"
       "  - b\n  tools:\n  - name: jira\n    args: []\n  - name: mail\n    opts: {}\n  matrix:\n"
       "  - - 1\n    - 2\n  - []\n  - - 3\n    - - 4\n  empty_list: []\n  empty_map: {}\n"
       "  'on': true\n  'off': null\n"},
      {"list at the root", J(R"([{"a": 1, "b": [2, 3]}, "x", [], {}])"),
       "- a: 1\n  b:\n  - 2\n  - 3\n- x\n- []\n- {}\n"},
      {"literal blocks and their fallbacks",
       J(R"({"clip": "one\ntwo\n", "strip": "one\ntwo", "keep": "one\n\n",
             "lead": "  indented\nnext\n", "onlynl": "\n", "trailing_space": "a \nb",
             "tab": "a\tb\nc", "unicode": "é\n日本\n"})"),
       "clip: |\n  one\n  two\nstrip: |-\n  one\n  two\nkeep: |+\n  one\n\nlead: |2\n    indented\n"
       "  next\nonlynl: |2+\n\ntrailing_space: \"a \\nb\"\ntab: \"a\\tb\\nc\"\nunicode: |\n  é\n"
       "  日本\n"},
      {"a kept final line break ends the document", J(R"({"k": "a\n\n"})"), "k: |+\n  a\n\n...\n"},
      {"long plain text folds past column 80", Json{{"about", words(40)}},
       "about: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12\n"
       "  word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24\n"
       "  word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36\n"
       "  word37 word38 word39\n"},
      {"long single-quoted text folds", Json{{"about", words(40, "- ")}},
       "about: '- word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11\n"
       "  word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23\n"
       "  word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35\n"
       "  word36 word37 word38 word39'\n"},
      {"long double-quoted text folds with escaped breaks", Json{{"about", words(40, "\t")}},
       "about: \"\\tword0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11\\\n"
       "  \\ word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 "
       "word23\\\n  \\ word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 "
       "word34 word35\\\n  \\ word36 word37 word38 word39\"\n"},
      {"keys: empty, ambiguous, long and multi-line",
       Json{{"", 1},
            {"yes", 2},
            {"a: b", 3},
            {std::string(130, 'k'), 4},
            {"multi\nline", 5},
            {std::string(122, 'x'), 6},
            {std::string(123, 'x'), 7}},
       ("? ''\n: 1\n'yes': 2\n'a: b': 3\n? " + std::string(130, 'k') +
        "\n: 4\n? |-\n  multi\n  line\n: 5\n" + std::string(122, 'x') + ": 6\n? " +
        std::string(123, 'x') + "\n: 7\n")},
      {"numbers, booleans, null", numbers(),
       "i: 42\nneg: -7\nu: 18446744073709551615\nf: 2.5\none: 1.0\nbig: 1.0e+16\n"
       "small: 1.0e-05\ntenth: 0.1\nnegz: -0.0\nnan: .nan\ninf: .inf\nninf: -.inf\nt: true\n"
       "n: null\n"},
      {"bare plain scalar", "hello", "hello\n...\n"},
      {"bare int", 1, "1\n...\n"},
      {"bare float", 1.5, "1.5\n...\n"},
      {"bare null", nullptr, "null\n...\n"},
      {"bare quoted scalar has no end marker", "yes", "'yes'\n"},
      {"bare empty string", "", "''\n"},
      {"bare literal", "a\nb", "|-\n  a\n  b\n"},
      {"bare kept literal", "a\n\n", "|+\n  a\n\n...\n"},
      {"bare empty list", Json::array(), "[]\n"},
      {"bare empty map", Json::object(), "{}\n"},
      {"bare long plain",
       std::string("word word word word word word word word word word word "
                   "word word word word word word word word word end"),
       "word word word word word word word word word word word word word word word word word\n"
       "  word word word end\n...\n"},
  };
  for (const auto& c : cases) {
    // The exact text is checked first and the round trip second, so a failure shows whether only
    // the layout changed or the value as well.
    std::string out = yaml_dump(c.value);
    EXPECT_EQ(out, c.yaml) << c.name;
    // Every form must also read back as the value it came from.
    EXPECT_TRUE(same(yaml_load(out), c.value)) << c.name << "\n" << out;
  }
}

// The text is a std::string and not a char pointer because one case holds a NUL byte in the
// middle, where a C string would end.
struct QuoteCase {
  std::string text;
  std::string written;  // the value as it follows "k: "
};

// Strings whose plain form would read back as another type are quoted; the
// rest stay plain. The choice is PyYAML's (single quotes unless an escape is
// needed), except for NEL, which we escape (see the writer).
TEST(YamlDump, QuotesExactlyWhatPlainWouldChange) {
  // Quotes appear where the plain form would be read as something else: 012 would load as octal 10
  // and 1:20 as 80. Near misses stay plain, because the reader keeps them as text: 1e5 has no dot,
  // -.5 has a sign before the dot, and 2024-5-1 lacks two-digit fields. U+2028 counts as a line
  // break inside single quotes, so the two spaces after it are the indentation of the continued
  // line and not content.
  const QuoteCase cases[] = {
      {"", "''"},
      {"yes", "'yes'"},
      {"Yes", "'Yes'"},
      {"YES", "'YES'"},
      {"no", "'no'"},
      {"No", "'No'"},
      {"on", "'on'"},
      {"off", "'off'"},
      {"OFF", "'OFF'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"y", "y"},
      {"n", "n"},
      {"Y", "Y"},
      {"null", "'null'"},
      {"Null", "'Null'"},
      {"NULL", "'NULL'"},
      {"~", "'~'"},
      {"012", "'012'"},
      {"0x1f", "'0x1f'"},
      {"1_000", "'1_000'"},
      {"+5", "'+5'"},
      {"-5", "'-5'"},
      {"0b101", "'0b101'"},
      {"1:20", "'1:20'"},
      {"1.0", "'1.0'"},
      {"1e5", "1e5"},
      {"1.5e+3", "'1.5e+3'"},
      {"1.", "'1.'"},
      {".5", "'.5'"},
      {"-.5", "-.5"},
      {".inf", "'.inf'"},
      {"-.Inf", "'-.Inf'"},
      {".nan", "'.nan'"},
      {"0o12", "0o12"},
      {"2024-05-01", "'2024-05-01'"},
      {"2024-5-1", "2024-5-1"},
      {"2024-05-01 10:00:00", "'2024-05-01 10:00:00'"},
      {"2024-05-01T10:00:00Z", "'2024-05-01T10:00:00Z'"},
      {"=", "'='"},
      {"<<", "'<<'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"-x", "-x"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"?x", "?x"},
      {"? x", "'? x'"},
      {":x", ":x"},
      {"x:", "'x:'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"#c", "'#c'"},
      {",c", "',c'"},
      {"[c", "'[c'"},
      {"]c", "']c'"},
      {"{c", "'{c'"},
      {"}c", "'}c'"},
      {"&c", "'&c'"},
      {"*c", "'*c'"},
      {"!c", "'!c'"},
      {"|c", "'|c'"},
      {">c", "'>c'"},
      {"'c", "'''c'"},
      {"\"c", "'\"c'"},
      {"%c", "'%c'"},
      {"@c", "'@c'"},
      {"`c", "'`c'"},
      {"---", "'---'"},
      {"...x", "'...x'"},
      {"it's", "it's"},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"é ü 日本", "é ü 日本"},
      {"😀", "😀"},
      {"a\u0085b", "\"a\\Nb\""},
      {"a\u2028b", "'a\u2028  b'"},
      {"a\u2029", "'a\u2029  '"},
      {"\ufeffbom", "\"\\uFEFFbom\""},
      {"back\\slash", "back\\slash"},
      {"100", "'100'"},
      {"0", "'0'"},
      {"-0", "'-0'"},
      {"1e+16", "1e+16"},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"cr\r", "\"cr\\r\""},
  };
  for (const auto& c : cases) {
    // A list of pairs that each begin with a string becomes an object, so this is a map with the
    // one key "k".
    Json v{{"k", c.text}};
    std::string out = yaml_dump(v);
    EXPECT_EQ(out, "k: " + c.written + "\n") << "text: " << c.text;
    EXPECT_TRUE(same(yaml_load(out), v)) << "text: " << c.text << "\n" << out;
    // As a list item and as a key the same choice holds, and it reads back.
    Json as_item = Json::array({c.text});
    // Only the round trip is checked for list items and keys; the exact text is pinned for the map
    // value alone.
    EXPECT_TRUE(same(yaml_load(yaml_dump(as_item)), as_item)) << c.text;
    Json as_key{{c.text, 1}};
    EXPECT_TRUE(same(yaml_load(yaml_dump(as_key)), as_key)) << c.text;
  }
}

// The texts stress what a literal block can lose: the number of final line breaks, leading spaces
// that could pass for indentation, spaces before a break, carriage returns, and lines that look
// like YAML syntax. Some cannot be written as a block at all, so only the value read back is
// checked, not the style.
TEST(YamlDump, MultiLineTextsReadBackIdentically) {
  const std::string texts[] = {
      "a\nb",
      "a\nb\n",
      "a\nb\n\n\n",
      "\n",
      "\n\n",
      "\na",
      "  lead\nx\n",
      " \n",
      "a \nb",
      "a\n b",
      "a\n\tb\n",
      "\ta\nb",
      "a\n\n b\n",
      "x\r\ny\n",
      "é\n日本\n😀\n",
      "- item\n",
      "key: v\n",
      "# not a comment\n",
      "---\n...\n",
      "a\u0085b\nc",
      "a\u2028\nb",
      "end \n",
      "|\n",
      "'q'\n\"d\"\n",
      "trailing\n ",
      std::string(200, 'x') + "\n" + std::string(200, 'y'),
      words(60) + "\n" + words(30, "  "),
  };
  for (const auto& t : texts) {
    // Places each text as the whole document, a map value, a list item, a key together with its
    // value, and a value inside nested containers. Indentation and the allowed styles differ
    // between these places.
    for (const Json& v : {Json(t), Json{{"k", t}}, Json::array({t}), Json{{t, t}},
                          Json{{"outer", Json::array({Json{{"k", t}}})}}}) {
      std::string out = yaml_dump(v);
      // Dumping the text as JSON puts its line breaks and control characters in escaped form, so
      // the failure message stays readable.
      EXPECT_TRUE(same(yaml_load(out), v)) << "text: " << Json(t).dump() << "\n" << out;
    }
  }
}

// A fixed-seed sweep over texts made of the characters that drive the style
// choice: every dump must read back as the value it came from.
TEST(YamlDump, ArbitraryTextsRoundTrip) {
  // Every piece is a whole UTF-8 sequence, so any joined text is valid UTF-8. Pieces such as
  // "---", ": " and " #" are kept whole because single characters would seldom line up to form
  // them.
  const std::vector<std::string> pieces = {
      "a",      "b",      " ",    "  ",  "\n",  "\n\n",  "\t",   ":",    "#",      "-",
      "?",      ",",      "[",    "]",   "{",   "}",     "&",    "*",    "!",      "|",
      ">",      "'",      "\"",   "%",   "@",   "`",     "~",    "=",    "<",      ".",
      "0",      "1",      "e",    "+",   "_",   "é",     "日",   "😀",    "\u00a0", "\ufeff",
      "\u0085", "\u2028", "\x07", "\r",  "yes", "null",  "0x1f", "1:20", ".inf",   "2024-05-01",
      " #",     ": ",     "---",  "...", "<<",  "word ", "\\"};
  // The sequence of mt19937 is fixed by the C++ standard, and using % instead of a library
  // distribution keeps the texts the same on each platform. Adding or reordering pieces changes
  // the texts that follow from the seed.
  std::mt19937 rng(20240501);
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    // Texts have 0 to 39 pieces, so the empty text occurs too. Every fiftieth has 200, long enough
    // to be folded.
    int n = static_cast<int>(rng() % 40);
    if (i % 50 == 0) n = 200;
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    // The text stands as a value, a key, a list item and a nested value at once. No combination of
    // pieces spells "k", so the two keys stay distinct. The 45 lists wrapped around every tenth
    // value indent by two columns each, which starts the text at column 90 or beyond.
    Json v{{"k", t}, {t, Json::array({t, Json{{"x", t}}})}};
    // Deep nesting starts lines past the width, where every space is a place to break.
    if (i % 10 == 0)
      for (int d = 0; d < 45; ++d) v = Json::array({v});
    std::string out = yaml_dump(v);
    // Declared outside the macro so that the value loaded inside it can be compared afterwards.
    Json back;
    ASSERT_NO_THROW(back = yaml_load(out)) << out;
    // ASSERT ends the sweep at the first bad text, instead of printing up to 3000 long failures.
    ASSERT_TRUE(same(back, v)) << "text: " << Json(t).dump() << "\n" << out;
  }
}

// ASCII texts skip decoding and, in the common case, most of the style analysis:
// every text, in every place a scalar can stand, must come out byte for byte as
// the general path writes it.
TEST(YamlDump, AsciiPathWritesWhatTheGeneralPathWrites) {
  // These make 200 characters of single-spaced words, and a longer text with double spaces, where
  // folding has to treat runs of spaces differently. The local variable hides the helper function
  // words() for the rest of this test.
  std::string words, spaced;
  for (int i = 0; i < 40; ++i) words += "word ";
  for (int i = 0; i < 30; ++i) spaced += "two  spaces ";
  // clang-format off
  const std::vector<std::string> texts = {
      "yes", "no", "on", "off", "Yes", "NO", "true", "null", "Null", "~", "", "1e3", "1.0e+3",
      "0x1F", "0b101", "012", "1_000", "1:20", ".inf", "-.inf", ".nan", "-", "--", "---", "...",
      "---x", "- a", "-a", ": ", ":", "a:", "a: b", "a:b", "#", "a #b", "a#b", "#a", " lead",
      "trail ", " both ", "  ", "2024-01-01", "2024-1-1 10:00:00", "2024-05-01T10:00:00Z", "é",
      "naïve", "日本語 text", "\u0085", "[x]", "{x}", "&a", "*a", "!t", "|", ">", "'q'", "\"d\"",
      "%p", "@a", "`b", "?", "? q", "?q", ",c", "=", "<<", "a'b", "a\"b", "back\\slash",
      "tab\there", std::string("nul\0x", 5), "bell\x07", "del\x7f", "cr\rx", "line1\nline2",
      "trailing\n", "\n", "\n\n", "  indented\nblock", "a \n b", "a\n ", "plain text",
      "Routes tickets to a team", "agent-42", "http://x.y/z?a=b#f", "x_y.z/w(1)+2=3;4$5^6~7",
      std::string(79, 'a'), std::string(81, 'b'), std::string(200, 'c'),
      "word " + std::string(90, 'd'), words + "end", words, spaced + "end"};
  // clang-format on
  auto check = [](const Json& v) { EXPECT_EQ(yaml_dump(v), yaml_dump_decoded(v)) << v.dump(); };
  // Both writers get the same value, and only their outputs are compared. Nothing is loaded back
  // here, so an error shared by both paths would have to show up in the round-trip tests above.
  for (const auto& t : texts) {
    check(Json(t));
    check(Json{{"k", t}});
    // As a key the text has to obey other rules than as a value: long or multi-line keys take the
    // "? " form.
    check(Json{{t, 1}});
    // Uses the text as a key at two depths, as a list item and as a value, so the same text is
    // written at several indentations.
    check(Json{{t, Json::array({t, Json{{t, t}}})}});
    // Seventy letters and ": " put the text at column 72, eight columns before the limit of 80.
    check(Json{{std::string(70, 'k'), t}});  // the text starts near the fold width
    // The inner list begins on the line of the outer dash, so the same text is written once after
    // "- - " and once after "- ".
    check(Json::array({Json::array({t}), t}));
  }
  // Pieces that drive the style choice, strung together at random.
  const std::vector<std::string> pieces = {
      "a",  "Z", "0", " ",  "  ", ":",    "#",   "-",   "?",  ",",  "[",   "'",    "\"",
      "\\", ".", "~", "\n", "\t", "\x01", "yes", "1e3", ": ", " #", "---", "word "};
  // All pieces here are ASCII, unlike those of the sweep above, so each random text is one that
  // can skip decoding.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 30);
    // Most texts have at most 29 pieces; every fortieth has 120, so that folding is compared as
    // well.
    if (i % 40 == 0) n = 120;
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    check(Json{{"k", t}, {t, Json::array({t})}});
  }
}

// Covers the ends of the signed and unsigned 64-bit ranges, the smallest and largest positive
// doubles, and both zeros. Comparing with same() means that 1.0 coming back as the integer 1
// fails.
TEST(YamlDump, NumbersReadBackWithTheirTypes) {
  Json v =
      Json::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   std::numeric_limits<uint64_t>::max(), 0.0, -0.0, 1.0, 1e16, 1e-05, 123456.789,
                   5e-324, 1.7976931348623157e308, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), true, false, nullptr});
  EXPECT_TRUE(same(yaml_load(yaml_dump(v)), v)) << yaml_dump(v);
  // The ".0" in 1.0e+100 is needed because the reader takes 1e5, without a dot, as text. Plain
  // digits are used up to 1e15, while 1e16 switches to the exponent form, as the numbers() case
  // above shows.
  EXPECT_EQ(yaml_dump(Json::array({1e100, 1.5e-7, 100000.0, 1e15})),
            "- 1.0e+100\n- 1.5e-07\n- 100000.0\n- 1000000000000000.0\n");
}

TEST(YamlDump, InvalidUtf8InAStringIsReplacedNotFatal) {
  // 0xFF and 0xFE can never occur in UTF-8. Each bad byte is replaced by its own U+FFFD, so two
  // bytes give two replacement characters, and the text around them stays.
  Json v{{"k", std::string("ok\xff\xfe")}};
  std::string out = yaml_dump(v);
  EXPECT_EQ(yaml_load(out)["k"], "ok\ufffd\ufffd") << out;
}

// ---------------------------------------------------------------- the reader

struct ResolveCase {
  const char* text;  // a plain scalar
  Json value;
};

// YAML 1.1 resolution as PyYAML's SafeLoader has it.
TEST(YamlLoad, ResolvesPlainScalarsByYaml11Rules) {
  // Base 60 is worked out part by part: 1:20 is 1*60+20 = 80 and 190:20:30.15 is
  // 190*3600+20*60+30.15 = 685230.15, while 1:60 stays text because 60 is out of range. A leading
  // zero means octal, so 012 is 10 and 09 is text. An exponent needs both a dot and a sign, so
  // 1.5e+3 is a number but 1.0e5 is not. Integers beyond 64 bits must equal exact_number of their
  // decimal digits, whichever base they were written in.
  const ResolveCase cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"yEs", "yEs"},
      {"no", false},
      {"No", false},
      {"on", true},
      {"On", true},
      {"off", false},
      {"OFF", false},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"y", "y"},
      {"n", "n"},
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-17", -17},
      {"1_000", 1000},
      {"012", 10},
      {"0_17", 15},
      {"0o12", "0o12"},
      {"09", "09"},
      {"0x1f", 31},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0b1_1", 3},
      {"1:20", 80},
      {"-1:00:01", -3601},
      {"1:60", "1:60"},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", exact_number("18446744073709551616")},
      {"-9223372036854775809", exact_number("-9223372036854775809")},
      {"+1_000_000_000_000_000_000_000", exact_number("1000000000000000000000")},
      {"0x1_0000_0000_0000_0000", exact_number("18446744073709551616")},
      {"-0b10000000000000000000000000000000000000000000000000000000000000000",
       exact_number("-18446744073709551616")},
      {"07777777777777777777777", exact_number("73786976294838206463")},
      {"1.0", 1.0},
      {"1.", 1.0},
      {"-2.5", -2.5},
      {"+.5", "+.5"},
      {".5", 0.5},
      {"-.5", "-.5"},
      {"1_000.5", 1000.5},
      {"1.5e+3", 1500.0},
      {"1.5E-3", 0.0015},
      {"1e5", "1e5"},
      {"1.0e5", "1.0e5"},
      {"1.0e+999", std::numeric_limits<double>::infinity()},
      {"1.0e-999", 0.0},
      {"190:20:30.15", 685230.15},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"+.INF", std::numeric_limits<double>::infinity()},
      {".nan", std::numeric_limits<double>::quiet_NaN()},
      {".NaN", std::numeric_limits<double>::quiet_NaN()},
      {".Nan", ".Nan"},
      {"2024-05-01", "2024-05-01"},
      {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
      {"hello world", "hello world"},
      {"a#b", "a#b"},
      {"-x", "-x"},
      {"é", "é"},
  };
  for (const auto& c : cases) {
    // The scalar is tested as a map value, the place where most of the forms in the table would
    // turn up in a configuration.
    std::string doc = std::string("v: ") + c.text + "\n";
    Json got;
    // An exception is tied to its own document here, and ASSERT stops before an unset value is
    // compared.
    ASSERT_NO_THROW(got = yaml_load(doc)) << doc;
    EXPECT_TRUE(same(got["v"], c.value)) << c.text << " -> " << got["v"].dump();
  }
}

// An explicit tag beats the quoting: !!str keeps 12 as text and !!int turns '12' into a number. A
// lone "!" leaves the plain scalar to be resolved, so h is the integer 12. !!bool accepts YeS
// although the plain form yEs is only text. !!binary is not decoded; its lines are just joined
// into one base64 text. An empty value is null, whereas '' is an empty string.
TEST(YamlLoad, QuotedAndTaggedScalars) {
  Json got = yaml_load(
      "a: 'yes'\nb: \"12\"\nc: !!str 12\nd: !!int '12'\ne: !!float 1\nf: !!bool YeS\n"
      "g: !!null x\nh: ! 12\ni: ''\nj:\nk: |\n  12\nl: !!binary |\n  aGVs\n  bG8=\n"
      "m: !!timestamp 2024-05-01\n");
  EXPECT_TRUE(same(got, J(R"({"a": "yes", "b": "12", "c": "12", "d": 12, "e": 1.0, "f": true,
                              "g": null, "h": 12, "i": "", "j": null, "k": "12\n",
                              "l": "aGVsbG8=", "m": "2024-05-01"})")))
      << got.dump();
}

// Keys are resolved like values first and turned into text afterwards, so 0x10 becomes "16" and ~
// becomes "null". That is also why 1 and '1' meet in one key.
TEST(YamlLoad, KeysBecomeTextAndTheLastDuplicateWins) {
  Json got = yaml_load("1: a\ntrue: b\n~: c\n1.5: d\n0x10: e\nx: 1\nx: 2\n'1': f\n");
  // "1" appears twice (1 and '1'): one key, first place, last value.
  EXPECT_EQ(got.dump(), R"({"1":"f","true":"b","null":"c","1.5":"d","16":"e","x":2})");
}

// A stream without content holds no documents, yet yaml_load still returns null for it. The
// byte-order mark near the end is a string literal of its own because the "a" after it is a hex
// digit and would otherwise be read as part of the \xbf escape.
TEST(YamlLoad, MultiDocumentStreams) {
  EXPECT_TRUE(yaml_load_all("").empty());
  EXPECT_TRUE(yaml_load_all("# only a comment\n").empty());
  EXPECT_EQ(yaml_load("").is_null(), true);
  // Reading along: "a: 1" is the first document, the list the second, the two markers in a row
  // leave an empty third, "plain" is closed by "...", and "--- 3" carries its content on the
  // marker line.
  auto docs = yaml_load_all("a: 1\n---\n- x\n---\n---\nplain\n...\n--- 3\n");
  // ASSERT, because the lines below index up to docs[4].
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(docs[0], J(R"({"a": 1})"));
  EXPECT_EQ(docs[1], J(R"(["x"])"));
  EXPECT_TRUE(docs[2].is_null());  // an empty document
  EXPECT_EQ(docs[3], "plain");
  EXPECT_EQ(docs[4], 3);
  // yaml_load returns the first document, and a second one is not an error.
  EXPECT_EQ(yaml_load("a: 1\n---\nb: 2\n"), J(R"({"a": 1})"));
  // JSON is YAML: a JSON file is one document.
  auto json = yaml_load_all(R"({"k": [1, 2.5, "x", null, true], "e": {}})");
  ASSERT_EQ(json.size(), 1u);
  // Compared with same() so that 1 has to stay an integer and 2.5 a float.
  EXPECT_TRUE(same(json[0], J(R"({"k": [1, 2.5, "x", null, true], "e": {}})")));
  // A UTF-8 byte-order mark is not content.
  EXPECT_EQ(yaml_load("\xef\xbb\xbf"
                      "a: 1\n"),
            J(R"({"a": 1})"));
}

TEST(YamlLoad, AliasesAndMergeKeys) {
  // The key order of multi shows how merging works. It matches laying down the later map first (q:
  // 3, r: 4), then the earlier one, which replaces q in place and appends p, and last the map's
  // own r: 5. The result is q, r, p.
  Json got = yaml_load(R"(
base: &base {model: m1, temperature: 0.2, tools: [a]}
list: &l [1, 2]
copy: *l
agent:
  <<: *base
  temperature: 0.7
  name: x
multi:
  <<: [{p: 1, q: 2}, {q: 3, r: 4}]
  r: 5
inline:
  a: 0
  <<: {a: 9, b: 8}
)");
  EXPECT_EQ(got["copy"], J("[1, 2]"));
  // Merged keys come first; the map's own keys win.
  EXPECT_EQ(got["agent"].dump(), R"({"model":"m1","temperature":0.7,"tools":["a"],"name":"x"})");
  // In a merge list, the earlier map wins over the later one.
  EXPECT_EQ(got["multi"].dump(), R"({"q":2,"r":5,"p":1})");
  // The merge key stands after a here, but its position does not matter: the map's own a: 0 still
  // wins over the merged a: 9.
  EXPECT_EQ(got["inline"].dump(), R"({"a":0,"b":8})");
  // Anchors are per document.
  EXPECT_NE(error_of("a: &x 1\n---\nb: *x\n").find("found undefined alias 'x'"), std::string::npos);
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(yaml_load("'<<': {a: 1}\n").dump(), R"({"<<":{"a":1}})");
}

// Nine strings in a, then eight further levels with nine aliases each: fully expanded, i would
// hold 9^9 = 387,420,489 strings from a text of a few hundred bytes. The reader has to stop before
// building them.
TEST(YamlLoad, RefusesAliasBombs) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // For c = 'b' this writes "b: &b [*a, *a, ...]" with nine aliases, so each level refers only
    // to the one before it.
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) laughs += (k ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  std::string e = error_of(laughs);
  EXPECT_NE(e.find("expand past the limit"), std::string::npos) << e;
  // The message must carry a position too, not just name the limit.
  EXPECT_NE(e.find("(line "), std::string::npos) << e;

  // Few nodes but many bytes: one 1 MiB text repeated 100 times.
  std::string big = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  // This expands to about 100 MiB from roughly a hundred nodes, so a limit that counted nodes
  // alone would let it through.
  for (int k = 0; k < 100; ++k) big += (k ? ", *s" : "*s");
  big += "]\n";
  e = error_of(big);
  EXPECT_NE(e.find("expand past the limit"), std::string::npos) << e;

  // Modest reuse is fine.
  std::string ok = "s: &s [1, 2, 3]\nl: [";
  // A thousand copies of a three-item list come to only a few thousand small nodes, which shows
  // that the limit is on expanded size and not on the number of aliases.
  for (int k = 0; k < 1000; ++k) ok += (k ? ", *s" : "*s");
  ok += "]\n";
  EXPECT_EQ(yaml_load(ok)["l"].size(), 1000u);
}

TEST(YamlLoad, RefusesDeepNesting) {
  // Builds balanced flow lists: nested(2) is "[[]]", two levels deep.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 256 levels are still accepted and 257 are refused, so these two checks fix the exact limit.
  EXPECT_NO_THROW(yaml_load(nested(256)));
  std::string e = error_of(nested(257));
  EXPECT_NE(e.find("nesting deeper than 256 levels"), std::string::npos) << e;
  // On a line of brackets the column equals the depth, so column 257 is the very bracket that goes
  // one level too deep.
  EXPECT_NE(e.find("(line 1, column 257)"), std::string::npos) << e;
  // None of these brackets is closed, yet the depth is what gets reported: the limit applies while
  // the nesting is being opened, before the end of the text is reached.
  e = error_of(std::string(100000, '['));
  EXPECT_NE(e.find("nesting deeper than 256 levels"), std::string::npos) << e;
  // An alias cannot carry a deep value deeper than the bound either.
  std::string via_alias = "a: &d " + nested(200) + "\nb: " + std::string(100, '[') + "*d" +
                          std::string(100, ']') + "\n";
  // Neither part is too deep alone: d has 200 levels and b adds 100. With the alias in place they
  // make 300, and the surrounding map adds one more.
  e = error_of(via_alias);
  EXPECT_NE(e.find("nesting deeper than 256 levels"), std::string::npos) << e;
}

// The message is compared in full, so a change of wording or position in the reader fails here.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(YamlLoad, ErrorsNameTheProblemAndWhere) {
  // Positions count from 1, and columns count characters, not bytes: in the case with é the bad
  // octet is the sixth byte but is reported at column 5. Errors in tagged scalars point at the
  // tag, and a bad item in a merge list points at the start of the list. 0x_ looks like an integer
  // but has no digits, so it is an error and does not fall back to text. A plain = resolves to a
  // tag that cannot be built, which is why the writer quotes it.
  const ErrorCase cases[] = {
      {"a:\n  b: 1\n c: 2\n",
       "while parsing a block mapping (line 1, column 1): did not find expected key "
       "(line 3, column 2)"},
      {"a: b: c\n", "mapping values are not allowed in this context (line 1, column 5)"},
      {"a: 'x\n",
       "while scanning a quoted scalar (line 1, column 4): found unexpected end of stream "
       "(line 2, column 1)"},
      {"{a: 1",
       "while parsing a flow mapping (line 1, column 1): did not find expected ',' or "
       "'}' (line 2, column 1)"},
      {"- a\nb: 1\n",
       "while parsing a block collection (line 1, column 1): did not find "
       "expected '-' indicator (line 2, column 1)"},
      {"ok: 1\nbad: \x01\n", "control characters are not allowed #x01 (line 2, column 6)"},
      {"k: \xc3\xa9\xff\n", "invalid leading UTF-8 octet #xFF (line 1, column 5)"},
      {"!foo 1\n", "could not determine a constructor for the tag '!foo' (line 1, column 1)"},
      {"!!set {a, b}\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:set' (line 1, column 1)"},
      {"x: !!python/object:os.system ls\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system'"
       " (line 1, column 4)"},
      {"a: =\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:value' (line 1, column "
       "4)"},
      {"? [1]\n: 2\n",
       "while constructing a mapping (line 1, column 1): found unhashable key (line 1, column 3)"},
      {"k: &m {a: 1}\n*m : 2\n",
       "while constructing a mapping (line 1, column 1): found unhashable key (line 2, column 1)"},
      {"<<: 1\n",
       "while constructing a mapping (line 1, column 1): expected a mapping or list of mappings "
       "for merging, but found scalar (line 1, column 5)"},
      {"<<: [{a: 1}, [2]]\n",
       "while constructing a mapping (line 1, column 1): expected a mapping for merging, but "
       "found sequence (line 1, column 5)"},
      {"a: *nope\n", "found undefined alias 'nope' (line 1, column 4)"},
      {"&a [*a]\n", "found recursive alias 'a', which JSON cannot hold (line 1, column 5)"},
      {"a: &x 1\nb: &x 2\n",
       "found duplicate anchor 'x'; first occurrence (line 1, column 4): second occurrence "
       "(line 2, column 4)"},
      {"n: !!int abc\n", "invalid integer 'abc' (line 1, column 4)"},
      {"n: 0x_\n", "invalid integer '0x_' (line 1, column 4)"},
      {"b: !!bool maybe\n", "invalid boolean 'maybe' (line 1, column 4)"},
      {"f: !!float x1\n", "invalid float 'x1' (line 1, column 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << Json(c.text).dump();
}

}  // namespace
}  // namespace zarn::support
