// The full-screen app through the built binary, in a private tmux server,
// against the fake instance: loading, turns streamed live, the approval card,
// sessions working side by side, a question in a hidden session, resizing and
// quitting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/tmux.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the app while the fake's replies are held open, so that states which normally pass in a
// moment can be checked on screen. A test creates a shared flag, registers a held reply with it,
// sends a message and looks at the working state, then sets the flag to let the turn finish.
// Separate flags let two sessions work at once and end in a chosen order. The remaining tests
// cover the approval card, window sizes and the cases where the full screen never opens.
class App : public AppTest {
 protected:
  // Both chats belong to billing, so triage has no sidebar group until its first message is sent.
  // One title is too long for the sidebar and the other chat has a channel, to show the cut and
  // the "[email]" tag.
  App()
      : AppTest(Json{{"agents",
                      {{{"key", "triage"}, {"name", "Triage Bot"}},
                       {{"key", "billing"}, {"name", "Billing Desk"}}}}},
                Json{{"chats",
                      {{{"id", "c1"},
                        {"agent", "billing"},
                        {"title", "Refund for invoice 7781 and the late fee"},
                        {"updated_at", "2020-01-01T00:00:00Z"}},
                       {{"id", "c2"},
                        {"agent", "billing"},
                        {"title", "From email"},
                        {"channel_name", "email"},
                        {"updated_at", "2020-01-01T00:00:00Z"}}}}}) {}
  // A stream that starts a model and a tool call and holds until `open` is
  // set, then ends with `last`.
  Reply held(std::shared_ptr<std::atomic<bool>> open, std::string last) {
    Reply r;
    r.sse = {event("model", {{"state", "start"}}),
             event("tool", {{"state", "start"}, {"name", "jira.search"}})};
    // Shared so that each copy of the reply sees the same state. Once the ending has been streamed
    // it stays set, so one held reply serves one turn.
    auto sent = std::make_shared<bool>(false);
    r.sse_source = [open, sent, last](std::string& chunk) {
      if (*sent) return false;
      // A line starting with a colon is a comment in an event stream and carries no event. It
      // keeps the stream going while the flag is unset, and the sleep stops this from spinning.
      if (!*open) {
        std::this_thread::sleep_for(20ms);
        chunk = ": wait\n\n";
        return true;
      }
      *sent = true;
      // The tool's end and the closing events leave in one chunk; the next call finds the state
      // set and returns false, which ends the stream.
      chunk = event("tool", {{"state", "end"}, {"name", "jira.search"}, {"ms", 300}}) + last;
      return true;
    };
    return r;
  }
  // The answer is sent twice, as a delta and in the finished turn, and should still read as one
  // answer.
  Reply held_stream(std::shared_ptr<std::atomic<bool>> open, const std::string& answer) {
    return held(
        open,
        event("delta", {{"text", answer}}) +
            event("done",
                  {{"turn", {{"reply", answer}, {"model", "m-1"}, {"conversation", "cv1"}}}}));
  }
};

TEST_F(App, OpensLoadsAndStreamsATurn) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  fake.on("POST", "/api/agents/triage/playground/stream", held_stream(open, "All **done** here."));
  Tmux t(cli, {}, 120, 40);
  std::string s = t.wait_for("2 agents · 2 sessions");
  EXPECT_THAT(s, HasSubstr("✦ oskavel"));
  EXPECT_THAT(s, HasSubstr("tess"));
  EXPECT_THAT(s, HasSubstr("BILLING DESK"));
  EXPECT_THAT(s, HasSubstr("  Refund for invoice 7781 …  "));  // 24 characters and "…"
  EXPECT_THAT(s, HasSubstr("[email]"));
  EXPECT_THAT(s, HasSubstr("A new session with Triage Bot."));
  EXPECT_THAT(s, HasSubstr("Triage Bot ›"));
  t.say("where is my laptop");
  // The tool name "jira.search" appears as this phrase, and stays up because the stream is still
  // held.
  s = t.wait_for("Looking it up in Jira");
  EXPECT_THAT(s, HasSubstr("where is my laptop"));
  EXPECT_THAT(s, HasSubstr("TRIAGE BOT"));  // the session joins the sidebar once sent
  *open = true;
  s = t.wait_for("✦ Triage Bot");
  EXPECT_THAT(t.wait_for("F1 help"), HasSubstr("Triage Bot · m-1 · "));
  s = t.screen();
  // The answer was sent as "All **done** here."; its Markdown marks must not reach the screen.
  EXPECT_THAT(s, HasSubstr("All done here."));
  EXPECT_THAT(s, HasSubstr("👍 Helpful"));
  Json body = fake.last("POST", "/api/agents/triage/playground/stream").json();
  EXPECT_EQ(body["message"], "where is my laptop");
  EXPECT_EQ(fake.last("POST", "/api/agents/triage/playground/stream").header("accept"),
            "text/event-stream");
  // The route without streaming must stay unused, so a turn is not sent a second time that way.
  EXPECT_EQ(fake.count("POST", "/api/agents/triage/playground"), 0u);
  t.quit();
  // After quitting, the terminal must be as it was: back on the normal screen and with the cursor
  // visible.
  EXPECT_EQ(t.flag("alternate_on"), "0");
  EXPECT_EQ(t.flag("cursor_flag"), "1");
}

TEST_F(App, AnApprovalCardIsAnsweredWithItsButton) {
  fake.on("POST", "/api/agents/triage/playground/stream",
          Reply::stream({turn_held_for_approval({{"object", "Incident"}, {"id", "42"}})}));
  // The listed item holds little more than an id. The summary and the digest come from the
  // approval's own route, and the digest is returned with the decision.
  fake.on("GET", "/api/me/needs",
          Reply::json({{"items", {{{"id", "approval:ap1"}, {"kind", "approval"}}}}}));
  fake.on("GET", "/api/approvals/ap1",
          Reply::json({{"id", "ap1"}, {"summary", "Close incident 42"}, {"digest", "d1"}}));
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "approved"}}));
  // Approving does not produce the answer by itself: the run is resumed afterwards, and this reply
  // supplies "Closed it."
  fake.on("POST", "/api/runs/r1/resume",
          Reply::json({{"status", "completed"}, {"answer", "Closed it."}}));
  Tmux t(cli, {}, 120, 40);
  t.wait_for("2 agents");
  t.say("close incident 42");
  std::string s = t.wait_for("Reject with a reason");
  EXPECT_THAT(s, HasSubstr("⏸ change Incident 42"));
  EXPECT_THAT(s, HasSubstr("Approve this change?"));
  EXPECT_THAT(s, HasSubstr("Needs you: 1"));
  t.say("more");  // Enter: the focus is on Approve
  s = t.wait_for("Closed it.");
  EXPECT_THAT(s, HasSubstr("Approved."));
  EXPECT_THAT(s, Not(HasSubstr("Reject with a reason")));
  EXPECT_EQ(fake.last("POST", "/api/approvals/ap1/approve").json()["digest"], "d1");
  t.quit();
}

TEST_F(App, TwoSessionsWorkAtOnceAndAHiddenQuestionRaisesItsToast) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  fake.on("POST", "/api/agents/triage/playground/stream", held_stream(open, "Triage answer."));
  auto ask = std::make_shared<std::atomic<bool>>(false);
  // This turn ends in a request for input instead of a reply, so the session waits on the user
  // once its flag is set.
  fake.on("POST", "/api/agents/billing/playground/stream",
          held(ask, event("done", {{"turn",
                                    {{"waiting",
                                      {{"kind", "input"},
                                       {"run_id", "r9"},
                                       {"prompt", "Which invoice?"},
                                       {"fields", {"invoice"}}}}}}})));
  Tmux t(cli, {}, 120, 40);
  t.wait_for("2 agents");
  t.say("first question");
  t.wait_for("Looking it up in Jira");
  // A prefix of the agent's key is enough, and the text after it becomes the first message of the
  // new session.
  t.say("@bill refund please");
  std::string s = t.wait_for("A new session with Billing Desk.");
  EXPECT_THAT(s, HasSubstr("refund please"));
  // Both work at once; back to triage from the sidebar.
  t.click("first question  now");
  // The other session's notice going away is the sign that the click has switched sessions.
  s = t.wait_for("A new session with Billing Desk.", false);
  EXPECT_THAT(s, HasSubstr("Looking it up in Jira"));
  *ask = true;  // billing now asks, out of sight
  s = t.wait_for("needs you in");
  EXPECT_THAT(s, HasSubstr("Billing Desk needs you in refund please."));
  EXPECT_THAT(s, HasSubstr("Looking it up in Jira"));  // the shown session's line stays
  // The sidebar marks the waiting session too, so the question can still be found without the
  // toast.
  s = t.wait_for("! refund please");
  *open = true;
  t.wait_for("Triage answer.");
  t.quit();
  // Quitting released the question without an answer: nothing more was sent.
  EXPECT_EQ(fake.count("POST", "/api/runs/r9/resume"), 0u);
}

TEST_F(App, NarrowWindowsHideTheSidebarUntilItIsToggled) {
  Tmux t(cli, {}, 80, 24);
  std::string s = t.wait_for("A new session with Triage Bot");
  EXPECT_THAT(s, Not(HasSubstr("Search sessions")));
  // Widening the window brings the sidebar back by itself; after Ctrl+B hides it, the later resize
  // to 100 columns must not.
  t.tmux("resize-window -x 120 -y 40");
  t.wait_for("Search sessions");
  t.keys("C-b");
  t.wait_for("Search sessions", false);
  t.tmux("resize-window -x 100 -y 30");
  // Something that stays absent cannot be waited for, so the app gets a fixed time to redraw.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(t.screen(), Not(HasSubstr("Search sessions")));
  t.quit();
}

TEST_F(App, WithoutAnAppTerminalTheLineChatStandsIn) {
  // Each pair is a prompt to wait for and the keys to answer it with. The bare newline takes the
  // default, agent 1, and Ctrl+D at the chat prompt ends the program with status 0.
  auto r = cli.run_pty({}, {{"Which agent? [1]", "\n"}, {"you ›", "\x04"}}, {{"TERM", "dumb"}});
  EXPECT_THAT(r.out, HasSubstr("Chatting with Triage Bot."));
  EXPECT_EQ(r.status, 0) << r;
}

TEST_F(App, MeFailingEndsBeforeTheScreenOpens) {
  // A refused sign-in must end the program with status 3 and leave its message readable in the
  // pane.
  fake.on("GET", "/api/me", Reply::error(401, "bad token"));
  Tmux t(cli, {"chat"}, 200, 40);
  std::string s = t.wait_for("EXITED 3");
  EXPECT_THAT(s, HasSubstr(". Sign in first: zarn login"));
}

}  // namespace
}  // namespace zarn::testing
