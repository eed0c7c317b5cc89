// The full-screen app's commands, palette and dialogs through the built
// binary in tmux, against the fake instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/tmux.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Types into a tmux pane and reads two things back: the text on screen and the requests the
// inherited fake has recorded. Routes set on the fake decide what the app gets, so each must be in
// place before the key that triggers its request, and a test can replace one midway to change the
// server's mind. The waits are the only synchronisation with the app. Text from an earlier step
// can satisfy a later wait, which is why many steps first wait for old text to vanish.
class AppCommands : public AppTest {
 protected:
  // Two agents and one chat give the "2 agents · 1 sessions" line that tests wait for as the sign
  // that loading is done. Billing is paused and owns the chat, so the picker's "(paused)" mark and
  // the palette's session entry both depend on this data.
  AppCommands()
      : AppTest(Json{{"agents",
                      {{{"key", "triage"},
                        {"name", "Triage Bot"},
                        {"about", "Sorts the tickets that come in"}},
                       {{"key", "billing"},
                        {"name", "Billing Desk"},
                        {"about", "Invoices and refunds"},
                        {"paused", true}}}}},
                Json{{"chats",
                      {{{"id", "c1"},
                        {"agent", "billing"},
                        {"title", "Refund for invoice 7781"},
                        {"updated_at", "2020-01-01T00:00:00Z"}}}}}) {}
  void SetUp() override {
    AppTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the code
    // below would still run.
    if (IsSkipped()) return;
    // The answer carries colour escapes on purpose: tests expect the plain "Reset it now." on
    // screen, in the copy buffer and in the export. The conversation id cv1 comes back in the
    // feedback body.
    fake.on("POST", "/api/agents/triage/playground/stream",
            Reply::stream({event("delta", {{"text", "Reset it \x1b[31mnow\x1b[0m."}}),
                           event("done", {{"turn",
                                           {{"reply", "Reset it \x1b[31mnow\x1b[0m."},
                                            {"model", "m-1"},
                                            {"conversation", "cv1"},
                                            {"session", "s-srv"}}}})}));
  }
  // Opens the palette, narrows it with `words` and runs the first entry left.
  static void run_from_palette(const Tmux& t, const std::string& words) {
    // "leave zarn" is on screen while the palette is unfiltered and gone once the words have
    // narrowed it. Waiting for both states matters: an Enter sent before the filter took effect
    // could run an entry of the full list.
    t.keys("C-p");
    t.wait_for("leave zarn");
    t.type(words);
    t.wait_for("leave zarn", false);
    t.keys("Enter");
  }
};

TEST_F(AppCommands, SlashCommandsWarnAboutWhatTheyCannotDo) {
  struct Case {
    const char* line;
    const char* toast;
  };
  // The first toast shows the command name in lower case and without its argument: "/Bogus thing"
  // is reported as /bogus. The two /attach cases share a toast, so the second would pass on the
  // first one's text if the loop did not wait for it to go.
  const Case cases[] = {
      {.line = "/Bogus thing", .toast = "There is no /bogus. F1 lists the commands."},
      {.line = "/feedback up", .toast = "Rate the last answer: /feedback up, or"},
      {.line = "/copy", .toast = "No answer to copy yet."},
      {.line = "/export", .toast = "Nothing to export yet."},
      {.line = "/attach", .toast = "Attach a file: /attach PATH"},
      {.line = "/attach ~/missing.txt", .toast = "Attach a file: /attach PATH"},
      {.line = "/rename", .toast = "Name this session: /rename NAME"},
  };
  Tmux t(cli, {}, 140, 40);
  t.wait_for("2 agents · 1 sessions");
  for (const auto& c : cases) {
    t.say(c.line);
    t.wait_for(c.toast);
    t.wait_for(c.toast, false);  // gone before the next, so each case shows its own
  }
  // The vote is compared exactly, even once there is an answer to rate.
  t.say("hello");
  t.wait_for("Reset it now.");
  // Command names ignore case, as "/Switch" does in the picker test, but this argument does not:
  // "UP" brings back the usage toast.
  t.say("/feedback UP");
  t.wait_for("Rate the last answer:");
  fake.on("POST", "/api/agents/triage/playground/feedback", Reply::json({{"ok", true}}));
  // The first word is the vote and the rest is the comment with its outer spaces trimmed, so "down
  // too slow  " becomes helpful false and comment "too slow".
  t.say("/feedback down   too slow  ");
  t.wait_for("Thanks. Your feedback was recorded.");
  Json fb = fake.last("POST", "/api/agents/triage/playground/feedback").json();
  // Objects in an ordered_json compare in sequence, so this fixes the order of the keys as well as
  // their values.
  EXPECT_EQ(fb, (Json{{"conversation", "cv1"}, {"helpful", false}, {"comment", "too slow"}}));
  t.say("/exit");
  t.wait_for("EXITED 0");
}

TEST_F(AppCommands, ThePaletteOffersActionsAgentsAndSessionsAndRunsTheChosenOne) {
  Tmux t(cli, {}, 140, 45);
  t.wait_for("2 agents · 1 sessions");
  t.keys("C-p");
  std::string s = t.wait_for("leave zarn");
  // The list mixes fixed actions with entries built from the served data: one per agent, with its
  // "about" text, and one for the stored chat, with its agent's name.
  for (const char* line :
       {"New session", "with the agent you are talking to", "Switch agent", "Needs you",
        "Copy the last answer", "Export this session", "as a Markdown file in Downloads",
        "Open in the web workspace", "Light or dark", "Help", "Quit", "Talk to Triage Bot",
        "Sorts the tickets that come in", "Talk to Billing Desk", "Open Refund for invoice 7781",
        "Billing Desk · "})
    EXPECT_THAT(s, HasSubstr(line));
  t.type("exp");
  // The full list is gone at this point, so the returned screen shows only what matched "exp".
  s = t.wait_for("leave zarn", false);
  EXPECT_THAT(s, HasSubstr("Export this session"));
  EXPECT_THAT(s, Not(HasSubstr("Talk to Triage Bot")));
  // The matched letters stand out.
  std::string styled = t.tmux("capture-pane -e -p");
  EXPECT_THAT(styled, HasSubstr("xp")) << styled;
  t.keys("Enter");
  // The toast is the one /export gives without an answer, which shows that Enter ran the export
  // entry and not merely closed the palette.
  t.wait_for("Nothing to export yet.");
  // Rebuilt each time: an agent entry starts a session with that agent.
  run_from_palette(t, "talk bill");
  // Two partial words are enough to reach "Talk to Billing Desk", and a paused agent can still be
  // given a session.
  t.wait_for("A new session with Billing Desk.");
  run_from_palette(t, "quit");
  t.wait_for("EXITED 0");
}

TEST_F(AppCommands, TheAgentPickerStartsASessionWithTheChosenAgent) {
  Tmux t(cli, {}, 140, 40);
  t.wait_for("2 agents · 1 sessions");
  t.keys("C-k");
  std::string s = t.wait_for("Talk to which agent?");
  EXPECT_THAT(s, HasSubstr("Triage Bot  @triage"));
  EXPECT_THAT(s, HasSubstr("Billing Desk  @billing  (paused)"));
  EXPECT_THAT(s, HasSubstr("  Invoices and refunds"));
  t.keys("Escape");
  // The next step waits for the same title, so the first picker must be off the screen or that
  // wait would pass at once.
  t.wait_for("Talk to which agent?", false);
  t.say("/switch nobody");  // no match: the picker
  t.wait_for("Talk to which agent?");
  // The first agent is selected when the picker opens; one step down reaches Billing Desk.
  t.keys("Down");
  t.keys("Enter");
  t.wait_for("A new session with Billing Desk.");
  t.say("/Switch tri");  // a key prefix
  t.wait_for("A new session with Triage Bot.");
  t.quit();
}

TEST_F(AppCommands, TheNeedsDialogDecidesApprovals) {
  // The three items differ in shape. a1 has every detail, a2 keeps its summary on the item and has
  // no digest, and a3 keeps its summary inside the approval. The trailing index leaves just the
  // array, which the handler below filters.
  const Json all = Json{{"items",
                         {{{"id", "approval:a1"},
                           {"kind", "approval"},
                           {"agent_name", "Triage Bot"},
                           {"at", "2020-01-01T00:00:00Z"},
                           {"approval",
                            {{"id", "a1"},
                             {"summary", "Close incident 42"},
                             {"tool", "close_incident"},
                             {"server", "servicenow"},
                             {"risk", "high"},
                             {"digest", "dg1"},
                             {"arguments", {{"number", 42}, {"note", "réseau \x1b[2Jdown"}}}}}},
                          {{"id", "approval:a2"},
                           {"kind", "approval"},
                           {"agent", "billing"},
                           {"summary", "Refund 20 EUR"},
                           {"approval", {{"id", "a2"}}}},
                          {{"id", "approval:a3"},
                           {"kind", "approval"},
                           {"agent", "billing"},
                           {"approval", {{"id", "a3"}, {"summary", "Waive the fee"}}}}}}}["items"];
  // The server lists what is still undecided: an approval decided there leaves the list.
  fake.on("GET", "/api/me/needs", [this, all](const Received&) {
    // Rebuilt on each request from the decisions the fake has recorded. Once a1 is approved and a2
    // rejected, only a3 is left, which gives "Needs you: 1".
    Json left = Json::array();
    for (const auto& n : all) {
      std::string id = n["approval"]["id"];
      bool decided = fake.count("POST", "/api/approvals/" + id + "/approve") ||
                     fake.count("POST", "/api/approvals/" + id + "/reject");
      if (!decided || id == "a3") left.push_back(n);  // a3's decision fails
    }
    return Reply::json({{"items", left}});
  });
  // Holds back the reply to a1's approval so the test can look at the screen while the decision is
  // still pending. The handler keeps its own shared pointer, so the flag lives as long as the
  // route does.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  fake.on("POST", "/api/approvals/a1/approve", [answer](const Received&) {
    // Gives up after 500 waits of 20 ms, about 10 seconds, so a test that fails before setting the
    // flag does not hang the fake.
    for (int i = 0; i < 500 && !*answer; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The request itself succeeds; only the outcome says that nothing was sent. The app must word
    // this differently from a plain approval.
    return Reply::json({{"outcome", "refused"}});
  });
  fake.on("POST", "/api/approvals/a2/reject", Reply::json({{"ok", true}}));
  fake.on("POST", "/api/approvals/a3/approve", Reply::error(409, "already decided"));
  Tmux t(cli, {}, 140, 50);
  t.wait_for("Needs you: 3");
  t.keys("C-i");
  std::string s = t.wait_for("approvals waiting on your decision");
  // The risk value "high" is drawn in capitals as a label beside the agent's name.
  EXPECT_THAT(s, HasSubstr("Triage Bot  HIGH RISK  "));
  EXPECT_THAT(s, HasSubstr("Close incident 42"));
  EXPECT_THAT(s, HasSubstr("close_incident on servicenow"));
  EXPECT_THAT(s, HasSubstr("  number: 42"));
  EXPECT_THAT(s, HasSubstr("  note: \"réseau \\u001b[2Jdown\""));  // an escape, written out
  EXPECT_THAT(s, HasSubstr("Refund 20 EUR"));
  EXPECT_THAT(s, HasSubstr("Esc closes. Each decision is signed into the audit trail."));
  // Tab (or Ctrl+I, the same key to a terminal) from the list to the first Approve.
  t.keys("Tab");
  t.keys("Enter");
  // Gone from the count and the list before the server answers.
  // (A frame may reach the pane in more than one write: the box is waited for too.)
  t.wait_for("Needs you: 2");
  t.wait_for("Close incident 42", false);
  *answer = true;
  t.wait_for("Approved, but a check refused to send it.");
  Json body = fake.last("POST", "/api/approvals/a1/approve").json();
  // The digest from the list goes back with the decision. a2 has none, so its body further down
  // carries an empty string instead of leaving the key out.
  EXPECT_EQ(body, (Json{{"digest", "dg1"}, {"reason", ""}}));
  t.click("Reject");  // the first box left is a2's
  t.wait_for("Rejected. Nothing was sent.");
  EXPECT_EQ(fake.last("POST", "/api/approvals/a2/reject").json(),
            (Json{{"digest", ""}, {"reason", ""}}));
  t.wait_for("Needs you: 1");
  // With a1 and a2 gone, the only Approve button left belongs to a3, whose route answers 409.
  t.click("Approve");
  s = t.wait_for("Not decided: ");
  // Exactly one request: a failed decision is reported and not sent again by itself.
  EXPECT_EQ(fake.count("POST", "/api/approvals/a3/approve"), 1u) << s;
  // The server still lists it: the poll after the failure draws it again.
  t.wait_for("Waive the fee");
  EXPECT_THAT(t.wait_for("Needs you: 1"), Not(HasSubstr("Refund 20 EUR")));
  t.keys("Escape");
  t.wait_for("approvals waiting on your decision", false);
  // Replaced only after the dialog has closed, so /needs opens it afresh on an empty list.
  fake.on("GET", "/api/me/needs", Reply::json({{"items", Json::array()}}));
  t.say("/needs");
  t.wait_for("Nothing waits on you. New ones show here and in the header.");
  t.keys("Escape");
  t.wait_for("Nothing waits on you.", false);  // a key right after Esc would read as Alt+key
  t.quit();
}

TEST_F(AppCommands, HelpOpensAndClosesWithF1) {
  Tmux t(cli, {}, 140, 45);
  t.wait_for("2 agents · 1 sessions");
  t.keys("F1");
  std::string s = t.wait_for("Talk to the agents you may use, on the instance you signed in to.");
  EXPECT_THAT(s, HasSubstr("Command palette: every action, agent and session"));
  EXPECT_THAT(s, HasSubstr("Open this session's agent in the web workspace"));
  t.keys("F1");
  // Confirms that F1 also closes the help, and clears the text that the wait after /help looks
  // for.
  t.wait_for("Talk to the agents you may use", false);
  t.say("/help");
  t.wait_for("Talk to the agents you may use");
  t.keys("Escape");
  t.wait_for("Talk to the agents you may use", false);
  t.quit();
}

TEST_F(AppCommands, AttachUploadsTheFileAndSendsItWithTheNextMessageOnly) {
  { std::ofstream(cli.home + "/notes.txt") << "line one\nline two\n"; }
  // The size agrees with the file written above: two lines of 9 bytes each, newline included, make
  // 18.
  fake.on("POST", "/api/agents/triage/playground/files",
          Reply::json({{"id", "f-77"}, {"size", 18}}));
  fake.on("POST", "/api/agents/billing/playground/stream",
          Reply::stream({event("done", {{"turn", {{"reply", "Billing here."}}}})}));
  Tmux t(cli, {}, 140, 40);
  t.wait_for("2 agents · 1 sessions");
  // The path is given in quotes and with a tilde; both must be resolved for the upload to find the
  // file in the test's home directory.
  t.say("/attach \"~/notes.txt\"");
  t.wait_for("Attached notes.txt. It goes with your next");
  auto up = fake.last("POST", "/api/agents/triage/playground/files");
  // Asserted rather than expected, because the lines below index the first part.
  ASSERT_EQ(up.parts.size(), 1u);
  EXPECT_EQ(up.parts[0].name, "file");
  EXPECT_EQ(up.parts[0].filename, "notes.txt");
  EXPECT_EQ(up.parts[0].content, "line one\nline two\n");
  EXPECT_EQ(up.header("authorization"), "Bearer tok");
  // Staged for the whole app: it goes with the next message, in another session.
  t.say("@billing here is the file");
  t.wait_for("📎 notes.txt");
  t.wait_for("Billing here.");
  Json sent = fake.last("POST", "/api/agents/billing/playground/stream").json();
  // The id came from triage's upload route, yet it is sent to billing: the staged file follows the
  // user, not the agent it was uploaded under.
  EXPECT_EQ(sent["files"], Json::array({"f-77"}));
  t.say("and again");
  t.wait_for("and again");
  t.wait_for("Billing here.");
  // With nothing staged the key is absent altogether, not an empty array.
  EXPECT_FALSE(fake.last("POST", "/api/agents/billing/playground/stream").json().contains("files"));
  // A refused upload stages nothing.
  fake.on("POST", "/api/agents/billing/playground/files", Reply::error(413, "too big"));
  t.say("/attach " + cli.home + "/notes.txt");
  t.wait_for("Could not attach notes.txt: too big");
  // A 200 reply with an HTML body has no file id to read, so it must count as a failed upload too.
  fake.on("POST", "/api/agents/billing/playground/files", Reply::text("<html>", 200, "text/html"));
  t.say("/attach ~/notes.txt");
  t.wait_for("Could not attach notes.txt: ");
  t.quit();
}

TEST_F(AppCommands, RenameNamesTheSessionHereAndOnTheServer) {
  fake.on("PATCH", "/api/agents/triage/sessions/*", Reply::json({{"ok", true}}));
  Tmux t(cli, {}, 140, 40);
  t.wait_for("2 agents · 1 sessions");
  t.say("hello");
  t.wait_for("Reset it now.");
  // Taken before the rename, so the loop below can tell a new fetch of the chat list from the
  // earlier ones.
  size_t chats_before = fake.count("GET", "/api/me/chats");
  std::string name(70, 'x');
  // The name is 4 + 70 = 74 characters. The server is sent the first 63, "VPN " and 59 x's, while
  // the screen shows 24 characters and an ellipsis.
  name = "VPN " + name;
  t.say("/rename " + name);
  t.wait_for("VPN xxxxxxxxxxxxxxxxxxxx…");
  auto patch = fake.last("PATCH", "/api/agents/triage/sessions/*");
  EXPECT_EQ(patch.json(), (Json{{"display_name", name.substr(0, 63)}}));
  EXPECT_THAT(patch.path, HasSubstr("/api/agents/triage/sessions/cli-"));
  // The list is fetched again some time after the rename, so this polls for up to 2 seconds before
  // the check.
  for (int i = 0; i < 100 && fake.count("GET", "/api/me/chats") == chats_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(fake.count("GET", "/api/me/chats"), chats_before);
  // A failed rename keeps the name given here.
  fake.on("PATCH", "/api/agents/triage/sessions/*", Reply::error(500, "boom"));
  t.say("/rename Printer jam");
  t.wait_for("Printer jam");
  // Nothing on screen is expected to change, so there is no text to wait for; the pause gives the
  // failed reply time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(t.screen(), HasSubstr("Printer jam"));
  EXPECT_THAT(t.screen(), Not(HasSubstr("boom")));
  t.quit();
}

TEST_F(AppCommands, CopyExportAndOpenActOnTheShownSession) {
  std::filesystem::create_directory(cli.home + "/Downloads");
  cli.record_browser();
  Tmux t(cli, {}, 140, 40);
  t.wait_for("2 agents · 1 sessions");
  // With this option on, tmux lets a program in the pane fill a paste buffer through an escape
  // sequence, and show-buffer reads that buffer below.
  t.tmux("set -s set-clipboard on");
  t.say("Reset VPN: the lab's router!");
  t.wait_for("Reset it now.");
  t.keys("C-y");
  t.wait_for("Copied the last answer.");
  EXPECT_EQ(t.tmux("show-buffer"), "Reset it now.");
  t.keys("C-e");
  t.wait_for("Exported");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(cli.home + "/Downloads"))
    files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  // The name comes from the session title: lower case, each run of other characters turned into
  // one dash, and none left for the final "!". Two groups of 8 and 6 digits follow.
  EXPECT_THAT(files[0],
              ::testing::MatchesRegex("zarn-reset-vpn-the-lab-s-router-[0-9]{8}-[0-9]{6}\\.md"));
  std::string doc = slurp(cli.home + "/Downloads/" + files[0]);
  EXPECT_THAT(doc, ::testing::StartsWith("# Reset VPN: the lab's router! with Triage Bot\n\n" +
                                         fake.url() + " · "));
  EXPECT_THAT(doc, ::testing::EndsWith(
                       "\n\n**You:** Reset VPN: the lab's router!\n\n**Triage Bot:** Reset it "
                       "now.\n"));
  // The opening notice is drawn in the session but is not part of the conversation, so the export
  // leaves it out.
  EXPECT_THAT(doc, Not(HasSubstr("A new session with")));
  t.keys("C-o");
  t.wait_for("Opening");
  EXPECT_EQ(cli.browsed(),
            std::vector<std::string>{fake.url() + "/workspace?view=agents&agent=triage"});
  t.quit();
}

}  // namespace
}  // namespace zarn::testing
