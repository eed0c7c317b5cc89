// The chat turn engine in process: lines and cards, typed form answers, and the
// waits (watching, reading the answer from the chat) on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <regex>

#include "cli/chat.hpp"
#include "cli/chat_lines.hpp"
#include "cli/explore.hpp"
#include "cli/tool_verbs.hpp"
#include "fake_instance.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace zarn::cli {
namespace {

using ::testing::ElementsAre;
using testing::FakeInstance;
using ::testing::HasSubstr;
using testing::Received;
using testing::Reply;

// A chat whose person is a script: what it shows is kept both as items and as
// the lines the line chat would print, its answers come from a queue (nullopt
// is end of input). The app's chat overrides the same operations.
class ScriptedChat : public Chat {
 public:
  using Chat::Chat;
  std::vector<std::variant<Item, cli::Reply, Prompt>> shown;
  std::vector<std::string> lines;
  std::vector<std::string> prompts;
  std::deque<std::optional<std::string>> answers;
  bool person = true;

  void say(const Item& item) override {
    shown.push_back(item);
    for (auto& l : item_lines(item)) lines.push_back(std::move(l));
  }
  void reply(const cli::Reply& r) override {
    shown.push_back(r);
    for (auto& l : reply_lines(name, r)) lines.push_back(std::move(l));
  }
  std::optional<std::string> ask(const Prompt& prompt) override {
    shown.push_back(prompt);
    prompts.push_back(prompt_text(prompt));
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  bool interactive() override { return person; }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);
    support::set_clock(&clock);
    support::clear_interrupt();
    session = std::make_unique<Session>("", fake.url(), "tok");
  }
  void TearDown() override {
    support::set_clock(nullptr);
    support::clear_interrupt();
  }
  ScriptedChat chat(std::optional<bool> approve = std::nullopt) {
    return ScriptedChat(*session, "copilot", "Copilot", "cli-000000000000000000000001", approve);
  }
  support::FakeClock clock;
  FakeInstance fake;
  std::unique_ptr<Session> session;
};

// ---- lines and cards ---------------------------------------------------------------------

TEST(StepLine, Table) {
  setenv("NO_COLOR", "1", 1);
  struct Case {
    Json step;
    std::optional<std::string> line;
  } cases[] = {
      {{{"type", "guardrail"}, {"blocked", false}}, std::nullopt},
      {{{"type", "guardrail"}, {"blocked", true}, {"direction", "output"}},
       "  ● guardrails held the answer"},
      {{{"type", "model"}, {"name", "x"}}, std::nullopt},
      {{{"type", "tool"}}, std::nullopt},
      {{{"name", "crm__update_record"}, {"arguments", {{"object", "Incident"}, {"id", 42}}}},
       "  ● change Incident 42  → done"},
      {{{"name", "query"}, {"arguments", {{"table", "incident"}, {"id", "7"}}}},
       "  ● look up incident  → done"},
      {{{"name", "a__b__search"}, {"args", {{"id", "7"}}}}, "  ● search  → done"},
      {{{"tool", "get_record"}, {"args", {{"id", "7"}}}, {"status", "weird"}},
       "  ● open 7  → weird"},
      {{{"name", "search_knowledge"}, {"args", {{"query", "vpn"}}}, {"result", {{"count", 1}}}},
       "  ● read policy “vpn”  → 1 record"},
      {{{"name", "list_things"},
        {"arguments", "not a map"},
        {"args", {{"object", "T"}}},
        {"result", {{"rows", {1}}}}},
       "  ● list things T  → 1 record"},
      {{{"name", "x"}, {"sub", true}, {"who", "Finder"}, {"status", "denied"}},
       "  ● Finder: x  → refused"},
      {{{"name", "x"}, {"sub", false}, {"who", "Finder"}}, "  ● x  → done"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_line(c.step), c.line) << c.step;
}

TEST(ResultWord, Table) {
  struct Case {
    Json step;
    std::string word;
  } cases[] = {
      {{{"status", "pending"}}, "held for approval"},
      {{{"status", "denied"}, {"error", "x"}}, "refused"},
      {{{"status", "error"}, {"failure", {{"message", "timeout"}}}}, "failed: timeout"},
      {{{"error", "x"}}, "failed: the tool returned an error"},
      {{{"result", "[1, 2, 3]"}}, "3 records"},
      {{{"result", Json::array()}}, "0 records"},
      {{{"result", {{"rows", {1}}}}}, "1 record"},
      {{{"result", {{"items", "no"}, {"value", {1, 2}}}}}, "2 records"},
      {{{"result", {{"count", 1}}}}, "1 record"},
      {{{"result", "{not json"}, {"status", "ok"}}, "done"},
      {{{"status", "success"}}, "done"},
      {{{"status", "completed"}}, "done"},
      {{{"status", "queued"}}, "queued"},
  };
  for (const auto& c : cases) EXPECT_EQ(_result_word(c.step), c.word) << c.step;
}

TEST(Filters, PiecesAndGrouping) {
  EXPECT_EQ(_filters({{"filters", {{{"field", "priority"}, {"op", "in"}, {"value", {1, 2}}}}},
                      {"group_by", "assignee"}}),
            "priority in 1|2, per assignee");
  EXPECT_EQ(_filters({{"filters", {{{"field", "state"}, {"value", "open"}}, "junk"}}}),
            "state eq open");
  EXPECT_EQ(_filters(Json::object()), "");
  EXPECT_EQ(_verb("send_email"), "draft email");
  EXPECT_EQ(_verb("send_mail"), std::nullopt);
}

TEST(Cards, ApprovalAndSap) {
  setenv("NO_COLOR", "1", 1);
  Json rec = {{"summary", "Update it"},
              {"tool", "update_record"},
              {"arguments", {{"before", {{"a", "x"}}}, {"a", "y"}, {"b", {{"z", 1}, {"k", 2}}}}}};
  EXPECT_THAT(approval_card(rec, false),
              ElementsAre("  Waiting for an approver", "  Update it", "  update_record",
                          "    a: x → y", "    b: {\"k\": 2, \"z\": 1}"));
  EXPECT_THAT(approval_card(Json::object(), true), ElementsAre("  Waiting for your approval"));
  EXPECT_THAT(sap_card({{"facts", {{"k", 1}, {"one"}, "x"}}, {"acting_as", {{"fsm_as", ""}}}}),
              ElementsAre("  Confirm this SAP call", "  ", "    k: 1"));
}

TEST(Coerce, Table) {
  struct Case {
    Json field;
    std::string raw;
    Json value;
  } cases[] = {
      {{{"type", "boolean"}}, "TRUE", true},   {{{"type", "boolean"}}, "1", true},
      {{{"type", "boolean"}}, "no", false},    {{{"type", "boolean"}}, "", false},
      {{{"type", "number"}}, "2.5", 2.5},      {{{"type", "number"}}, "", nullptr},
      {{{"type", "number"}}, "abc", nullptr},  {{{"type", "number"}}, "nan", nullptr},
      {{{"type", "number"}}, "0x10", nullptr}, {{{"type", "integer"}}, "-12", -12},
      {{{"type", "integer"}}, "1.5", nullptr}, {{{"type", "integer"}}, "+", nullptr},
      {{{"type", "string"}}, "", nullptr},     {{{"required", true}}, "", ""},
      {{{"type", "string"}}, "hi", "hi"},
  };
  for (const auto& c : cases) {
    Json got = _coerce(c.field, c.raw);
    EXPECT_EQ(got, c.value) << c.field << " '" << c.raw << "'";
    EXPECT_EQ(got.type(), c.value.type()) << c.field << " '" << c.raw << "'";
  }
}

TEST(SessionId, FormatAndFreshness) {
  std::string a = new_session_id(), b = new_session_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("cli-[0-9a-f]{24}"))) << a;
  EXPECT_EQ(a[4 + 12], '4');  // the UUID's version digit
  EXPECT_NE(a, b);
}

TEST(TryLines, StepAndCard) {
  setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(explore::step_line({{"tool", "custom_tool"}, {"summary", "ok"}}),
            "  ● custom_tool   → ok");
  // Two lines so far: the summary follows.
  EXPECT_THAT(
      explore::card_lines({{"after", {{"a", 1}}}, {"before", {{"a", nullptr}}}, {"summary", "S"}}),
      ElementsAre("  Waiting for your approval", "    a: 1", "  S"));
  EXPECT_THAT(explore::card_lines({{"args", {{"object", "o"}, {"id", 1}}},
                                   {"after", {{"a", "x"}}},
                                   {"before", {{"a", "w"}}},
                                   {"summary", "S"}}),
              ElementsAre("  Waiting for your approval", "  o 1", "    a: w → x"));
}

// ---- turns -----------------------------------------------------------------------------

TEST_F(Engine, PromptsEndAsTheAppExpects) {
  fake.on("GET", "/api/me/needs", Reply::json({{"items", {{{"id", "approval:a1"}}}}}));
  fake.on("GET", "/api/approvals/a1", Reply::json({{"id", "a1"}, {"digest", "dg"}}));
  fake.on("POST", "/api/approvals/a1/reject", Reply::json({{"outcome", "rejected"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "completed"}}));
  fake.on("POST", "/api/agents/copilot/playground",
          Reply::json({{"waiting", {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "a1"}}}}));
  auto c = chat();
  c.answers = {"no"};
  c.reason = std::string(600, 'x').replace(0, 2, "é");  // a two-byte character first
  c.send("do it");
  EXPECT_THAT(c.prompts, ElementsAre("  Approve this change? [y/N] "));
  Json body = fake.last("POST", "/api/approvals/a1/reject").json();
  std::string sent = body["reason"];
  EXPECT_EQ(sent.size(), 501u);  // 500 characters, the first of them two bytes
  EXPECT_EQ(body["digest"], "dg");
  EXPECT_EQ(c.reason, "");
  EXPECT_TRUE(c.pending());
}

TEST_F(Engine, SendResetsPendingAndAdoptsTheSession) {
  fake.script(
      "POST", "/api/agents/copilot/playground",
      {Reply::json({{"skipped", "x"}, {"session", "s-2"}}), Reply::json({{"reply", "ok"}})});
  auto c = chat();
  c.send("one");
  EXPECT_TRUE(c.pending());
  EXPECT_EQ(c.session(), "s-2");
  c.send("two");
  EXPECT_FALSE(c.pending());
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["session"], "s-2");
  EXPECT_EQ(c.record()["session"], "s-2");
  ASSERT_EQ(c.record()["events"].size(), 2u);
  EXPECT_EQ(c.record()["events"][0]["kind"], "turn");
}

TEST_F(Engine, EventsKeepKindFirstAndLetDataReplaceIt) {
  auto c = chat();
  c.event("x", {{"a", 1}, {"kind", "y"}});
  c.event("z", Json::array({1}));
  EXPECT_EQ(c.record()["events"][0].dump(), R"({"kind":"y","a":1})");
  EXPECT_EQ(c.record()["events"][1].dump(), R"({"kind":"z","data":[1]})");
}

TEST_F(Engine, AsJsonPrintsNothingButStillAsks) {
  fake.on("POST", "/api/agents/copilot/playground",
          Reply::json({{"reply", "hi"}, {"sap_confirmations", {{{"id", "s1"}}}}}));
  fake.on("POST", "/api/agents/copilot/playground/sap-confirmations/s1",
          Reply::json({{"status", "pending"}}));
  struct Quiet : ScriptedChat {
    using ScriptedChat::ScriptedChat;
    void say(const Item& item) override { Chat::say(item); }
    void reply(const cli::Reply& r) override { Chat::reply(r); }
  } c(*session, "copilot", "Copilot", "", std::nullopt, true);
  c.answers = {"y"};
  ::testing::internal::CaptureStdout();
  c.send("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(c.prompts, ElementsAre("  Confirm and send it to SAP? [y/N] "));
  EXPECT_TRUE(c.pending());  // the SAP call answered "pending"
}

// ---- the waits on the fake clock -----------------------------------------------------------

TEST_F(Engine, AnswerFromChatGivesUpAfterTheSettleTime) {
  fake.on("GET", "/api/agents/copilot/chats/*",
          Reply::json({{"messages", {{{"role", "user"}, {"content", "q"}}}}}));
  auto c = chat();
  EXPECT_FALSE(c.answer_from_chat());
  size_t asked = fake.count("GET", "/api/agents/copilot/chats/*");
  EXPECT_EQ(asked, static_cast<size_t>(clock.sleeps) + 1);
  EXPECT_GT(clock.slept, SETTLE_SECONDS);
  EXPECT_LE(clock.slept, SETTLE_SECONDS + POLL_SECONDS);
  EXPECT_EQ(clock.slept, POLL_SECONDS * clock.sleeps);
  EXPECT_EQ(c.lines.back(),
            "  The run has gone on. Its answer will be in this chat (zarn chat --resume).");
}

TEST_F(Engine, AnswerFromChatWaitsForANewAssistantMessage) {
  Json old = {
      {"messages",
       {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "old"}}}}};
  Json now = old;
  now["messages"].push_back({{"role", "user"}, {"content", "q2"}});
  now["messages"].push_back({{"role", "assistant"}, {"content", ""}});
  fake.script("GET", "/api/agents/copilot/chats/*",
              {Reply::json(old), Reply::error(500, "blip"), Reply::json(now)});
  auto c = chat();
  EXPECT_TRUE(c.answer_from_chat(2));
  EXPECT_EQ(clock.sleeps, 2);
  EXPECT_EQ(c.text(), "\nCopilot › Done.\n  resumed\n");
  EXPECT_EQ(c.record()["events"].back(), Json({{"kind", "resumed"}, {"answer", ""}}));
}

TEST_F(Engine, WatchPollsTheCheckpointUntilTheRunMovesOn) {
  fake.script("GET", "/api/runs/r1/checkpoint",
              {Reply::json({{"status", "waiting"}}), Reply::json({{"status", "waiting"}}),
               Reply::json({{"status", "running"}})});
  fake.script("GET", "/api/agents/copilot/chats/*",
              {Reply::json({{"messages", {{{"role", "assistant"}, {"content", "before"}}}}}),
               Reply::json({{"messages",
                             {{{"role", "assistant"}, {"content", "before"}},
                              {{"role", "assistant"}, {"content", "after"}}}}})});
  auto c = chat();
  c.watch("r1");
  EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 3u);
  EXPECT_EQ(clock.sleeps, 2);
  EXPECT_EQ(c.text(),
            "  Waiting. Ctrl-C stops watching, the run keeps waiting.\n"
            "\nCopilot › after\n  resumed\n");
  EXPECT_FALSE(c.pending());
}

TEST_F(Engine, WatchEndsOnAnythingButAWaitingCheckpoint) {
  for (Reply r : {Reply::error(500, "x"), Reply::empty(200), Reply::text("not json", 200)}) {
    fake.on("GET", "/api/runs/r1/checkpoint", r);
    fake.on("GET", "/api/agents/copilot/chats/*",
            Reply::json({{"messages", {{{"role", "assistant"}, {"content", "a"}}}}}));
    fake.clear_received();
    auto c = chat();
    c.watch("r1");
    EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 1u);
  }
}

TEST_F(Engine, CtrlCStopsWatchingOnly) {
  int polls = 0;
  fake.on("GET", "/api/runs/r1/checkpoint", [&](const Received&) {
    if (++polls == 3) support::raise_interrupt();  // as SIGINT would, during the third poll
    return Reply::json({{"status", "waiting"}});
  });
  fake.on("GET", "/api/agents/copilot/chats/*", Reply::json({{"messages", Json::array()}}));
  auto c = chat();
  c.watch("r1");
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(c.pending());
  EXPECT_FALSE(support::interrupted());
  EXPECT_THAT(c.lines, ElementsAre("  Waiting. Ctrl-C stops watching, the run keeps waiting.", "",
                                   "  Stopped watching. Run r1 still waits."));
}

TEST_F(Engine, ApproverWaitWatchesWhenAsked) {
  fake.on("GET", "/api/me/needs", Reply::error(500, "down"));  // counts as not yours
  fake.on("GET", "/api/approvals/a1", Reply::json({{"id", "a1"}, {"summary", "S"}}));
  fake.on("GET", "/api/runs/r1/checkpoint", Reply::json({{"status", "done"}}));
  fake.on("GET", "/api/agents/copilot/chats/*",
          Reply::json({{"messages", {{{"role", "assistant"}, {"content", "ok"}}}}}));
  auto c = chat();
  c.answers = {"Y"};
  c.wait_approval("r1", {{"ref", "a1"}, {"kind", "approval"}});
  EXPECT_THAT(c.prompts, ElementsAre("  Wait here for the decision? [y/N] "));
  EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 1u);
  EXPECT_THAT(c.text(), HasSubstr("  Waiting for an approver\n  S\n"));
  EXPECT_EQ(fake.count("POST", "/api/approvals/**"), 0u);
}

TEST_F(Engine, ResumeFillsTheNextWaitsRunId) {
  fake.script("POST", "/api/runs/r1/resume",
              {Reply::json({{"status", "waiting"}, {"waiting", {{"kind", "auth"}}}}),
               Reply::json({{"status", "completed"}, {"answer", "Connected."}})});
  auto c = chat();
  c.answers = {""};
  c.resume("r1", nullptr);
  EXPECT_THAT(c.prompts, ElementsAre("  Press Enter once connected (Ctrl-D leaves it waiting) "));
  EXPECT_EQ(fake.count("POST", "/api/runs/r1/resume"), 2u);
  EXPECT_THAT(c.text(), HasSubstr("  Connect your account to go on\n"));
  EXPECT_THAT(c.text(), HasSubstr("Copilot › Connected.\n  resumed\n"));
  EXPECT_FALSE(c.pending());
}

}  // namespace
}  // namespace zarn::cli
