#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
  std::string t = render_table({"name", "state"}, {{"a", state("ok")}, {"longer", "x"}});
  // Header bold, painted cell padded as if uncoloured.
  EXPECT_EQ(t,
            "\x1b[1mNAME\x1b[0m    \x1b[1mSTATE\x1b[0m\n"
            "a       \x1b[32mok\x1b[0m\n"
            "longer  x");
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
      {"\x1b]0;evil\x07title", "?]0;evil?title"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.value), c.text) << c.value.dump();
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
      {"json", rec, {}, {},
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
