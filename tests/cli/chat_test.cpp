// `zarn chat` and `zarn sessions` through the built binary against a fake instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Terminal runs take this so that prompts and replies can be matched as plain text. With colour
// on, a reset code sits between the agent's name and its reply, so a search for "Copilot › Filed."
// would not match.
const std::map<std::string, std::string> PLAIN = {{"NO_COLOR", "1"}};
// A terminal the full-screen app cannot use: the line chat stands in for it.
const std::map<std::string, std::string> DUMB = {{"NO_COLOR", "1"}, {"TERM", "dumb"}};

// Each test registers the fake instance's answers, runs the built program against it, and then
// checks what was printed, the exit status and the requests the fake recorded. The statuses
// checked here are 0 for a finished turn, 1 for a failed request, 2 for wrong usage, 4 for
// something not found and 5 for a turn that is skipped, declined or left waiting. Registering a
// route again replaces its answer, and recorded requests add up over the runs of one test until
// clear_received is called.
class Chat : public ::testing::Test {
 protected:
  // The token "tok" set here is what the first test expects back as "Bearer tok". The default list
  // has two agents, one of them paused, so `zarn chat` without a name has a choice to make; tests
  // that need a single agent call agents() again.
  void SetUp() override {
    cli.point_at(fake.url(), "tok");
    agents({{{"key", "copilot"}, {"name", "Copilot"}, {"about", "helps with tickets"}},
            {{"key", "hr-bot"}, {"name", "People"}, {"about", "HR questions"}, {"paused", true}}});
  }
  void agents(const Json& list) {
    fake.on("GET", "/api/agents/chat", Reply::json({{"agents", list}}));
  }
  // Answers only copilot's route, and gives the same answer to each turn until it is called again.
  // A test that talks to another agent has to register that agent's route itself.
  void turn(const Json& answer) {
    fake.on("POST", "/api/agents/copilot/playground", Reply::json(answer));
  }
  // The approval ap1 on run r1, the user's own when `mine`.
  void approval(bool mine) {
    // The list always holds an entry for some other approval, so the program has to look for the
    // id "approval:ap1"; a list that merely isn't empty must not make the change the user's own.
    Json items = Json::array();
    items.push_back({{"id", "approval:other"}});
    if (mine) items.push_back({{"id", "approval:ap1"}, {"kind", "approval"}});
    fake.on("GET", "/api/me/needs", Reply::json({{"items", items}}));
    // The three arguments cover the three ways a change is drawn: `state` has an old and a new
    // value, `note` had an empty old value, and `tags` is missing from `before` and is not a plain
    // string.
    fake.on("GET", "/api/approvals/ap1",
            Reply::json(
                {{"id", "ap1"},
                 {"summary", "Close incident 42"},
                 {"tool", "update_record"},
                 {"server", "crm"},
                 {"digest", "d-1"},
                 {"arguments",
                  {{"before", {{"state", "open"}, {"note", ""}}},
                   {"after", {{"state", "closed"}, {"note", "done"}, {"tags", {"a", "b"}}}}}}}));
    // Ties the pieces together: the turn stops on run r1 and names ap1 as the approval it waits
    // for. The approve, reject and resume routes are not registered here, so a test that expects a
    // decision adds them after this call.
    turn({{"session", "srv-1"},
          {"steps", Json::array()},
          {"waiting", {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "ap1"}, {"prompt", "p"}}}});
  }
  // Declared before `cli` so that it is constructed first and destroyed last.
  FakeInstance fake;
  CliEnv cli;
};

// ---- one-shot turns ------------------------------------------------------------------

TEST_F(Chat, OneTurnShowsStepsReplyAndMeta) {
  // Eight entries give five printed lines. The guardrail that blocked nothing, the "thinking"
  // entry and the bare string are passed over. The others mix the accepted spellings: the tool's
  // name under `name` or `tool`, and its arguments under `arguments` or `args`.
  turn({{"session", "srv-9"},
        {"steps",
         {{{"type", "guardrail"}, {"blocked", false}},
          {{"type", "guardrail"}, {"blocked", true}, {"direction", "input"}},
          {{"type", "tool"},
           {"name", "crm__update_record"},
           {"arguments", {{"object", "Incident"}, {"id", 42}}},
           {"status", "ok"}},
          {{"name", "query"},
           {"args",
            {{"table", "incident"},
             {"id", "x"},
             {"filters", {{{"field", "priority"}, {"op", "in"}, {"value", {1, 2}}}}},
             {"group_by", "assignee"}}},
           {"result", "[1, 2, 3]"}},
          {{"tool", "search_knowledge"}, {"args", {{"query", "refunds"}}}, {"status", "pending"}},
          {{"name", "send_mail_now"}, {"error", "boom"}, {"who", "triage"}, {"sub", true}},
          {{"type", "thinking"}, {"name", "hidden"}},
          "not a step"}},
        {"reply", "All set."},
        {"model", "gpt-x"},
        {"duration_ms", 2400}});
  auto r = cli.run({"chat", "copilot", "close", " it "});
  ASSERT_EQ(r.status, 0) << r;
  // How the lines come about: the filter value [1, 2] is joined as "1|2", the result text "[1, 2,
  // 3]" is counted as 3 records, and 2400 ms becomes 2.4s. The error text "boom" is not shown,
  // only that the tool failed. The sub-agent's step is prefixed with its `who`.
  EXPECT_EQ(r.out,
            "  ● guardrails held your message\n"
            "  ● change Incident 42  → done\n"
            "  ● look up incident · priority in 1|2, per assignee  → 3 records\n"
            "  ● read policy “refunds”  → held for approval\n"
            "  ● triage: send mail now  → failed: the tool returned an error\n"
            "\n"
            "Copilot › All set.\n"
            "  gpt-x · 2.4s\n");
  Json body = fake.last("POST", "/api/agents/copilot/playground").json();
  EXPECT_EQ(body["message"], "close  it");  // words joined by single spaces, then trimmed
  // The id is made by the program, because the server's own "srv-9" only arrives with the answer
  // to this request.
  EXPECT_TRUE(std::regex_match(body["session"].get<std::string>(), std::regex("cli-[0-9a-f]{24}")))
      << body;
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").header("authorization"),
            "Bearer tok");
}

TEST_F(Chat, ColoursFollowTheTerminalRules) {
  // `run_with_env` gives no terminal, so the colour comes from ZARN_FORCE_COLOR alone. A denied
  // step gets a yellow dot and a dim outcome.
  turn({{"steps", {{{"name", "get_record"}, {"status", "denied"}}}}, {"reply", "no"}});
  auto r = cli.run_with_env({"chat", "copilot", "hi"}, {{"ZARN_FORCE_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  \x1b[33m●\x1b[0m open  \x1b[2m→ refused\x1b[0m\n"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[36mCopilot ›\x1b[0m no\n"));
}

TEST_F(Chat, StepCountAndEmptyReply) {
  // `steps` may be a bare number instead of a list, in which case only the count is printed. The
  // missing reply gets a fixed sentence and still exits 0, and without a model or a duration there
  // is no line below it.
  turn({{"steps", 1}});
  auto r = cli.run({"chat", "copilot", "hi"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "  ● 1 step\n\nCopilot › No answer was returned.\n");
}

TEST_F(Chat, ServerTextCannotDriveTheTerminal) {
  // The reply carries a sequence that sets the window title, ended by a bell, and one that clears
  // the screen; the model name carries one that moves the cursor up. The model is printed on a
  // line of its own, so it needs the same filtering as the reply.
  turn({{"reply", "ok\x1b]0;owned\x07 \x1b[2J done"}, {"model", "m\x1b[1A"}});
  auto r = cli.run({"chat", "copilot", "hi"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(r.out, Not(HasSubstr("\x07")));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[1A")));
}

TEST_F(Chat, SkippedTurnIsPendingAndIgnoresSap) {
  // `stopped` takes precedence over `skipped`: the text printed is the one for "contained", and
  // "budget" does not appear. Even with --yes, the confirmation that came with a skipped turn must
  // not be posted.
  turn({{"skipped", "budget"},
        {"stopped", "contained"},
        {"sap_confirmations", {{{"id", "s1"}, {"summary", "post it"}}}}});
  auto r = cli.run({"chat", "copilot", "hi", "--yes"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(r.out,
            "\nCopilot › I can't answer right now: Stopped: the agent was paused while "
            "answering.\n");
  EXPECT_EQ(fake.count("POST", "/api/agents/copilot/playground/sap-confirmations/*"), 0u);

  // Without `stopped`, the `skipped` text itself is printed as the reason.
  turn({{"skipped", "over budget"}});
  r = cli.run({"chat", "copilot", "hi"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("I can't answer right now: over budget"));
}

TEST_F(Chat, UnknownAgentIsTriedAndNotFound) {
  // The agent list does not contain "ghost", yet the turn is still posted once. The not-found
  // error therefore follows from the request, not from the list.
  auto r = cli.run({"chat", "ghost", "hi"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no agent 'ghost' you may chat with\n");
  EXPECT_EQ(fake.count("POST", "/api/agents/ghost/playground"), 1u);
}

TEST_F(Chat, AgentMatchingPrefersKeyThenNameIgnoringCase) {
  // "copilot" fits the first agent by name and the second by key. The key wins although it comes
  // later in the list, so the reply is "k" from the agent named x. The request path uses the key
  // as the server spells it, COPILOT, not as it was typed.
  agents({{{"key", "people"}, {"name", "Copilot"}}, {{"key", "COPILOT"}, {"name", "x"}}});
  fake.on("POST", "/api/agents/COPILOT/playground", Reply::json({{"reply", "k"}}));
  fake.on("POST", "/api/agents/people/playground", Reply::json({{"reply", "n"}}));
  EXPECT_THAT(cli.run({"chat", "copilot", "hi"}).out, HasSubstr("x › k"));
  EXPECT_THAT(cli.run({"chat", "PEOPLE", "hi"}).out, HasSubstr("Copilot › n"));
  // With no key left that fits, the name decides, and the turn goes to the agent's key "people".
  agents({{{"key", "people"}, {"name", "Copilot"}}});
  EXPECT_THAT(cli.run({"chat", "copilot", "hi"}).out, HasSubstr("Copilot › n"));
}

TEST_F(Chat, MessageFromStandardInput) {
  turn({{"reply", "ok"}});
  // A message of "-" means the text is read from standard input. It is trimmed at both ends, so
  // the two leading spaces and the blank line after the text are not sent.
  auto r = cli.run({"chat", "copilot", "-"}, "  from a file\n\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["message"], "from a file");
}

// These are refused before a turn is sent, which the count after the loop checks. The bare `chat`
// fails because there are two agents and no terminal to ask on; with a single agent it would start
// chatting, as ReplSurvivesAFailedTurnAndQuits shows. The paused agent counts as a choice too.
TEST_F(Chat, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"chat", "--resume", "c1"},
       2,
       "zarn: error: name the agent the chat is with: zarn chat AGENT --resume ID\n"},
      {{"chat", "copilot", "--json"},
       2,
       "zarn: error: --json needs a message: zarn chat AGENT \"message\" --json\n"},
      {{"chat", "copilot", "-o", "yaml"},
       2,
       "zarn: error: --json needs a message: zarn chat AGENT \"message\" --json\n"},
      {{"chat"},
       2,
       "zarn: error: name the agent: zarn chat AGENT (zarn chat --agents lists them)\n"},
  };
  for (const auto& c : cases) {
    auto r = cli.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
  EXPECT_EQ(fake.count("POST", "/api/agents/copilot/playground"), 0u);
  auto both = cli.run({"chat", "copilot", "hi", "--yes", "--no"});
  EXPECT_EQ(both.status, 2) << both;
}

TEST_F(Chat, NoAgentsOnTheInstance) {
  // An instance with no agents counts as not found, status 4, unlike the status 2 for not naming
  // one of several.
  agents(Json::array());
  auto r = cli.run({"chat"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: there are no agents you may chat with on this instance\n");
}

// ---- approvals -------------------------------------------------------------------------

TEST_F(Chat, ApprovingYourOwnChangeResumesTheRun) {
  // The whole path of a change the user may decide: the turn reports a wait, the list of needs
  // shows it is the user's, the approval supplies the card and its digest, the decision is posted,
  // and only then is the run resumed for its answer.
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  fake.on("POST", "/api/runs/r1/resume",
          Reply::json({{"status", "completed"}, {"answer", "Closed it."}, {"model", "m1"}}));
  auto r = cli.run({"chat", "copilot", "close 42", "--yes"});
  ASSERT_EQ(r.status, 0) << r;
  // The card shows the approval's summary, not the wait's prompt "p". An old value is drawn only
  // where there is one: `state` gets an arrow, while `note`, whose old value is empty, and the new
  // `tags` show just the new value.
  EXPECT_EQ(r.out,
            "\n"
            "  Waiting for your approval\n"
            "  Close incident 42\n"
            "  update_record on crm\n"
            "    state: open → closed\n"
            "    note: done\n"
            "    tags: [\"a\", \"b\"]\n"
            "  Approved.\n"
            "\n"
            "Copilot › Closed it.\n"
            "  m1 · resumed\n");
  // The digest read with the approval goes back with the decision, so the decision names the
  // content that was shown.
  EXPECT_EQ(fake.last("POST", "/api/approvals/ap1/approve").json(),
            Json({{"digest", "d-1"}, {"reason", ""}}));
  // Compared as raw text: after an approval the resume has to send `answer` as an explicit null,
  // not leave it out.
  EXPECT_EQ(fake.last("POST", "/api/runs/r1/resume").body, "{\"answer\":null}");
}

TEST_F(Chat, CardColoursFollowTheTerminalRules) {
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  // The run says it is waiting but does not say for what, so there is no next wait to handle. The
  // chat ends with the status as its reason and exits 5.
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "waiting"}}));
  auto r = cli.run_with_env({"chat", "copilot", "close 42", "--yes"}, {{"ZARN_FORCE_COLOR", "1"}});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(r.out,
            "\n"
            "\x1b[33m  Waiting for your approval\x1b[0m\n"
            "  Close incident 42\n"
            "\x1b[2m  update_record on crm\x1b[0m\n"
            "    state: \x1b[31mopen\x1b[0m → \x1b[32mclosed\x1b[0m\n"
            "    note: \x1b[32mdone\x1b[0m\n"
            "    tags: \x1b[32m[\"a\", \"b\"]\x1b[0m\n"
            "\x1b[32m  Approved.\x1b[0m\n"
            "\n"
            "\x1b[36mCopilot ›\x1b[0m \x1b[33mI can't go on: waiting\x1b[0m\n");
}

TEST_F(Chat, RejectingWithNoAndARefusedApproval) {
  // A rejection still resumes the run, so that the agent can finish. The run then reports
  // "cancelled", which gives status 5.
  approval(true);
  fake.on("POST", "/api/approvals/ap1/reject", Reply::json({{"outcome", "rejected"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "cancelled"}}));
  auto r = cli.run({"chat", "copilot", "close 42", "-n"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("  Rejected. Nothing was sent.\n"));
  EXPECT_THAT(r.out, HasSubstr("Copilot › I can't go on: cancelled\n"));
  EXPECT_EQ(fake.last("POST", "/api/approvals/ap1/reject").json(),
            Json({{"digest", "d-1"}, {"reason", ""}}));

  // Here the approval is accepted but its outcome is "refused". The run is resumed all the same,
  // and since it completes, the status is 0. With neither an answer nor a model in the resume, the
  // output falls back to "Done." and a bare "resumed".
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "refused"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "completed"}}));
  r = cli.run({"chat", "copilot", "close 42", "-y"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Approved, but it was not sent: a check refused it.\n"));
  EXPECT_THAT(r.out, HasSubstr("Copilot › Done.\n  resumed\n"));
}

TEST_F(Chat, YourChangeWithNobodyThereIsLeftWaiting) {
  // With no flag and no terminal there is nobody to ask, so nothing may be decided by default. The
  // counts cover the whole approvals and runs trees, which proves that neither a decision nor a
  // resume was sent.
  approval(true);
  auto r = cli.run({"chat", "copilot", "close 42"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out,
              HasSubstr("  Left waiting: run with --yes or --no to decide without a prompt.\n"));
  EXPECT_EQ(fake.count("POST", "/api/approvals/**"), 0u);
  EXPECT_EQ(fake.count("POST", "/api/runs/**"), 0u);
}

TEST_F(Chat, AnApproversChangeIsLeftWaitingEvenWithYes) {
  // --yes only stands for the user's own decisions. When the approval is not among the user's
  // needs, the flag must not post anything, and the run stays waiting.
  approval(false);
  auto r = cli.run({"chat", "copilot", "close 42", "--yes"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("  Waiting for an approver\n  Close incident 42\n"));
  EXPECT_THAT(r.out, HasSubstr("  An approver decides this one in the Approvals queue. The agent "
                               "goes on when they do.\n  Left waiting: run r1\n"));
  EXPECT_EQ(fake.count("POST", "/api/approvals/**"), 0u);
}

TEST_F(Chat, NeedsEntryWithoutApprovalStillCountsAsYours) {
  // The entry has no `kind`, so the id alone makes the change the user's. Reading the approval
  // fails with 500, and the card falls back to the wait's prompt. The decision is still posted,
  // with an empty digest, as no digest was read.
  fake.on("GET", "/api/me/needs", Reply::json({{"items", {{{"id", "approval:ap1"}}}}}));
  fake.on("GET", "/api/approvals/ap1", Reply::error(500, "down"));
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "completed"}}));
  turn({{"waiting",
         {{"run_id", "r1"}, {"kind", "approval"}, {"ref", "ap1"}, {"prompt", "Send it"}}}});
  auto r = cli.run({"chat", "copilot", "x", "--yes"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Waiting for your approval\n  Send it\n  Approved.\n"));
  EXPECT_EQ(fake.last("POST", "/api/approvals/ap1/approve").json()["digest"], "");
}

TEST_F(Chat, ResumeConflictAfterADecisionReadsTheChat) {
  // A 409 right after a decision is not treated as a failure. The program reads the chat instead,
  // under the session "srv-1" that the turn returned, and takes the assistant's message there as
  // the answer.
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::error(409, "already running"));
  fake.on("GET", "/api/agents/copilot/chats/srv-1",
          Reply::json({{"messages",
                        {{{"role", "user"}, {"content", "close 42"}},
                         {{"role", "assistant"}, {"content", "It is closed."}}}}}));
  auto r = cli.run({"chat", "copilot", "close 42", "--yes", "--json"});
  ASSERT_EQ(r.status, 0) << r;
  Json rec = Json::parse(r.out);
  EXPECT_EQ(rec["agent"], "copilot");
  EXPECT_EQ(rec["session"], "srv-1");
  ASSERT_EQ(rec["events"].size(), 3u) << rec;
  EXPECT_EQ(rec["events"][0]["kind"], "turn");
  EXPECT_EQ(rec["events"][0]["session"], "srv-1");
  EXPECT_EQ(rec["events"][1]["kind"], "decision");
  EXPECT_EQ(rec["events"][1]["approval"], "ap1");
  EXPECT_EQ(rec["events"][1]["decision"], "approve");
  EXPECT_EQ(rec["events"][1]["outcome"], "sent");
  // `ordered_json` compares members in order, so this expected value has to list its keys
  // alphabetically, as the program prints them. The other events compared whole in these tests are
  // written the same way.
  EXPECT_EQ(rec["events"][2], Json({{"answer", "It is closed."}, {"kind", "resumed"}}));
  // JSON output sorts keys.
  EXPECT_LT(r.out.find("\"agent\""), r.out.find("\"events\""));
}

TEST_F(Chat, ResumeFailures) {
  // The approval succeeds in each of the first four runs, so what is tested is a resume that fails
  // after the decision is already made. A 410 is reported as an expired wait with status 5, not as
  // an error.
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  fake.on("POST", "/api/runs/r1/resume", Reply::error(410, "gone"));
  auto r = cli.run({"chat", "copilot", "close 42", "--yes"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("  This wait has expired. Ask again.\n"));

  // Every other failure status is the resume's own error, a refused credential included.
  for (int status : {500, 401, 403}) {
    fake.on("POST", "/api/runs/r1/resume", Reply::error(status, "boom"));
    r = cli.run({"chat", "copilot", "close 42", "--yes"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err,
              "zarn: error: resuming run r1 failed (" + std::to_string(status) + "): boom\n");
  }

  // 409 without a decision just posted is an ordinary failure.
  turn({{"waiting", {{"run_id", "r2"}, {"kind", "input"}, {"prompt", "Which?"}}}});
  fake.on("POST", "/api/runs/r2/resume", Reply::error(409, "busy"));
  r = cli.run({"chat", "copilot", "x", "--no"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "zarn: error: resuming run r2 failed (409): busy\n");
  EXPECT_EQ(fake.last("POST", "/api/runs/r2/resume").body, "{\"answer\":{}}");
}

TEST_F(Chat, ResumedRunWaitingAgainGoesToTheNextWait) {
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  // The resume's answer brings a new wait without a run id. The program keeps r1 from the first
  // wait, as the last event shows. An authorisation wait cannot be settled by --yes, so it is left
  // and the status is 5.
  fake.on("POST", "/api/runs/r1/resume",
          Reply::json({{"status", "waiting"}, {"waiting", {{"kind", "auth"}, {"ref", "Jira"}}}}));
  auto r = cli.run({"chat", "copilot", "x", "--yes", "--json"});
  EXPECT_EQ(r.status, 5) << r;
  Json rec = Json::parse(r.out);
  EXPECT_EQ(rec["events"].back(), Json({{"kind", "auth"}, {"run_id", "r1"}}));
}

// ---- SAP confirmations --------------------------------------------------------------

TEST_F(Chat, SapConfirmations) {
  // The fact with one element is not a label and value pair, and the second confirmation has no
  // id; both are left out. The turn returns no session, so the confirmation is posted under the id
  // the program made, starting with "cli-".
  turn({{"reply", "Ready to post."},
        {"sap_confirmations",
         {{{"id", "s1"},
           {"summary", "Post invoice 7"},
           {"facts", {{"Amount", "120 EUR"}, {"bad"}}},
           {"acting_as", {{"fsm_as", "JDOE"}}}},
          {{"summary", "no id"}}}}});
  fake.on("POST", "/api/agents/copilot/playground/sap-confirmations/s1",
          Reply::json({{"status", "posted"}}));
  auto r = cli.run({"chat", "copilot", "post it", "--yes"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\n  Confirm this SAP call\n  Post invoice 7\n    Amount: 120 EUR\n"
                               "  Runs in SAP as JDOE\n\nCopilot › posted\n"));
  Json body = fake.last("POST", "/api/agents/copilot/playground/sap-confirmations/s1").json();
  EXPECT_EQ(body["action"], "confirm");
  EXPECT_TRUE(body["session"].get<std::string>().rfind("cli-", 0) == 0);

  // A refusal is sent to the server as "cancel" rather than just dropped, and the command exits 5.
  r = cli.run({"chat", "copilot", "post it", "--no"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(
      fake.last("POST", "/api/agents/copilot/playground/sap-confirmations/s1").json()["action"],
      "cancel");

  // Counted beforehand because the two earlier runs have already posted to this route. With no
  // flag and no terminal the number must not change, and the record shows the open question as a
  // null decision.
  size_t before = fake.count("POST", "/api/agents/copilot/playground/sap-confirmations/s1");
  r = cli.run({"chat", "copilot", "post it", "--json"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(fake.count("POST", "/api/agents/copilot/playground/sap-confirmations/s1"), before);
  Json rec = Json::parse(r.out);
  EXPECT_EQ(rec["events"].back(), Json({{"decision", nullptr}, {"id", "s1"}, {"kind", "sap"}}));
}

// ---- waits on a terminal -----------------------------------------------------------------

TEST_F(Chat, FormFieldsAreAskedAndTyped) {
  // The label is the title if there is one, else the name; required fields are marked "(needed)"
  // and choices are listed. The last field has no name to send its value under, so it is not
  // asked.
  turn({{"waiting",
         {{"run_id", "r5"},
          {"kind", "input"},
          {"elicitation",
           {{"server_label", "Jira"},
            {"message", "A few details"},
            {"fields",
             {{{"name", "urgent"}, {"type", "boolean"}},
              {{"name", "hours"}, {"title", "Hours spent"}, {"type", "number"}},
              {{"name", "count"}, {"type", "integer"}, {"required", true}},
              {{"name", "team"}, {"enum", {"red", "blue"}}},
              {{"name", "note"}},
              {{"title", "nameless"}}}}}}}}});
  fake.on("POST", "/api/runs/r5/resume",
          Reply::json({{"status", "completed"}, {"answer", "Filed."}}));
  // Each pair is the text to wait for and what is then typed, where "\r" is Enter. Typed answers
  // become JSON values: "YES" is true, "1.5" a number and " blue " is trimmed. "many" is not an
  // integer and the note is empty, so both are left out of `content`, even though `count` is
  // marked as needed.
  auto r = cli.run_pty({"chat", "copilot", "file it"},
                       {{"urgent: ", "YES\r"},
                        {"Hours spent: ", "1.5\r"},
                        {"count (needed): ", "many\r"},
                        {"team (red | blue): ", " blue \r"},
                        {"note: ", "\r"}},
                       PLAIN);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Jira asks\n  A few details\n"));
  EXPECT_THAT(r.out, HasSubstr("Copilot › Filed."));
  EXPECT_EQ(fake.last("POST", "/api/runs/r5/resume").json(),
            Json({{"answer",
                   {{"action", "accept"},
                    {"content", {{"urgent", true}, {"hours", 1.5}, {"team", "blue"}}}}}}));
}

TEST_F(Chat, FieldsWithoutAFormAndEndOfInput) {
  // Fields given as plain strings are asked as needed. Unlike a form, the answer has no action or
  // content around it, and an empty reply is kept: `why` is sent as "".
  turn({{"waiting",
         {{"run_id", "r6"},
          {"kind", "question"},
          {"prompt", "Which queue?"},
          {"fields", {"queue", "why"}}}}});
  fake.on("POST", "/api/runs/r6/resume", Reply::json({{"status", "completed"}}));
  auto r = cli.run_pty({"chat", "copilot", "route it"},
                       {{"queue (needed): ", "L2\r"}, {"why (needed): ", "\r"}}, PLAIN);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Copilot needs an answer from you\n  Which queue?\n"));
  EXPECT_EQ(fake.last("POST", "/api/runs/r6/resume").json(),
            Json({{"answer", {{"queue", "L2"}, {"why", ""}}}}));

  // Ctrl-D at the first field ends the questions. The run is still resumed, with an empty answer,
  // but the command exits 5 although the run reports "completed".
  r = cli.run_pty({"chat", "copilot", "route it"}, {{"queue (needed): ", "\x04"}}, PLAIN);
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(fake.last("POST", "/api/runs/r6/resume").json(), Json({{"answer", Json::object()}}));
}

TEST_F(Chat, InputWaitFlagsAndNobodyThere) {
  // With a form, --no is sent as the action "decline", where a wait without a form gets an empty
  // object.
  turn(
      {{"waiting", {{"run_id", "r7"}, {"kind", "input"}, {"elicitation", {{"message", "Pick"}}}}}});
  fake.on("POST", "/api/runs/r7/resume", Reply::json({{"status", "declined"}}));
  auto r = cli.run({"chat", "copilot", "x", "--no"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(fake.last("POST", "/api/runs/r7/resume").json(),
            Json({{"answer", {{"action", "decline"}}}}));
  // Clears the request from the --no run so that the count after the loop covers only these two
  // runs. --yes cannot fill in a form, so it leaves the run waiting just as having no flag does.
  fake.clear_received();
  for (auto args : {std::vector<std::string>{"chat", "copilot", "x", "--yes"},
                    std::vector<std::string>{"chat", "copilot", "x"}}) {
    r = cli.run(args);
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_THAT(r.out, HasSubstr("  Left waiting: answer it in a chat with a prompt, run r7\n"));
  }
  EXPECT_EQ(fake.count("POST", "/api/runs/r7/resume"), 0u);
}

TEST_F(Chat, UrlModeForm) {
  // In url mode the user fills in the form elsewhere, so the answer is only an action, with no
  // `content`. "y" accepts; another reply, such as "later", declines instead of asking again.
  turn({{"waiting",
         {{"run_id", "r8"},
          {"kind", "input"},
          {"elicitation", {{"mode", "url"}, {"url", "https://x.test/f"}, {"host", "x.test"}}}}}});
  fake.on("POST", "/api/runs/r8/resume", Reply::json({{"status", "completed"}}));
  auto r = cli.run_pty({"chat", "copilot", "x"}, {{"Done there? [y/N] ", "y\r"}}, PLAIN);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Open https://x.test/f  (x.test)\n"));
  EXPECT_EQ(fake.last("POST", "/api/runs/r8/resume").json(),
            Json({{"answer", {{"action", "accept"}}}}));
  r = cli.run_pty({"chat", "copilot", "x"}, {{"Done there? [y/N] ", "later\r"}}, PLAIN);
  EXPECT_EQ(fake.last("POST", "/api/runs/r8/resume").json(),
            Json({{"answer", {{"action", "decline"}}}}));
}

TEST_F(Chat, AuthorisationWait) {
  // Enter says the connection is made and resumes the run with a null answer, as there is nothing
  // to pass on.
  turn({{"waiting",
         {{"run_id", "r9"},
          {"kind", "auth"},
          {"ref", "Jira"},
          {"authorize_url", "https://auth.test/go"}}}});
  fake.on("POST", "/api/runs/r9/resume", Reply::json({{"status", "completed"}, {"answer", "In."}}));
  auto r = cli.run_pty({"chat", "copilot", "x"},
                       {{"Press Enter once connected (Ctrl-D leaves it waiting) ", "\r"}}, PLAIN);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Connect Jira to go on\n  Open https://auth.test/go\n"));
  EXPECT_EQ(fake.last("POST", "/api/runs/r9/resume").json(), Json({{"answer", nullptr}}));

  // Neither Ctrl-D nor a run without a terminal may resume here. Clearing first lets the one count
  // at the end cover both.
  fake.clear_received();
  r = cli.run_pty({"chat", "copilot", "x"}, {{"(Ctrl-D leaves it waiting) ", "\x04"}}, PLAIN);
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("  Left waiting: run r9\n"));
  r = cli.run({"chat", "copilot", "x"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(fake.count("POST", "/api/runs/r9/resume"), 0u);
}

TEST_F(Chat, DecidingAtThePrompt) {
  // The typed answer is trimmed and its case ignored, so " Yes " approves. Ctrl-D decides against
  // the change here, whereas at an authorisation wait it leaves the run as it is. The reject route
  // answers with an empty reply, so the program has to manage without an outcome.
  approval(true);
  fake.on("POST", "/api/approvals/ap1/approve", Reply::json({{"outcome", "sent"}}));
  fake.on("POST", "/api/approvals/ap1/reject", Reply::json({}));
  fake.on("POST", "/api/runs/r1/resume", Reply::json({{"status", "completed"}}));
  auto r =
      cli.run_pty({"chat", "copilot", "x"}, {{"  Approve this change? [y/N] ", " Yes \r"}}, PLAIN);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.count("POST", "/api/approvals/ap1/approve"), 1u);
  // Ctrl-D at the question rejects the change.
  r = cli.run_pty({"chat", "copilot", "x"}, {{"Approve this change? [y/N] ", "\x04"}}, PLAIN);
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(fake.count("POST", "/api/approvals/ap1/reject"), 1u);
}

TEST_F(Chat, NotWaitingForAnApprover) {
  // Answering "n" must end the command at once: the run's checkpoint is not read even one time.
  approval(false);
  auto r =
      cli.run_pty({"chat", "copilot", "x"}, {{"Wait here for the decision? [y/N] ", "n\r"}}, PLAIN);
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("  Left waiting: run r1"));
  EXPECT_EQ(fake.count("GET", "/api/runs/r1/checkpoint"), 0u);
}

TEST_F(Chat, WatchingEndsWhenTheRunNoLongerWaits) {
  // The checkpoint says the run is no longer waiting, which ends the watch. The answer is then
  // taken from the chat, whose first scripted reply holds only the user's message, so it can only
  // come from a later read.
  approval(false);
  fake.on("GET", "/api/runs/r1/checkpoint", Reply::json({{"status", "completed"}}));
  fake.script("GET", "/api/agents/copilot/chats/srv-1",
              {Reply::json({{"messages", {{{"role", "user"}, {"content", "x"}}}}}),
               Reply::json({{"messages",
                             {{{"role", "user"}, {"content", "x"}},
                              {{"role", "assistant"}, {"content", "Approved and done."}}}}})});
  auto r =
      cli.run_pty({"chat", "copilot", "x"}, {{"Wait here for the decision? [y/N] ", "y\r"}}, PLAIN);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Waiting. Ctrl-C stops watching, the run keeps waiting.\n"));
  EXPECT_THAT(r.out, HasSubstr("Copilot › Approved and done.\n  resumed\n"));
}

// ---- resuming a chat ---------------------------------------------------------------------

TEST_F(Chat, ResumeShowsTheEndOfTheChat) {
  // With the system message there are eight messages. The last six are shown, m2 to m7, and the
  // system message and m1 make up the "2 earlier messages". Odd numbers are the user's and even
  // ones the agent's. The empty title is printed as "untitled".
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "sys"}});
  for (int i = 1; i <= 7; ++i) {
    messages.push_back(
        {{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  }
  fake.on("GET", "/api/agents/copilot/chats/c1",
          Reply::json({{"title", ""}, {"messages", messages}}));
  auto r = cli.run({"chat", "copilot", "--resume", "c1"}, "");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "Chat c1: untitled\n"
            "  … 2 earlier messages\n"
            "\nCopilot › m2\n"
            "\nyou › m3\n"
            "\nCopilot › m4\n"
            "\nyou › m5\n"
            "\nCopilot › m6\n"
            "\nyou › m7\n"
            "\nyou › \n");  // the REPL's prompt (no greeting after history), then end of input

  // With a message on the command line the history is not printed, and the turn continues session
  // c1 instead of a new one.
  turn({{"reply", "again"}});
  r = cli.run({"chat", "copilot", "--resume", "c1", "more"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "\nCopilot › again\n");
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["session"], "c1");

  r = cli.run({"chat", "copilot", "--resume", "c1", "more", "--json"});
  // Both sides are turned into the key-sorting `nlohmann::json`, because the printed history has
  // its keys sorted while `messages` keeps them as inserted, and `ordered_json` would call the two
  // different.
  EXPECT_EQ(nlohmann::json(Json::parse(r.out)["history"]), nlohmann::json(messages));

  r = cli.run({"chat", "copilot", "--resume", "c9"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no chat 'c9' of yours with copilot\n");
}

// ---- the REPL ------------------------------------------------------------------------------

TEST_F(Chat, PipedReplEchoesAndRunsCommands) {
  // The input covers a message, a blank line that only brings the prompt back, and the commands.
  // Command names and agent names ignore case, so "/SWITCH people" finds the agent named People,
  // whose key is hr-bot.
  agents({{{"key", "copilot"}, {"name", "Copilot"}}, {{"key", "hr-bot"}, {"name", "People"}}});
  turn({{"reply", "hi there"}});
  fake.on("POST", "/api/agents/hr-bot/playground", Reply::json({{"skipped", "paused"}}));
  fake.on("POST", "/api/agents/boom/playground", Reply::error(500, "kaput"));
  auto r = cli.run({"chat", "copilot"},
                   "hello\n\n/new\n/switch\n/switch nobody\n/SWITCH people\nask hr\n/bogus x\n"
                   "/help\n");
  ASSERT_EQ(r.status, 0) << r;
  // With piped input nothing the user types is visible, so a message is echoed after the prompt,
  // which gives "you › you › hello". Commands are not echoed. An unknown command is named without
  // its argument and followed by the list. A skipped turn leaves the exit status at 0 here, where
  // a one-shot turn would exit 5.
  EXPECT_EQ(r.out,
            "Chatting with Copilot. /help lists commands, /quit leaves.\n"
            "\nyou › you › hello\n"
            "\nCopilot › hi there\n"
            "\nyou › \nyou › "
            "  A new chat with Copilot.\n"
            "\nyou › "
            "  Which one? /switch AGENT (/agents lists them)\n"
            "\nyou › "
            "  No agent 'nobody' you may chat with. /agents lists them.\n"
            "\nyou › "
            "  Now chatting with People.\n"
            "\nyou › you › ask hr\n"
            "\nPeople › I can't answer right now: paused\n"
            "\nyou › "
            "  Unknown command /bogus.\n"
            "Commands:\n"
            "  /new             start a new chat with this agent\n"
            "  /agents          list the agents you may chat with\n"
            "  /switch AGENT    talk to another agent (a new chat)\n"
            "  /help            this list\n"
            "  /quit            leave (Ctrl-D too)\n"
            "\nyou › "
            "Commands:\n"
            "  /new             start a new chat with this agent\n"
            "  /agents          list the agents you may chat with\n"
            "  /switch AGENT    talk to another agent (a new chat)\n"
            "  /help            this list\n"
            "  /quit            leave (Ctrl-D too)\n"
            "\nyou › \n");
  auto turns = fake.received("POST", "/api/agents/copilot/playground");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(fake.last("POST", "/api/agents/hr-bot/playground").json()["message"], "ask hr");
  // Switching agents must start a new session, so the other agent is not sent the first one's id.
  EXPECT_NE(fake.last("POST", "/api/agents/hr-bot/playground").json()["session"],
            turns[0].json()["session"]);
}

// The only agent is chosen without asking. The failed turn is reported in the output and the loop
// goes on to read /quit, which ends it with status 0. The count of one shows that the line after
// /quit was not sent.
TEST_F(Chat, ReplSurvivesAFailedTurnAndQuits) {
  agents({{{"key", "copilot"}, {"name", "Copilot"}}});
  fake.on("POST", "/api/agents/copilot/playground", Reply::error(500, "kaput"));
  auto r = cli.run({"chat"}, "one\n/quit\nnever\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  /api/agents/copilot/playground failed (500): kaput\n"));
  EXPECT_EQ(fake.count("POST", "/api/agents/copilot/playground"), 1u);
}

TEST_F(Chat, NewKeepsTheAgentButNotTheSession) {
  // The answer carries no session, so the two ids compared are the program's own; /new has to make
  // a fresh one.
  turn({{"reply", "ok"}});
  auto r = cli.run({"chat", "copilot"}, "a\n/new\nb\n");
  ASSERT_EQ(r.status, 0) << r;
  auto turns = fake.received("POST", "/api/agents/copilot/playground");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].json()["session"], turns[1].json()["session"]);
}

TEST_F(Chat, ReplOnATerminal) {
  turn({{"reply", "hi there"}});
  // The middle step types nothing. It only waits for the answer to appear, so that Ctrl-D comes
  // after the turn.
  auto r = cli.run_pty({"chat", "copilot"},
                       {{"you › ", "hello\r"}, {"hi there", ""}, {"you › ", "\x04"}}, PLAIN);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("you › you › hello")));  // no echo on a terminal
  EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["message"], "hello");
}

// What a user types before the prompt is drawn, or the moment it shows, is never lost:
// a whole line or Ctrl-D typed while the terminal is still in its line mode counts.
TEST_F(Chat, InputTypedAheadOfThePromptCounts) {
  turn({{"reply", "hi there"}});
  // An empty first text means the keys are typed at once, without waiting for any output.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string sent;  // the message the agent got, "" for none
  } cases[] = {
      {.name = "Ctrl-D before the prompt", .steps = {{"", "\x04"}}, .sent = ""},
      {.name = "a line before the prompt, Ctrl-D at the next",
       .steps = {{"", "hello\r"}, {"hi there", ""}, {"you › ", "\x04"}},
       .sent = "hello"},
      {.name = "Ctrl-D the moment the prompt shows", .steps = {{"you › ", "\x04"}}, .sent = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake. Without this, the "hello" sent by the second case would still be
    // counted in the third, which expects no turn.
    fake.clear_received();
    auto r = cli.run_pty({"chat", "copilot"}, c.steps, PLAIN);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(r.timed_out) << r;
    if (c.sent.empty()) {
      EXPECT_EQ(fake.count("POST", "/api/agents/copilot/playground"), 0u);
    } else {
      EXPECT_EQ(fake.last("POST", "/api/agents/copilot/playground").json()["message"], c.sent);
    }
  }
}

// The answer is the row number in the printed table, with 1 offered as the default. A paused agent
// is marked but can still be picked. "/q" ends the chat just as /quit does.
TEST_F(Chat, PickingAnAgentAtThePrompt) {
  fake.on("POST", "/api/agents/hr-bot/playground", Reply::json({{"reply", "people here"}}));
  auto r = cli.run_pty({"chat"},
                       {{"Which agent? [1] ", "2\r"},
                        {"Chatting with People.", ""},
                        {"you › ", "hey\r"},
                        {"people here", ""},
                        {"you › ", "/q\r"}},
                       DUMB);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Agents you may chat with:\n\n#  AGENT    NAME             ABOUT\n"
                               "1  copilot  Copilot          helps with tickets\n"
                               "2  hr-bot   People (paused)  HR questions\n"));
}

// On a terminal, running the program with no command opens the chat, and a lone output option does
// not change that, although `chat copilot -o yaml` is refused for lacking a message.
TEST_F(Chat, ZarnAloneOnATerminalOpensTheLineChat) {
  agents({{{"key", "copilot"}, {"name", "Copilot"}}});
  auto r = cli.run_pty({}, {{"Chatting with Copilot.", ""}, {"you › ", "\x04"}}, DUMB);
  EXPECT_EQ(r.status, 0) << r;
  r = cli.run_pty({"-o", "json"}, {{"Chatting with Copilot.", ""}, {"you › ", "\x04"}}, DUMB);
  EXPECT_EQ(r.status, 0) << r;
}

// ---- listings ----------------------------------------------------------------------------

TEST_F(Chat, SessionsAcrossAgentsNewestFirst) {
  // The chats come out newest first by `updated_at`, with the undated c2 last and "-" for its
  // missing values. The "junk" entry is skipped.
  fake.on("GET", "/api/agents/copilot/chats",
          Reply::json(
              {{"chats",
                {{{"id", "c1"}, {"title", "old"}, {"messages", 2}, {"updated_at", "2024-01-01"}},
                 {{"id", "c2"}, {"title", "none"}},
                 {{"id", "c3"}, {"title", "new"}, {"messages", 5}, {"updated_at", "2024-03-01"}},
                 "junk"}}}));
  // One agent's failure does not fail the list across agents: hr-bot is just missing from it.
  // Asked for by name further down, the same failure gives status 1.
  fake.on("GET", "/api/agents/hr-bot/chats", Reply::error(500, "down"));
  auto r = cli.run({"sessions"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "AGENT    ID  TITLE  MESSAGES  UPDATED\n"
            "copilot  c3  new    5         2024-03-01\n"
            "copilot  c1  old    2         2024-01-01\n"
            "copilot  c2  none   -         -\n");
  // The hint goes to standard error, so standard output holds just the table and can be piped.
  EXPECT_EQ(r.err, "Pick one up again: zarn chat AGENT --resume ID\n");

  r = cli.run({"sessions", "--json"});
  Json out = Json::parse(r.out);
  ASSERT_EQ(out["chats"].size(), 3u);
  EXPECT_EQ(out["chats"][0]["agent"], "copilot");
  EXPECT_EQ(out["chats"][0]["id"], "c3");

  r = cli.run({"chat", "--list", "-o", "yaml"});
  EXPECT_THAT(r.out, HasSubstr("chats:\n- agent: copilot\n  id: c3\n"));

  r = cli.run({"sessions", "hr-bot"});
  EXPECT_EQ(r.status, 1) << r;
  r = cli.run({"chat", "ghost", "--list"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no agent 'ghost'\n");
}

TEST_F(Chat, ServerAgentMemberWinsAndEmptyListHasNoHint) {
  // The program adds the agent's key to each chat, but an `agent` member sent by the server is
  // kept, so this shows "real" and not "copilot".
  fake.on("GET", "/api/agents/copilot/chats",
          Reply::json({{"chats", {{{"id", "c1"}, {"agent", "real"}}}}}));
  auto r = cli.run({"chat", "copilot", "--list", "--json"});
  EXPECT_EQ(Json::parse(r.out)["chats"][0]["agent"], "real");
  // An empty list prints its own line, and the hint is dropped because there is no chat to pick
  // up.
  fake.on("GET", "/api/agents/copilot/chats", Reply::json({{"chats", Json::array()}}));
  r = cli.run({"sessions", "copilot"});
  EXPECT_EQ(r.out, "(nothing to show)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Chat, AgentsListing) {
  auto r = cli.run({"chat", "--agents"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "AGENT    NAME             ABOUT\n"
            "copilot  Copilot          helps with tickets\n"
            "hr-bot   People (paused)  HR questions\n");
  // The output for yaml is read back with a JSON parser, so this listing has to stay valid JSON,
  // unlike the list of chats, which the same option prints in block style.
  r = cli.run({"chat", "--agents", "-o", "yaml"});
  EXPECT_EQ(Json::parse(r.out)["agents"][1]["key"], "hr-bot");
}

}  // namespace
}  // namespace zarn::testing
