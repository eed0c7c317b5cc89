#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cli/output.hpp"

namespace zarn::cli {
namespace {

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
  EXPECT_EQ(visible_len(tw.substr(tw.find('\n') + 1)), 60u);
}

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

TEST(SafeText, RemovesEveryEscapeSequenceAndControl) {
  struct Case {
    const char* what;
    std::string in;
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
  EXPECT_EQ(safe_line(own + "\x1b[8m\x1b[32;40m"), own);
  EXPECT_EQ(safe_text(own), "ok b");
}

TEST(Colour, NoColorWinsEvenWhenEmpty) {
  EnvGuard g;
  setenv("ZARN_FORCE_COLOR", "1", 1);
  EXPECT_TRUE(color_enabled());
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(color_enabled());
  EXPECT_EQ(paint("x", "red"), "x");
}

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
    for (int ch; (ch = std::fgetc(f)) != EOF;) got += static_cast<char>(ch);
    std::fclose(f);
    EXPECT_EQ(got, c.text) << c.format << " " << c.payload.dump();
  }
}

TEST(Yaml, ToYamlHasNoTrailingLineEnd) {
  Json v = Json::parse(R"({"b": 1, "a": ["x", "yes"], "m": "l1\nl2\n"})");
  std::string y = to_yaml(v);
  EXPECT_EQ(y, "b: 1\na:\n- x\n- 'yes'\nm: |\n  l1\n  l2");
}

}  // namespace
}  // namespace zarn::cli
