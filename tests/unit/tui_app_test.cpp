// The app's sidebar drawn offscreen: ages, grouping, the 20-a-group cap, cut
// titles and the search; no instance is reached (loading fails fast).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/client.hpp"
#include "cli/tui/zarn_app.hpp"
#include "fake_instance.hpp"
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

std::string times(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(StepDetails, LimitsCountCharactersAndNeverSplitOne) {
  struct Case {
    const char* what;
    Json step;
    std::string want;
  };
  const std::string e2400 = times("é", 2400), e1200 = times("日", 1200);
  for (const auto& c : std::vector<Case>{
           {"2400 two-byte characters fit", Json{{"result", e2400}}, "result\n" + e2400},
           {"one more is cut at 2400", Json{{"result", e2400 + "é"}}, "result\n" + e2400 + "\n…"},
           {"emoji cut whole", Json{{"result", times("😀", 2401)}},
            "result\n" + times("😀", 2400) + "\n…"},
           {"arguments at 1200", Json{{"arguments", e1200 + "x"}}, "arguments\n" + e1200 + "\n…"},
           {"pretty-printed JSON cut in characters",
            Json{{"result", Json{{"k", times("ü", 3000)}}}},
            "result\n{\n  \"k\": \"" + times("ü", 2400 - 10) + "\n…"},
           {"text that is JSON is pretty-printed", Json{{"args", "{\"a\":1}"}},
            "arguments\n{\n  \"a\": 1\n}"},
           {"nothing kept", Json{{"name", "x"}}, "No details were kept."},
       }) {
    std::string got = _step_details(c.step);
    EXPECT_EQ(got, c.want) << c.what;
  }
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

// The app offscreen against the fake instance: its loop runs on the test's
// thread and a script of (condition, action) steps drives it.
struct Live : ::testing::Test {
  zarn::testing::FakeInstance fake;
  std::unique_ptr<cli::Session> s;
  OffscreenScreen* screen = nullptr;
  std::unique_ptr<ZarnApp> app;
  void SetUp() override {
    fake.on(
        "GET", "/api/agents/chat",
        zarn::testing::Reply::json({{"agents", {{{"key", "triage"}, {"name", "Triage Bot"}}}}}));
    fake.on("GET", "/api/me/chats", zarn::testing::Reply::json({{"chats", Json::array()}}));
    fake.on("GET", "/api/me/needs", zarn::testing::Reply::json({{"items", Json::array()}}));
    s = std::make_unique<cli::Session>("", fake.url(), "tok");
    auto sc = std::make_unique<OffscreenScreen>(120, 40);
    screen = sc.get();
    app = std::make_unique<ZarnApp>(std::move(sc), *s, "me", false);
  }
  std::string frame() { return screen->shown.snapshot(); }
  struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  // Runs the app until every step has run (each once its condition holds, checked
  // every round of 10 ms), or until 20 s pass, which fails the test.
  void script(std::vector<Step> steps) {
    size_t at = 0;
    app->loop().set_interval(0.01, [&] {
      app->draw();
      while (at < steps.size() && (!steps[at].ready || steps[at].ready())) steps[at++].act();
      if (at == steps.size()) app->exit(0);
    });
    app->loop().set_timer(20, [&] {
      ADD_FAILURE() << "stuck before step " << at << "; the screen:\n" << frame();
      app->exit(1);
    });
    app->run(false);
  }
  bool shows(const std::string& text) { return frame().find(text) != std::string::npos; }
};

// An answer that never comes: comments keep the stream alive and its read
// limit from ever firing.
zarn::testing::Reply endless() {
  zarn::testing::Reply r;
  r.sse = {zarn::testing::Reply::event("model", {{"state", "start"}}),
           zarn::testing::Reply::event("tool", {{"state", "start"}, {"name", "jira.search"}})};
  r.sse_source = [](std::string& chunk) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    chunk = ": wait\n\n";
    return true;
  };
  return r;
}

TEST_F(Live, QuittingCancelsATurnStillStreaming) {
  fake.on("POST", "/api/agents/triage/playground/stream", endless());
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("where is it"); }},
          {[&] { return shows("Looking it up in Jira"); }, [&] { app->action_quit(); }}});
  // Joining the workers returns only because the turn's request was cancelled.
  app.reset();
  EXPECT_EQ(fake.count("POST", "/api/agents/triage/playground"), 0u);
}

TEST_F(Live, ListedSessionsShowTheirLastFortyMessagesAndChannelsAreReadOnly) {
  Json messages = Json::array();
  for (int i = 0; i < 45; ++i)
    messages.push_back(
        Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  struct Case {
    const char* what;
    Json detail;
    std::vector<std::string> first, last;
    bool read_only;
  };
  for (const auto& c : std::vector<Case>{
           {"45 messages",
            Json{{"messages", messages}},
            {"5 earlier messages are in the web workspace.", "m5", "m6"},
            {"m44"},
            false},
           {"a channel session",
            Json{{"channel_name", "Teams"}, {"messages", {messages[0]}}},
            {"m0"},
            {"From Teams. Read-only here: Ctrl+N starts a new session."},
            true},
       }) {
    app->opened(Json{{"id", c.what}, {"agent", "triage"}, {"title", "T"}}, c.detail);
    auto v = app->views.at(c.what);
    ASSERT_GE(v->items.size(), c.first.size() + c.last.size()) << c.what;
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(v->items[i].text, c.first[i]) << c.what;
    for (size_t i = 0; i < c.last.size(); ++i)
      EXPECT_EQ(v->items[v->items.size() - c.last.size() + i].text, c.last[i]) << c.what;
    if (c.detail.contains("channel_name"))
      EXPECT_EQ(v->items.size(), 2u) << c.what;
    else
      EXPECT_EQ(v->items.size(), 41u) << c.what;
    EXPECT_EQ(v->chat == nullptr, c.read_only) << c.what;
    EXPECT_EQ(app->composer().disabled(), c.read_only) << c.what;
    if (c.read_only) {
      app->submitted("hello");  // nothing is sent from a read-only session
      EXPECT_FALSE(v->running) << c.what;
    }
  }
}

TEST_F(Live, AnEmptyLineAnswersATextQuestion) {
  fake.on("POST", "/api/agents/triage/playground/stream",
          zarn::testing::Reply::stream(
              {zarn::testing::Reply::event("done", {{"turn",
                                                     {{"conversation", "cv1"},
                                                      {"waiting",
                                                       {{"kind", "input"},
                                                        {"run_id", "r9"},
                                                        {"prompt", "Which invoice?"},
                                                        {"fields", {"invoice"}}}}}}})}));
  fake.on("POST", "/api/runs/r9/resume",
          zarn::testing::Reply::json({{"status", "completed"}, {"answer", "Done with it."}}));
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("refund"); }},
          {[&] { return shows("Which invoice"); }, [&] { app->submitted("   "); }},
          {[&] { return shows("(left empty)") && !app->view->running; }, [] {}}});
  EXPECT_GE(fake.count("POST", "/api/runs/r9/resume"), 1u);
}

}  // namespace
}  // namespace zarn::tui
