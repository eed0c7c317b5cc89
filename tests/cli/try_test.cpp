// `zarn try` through the built binary against a fake trial server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Scripts a fake trial server, runs `zarn try` against it, then checks the printed text, the exit
// status and the requests the fake recorded. SetUp registers the world list, turn() and
// proposing() the answer to a message, and tests that decide add that answer themselves. Answers
// have to be in place before the run, and registering a route again replaces its earlier answer.
// State, history and proposal travel in the request bodies, so they are read back from the fake.
class Try : public ::testing::Test {
 protected:
  void SetUp() override {
    // The added slash must not double up in the request paths, which are registered with a single
    // one.
    cli.env["ZARN_TRY_URL"] = fake.url() + "/";
    // The menu has to sort this list out: crm comes before service-desk and one id is unknown.
    // Suggestions come as objects with a text or as plain strings, one more than the five printed.
    fake.on(
        "GET", "/api/public/try/worlds",
        Reply::json(
            {{"worlds",
              {{{"id", "crm"},
                {"system", "Northwind CRM"},
                {"suggestions",
                 {{{"text", "Who are my top accounts?"}}, "Close deal 7", "s3", "s4", "s5", "s6"}}},
               {{"id", "service-desk"}, {"system", "Acme Service Desk"}},
               {{"id", "unknown-world"}, {"system", "Other"}}}}}));
  }
  void turn(const Json& answer) { fake.on("POST", "/api/public/try/turn", Reply::json(answer)); }
  // A turn that proposes closing incident 42.
  void proposing() {
    // The steps cover different wordings: get_record prints as open, update_record as change,
    // query as look up. The filter names no operator and prints as eq; run_report has no args, so
    // its bare name stands. The empty owner in before makes that field print without an arrow.
    turn({{"reply", "I can close it."},
          {"steps",
           {{{"tool", "get_record"},
             {"args", {{"object", "incident"}, {"id", 42}}},
             {"summary", "1 record"}},
            {{"tool", "update_record"},
             {"args", {{"object", "incident"}, {"id", 42}}},
             {"summary", "held for approval"}},
            {{"tool", "query"},
             {"args",
              {{"object", "incident"}, {"filters", {{{"field", "state"}, {"value", "open"}}}}}},
             {"summary", "3 records"}},
            {{"tool", "search_knowledge"},
             {"args", {{"query", "closing"}}},
             {"summary", "2 passages"}},
            {{"tool", "run_report"}, {"summary", "refused by policy"}}}},
          {"proposal",
           {{"args", {{"object", "incident"}, {"id", 42}}},
            {"before", {{"state", "open"}, {"owner", ""}}},
            {"after", {{"state", "closed"}, {"owner", "kim"}}},
            {"summary", "Close incident 42"}}},
          {"state", {{"n", 1}}}});
  }
  FakeInstance fake;
  CliEnv cli;
};

TEST_F(Try, WorldAndMessageSkipTheWorldList) {
  proposing();
  // Of the two hashes the last, bb12, is the one printed.
  fake.on("POST", "/api/public/try/decide",
          Reply::json({{"reply", "Closed."},
                       {"state", {{"audit", {{{"hash", "aa"}}, {{"hash", "bb12"}}}}}}}));
  // The loose words join with a space into one message, close 42.
  auto r = cli.run({"try", "--world", "service-desk", "close", "42", "--yes"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.count("GET", "/api/public/try/worlds"), 0u);
  EXPECT_EQ(r.out,
            "\nyou › close 42\n"
            "  ● open incident 42  → 1 record\n"
            "  ● change incident 42  → held for approval\n"
            "  ● look up incident · state eq open  → 3 records\n"
            "  ● read policy “closing”  → 2 passages\n"
            "  ● run_report   → refused by policy\n"
            "\n"
            "  Waiting for your approval\n"
            "  incident 42\n"
            "    state: open → closed\n"
            "    owner: kim\n"
            "\n"
            "zarn › Closed.\n"
            "  signed into the audit trail #bb12\n");
  Json sent = fake.last("POST", "/api/public/try/turn").json();
  EXPECT_EQ(sent, Json({{"message", "close 42"},
                        {"history", Json::array()},
                        {"state", Json::object()},
                        {"world", "service-desk"}}));
  Json decided = fake.last("POST", "/api/public/try/decide").json();
  // The proposal goes back whole, and the state is the one from the turn's answer, not the empty
  // one sent first.
  EXPECT_EQ(decided["proposal"], Json({{"args", {{"object", "incident"}, {"id", 42}}},
                                       {"before", {{"state", "open"}, {"owner", ""}}},
                                       {"after", {{"state", "closed"}, {"owner", "kim"}}},
                                       {"summary", "Close incident 42"}}));
  EXPECT_EQ(decided["approve"], true);
  EXPECT_EQ(decided["state"], Json({{"n", 1}}));
  EXPECT_EQ(decided["world"], "service-desk");
  EXPECT_EQ(fake.last("POST", "/api/public/try/turn").header("authorization"), "");
}

TEST_F(Try, PipedWithoutAFlagLeavesTheProposalWaiting) {
  proposing();
  // With neither flag nor a terminal there is nobody to ask, so the proposal stays undecided,
  // which still counts as success.
  auto r = cli.run({"try", "--world", "crm", "close it"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out,
              HasSubstr("  Left waiting: run with --yes or --no to decide without a prompt.\n"));
  EXPECT_EQ(fake.count("POST", "/api/public/try/decide"), 0u);
}

TEST_F(Try, DecidingAtThePromptAndRejecting) {
  proposing();
  fake.on("POST", "/api/public/try/decide", Reply::json({{"reply", "Left as is."}}));
  // A pseudo-terminal makes the prompt appear. Enter sends a carriage return, nope counts as a
  // refusal, and NO_COLOR keeps escape codes out of the compared text.
  auto r = cli.run_pty({"try", "--world", "crm", "close it"},
                       {{"  Approve this change? [y/N] ", "nope\r"}}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/public/try/decide").json()["approve"], false);
  EXPECT_THAT(r.out, HasSubstr("zarn › Left as is.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("signed into")));
}

TEST_F(Try, MessageWithoutWorldStillAsksForTheSystem) {
  turn({{"reply", "Hello."}});
  // Entry 2 is crm: the menu puts service-desk first although the server listed it second, and
  // leaves out unknown-world.
  auto r = cli.run({"try", "hi"}, "2\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "Zarn on a sample system of invented companies. Nothing real is touched.\n\n"
            "  1. Acme Service Desk\n"
            "  2. Northwind CRM\n"
            "\nWhich system? [1] "
            "\nyou › hi\n"
            "\nzarn › Hello.\n");
  EXPECT_EQ(fake.last("POST", "/api/public/try/turn").json()["world"], "crm");
}

TEST_F(Try, WithoutTheWorldListAllFiveAreOffered) {
  // A failing list is not fatal: the menu falls back to five known ids, shown without system
  // names.
  fake.on("GET", "/api/public/try/worlds", Reply::error(503, "down"));
  turn({{"reply", "ok"}});
  // An answer that is no number takes the default, entry 1.
  auto r = cli.run({"try", "hi"}, "x\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  1. service-desk\n  2. crm\n  3. hr\n  4. sap\n  5. finance\n"));
  EXPECT_EQ(fake.last("POST", "/api/public/try/turn").json()["world"], "service-desk");
}

TEST_F(Try, PromptLoopWithSuggestionsAndErrors) {
  int n = 0;
  // Turns 1 and 6 get normal answers; between them come a refusal with text, a rate limit, a
  // server error and a 200 whose body is not JSON.
  fake.on("POST", "/api/public/try/turn", [&](const Received&) {
    ++n;
    if (n == 2) return Reply::error(422, "Not in this sample.");
    if (n == 3) return Reply::error(429, "slow down");
    if (n == 4) return Reply::error(500, "oops");
    if (n == 5) return Reply::text("<html>", 200, "text/html");
    return Reply::json({{"reply", "answer " + std::to_string(n)}, {"state", {{"turn", n}}}});
  });
  // The 2 picks the second suggestion, and the spaces around 9 are trimmed. The blank line ends
  // the loop, so never is not sent and six turns remain.
  auto r = cli.run({"try", "--world", "crm"}, "2\nsecond\nthird\n 9 \nfifth\nsixth\n\nnever\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.count("GET", "/api/public/try/worlds"), 1u);
  EXPECT_THAT(r.out, HasSubstr("\nTry one of these, or ask your own:\n"
                               "  1. Who are my top accounts?\n"
                               "  2. Close deal 7\n"
                               "  3. s3\n  4. s4\n  5. s5\n"
                               "Empty line or Ctrl-D to quit.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("s6")));
  EXPECT_THAT(r.out, HasSubstr("\nyou › Close deal 7\n\nzarn › answer 1\n"));
  // A 422 reads as an answer from zarn and enters the history; the 429 and the 500 print a notice,
  // leave no exchange behind and let the loop go on.
  EXPECT_THAT(r.out, HasSubstr("\nzarn › Not in this sample.\n"));
  EXPECT_THAT(r.out, HasSubstr("  too many messages for now: wait a minute, then try again\n"));
  EXPECT_THAT(r.out, HasSubstr("  the sample answered 500\n"));
  EXPECT_THAT(r.out, HasSubstr("\nyou › 9\n"));  // no ninth suggestion: sent as text
  EXPECT_EQ(fake.count("POST", "/api/public/try/turn"), 6u);
  // The state follows the answers; a non-JSON answer keeps the last one.
  Json last = fake.last("POST", "/api/public/try/turn").json();
  // Answer 1 set turn to 1 and turns 2 to 5 brought no state. Answer 6 brings one, but after this
  // request was sent.
  EXPECT_EQ(last["state"], Json({{"turn", 1}}));
  EXPECT_EQ(last["message"], "sixth");
  // Exchanges 1, 2 and 5 were answered: 6 entries, visitor then zarn.
  ASSERT_EQ(last["history"].size(), 6u) << last;
  EXPECT_EQ(last["history"][0], Json({{"role", "visitor"}, {"text", "Close deal 7"}}));
  EXPECT_EQ(last["history"][3], Json({{"role", "zarn"}, {"text", "Not in this sample."}}));
  EXPECT_EQ(last["history"][5], Json({{"role", "zarn"}, {"text", ""}}));
}

TEST_F(Try, HistoryKeepsTheLastFourExchanges) {
  turn({{"reply", "r"}});
  // When f is sent, five exchanges, a to e, are behind it. Four are kept, b to e, which makes 8
  // entries starting with b.
  auto r = cli.run({"try", "--world", "hr"}, "a\nb\nc\nd\ne\nf\n");
  ASSERT_EQ(r.status, 0) << r;
  Json last = fake.last("POST", "/api/public/try/turn").json();
  ASSERT_EQ(last["history"].size(), 8u);
  EXPECT_EQ(last["history"][0]["text"], "b");
}

TEST_F(Try, ErrorsWithAMessageEndTheCommand) {
  fake.on("POST", "/api/public/try/turn", Reply::error(500, "oops"));
  // With the message on the command line there is no loop to return to, so the error goes to
  // stderr and the status is 1.
  auto r = cli.run({"try", "--world", "crm", "hi"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "zarn: error: the sample answered 500\n");

  fake.on("POST", "/api/public/try/turn", Reply::error(429, "slow"));
  r = cli.run({"try", "--world", "crm", "hi"});
  EXPECT_EQ(r.err, "zarn: error: too many messages for now: wait a minute, then try again\n");

  // An unreachable server ends the run even without a message argument, where a 500 would print a
  // notice and go on.
  r = cli.run_with_env({"try", "--world", "crm"}, {{"ZARN_TRY_URL", unreachable_url()}}, "hi\n");
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("zarn: error: cannot reach "));
}

TEST_F(Try, UrlOptionAndUsage) {
  FakeInstance other;
  other.on("POST", "/api/public/try/turn", Reply::json({{"reply", "from the option"}}));
  // The option wins over ZARN_TRY_URL, which still names the fixture's fake.
  auto r = cli.run({"try", "--try-url", other.url(), "--world", "sap", "hi"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("zarn › from the option"));
  EXPECT_EQ(fake.count("POST", "/api/public/try/turn"), 0u);

  // Usage errors exit with 2, not 1.
  EXPECT_EQ(cli.run({"try", "--world", "moon", "hi"}).status, 2);
  EXPECT_EQ(cli.run({"try", "--world", "crm", "--yes", "--no", "hi"}).status, 2);
  EXPECT_EQ(cli.run({"try", "-o", "json", "hi"}).status, 2);
  EXPECT_THAT(cli.run({"try", "--help"}).out, Not(HasSubstr("--try-url")));
}

TEST_F(Try, ProposalWithoutChangedFieldsShowsItsSummary) {
  // Without before and after there are no fields to list, so the summary takes their place under
  // deal 7, which comes from args.
  turn({{"reply", "r"},
        {"proposal", {{"args", {{"object", "deal"}, {"id", 7}}}, {"summary", "Reassign deal 7"}}}});
  auto r = cli.run({"try", "--world", "crm", "hi"});
  EXPECT_THAT(r.out, HasSubstr("  Waiting for your approval\n  deal 7\n  Reassign deal 7\n"));
}

}  // namespace
}  // namespace zarn::testing
