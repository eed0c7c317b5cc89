// The legacy bundle lifecycle verbs through the built binary: the plan/apply/delete
// pipeline paths, export, agent lifecycle, policy validate and trigger toggles.
#include <gtest/gtest.h>

#include "support/qorv_suite.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

Json bundle(const std::string& name) {
  return {{"kind", "AgentBundle"}, {"metadata", {{"name", name}}}, {"spec", {{"model", "m"}}}};
}

// Adds to the shared suite only the step of turning a JSON document into an input file.
class QorvBundle : public QorvSuite {
 protected:
  // Returns the name so that the call can sit inside an argument list; the file is then written
  // before the command starts. Calling it again with the same name replaces the content.
  std::string file(const Json& doc, const std::string& name = "b.json") {
    env.write(name, doc.dump(2));
    return name;
  }
};

// Builds one agent's row of a dry-run reply. The plan maps a field to an object with its action;
// an empty plan with created set describes a new agent.
Json plan_row(const std::string& agent, const Json& plan, bool created = false) {
  return {{"agent", agent}, {"created", created}, {"plan", plan}};
}

TEST_F(QorvBundle, PlanExitsZeroWhenNothingIsPending) {
  // A field whose action is noop is not a pending change, so the plan exits 0.
  fake.on("POST", "/api/agents/apply",
          Reply::json(
              {{"valid", true}, {"agents", {plan_row("a", {{"model", {{"action", "noop"}}}})}}}));
  auto r = env.run({"plan", "-f", file(bundle("a")), "--reason", "tidy"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "a: no changes\n");
  EXPECT_EQ(fake.last("POST", "/api/agents/apply").json(),
            Json({{"bundle", bundle("a")}, {"dry_run", true}, {"reason", "tidy"}}));
}

TEST_F(QorvBundle, PlanAndApplyDryRunExitTwoWithPendingChanges) {
  // Row a lists only model and prompt: tools is a noop, and notes is skipped because its value is
  // not an object. Row b has an empty plan but is created, which counts as a change; row c has
  // neither.
  Json resp = {{"agents",
                {plan_row("a", {{"model", {{"action", "update"}}},
                                {"tools", {{"action", "noop"}}},
                                {"prompt", {{"action", "replace"}}},
                                {"notes", "not a map"}}),
                 plan_row("b", Json::object(), true), plan_row("c", Json::object())}}};
  fake.on("POST", "/api/agents/apply", Reply::json(resp));
  std::string expected = "a: would change model, prompt\nb: would be created\nc: no changes\n";
  // The first element spells out its type because a range-for cannot deduce one from nested braces
  // alone.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"plan", "-f", "b.json"}, {"apply", "--dry-run", "-f", "b.json"}}) {
    file(bundle("a"));
    auto r = qorv(words);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(fake.last("POST", "/api/agents/apply").json()["dry_run"], true);
    EXPECT_EQ(fake.last("POST", "/api/agents/apply").json()["reason"], "");
  }
  // JSON output prints the whole reply but keeps the exit status of the text form.
  auto j = env.run({"--json", "plan", "-f", "b.json"});
  EXPECT_EQ(j.status, 2) << j;
  EXPECT_EQ(unordered(j.out), unordered(resp));
}

TEST_F(QorvBundle, PlanOfARefusedBundleExitsOne) {
  // The refusal detail comes in two forms: an object, printed as "message (at place)", and a plain
  // string, printed as it is. Row b also has no plan at all, which reads as no changes.
  Json resp = {
      {"valid", false},
      {"agents",
       {{{"agent", "a"},
         {"valid", false},
         {"plan", Json::object()},
         {"refusal",
          {{"status", 422}, {"detail", {{"message", "bad model"}, {"at", "spec.model"}}}}}},
        {{"agent", "b"},
         {"valid", false},
         {"refusal", {{"status", 403}, {"detail", "weakens a control"}}}},
        plan_row("c", {{"model", {{"action", "update"}}}})}}};
  fake.on("POST", "/api/agents/apply", Reply::json(resp));
  auto r = qorv({"plan", "-f", file(bundle("a"))});
  // A refusal outranks pending changes: c alone would have given 2.
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "a: no changes — REFUSED\nb: no changes — REFUSED\nc: would change model\n");
  EXPECT_EQ(r.err,
            "qorv: a: refused (422): bad model (at spec.model)\n"
            "qorv: b: refused (403): weakens a control\n");
  auto j = env.run({"--json", "apply", "--dry-run", "-f", "b.json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(unordered(j.out), unordered(resp));
  // Refusals still go to standard error in JSON mode, so standard output stays parseable.
  EXPECT_NE(j.err.find("qorv: a: refused (422)"), std::string::npos);
}

TEST_F(QorvBundle, PlanSendsABundleListWholeAndReadsStdin) {
  // A list is sent in one request, unlike delete, which goes agent by agent.
  Json list = {{"kind", "AgentBundleList"}, {"items", {bundle("a"), bundle("b")}}};
  fake.on("POST", "/api/agents/apply", Reply::json({{"agents", Json::array()}}));
  auto r = qorv({"plan", "-f", "-"}, list.dump());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.count("POST", "/api/agents/apply"), 1u);
  EXPECT_EQ(fake.last("POST", "/api/agents/apply").json()["bundle"], list);
}

TEST_F(QorvBundle, BadBundleFilesFailBeforeAnyRequest) {
  // Valid YAML, but the legacy verbs read only JSON.
  env.write("b.yaml", "kind: AgentBundle\nmetadata:\n  name: a\n");
  env.write("other.json", R"({"kind": "Provider"})");
  struct Case {
    std::vector<std::string> words;
    std::string err_start;
  } cases[] = {
      {{"plan", "-f", "b.yaml"}, "qorv: b.yaml: not JSON ("},
      {{"apply", "-f", "b.yaml"}, "qorv: b.yaml: not JSON ("},
      {{"delete", "-f", "b.yaml"}, "qorv: b.yaml: not JSON ("},
      {{"plan", "-f", "other.json"},
       "qorv: other.json: not an agent bundle — expected kind AgentBundle or AgentBundleList "
       "(qorv export writes one)\n"},
      {{"plan", "-f", "missing.json"}, "qorv: missing.json: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = qorv(c.words);
    EXPECT_EQ(r.status, 1) << r;
    // Tests for a prefix: what follows the opening parenthesis is the JSON parser's own wording.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r;
  }
  // One check for all the cases, so delete too reads and checks its file before it sends anything.
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(QorvBundle, ApplyReportsEachAgent) {
  // The rows give the three outcomes: created, a list of changed fields, and an empty list, which
  // reads as no changes and shows no version.
  Json resp = {{"valid", false},  // a real apply does not look at valid
               {"agents",
                {{{"agent", "a"}, {"created", true}, {"version_id", "v1"}},
                 {{"agent", "b"}, {"changed", {"model", "tools"}}, {"version_id", "v7"}},
                 {{"agent", "c"}, {"changed", Json::array()}}}}};
  fake.on("POST", "/api/agents/apply", Reply::json(resp));
  auto r = qorv({"apply", "-f", file(bundle("a")), "--reason", "r"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "a: created (version v1)\nb: updated model, tools (version v7)\nc: no changes\n");
  EXPECT_EQ(fake.last("POST", "/api/agents/apply").json(),
            Json({{"bundle", bundle("a")}, {"dry_run", false}, {"reason", "r"}}));

  // Here the request itself fails, so the message names the route and status, where a refusal
  // inside a dry-run row names the agent.
  fake.on("POST", "/api/agents/apply",
          Reply::error(422, {{"message", "unknown tool"}, {"at", "agents[0].tools"}}));
  auto refused = qorv({"apply", "-f", "b.json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "qorv: /api/agents/apply failed (422): unknown tool (at agents[0].tools)\n");
}

TEST_F(QorvBundle, DeleteIgnoresMissingAgentsWhenAsked) {
  // The missing agent comes first, so the run must go on past it to delete the second. The slash
  // in team/a has to be escaped to stay in one path segment.
  Json list = {{"kind", "AgentBundleList"}, {"items", {bundle("gone"), bundle("team/a")}}};
  fake.on("DELETE", "/api/gateway/agents/gone", Reply::error(404, "Not Found"));
  fake.on("DELETE", "/api/gateway/agents/team%2Fa", Reply::json({{"deleted", true}}));
  auto r = qorv({"delete", "-f", file(list), "--ignore-not-found"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "gone: not there\nteam/a: deleted\n");
  auto sent = fake.last("DELETE", "/api/gateway/agents/team%2Fa");
  EXPECT_TRUE(sent.query.empty());
  EXPECT_EQ(sent.body, "") << "no body without --reason";

  auto j = env.run({"--json", "delete", "-f", "b.json", "--ignore-not-found"});
  EXPECT_EQ(j.status, 0);
  // In JSON the result is keyed by agent name, and null marks the one that was not there.
  EXPECT_EQ(Json::parse(j.out), Json::parse(R"({"gone": null, "team/a": {"deleted": true}})"));

  // Without the flag the same 404 ends the run at the first agent, so standard output is empty.
  auto strict = qorv({"delete", "-f", "b.json"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err, "qorv: no such agent 'gone'\n");
  EXPECT_EQ(strict.out, "");
}

TEST_F(QorvBundle, DeleteReportsWhatItDeletedBeforeAFailure) {
  Json list = {{"kind", "AgentBundleList"},
               {"items", {bundle("a"), bundle("b"), bundle("c"), bundle("d")}}};
  fake.on("DELETE", "/api/gateway/agents/*", Reply::json({{"deleted", true}}));
  // This exact route answers for c, while the wildcard above keeps answering for the other agents.
  fake.on("DELETE", "/api/gateway/agents/c", Reply::error(409, "a workflow names it"));
  auto r = qorv({"delete", "-f", file(list)});
  EXPECT_EQ(r.status, 1) << r;
  // Deletions already made cannot be undone, so they are reported although the run fails.
  EXPECT_EQ(r.out, "a: deleted\nb: deleted\n");
  EXPECT_EQ(r.err, "qorv: /api/gateway/agents/c failed (409): a workflow names it\n");
  EXPECT_EQ(fake.count("DELETE", "/api/gateway/agents/d"), 0u) << "the run stops at the failure";

  auto j = qorv({"delete", "-f", "b.json", "--json"});  // global options after the verb too
  EXPECT_EQ(j.status, 1);
  // The partial result is still one complete JSON object, holding only the agents deleted before
  // the failure.
  EXPECT_EQ(Json::parse(j.out), Json::parse(R"({"a": {"deleted": true}, "b": {"deleted": true}})"));

  // A failure on the first agent: nothing was deleted, nothing is printed.
  fake.on("DELETE", "/api/gateway/agents/a", Reply::error(500, "down"));
  auto first = qorv({"delete", "-f", "b.json"});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "");
}

TEST_F(QorvBundle, DeleteDryRunForceAndReason) {
  // The reply is set with would_delete first, but the expected output has agent first: keys are
  // printed in alphabetical order.
  fake.on("DELETE", "/api/gateway/agents/a",
          Reply::json({{"would_delete", {{"versions", 3}}}, {"agent", "a"}}));
  auto r = qorv({"delete", "-f", file(bundle("a")), "--dry-run", "--force", "--reason", "retired"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "a: would delete — {\n"
            "  \"agent\": \"a\",\n"
            "  \"would_delete\": {\n"
            "    \"versions\": 3\n"
            "  }\n"
            "}\n");
  auto sent = fake.last("DELETE", "/api/gateway/agents/a");
  // The switches travel in the query, the reason in the request body.
  EXPECT_EQ(sent.query, (std::vector<std::pair<std::string, std::string>>{{"dry_run", "true"},
                                                                          {"force", "true"}}));
  EXPECT_EQ(sent.json(), Json({{"reason", "retired"}}));
}

TEST_F(QorvBundle, DeleteNeedsEveryName) {
  // The documents have an empty name, no metadata, no items, and one good bundle beside a nameless
  // one. The last matters most: a is not deleted, because all names are checked before the first
  // request.
  for (const Json& doc :
       {Json{{"kind", "AgentBundle"}, {"metadata", {{"name", ""}}}}, Json{{"kind", "AgentBundle"}},
        Json{{"kind", "AgentBundleList"}, {"items", Json::array()}},
        Json{{"kind", "AgentBundleList"}, {"items", {bundle("a"), {{"kind", "AgentBundle"}}}}}}) {
    auto r = qorv({"delete", "-f", file(doc)});
    EXPECT_EQ(r.status, 1) << doc.dump();
    EXPECT_EQ(r.err, "qorv: every bundle in the file needs metadata.name\n");
  }
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(QorvBundle, ExportPrintsOrWritesTheServersText) {
  // The double space and the z before a would be lost if the text were parsed and printed again.
  // The three newlines at the end show how each target treats them: standard output gets exactly
  // one.
  std::string text = "{\"kind\":  \"AgentBundle\", \"z\": 1, \"a\": 2}\n\n\n";
  fake.on("GET", "/api/agents/*/export", Reply::text(text, 200, "application/json"));
  fake.on("GET", "/api/export",
          Reply::text("{\"kind\": \"AgentBundleList\"}", 200, "application/json"));
  for (std::vector<std::string> words :
       {std::vector<std::string>{"export", "team/a"}, {"export", "team/a", "-o", "-"}}) {
    auto r = qorv(words);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "{\"kind\":  \"AgentBundle\", \"z\": 1, \"a\": 2}\n") << "byte for byte";
  }
  EXPECT_EQ(fake.last("GET", "/api/agents/*/export").path, "/api/agents/team%2Fa/export");

  // The "wrote" note goes to standard error, so standard output is empty when a file is written.
  auto all = qorv({"export", "--sections", "model,tools", "--output", "all.json"});
  ASSERT_EQ(all.status, 0) << all;
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "wrote all.json\n");
  // The reply had no final newline, so one is added.
  EXPECT_EQ(env.read("all.json"), "{\"kind\": \"AgentBundleList\"}\n");
  EXPECT_EQ(fake.last("GET", "/api/export").param("sections"), "model,tools");

  auto keep = qorv({"export", "team/a", "-o", "one.json"});
  EXPECT_EQ(env.read("one.json"), text) << "a file that ends in a newline is written as is";

  fake.on("GET", "/api/agents/*/export", Reply::error(404, "Not Found"));
  auto missing = qorv({"export", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qorv: no such agent 'nope'\n");
  // Removing the reply brings back the fake's 404. No agent is named in a full export, so the
  // message gives the route instead of "no such agent".
  fake.off("GET", "/api/export");
  auto none = qorv({"export"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "qorv: /api/export failed (404): Not Found\n");

  // The download has to succeed for the failure to come from opening the file.
  fake.on("GET", "/api/export", Reply::text("{}"));
  auto unwritable = qorv({"export", "-o", "no/such/dir/x.json"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "qorv: no/such/dir/x.json: No such file or directory\n");
}

TEST_F(QorvBundle, AgentCreateStartStopDelete) {
  fake.on("POST", "/api/gateway/blueprints/*/install", Reply::json({{"agent", "triage-2"}}));
  auto c = qorv({"agent", "create", "triage-2", "--from-blueprint", "it/triage", "--tag",
                 "env=prod", "--tag", "team=ops", "--model", "m1"});
  ASSERT_EQ(c.status, 0) << c;
  EXPECT_EQ(c.out, "created triage-2 from blueprint it/triage\n");
  auto sent = fake.last("POST", "/api/gateway/blueprints/*/install");
  EXPECT_EQ(sent.path, "/api/gateway/blueprints/it%2Ftriage/install");
  // Options not given are still sent, as empty strings; the repeated --tag values are collected in
  // order into one list.
  EXPECT_EQ(sent.json(), Json({{"agent_id", "triage-2"},
                               {"provider", ""},
                               {"model", "m1"},
                               {"tags", {"env=prod", "team=ops"}}}));
  // The agent name is optional and goes out as an empty agent_id, while tags becomes an empty list
  // rather than being left out.
  qorv({"agent", "create", "--from-blueprint", "b"});
  EXPECT_EQ(fake.last("POST", "/api/gateway/blueprints/*/install").json(),
            Json({{"agent_id", ""}, {"provider", ""}, {"model", ""}, {"tags", Json::array()}}));
  EXPECT_EQ(qorv({"agent", "create", "x"}).status, 1) << "--from-blueprint is required";

  fake.on("POST", "/api/agents/*/start",
          Reply::json({{"lifecycle", {{"state", "running"}, {"reason", "started by ann"}}}}));
  // An empty lifecycle has no state or reason, so the line shows "?" and drops the dash.
  fake.on("POST", "/api/agents/*/stop", Reply::json({{"lifecycle", Json::object()}}));
  auto start = qorv({"agent", "start", "a"});
  ASSERT_EQ(start.status, 0) << start;
  EXPECT_EQ(start.out, "a: running — started by ann\n");
  EXPECT_EQ(fake.last("POST", "/api/agents/*/start").json(), Json::object());
  EXPECT_EQ(qorv({"agent", "stop", "a"}).out, "a: ?\n");
  // For start and stop a 404 is explained as the agent not being managed, not as an unknown agent,
  // which is what delete says below.
  fake.on("POST", "/api/agents/*/stop", Reply::error(404, "Not Found"));
  auto unmanaged = qorv({"agent", "stop", "plain"});
  EXPECT_EQ(unmanaged.status, 1);
  EXPECT_EQ(unmanaged.err,
            "qorv: no managed agent 'plain' — only a managed agent is started and stopped here\n");

  fake.on("DELETE", "/api/gateway/agents/*", Reply::error(404, "Not Found"));
  EXPECT_EQ(qorv({"agent", "delete", "x", "--ignore-not-found"}).out, "x: not there\n");
  auto del = qorv({"agent", "delete", "x"});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, "qorv: no such agent 'x'\n");
}

TEST_F(QorvBundle, PolicyValidate) {
  env.write("p.cedar", "permit(principal, action, resource);\n");
  // Valid with a warning only: this passes by default, with the diagnostic on standard error and
  // the verdict on standard output.
  Json warning_only = {
      {"valid", true},
      {"diagnostics",
       {{{"severity", "warning"}, {"line", 3}, {"code", "W01"}, {"message", "never matches"}}}}};
  fake.on("POST", "/api/policies/validate", Reply::json(warning_only));
  auto ok = qorv({"policy", "validate", "p.cedar"});
  EXPECT_EQ(ok.status, 0) << ok;
  EXPECT_EQ(ok.out, "p.cedar: valid\n");
  EXPECT_EQ(ok.err, "p.cedar: line 3: warning: W01 never matches\n");
  EXPECT_EQ(fake.last("POST", "/api/policies/validate").json(),
            Json({{"body", "permit(principal, action, resource);\n"}}));
  // With --strict the same reply fails, because a warning is enough to make the verdict INVALID.
  auto strict = qorv({"policy", "validate", "p.cedar", "--strict"});
  EXPECT_EQ(strict.status, 2) << strict;
  EXPECT_EQ(strict.out, "p.cedar: INVALID\n");
  auto j = env.run({"--json", "policy", "validate", "p.cedar", "--strict"});
  EXPECT_EQ(j.status, 2);
  // JSON mode passes the server's reply on unchanged, so it still says valid while the exit status
  // is 2; a script using --strict has to look at the status.
  EXPECT_EQ(unordered(j.out), unordered(warning_only));
  EXPECT_EQ(j.err, "");

  // This diagnostic has no line and no severity, so "policy" stands in for the line and "error"
  // for the severity. The empty code leaves the two spaces before the message.
  fake.on("POST", "/api/policies/validate",
          Reply::json({{"valid", false},
                       {"diagnostics", {{{"message", "unexpected token"}, {"code", ""}}}}}));
  auto bad = qorv({"policy", "validate", "-"}, "forbid(");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "-: policy: error:  unexpected token\n");
  EXPECT_EQ(bad.out, "-: INVALID\n");
  EXPECT_EQ(fake.last("POST", "/api/policies/validate").json()["body"], "forbid(");

  // With no diagnostics the reply's error text is shown, and if that is missing too, as in the
  // next reply, just "invalid".
  fake.on("POST", "/api/policies/validate", Reply::json({{"valid", false}, {"error", "parse"}}));
  EXPECT_EQ(qorv({"policy", "validate", "p.cedar"}).err, "p.cedar: parse\n");
  fake.on("POST", "/api/policies/validate", Reply::json({{"valid", false}}));
  EXPECT_EQ(qorv({"policy", "validate", "p.cedar"}).err, "p.cedar: invalid\n");

  // For a .json file only the body field is sent, so the server sees the same text as from a
  // .cedar file.
  env.write("p.json", R"({"name": "x", "body": "permit(principal, action, resource);"})");
  fake.on("POST", "/api/policies/validate", Reply::json({{"valid", true}}));
  EXPECT_EQ(qorv({"policy", "validate", "p.json"}).status, 0);
  EXPECT_EQ(fake.last("POST", "/api/policies/validate").json()["body"],
            "permit(principal, action, resource);");
  env.write("nobody.json", R"({"name": "x"})");
  auto nobody = qorv({"policy", "validate", "nobody.json"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "qorv: nobody.json: a JSON policy file carries its Cedar as `body`\n");
  env.write("broken.json", "{");
  EXPECT_EQ(
      qorv({"policy", "validate", "broken.json"}).err.rfind("qorv: broken.json: not JSON (", 0),
      0u);
  fake.on("POST", "/api/policies/validate", Reply::error(500, "compiler crashed"));
  EXPECT_EQ(qorv({"policy", "validate", "p.cedar"}).status, 1) << "could not be checked";
}

TEST_F(QorvBundle, TriggerPauseAndResume) {
  // A changed of false adds "(already)" to the line; the resume reply below leaves the field out,
  // which reads as a real change.
  fake.on("POST", "/api/triggers/*/pause", Reply::json({{"changed", false}}));
  fake.on("POST", "/api/triggers/*/resume", Reply::json(Json::object()));
  auto p = qorv({"trigger", "pause", "nightly/sync"});
  ASSERT_EQ(p.status, 0) << p;
  EXPECT_EQ(p.out, "nightly/sync: paused (already)\n");
  EXPECT_EQ(fake.last("POST", "/api/triggers/*/pause").path, "/api/triggers/nightly%2Fsync/pause");
  // The request carries an empty JSON object, not an empty body.
  EXPECT_EQ(fake.last("POST", "/api/triggers/*/pause").json(), Json::object());
  EXPECT_EQ(qorv({"trigger", "resume", "t"}).out, "t: resumed\n");
  fake.on("POST", "/api/triggers/*/resume", Reply::error(404, "Not Found"));
  auto missing = qorv({"trigger", "resume", "t"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qorv: no such trigger 't'\n");
}

}  // namespace
}  // namespace zarn::testing
