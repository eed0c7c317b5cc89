// `zarn export` and `zarn apply` against a fake instance that keeps its
// resources in memory, so a round trip through files can be checked end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One row drives three things in the fake: the list and item handlers, the defaults a PUT fills
// in, and the schema published in the OpenAPI document. A new kind served in this way needs a row
// and no new handler.
struct KindRoute {
  const char* dir;       // store key
  const char* list;      // list endpoint
  const char* list_key;  // key in the list response
  bool as_map;           // list answered as name → object (else a list of objects)
  const char* schema;    // PUT body properties
};

// The rows differ on purpose. Providers are listed as a map, and `reason` appears in the provider
// and policy schemas but not in those for guardrails and triggers. A property without `default`
// stays absent from the record when a PUT leaves it out.
const KindRoute ROUTES[] = {
    {"providers", "/api/llm/providers", "providers", true,
     R"({"kind": {}, "base_url": {}, "default_model": {}, "enabled": {"default": true},
         "api_key": {}, "api_key_ref": {}, "reason": {}})"},
    {"guardrails", "/api/guardrails", "guardrails", false,
     R"({"pattern": {}, "action": {"default": "block"}, "enabled": {"default": true}})"},
    {"policies", "/api/policies", "policies", false,
     R"({"body": {}, "about": {"default": ""}, "enabled": {"default": true}, "reason": {}})"},
    {"triggers", "/api/triggers", "triggers", false,
     R"({"agent": {}, "schedule": {}, "enabled": {"default": true}})"},
};

// A small stateful instance: each kind's objects by name, and agent bundles.
class Instance {
 public:
  // With `with_schema` false no OpenAPI document is registered. An empty `kinds_in_schema` means
  // that the document lists every kind. Handlers read the maps when a request arrives, so seeding
  // after they are registered is fine as long as no command has run yet.
  explicit Instance(bool with_schema, const std::vector<std::string>& kinds_in_schema = {}) {
    for (const auto& r : ROUTES) serve_kind(r);
    fake.on("GET", "/api/export", [this](const Received&) {
      std::lock_guard<std::mutex> g(mu);
      Json items = Json::array();
      for (auto& [name, b] : bundles) items.push_back(b);
      return Reply::json({{"kind", "AgentBundleList"}, {"items", items}});
    });
    fake.on("POST", "/api/agents/apply", [this](const Received& r) { return agent_apply(r); });
    if (with_schema) fake.openapi(schema(kinds_in_schema));
    seed();
  }

  // Returns a copy made under the lock, or a null Json for an unknown name. Testing `count` first
  // keeps the lookup from inserting an empty record that later lists would show.
  Json get(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    return items[dir].count(name) ? items[dir][name] : Json();
  }

  FakeInstance fake;
  // Guards `items` and `bundles`. The handlers take it, and so must a test that touches the maps
  // directly while the fake is serving.
  std::mutex mu;
  // Records by kind directory and then by name, so `items["triggers"]["nightly"]` is one record.
  // The map's ordering makes lists come out sorted by name.
  std::map<std::string, std::map<std::string, Json>> items;
  // Whole agent documents, keyed by their `metadata.name`.
  std::map<std::string, Json> bundles;

 private:
  static std::string name_of(const Received& r) {
    // The path is cut at its last slash before it is decoded. A slash inside a name arrives as
    // `%2F`, so `/api/policies/team%20a%2Fb` gives `team a/b`; decoding first would leave just
    // `b`.
    return form_decode(r.path.substr(r.path.rfind('/') + 1));
  }

  void serve_kind(const KindRoute& k) {
    std::string dir = k.dir;
    // The handlers outlive this call, so they capture `k` and `dir` by value; a reference to the
    // local `dir` would dangle.
    fake.on("GET", k.list, [this, k, dir](const Received&) {
      std::lock_guard<std::mutex> g(mu);
      // A list answers with names, plus `kind` for providers, and leaves out the other fields, so
      // a client has to GET each item for the full record.
      Json out = k.as_map ? Json::object() : Json::array();
      for (auto& [name, obj] : items[dir]) {
        if (k.as_map)
          out[name] = {{"kind", obj.value("kind", "")}};
        else
          out.push_back({{"name", name}});
      }
      return Reply::json({{k.list_key, out}});
    });
    std::string item = std::string(k.list) + "/*";
    fake.on("GET", item, [this, dir](const Received& r) {
      std::lock_guard<std::mutex> g(mu);
      // `find` is used because `operator[]` would insert an empty record for a name that was
      // merely asked about. The 404 is what makes a dry run report a create.
      auto it = items[dir].find(name_of(r));
      if (it == items[dir].end()) return Reply::error(404, "Not Found");
      return Reply::json(it->second);
    });
    fake.on("PUT", item, [this, dir, k](const Received& r) {
      std::lock_guard<std::mutex> g(mu);
      std::string name = name_of(r);
      Json body = r.json();
      // A PUT replaces the record: what the body leaves out takes its default;
      // the server keeps its own secret and stamps.
      Json obj = {{"name", name}};
      // Defaults go in first and the body then overwrites them. A trigger body with just agent and
      // schedule therefore ends up with `enabled` true, even if the old record had it false.
      Json props = Json::parse(k.schema);
      for (auto it = props.begin(); it != props.end(); ++it)
        if (it.value().contains("default")) obj[it.key()] = it.value()["default"];
      // `reason` belongs to the request and is not kept, so a later GET does not show it as a
      // field of the record.
      for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "reason") obj[it.key()] = it.value();
      auto old = items[dir].find(name);
      if (old != items[dir].end()) {
        // This runs after the body is merged, so a stored `api_key` wins over one that was sent. A
        // new record has no old values to carry over.
        for (const char* keep : {"api_key", "webhook_secret", "updated_by"})
          if (old->second.contains(keep)) obj[keep] = old->second[keep];
      }
      items[dir][name] = obj;
      return Reply::json(obj);
    });
  }

  // Answers for one bundle by comparing its sections with the stored copy. For the seeded copilot
  // with its model changed to gpt-5, `created` is false and the plan is `{"spec": {"action":
  // "update"}}`. An unknown name gives `created` true and an update for each section.
  Reply agent_apply(const Received& r) {
    std::lock_guard<std::mutex> g(mu);
    Json req = r.json();
    Json bundle = req["bundle"];
    std::string name = bundle["metadata"]["name"];
    bool dry = req["dry_run"];
    auto it = bundles.find(name);
    Json row = {{"agent", name}, {"created", it == bundles.end()}};
    Json plan = Json::object();
    Json changed = Json::array();
    for (auto s = bundle.begin(); s != bundle.end(); ++s) {
      // These three keys identify the document and are not part of what gets planned.
      if (s.key() == "apiVersion" || s.key() == "kind" || s.key() == "metadata") continue;
      // The `contains` test comes before the lookup, so asking about a section the stored bundle
      // lacks does not add it. Key order counts in the comparison, because Json is the ordered
      // type.
      bool same =
          it != bundles.end() && it->second.contains(s.key()) && it->second[s.key()] == s.value();
      plan[s.key()] = {{"action", same ? "noop" : "update"}};
      if (!same) changed.push_back(s.key());
    }
    row["plan"] = plan;
    // A dry run returns the plan and stores nothing; a real run adds the list of changed sections
    // and replaces the stored bundle.
    if (!dry) {
      row["changed"] = changed;
      bundles[name] = bundle;
    }
    return Reply::json({{"valid", true}, {"agents", Json::array({row})}});
  }

  // Builds the OpenAPI document from ROUTES. For policies, the PUT on `/api/policies/{name}`
  // refers to `#/components/schemas/policies_put`, whose properties come from the row's schema
  // text. Kinds missing from a non-empty `only` are left out, which is how a server that does not
  // support them is imitated.
  Json schema(const std::vector<std::string>& only) {
    Json paths = Json::object();
    Json schemas = Json::object();
    for (const auto& k : ROUTES) {
      if (!only.empty() && std::find(only.begin(), only.end(), k.dir) == only.end()) continue;
      std::string ref = std::string(k.dir) + "_put";
      schemas[ref] = {{"type", "object"}, {"properties", Json::parse(k.schema)}};
      paths[k.list] = {{"get", Json::object()}};
      paths[std::string(k.list) + "/{name}"] = {
          {"get", Json::object()},
          {"put",
           {{"requestBody",
             {{"content",
               {{"application/json",
                 {{"schema", {{"$ref", "#/components/schemas/" + ref}}}}}}}}}}}};
    }
    // Agent bundles have no row in ROUTES, so their two endpoints are added here under the filter
    // name `agents`.
    if (only.empty() || std::find(only.begin(), only.end(), "agents") != only.end()) {
      paths["/api/export"] = {{"get", Json::object()}};
      paths["/api/agents/apply"] = {{"post", Json::object()}};
    }
    return {{"openapi", "3.1.0"}, {"paths", paths}, {"components", {{"schemas", schemas}}}};
  }

  // The records are chosen to be awkward: secrets under `api_key` and `webhook_secret`, an
  // `updated_by` stamp that no schema lists, a name with a space and a slash, a policy body of two
  // lines, and a trigger whose `enabled` is the opposite of its default.
  void seed() {
    items["providers"]["openai"] = Json::parse(R"({"name": "openai", "kind": "openai",
        "base_url": "https://api.openai.com/v1", "default_model": "gpt-4o", "enabled": true,
        "api_key": "sk-live-123", "api_key_ref": "vault:openai", "updated_by": "seed"})");
    items["guardrails"]["pii"] = Json::parse(R"({"name": "pii", "pattern": "\\d{3}-\\d{2}",
        "action": "block", "enabled": true})");
    items["policies"]["team a/b"] = Json::parse(R"({"name": "team a/b",
        "body": "permit(principal, action, resource);\nforbid(principal, action, resource);\n",
        "about": "Team A", "enabled": true})");
    items["triggers"]["nightly"] = Json::parse(R"({"name": "nightly", "agent": "copilot",
        "schedule": "0 2 * * *", "enabled": false, "webhook_secret": "whsec-9"})");
    bundles["copilot"] = Json::parse(R"({"apiVersion": "halvory.io/v1", "kind": "AgentBundle",
        "metadata": {"name": "copilot"}, "spec": {"model": "gpt-4o", "tools": ["jira"]}})");
  }
};

// Kept in sorted order, because the comparison with the directory listing is by position. The
// policy `team a/b` becomes `team_a_b.yaml`, since a slash cannot be part of a file name.
const std::vector<std::string> EXPORTED = {"agents/copilot.yaml", "guardrails/pii.yaml",
                                           "policies/team_a_b.yaml", "providers/openai.yaml",
                                           "triggers/nightly.yaml"};

// Changes the first match alone. A missing `from` marks the test as failed but returns the text
// unchanged, so the test runs on and shows its later failures too.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The parameter says whether the fake serves an OpenAPI document, so the same round trip runs with
// and without a schema to go by.
class RoundTrip : public ::testing::TestWithParam<bool> {};

// The steps build on each other: the export writes the files, an untouched dry run finds nothing,
// one edited line shows up as one update, applying sends it, and a last dry run finds nothing
// again.
TEST_P(RoundTrip, ExportEditDryRunApplyDryRun) {
  const bool schema = GetParam();
  Instance inst(schema);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");

  auto ex = env.run({"export", "-o", "out"});
  ASSERT_EQ(ex.status, 0) << ex;
  EXPECT_EQ(env.list("out"), EXPORTED);
  EXPECT_EQ(ex.err, "wrote 5 files under out (no secret values)\n");
  EXPECT_THAT(ex.out, HasSubstr("Policy       1      team a/b"));
  for (const auto& f : EXPORTED) {
    EXPECT_THAT(env.read("out/" + f), Not(HasSubstr("sk-live-123"))) << f;
    EXPECT_THAT(env.read("out/" + f), Not(HasSubstr("whsec"))) << f;
  }
  // With a schema the file holds the fields the schema lists, less the secret and `reason`.
  // `updated_by` is not in the schema, so it is expected only in the run without one.
  std::string provider =
      "apiVersion: halvory.io/v1\nkind: Provider\nmetadata:\n  name: openai\nspec:\n"
      "  kind: openai\n  base_url: https://api.openai.com/v1\n  default_model: gpt-4o\n"
      "  enabled: true\n  api_key_ref: vault:openai\n";
  // Without a schema every field but the request-only and secret ones travels.
  if (!schema) provider += "  updated_by: seed\n";
  EXPECT_EQ(env.read("out/providers/openai.yaml"), provider);
  // The name inside the file stays `team a/b` although the file name differs, so applying it
  // reaches the same record. The two-line body is written as a block, which keeps its final
  // newline.
  EXPECT_EQ(env.read("out/policies/team_a_b.yaml"),
            "apiVersion: halvory.io/v1\nkind: Policy\nmetadata:\n  name: team a/b\nspec:\n"
            "  body: |\n    permit(principal, action, resource);\n"
            "    forbid(principal, action, resource);\n  about: Team A\n  enabled: true\n");
  EXPECT_EQ(env.read("out/agents/copilot.yaml"),
            "apiVersion: halvory.io/v1\nkind: AgentBundle\nmetadata:\n  name: copilot\nspec:\n"
            "  model: gpt-4o\n  tools:\n  - jira\n");
  // The name must travel as one encoded path segment; an unescaped slash would ask for a different
  // resource.
  EXPECT_EQ(inst.fake.count("GET", "/api/policies/team%20a%2Fb"), 1u);

  inst.fake.clear_received();
  auto same = env.run({"apply", "-f", "out", "--dry-run"});
  EXPECT_EQ(same.status, 0) << same;
  EXPECT_EQ(same.err, "dry run: 5 unchanged\n");

  env.write("out/providers/openai.yaml",
            replace(provider, "default_model: gpt-4o", "default_model: gpt-5"));
  auto dry = env.run({"apply", "-f", "out", "--dry-run"});
  EXPECT_EQ(dry.status, 5) << dry;
  std::string diff =
      "--- Provider/openai (server)\n+++ Provider/openai (file)\n@@ -1,5 +1,5 @@\n kind: openai\n"
      " base_url: https://api.openai.com/v1\n-default_model: gpt-4o\n+default_model: gpt-5\n"
      " enabled: true\n api_key_ref: vault:openai\n";
  // The hunk spans the whole spec: kind, base_url, default_model, enabled and api_key_ref make
  // five lines on each side. Without a schema `updated_by` is a sixth, so the counts change and
  // one more context line follows.
  if (!schema) diff = replace(diff, "@@ -1,5 +1,5 @@", "@@ -1,6 +1,6 @@") + " updated_by: seed\n";
  EXPECT_EQ(dry.err, diff + "dry run: 4 unchanged, 1 update\n");
  EXPECT_THAT(dry.out, HasSubstr("Provider/openai      update     default_model"));
  // The update was reported but not sent; the same route is expected to have one PUT after the
  // real apply.
  EXPECT_EQ(inst.fake.count("PUT", "/api/llm/providers/*"), 0u);

  auto applied = env.run({"apply", "-f", "out"});
  EXPECT_EQ(applied.status, 0) << applied;
  EXPECT_EQ(applied.err, "applied: 4 unchanged, 1 update\n");
  ASSERT_EQ(inst.fake.count("PUT", "/api/llm/providers/openai"), 1u);
  Json put = inst.fake.last("PUT", "/api/llm/providers/openai").json();
  EXPECT_EQ(put["default_model"], "gpt-5");
  EXPECT_FALSE(put.contains("reason"));
  EXPECT_EQ(inst.get("providers", "openai")["default_model"], "gpt-5");
  // The file never held the key, so this shows that applying an exported file does not wipe the
  // secret on the server.
  EXPECT_EQ(inst.get("providers", "openai")["api_key"], "sk-live-123");
  // Counted over every path, so the unchanged guardrail, policy and trigger were not written
  // again.
  EXPECT_EQ(inst.fake.count("PUT", "/**"), 1u);

  auto again = env.run({"apply", "-f", "out", "--dry-run"});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.err, "dry run: 5 unchanged\n");
}

// Bool() runs the suite for false and for true, and the lambda turns the value into a readable
// suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Schema, RoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithOpenApi" : "NoOpenApi"; });

TEST(Apply, LeftOutFieldGoesToItsSchemaDefault) {
  Instance inst(true);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  ASSERT_EQ(env.run({"export", "-o", "out", "--kind", "Trigger"}).status, 0);
  std::string t = env.read("out/triggers/nightly.yaml");
  // The server has `enabled` false and the schema's default is true, so dropping the line from the
  // file is itself a change.
  env.write("out/triggers/nightly.yaml", replace(t, "  enabled: false\n", ""));
  auto dry = env.run({"apply", "-f", "out/triggers/nightly.yaml", "--dry-run"});
  EXPECT_EQ(dry.status, 5) << dry;
  // The file side of the diff shows the default filled in, as the PUT will leave it. Three fields
  // on each side give `-1,3 +1,3`.
  EXPECT_EQ(dry.err,
            "--- Trigger/nightly (server)\n+++ Trigger/nightly (file)\n@@ -1,3 +1,3 @@\n"
            " agent: copilot\n schedule: 0 2 * * *\n-enabled: false\n+enabled: true\n"
            "dry run: 1 update\n");
  auto applied = env.run({"apply", "-f", "out", "--reason", "on again"});
  EXPECT_EQ(applied.status, 0) << applied;
  // The PUT carries the file's spec, and no reason: the trigger schema has none.
  EXPECT_EQ(inst.fake.last("PUT", "/api/triggers/nightly").body,
            R"({"agent":"copilot","schedule":"0 2 * * *"})");
  // The body carried no `enabled`, so the value comes from the fake filling in its default, and it
  // matches what the dry run foretold.
  EXPECT_EQ(inst.get("triggers", "nightly")["enabled"], true);
}

TEST(Apply, CreateShowsEveryLineAddedAndSendsTheReasonTheSchemaLists) {
  Instance inst(true);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  env.write("new.yaml",
            "kind: Policy\nmetadata: {name: fresh}\nspec: {body: 'permit(principal, action, "
            "resource);', enabled: false}\n");
  auto dry = env.run({"apply", "-f", "new.yaml", "--dry-run"});
  EXPECT_EQ(dry.status, 5) << dry;
  // A new resource has an empty server side, written as `-0,0`. The `about` default is not shown:
  // the two added lines are the two fields in the file.
  EXPECT_EQ(dry.err,
            "--- Policy/fresh (server)\n+++ Policy/fresh (file)\n@@ -0,0 +1,2 @@\n"
            "+body: permit(principal, action, resource);\n+enabled: false\ndry run: 1 create\n");
  auto r = env.run({"apply", "-f", "new.yaml", "--reason", "ticket 7", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"dry_run": false, "results": [
      {"action": "create", "detail": "", "resource": "Policy/fresh"}],
      "summary": {"create": 1}})"));
  // The policy schema lists `reason`, so it is sent here, unlike for the trigger above.
  EXPECT_EQ(inst.fake.last("PUT", "/api/policies/fresh").json()["reason"], "ticket 7");
}

TEST(Apply, SecretValuedFieldRefusesTheRunBeforeAnyRequest) {
  Instance inst(true);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  // This file is valid and sorts before the bad one. If files were checked and applied one at a
  // time, provider `a` would already exist when `b` is refused.
  env.write("cfg/a.yaml", "kind: Provider\nmetadata: {name: a}\nspec: {kind: openai}\n");
  env.write(
      "cfg/b.yaml",
      "kind: Provider\nmetadata: {name: b}\nspec: {kind: x, api_key: sk-1, api_key_ref: r}\n");
  auto r = env.run({"apply", "-f", "cfg"});
  EXPECT_EQ(r.status, 1) << r;
  // `api_key_ref` is in the same spec but is not named, since it points to a secret and holds
  // none. The message gives the field's name and never its value.
  EXPECT_EQ(r.err,
            "zarn: error: cfg/b.yaml: Provider/b carries secret value field(s) api_key — "
            "reference a stored secret (…_ref, or `zarn secrets set`) instead of putting a value "
            "in Git\n");
  EXPECT_THAT(r.err, Not(HasSubstr("sk-1")));
  // Not even the OpenAPI document was fetched, so the files are checked before the server is
  // contacted.
  EXPECT_TRUE(inst.fake.received().empty());
  EXPECT_TRUE(inst.get("providers", "a").is_null());
}

TEST(Apply, BadFilesFailBeforeAnyRequest) {
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  // The first document is valid and the second is not, so an unknown kind anywhere in a file has
  // to stop the whole run.
  env.write("bad.yaml",
            "kind: Policy\nmetadata: {name: ok}\n---\nkind: Widget\nmetadata: {name: w}\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"apply", "-f", "bad.yaml"},
       "zarn: error: bad.yaml: unknown kind 'Widget' (expected one of Provider, Guardrail, "
       "Policy, AgentBundle, Trigger)\n",
       1},
      {{"apply", "-f", "missing"}, "zarn: error: missing: no such file or directory\n", 1},
      {{"apply", "-f", "-"}, "zarn: error: -: no such file or directory\n", 1},
  };
  for (const auto& c : cases) {
    // Each run gets a valid policy on stdin. For `-f -` the expected error shows that the dash is
    // taken as a file name and stdin is not read.
    auto r = env.run(c.args, "kind: Policy\nmetadata: {name: stdin}\n");
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err);
  }
  // A missing `-f` is a usage error with status 2, while a bad file or path gives 1.
  auto usage = env.run({"apply"});
  EXPECT_EQ(usage.status, 2) << usage;
  EXPECT_TRUE(fake.received().empty());
}

TEST(Apply, EmptyDirectoryAppliesNothing) {
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  // The README makes the directory exist without holding a resource; a file of that type is passed
  // over without an error.
  env.write("empty/README.md", "nothing\n");
  for (bool dry : {false, true}) {
    std::vector<std::string> args = {"apply", "-f", "empty"};
    if (dry) args.push_back("--dry-run");
    auto r = env.run(args);
    // Nothing to do is a success in both modes: the dry run returns 0, not the 5 that stands for
    // pending changes.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "(nothing to show)\n");
    EXPECT_EQ(r.err, dry ? "dry run: nothing\n" : "applied: nothing\n");
  }
}

TEST(Apply, KindOrderAndBundleListsAndRefusals) {
  Instance inst(true);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  // The file names run against the kind order, with the trigger in `a.yaml` and the provider in
  // `z.yaml`, so processing by file name would give a different sequence.
  env.write("cfg/a.yaml", "kind: Trigger\nmetadata: {name: t2}\nspec: {agent: copilot}\n");
  env.write("cfg/z.yaml", "kind: Provider\nmetadata: {name: p2}\nspec: {kind: openai}\n");
  // One list document yields three resources. `Agent` is accepted as another name for AgentBundle
  // and is sent under the full name. `one` and `two` are new, while `copilot` exists with another
  // model.
  env.write(
      "cfg/m.yaml",
      "kind: AgentBundleList\nitems:\n"
      "- {kind: Agent, metadata: {name: one}, spec: {model: m}}\n"
      "- {kind: AgentBundle, metadata: {name: two}, spec: {model: m}}\n"
      "- {kind: AgentBundle, metadata: {name: copilot}, spec: {model: gpt-5, tools: [jira]}}\n");
  inst.fake.clear_received();
  auto dry = env.run({"apply", "-f", "cfg", "--dry-run"});
  EXPECT_EQ(dry.status, 5) << dry;
  auto posts = inst.fake.received("POST", "/api/agents/apply");
  // Bundles are planned by the server, so even a dry run sends one POST for each, where other
  // kinds are compared after a GET.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].json()["bundle"]["kind"], "AgentBundle");
  EXPECT_EQ(posts[0].json()["bundle"]["metadata"]["name"], "one");
  EXPECT_THAT(dry.err, HasSubstr("~ AgentBundle/copilot: server plan changes spec\n"));
  // Kinds come in a fixed order, and within a kind the order of the file is kept: sorting by name
  // would have put copilot before one and two.
  EXPECT_EQ(dry.out,
            "RESOURCE             PLAN    DETAIL\n"
            "Provider/p2          create  -\n"
            "AgentBundle/one      create  -\n"
            "AgentBundle/two      create  -\n"
            "AgentBundle/copilot  update  spec\n"
            "Trigger/t2           create  -\n");
  // Requests follow kind order: the provider's before the trigger's though its file sorts later.
  std::vector<std::string> order;
  // The fetch of the OpenAPI document is left out, as it belongs to no resource and would
  // otherwise disturb the first entry.
  for (const auto& r : inst.fake.received())
    if (r.path != "/openapi.json") order.push_back(r.method + " " + r.path);
  EXPECT_EQ(order.front(), "GET /api/llm/providers/p2");
  EXPECT_EQ(order.back(), "GET /api/triggers/t2");

  // A refused agent makes the run fail even with changes pending.
  inst.fake.on("POST", "/api/agents/apply", Reply::json(Json::parse(R"({"valid": false,
      "agents": [{"agent": "one", "valid": false, "refusal": {"status": 422,
                  "detail": "model m is not allowed"}}]})")));
  auto refused = env.run({"apply", "-f", "cfg", "--dry-run"});
  // The provider and the trigger are still pending creates, which alone would give 5; the refusal
  // takes precedence and gives 1.
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_THAT(refused.out, HasSubstr("AgentBundle/one  refused  model m is not allowed"));
}

TEST(Export, KindsFilterSkipsAndSummaryFormats) {
  // The fake still answers the guardrail and trigger routes. Only its OpenAPI document leaves them
  // out, so the skips below follow from the document and not from failed requests.
  Instance inst(true, {"providers", "policies", "agents"});
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  auto some = env.run({"export", "-o", "only", "--kind", "Agent", "--kind", "Policy"});
  EXPECT_EQ(some.status, 0) << some;
  // The brackets round the vector are needed: the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the comma.
  EXPECT_EQ(env.list("only"),
            (std::vector<std::string>{"agents/copilot.yaml", "policies/team_a_b.yaml"}));

  auto all = env.run({"export", "-o", "all", "--format", "json"});
  EXPECT_EQ(all.status, 0) << all;
  // Key order counts in this comparison, so the JSON summary must be sorted, with AgentBundle
  // before Policy and Provider. The YAML form below starts with Provider instead.
  EXPECT_EQ(Json::parse(all.out), Json::parse(R"({"directory": "all",
      "skipped": {"Guardrail": "not supported by this server version",
                  "Trigger": "not supported by this server version"},
      "written": {"AgentBundle": ["copilot"], "Policy": ["team a/b"], "Provider": ["openai"]}})"));
  // With a JSON summary the `wrote N files` line is left out.
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(env.list("all"),
            (std::vector<std::string>{"agents/copilot.yaml", "policies/team_a_b.yaml",
                                      "providers/openai.yaml"}));
  // The global format option reaches the summary too.
  auto yaml = env.run({"-o", "yaml", "export", "-o", "y"});
  EXPECT_EQ(yaml.status, 0) << yaml;
  EXPECT_THAT(yaml.out, HasSubstr("directory: y\nwritten:\n  Provider:\n  - openai\n"));
  auto table = env.run({"export", "-o", "t"});
  // Skipped kinds follow the written ones, with a count of 0 and the reason in place of names.
  EXPECT_EQ(table.out,
            "KIND         COUNT  NAMES\n"
            "Provider     1      openai\n"
            "Policy       1      team a/b\n"
            "AgentBundle  1      copilot\n"
            "Guardrail    0      not supported by this server version\n"
            "Trigger      0      not supported by this server version\n");

  // A skipped kind is skipped by apply too, and never fails it.
  env.write("t/triggers/x.yaml", "kind: Trigger\nmetadata: {name: x}\nspec: {agent: a}\n");
  auto applied = env.run({"apply", "-f", "t"});
  EXPECT_EQ(applied.status, 0) << applied;
  EXPECT_THAT(applied.out,
              HasSubstr("Trigger/x            skipped    not supported by this server version"));
}

TEST(Export, OverwritesSameNamesAndLeavesOthers) {
  Instance inst(false);
  CliEnv env;
  env.point_at(inst.fake.url(), "tok");
  ASSERT_EQ(env.run({"export", "-o", "out"}).status, 0);
  // The stale text stands for an older export under the same file name, which the next run has to
  // replace in full.
  env.write("out/policies/team_a_b.yaml", "stale\n");
  {
    // The handlers read this map under the same lock. The inner block releases it before the next
    // command runs; held any longer, the list handlers would wait for it and the export would get
    // no answer.
    std::lock_guard<std::mutex> g(inst.mu);
    inst.items["guardrails"].clear();
  }
  auto again = env.run({"export", "-o", "out"});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_THAT(env.read("out/policies/team_a_b.yaml"), HasSubstr("name: team a/b"));
  // The guardrail is gone from the server but its file stays, because an export does not delete.
  // The count of 4 below covers the files written in this run, not those in the directory.
  EXPECT_TRUE(env.exists("out/guardrails/pii.yaml"));
  EXPECT_EQ(again.err, "wrote 4 files under out (no secret values)\n");
  // Only the directory is an option here: --url after the word is a usage error.
  EXPECT_EQ(env.run({"export", "-o", "x", "--url", inst.fake.url()}).status, 2);
}

}  // namespace
}  // namespace zarn::testing
