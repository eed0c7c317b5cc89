/*
 * Checks the palette's search, from a single query against a single text up to the ranked list and
 * the highlighted title. fuzzy_match gives a score, above zero for a match, and the places of the
 * matched characters. palette_matches puts the entries in order and returns each one's index with
 * its match, and highlight_match turns the places into styled spans. The tests build their own
 * entries and need no app.
 */
#include <gtest/gtest.h>

#include "cli/tui/toolkit/palette.hpp"

namespace zarn::tui {
namespace {

// Places count characters, so the two bytes of "é" give one place. The start of a word is
// preferred: "sn" takes the s at 4, not those at 6 or 7. A space in the query gets no place of its
// own.
TEST(TuiFuzzy, MatchesInOrderWithoutCase) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
    std::vector<size_t> positions;
  };
  const std::vector<Case> cases = {
      {.query = "ns", .text = "New session", .match = true, .positions = {0, 4}},
      {.query = "NEW", .text = "New session", .match = true, .positions = {0, 1, 2}},
      {.query = "quit", .text = "Quit", .match = true, .positions = {0, 1, 2, 3}},
      {.query = "sn", .text = "New session", .match = true, .positions = {4, 10}},
      {.query = "ow", .text = "Open in the web workspace", .match = true, .positions = {0, 12}},
      {.query = "new s", .text = "New session", .match = true, .positions = {0, 1, 2, 4}},
      {.query = "xyz", .text = "New session", .match = false, .positions = {}},
      {.query = "sw", .text = "ws", .match = false, .positions = {}},
      {.query = "", .text = "New session", .match = false, .positions = {}},
      {.query = "toolong", .text = "tool", .match = false, .positions = {}},
      {.query = "é", .text = "Café", .match = true, .positions = {3}},
  };
  for (const auto& c : cases) {
    FuzzyMatch m = fuzzy_match(c.query, c.text);
    EXPECT_EQ(m.score > 0, c.match) << c.query << " / " << c.text;
    if (c.match) {
      EXPECT_EQ(m.positions, c.positions) << c.query << " / " << c.text;
    }
  }
}

TEST(TuiFuzzy, WordStartsAndRunsRankFirst) {
  // Each pair: the query scores the first text above the second.
  struct Case {
    const char* query;
    const char* better;
    const char* worse;
  };
  const Case cases[] = {
      {.query = "help", .better = "Help", .worse = "Switch the help panel"},
      {.query = "sa", .better = "Switch agent", .worse = "Open a session"},
      {.query = "copy", .better = "Copy the last answer", .worse = "Talk to Copywriter Bot"},
      {.query = "ex", .better = "Export this session", .worse = "Talk to Alex"},
  };
  for (const auto& c : cases)
    EXPECT_GT(fuzzy_match(c.query, c.better).score, fuzzy_match(c.query, c.worse).score)
        << c.query << ": " << c.better << " vs " << c.worse;
}

// An empty query matches nothing in fuzzy_match, so palette_matches treats it apart and offers the
// first entries in their given order, here up to 3.
TEST(TuiFuzzy, PaletteOffersFirstEntriesOrTheMatchesBestFirst) {
  std::vector<PaletteEntry> es;
  for (const char* t : {"New session", "Switch agent", "Needs you", "Quit", "Talk to Nova"})
    es.push_back({t, "", nullptr});
  auto none = palette_matches(es, "", 3);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[2].first, 2u);
  auto ns = palette_matches(es, "ne");
  std::vector<std::string> titles;
  for (auto& [i, m] : ns) titles.push_back(es[i].title);
  // Equal placements: the shorter title first.
  EXPECT_EQ(titles, (std::vector<std::string>{"Needs you", "New session"}));
  Text t = highlight_match("New session", fuzzy_match("ns", "New session").positions, {},
                           Style{{}, {}, BOLD});
  // Places 0 and 4 split the title into "N", "ew ", "s" and "ession", so the matched parts are
  // spans 0 and 2.
  ASSERT_EQ(t.spans.size(), 4u);
  EXPECT_EQ(t.spans[0].text, "N");
  EXPECT_EQ(t.spans[2].text, "s");
  EXPECT_TRUE(t.spans[2].style.attrs & BOLD);
}

}  // namespace
}  // namespace zarn::tui
