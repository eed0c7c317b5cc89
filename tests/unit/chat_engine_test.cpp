// The chat turn engine in process: lines and cards, typed form answers, and the
// waits (watching, reading the answer from the chat) on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <regex>
#include <thread>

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
  // Holds items, replies and prompts in one sequence, so a test can check how they interleave.
  // Prompts are absent from lines; their text goes to prompts instead.
  std::vector<std::variant<Item, cli::Reply, Prompt>> shown;
  std::vector<std::string> lines;
  std::vector<std::string> prompts;
  // Taken front to back, one per ask. An empty string is a person pressing Enter, which differs
  // from nullopt; a queue that has run out also reads as end of input.
  std::deque<std::optional<std::string>> answers;
  // What interactive() returns. Set to false, it takes the engine down the path where nobody can
  // be asked.
  bool person = true;

  void say(const Item& item) override {
    shown.push_back(item);
    for (auto& l : item_lines(item)) lines.push_back(std::move(l));
  }
  void reply(const cli::Reply& r) override {
    shown.push_back(r);
    for (auto& l : reply_lines(name, r)) lines.push_back(std::move(l));
  }
  // Records the prompt before looking for an answer, so a question that meets end of input still
  // shows up in shown and prompts.
  std::optional<std::string> ask(const Prompt& prompt) override {
    shown.push_back(prompt);
    prompts.push_back(prompt_text(prompt));
    // front() on an empty deque is undefined, so this check must stay ahead of it.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  bool interactive() override { return person; }
  // Ends each line with a newline, the last one too, so expected texts finish with "\n". Prompts
  // are not part of it.
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Fixture for whole turns against the fake server. Members are destroyed in reverse order, so the
// session goes before the server it points at, and the clock goes last.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected lines are written without colour codes, so colour has to be off before anything is
    // rendered.
    setenv("NO_COLOR", "1", 1);
    // The clock is installed by address, so a wait moves this object's time instead of blocking
    // the test.
    support::set_clock(&clock);
    // The interrupt flag outlives a single test; one left raised would cut short the first wait
    // here.
    support::clear_interrupt();
    session = std::make_unique<Session>("", fake.url(), "tok");
  }
  void TearDown() override {
    // Must happen while the fixture's clock still exists, or the installed pointer would dangle
    // after the test.
    support::set_clock(nullptr);
    support::clear_interrupt();
  }
  // Makes a chat on the fixture's session, which therefore has to outlive it. With approve left as
  // nullopt decisions go through ask; true settles them without a prompt.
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
  // The rows pin how a line is built: the tool name counts from its last "__", so a__b__search
  // reads as "search"; an unknown tool's underscores turn into spaces; arguments that are not a
  // map give way to args. The id is dropped for a query on a table but is the whole object for
  // get_record.
  struct Case {
    Json step;
    // nullopt means the step gets no line at all, as for a guardrail that let the text through, a
    // model step or a tool step without a name.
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
  // The step is streamed so that a failing row can be told from its neighbours.
  for (const auto& c : cases) EXPECT_EQ(step_line(c.step), c.line) << c.step;
}

TEST(ResultWord, Table) {
  // The rows fix the precedence. A denied status wins over an error beside it, and an error
  // without a status still counts as failed. A result given as text is parsed first, so "[1, 2,
  // 3]" is 3 records, while text that does not parse falls back to "done". An items entry that is
  // not a list is passed over for value.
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
  // List values are joined with "|" and the grouping comes last, after a comma.
  EXPECT_EQ(_filters({{"filters", {{{"field", "priority"}, {"op", "in"}, {"value", {1, 2}}}}},
                      {"group_by", "assignee"}}),
            "priority in 1|2, per assignee");
  // A filter without an op reads as eq, and an entry that is not an object is skipped rather than
  // failing the whole text.
  EXPECT_EQ(_filters({{"filters", {{{"field", "state"}, {"value", "open"}}, "junk"}}}),
            "state eq open");
  EXPECT_EQ(_filters(Json::object()), "");
  EXPECT_EQ(tool_verb("send_email"), "draft email");
  // No verb is known for this name, and the lookup says so with nullopt. The step line then falls
  // back on the name itself, which is how send_mail becomes "send mail" in the turn table below.
  EXPECT_EQ(tool_verb("send_mail"), std::nullopt);
}

TEST(Cards, ApprovalAndSap) {
  setenv("NO_COLOR", "1", 1);
  // The before map sits among the arguments but is not a change itself: it supplies the old value
  // for a, giving "x → y", while b has no old value and gets no arrow. The nested object prints
  // with its keys sorted, k ahead of z, although z was inserted first.
  Json rec = {{"summary", "Update it"},
              {"tool", "update_record"},
              {"arguments", {{"before", {{"a", "x"}}}, {"a", "y"}, {"b", {{"z", 1}, {"k", 2}}}}}};
  EXPECT_THAT(approval_card(rec, false),
              ElementsAre("  Waiting for an approver", "  Update it", "  update_record",
                          "    a: x → y", "    b: {\"k\": 2, \"z\": 1}"));
  // An empty record still yields the heading, so a card is never blank.
  EXPECT_THAT(approval_card(Json::object(), true), ElementsAre("  Waiting for your approval"));
  // Of the three facts just the pair k, 1 survives; a one-element list and a bare string are
  // dropped. The missing summary leaves an indented blank line, and an empty fsm_as adds no line.
  EXPECT_THAT(sap_card({{"facts", {{"k", 1}, {"one"}, "x"}}, {"acting_as", {{"fsm_as", ""}}}}),
              ElementsAre("  Confirm this SAP call", "  ", "    k: 1"));
}

TEST(Coerce, Table) {
  // Null stands for "no usable value". Numbers must be plain decimal text from end to end, so
  // "nan" and "0x10", which strtod would take, come out null. Empty text is null for an optional
  // field but stays "" for a required one. A boolean is false unless the text is a yes word such
  // as "TRUE" or "1".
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
    // Json compares numbers by value across kinds, so -12 equals -12.0. Comparing the types as
    // well catches an integer field that comes back as a float, or the reverse.
    EXPECT_EQ(got.type(), c.value.type()) << c.field << " '" << c.raw << "'";
  }
}

TEST(SessionId, FormatAndFreshness) {
  std::string a = new_session_id(), b = new_session_id();
  // regex_match has to cover the whole string, so this fixes the length at 28 as well as the
  // alphabet.
  EXPECT_TRUE(std::regex_match(a, std::regex("cli-[0-9a-f]{24}"))) << a;
  // The 4 skips the "cli-" prefix, and 12 is the zero-based place of the digit among the hex
  // digits once the hyphens are gone.
  EXPECT_EQ(a[4 + 12], '4');  // the UUID's version digit
  EXPECT_NE(a, b);
}

TEST(TryLines, StepAndCard) {
  setenv("NO_COLOR", "1", 1);
  // A tool without a known verb keeps its raw name here, underscores included. The empty object
  // between name and arrow leaves the extra spaces.
  EXPECT_EQ(explore::step_line({{"tool", "custom_tool"}, {"summary", "ok"}}),
            "  ● custom_tool   → ok");
  // Two lines so far: the summary follows.
  EXPECT_THAT(
      explore::card_lines({{"after", {{"a", 1}}}, {"before", {{"a", nullptr}}}, {"summary", "S"}}),
      ElementsAre("  Waiting for your approval", "    a: 1", "  S"));
  // The object line "o 1" brings the card to three lines, so the summary "S" is left out, unlike
  // in the card above.
  EXPECT_THAT(explore::card_lines({{"args", {{"object", "o"}, {"id", 1}}},
                                   {"after", {{"a", "x"}}},
                                   {"before", {{"a", "w"}}},
                                   {"summary", "S"}}),
              ElementsAre("  Waiting for your approval", "  o 1", "    a: w → x"));
}

// ---- turns -----------------------------------------------------------------------------

TEST_F(Engine, PromptsEndAsTheAppExpects) {
  // Listing approval:a1 among the user's needs is what makes the decision theirs. Without it the
  // engine would offer to wait for an approver instead.
  fake.on("GET", "/api/me/needs", Reply::json({{"items", {{{"id", "approval:a1"}}}}}));
  fake.on("GET", "/api/approvals/a1", Reply::json({{"id", "a1"}, {"digest", "dg"}}));
  fake.on("POST", "/api/approvals/a1/reject", Reply::json({{"outcome", "rejected"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "completed"}}));
  fake.on("POST", "/api/agents/copilot/playground",
          Reply::json({{"waiting", {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "a1"}}}}));
  auto c = chat();
  c.answers = {"no"};
  // The replace swaps two of the 600 x's for one two-byte letter, leaving 600 bytes but 599
  // characters. A cut made by bytes would send 500 bytes, one made by characters sends 2 + 499 =
  // 501.
  c.reason = std::string(600, 'x').replace(0, 2, "é");  // a two-byte character first
  c.send("do it");
  EXPECT_THAT(c.prompts, ElementsAre("  Approve this change? [y/N] "));
  Json body = fake.last("POST", "/api/approvals/a1/reject").json();
  std::string sent = body["reason"];
  EXPECT_EQ(sent.size(), 501u);  // 500 characters, the first of them two bytes
  // The digest read with the approval goes back with the decision, tying the rejection to the
  // content that was shown.
  EXPECT_EQ(body["digest"], "dg");
  // The reason is used up by one rejection, so it cannot travel along with a later one.
  EXPECT_EQ(c.reason, "");
  // A rejected change leaves the turn pending even though the run was resumed and completed.
  EXPECT_TRUE(c.pending());
}

TEST_F(Engine, SendResetsPendingAndAdoptsTheSession) {
  // The replies are served in order: first a skipped turn that also names a new session, then an
  // ordinary answer.
  fake.script(
      "POST", "/api/agents/copilot/playground",
      {Reply::json({{"skipped", "x"}, {"session", "s-2"}}), Reply::json({{"reply", "ok"}})});
  auto c = chat();
  c.send("one");
  EXPECT_TRUE(c.pending());
  EXPECT_EQ(c.session(), "s-2");
  c.send("two");
  // pending() speaks of the latest send alone; the skipped turn before it leaves no trace here.
  EXPECT_FALSE(c.pending());
  // The adopted id has to be used in the next request too, otherwise the second message would land
  // in another conversation.
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["session"], "s-2");
  EXPECT_EQ(c.record()["session"], "s-2");
  // One event for each send: the skipped turn is recorded like the answered one.
  ASSERT_EQ(c.record()["events"].size(), 2u);
  EXPECT_EQ(c.record()["events"][0]["kind"], "turn");
}

TEST_F(Engine, EventsKeepKindFirstAndLetDataReplaceIt) {
  auto c = chat();
  // Object data is merged into the event. Its own kind replaces "x" but keeps the first position,
  // since overwriting a key does not move it.
  c.event("x", {{"a", 1}, {"kind", "y"}});
  // Data that is not an object cannot be merged, so it is stored whole under "data".
  c.event("z", Json::array({1}));
  // The dumped text is compared because key order is part of what is being checked.
  EXPECT_EQ(c.record()["events"][0].dump(), R"({"kind":"y","a":1})");
  EXPECT_EQ(c.record()["events"][1].dump(), R"({"kind":"z","data":[1]})");
}

TEST_F(Engine, AsJsonPrintsNothingButStillAsks) {
  fake.on("POST", "/api/agents/copilot/playground",
          Reply::json({{"reply", "hi"}, {"sap_confirmations", {{{"id", "s1"}}}}}));
  fake.on("POST", "/api/agents/copilot/playground/sap-confirmations/s1",
          Reply::json({{"status", "pending"}}));
  // Puts the base class's say and reply back in place of the recording ones, so the real printing
  // code runs with the JSON flag, the last constructor argument, set to true. ask stays scripted
  // and still records its prompt.
  struct Quiet : ScriptedChat {
    using ScriptedChat::ScriptedChat;
    void say(const Item& item) override { Chat::say(item); }
    void reply(const cli::Reply& r) override { Chat::reply(r); }
  } c(*session, "copilot", "Copilot", "", std::nullopt, true);
  c.answers = {"y"};
  ::testing::internal::CaptureStdout();
  // Capture surrounds the send alone, so output from elsewhere in the test cannot count against
  // it.
  c.send("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(c.prompts, ElementsAre("  Confirm and send it to SAP? [y/N] "));
  EXPECT_TRUE(c.pending());  // the SAP call answered "pending"
}

// ---- the waits on the fake clock -----------------------------------------------------------

TEST_F(Engine, AnswerFromChatGivesUpAfterTheSettleTime) {
  // The chat holds a user message and no assistant message, so no poll can find an answer.
  fake.on("GET", "/api/agents/copilot/chats/*",
          Reply::json({{"messages", {{{"role", "user"}, {"content", "q"}}}}}));
  auto c = chat();
  EXPECT_FALSE(c.answer_from_chat());
  size_t asked = fake.count("GET", "/api/agents/copilot/chats/*");
  // Each round reads the chat first and sleeps afterwards, and the wait ends on a read. That makes
  // one more read than sleeps.
  EXPECT_EQ(asked, static_cast<size_t>(clock.sleeps) + 1);
  // The limit is strict: at exactly SETTLE_SECONDS the wait goes on, so it can overrun by as much
  // as one poll interval.
  EXPECT_GT(clock.slept, SETTLE_SECONDS);
  EXPECT_LE(clock.slept, SETTLE_SECONDS + POLL_SECONDS);
  // The total matches sleeps of one poll interval each, with no shorter sleep at the end to fit
  // the limit.
  EXPECT_EQ(clock.slept, POLL_SECONDS * clock.sleeps);
  EXPECT_EQ(c.lines.back(),
            "  The run has gone on. Its answer will be in this chat (zarn chat --resume).");
}

TEST_F(Engine, AnswerFromChatWaitsForANewAssistantMessage) {
  Json old = {
      {"messages",
       {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "old"}}}}};
  // Builds on the old messages, so the new question and its answer sit at positions 2 and 3,
  // behind the two already seen.
  Json now = old;
  now["messages"].push_back({{"role", "user"}, {"content", "q2"}});
  now["messages"].push_back({{"role", "assistant"}, {"content", ""}});
  fake.script("GET", "/api/agents/copilot/chats/*",
              {Reply::json(old), Reply::error(500, "blip"), Reply::json(now)});
  auto c = chat();
  // The 2 is how many messages were there before, so "old" is not mistaken for the answer. The
  // first read finds nothing newer, the second fails with a 500 and counts as no answer yet, and
  // the third finds the new assistant message: three reads, two sleeps.
  EXPECT_TRUE(c.answer_from_chat(2));
  EXPECT_EQ(clock.sleeps, 2);
  // An assistant message with empty content still ends the wait. The person sees "Done." in its
  // place, while the event below keeps the empty answer as it came.
  EXPECT_EQ(c.text(), "\nCopilot › Done.\n  resumed\n");
  EXPECT_EQ(c.record()["events"].back(), Json({{"kind", "resumed"}, {"answer", ""}}));
}

TEST_F(Engine, WatchPollsTheCheckpointUntilTheRunMovesOn) {
  fake.script("GET", "/api/runs/r1/checkpoint",
              {Reply::json({{"status", "waiting"}}), Reply::json({{"status", "waiting"}}),
               Reply::json({{"status", "running"}})});
  // The first read tells how many messages the chat already had, here one. The read after the run
  // moved on is judged against that, so "after" is shown and "before" is not.
  fake.script("GET", "/api/agents/copilot/chats/*",
              {Reply::json({{"messages", {{{"role", "assistant"}, {"content", "before"}}}}}),
               Reply::json({{"messages",
                             {{{"role", "assistant"}, {"content", "before"}},
                              {{"role", "assistant"}, {"content", "after"}}}}})});
  auto c = chat();
  c.watch("r1");
  EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 3u);
  // Two waiting checkpoints cost a sleep each. The third ends the watch, and the answer is already
  // in the chat, so fetching it needs no further sleep.
  EXPECT_EQ(clock.sleeps, 2);
  EXPECT_EQ(c.text(),
            "  Waiting. Ctrl-C stops watching, the run keeps waiting.\n"
            "\nCopilot › after\n  resumed\n");
  EXPECT_FALSE(c.pending());
}

TEST_F(Engine, WatchEndsOnAnythingButAWaitingCheckpoint) {
  // A failed request, an empty body and a body that is not JSON each end the watch at the first
  // poll; none of them may be taken for "still waiting", or the loop could go on without end.
  for (Reply r : {Reply::error(500, "x"), Reply::empty(200), Reply::text("not json", 200)}) {
    fake.on("GET", "/api/runs/r1/checkpoint", r);
    fake.on("GET", "/api/agents/copilot/chats/*",
            Reply::json({{"messages", {{{"role", "assistant"}, {"content", "a"}}}}}));
    // The fake is shared by the three rounds, so without this the count of 1 would already be 2 in
    // the second round.
    fake.clear_received();
    auto c = chat();
    c.watch("r1");
    EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 1u);
  }
}

TEST_F(Engine, CtrlCStopsWatchingOnly) {
  int polls = 0;
  fake.on("GET", "/api/runs/r1/checkpoint", [&](const Received&) {
    // Raised from inside the request, so the watch learns of it once the reply is in, and a fourth
    // poll must not follow.
    if (++polls == 3) support::raise_interrupt();  // as SIGINT would, during the third poll
    return Reply::json({{"status", "waiting"}});
  });
  fake.on("GET", "/api/agents/copilot/chats/*", Reply::json({{"messages", Json::array()}}));
  auto c = chat();
  c.watch("r1");
  EXPECT_EQ(polls, 3);
  // Stopping the watch leaves the run alone, so the turn is still open.
  EXPECT_TRUE(c.pending());
  // The watch clears the flag it reacted to. Left raised, it would also break off the next wait.
  EXPECT_FALSE(support::interrupted());
  EXPECT_THAT(c.lines, ElementsAre("  Waiting. Ctrl-C stops watching, the run keeps waiting.", "",
                                   "  Stopped watching. Run r1 still waits."));
}

// The approval belongs to somebody else: the person can wait for the decision but is not offered
// one.
TEST_F(Engine, ApproverWaitWatchesWhenAsked) {
  fake.on("GET", "/api/me/needs", Reply::error(500, "down"));  // counts as not yours
  fake.on("GET", "/api/approvals/a1", Reply::json({{"id", "a1"}, {"summary", "S"}}));
  fake.on("GET", "/api/runs/r1/checkpoint", Reply::json({{"status", "done"}}));
  fake.on("GET", "/api/agents/copilot/chats/*",
          Reply::json({{"messages", {{{"role", "assistant"}, {"content", "ok"}}}}}));
  auto c = chat();
  // A capital Y is accepted as yes.
  c.answers = {"Y"};
  c.wait_approval("r1", {{"ref", "a1"}, {"kind", "approval"}});
  EXPECT_THAT(c.prompts, ElementsAre("  Wait here for the decision? [y/N] "));
  // "done" is not "waiting", so one look at the checkpoint is enough.
  EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 1u);
  EXPECT_THAT(c.text(), HasSubstr("  Waiting for an approver\n  S\n"));
  // Waiting must not decide: no approve or reject request goes out on this path.
  EXPECT_EQ(fake.count("POST", "/api/approvals/**"), 0u);
}

TEST_F(Engine, ResumeFillsTheNextWaitsRunId) {
  // The first reply waits again without naming a run. The engine has to carry r1 over, or the
  // second resume would have no run to address.
  fake.script("POST", "/api/runs/r1/resume",
              {Reply::json({{"status", "waiting"}, {"waiting", {{"kind", "auth"}}}}),
               Reply::json({{"status", "completed"}, {"answer", "Connected."}})});
  auto c = chat();
  // A bare Enter counts as going on; end of input would leave the run waiting.
  c.answers = {""};
  c.resume("r1", nullptr);
  EXPECT_THAT(c.prompts, ElementsAre("  Press Enter once connected (Ctrl-D leaves it waiting) "));
  EXPECT_EQ(fake.count("POST", "/api/runs/r1/resume"), 2u);
  // This wait has no ref, hence the general wording; with a ref of "Jira" the title names it, as
  // in the turn table below.
  EXPECT_THAT(c.text(), HasSubstr("  Connect your account to go on\n"));
  EXPECT_THAT(c.text(), HasSubstr("Copilot › Connected.\n  resumed\n"));
  EXPECT_FALSE(c.pending());
}

// ---- the items a turn shows ----------------------------------------------------------------

std::string _name(Outcome o) {
  return o == Outcome::ok ? "ok" : o == Outcome::held ? "held" : "failed";
}
std::string _name(CardKind k) {
  switch (k) {
    case CardKind::approval:
      return "approval";
    case CardKind::sap:
      return "sap";
    case CardKind::connect:
      return "connect";
    case CardKind::form:
      return "form";
  }
  // Reached only for a value outside the four kinds, since each case returns.
  return "?";
}
std::string _name(NoteKind k) {
  // Indexed by the enum's numeric value, so the words must stay in the order of NoteKind. An
  // enumerator added without a word here would shift the names or read past the end.
  const char* names[] = {"info", "approved", "not_sent", "rejected", "expired", "link"};
  return names[static_cast<int>(k)];
}
std::string _name(HintKind k) {
  // Bound to the order of HintKind in the same way as the note names above.
  const char* names[] = {"steps",    "undecided",        "left_waiting", "left_for_input",
                         "watching", "stopped_watching", "gone_on"};
  return names[static_cast<int>(k)];
}
std::string _name(PromptKind k) {
  return k == PromptKind::yes_no ? "yes_no" : k == PromptKind::proceed ? "proceed" : "field";
}

// One shown thing in a word or two, for a table row.
std::string describe(const std::variant<Item, cli::Reply, Prompt>& shown) {
  if (const auto* r = std::get_if<cli::Reply>(&shown)) {
    return std::string("reply") + (r->warning ? " warn" : "") + ": " + r->text +
           (r->meta.empty() ? "" : " (" + r->meta + ")");
  }
  if (const auto* p = std::get_if<Prompt>(&shown)) return "ask " + _name(p->kind) + ": " + p->text;
  const Item& item = std::get<Item>(shown);
  if (const auto* st = std::get_if<Step>(&item)) {
    // The slashes stay even when a part is empty, so a step without an object reads "step held
    // tool: open /  / held for approval" and a missing part stays visible.
    return "step " + _name(st->outcome) + " " + st->kind + ": " +
           (st->who.empty() ? "" : st->who + ": ") + st->verb + " / " + st->object + " / " +
           st->word;
  }
  if (const auto* c = std::get_if<Card>(&item)) {
    return "card " + _name(c->kind) + (c->mine ? " mine" : "") + ": " + c->title;
  }
  if (const auto* n = std::get_if<Note>(&item))
    return "note " + _name(n->kind) + ": " + plain_text(n->spans);
  // The last alternative is taken without a test: get throws if Item ever holds a further type
  // that is not handled above.
  const Hint& h = std::get<Hint>(item);
  // The count is printed for the steps hint alone, giving "hint steps 3"; other hints show their
  // run id if they have one.
  return "hint " + _name(h.kind) + (h.run_id.empty() ? "" : " " + h.run_id) +
         (h.kind == HintKind::steps ? " " + std::to_string(h.count) : "");
}

// Adds the server routes that the turn table shares, so a row needs to supply just the turn's own
// reply.
class Items : public Engine {
 protected:
  void SetUp() override {
    // Has to run first: it installs the clock and creates the session that the chats are built on.
    Engine::SetUp();
    // Only a1 is the user's to decide. A row that refers to a2 therefore gets the approver's card
    // and the offer to wait.
    fake.on("GET", "/api/me/needs", Reply::json({{"items", {{{"id", "approval:a1"}}}}}));
    fake.on("GET", "/api/approvals/*", Reply::json({{"summary", "Close 42"}, {"digest", "d"}}));
    fake.on("POST", "/api/approvals/*/approve", Reply::json({{"outcome", "sent"}}));
    fake.on("POST", "/api/approvals/*/reject", Reply::json({{"outcome", "rejected"}}));
    fake.on("POST", "/api/runs/r1/resume",
            Reply::json({{"status", "completed"}, {"answer", "Closed."}}));
    fake.on("POST", "/api/agents/copilot/playground/sap-confirmations/s1",
            Reply::json({{"reply", "Posted."}, {"status", "done"}}));
  }
};

TEST_F(Items, ATurnShowsItsItemsInOrder) {
  Json approval = {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "a1"}};
  // One field has a title and the other does not, so the second prompt falls back on the field's
  // name, "prio".
  Json form = {{"run_id", "r1"},
               {"kind", "input"},
               {"elicitation",
                {{"server_label", "Jira"},
                 {"fields",
                  {{{"name", "summary"}, {"title", "Summary"}, {"required", true}},
                   {{"name", "prio"}, {"type", "integer"}, {"enum", {1, 2}}}}}}}};
  // The rows use designated initializers, which must follow the order of these members; a member
  // left out takes its default.
  struct Case {
    const char* name;
    // The playground's reply to the message. In the first row six steps go in and four come out,
    // because the guardrail that passed and the "thinking" step show nothing, and 1500 ms becomes
    // "1.5s". In the SAP row the confirmation without an id gets no card.
    Json turn;
    std::deque<std::optional<std::string>> answers = {};
    // When true, the approval row expects a card and a note but no "ask" entry between them.
    std::optional<bool> approve = std::nullopt;
    bool person = true;
    // The whole sequence in describe()'s words; an extra item fails the row just as a missing one
    // does.
    std::vector<std::string> shown;
    // True where something was refused, rejected or left undecided, false once the turn has run to
    // its end.
    bool pending = false;
  } cases[] = {
      {.name = "steps and a reply with its meta",
       .turn = {{"steps",
                 {{{"type", "guardrail"}, {"blocked", true}, {"direction", "input"}},
                  {{"type", "guardrail"}, {"blocked", false}},
                  {{"name", "crm__update_record"},
                   {"arguments", {{"object", "Incident"}, {"id", 42}}},
                   {"status", "ok"}},
                  {{"name", "send_mail"}, {"error", "x"}, {"who", "triage"}, {"sub", true}},
                  {{"name", "get_record"}, {"status", "pending"}},
                  {{"type", "thinking"}, {"name", "hidden"}}}},
                {"reply", "All set."},
                {"model", "m"},
                {"duration_ms", 1500}},
       .shown = {"step held guardrail: guardrails held / your message / ",
                 "step ok tool: change / Incident 42 / done",
                 "step failed tool: triage: send mail /  / failed: the tool returned an error",
                 "step held tool: open /  / held for approval", "reply: All set. (m · 1.5s)"}},
      {.name = "a bare count of steps",
       .turn = {{"steps", 3}},
       .shown = {"hint steps 3", "reply: No answer was returned."}},
      {.name = "a refused turn",
       .turn = {{"skipped", "x"}, {"stopped", "contained"}},
       .shown = {"reply warn: I can't answer right now: Stopped: the agent was paused while "
                 "answering."},
       .pending = true},
      {.name = "your change, rejected at the prompt",
       .turn = {{"waiting", approval}},
       .answers = {"no"},
       .shown = {"card approval mine: Waiting for your approval",
                 "ask yes_no: Approve this change?", "note rejected: Rejected. Nothing was sent.",
                 "reply: Closed. (resumed)"},
       .pending = true},
      {.name = "your change, approved by flag",
       .turn = {{"waiting", approval}},
       .approve = true,
       .shown = {"card approval mine: Waiting for your approval", "note approved: Approved.",
                 "reply: Closed. (resumed)"}},
      {.name = "your change with nobody there",
       .turn = {{"waiting", approval}},
       .person = false,
       .shown = {"card approval mine: Waiting for your approval", "hint undecided"},
       .pending = true},
      {.name = "an approver's change, not watched",
       .turn = {{"waiting", {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "a2"}}}},
       .answers = {"n"},
       .shown = {"card approval: Waiting for an approver",
                 "note info: An approver decides this one in the Approvals queue. The agent goes "
                 "on when they do.",
                 "ask yes_no: Wait here for the decision?", "hint left_waiting r1"},
       .pending = true},
      {.name = "an SAP call confirmed",
       .turn = {{"reply", "ok"}, {"sap_confirmations", {{{"id", "s1"}}, {{"summary", "no id"}}}}},
       .answers = {"y"},
       .shown = {"reply: ok", "card sap: Confirm this SAP call",
                 "ask yes_no: Confirm and send it to SAP?", "reply: Posted."}},
      {.name = "an SAP call with nobody there",
       .turn = {{"reply", "ok"}, {"sap_confirmations", {{{"id", "s1"}}}}},
       .person = false,
       .shown = {"reply: ok", "card sap: Confirm this SAP call", "hint undecided"},
       .pending = true},
      {.name = "a form answered field by field",
       .turn = {{"waiting", form}},
       .answers = {"Broken", "2"},
       .shown = {"card form: Jira asks", "ask field: Summary", "ask field: prio",
                 "reply: Closed. (resumed)"}},
      {.name = "a form with nobody there",
       .turn = {{"waiting", form}},
       .person = false,
       .shown = {"card form: Jira asks", "hint left_for_input r1"},
       .pending = true},
      {.name = "a web form",
       .turn = {{"waiting",
                 {{"run_id", "r1"},
                  {"elicitation",
                   {{"mode", "url"}, {"url", "https://f.test"}, {"host", "f.test"}}}}}},
       .answers = {"y"},
       .shown = {"card form: Copilot needs an answer from you",
                 "note link: Open https://f.test  (f.test)", "ask yes_no: Done there?",
                 "reply: Closed. (resumed)"}},
      {.name = "an account to connect",
       .turn = {{"waiting", {{"run_id", "r1"}, {"kind", "auth"}, {"ref", "Jira"}}}},
       .answers = {""},
       .shown = {"card connect: Connect Jira to go on", "ask proceed: Press Enter once connected",
                 "reply: Closed. (resumed)"}},
  };
  for (const auto& c : cases) {
    // Registers the route again for each row, replacing the previous row's turn.
    fake.on("POST", "/api/agents/copilot/playground", Reply::json(c.turn));
    // The local variable hides the fixture's method of the same name from its own declaration on,
    // so the call needs this->.
    auto chat = this->chat(c.approve);
    chat.answers = c.answers;
    chat.person = c.person;
    chat.send("hi");
    std::vector<std::string> got;
    for (const auto& s : chat.shown) got.push_back(describe(s));
    // The row's name is streamed because the sequences alone do not tell which case failed.
    EXPECT_EQ(got, c.shown) << c.name;
    EXPECT_EQ(chat.pending(), c.pending) << c.name;
  }
}

TEST_F(Items, AFormCardListsItsFields) {
  fake.on(
      "POST", "/api/agents/copilot/playground",
      Reply::json({{"waiting",
                    {{"run_id", "r1"}, {"prompt", "Which queue?"}, {"fields", {"queue", ""}}}}}));
  auto c = chat();
  // With nobody to ask, the fields are not prompted for, yet the card must still list them.
  c.person = false;
  c.send("hi");
  // Throws if nothing was shown or if the first thing is not a card, which fails the test before a
  // wrong reference is used.
  const Card& card = std::get<Card>(std::get<Item>(c.shown.at(0)));
  EXPECT_EQ(card.summary, "Which queue?");
  // A field given as a bare string serves as both name and title, has no type and counts as
  // required. The empty second name is dropped.
  EXPECT_THAT(card.inputs, ElementsAre(FormField{"queue", "queue", "", {}, true}));

  fake.on("POST", "/api/agents/copilot/playground",
          Reply::json({{"waiting",
                        {{"run_id", "r1"},
                         {"elicitation",
                          {{"message", "Details"},
                           {"fields",
                            {{{"name", "prio"},
                              {"title", "Priority"},
                              {"type", "integer"},
                              {"enum", {1, "two"}}},
                             {{"title", "nameless"}}}}}}}}}));
  auto d = chat();
  d.person = false;
  d.send("hi");
  const Card& form = std::get<Card>(std::get<Item>(d.shown.at(0)));
  EXPECT_EQ(form.summary, "Details");
  // Choices become text, so the number 1 is listed as "1". A field described by an object is
  // optional unless it says otherwise, and one without a name is left out, having nothing to be
  // answered under.
  EXPECT_THAT(form.inputs,
              ElementsAre(FormField{"prio", "Priority", "integer", {"1", "two"}, false}));
}

TEST(CardItems, ApprovalAndSapCarryTheirParts) {
  Card mine = make_approval_card({{"summary", "Close it"},
                                  {"tool", "update_record"},
                                  {"server", "crm"},
                                  {"risk", "high"},
                                  {"arguments",
                                   {{"before", {{"state", "open"}, {"note", ""}}},
                                    {"after", {{"state", "closed"}, {"note", "x"}, {"n", 1}}}}}},
                                 true);
  EXPECT_EQ(mine.subject, "update_record on crm");
  EXPECT_EQ(mine.risk, "high");
  EXPECT_EQ(mine.question, "Approve this change?");
  // The flag beside each choice is the answer it stands for: true approves, false rejects.
  EXPECT_THAT(mine.choices, ElementsAre(Choice{"Approve", true}, Choice{"Reject", false}));
  // An old value that is empty, as for note, is treated like one that is absent, as for n: both
  // give nullopt, so no arrow is drawn from nothing.
  EXPECT_THAT(mine.fields, ElementsAre(CardField{"state", "closed", "open", true},
                                       CardField{"note", "x", std::nullopt, true},
                                       CardField{"n", "1", std::nullopt, true}));
  // Without an after map the arguments themselves are the new values, minus before. The old value
  // 0 is kept as "0"; unlike an empty string it does not count as absent.
  Card theirs = make_approval_card({{"arguments", {{"a", 1}, {"before", {{"a", 0}}}}}}, false);
  EXPECT_EQ(theirs.question, "");  // nothing for the user to decide
  EXPECT_TRUE(theirs.choices.empty());
  EXPECT_THAT(theirs.fields, ElementsAre(CardField{"a", "1", "0", true}));

  Card sap = make_sap_card({{"summary", "Post invoice 7"},
                            {"facts", {{"Amount", "120 EUR"}, {"one"}, "x"}},
                            {"acting_as", {{"fsm_as", "ALEX"}}}});
  EXPECT_EQ(sap.question, "Confirm and send it to SAP?");
  // The last flag is false for SAP facts and true for approval fields: a fact is stated, not
  // changed.
  EXPECT_THAT(sap.fields, ElementsAre(CardField{"Amount", "120 EUR", std::nullopt, false}));
  EXPECT_EQ(sap.footnote, "Runs in SAP as ALEX");
}

// Server text reaches an item only once it cannot drive a terminal.
TEST(CardItems, ServerTextIsMadeSafe) {
  // The literal is split after \x07 because a hex escape swallows every hex digit that follows,
  // and the "b" would become part of it. The text holds two escape sequences, a bell and a line
  // end.
  const std::string evil =
      "a\x1b]0;owned\x07"
      "b\x1b[2Jc\r\n";
  auto step = make_step({{"name", evil},
                         {"who", evil},
                         {"sub", true},
                         {"status", evil},
                         {"arguments", {{"object", evil}}}});
  // Stops the test here if no step was made, since the list below dereferences it.
  ASSERT_TRUE(step);
  // The same text serves as key in the arguments and in before, so the two still have to pair up
  // after cleaning; otherwise the field would have no old value to inspect.
  Card card = make_approval_card({{"summary", evil},
                                  {"tool", evil},
                                  {"risk", evil},
                                  {"arguments", {{evil, evil}, {"before", {{evil, evil}}}}}},
                                 true);
  // The facts are built with Json::array because a braced pair starting with a string would be
  // turned into an object.
  Card sap = make_sap_card({{"summary", evil},
                            {"facts", Json::array({Json::array({evil, evil})})},
                            {"acting_as", {{"fsm_as", evil}}}});
  std::vector<std::string> texts = {step->name,
                                    step->tool,
                                    step->who,
                                    step->verb,
                                    step->object,
                                    step->word,
                                    plain_text(step->spans),
                                    card.summary,
                                    card.subject,
                                    card.risk,
                                    card.fields.at(0).label,
                                    card.fields.at(0).value,
                                    *card.fields.at(0).before,
                                    sap.summary,
                                    sap.footnote,
                                    sap.fields.at(0).label,
                                    sap.fields.at(0).value};
  for (const auto& t : texts) {
    // Looks for escape, bell, carriage return and line feed, the control characters that the input
    // contains.
    EXPECT_EQ(t.find_first_of("\x1b\x07\r\n"), std::string::npos) << t;
  }
}

TEST_F(Items, TheStateCanBeReadWhileATurnRuns) {
  std::vector<Reply> turns;
  for (int i = 0; i < 20; ++i) {
    // Each turn brings a new session id, so a reader that mixes two moments would see ids that
    // disagree.
    turns.push_back(Reply::json({{"session", "s-" + std::to_string(i)},
                                 {"reply", "r"},
                                 {"sap_confirmations", {{{"id", "s1"}}}}}));
  }
  fake.script("POST", "/api/agents/copilot/playground", turns);
  // Approval by flag lets the SAP confirmations go through although no answers are queued.
  auto c = chat(true);
  std::atomic<bool> done = false, reading = false;
  // Plain counters are enough: the reader thread alone writes them, and they are read after the
  // join.
  size_t torn = 0, shrunk = 0;
  std::thread reader([&] {
    size_t last_events = 0;
    while (!done) {
      // One snapshot is compared with itself. Separate calls for session and record could differ
      // simply because a turn ended between them.
      ChatState st = c.snapshot();
      reading = true;
      if (st.record["session"] != st.session) ++torn;
      // Events are only ever added, so a later snapshot with fewer of them would mean that it was
      // copied in the middle of a change.
      if (st.record["events"].size() < last_events) ++shrunk;
      last_events = st.record["events"].size();
      (void)c.pending();
      (void)c.session();
    }
  });
  while (!reading) std::this_thread::yield();  // the reader is under way before the turns
  for (int i = 0; i < 20; ++i) c.send("m");
  // Must precede the join, because the reader loops until it sees this.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(shrunk, 0u);
  EXPECT_EQ(c.session(), "s-19");
  EXPECT_EQ(c.record()["events"].size(), 40u);  // a turn and an SAP decision each
}

}  // namespace
}  // namespace zarn::cli
