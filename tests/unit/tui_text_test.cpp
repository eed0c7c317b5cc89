/*
 * Checks the path of text from raw bytes to screen cells: measuring it by cluster, removing
 * escapes, turning colour codes into styled spans, wrapping by width and writing to a canvas.
 * Widths are counted in cells throughout, so a cluster of several bytes or code points may take
 * one cell or two.
 */
#include <gtest/gtest.h>

#include "cli/tui/toolkit/canvas.hpp"
#include "cli/tui/toolkit/text.hpp"

namespace zarn::tui {
namespace {

TEST(TuiText, WidthsOfWideCombiningAndJoinedCharacters) {
  struct Case {
    const char* text;
    int width;
    int clusters;
  };
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "a" is one.
  const Case cases[] = {
      {.text = "abc", .width = 3, .clusters = 3},
      {.text = "日本語", .width = 6, .clusters = 3},
      {.text = "e\u0301", .width = 1, .clusters = 1},  // e + combining acute
      {.text = "Cafe\u0301!", .width = 5, .clusters = 5},
      {.text = "👍", .width = 2, .clusters = 1},
      {.text = "👍🏽", .width = 2, .clusters = 1},         // skin tone modifier
      {.text = "👨\u200d👩\u200d👧", .width = 2, .clusters = 1},  // joined family
      {.text = "🇩🇪", .width = 2, .clusters = 1},               // flag: two regional letters
      {.text = "✓ ok", .width = 4, .clusters = 4},
      {.text = "\xff"
               "a",
       .width = 2,
       .clusters = 2},  // a bad byte is one cell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_width(c.text), c.width) << c.text;
    std::string_view s = c.text;
    int n = 0;
    // next_cluster moves i past one cluster, so n ends as their number: the seven bytes of "Café!"
    // with a combining accent give 5.
    for (size_t i = 0; i < s.size(); ++n) next_cluster(s, i);
    EXPECT_EQ(n, c.clusters) << c.text;
  }
}

TEST(TuiText, ServerTextLosesEveryEscapeButColours) {
  struct Case {
    const char* in;
    const char* plain;
  };
  const Case cases[] = {
      {.in = "a\x1b[2Jb", .plain = "ab"},               // clear screen: gone whole
      {.in = "x\x1b]0;title\x07y", .plain = "xy"},      // OSC ended by BEL
      {.in = "x\x1b]52;c;AAAA\x1b\\y", .plain = "xy"},  // clipboard write ended by ST
      {.in = "bell\x07!", .plain = "bell?!"},           // other controls become "?"
      {.in = "c1\xc2\x9b"
             "31m",
       .plain = "c1"},  // an 8-bit CSI, dropped with its parameters
      {.in = "\x1b[31mred\x1b[0m", .plain = "red"},
      {.in = "tab\tx", .plain = "tab    x"},
  };
  for (const auto& c : cases) {
    // Both ways give the same characters; ansi also keeps the colours, as span styles that str()
    // leaves out.
    EXPECT_EQ(Text::plain(c.in).str(), c.plain) << c.in;
    EXPECT_EQ(Text::ansi(c.in).str(), c.plain) << c.in;
  }
}

TEST(TuiText, ColourCodesBecomeStyles) {
  // The last code has no text after it and so adds no span, which leaves three.
  Text t = Text::ansi("\x1b[1;31mbad\x1b[0m ok \x1b[38;2;1;2;3mrgb\x1b[39m");
  ASSERT_EQ(t.spans.size(), 3u);
  EXPECT_EQ(t.spans[0].text, "bad");
  EXPECT_TRUE(t.spans[0].style.attrs & BOLD);
  EXPECT_TRUE(t.spans[0].style.fg.set);
  EXPECT_EQ(t.spans[1].text, " ok ");
  EXPECT_FALSE(t.spans[1].style.fg.set);
  EXPECT_EQ(t.spans[2].style.fg, Colour::of(1, 2, 3));
}

TEST(TuiText, HexColoursAnd256Fallback) {
  EXPECT_EQ(Colour::hex("#ff5b1f"), Colour::of(0xff, 0x5b, 0x1f));
  EXPECT_EQ(Colour::hex("#fff"), Colour::of(255, 255, 255));
  EXPECT_FALSE(Colour::hex("ff5b1f").set);
  EXPECT_FALSE(Colour::hex("#ff5b1").set);
  struct Case {
    const char* hex;
    int index;
  };
  // The cube has six levels a channel: #5f87af is levels 1, 2, 3, so 16 + 36 + 2 * 6 + 3 = 67.
  // Near-greys go to the grey ramp: 14 is closer to 18 (233) than to 8 (232).
  const Case cases[] = {
      {.hex = "#000000", .index = 16},  {.hex = "#ffffff", .index = 231},
      {.hex = "#ff0000", .index = 196}, {.hex = "#0e0e0d", .index = 233},
      {.hex = "#8d8d84", .index = 245}, {.hex = "#5f87af", .index = 67},
  };
  for (const auto& c : cases) EXPECT_EQ(to_256(Colour::hex(c.hex)), c.index) << c.hex;
}

TEST(TuiText, WrapKeepsWideCharactersWhole) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
  };
  // A line may end short: at width 5 two wide characters take 4 cells and a third does not fit.
  // Only a word longer than the width is cut inside.
  const std::vector<Case> cases = {
      {.text = "the quick brown fox", .width = 9, .lines = {"the quick", "brown fox"}},
      {.text = "日本語のテキスト", .width = 5, .lines = {"日本", "語の", "テキ", "スト"}},
      {.text = "abcdefghij", .width = 4, .lines = {"abcd", "efgh", "ij"}},
      {.text = "one\n\ntwo", .width = 10, .lines = {"one", "", "two"}},
      {.text = "e\u0301e\u0301e\u0301", .width = 2, .lines = {"e\u0301e\u0301", "e\u0301"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : wrap(Text::plain(c.text), c.width)) {
      got.push_back(l.str());
      EXPECT_LE(l.width(), c.width) << c.text;
    }
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(TuiCanvas, WideCharacterCutByTheClipOrOverwrittenByHalfLeavesNoHalf) {
  Canvas c(6, 1);
  c.text(0, 0, "日本語", 6, Style{});
  EXPECT_EQ(c.row(0), "日本語");
  // 本 holds cells 2 and 3; with 3 overwritten, cell 2 must become a space.
  c.put(3, 0, "x", 1, Style{});  // over the right half of 本
  EXPECT_EQ(c.row(0), "日 x語");
  c.set_clip({0, 0, 3, 1});
  // 語 would need cells 2 and 3 but the clip ends after 2, so that cell is blanked and the x
  // outside the clip stays.
  c.text(0, 0, "ab語", 6, Style{});
  EXPECT_EQ(c.row(0), "ab x語");
  c.set_clip({0, 0, 6, 1});
  c.put(0, 0, "\x1b", 1, Style{});  // a control never reaches a cell
  EXPECT_EQ(c.at(0, 0).ch, "?");
}

}  // namespace
}  // namespace zarn::tui
