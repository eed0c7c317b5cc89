// The app's export (file name and Markdown text) and its palette entries,
// offscreen; no instance is reached.
#include <gtest/gtest.h>

#include "cli/client.hpp"
#include "cli/tui/export.hpp"
#include "cli/tui/palette_commands.hpp"
#include "cli/tui/tui_chat.hpp"
#include "cli/tui/zarn_app.hpp"

namespace zarn::tui {
namespace {

// Letters become lower case, and a run of anything but ASCII letters and digits becomes one "-":
// both bytes of "é" give a single dash in "caf-cr-me-2". Dashes at the ends go, and a title with
// nothing left is called "session". Escape codes aren't taken out as a whole: their letters and
// digits stay, as in "31mred".
TEST(Export, NamesTheFileAfterTheTitle) {
  struct Case {
    const char* title;
    const char* name;
  };
  const Case cases[] = {
      {.title = "Reset VPN: the lab's router!", .name = "reset-vpn-the-lab-s-router"},
      {.title = "  --Hello__World--  ", .name = "hello-world"},
      {.title = "Café crème 2", .name = "caf-cr-me-2"},
      {.title = "!!!", .name = "session"},
      {.title = "", .name = "session"},
      {.title = "triage", .name = "triage"},
      // Cut to 40 after trimming, so a cut may end on "-".
      {.title = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb",
       .name = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-"},
      {.title = "\x1b[31mred\x1b[0m alert", .name = "31mred-0m-alert"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_name(c.title), c.name) << c.title;
  std::tm t{};
  // tm counts years from 1900 and months from 0, so month 0 is January. The parts are padded to
  // two digits: 5 January, 07:08:09, gives "20260105-070809".
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(export_file_name("reset-vpn", t), "zarn-reset-vpn-20260105-070809.md");
}

// A step as the chat shows it: a span with the mark, then one with the text. The export leaves out
// the mark and writes the text as a list entry.
cli::Step step(const std::string& line) {
  cli::Step s;
  s.spans = {{"●", "step.ok"}, {line, ""}};
  return s;
}

// Blocks are parted by an empty line. Ends are trimmed but inner spaces stay, as in "42  → done",
// and escape codes are removed whole, unlike in the file name. An answer's meta isn't written, and
// decisions and lines come out in italics.
TEST(Export, WritesWhatWasSaidAndDoneAndLeavesOutNotesAndCards) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 24;
  t.tm_hour = 9;
  t.tm_min = 5;
  struct Case {
    const char* what;
    std::string title;
    std::vector<Item> items;
    std::string body;  // after the heading, the instance line and their empty lines
  };
  const std::vector<Case> cases = {
      {.what = "a turn",
       .title = "VPN",
       .items = {{.kind = Item::NOTE, .text = "A new session with Triage Bot."},
                 {.kind = Item::YOU, .text = "reset it"},
                 {.kind = Item::STEPS, .steps = {step(" change Incident 42  → done  ")}},
                 {.kind = Item::ANSWER, .text = "Done \x1b[1mnow\x1b[0m.", .meta = "m-1"}},
       .body = "**You:** reset it\n\n- change Incident 42  → done\n\n**Triage Bot:** Done now.\n"},
      {.what = "decisions and lines, cards left out",
       .title = "",
       .items = {{.kind = Item::YOU, .text = "go"},
                 {.kind = Item::CHOICE, .text = "Approve this change?"},
                 {.kind = Item::DECIDED, .text = "  Approved.  "},
                 {.kind = Item::LINE, .text = "\x1b[33mheld\x1b[0m for review "}},
       .body = "**You:** go\n\n_Approved._\n\n_held for review_\n"},
  };
  for (const auto& c : cases) {
    View v;
    v.agent = Json{{"key", "triage"}, {"name", "Triage Bot"}};
    v.title = c.title;
    v.items = c.items;
    // An empty title becomes "Session" in the heading, and month 11 is written as 12.
    std::string head = "# " + (c.title.empty() ? std::string("Session") : c.title) +
                       " with Triage Bot\n\nhttps://h.example · 2026-12-24 09:05\n\n";
    EXPECT_EQ(export_document(v, "https://h.example", t), head + c.body) << c.what;
  }
}

struct Palette : ::testing::Test {
  cli::Session s{"", "http://127.0.0.1:9"};
  std::unique_ptr<ZarnApp> app;
  void SetUp() override {
    app = std::make_unique<ZarnApp>(std::make_unique<OffscreenScreen>(120, 40), s, "me", false);
  }
  // A match holds an index into the very list that was searched, so the entries are kept in es and
  // not built a second time for the titles.
  std::vector<std::string> titles(const std::string& query) {
    auto es = ZarnCommands(*app).entries();
    std::vector<std::string> out;
    for (const auto& [i, m] : palette_matches(es, query)) out.push_back(es[i].title);
    return out;
  }
};

// There are 9 actions, 5 agents and 1 chat: 15 entries, of which an empty query offers the first
// 12. The chat is therefore looked up in entries() and not in the offered titles.
TEST_F(Palette, OffersTheActionsThenAgentsThenSessions) {
  for (int i = 0; i < 5; ++i)
    app->agents.push_back(Json{{"key", "a" + std::to_string(i)}, {"about", std::string(100, 'x')}});
  // The other agents have no name and are offered by their key, as in "Talk to a1".
  app->agents[0]["name"] = "Nova";
  app->chats.push_back(Json{{"id", "c1"}, {"agent", "a0"}, {"title", ""}});
  auto first = titles("");
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0], "New session");
  EXPECT_EQ(first[8], "Quit");
  EXPECT_EQ(first[9], "Talk to Nova");
  EXPECT_EQ(first[10], "Talk to a1");
  auto es = ZarnCommands(*app).entries();
  // The agent's 100 characters are cut to 80, with no mark for the cut.
  EXPECT_EQ(es[9].help, std::string(80, 'x'));
  EXPECT_EQ(es.back().title, "Open untitled");
  EXPECT_EQ(es.back().help.rfind("Nova · ", 0), 0u);
  // Built afresh: a chat that arrives later is offered next time.
  app->agents.resize(1);
  // With one agent left there are 9 + 1 + 2 = 12 entries, so the new chat is just within the 12
  // offered.
  app->chats.push_back(Json{{"id", "c2"}, {"agent", "a0"}, {"title", "Printer"}});
  EXPECT_EQ(titles("").back(), "Open Printer");
}

TEST_F(Palette, TypedLettersOfferTheBestMatchesFirst) {
  app->agents = {Json{{"key", "hr"}, {"name", "Helpdesk"}}};
  struct Case {
    const char* query;
    std::vector<std::string> first;  // the leading titles, in order
  };
  const Case cases[] = {
      {.query = "exp", .first = {"Export this session"}},
      {.query = "quit", .first = {"Quit"}},
      {.query = "help", .first = {"Help", "Talk to Helpdesk"}},
      {.query = "sw", .first = {"Switch agent"}},
      {.query = "zzz", .first = {}},
  };
  for (const auto& c : cases) {
    auto got = titles(c.query);
    // Makes sure that the resize below can only shorten the list; growing it would add empty
    // titles.
    ASSERT_GE(got.size(), c.first.size()) << c.query;
    got.resize(c.first.size());
    EXPECT_EQ(got, c.first) << c.query;
    // Comparing leading titles proves nothing when none are expected, so here the whole result
    // must be empty.
    if (c.first.empty()) EXPECT_TRUE(titles(c.query).empty()) << c.query;
  }
}

}  // namespace
}  // namespace zarn::tui
