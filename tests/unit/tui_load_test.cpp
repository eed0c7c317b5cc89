// The app under load: fifty sessions streaming at once through their own turn
// workers against the fake instance, drawn while they stream; every log must
// end complete and in order, and closing the app mid-stream must cancel every
// turn and join every worker. Run under ThreadSanitizer by scripts/test --tsan.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/client.hpp"
#include "cli/tui/zarn_app.hpp"
#include "fake_instance.hpp"
#include "fake_instance_load.hpp"
#include "support/app_script.hpp"

namespace zarn::tui {
namespace {

using zarn::testing::FakeInstance;
using zarn::testing::Reply;
using zarn::testing::TurnLoad;

constexpr int SESSIONS = 50;

struct Load : ::testing::Test {
  // Every stream holds a server thread; the needs poll, the chats refreshes and
  // the approvals need a few more.
  FakeInstance fake{FakeInstance::Listen{.threads = SESSIONS + 16}};
  std::unique_ptr<TurnLoad> load;
  std::unique_ptr<cli::Session> s;
  OffscreenScreen* screen = nullptr;
  std::unique_ptr<ZarnApp> app;
  Json agents = Json::array();

  void SetUp() override {
    for (const char* key : {"triage", "billing", "vpn", "hr", "facilities"})
      agents.push_back({{"key", key}, {"name", std::string("Agent ") + key}});
    fake.on("GET", "/api/agents/chat", Reply::json({{"agents", agents}}));
    fake.on("GET", "/api/me/chats", Reply::json({{"chats", Json::array()}}));
    s = std::make_unique<cli::Session>("", fake.url(), "tok");
    auto sc = std::make_unique<OffscreenScreen>(120, 40);
    screen = sc.get();
    app = std::make_unique<ZarnApp>(std::move(sc), *s, "me", false);
  }
  void serve(TurnLoad::Options o) { load = std::make_unique<TurnLoad>(fake, o); }

  static std::string message(int k) {
    // Every tenth turn asks to change something and waits on an approval.
    return (k % 10 == 0 ? "change thing " : "look up thing ") + std::to_string(k);
  }
  // Starts the fifty sessions, each sending its message at once.
  std::vector<std::shared_ptr<View>> start_all() {
    std::vector<std::shared_ptr<View>> out;
    for (int k = 0; k < SESSIONS; ++k) {
      auto v = app->start(app->agents[static_cast<size_t>(k) % app->agents.size()]);
      app->send(v, message(k));
      out.push_back(v);
    }
    return out;
  }

  using Step = zarn::testing::AppStep;
  // Runs the app until every step has run, or fails the test after 60 s.
  void script(std::vector<Step> steps) {
    zarn::testing::run_app_script(*app, std::move(steps), 60,
                                  [&] { return screen->shown.snapshot(); });
  }
};

const char* kind_name(Item::Kind k) {
  switch (k) {
    case Item::YOU:
      return "you";
    case Item::NOTE:
      return "note";
    case Item::LINE:
      return "line";
    case Item::STEPS:
      return "steps";
    case Item::ANSWER:
      return "answer";
    case Item::CHOICE:
      return "choice";
    case Item::DECIDED:
      return "decided";
  }
  return "?";
}

TEST_F(Load, FiftyStreamsEndCompleteAndInOrder) {
  serve({.steps = 3, .pieces = 30, .gap_ms = 1});
  std::vector<std::shared_ptr<View>> views;
  auto all_done = [&] {
    for (const auto& v : views)
      if (v->running) return false;
    return true;
  };
  script({{[&] { return !app->agents.empty() && app->view; }, [&] { views = start_all(); }},
          {[&] {
             // Answers each card as a user would: shows its session and presses
             // Approve, which has the focus.
             for (const auto& v : views)
               if (v->waiting_now() == "choice") {
                 app->show(v);
                 app->dispatch(Event::of_key("enter"));
               }
             return all_done();
           },
           [] {}}});
  ASSERT_EQ(views.size(), static_cast<size_t>(SESSIONS));
  for (int k = 0; k < SESSIONS; ++k) {
    const auto& v = views[static_cast<size_t>(k)];
    std::vector<std::string> kinds;
    std::string last_answer;
    for (const auto& it : v->items) {
      if (it.kind == Item::NOTE || it.kind == Item::LINE) continue;  // the engine's own lines
      kinds.push_back(kind_name(it.kind));
      if (it.kind == Item::ANSWER) last_answer = it.text;
    }
    bool waits = k % 10 == 0;
    std::vector<std::string> want =
        waits ? std::vector<std::string>{"you", "steps", "choice", "decided", "answer"}
              : std::vector<std::string>{"you", "steps", "answer"};
    EXPECT_EQ(kinds, want) << message(k);
    EXPECT_EQ(last_answer,
              waits ? TurnLoad::resumed_answer(message(k)) : TurnLoad::answer_to(message(k), 30))
        << message(k);
    EXPECT_EQ(v->items.back().kind, Item::ANSWER) << message(k);
    EXPECT_EQ(v->narrator(), nullptr) << message(k);  // dropped when the turn ended
  }
  EXPECT_EQ(fake.count("POST", "/api/agents/*/playground/stream"), static_cast<size_t>(SESSIONS));
  EXPECT_EQ(fake.count("POST", "/api/agents/*/playground"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/approvals/*/approve"), static_cast<size_t>(SESSIONS / 10));
  EXPECT_EQ(fake.count("POST", "/api/runs/*/resume"), static_cast<size_t>(SESSIONS / 10));
}

TEST_F(Load, ClosingMidStreamCancelsEveryTurnAndJoinsEveryWorker) {
  // Each stream stops after a model call and one finished tool call.
  serve({.steps = 2, .pieces = 10, .gap_ms = 1, .hold_at = 4});
  load->hold(true);
  std::vector<std::shared_ptr<View>> views;
  auto all_mid_stream = [&] {
    if (load->open() != static_cast<size_t>(SESSIONS)) return false;
    for (const auto& v : views) {
      auto n = v->narrator();
      if (!n || n->rows().empty()) return false;
    }
    return true;
  };
  script({{[&] { return !app->agents.empty() && app->view; }, [&] { views = start_all(); }},
          {all_mid_stream, [&] { app->dispatch(Event::of_key("ctrl+q")); }}});
  ASSERT_EQ(views.size(), static_cast<size_t>(SESSIONS));
  // Returns only once every worker has ended: each turn's request was cancelled.
  app.reset();
  for (const auto& v : views) EXPECT_TRUE(v->running) << "no turn finished: " << v->title;
  // The server sees every connection go; nothing was sent twice or resumed.
  for (int i = 0; i < 1000 && load->open() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(load->open(), 0u);
  EXPECT_EQ(fake.count("POST", "/api/agents/*/playground"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/runs/*/resume"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/agents/*/playground/stream"), static_cast<size_t>(SESSIONS));
}

}  // namespace
}  // namespace zarn::tui
