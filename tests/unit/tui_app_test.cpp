// The app's sidebar drawn offscreen: ages, grouping, the 20-a-group cap, cut
// titles and the search; no instance is reached (loading fails fast).
#include <gtest/gtest.h>

#include "cli/client.hpp"
#include "cli/tui/zarn_app.hpp"
#include "support/timeutil.hpp"

namespace zarn::tui {
namespace {

TEST(Ago, StampsAsAges) {
  const double now = 1'700'000'000;
  struct Case {
    double ago;  // seconds before now
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{59, "now"},
                                         {60, "1m"},
                                         {3599, "59m"},
                                         {3600, "1h"},
                                         {86399, "23h"},
                                         {86400, "1d"},
                                         {-500, "now"}}) {
    std::string stamp = support::format_utc_z(static_cast<int64_t>(now - c.ago));
    EXPECT_EQ(_ago(stamp, now), c.text) << c.ago;
  }
  EXPECT_EQ(_ago("2023-11-14T22:13:20", now), "now");  // no zone: UTC
  EXPECT_EQ(_ago("yesterday", now), "");
}

struct Sidebar : ::testing::Test {
  cli::Session s{"", "http://127.0.0.1:9"};
  std::unique_ptr<ZarnApp> app;
  void SetUp() override {
    app = std::make_unique<ZarnApp>(std::make_unique<OffscreenScreen>(120, 40), s, "me", false);
    app->agents = {Json{{"key", "triage"}, {"name", "Triage Bot"}},
                   Json{{"key", "billing"}, {"name", "Billing"}}};
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& it : app->sessions_list().items()) out.push_back(it.text.str());
    return out;
  }
};

TEST_F(Sidebar, GroupsByAgentCapsAtTwentyAndCutsTitles) {
  for (int i = 0; i < 25; ++i)
    app->chats.push_back(Json{{"id", "b" + std::to_string(i)},
                              {"agent", "billing"},
                              {"title", "Invoice " + std::to_string(i)}});
  app->chats.insert(app->chats.begin() + 1, Json{{"id", "t1"},
                                                 {"agent", "triage"},
                                                 {"title", "A title of thirty characters!!"},
                                                 {"channel_name", "Teams"}});
  app->draw_sessions();
  auto r = rows();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], "+  New session");
  EXPECT_EQ(r[1], "BILLING");
  EXPECT_EQ(r[2], "  Invoice 0  ");
  // billing: heading and 20 rows, then triage's group
  EXPECT_EQ(r[22], "TRIAGE BOT");
  EXPECT_EQ(r[23], "  A title of thirty charac… [Teams]  ");
  EXPECT_EQ(r.size(), 24u);
}

TEST_F(Sidebar, SearchMatchesTitlesKeysAndAgentNames) {
  app->chats = {Json{{"id", "t1"}, {"agent", "triage"}, {"title", "Laptop"}},
                Json{{"id", "b1"}, {"agent", "billing"}, {"title", ""}},
                Json{{"id", "b2"}, {"agent", "billing"}, {"title", "Refund"}}};
  struct Case {
    const char* word;
    std::vector<std::string> rows;
  };
  for (const auto& c :
       std::vector<Case>{{"",
                          {"+  New session", "TRIAGE BOT", "  Laptop  ", "BILLING", "  untitled  ",
                           "  Refund  "}},
                         {"  TRIAGE ", {"+  New session", "TRIAGE BOT", "  Laptop  "}},
                         {"bot", {"+  New session", "TRIAGE BOT", "  Laptop  "}},
                         {"untitled", {"+  New session", "BILLING", "  untitled  "}},
                         {"nothing", {"+  New session"}}}) {
    app->root().find_as<Input>("search")->set_value(c.word);
    app->draw_sessions();
    EXPECT_EQ(rows(), c.rows) << c.word;
  }
}

}  // namespace
}  // namespace zarn::tui
