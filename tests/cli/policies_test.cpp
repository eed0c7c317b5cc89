// `zarn policies`: list, get, apply (files through the apply machinery) and
// create (drafts, impact analysis, warnings and refusals).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the policies subcommands through the command line against a fake server that holds canned
// replies and logs what it receives. A test sets the replies, runs a command, then compares exit
// status, both output streams and the logged requests. The fake and the environment are new for
// each test, but inside one test replies and log carry over from run to run, so the order of steps
// matters: a later reply for the same route replaces the earlier one, and counts cover earlier
// runs until the log is cleared. In these tests a dry run with something to write exits 5, and a
// create that still needs a yes exits 2.
class Policies : public ::testing::Test {
 protected:
  Policies() { env.point_at(fake.url(), "tok"); }
  // Lists the names in the order the POSTs arrived, duplicates and failed attempts included. The
  // path is matched whole, so requests to /api/policies/analyze are not in it.
  std::vector<std::string> posted_names() {
    std::vector<std::string> out;
    for (const auto& r : fake.received("POST", "/api/policies")) out.push_back(r.json()["name"]);
    return out;
  }
  FakeInstance fake;
  CliEnv env;
};

// ---- list and get ----------------------------------------------------------------------

TEST_F(Policies, ListShowsStateModeAndCutAbout) {
  // Ten characters longer than the ABOUT column shows: the expected table keeps 60 of the 70.
  std::string about(70, 'a');
  // The three rows cover the defaults: an empty or absent mode reads as enforce, an absent about
  // as "-". An absent enabled means enabled (p2), while an explicit null means disabled (p3).
  fake.on("GET", "/api/policies",
          Reply::json(Json::parse(R"({"policies": [
      {"name": "p1", "enabled": false, "mode": "", "about": ")" +
                                  about + R"("},
      {"name": "p2", "mode": "monitor", "about": "x"},
      {"name": "p3", "enabled": null}], "next_page_token": "n"})")));
  auto r = env.run({"policies", "list", "--filter", "name=p*"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "NAME  STATE     MODE     ABOUT\n"
            "p1    disabled  enforce  " +
                std::string(60, 'a') +
                "\n"
                "p2    enabled   monitor  x\n"
                "p3    disabled  enforce  -\n");
  EXPECT_EQ(fake.last("GET", "/api/policies").param("filter"), "name=p*");

  auto j = env.run({"policies", "list", "-o", "json"});
  EXPECT_EQ(j.status, 0) << j;
  Json out = Json::parse(j.out);
  // Only the policies key is left: the reply's next_page_token is dropped from the JSON output.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out["policies"].size(), 3u);
  // Without --filter no empty filter parameter is sent either.
  EXPECT_TRUE(fake.last("GET", "/api/policies").query.empty());
}

TEST_F(Policies, GetShowsFieldsAndNamesAMissingPolicy) {
  // The name is escaped as one path segment, so the space arrives as %20.
  fake.on("GET", "/api/policies/a%20b", Reply::json({{"name", "a b"}, {"enabled", true}}));
  auto r = env.run({"policies", "get", "a b"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "FIELD    VALUE\nname     a b\nenabled  yes\n");
  // No reply is set for this name, so the fake answers 404, which becomes exit 4. The slash must
  // travel as %2F, or x/y would address a different route.
  auto missing = env.run({"policies", "get", "x/y"});
  EXPECT_EQ(missing.status, 4) << missing;
  EXPECT_EQ(missing.err, "zarn: error: no such policy 'x/y'\n");
  EXPECT_EQ(fake.last("GET", "/api/policies/*").path, "/api/policies/x%2Fy");
}

// ---- apply -------------------------------------------------------------------------------

TEST_F(Policies, ApplyBareMappingFromStandardInput) {
  // Only body differs from the file, so about appears in the diff as unchanged context. The name
  // is part of the path and is left out of both the diff and the PUT body.
  fake.on("GET", "/api/policies/p", Reply::json({{"name", "p"}, {"body", "old"}, {"about", "a"}}));
  fake.on("PUT", "/api/policies/p", Reply::json({}));
  const std::string text = "name: p\nbody: new\nabout: a\n";
  auto dry = env.run({"policies", "apply", "-f", "-", "--dry-run"}, text);
  EXPECT_EQ(dry.status, 5) << dry;
  EXPECT_EQ(dry.err,
            "--- Policy/p (server)\n+++ Policy/p (file)\n@@ -1,2 +1,2 @@\n-body: old\n+body: new\n"
            " about: a\ndry run: 1 update\n");
  // Has to be checked before the real run below, which sends a PUT of its own.
  EXPECT_EQ(fake.count("PUT", "/api/policies/p"), 0u);
  auto r = env.run({"policies", "apply", "-f", "-"}, text);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("PUT", "/api/policies/p").body, R"({"body":"new","about":"a"})");
  EXPECT_EQ(r.out, "RESOURCE  RESULT  DETAIL\nPolicy/p  update  body\n");
}

TEST_F(Policies, ApplyFileErrorsAndEdgeCases) {
  // A lone document marker holds no document, which counts as success with nothing applied.
  env.write("empty.yaml", "---\n");
  env.write("other.yaml", "kind: Provider\nmetadata: {name: x}\n");
  env.write("noname.yaml", "kind: Policy\nspec: {}\n");
  env.write("broken.yaml", "name: [\n");
  // Name and body are both present, so client_secret is the only reason for the refusal.
  env.write("secret.yaml", "name: p\nbody: b\nclient_secret: s3cr3t\n");
  struct Case {
    const char* file;
    int status;
    std::string err;
  } cases[] = {
      {"empty.yaml", 0, "applied: nothing\n"},
      {"other.yaml", 2,
       "zarn: error: other.yaml: expected kind: Policy documents or a mapping with `name` and "
       "`body`\n"},
      {"noname.yaml", 1, "zarn: error: noname.yaml: metadata.name is required\n"},
      {"missing.yaml", 2, "zarn: error: missing.yaml: No such file or directory\n"},
      {"secret.yaml", 1,
       "zarn: error: secret.yaml: Policy/p carries secret value field(s) client_secret — "
       "reference a stored secret (…_ref, or `zarn secrets set`) instead of putting a value in "
       "Git\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run({"policies", "apply", "-f", c.file});
    EXPECT_EQ(r.status, c.status) << c.file << r;
    EXPECT_EQ(r.err, c.err) << c.file;
  }
  // Kept out of the table because the YAML parser's own wording follows the prefix, and only the
  // prefix is pinned.
  auto broken = env.run({"policies", "apply", "-f", "broken.yaml"});
  EXPECT_EQ(broken.status, 1) << broken;
  EXPECT_THAT(broken.err, HasSubstr("zarn: error: broken.yaml: not valid YAML: "));
  // Covers every run above: even the file that names a policy is refused before the server's copy
  // is fetched.
  EXPECT_TRUE(fake.received().empty());
}

// ---- create ------------------------------------------------------------------------------

TEST_F(Policies, BadPrincipalFailsBeforeAnyRequest) {
  // In turn: a kind with no name, an unknown kind, no colon at all, and a name made only of
  // blanks, which counts as empty.
  for (const char* p : {"user:", "team:x", "user", "role:  "}) {
    auto r = env.run(
        {"policies", "create", "p", "--agent", "a", "--template", "standard", "--principal", p});
    EXPECT_EQ(r.status, 2) << p << r;
    // The message quotes the argument as typed, trailing blanks included.
    EXPECT_EQ(r.err, std::string("zarn: error: --principal '") + p +
                         "': use any, user:NAME, group:NAME or role:NAME\n");
  }
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(Policies, DryRunShowsDraftsAndImpactAndWritesNothing) {
  // The IMPACT column adds up the principals: gained 3 + 1 = 4 and lost 0 + 2 = 2, hence "+4 / -2"
  // in the table below.
  fake.on("POST", "/api/policies/analyze", Reply::json(Json::parse(R"({"diff": [
              {"principal": {"kind": "User", "id": "ann"}, "gained_count": 3, "lost_count": 0},
              {"principal": {"kind": "Role", "id": "ops"}, "gained_count": 1, "lost_count": 2,
               "lost": []}]})")));
  nlohmann::json bodies[2];  // key order aside
  int i = 0;
  // Both spellings must give the same draft, with read_only as the stored form. The blanks around
  // user:ann are trimmed as well.
  for (const char* t : {"readonly", "read_only"}) {
    auto r = env.run({"policies", "create", "p", "--agent", "copilot", "--template", t,
                      "--principal", " user:ann ", "--dry-run", "-o", "json"});
    EXPECT_EQ(r.status, 5) << r;
    bodies[i++] = nlohmann::json::parse(r.out);
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  // The warnings stay empty although the role ops loses 2: losses from a draft about people show
  // in the impact but do not warn.
  EXPECT_EQ(bodies[0], nlohmann::json::parse(R"({"dry_run": true, "warnings": [], "policies": [
      {"name": "p", "template_link": {"template": "read_only",
        "resource": {"kind": "agent", "id": "copilot"}, "principal": {"kind": "user", "id": "ann"}},
       "about": "read_only access to copilot for user ann"}]})"));
  // The analysed draft is not shaped like the printed policy: it carries effect, template and
  // conditions in a spec, where the printed one has a template_link.
  EXPECT_EQ(fake.last("POST", "/api/policies/analyze").body,
            R"({"draft":{"name":"p","spec":{"effect":"permit","template":"read_only",)"
            R"("principal":{"kind":"user","id":"ann"},"resource":{"kind":"agent","id":"copilot"},)"
            R"("conditions":[]}}})");
  auto table =
      env.run({"policies", "create", "p", "--agent", "copilot", "--template", "full", "--dry-run"});
  EXPECT_EQ(table.status, 5) << table;
  EXPECT_EQ(table.out,
            "POLICY  FOR     EFFECT  ACTIONS  RESOURCE  IMPACT\n"
            "p       people  permit  full     copilot   +4 / -2 permissions\n");
  EXPECT_EQ(table.err, "");
  // Holds for all three dry runs above.
  EXPECT_EQ(fake.count("POST", "/api/policies"), 0u);
  Json spec = fake.last("POST", "/api/policies/analyze").json()["draft"]["spec"];
  // Leaving out --principal means everyone, sent as kind any with an empty id.
  EXPECT_EQ(spec["principal"], Json::parse(R"({"kind": "any", "id": ""})"));
}

TEST_F(Policies, CreatePostsWithReasonAndClosingNotes) {
  // No reply is set for the analyze route, so it fails and IMPACT reads "not analysed". For a
  // draft about people that neither warns nor stops the creation.
  fake.on("POST", "/api/policies", [](const Received& r) {
    return Reply::json({{"name", r.json()["name"]}, {"created", true}});
  });
  auto r = env.run({"policies", "create", "ops-run", "--agent", "copilot", "--template",
                    "sandboxed", "--principal", "group:ops", "--about", "ops may run it"});
  EXPECT_EQ(r.status, 0) << r;
  Json body = fake.last("POST", "/api/policies").json();
  EXPECT_EQ(body["about"], "ops may run it");
  // The reason is sent even when not given, as an empty string.
  EXPECT_EQ(body["reason"], "");
  EXPECT_EQ(r.out,
            "POLICY   FOR     EFFECT  ACTIONS    RESOURCE  IMPACT\n"
            "ops-run  people  permit  sandboxed  copilot   not analysed\n");
  EXPECT_EQ(r.err,
            "group ops now has sandboxed access to copilot; copilot is governed from here on — "
            "people without a permit lose what their roles gave them.\n"
            "copilot's own tool and model calls are unchanged (a template is what people may do "
            "with it); --agent-tools bounds them too.\n");

  auto j = env.run({"policies", "create", "x", "--agent", "copilot", "--template", "standard",
                    "--reason", "audit 12", "-o", "json"});
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(Json::parse(j.out),
            Json::parse(R"({"policies": [{"created": true, "name": "x"}], "warnings": []})"));
  EXPECT_EQ(fake.last("POST", "/api/policies").json()["reason"], "audit 12");
}

TEST_F(Policies, AgentToolsDraftsWarnWhenUnanalysedAndNeedYes) {
  // Server names are turned into policy name suffixes: "Jira Cloud" and "jira-cloud" both become
  // jira-cloud, and "***", which has no usable character, falls back to x.
  fake.on("GET", "/api/agents/copilot/runtime",
          Reply::json(
              Json::parse(R"({"config": {"mcp_servers": ["Jira Cloud", "jira-cloud", "***"]}})")));
  fake.on("POST", "/api/policies", Reply::json({}));
  std::vector<std::string> args = {"policies", "create",     "p",        "--agent",
                                   "copilot",  "--template", "readonly", "--agent-tools"};
  auto refused = env.run(args);
  // The failed analysis stops the run only because of the tool drafts. The draft p is just as
  // unanalysed, yet has no "!" line in the expected text.
  EXPECT_EQ(refused.status, 2) << refused;
  const std::string why =
      ": the server could not analyse it, so whether it takes a server from "
      "another agent is unknown\n";
  EXPECT_EQ(refused.err, "! p-tools-jira-cloud" + why + "! p-tools-jira-cloud" + why +
                             "! p-tools-x" + why +
                             "zarn: error: not created — review the impact above, then pass "
                             "--yes to create the policies anyway\n");
  EXPECT_EQ(fake.count("POST", "/api/policies"), 0u);
  // One call for p and one for each of the three attached servers.
  EXPECT_EQ(fake.count("POST", "/api/policies/analyze"), 4u);

  args.push_back("--yes");
  auto r = env.run(args);
  EXPECT_EQ(r.status, 0) << r;
  // The people policy goes first, then the servers in their listed order. The two that share a
  // name are both posted, not merged.
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"p", "p-tools-jira-cloud",
                                                      "p-tools-jira-cloud", "p-tools-x"}));
  // Index 1 is the first tool policy. Its resource keeps the server's real name, "Jira Cloud";
  // only the policy name uses the shortened form.
  Json tool = fake.received("POST", "/api/policies")[1].json();
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(tool, Json::parse(R"j({"name": "p-tools-jira-cloud", "spec": {"effect": "forbid",
      "principal": {"kind": "agent", "id": "copilot"}, "actions": ["call_tool"],
      "resource": {"id": "Jira Cloud"}}, "about": "copilot may not call Jira Cloud's tools (read_only)",
      "reason": ""})j"));
  EXPECT_THAT(r.out,
              HasSubstr("p-tools-x           agent   forbid  call_tool  ***         not analysed"));
  EXPECT_THAT(r.err, HasSubstr("copilot's own tool calls: refused on its attached servers. Those "
                               "servers are governed for every agent now.\n"));
}

TEST_F(Policies, FullTemplateAddsTheModelDraftUnlessGlobal) {
  // An empty config means no attached servers, so no tool policy is drafted and a note on standard
  // error says so.
  fake.on("GET", "/api/agents/copilot/runtime", Reply::json({{"config", Json::object()}}));
  fake.on("POST", "/api/policies/analyze", Reply::json({{"diff", Json::array()}}));
  // copilot is listed second on purpose of the lookup: the provider must come from the entry with
  // the matching key, not the first one. "Azure OpenAI!" gives the suffix azure-openai, while the
  // resource keeps the full name.
  fake.on("GET", "/api/agents", Reply::json(Json::parse(R"({"agents": [
      {"key": "other", "effective": {"provider": "x"}},
      {"key": "copilot", "effective": {"provider": "Azure OpenAI!"}}]})")));
  auto r = env.run({"policies", "create", "p", "--agent", "copilot", "--template", "full",
                    "--agent-tools", "--dry-run", "-o", "yaml"});
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(r.err, "copilot has no MCP server attached — no tool policy to write\n");
  EXPECT_THAT(r.out, HasSubstr("- name: p-model-azure-openai\n  spec:\n    effect: permit\n"
                               "    principal:\n      kind: agent\n      id: copilot\n"
                               "    actions:\n    - call_model\n    resource:\n"
                               "      id: Azure OpenAI!\n"
                               "  about: copilot may call LLM provider Azure OpenAI! (full)\n"));

  // With the provider given as global there is no model draft, and with no servers either only p
  // remains.
  fake.on("GET", "/api/agents",
          Reply::json(Json::parse(
              R"({"agents": [{"key": "copilot", "effective": {"provider": "global"}}]})")));
  auto global = env.run({"policies", "create", "p", "--agent", "copilot", "--template", "full",
                         "--agent-tools", "--dry-run", "-o", "json"});
  EXPECT_EQ(Json::parse(global.out)["policies"].size(), 1u);
  // The earlier runs read the agent list, so the log is emptied to let the count below speak for
  // the sandboxed run alone, which must not read it.
  fake.clear_received();
  auto sandboxed = env.run({"policies", "create", "p", "--agent", "copilot", "--template",
                            "sandboxed", "--agent-tools", "--dry-run", "-o", "json"});
  EXPECT_EQ(Json::parse(sandboxed.out)["policies"].size(), 1u);
  EXPECT_EQ(fake.count("GET", "/api/agents"), 0u);
}

TEST_F(Policies, LockoutCollateralLossAndWithheldDiff) {
  // A server may be listed as an object with a name as well as a plain string.
  fake.on("GET", "/api/agents/copilot/runtime",
          Reply::json(Json::parse(R"({"config": {"mcp_servers": [{"name": "jira"}]}})")));
  // Answers by draft name: p gets a lockout and no changes, while the tool draft gets losses for
  // two agents.
  fake.on("POST", "/api/policies/analyze", [](const Received& r) {
    std::string name = r.json()["draft"]["name"];
    if (name == "p") return Reply::json({{"lockout", true}, {"diff", Json::array()}});
    return Reply::json(Json::parse(R"({"diff": [
        {"principal": {"kind": "Agent", "id": "copilot"}, "gained_count": 0, "lost_count": 5,
         "lost": [{"action": "call_tool", "resource": {"type": "McpServer", "id": "jira"}}]},
        {"principal": {"kind": "Agent", "id": "triage"}, "gained_count": 0, "lost_count": 2,
         "lost": [{"action": "call_tool", "resource": {"type": "McpServer", "id": "jira"}},
                  {"action": "list_tools", "resource": {"type": "McpServer", "id": "jira"}}]}]})"));
  });
  auto r = env.run({"policies", "create", "p", "--agent", "copilot", "--template", "standard",
                    "--agent-tools", "--dry-run"});
  // Warnings do not change a dry run's status, and no --yes is needed to see them.
  EXPECT_EQ(r.status, 5) << r;
  // Only triage is named. copilot also loses 5, but it is the agent the policy is for, so its loss
  // is not reported as harm to another.
  EXPECT_EQ(r.err,
            "! p: leaves an agent no owner may configure or contain\n"
            "! p-tools-jira: Agent triage loses 2: call_tool McpServer jira, list_tools McpServer "
            "jira\n");
  // The total still counts both agents: 5 + 2 = 7.
  EXPECT_THAT(r.out,
              HasSubstr("p-tools-jira  agent   permit  call_tool  jira      +0 / -7 permissions"));

  // A withheld diff warns only for the agent side.
  fake.on("POST", "/api/policies/analyze", Reply::json({{"lockout", false}}));
  fake.on("POST", "/api/policies", Reply::json({}));
  auto people =
      env.run({"policies", "create", "q", "--agent", "copilot", "--template", "standard"});
  EXPECT_EQ(people.status, 0) << people;
  EXPECT_THAT(people.out, HasSubstr("who gains and loses is withheld (needs access.read)"));
  EXPECT_THAT(people.err, Not(HasSubstr("! ")));
  // Both drafts now have a withheld diff, but the tool draft's warning is what demands --yes, so
  // this run exits 2 where the one above succeeded.
  auto tools = env.run(
      {"policies", "create", "q", "--agent", "copilot", "--template", "standard", "--agent-tools"});
  EXPECT_EQ(tools.status, 2) << tools;
  EXPECT_THAT(tools.err,
              HasSubstr("! q-tools-jira: who gains and loses is withheld (needs access.read)\n"));
}

TEST_F(Policies, UnknownAgentAndPartialFailure) {
  // With --agent-tools the agent's runtime is needed to find its servers. No reply is set for it,
  // and the 404 becomes "no such agent" with exit 4.
  auto missing = env.run(
      {"policies", "create", "p", "--agent", "ghost", "--template", "full", "--agent-tools"});
  EXPECT_EQ(missing.status, 4) << missing;
  EXPECT_EQ(missing.err, "zarn: error: no such agent 'ghost'\n");

  fake.on("GET", "/api/agents/copilot/runtime",
          Reply::json(Json::parse(R"({"config": {"mcp_servers": ["a", "b"]}})")));
  // The replies are used in order: p and p-tools-a succeed, and p-tools-b meets the 500.
  fake.script("POST", "/api/policies",
              {Reply::json({}), Reply::json({}), Reply::error(500, "database is down")});
  // The tool drafts cannot be analysed here, so without --yes the run would stop before the first
  // POST.
  auto r = env.run({"policies", "create", "p", "--agent", "copilot", "--template", "standard",
                    "--agent-tools", "--yes"});
  EXPECT_EQ(r.status, 1) << r;
  // Nothing is rolled back, so the message has to list what the server already holds.
  EXPECT_THAT(r.err, HasSubstr("Created before the failure, and still in place: p, p-tools-a.\n"
                               "zarn: error: /api/policies failed (500): database is down\n"));
  // The log records attempts, so the failed p-tools-b is in it too.
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"p", "p-tools-a", "p-tools-b"}));
  // The first POST failing leaves nothing to report.
  fake.clear_received();
  // A 422 maps to exit 2, where the 500 above gave 1.
  fake.on("POST", "/api/policies", Reply::error(422, "bad name"));
  auto first =
      env.run({"policies", "create", "P!", "--agent", "copilot", "--template", "standard"});
  EXPECT_EQ(first.status, 2) << first;
  EXPECT_EQ(first.err, "zarn: error: /api/policies failed (422): bad name\n");
}

}  // namespace
}  // namespace zarn::testing
