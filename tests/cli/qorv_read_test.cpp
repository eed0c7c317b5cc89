// The legacy read verbs and sign-in through the built binary (`zarn qorv WORDS` and the
// routed words), against a fake instance.
#include <gtest/gtest.h>

#include "support/qorv_suite.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Each test here follows one pattern: script a reply with fake.on, run the built binary, then
// check exit status, stdout, stderr and the request the fake recorded. Registering the same method
// and path again changes the answer for later runs, so a reply must be set before the command that
// needs it.
class QorvRead : public QorvSuite {
 protected:
  // The legacy words as they are: a leading --json routes them whole.
  RunResult legacy(const std::vector<std::string>& words) { return env.run(words); }
};

TEST_F(QorvRead, AgentsTableAndJson) {
  // The three agents differ in what they leave out. The first has a full set of fields. The second
  // is model-driven but has no "effective" block, so its provider prints as "global" and its model
  // as "-". The third is not model-driven, so both of those cells are "-". A missing stage also
  // prints as "-".
  Json agents = {{"agents",
                  {{{"key", "copilot"},
                    {"stage", "prod"},
                    {"llm", true},
                    {"effective", {{"provider", "anthropic"}, {"model", "claude-x"}}}},
                   {{"key", "router-with-a-long-name"}, {"llm", true}},
                   {{"key", "rules"}, {"llm", false}}}}};
  fake.on("GET", "/api/agents", Reply::json(agents));
  auto r = qorv({"agents"});
  ASSERT_EQ(r.status, 0) << r;
  // A column is as wide as its longest cell, here the 23 characters of router-with-a-long-name,
  // with two spaces between columns. The comparison is exact, so any change in padding breaks it.
  EXPECT_EQ(r.out,
            "AGENT                    STAGE  MODEL-DRIVEN  PROVIDER   MODEL\n"
            "-----------------------  -----  ------------  ---------  --------\n"
            "copilot                  prod   yes           anthropic  claude-x\n"
            "router-with-a-long-name  -      yes           global     -\n"
            "rules                    -      no            -          -\n");
  EXPECT_EQ(fake.last("GET", "/api/agents").header("authorization"), "Bearer tok");

  auto j = legacy({"--json", "agents"});
  ASSERT_EQ(j.status, 0) << j;
  // The printed keys come out in a different order from the one built above, so content is
  // compared without regard to order and the layout is pinned separately below.
  EXPECT_EQ(unordered(j.out), unordered(agents));
  EXPECT_EQ(j.out.substr(0, 18), "{\n  \"agents\": [\n  ") << j;
  // "provider" was put in before "model", so finding "model" straight after the brace shows the
  // sorting. The eight spaces are four nesting levels of two spaces each.
  EXPECT_NE(j.out.find("\"effective\": {\n        \"model\""), std::string::npos)
      << "keys are sorted: " << j.out;
}

TEST_F(QorvRead, EmptyTableSaysNothingToShow) {
  // With no rows, the message takes the place of the header and rule as well, and an empty list
  // still counts as success.
  fake.on("GET", "/api/agents", Reply::json({{"agents", Json::array()}}));
  auto r = qorv({"agents"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "(nothing to show)\n");
}

TEST_F(QorvRead, AskRepliesDeclinesAndQuotesTheAgent) {
  // The slash in team/copilot has to travel as %2F. Sent raw, it would split the agent name into
  // two path segments and address a different route.
  fake.on("POST", "/api/agents/*/playground", Reply::json({{"reply", "hello there"}}));
  auto r = qorv({"ask", "team/copilot", "hi"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "hello there\n");
  auto sent = fake.last("POST", "/api/agents/*/playground");
  EXPECT_EQ(sent.path, "/api/agents/team%2Fcopilot/playground");
  EXPECT_EQ(sent.json(), Json({{"message", "hi"}}));

  // A declined message is told apart by "skipped": exit status 2, the reason on stderr and nothing
  // on stdout, so a script capturing the reply gets no stray text. With --json the same answer
  // exits 0, because the body itself carries the reason.
  Json declined = {{"skipped", "outside business hours"}, {"reply", ""}};
  fake.on("POST", "/api/agents/*/playground", Reply::json(declined));
  auto d = qorv({"ask", "copilot", "hi"});
  EXPECT_EQ(d.status, 2) << d;
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "no reply — outside business hours\n");
  auto j = legacy({"--json", "ask", "copilot", "hi"});
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(unordered(j.out), unordered(declined));
}

TEST_F(QorvRead, UsageTotalsAndAgents) {
  // The reply omits errors, output and the router's calls, and each of them prints as 0 instead of
  // dropping its row. The cost is formatted to four decimals, so 1.5 becomes 1.5000.
  fake.on("GET", "/api/usage",
          Reply::json({{"totals", {{"calls", 12}, {"input", 3400}, {"cost_usd", 1.5}}},
                       {"by_agent", {{{"name", "copilot"}, {"calls", 9}}, {{"name", "router"}}}}}));
  auto r = qorv({"usage", "--days", "30"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "METRIC         VALUE\n"
            "-------------  ------\n"
            "calls          12\n"
            "errors         0\n"
            "input          3400\n"
            "output         0\n"
            "cost_usd       1.5000\n"
            "agent:copilot  9\n"
            "agent:router   0\n");
  EXPECT_EQ(fake.last("GET", "/api/usage").param("days"), "30");
  // Without --days the client sends a default of 7 itself; it does not leave the parameter out.
  qorv({"usage"});
  EXPECT_EQ(fake.last("GET", "/api/usage").param("days"), "7");
}

TEST_F(QorvRead, PoliciesTableWarningAndPageNote) {
  // The rows cover three states of "enabled": missing reads as yes, while false and an explicit
  // null both read as no. The 60-character "about" is cut to 48 with no ellipsis, which also caps
  // the width of that column.
  fake.on("GET", "/api/policies",
          Reply::json({{"engine", false},
                       {"policies",
                        {{{"name", "deny-prod"}, {"about", std::string(60, 'a')}},
                         {{"name", "off"}, {"enabled", false}},
                         {{"name", "nulled"}, {"enabled", nullptr}}}},
                       {"next_page_token", "p2"},
                       {"total_size", 7}}));
  auto r = qorv({"policies", "--filter", "tags.env = prod", "--page-size", "2"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "POLICY     ENABLED  ABOUT\n"
            "---------  -------  " +
                std::string(48, '-') + "\n" + "deny-prod  yes      " + std::string(48, 'a') + "\n" +
                "off        no\n"
                "nulled     no\n");
  // Warnings and page notes go to stderr so that stdout holds just the table. The 3 counts the
  // rows received, not the requested page size of 2, and the 7 comes from total_size.
  EXPECT_EQ(r.err,
            "warning: the Cedar engine is not installed; governed resources will be denied\n"
            "3 of 7 shown; next page: --page-token p2\n");
  auto sent = fake.last("GET", "/api/policies");
  // Comparing the whole query shows that options the user did not give add no parameters. The flag
  // --page-size becomes page_size on the wire.
  EXPECT_EQ(sent.query, (std::vector<std::pair<std::string, std::string>>{
                            {"filter", "tags.env = prod"}, {"page_size", "2"}}));
  // With --json the output stays JSON only: no page note.
  auto j = legacy({"--json", "policies"});
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(j.err,
            "warning: the Cedar engine is not installed; governed resources will be denied\n");
  EXPECT_TRUE(fake.last("GET", "/api/policies").query.empty());
}

TEST_F(QorvRead, SystemListsAreOrderedByNameOnly) {
  // The unsupported flag is refused before anything is sent, which the empty request log confirms.
  auto r = qorv({"policies", "system", "--order-by", "name"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "qorv: policies system is ordered by name only; drop --order-by\n");
  EXPECT_EQ(fake.received().size(), 0u);

  // This reply has a next page token but no total_size, so the note prints "2 of ?". The first
  // entry lacks "enabled" and shows as yes, the same default as in the plain policies table.
  fake.on("GET", "/api/policies/system",
          Reply::json(
              {{"system_policies",
                {{{"principal", "group:ops"}, {"role", "operator"}, {"name", "ops"}},
                 {{"principal", "u:1"}, {"role", "viewer"}, {"enabled", false}, {"name", "v"}}}},
               {"next_page_token", "n"}}));
  auto s = qorv({"policies", "system", "--page-size", "500"});
  ASSERT_EQ(s.status, 0) << s;
  EXPECT_EQ(s.out,
            "PRINCIPAL  ROLE      ENABLED  NAME\n"
            "---------  --------  -------  ----\n"
            "group:ops  operator  yes      ops\n"
            "u:1        viewer    no       v\n");
  EXPECT_EQ(s.err, "2 of ? shown; next page: --page-token n\n");
  EXPECT_EQ(fake.last("GET", "/api/policies/system").param("page_size"), "500");

  // MEMBERS is the length of the member_actions array, so three actions print as 3, whereas
  // BINDINGS is a number taken as it comes. For the custom group the missing values become 0, 0
  // and no.
  fake.on("GET", "/api/policies/action-groups",
          Reply::json({{"action_groups",
                        {{{"name", "editors"},
                          {"member_actions", {"a", "b", "c"}},
                          {"bindings", 2},
                          {"builtin", true}},
                         {{"name", "custom"}}}}}));
  auto g = qorv({"policies", "action-groups"});
  ASSERT_EQ(g.status, 0) << g;
  EXPECT_EQ(g.out,
            "GROUP    MEMBERS  BINDINGS  BUILTIN\n"
            "-------  -------  --------  -------\n"
            "editors  3        2         yes\n"
            "custom   0        0         no\n");
  EXPECT_EQ(qorv({"policies", "nonsense"}).status, 1);
}

TEST_F(QorvRead, PolicyGetShadowedNamesAskTheCollection) {
  // A policy named "system" cannot be fetched by path, since /api/policies/system is the system
  // policy list. The command therefore asks the collection with a filter on the quoted name and
  // unpacks the single match.
  fake.on("GET", "/api/policies",
          Reply::json({{"policies", {{{"name", "system"}, {"enabled", true}}}}}));
  auto r = qorv({"policy", "get", "system", "--fields", "enabled"});
  ASSERT_EQ(r.status, 0) << r;
  auto sent = fake.last("GET", "/api/policies");
  EXPECT_EQ(sent.param("filter"), "name = \"system\"");
  EXPECT_EQ(sent.param("read_mask"), "enabled");
  EXPECT_EQ(fake.count("GET", "/api/policies/system"), 0u);
  EXPECT_EQ(r.out,
            "FIELD    VALUE\n"
            "-------  ------\n"
            "name     system\n"
            "enabled  true\n");

  // On this route a missing policy comes back as an empty list and not as a 404, yet the user must
  // see the same "no such policy" message. The name "effective" takes the collection route too.
  fake.on("GET", "/api/policies", Reply::json({{"policies", Json::array()}}));
  auto none = qorv({"policy", "get", "effective"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "qorv: no such policy 'effective'\n");
}

TEST_F(QorvRead, PolicyGetOnePolicy) {
  Json policy = {{"name", "deny/prod"},
                 {"body", "forbid(\n  principal, action, resource);"},
                 {"tags", {{"env", "prod"}, {"a", 1}}},
                 {"version", 3}};
  fake.on("GET", "/api/policies/*", Reply::json(policy));
  auto r = qorv({"policy", "get", "deny/prod"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("GET", "/api/policies/*").path, "/api/policies/deny%2Fprod");
  EXPECT_TRUE(fake.last("GET", "/api/policies/*").query.empty());
  // Each value has to fit on one table line. The newline in the body becomes a space, which with
  // the two indent spaces makes three after "forbid(". The nested tags are printed as one-line
  // JSON with sorted keys, so "a" comes before "env".
  EXPECT_EQ(r.out,
            "FIELD    VALUE\n"
            "-------  ---------------------------------------\n"
            "name     deny/prod\n"
            "body     forbid(   principal, action, resource);\n"
            "tags     {\"a\": 1, \"env\": \"prod\"}\n"
            "version  3\n");
  auto j = legacy({"--json", "policy", "get", "deny/prod", "--fields", "body"});
  EXPECT_EQ(unordered(j.out), unordered(policy));
  EXPECT_EQ(fake.last("GET", "/api/policies/*").param("read_mask"), "body");

  // A 404 is turned into a message naming the policy, while other failures report the path, the
  // code and the server's detail.
  fake.on("GET", "/api/policies/*", Reply::error(404, "Not Found"));
  auto missing = qorv({"policy", "get", "gone"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qorv: no such policy 'gone'\n");
  fake.on("GET", "/api/policies/*", Reply::error(500, "db down"));
  auto broken = qorv({"policy", "get", "x"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "qorv: /api/policies/x failed (500): db down\n");
}

TEST_F(QorvRead, NetworkEdges) {
  fake.on("GET", "/api/network",
          Reply::json(
              {{"edges",
                {{{"from", "copilot"}, {"to", "anthropic"}, {"calls", 4}, {"tokens", 12000}}}}}));
  auto r = qorv({"network", "--days", "1"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "FROM     TO         CALLS  TOKENS\n"
            "-------  ---------  -----  ------\n"
            "copilot  anthropic  4      12000\n");
  EXPECT_EQ(fake.last("GET", "/api/network").param("days"), "1");
}

TEST_F(QorvRead, TriggerFireSendsNoCredential) {
  fake.on("POST", "/api/hook/*", Reply::json({{"reply", "queued"}}));
  // HALVORY_TOKEN is unset to show that firing a trigger works with no credentials at all. The
  // trigger token in the path, escaped like any other segment, is what identifies the call.
  auto r = env.run_with_env({"trigger", "fire", "tk/1", "disk full"}, {{"HALVORY_TOKEN", UNSET}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "queued\n");
  auto sent = fake.last("POST", "/api/hook/*");
  EXPECT_EQ(sent.path, "/api/hook/tk%2F1");
  EXPECT_FALSE(sent.has_header("authorization"));
  EXPECT_EQ(sent.json(), Json({{"message", "disk full"}}));
  EXPECT_EQ(fake.received().size(), 1u) << "no sign-in";

  // Here a bearer token is configured, and it still must not be sent to the hook.
  auto with_token = qorv({"trigger", "fire", "tk", "m"});
  EXPECT_FALSE(fake.last("POST", "/api/hook/*").has_header("authorization"));
  EXPECT_EQ(with_token.status, 0);

  // Unlike the declined ask, this answer has both a reply and a skip reason. The reply is printed,
  // but the exit status is still 2, or 0 with --json.
  fake.on("POST", "/api/hook/*", Reply::json({{"reply", "later"}, {"skipped", "paused"}}));
  auto skipped = qorv({"trigger", "fire", "tk", "m"});
  EXPECT_EQ(skipped.status, 2) << skipped;
  EXPECT_EQ(skipped.out, "later\n");
  EXPECT_EQ(legacy({"--json", "trigger", "fire", "tk", "m"}).status, 0);

  fake.on("POST", "/api/hook/*", Reply::error(404, "Not Found"));
  // The trigger token is part of the request path, so an error message that quoted the path, as
  // the policy one does, would leak it. Both the 404 and the 500 cases must leave it out.
  auto unknown = qorv({"trigger", "fire", "secret-token", "m"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "qorv: unknown or disabled trigger\n");
  fake.on("POST", "/api/hook/*", Reply::error(500, "boom"));
  auto failed = qorv({"trigger", "fire", "secret-token", "m"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("500"), std::string::npos) << failed;
  EXPECT_EQ(failed.err.find("secret-token"), std::string::npos) << "the token is a secret";
}

TEST_F(QorvRead, PasswordSignIn) {
  fake.on("POST", "/api/login", Reply::json({{"token", "sess-1"}}));
  fake.on("GET", "/api/network", Reply::json({{"edges", Json::array()}}));
  // With no token set, the user name and password are first exchanged at /api/login, and the
  // session token returned there becomes the bearer for the real request.
  auto r = env.run_with_env(
      {"qorv", "network"},
      {{"HALVORY_TOKEN", UNSET}, {"HALVORY_CLI_USER", "ann"}, {"HALVORY_CLI_PASSWORD", "pw"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/login").json(),
            Json({{"username", "ann"}, {"password", "pw"}}));
  EXPECT_EQ(fake.last("GET", "/api/network").header("authorization"), "Bearer sess-1");
  EXPECT_FALSE(fake.last("GET", "/api/network").has_header("user-agent"))
      << "the legacy connection has no User-Agent of its own";

  // --user wins over HALVORY_TOKEN: a person at the keyboard.
  auto u = env.run_with_env({"network", "--user", "bob"}, {{"HALVORY_CLI_PASSWORD", "pw2"}});
  // The user comes from the flag and the password from the environment, so the two sources can be
  // mixed.
  ASSERT_EQ(u.status, 0) << u;
  EXPECT_EQ(fake.last("POST", "/api/login").json(),
            Json({{"username", "bob"}, {"password", "pw2"}}));

  fake.on("POST", "/api/login", Reply::error(401, "bad password"));
  auto refused = env.run_with_env({"network", "--user", "bob", "--password", "nope"}, {});
  EXPECT_EQ(refused.status, 1);
  // The message names the user and the status code but must not repeat the password given on the
  // command line.
  EXPECT_EQ(refused.err, "qorv: sign-in failed for 'bob' (401)\n");
  EXPECT_EQ(refused.err.find("nope"), std::string::npos);
}

TEST_F(QorvRead, NoCredentials) {
  auto r = env.run_with_env({"network"}, {{"HALVORY_TOKEN", UNSET}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qorv: no credentials — set HALVORY_CLI_USER and HALVORY_CLI_PASSWORD, or pass "
            "--user/--password; in CI, set HALVORY_TOKEN to a service account's "
            "svc/<name>:<secret>. The instance API key is not accepted here: it is scoped to the "
            "agent surface, and these commands read the governance plane.\n");
  EXPECT_EQ(fake.received().size(), 0u);
  // A user name without a password counts as no credentials.
  auto half = env.run_with_env({"network"}, {{"HALVORY_TOKEN", UNSET}, {"HALVORY_CLI_USER", "a"}});
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("no credentials"), std::string::npos);
}

TEST_F(QorvRead, ServiceAccountIsExchangedAndFailuresExitOne) {
  // A token of the form svc/name:secret is not sent as the bearer. The part before the colon
  // becomes client_id in an exchange request, and the access_token that comes back authorizes the
  // call.
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"access_token", "minted"}}));
  fake.on("GET", "/api/network", Reply::json({{"edges", Json::array()}}));
  auto r = env.run_with_env({"network"}, {{"HALVORY_TOKEN", "svc/ci:s3cret"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/service-accounts/token").json()["client_id"], "svc/ci");
  EXPECT_EQ(fake.last("GET", "/api/network").header("authorization"), "Bearer minted");

  fake.on("POST", "/api/service-accounts/token", Reply::error(401, "no"));
  auto refused = env.run_with_env({"network", "--token", "svc/ci:s3cret"}, {});
  EXPECT_EQ(refused.status, 1) << "the legacy set exits 1 whatever the code";
  EXPECT_NE(refused.err.find("qorv: the service account 'svc/ci' was refused (401)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos);

  // The two refusals read differently: 401 means the session or token was not accepted, while 403
  // means the account is known but lacks permission, and it adds the server's detail.
  fake.on("GET", "/api/network", Reply::error(401, "expired"));
  auto expired = qorv({"network"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.err,
            "qorv: /api/network: not signed in — the session or token was refused (expired, or "
            "its service account deleted?)\n");
  fake.on("GET", "/api/network", Reply::error(403, "needs auditor"));
  auto forbidden = qorv({"network"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_EQ(forbidden.err,
            "qorv: /api/network: this account lacks the permission for it (needs auditor)\n");
}

TEST_F(QorvRead, UnreachableAndBadBodies) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails. Just
  // the start of the message is checked, since the rest depends on the system.
  auto r = env.run_with_env({"network"}, {{"HALVORY_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("qorv: ConnectError: ", 0), 0u) << r;
  // The status is 200 but the body is not JSON, so the failure has to come from parsing, not from
  // the status code.
  fake.on("GET", "/api/network", Reply::text("<html>", 200, "text/html"));
  auto bad = qorv({"network"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("qorv: JSONDecodeError: ", 0), 0u) << bad;
}

TEST_F(QorvRead, UsageErrorsExitOneHelpExitsZero) {
  // Incomplete commands, a non-numeric --days and unknown words are usage errors, which exit 1
  // here. Asking for help, even on a group such as "policy", exits 0.
  struct Case {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{}, 1},
      {{"policy"}, 1},
      {{"trigger"}, 1},
      {{"ask", "only-agent"}, 1},
      {{"usage", "--days", "many"}, 1},
      {{"frobnicate"}, 1},
      {{"eval", "run"}, 1},
      {{"ask", "--help"}, 0},
      {{"policy", "--help"}, 0},
  };
  for (const auto& c : cases) {
    auto r = qorv(c.words);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.words) << r;
    // Help goes to stdout with stderr empty, and usage errors do the reverse.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r;
    } else {
      EXPECT_NE(r.err.find("qorv: error: "), std::string::npos) << r;
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked after the whole loop, so neither a usage error nor a help request may contact the
  // instance.
  EXPECT_EQ(fake.received().size(), 0u);
  auto help = legacy({"--json", "--help"});
  EXPECT_EQ(help.status, 0) << help;
  EXPECT_NE(help.out.find("Command line for a Halvory instance."), std::string::npos);
  EXPECT_NE(help.out.find("instance base URL (default http://127.0.0.1:8787)"), std::string::npos);
}

}  // namespace
}  // namespace zarn::testing
