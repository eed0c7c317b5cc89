// The app's sidebar drawn offscreen: ages, grouping, the 20-a-group cap, cut
// titles and the search; no instance is reached (loading fails fast).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/client.hpp"
#include "cli/tui/zarn_app.hpp"
#include "fake_instance.hpp"
#include "support/app_script.hpp"
#include "support/timeutil.hpp"

namespace zarn::tui {
namespace {

// The ages sit on both sides of each unit's edge, and part units are dropped: 3599 s is 59 whole
// minutes, so "59m", and 86399 s is 23 whole hours, so "23h". A stamp 500 s in the future reads
// "now", not a negative age.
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
  // This text is 1'700'000'000 written out, so its age is 0. Read as local time one hour east of
  // UTC it would come out 3600 s old and give "1h".
  EXPECT_EQ(_ago("2023-11-14T22:13:20", now), "now");  // no zone: UTC
  // A stamp that can't be read as a time gives empty text, not a made-up age.
  EXPECT_EQ(_ago("yesterday", now), "");
}

// n counts whole pieces, not bytes: times("é", 2400) is 4800 bytes long.
std::string times(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A result keeps 2400 characters and arguments keep 1200; what is cut gets a new line and "…". The
// heading above the text doesn't count towards the limit.
TEST(StepDetails, LimitsCountCharactersAndNeverSplitOne) {
  struct Case {
    const char* what;
    Json step;
    std::string want;
  };
  // In bytes these are 4800 and 3600, well over the limits, so a limit counted in bytes would cut
  // texts that must pass whole.
  const std::string e2400 = times("é", 2400), e1200 = times("日", 1200);
  // In the pretty-printed case the ten characters before the first "ü" count too: the brace, the
  // line break, two spaces, the quoted k (three), the colon, a space and the opening quote. That
  // leaves 2400 - 10 = 2390 for the value. Both "args" and "arguments" come out under the heading
  // "arguments", and a step holding just a name counts as having no details.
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

// The app's loop is never run here: tests fill agents and chats themselves and call
// draw_sessions() to build the list. The session is declared before the app, so the app is
// destroyed first.
struct Sidebar : ::testing::Test {
  cli::Session s{"", "http://127.0.0.1:9"};
  std::unique_ptr<ZarnApp> app;
  void SetUp() override {
    app = std::make_unique<ZarnApp>(std::make_unique<OffscreenScreen>(120, 40), s, "me", false);
    app->agents = {Json{{"key", "triage"}, {"name", "Triage Bot"}},
                   Json{{"key", "billing"}, {"name", "Billing"}}};
  }
  // Gives the text of the list's rows without their styles. The "New session" row and the group
  // headings are rows as well, so the indexes in the tests count them.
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
  // This chat goes between two billing chats, so billing's rows must be gathered from both sides
  // of it. Billing still comes first because its chat leads the list, although the agents list
  // names triage first: groups follow the order of the chats.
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
  // The title has 30 characters; 24 of them and the "…" are shown, 25 in all. The channel's tag
  // comes after the cut, so it stays whole.
  EXPECT_EQ(r[23], "  A title of thirty charac… [Teams]  ");
  // One "New session" row, billing's heading with 20 of its 25 chats, and triage's heading with
  // its one chat: 1 + 21 + 2 = 24.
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
    // One app serves all the cases, so the list has to be drawn again after the box is given a new
    // word; otherwise rows() would return the last case's list.
    app->root().find_as<Input>("search")->set_value(c.word);
    app->draw_sessions();
    EXPECT_EQ(rows(), c.rows) << c.word;
  }
}

// The app offscreen against the fake instance: its loop runs on the test's
// thread and a script of (condition, action) steps drives it.
struct Live : ::testing::Test {
  // Members are destroyed in reverse order: the app goes first and joins its workers while the
  // session and the fake instance they talk to still exist. Keep the app declared last.
  zarn::testing::FakeInstance fake;
  std::unique_ptr<cli::Session> s;
  // Points into the screen that the app owns. Once the app is reset it dangles, so frame(),
  // shows(), click() and script() must not be called after that.
  OffscreenScreen* screen = nullptr;
  std::unique_ptr<ZarnApp> app;
  // Routes are registered before the app is built, so its first requests find an answer. A test
  // that needs other data registers the same route again before its script runs, as the approval
  // tests do for /api/me/needs.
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
  // This is the frame last drawn, not the app's present state, so a change shows up here after the
  // next draw. That is why scripts wait for a text before they act on it.
  std::string frame() { return screen->shown.snapshot(); }
  using Step = zarn::testing::AppStep;
  // Runs the app until every step has run, or fails the test after 20 s.
  void script(std::vector<Step> steps) {
    zarn::testing::run_app_script(*app, std::move(steps), 20, [&] { return frame(); });
  }
  bool shows(const std::string& text) { return frame().find(text) != std::string::npos; }
  // Presses and releases the mouse on the first cell of a text on screen.
  bool click(const std::string& text) {
    // Rows are searched from the top and the first hit is used, so a text that is on screen twice
    // gets its upper copy clicked. A text that isn't there gives false and sends no event.
    const Canvas& c = screen->shown;
    for (int y = 0; y < c.height(); ++y) {
      std::string row = c.row(y);
      size_t at = row.find(text);
      if (at == std::string::npos) continue;
      Event e;
      e.kind = Event::MOUSE;
      // find() counts bytes but the mouse counts cells, so the part of the row before the text is
      // measured with text_width. After "│ " the text starts at byte 4 but in cell 2.
      e.mouse = {Mouse::PRESS, text_width(std::string_view(row).substr(0, at)), y, 0};
      app->dispatch(e);
      // The same event is sent again with just its kind changed, so the release lands on the cell
      // that was pressed even if the press made the app redraw.
      e.mouse.kind = Mouse::RELEASE;
      app->dispatch(e);
      return true;
    }
    return false;
  }
  // Types into the focused widget and presses Enter.
  void enter(const std::string& text) {
    // The text goes in as one paste, not key by key. For an empty text there is no paste at all
    // and Enter alone is sent.
    if (!text.empty()) app->dispatch(Event::of_paste(text));
    app->dispatch(Event::of_key("enter"));
  }
  // Looks for a part of the message, so a case can give the fixed start of a toast and leave out
  // the server's reason after it.
  bool toasted(const std::string& text) {
    for (const auto& t : app->toasts())
      if (t.message.find(text) != std::string::npos) return true;
    return false;
  }
  // False while no view exists yet. It is also true before the first question, so a step that must
  // see an answer should wait for its text as well.
  bool idle() { return app->view && !app->view->running; }
};

// The last event of a turn, carrying the turn as a whole. With a "waiting" object in it the turn
// is a pause: its kind says what the user has to give, and its run_id names the run to resume.
std::string turn_done(const Json& turn) {
  return zarn::testing::Reply::event("done", {{"turn", turn}});
}

// An answer that never comes: comments keep the stream alive and its read
// limit from ever firing.
zarn::testing::Reply endless() {
  zarn::testing::Reply r;
  // The tool event brings up the "Looking it up in Jira" line, which tells a script that the
  // stream has reached the app.
  r.sse = {zarn::testing::Reply::event("model", {{"state", "start"}}),
           zarn::testing::Reply::event("tool", {{"state", "start"}, {"name", "jira.search"}})};
  // Returning true means more is to come, so this source never ends by itself. A line that starts
  // with a colon is a comment in an event stream and carries no event; the pause keeps the source
  // from spinning.
  r.sse_source = [](std::string& chunk) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    chunk = ": wait\n\n";
    return true;
  };
  return r;
}

// The app quits only once the tool line shows, so the request is surely under way and not merely
// queued.
TEST_F(Live, QuittingCancelsATurnStillStreaming) {
  fake.on("POST", "/api/agents/triage/playground/stream", endless());
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("where is it"); }},
          {[&] { return shows("Looking it up in Jira"); }, [&] { app->action_quit(); }}});
  // Joining the workers returns only because the turn's request was cancelled.
  app.reset();
  // This is the path without "/stream": a stream cut off by quitting must not be asked again as a
  // plain request.
  EXPECT_EQ(fake.count("POST", "/api/agents/triage/playground"), 0u);
}

// Sessions are opened by calling opened() with their details, without running the loop. Of 45
// messages m5 to m44 stay, and one line tells of the 5 left out: 41 items. The channel session
// holds its one message and a closing note: 2 items.
TEST_F(Live, ListedSessionsShowTheirLastFortyMessagesAndChannelsAreReadOnly) {
  Json messages = Json::array();
  // Even numbers are the user's and odd ones the agent's. The first one kept, m5, is an answer
  // without its question: the limit counts messages, not turns.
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
    // Views are kept by the chat's id. The case's name serves as that id, so the second case gets
    // a view of its own.
    auto v = app->views.at(c.what);
    // Stops the test on a short list, where the index from the end below would wrap around below
    // zero.
    ASSERT_GE(v->items.size(), c.first.size() + c.last.size()) << c.what;
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(v->items[i].text, c.first[i]) << c.what;
    for (size_t i = 0; i < c.last.size(); ++i)
      EXPECT_EQ(v->items[v->items.size() - c.last.size() + i].text, c.last[i]) << c.what;
    if (c.detail.contains("channel_name"))
      EXPECT_EQ(v->items.size(), 2u) << c.what;
    else
      EXPECT_EQ(v->items.size(), 41u) << c.what;
    // A read-only session has no chat object to send with, and its composer is disabled. The two
    // must agree, or a line could be typed that has nowhere to go.
    EXPECT_EQ(v->chat == nullptr, c.read_only) << c.what;
    EXPECT_EQ(app->composer().disabled(), c.read_only) << c.what;
    if (c.read_only) {
      // The call goes past the disabled composer, so the refusal can't rest on the composer alone.
      app->submitted("hello");  // nothing is sent from a read-only session
      EXPECT_FALSE(v->running) << c.what;
    }
  }
}

// Three spaces count as an empty answer. The question still takes it, logs "(left empty)" and
// resumes run r9; a blank line must not be dropped while a question is open.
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
  // A script ends when its last step has run, so a last step with an empty action just waits: here
  // until the resumed run is over. The checks after the script rely on that.
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("refund"); }},
          {[&] { return shows("Which invoice"); }, [&] { app->submitted("   "); }},
          {[&] { return shows("(left empty)") && !app->view->running; }, [] {}}});
  EXPECT_GE(fake.count("POST", "/api/runs/r9/resume"), 1u);
}

// The turn names the approval by its ref alone; the summary and the digest come from
// /api/approvals/ap1. The digest has to go back with the rejection, so that the decision is tied
// to the text that was shown.
TEST_F(Live, RejectingWithAReasonSendsTheReason) {
  fake.on("POST", "/api/agents/triage/playground/stream",
          zarn::testing::Reply::stream({turn_done(
              {{"reply", ""},
               {"waiting", {{"kind", "approval"}, {"run_id", "r1"}, {"ref", "ap1"}}}})}));
  fake.on(
      "GET", "/api/me/needs",
      zarn::testing::Reply::json({{"items", {{{"id", "approval:ap1"}, {"kind", "approval"}}}}}));
  fake.on("GET", "/api/approvals/ap1",
          zarn::testing::Reply::json({{"id", "ap1"}, {"summary", "Close it"}, {"digest", "d1"}}));
  fake.on("POST", "/api/approvals/ap1/reject",
          zarn::testing::Reply::json({{"outcome", "rejected"}}));
  fake.on("POST", "/api/runs/r1/resume",
          zarn::testing::Reply::json({{"status", "completed"}, {"answer", "Left it open."}}));
  // What is sent and what is logged differ on purpose: 600 characters go out as 500 but are logged
  // in full, and an empty reason is sent as "" but logged as "no reason given".
  struct Case {
    std::string typed, sent, logged;
  };
  const std::vector<Case> cases{
      {"too risky", "too risky", "Rejected: too risky. Nothing was sent."},
      {"", "", "Rejected: no reason given. Nothing was sent."},
      {std::string(600, 'x'), std::string(500, 'x'),
       "Rejected: " + std::string(600, 'x') + ". Nothing was sent."},
  };
  std::vector<Step> steps;
  // All rounds run in one app and one view, so requests and decided items pile up in the order of
  // the cases and index i matches them below.
  for (const auto& c : cases) {
    steps.push_back({[&] { return idle(); }, [&] { app->submitted("close it"); }});
    steps.push_back(
        {[&] { return app->view->waiting_now() == "choice" && shows("Reject with a reason"); },
         [&] { ASSERT_TRUE(click("Reject with a reason")); }});
    // The typed text is copied into the step, because the step runs in script(), after this loop
    // has ended.
    steps.push_back({[&] { return app->view->waiting_now() == "reason"; },
                     [&, typed = c.typed] { enter(typed); }});
  }
  steps.push_back({[&] { return idle(); }, [] {}});
  script(steps);
  auto rejects = fake.received("POST", "/api/approvals/ap1/reject");
  ASSERT_EQ(rejects.size(), cases.size());
  std::vector<std::string> decided;
  for (const auto& it : app->view->items)
    if (it.kind == Item::DECIDED) decided.push_back(it.text);
  ASSERT_EQ(decided.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rejects[i].json()["reason"], cases[i].sent) << i;
    EXPECT_EQ(rejects[i].json()["digest"], "d1") << i;
    EXPECT_EQ(decided[i], cases[i].logged) << i;
  }
  EXPECT_EQ(fake.count("POST", "/api/approvals/ap1/approve"), 0u);
}

// An authorisation wait is answered like a text question: the composer has the focus, and Enter on
// an empty line says the connection has been made.
TEST_F(Live, AnAuthorisationWaitResumesOnEnterInTheComposer) {
  fake.on("POST", "/api/agents/triage/playground/stream",
          zarn::testing::Reply::stream(
              {turn_done({{"reply", ""},
                          {"waiting",
                           {{"kind", "auth"},
                            {"run_id", "r5"},
                            {"ref", "Jira"},
                            {"authorize_url", "https://id.example/authorize"}}}})}));
  fake.on("POST", "/api/runs/r5/resume",
          zarn::testing::Reply::json({{"status", "completed"}, {"answer", "Connected; done."}}));
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("sync my tickets"); }},
          {[&] { return app->view->waiting_now() == "text" && shows("Connect Jira to go on"); },
           [&] {
             EXPECT_TRUE(shows("https://id.example/authorize"));
             // enter() types into whatever has the focus, so without this a lost focus would show
             // up just as a script that runs out of time.
             EXPECT_EQ(app->focused(), &app->composer());
             enter("");  // an empty line resumes the run
           }},
          {[&] { return idle() && shows("Connected; done."); }, [] {}}});
  auto resumes = fake.received("POST", "/api/runs/r5/resume");
  ASSERT_EQ(resumes.size(), 1u);
  // The answer is null, not an empty string: the run is told to go on and no text is passed off as
  // a reply.
  EXPECT_EQ(resumes[0].json(), Json({{"answer", nullptr}}));
}

TEST_F(Live, FeedbackReachesTheServer) {
  fake.on("POST", "/api/agents/triage/playground/stream",
          zarn::testing::Reply::stream(
              {turn_done({{"reply", "Here it is."}, {"model", "m-1"}, {"conversation", "cv7"}})}));
  struct Case {
    const char* what;
    std::function<void()> act;  // once the answer shows
    zarn::testing::Reply reply;
    Json body;
    std::string toast;
  };
  // The conversation id comes from the finished turn. The button and a bare "/feedback up" send an
  // empty comment; text after "down" is trimmed and sent as the comment. The failing case sends a
  // full body too and differs in its toast.
  const std::vector<Case> cases{
      {"the Helpful button",
       [&] { ASSERT_TRUE(click("👍 Helpful")); },
       zarn::testing::Reply::json({{"ok", true}}),
       {{"conversation", "cv7"}, {"helpful", true}, {"comment", ""}},
       "Thanks. Your feedback was recorded."},
      {"/feedback down with a comment",
       [&] { enter("/feedback down  far too slow "); },
       zarn::testing::Reply::json({{"ok", true}}),
       {{"conversation", "cv7"}, {"helpful", false}, {"comment", "far too slow"}},
       "Thanks. Your feedback was recorded."},
      {"a failing server",
       [&] { enter("/feedback up"); },
       zarn::testing::Reply::error(500, "feedback store down"),
       {{"conversation", "cv7"}, {"helpful", true}, {"comment", ""}},
       "Feedback not sent: "},
  };
  std::vector<Step> steps;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The reply is registered when the step runs, not while the steps are built, so each round
    // meets its own reply and not the one registered last.
    steps.push_back({[&] { return idle(); },
                     [&] {
                       fake.on("POST", "/api/agents/triage/playground/feedback", c.reply);
                       app->submitted("and now?");
                     }});
    steps.push_back({[&] { return idle() && shows("👍 Helpful"); }, [&] { c.act(); }});
    // i is copied because the loop's counter is gone when the step runs; c refers to an element of
    // cases, which lives until the test ends. The first two rounds expect the same toast, so the
    // count of i + 1 is what ties the step to its own request.
    steps.push_back(
        {[&, i] {
           return fake.count("POST", "/api/agents/triage/playground/feedback") == i + 1 &&
                  toasted(c.toast);
         },
         [&, i] {
           auto got = fake.received("POST", "/api/agents/triage/playground/feedback")[i];
           EXPECT_EQ(got.json(), c.body) << c.what;
         }});
  }
  script(steps);
  // The pressed button's row is gone; the later answers keep theirs.
  EXPECT_TRUE(shows("👍 Helpful"));
}

TEST_F(Live, APollAnsweredBeforeADecisionArrivedDoesNotBringItBack) {
  fake.on("GET", "/api/me/needs",
          zarn::testing::Reply::json(
              {{"items",
                {{{"id", "approval:a1"},
                  {"kind", "approval"},
                  {"agent_name", "Triage Bot"},
                  {"approval", {{"id", "a1"}, {"summary", "Close it"}, {"digest", "d1"}}}}}}}));
  // Shared between the test and the handler, which answers while the app's loop runs on the test's
  // thread; hence an atomic, held by a shared pointer that the handler copies.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  fake.on("POST", "/api/approvals/a1/approve", [answer](const zarn::testing::Received&) {
    // Holds the approval's answer back until the script lets it go. It gives up after 1000 waits
    // of 10 ms, about 10 s, so a failed script doesn't leave the handler waiting for ever.
    for (int i = 0; i < 1000 && !*answer; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return zarn::testing::Reply::json({{"outcome", "approved"}});
  });
  script({{[&] { return shows("Needs you: 1"); }, [&] { app->action_inbox(); }},
          {[&] { return shows("Close it") && shows("Approve"); },
           [&] { ASSERT_TRUE(click("Approve")); }},
          {[&] { return fake.count("POST", "/api/approvals/a1/approve") == 1; },
           [&] {
             // A poll the server answered before it had the decision still lists it.
             app->got_needs(app->needs_seen
                                ? std::vector<Json>{Json{
                                      {"id", "approval:a1"},
                                      {"kind", "approval"},
                                      {"approval", {{"id", "a1"}, {"summary", "Close it"}}}}}
                                : std::vector<Json>{});
             // The approval's request is still unanswered at this point, so the item must stay
             // away from the click on, not just from the server's reply on.
             EXPECT_TRUE(app->needs.empty());
           }},
          {[&] { return !shows("Close it"); },
           [&] {
             // Checked before the handler is let go: the card and the count disappear without
             // waiting for the server. The toast, in contrast, is awaited only after the answer is
             // out.
             EXPECT_FALSE(shows("Needs you: 1"));
             *answer = true;
           }},
          {[&] { return toasted("Approved. The agent goes on."); }, [] {}}});
}

// A held stream: a model and a tool call, then the answer once `open` is set.
zarn::testing::Reply held_answer(std::shared_ptr<std::atomic<bool>> open, std::string answer) {
  zarn::testing::Reply r;
  r.sse = {zarn::testing::Reply::event("model", {{"state", "start"}}),
           zarn::testing::Reply::event("tool", {{"state", "start"}, {"name", "jira.search"}})};
  // The source can't change its own captures, and copies of it must agree on whether the answer
  // has gone out, so the flag lives behind a shared pointer. One reply therefore answers one turn.
  auto sent = std::make_shared<bool>(false);
  r.sse_source = [open, sent, answer](std::string& chunk) {
    // False ends the stream. It comes one call after the answer, since the call that fills the
    // chunk has to return true.
    if (*sent) return false;
    if (!*open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      chunk = ": wait\n\n";
      return true;
    }
    *sent = true;
    // One chunk holds three events in the order of a real turn: the tool ends, the text arrives,
    // the turn is done. The last repeats the whole answer.
    chunk = zarn::testing::Reply::event("tool", {{"state", "end"}, {"name", "jira.search"}}) +
            zarn::testing::Reply::event("delta", {{"text", answer}}) +
            turn_done({{"reply", answer}, {"model", "m-1"}, {"conversation", "cv1"}});
    return true;
  };
  return r;
}

TEST_F(Live, AResizeMidStreamReflowsAndLosesNothing) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  const std::string answer =
      "Your laptop ships on Monday from the Leeds depot; the courier is booked and the tracking "
      "number follows by mail.";
  fake.on("POST", "/api/agents/triage/playground/stream", held_answer(open, answer));
  // The screen gets its new size before the event is sent, so the redraw that follows finds both
  // in agreement.
  auto resize = [&](int w, int h) {
    screen->set_size(w, h);
    app->dispatch({Event::RESIZE, {}, {}, {}, w, h});
  };
  // Widths are measured in cells, not bytes. The frame itself must have the new width too, or rows
  // left over from a narrower frame would pass.
  auto fits = [&](int w) {
    const Canvas& c = screen->shown;
    for (int y = 0; y < c.height(); ++y)
      if (text_width(c.row(y)) > w) return false;
    return c.width() == w;
  };
  // The stream is held until the 80-column frame has been checked, so the first resize falls
  // within the turn. The answer is first laid out at 80 columns and must be wrapped anew when the
  // screen goes back to 120.
  script({{[&] { return shows("Triage Bot ›"); }, [&] { app->submitted("where is my laptop"); }},
          {[&] { return shows("Looking it up in Jira"); }, [&] { resize(80, 24); }},
          {[&] { return screen->shown.height() == 24; },
           [&] {
             EXPECT_TRUE(fits(80));
             EXPECT_FALSE(shows("Search sessions"));  // narrower than 90: no sidebar
             EXPECT_TRUE(shows("Looking it up in Jira"));
             EXPECT_TRUE(shows("where is my laptop"));
             *open = true;
           }},
          {[&] { return idle() && shows("tracking"); }, [&] { resize(120, 40); }},
          {[&] { return screen->shown.height() == 40; }, [] {}}});
  EXPECT_TRUE(fits(120));
  EXPECT_TRUE(shows("Search sessions"));
  EXPECT_TRUE(shows("where is my laptop"));
  EXPECT_TRUE(shows("number follows by mail."));
  EXPECT_FALSE(shows("Looking it up in Jira"));  // the working line left with the turn
  // Neither resize may add an item or repeat one: the opening note, the question and the answer
  // are all there is.
  std::vector<Item::Kind> kinds;
  for (const auto& it : app->view->items) kinds.push_back(it.kind);
  EXPECT_EQ(kinds, (std::vector<Item::Kind>{Item::NOTE, Item::YOU, Item::ANSWER}));
  // The item holds the answer unwrapped; line breaks belong to the drawing, so two resizes leave
  // the text equal to what was sent.
  EXPECT_EQ(app->view->items.back().text, answer);
}

}  // namespace
}  // namespace zarn::tui
