/*
 * Checks how the client turns values into terminal text: tables, single cells, colours, and the
 * JSON and YAML printers behind emit. Text from outside passes through cell or safe_text, which
 * take out terminal control sequences, while colours the client adds itself survive through
 * painted or safe_line. Colour depends on two environment variables shared by the whole process,
 * so tests that rely on it hold an EnvGuard before setting them. Output written to a FILE is
 * caught in a temporary file and compared byte for byte. The last two tests compare the
 * entry-by-entry and row-by-row printers with ones that hold the whole value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cli/output.hpp"

namespace zarn::cli {
namespace {

// Clears both colour variables on the way in, so the shell that runs the tests cannot change the
// expected text, and again on the way out, so a setenv in one test does not reach the next.
// Declare it before calling setenv, or the constructor undoes the setting.
struct EnvGuard {
  EnvGuard() {
    unsetenv("NO_COLOR");
    unsetenv("ZARN_FORCE_COLOR");
  }
  ~EnvGuard() {
    unsetenv("NO_COLOR");
    unsetenv("ZARN_FORCE_COLOR");
  }
};

TEST(Table, EmptyRowsShowNothingToShowWithoutHeader) {
  EnvGuard g;
  EXPECT_EQ(render_table({"a", "b"}, {}), "(nothing to show)");
}

// The default limit is 60 characters, the ellipsis included. Sixty fit untouched, and 61 become 59
// plus the ellipsis, which is why no run of 60 y may be found.
TEST(Table, CutsCellsLongerThanTheMaximum) {
  EnvGuard g;
  std::string sixty(60, 'x'), sixty_one(61, 'y');
  std::string t = render_table({"c"}, {{sixty}, {sixty_one}});
  EXPECT_NE(t.find(sixty + "\n"), std::string::npos);
  EXPECT_NE(t.find(std::string(59, 'y') + "…"), std::string::npos);
  EXPECT_EQ(t.find(std::string(60, 'y')), std::string::npos);
  // Characters, not bytes: 61 two-byte characters are cut to 59 of them.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  std::string tw = render_table({"c"}, {{wide}}, 60);
  // Skips the header line, so just the one row is measured: 59 characters and the ellipsis make
  // 60.
  EXPECT_EQ(visible_len(tw.substr(tw.find('\n') + 1)), 60u);
}

// The first column is as wide as "longer", 6, and two spaces part the columns, so NAME is followed
// by 2 + 2 spaces. Padding goes after the colour reset and ignores the codes, or coloured cells
// would shift the next column. painted marks a cell as the client's own; without it the colour
// would be stripped, as in the last row.
TEST(Table, AlignsByVisibleLengthAndTrimsTrailingSpaces) {
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  std::string t = render_table({"name", "state"},
                               {{"a", painted(state("ok"))}, {"longer", "x"}, {"c", "\x1b[33mok"}});
  // Header bold, the client's painted cell padded as if uncoloured; the same colour code
  // in a value of the server's is removed.
  EXPECT_EQ(t,
            "\x1b[1mNAME\x1b[0m    \x1b[1mSTATE\x1b[0m\n"
            "a       \x1b[32mok\x1b[0m\n"
            "longer  x\n"
            "c       ok");
}

// Null, an empty string and an empty list all show as a dash, so a column is not left blank. Lists
// are joined with commas, each item following the same rules. A map becomes one line of JSON with
// sorted keys and non-ASCII characters escaped.
TEST(Cell, FollowsTheCellRules) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {nullptr, "-"},
      {"", "-"},
      {true, "yes"},
      {false, "no"},
      {Json::array(), "-"},
      {Json::parse(R"([1, null, "x"])"), "1,-,x"},
      {Json::parse(R"({"b": [1, 2], "a": 1})"), R"({"a": 1, "b": [1, 2]})"},
      {Json::parse(R"({"k": "é"})"), R"({"k": "\u00e9"})"},
      {"two\nlines", "two lines"},
      {2.5, "2.5"},
      {7, "7"},
      {"\x1b]0;evil\x07title", "title"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.value), c.text) << c.value.dump();
}

// Escape sequences vanish whole, with whatever they carry, and one that is not ended takes the
// rest of the text with it. Single control characters and direction overrides leave a question
// mark instead, so the reader sees that something was there. The plain direction mark U+200F is
// kept.
TEST(SafeText, RemovesEveryEscapeSequenceAndControl) {
  struct Case {
    const char* what;
    // Some inputs are split into adjacent literals because a hex escape takes in every hex digit
    // after it: "\x1b" followed directly by "7b" would be read as one larger number.
    std::string in;
    // Tabs are kept along with line feeds, but a carriage return becomes a space in both forms, as
    // it could move the cursor back over text already printed.
    std::string text;  // safe_text, line feeds kept
    std::string line;  // safe_text as one line
  } cases[] = {
      {"plain text and UTF-8", "héllo — ok…", "héllo — ok…", "héllo — ok…"},
      {"colour (SGR)", "\x1b[31mred\x1b[0m", "red", "red"},
      {"concealed, black on black", "\x1b[8m\x1b[30;40mhidden", "hidden", "hidden"},
      {"cursor moves and erase", "a\x1b[2J\x1b[1;1H\x1b[?25lb", "ab", "ab"},
      {"CSI with intermediates", "a\x1b[1 qb", "ab", "ab"},
      {"OSC ended by BEL", "\x1b]0;title\x07x", "x", "x"},
      {"OSC ended by ST", "\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\", "link", "link"},
      {"OSC never ended", "x\x1b]0;rest of it", "x", "x"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab", "ab"},
      {"APC, PM, SOS", "a\x1b_x\x1b\\b\x1b^y\x1b\\c\x1bXz\x1b\\d", "abcd", "abcd"},
      {"two-byte ESC sequences",
       "a\x1b"
       "7b\x1b"
       "8c\x1b"
       "cd\x1b(Be",
       "abcde", "abcde"},
      {"lone ESC at the end", "a\x1b", "a", "a"},
      {"8-bit CSI",
       "a\x9b"
       "31mb",
       "ab", "ab"},
      {"UTF-8 CSI",
       "a\xc2\x9b"
       "2Jb",
       "ab", "ab"},
      {"8-bit OSC with 8-bit ST",
       "a\x9d"
       "0;t\x9c"
       "b",
       "ab", "ab"},
      {"UTF-8 OSC with BEL",
       "a\xc2\x9d"
       "0;t\x07"
       "b",
       "ab", "ab"},
      {"UTF-8 DCS with UTF-8 ST",
       "a\xc2\x90q\xc2\x9c"
       "b",
       "ab", "ab"},
      {"other C1 controls",
       "a\xc2\x85"
       "b\x84"
       "c",
       "a?b?c", "a?b?c"},
      {"C0 controls and DEL",
       "a\x07"
       "b\x08"
       "c\x7f"
       "d",
       "a?b?c?d", "a?b?c?d"},
      {"bidirectional overrides and isolates",
       "a\u202e"
       "b\u202a"
       "c\u2066"
       "d\u2069"
       "e\u200f"
       "f",
       "a?b?c?d?e\u200f"
       "f",
       "a?b?c?d?e\u200f"
       "f"},
      {"line feeds and tabs", "a\nb\tc\rd", "a\nb\tc d", "a b c d"},
      {"a forged line", "x\nLogged in to prod", "x\nLogged in to prod", "x Logged in to prod"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_text(c.in, true), c.text) << c.what;
    EXPECT_EQ(safe_text(c.in, false), c.line) << c.what;
  }
  // A line the client composed keeps its own colours, and nothing else.
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  std::string own = paint("ok", "green") + " " + paint("b", "bold");
  // safe_line keeps the codes paint produces and drops the others. The added 32;40 is removed
  // although 32 alone is the green used here, so the code has to match as a whole.
  EXPECT_EQ(safe_line(own + "\x1b[8m\x1b[32;40m"), own);
  EXPECT_EQ(safe_text(own), "ok b");
}

// Colour is forced on first, so the switch to off can come from NO_COLOR alone. It counts as set
// even with an empty value.
TEST(Colour, NoColorWinsEvenWhenEmpty) {
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  EXPECT_TRUE(color_enabled());
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(color_enabled());
  EXPECT_EQ(paint("x", "red"), "x");
}

// A colour name or a state that is not known leaves the text plain instead of failing. A known
// state keeps its own spelling inside the codes.
TEST(Colour, PaintAndState) {
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  EXPECT_EQ(paint("x", "cyan"), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(paint("x", "purple"), "x");
  EXPECT_EQ(state("PASS"), "\x1b[32mPASS\x1b[0m");
  EXPECT_EQ(state("half_open"), "\x1b[33mhalf_open\x1b[0m");
  EXPECT_EQ(state("Unreachable"), "\x1b[31mUnreachable\x1b[0m");
  EXPECT_EQ(state("mystery"), "mystery");
}

// JSON sorts keys and escapes non-ASCII characters, while YAML keeps both as given. A format that
// is not known still prints, here one list item per line. Once a header is given the rows are
// printed and not the payload, so no rows means nothing to show even though rec has fields. A cell
// beyond the header, such as "hidden", is dropped.
TEST(Emit, EachFormatAndPayloadShape) {
  EnvGuard g;
  Json rec = Json::parse(R"({"z": 1, "a": {"y": [], "b": "é"}})");
  struct Case {
    const char* format;
    Json payload;
    std::vector<std::string> header;
    std::vector<Row> rows;
    const char* text;
  } cases[] = {
      {"json",
       rec,
       {},
       {},
       "{\n  \"a\": {\n    \"b\": \"\\u00e9\",\n    \"y\": []\n  },\n  \"z\": 1\n}\n"},
      {"yaml", rec, {}, {}, "z: 1\na:\n  y: []\n  b: é\n"},
      // A map as field/value rows in its own key order.
      {"table", rec, {}, {}, "FIELD  VALUE\nz      1\na      {\"b\": \"\\u00e9\", \"y\": []}\n"},
      {"xml", Json::parse(R"([1, null, true])"), {}, {}, "1\n-\nyes\n"},
      {"table", Json::array(), {}, {}, "(nothing to show)\n"},
      {"table", Json("a\nb"), {}, {}, "a b\n"},
      {"table", rec, {"n"}, {}, "(nothing to show)\n"},
      {"table", rec, {"n", "v"}, {{"x", 1, "hidden"}}, "N  V\nx  1\n"},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    emit(c.format, c.payload, c.header, c.rows, f);
    std::rewind(f);
    std::string got;
    // ch is an int because EOF must stay distinct from every byte value; a char could confuse it
    // with 0xFF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) got += static_cast<char>(ch);
    std::fclose(f);
    EXPECT_EQ(got, c.text) << c.format << " " << c.payload.dump();
  }
}

// 'yes' is quoted because a YAML reader may take the bare word for a boolean. The value of m ends
// in one line feed, which the literal block implies, so the text can stop after l2 without losing
// it.
TEST(Yaml, ToYamlHasNoTrailingLineEnd) {
  Json v = Json::parse(R"({"b": 1, "a": ["x", "yes"], "m": "l1\nl2\n"})");
  std::string y = to_yaml(v);
  EXPECT_EQ(y, "b: 1\na:\n- x\n- 'yes'\nm: |\n  l1\n  l2");
}

// Runs write on a temporary file and returns what it wrote. The rewind is needed between writing
// and reading: it moves back to the start, and C requires a repositioning or a flush before the
// same stream is read.
std::string _captured(const std::function<void(std::FILE*)>& write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::rewind(f);
  std::string got;
  for (int ch; (ch = std::fgetc(f)) != EOF;) got += static_cast<char>(ch);
  std::fclose(f);
  return got;
}

// An outlined answer, its lists and maps read one entry at a time, prints
// byte for byte what the whole answer prints, in both formats.
TEST(Emit, OutlinedAnswersPrintWhatTheWholeAnswerPrints) {
  EnvGuard g;
  std::string big = "[";
  // 2000 entries of about 90 bytes make a list of roughly 180 KB, so the entry-by-entry path is
  // also tried on an answer of some size.
  for (int i = 0; i < 2000; ++i)
    big += (i ? ", " : "") + std::string(R"({"key": "agent-)") + std::to_string(i) +
           R"(", "label": "Routing agent — triage", "tools": ["a", "b"], "n": 1.5})";
  big += "]";
  std::string long_key(130, 'k');
  std::string long_text(200, 'w');
  // Puts a space at 7, 16, 25 and so on, leaving words of at most eight letters, so a YAML writer
  // that folds long strings has places to break.
  for (size_t i = 7; i < long_text.size(); i += 9) long_text[i] = ' ';
  // The inputs aim at spots where two printers could drift apart: empty and nested containers,
  // strings that YAML must quote, long or multi-line keys, a number too large for 64 bits, and
  // keys that occur twice, where both must settle on the same value.
  const std::string cases[] = {
      "{}",
      R"({"agents": []})",
      R"({"agents": {}})",
      R"({"agents": [[], {}, [[1, [2]], {"a": []}], null, "", "yes", "1.0", "~"]})",
      R"({"m": {"b": "l1\nl2\n", "a": " lead", "": "empty key", "c": "trail ", "d": "\u0085"}})",
      R"({"m": {")" + long_key + R"(": 1, "multi\nline": [1]}, ")" + long_key + R"(": "x"})",
      R"({"t": [")" + long_text + R"(", "'single' and \"double\" \t tab", "# not a comment"]})",
      R"({"z": 1, "a": [{"b": {"c": [{"d": []}]}}], "top": "2024-05-01", "n": 012})",
      R"({"z": 1, "a": [{"b": {"c": [{"d": []}]}}], "top": "2024-05-01", "n": 12})",
      R"({"tickets": )" + big + R"(, "total": 123456789012345678901234567890})",
      R"({"state": {"b": {"x": [1]}, "a": 2, "b": {"y": "last"}}, "state": 1})",
      R"({"s": "ends in line ends\n\n\n"})",
      R"({"s": "\n"})",
      R"({"l": ["|", "-", "- x", ": y", "a: b", "?"]})",
  };
  for (const auto& text : cases) {
    Json whole;
    if (!support::try_parse_json(text, whole)) continue;  // the 012 case: no JSON
    support::JsonOutline o = support::outline_json(text);
    for (const char* format : {"json", "yaml"}) {
      // The table argument is empty and has no effect on these two formats; the members are what
      // is printed.
      std::string lazy = _captured([&](std::FILE* f) { emit(format, o.members, Table({"x"}), f); });
      std::string full = _captured([&](std::FILE* f) { emit(format, whole, {}, {}, f); });
      EXPECT_EQ(lazy, full) << format << " " << text.substr(0, 200);
    }
  }
}

// The table as it was first written: all rows as values, then all texts,
// then the lines. Kept to check the row-at-a-time table against.
std::string _reference_table(const std::vector<std::string>& header, const std::vector<Row>& rows,
                             size_t max_width) {
  // Keeps the first n characters. UTF-8 continuation bytes, 10 in the top two bits, are copied
  // without being counted, and the order of the && matters because seen may rise at the first byte
  // of a character alone. For "éé" and n = 1 the loop stops at the second é, with both bytes of
  // the first copied.
  auto cut = [](const std::string& s, size_t n) {  // no SGR in the long cells used here
    std::string out;
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
      out += s[i];
    }
    return out;
  };
  auto pad = [](const std::string& s, size_t w) {
    size_t v = visible_len(s);
    return v >= w ? s : s + std::string(w - v, ' ');
  };
  auto rstrip = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s;
  };
  if (rows.empty()) return "(nothing to show)";
  std::vector<std::vector<std::string>> texts;
  std::vector<size_t> widths;
  // Widths start from the header, so a column of short cells is still as wide as its title.
  for (const auto& h : header) widths.push_back(visible_len(h));
  for (const auto& row : rows) {
    std::vector<std::string> line;
    // The header sets the number of columns: extra cells are left out and missing ones become a
    // dash.
    for (size_t c = 0; c < header.size(); ++c) {
      std::string t = c < row.size() ? cell(row[c]) : "-";
      if (visible_len(t) > max_width) t = cut(t, max_width - 1) + "…";
      widths[c] = std::max(widths[c], visible_len(t));
      line.push_back(t);
    }
    texts.push_back(line);
  }
  std::string head;
  for (size_t c = 0; c < header.size(); ++c) {
    std::string up = header[c];
    // toupper is defined for unsigned char values and EOF, so a negative char has to be converted
    // first.
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    head += (c ? "  " : "") + pad(paint(up, "bold"), widths[c]);
  }
  std::string out = rstrip(head);
  for (const auto& line : texts) {
    std::string r;
    for (size_t c = 0; c < header.size(); ++c) r += (c ? "  " : "") + pad(line[c], widths[c]);
    out += "\n" + rstrip(r);
  }
  return out;
}

TEST(Table, BuiltRowByRowPrintsWhatTheWholeTablePrinted) {
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back({i, state(i % 2 ? "ok" : "open"), std::string(i % 70, 'x'), nullptr});
  rows.push_back({"", " ", "é\nb\tc", Json::parse(R"({"b": [1], "a": "é"})")});
  // Three cells for four columns, so the last has to be filled in. The 81 characters of text are
  // cut at widths 60 and 5 but fit in 90.
  rows.push_back({" ", Json::array(), std::string(80, 'y') + "é"});
  const std::vector<std::string> header = {"id", "state", "text", ""};
  for (size_t width : {60, 90, 5}) {
    Table t(header, width);
    for (const auto& r : rows) t.add(r);
    EXPECT_EQ(t.size(), rows.size());
    std::string expected = _reference_table(header, rows, width);
    EXPECT_EQ(t.str(), expected) << width;
    // render_table and emit are called without a width and use their default of 60, so their
    // output can be compared in that round alone.
    if (width != 60) continue;
    EXPECT_EQ(render_table(header, rows), expected);
    std::string printed =
        _captured([&](std::FILE* f) { emit("table", std::vector<support::JsonMember>{}, t, f); });
    EXPECT_EQ(printed, expected + "\n");
    EXPECT_EQ(_captured([&](std::FILE* f) { emit("table", Json(), header, rows, f); }),
              expected + "\n");
  }
}

}  // namespace
}  // namespace zarn::cli
