// The export/apply machinery in-process: the rules, the comparison, the loader
// over real temporary trees, and apply against a fake instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/gitops.hpp"
#include "fake_instance.hpp"
#include "support/testbench.hpp"

namespace zarn::cli::gitops {
namespace {

using ::testing::ElementsAre;
using testing::FakeInstance;
using testing::Reply;
using testing::TempDir;

Json J(const char* text) { return Json::parse(text); }

// Parent directories are made as needed and an existing file is overwritten, which lets a test
// reuse one path. The stream is a temporary, so the file is flushed and closed before load reads
// it.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// ---- the rules ------------------------------------------------------------------------

TEST(SecretField, SuffixesAnyCaseButNeverAReference) {
  // The end of the name decides, in any case of letters, so auth_token counts as much as token.
  for (const char* yes :
       {"api_key", "API_KEY", "webhook_secret", "client_secret", "password", "token", "auth_token",
        "credentials_json", "aws_access_key_id", "private_key", "secret"}) {
    EXPECT_TRUE(is_secret_field(yes)) << yes;
  }
  // A name ending in _ref points to a stored secret and holds no value, so it may be exported.
  // Plurals do not match, nor does a name that merely begins with secret.
  for (const char* no : {"api_key_ref", "secret_ref", "TOKEN_REF", "tokens", "secret_label", "name",
                         "passwords", "api_keys", ""}) {
    EXPECT_FALSE(is_secret_field(no)) << no;
  }
}

TEST(Pending, CreatedRowsAndNonNoopSections) {
  struct Case {
    const char* row;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"created": true, "plan": {"tools": {"action": "update"}}})", {"create"}},
      {R"({"created": false, "plan": {"a": {"action": "noop"}, "b": {"action": "update"},
           "c": "changed", "d": {"action": "create"}, "e": {}}})",
       {"b", "d", "e"}},
      {R"({"plan": {"z": {"action": "update"}, "a": {"action": "update"}}})", {"z", "a"}},
      {R"({"plan": {"a": {"action": "noop"}}})", {}},
      {R"({"plan": ["a"]})", {}},
      {R"({})", {}},
      {R"("row")", {}},
  };
  // A created row gives just create, whatever its plan says. Otherwise the sections are listed in
  // the row's own order, z before a. A section that is an object counts unless its action is noop,
  // so the empty e counts, while c is plain text and is skipped. Rows of another shape give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(_pending(J(c.row)), c.want) << c.row;
}

TEST(Same, EmptyValuesAreOneAndTypesAndOrderCount) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"null", R"("")", true},
      {"[]", "null", true},
      {"{}", "[]", true},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {"1", "1.0", false},
      {"true", "1", false},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": null})", "{}", false},
      {R"([""])", "[]", false},
      {R"("x")", R"("x")", true},
      {R"({"a": {"y": 1, "x": [1, {"q": 2, "p": 1}]}})",
       R"({"a": {"x": [1, {"p": 1, "q": 2}], "y": 1}})", true},
      {"0", "null", false},
      {"false", "null", false},
  };
  for (const auto& c : cases) {
    // Null, empty text, empty list and empty object are equal only as whole values: inside a
    // container they still differ, so a list with one empty string is not an empty list. Zero and
    // false are real values and do not equal null. Key order is ignored, list order is not.
    EXPECT_EQ(_same(J(c.a), J(c.b)), c.same) << c.a << " vs " << c.b;
    // The swapped call makes sure that the answer does not depend on which side is the server's.
    EXPECT_EQ(_same(J(c.b), J(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

TEST(Project, DropsRequestOnlySecretAndUnlistedFields) {
  Json obj = J(R"({"name": "p", "kind": "openai", "api_key": "sk", "api_key_ref": "vault:x",
                   "reason": "r", "update_mask": "a", "updated_at": "t", "Client_Secret": "s"})");
  // Without a field list, the name goes (it belongs in metadata), as do fields that only a request
  // carries and secret values in any case. The rest keeps the object's order.
  EXPECT_EQ(project(obj, std::nullopt).dump(),
            R"({"kind":"openai","api_key_ref":"vault:x","updated_at":"t"})");
  // A field list can only narrow the result: api_key and name are listed here and still left out.
  // The order follows the object, not the list.
  EXPECT_EQ(project(obj, std::vector<std::string>{"api_key_ref", "kind", "api_key", "name"}).dump(),
            R"({"kind":"openai","api_key_ref":"vault:x"})");
  // Anything but an object gives an empty one, not an error.
  EXPECT_EQ(project(J("[1]"), std::nullopt), Json::object());
}

TEST(FileName, OnlySafeCharactersAndNeverAPath) {
  EXPECT_EQ(file_name("team a/b"), "team_a_b.yaml");
  EXPECT_EQ(file_name("ok-Name_1.2"), "ok-Name_1.2.yaml");
  // Dots are allowed characters, so two of them stay, but with the suffix added the result is an
  // ordinary file name and not the parent directory.
  EXPECT_EQ(file_name(".."), "...yaml");
  EXPECT_EQ(file_name("/etc/passwd"), "_etc_passwd.yaml");
  EXPECT_EQ(file_name("café"), "caf_.yaml");  // one character, one "_"
  EXPECT_EQ(file_name("a\\b\nc"), "a_b_c.yaml");
}

TEST(Doc, KeysInDocumentOrder) {
  EXPECT_EQ(doc("Policy", "p", J(R"({"b": 1, "a": 2})")).dump(),
            R"({"apiVersion":"halvory.io/v1","kind":"Policy","metadata":{"name":"p"},)"
            R"("spec":{"b":1,"a":2}})");
}

// ---- comparison and diff ----------------------------------------------------------------

TEST(Compared, SpecFieldsThenWritableFieldsTheObjectHolds) {
  // Leaving a field out of the spec means its schema default. The server holds enabled as false,
  // the file omits it and the default is true, so it must appear as a change from false to true.
  // The field updated_at is absent from the schema and so is not compared.
  Json props = J(R"({"name": {}, "kind": {}, "enabled": {"default": true},
                     "about": {"default": ""}, "api_key": {}, "limit": {}, "reason": {},
                     "mode": {"default": "enforce"}})");
  Json current = J(R"({"name": "p", "kind": "openai", "enabled": false, "about": "x",
                       "api_key": "sk", "reason": "old", "updated_at": "t"})");
  Compared c = _compared(J(R"({"kind": "openai", "extra": 1})"), current, props);
  // Spec order first; then schema order for held writable fields. "limit" and
  // "mode" are not held; name, reason and api_key are never compared.
  EXPECT_EQ(c.after.dump(), R"({"kind":"openai","extra":1,"enabled":true,"about":""})");
  EXPECT_EQ(c.before.dump(), R"({"kind":"openai","extra":null,"enabled":false,"about":"x"})");

  // With no current object, just the spec's own fields are compared, each against null; defaults
  // are not added, as there is nothing on the server they could differ from.
  Compared create = _compared(J(R"({"kind": "openai"})"), nullptr, props);
  EXPECT_EQ(create.after.dump(), R"({"kind":"openai"})");
  EXPECT_EQ(create.before.dump(), R"({"kind":null})");

  // Without a schema the writable fields are unknown, so the comparison stops at what the spec
  // names.
  Compared no_schema = _compared(J(R"({"kind": "openai"})"), current, std::nullopt);
  EXPECT_EQ(no_schema.after.dump(), R"({"kind":"openai"})");
}

TEST(Diff, UnifiedWithLabelsAndPaintedLines) {
  setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(_diff("Policy/p", J(R"({"a": 1, "b": "x"})"), J(R"({"a": 1, "b": "y"})"), false),
            "--- Policy/p (server)\n+++ Policy/p (file)\n@@ -1,2 +1,2 @@\n a: 1\n-b: x\n+b: y");
  // For an object to be created, the old side is empty, not a line saying null, so the hunk starts
  // at -0,0 and shows additions only.
  EXPECT_EQ(_diff("Policy/p", J(R"({"a": null})"), J(R"({"a": 1})"), true),
            "--- Policy/p (server)\n+++ Policy/p (file)\n@@ -0,0 +1 @@\n+a: 1");
  unsetenv("NO_COLOR");
  // Test output is often not a terminal, so colour is forced here to have the escape codes
  // checked. Only removed and added lines are painted, red and green; headers and hunk marks stay
  // plain.
  setenv("ZARN_FORCE_COLOR", "1", 1);
  std::string painted = _diff("K/n", J(R"({"a": 1})"), J(R"({"a": 2})"), false);
  EXPECT_EQ(painted,
            "--- K/n (server)\n+++ K/n (file)\n@@ -1 +1 @@\n\x1b[31m-a: 1\x1b[0m\n"
            "\x1b[32m+a: 2\x1b[0m");
  unsetenv("ZARN_FORCE_COLOR");
}

// ---- load ----------------------------------------------------------------------------------

std::string load_error(const std::string& path) {
  // The exit code is checked here so that callers need compare only the text. If nothing is
  // thrown, the returned placeholder makes their comparison fail with a readable reason.
  try {
    load(path);
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, EXIT_ERROR);
    return e.what();
  }
  return "(no error)";
}

TEST(Load, KindOrderThenPathOrderThenFileOrder) {
  TempDir t;
  write(t / "z.yaml", "kind: Provider\nmetadata: {name: p1}\n");
  // The two separators in a row enclose an empty document, which is skipped and not reported as
  // lacking a kind.
  write(t / "a.yaml",
        "kind: Trigger\nmetadata: {name: t1}\n---\n---\nkind: Policy\nmetadata: {name: pol2}\n");
  // Agent is accepted as another name for AgentBundle; the label and the body both carry the full
  // name afterwards.
  write(t / "sub/b.yml", "kind: Agent\nmetadata: {name: ag}\n");
  write(t / "a-b/x.json", R"({"kind": "Policy", "metadata": {"name": "pol1"}})");
  // Hidden directories are searched like the others.
  write(t / ".hidden/h.yaml", "kind: Guardrail\nmetadata: {name: g}\n");
  write(t / "notes.txt", "kind: Provider\n");  // wrong suffix: not read
  // A list is unpacked, so each item becomes a document of its own, and an item of kind Agent is
  // renamed as well.
  write(t / "list.yaml",
        "kind: AgentBundleList\nitems:\n- {kind: AgentBundle, metadata: {name: i1}}\n"
        "- {kind: Agent, metadata: {name: i2}}\n");
  std::vector<std::string> labels;
  // Documents are grouped by kind first: Provider, Guardrail, Policy, AgentBundle, Trigger. That
  // is why z.yaml leads although its path sorts last.
  for (const auto& d : load(t.path())) labels.push_back(d.label());
  // Path order compares components: "a-b/x.json" comes before "a.yaml" ('-' < '.'),
  // and "sub/b.yml" after "list.yaml".
  EXPECT_THAT(labels,
              ElementsAre("Provider/p1", "Guardrail/g", "Policy/pol1", "Policy/pol2",
                          "AgentBundle/i1", "AgentBundle/i2", "AgentBundle/ag", "Trigger/t1"));
  auto docs = load(t / "sub/b.yml");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].body["kind"], "AgentBundle");
  EXPECT_EQ(docs[0].file, t / "sub/b.yml");
}

TEST(Load, ComponentOrderIsNotStringOrder) {
  TempDir t;
  // As strings "a.yaml" < "a/z.yaml" ('.' < '/'); component by component "a" < "a.yaml".
  write(t / "a.yaml", "kind: Policy\nmetadata: {name: second}\n");
  write(t / "a/z.yaml", "kind: Policy\nmetadata: {name: first}\n");
  std::vector<std::string> names;
  for (const auto& d : load(t.path())) names.push_back(d.name());
  EXPECT_THAT(names, ElementsAre("first", "second"));
}

TEST(Load, SymlinkedDirectoriesAreNotFollowed) {
  TempDir t;
  write(t / "d/p.yaml", "kind: Policy\nmetadata: {name: p}\n");
  // This link points back to the top of the tree, so following it would walk in circles.
  ASSERT_EQ(symlink(t.path().c_str(), (t / "d/loop").c_str()), 0);
  // A link to a file is read and reported under the link's own path, so the same policy appears
  // twice. The dangling link below is passed over without an error.
  ASSERT_EQ(symlink((t / "d/p.yaml").c_str(), (t / "d/link.yaml").c_str()), 0);
  ASSERT_EQ(symlink((t / "missing").c_str(), (t / "d/dangling.yaml").c_str()), 0);
  std::vector<std::string> files;
  for (const auto& d : load(t.path())) files.push_back(d.file);
  EXPECT_THAT(files, ElementsAre(t / "d/link.yaml", t / "d/p.yaml"));
}

TEST(Load, EmptyDirectoryGivesNothing) {
  TempDir t;
  write(t / "README.md", "# nothing here\n");
  // A directory without manifests is a valid, empty input; only a path that does not exist is an
  // error.
  EXPECT_TRUE(load(t.path()).empty());
}

TEST(Load, FailuresNameTheFile) {
  TempDir t;
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"kind: [unclosed\n", ": not valid YAML: "},
      {"- a\n- b\n", ": a document without `kind`"},
      {"metadata: {name: x}\n", ": a document without `kind`"},
      {"kind: ''\nmetadata: {name: x}\n", ": a document without `kind`"},
      {"kind: AgentBundleList\nitems: [1]\n", ": a document without `kind`"},
      {"kind: Secret\nmetadata: {name: x}\n",
       ": unknown kind 'Secret' (expected one of Provider, Guardrail, Policy, AgentBundle, "
       "Trigger)"},
      {"kind: Policy\n", ": metadata.name is required"},
      {"kind: Policy\nmetadata: {name: ''}\n", ": metadata.name is required"},
      {"kind: Policy\nmetadata: [x]\n", ": metadata.name is required"},
      {"a: &a [*a]\n", ": not valid YAML: "},
  };
  // Each text overwrites the same file. Only the start of the message is compared, because a YAML
  // error goes on with the parser's own words. The last case is an alias inside its own anchor,
  // which would make an endless value and is refused as invalid.
  for (const auto& c : cases) {
    std::string f = t / "bad.yaml";
    write(f, c.text);
    std::string err = load_error(f);
    EXPECT_EQ(err.rfind(f + c.want, 0), 0u) << c.text << " gave " << err;
  }
  EXPECT_EQ(load_error(t / "nope"), t / "nope" + ": no such file or directory");
  // A dash is taken as a plain path, not as standard input.
  EXPECT_EQ(load_error("-"), "-: no such file or directory");
}

TEST(Load, OversizedFileIsRefused) {
  TempDir t;
  std::string f = t / "big.yaml";
  // The padding alone reaches the limit, so the text around it takes the file just over.
  write(f, "kind: Policy\nmetadata: {name: p}\nspec: {pad: '" + std::string(MAX_FILE_BYTES, 'x') +
               "'}\n");
  EXPECT_EQ(load_error(f), f + ": larger than 8 MiB");
}

// ---- apply against a fake instance ------------------------------------------------------

class ApplyAgainstFake : public ::testing::Test {
 protected:
  // The home directory is temporary and the token is set, so a run depends on neither the user's
  // login nor an earlier test. Colour is switched off to keep printed diffs plain.
  void SetUp() override {
    setenv("ZARN_HOME", (home / "zh").c_str(), 1);
    setenv("ZARN_TOKEN", "tok", 1);
    setenv("NO_COLOR", "1", 1);
  }
  void TearDown() override {
    unsetenv("ZARN_HOME");
    unsetenv("ZARN_TOKEN");
    unsetenv("NO_COLOR");
  }
  // Text goes through the real loader, so documents arrive sorted by kind and carry the in.yaml
  // path that error messages quote. A later call overwrites the file but leaves documents already
  // returned as they are.
  std::vector<Document> docs(const std::string& text) {
    write(home / "in.yaml", text);
    return load(home / "in.yaml");
  }
  TempDir home;
  FakeInstance fake;
};

TEST_F(ApplyAgainstFake, SecretInAnyDocumentRefusesBeforeAnyRequest) {
  fake.on("PUT", "/api/llm/providers/*", Reply::json({}));
  // The faultless Provider sorts before the Trigger with the secrets. If apply checked each
  // document just before sending it, the Provider would already have been written; the empty
  // request log shows that all are checked first.
  auto d = docs(
      "kind: Provider\nmetadata: {name: ok}\nspec: {kind: openai}\n---\n"
      "kind: Trigger\nmetadata: {name: t}\nspec: {schedule: daily, webhook_secret: s, "
      "API_KEY: k, api_key_ref: r}\n");
  Session s("", fake.url());
  try {
    apply(s, d, false);
    FAIL() << "applied";
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, EXIT_ERROR);
    // Every offending field is named, in spec order and as spelled in the file. The api_key_ref
    // field is no secret and is not in the list.
    EXPECT_EQ(std::string(e.what()),
              home / "in.yaml" +
                  ": Trigger/t carries secret value field(s) webhook_secret, API_KEY — reference a "
                  "stored secret (…_ref, or `zarn secrets set`) instead of putting a value in Git");
  }
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(ApplyAgainstFake, NonMapSpecIsRefusedBeforeAnyRequest) {
  auto d = docs("kind: Policy\nmetadata: {name: p}\nspec: [a]\n");
  Session s("", fake.url());
  // The check holds for a dry run too.
  EXPECT_THROW(apply(s, d, true), CliError);
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(ApplyAgainstFake, ResultsActionsAndSummary) {
  // The API document lists policies and the agents route but none for triggers, so the Trigger is
  // reported as skipped and does not fail the run. The policy schema sits behind a reference that
  // must be followed to find the default of enabled.
  fake.openapi(J(R"({"paths": {
      "/api/policies/{name}": {"get": {}, "put": {"requestBody": {"content": {"application/json":
          {"schema": {"$ref": "#/components/schemas/P"}}}}}},
      "/api/agents/apply": {"post": {}}},
    "components": {"schemas": {"P": {"properties": {"body": {}, "enabled": {"default": true},
                                                    "reason": {}}}}}})"));
  fake.on("GET", "/api/policies/same", Reply::json(J(R"({"name": "same", "body": "b",
                                                        "enabled": true})")));
  // The body agrees with the file, but enabled is false here and true by default, so this policy
  // counts as an update on that field alone.
  fake.on("GET", "/api/policies/stale", Reply::json(J(R"({"body": "b", "enabled": false})")));
  fake.on("PUT", "/api/policies/*", Reply::json({}));
  // The server plans the bundle itself, and each row of its answer becomes a result of its own: a1
  // has one section that is not noop, a2 is new, and a3 was refused with a message and a place.
  fake.on("POST", "/api/agents/apply", Reply::json(J(R"({"agents": [
      {"agent": "a1", "plan": {"tools": {"action": "update"}, "model": {"action": "noop"}}},
      {"agent": "a2", "created": true},
      {"agent": "a3", "valid": false, "refusal": {"status": 422,
          "detail": {"message": "bad model", "at": "spec.model"}}}]})")));
  auto d = docs(
      "kind: Policy\nmetadata: {name: same}\nspec: {body: b}\n---\n"
      "kind: Policy\nmetadata: {name: stale}\nspec: {body: b}\n---\n"
      "kind: Policy\nmetadata: {name: new}\nspec: {body: n}\n---\n"
      "kind: Trigger\nmetadata: {name: t}\nspec: {}\n---\n"
      "kind: Agent\nmetadata: {name: bundle}\n");
  Session s("", fake.url());
  Json r = apply(s, d, true, "why");
  // The raw string has the delimiter j because the refusal text contains a closing bracket
  // followed by a quote, which would end an undelimited one.
  EXPECT_EQ(support::json_compact(r["results"]), support::json_compact(J(R"j([
      {"resource": "Policy/same", "action": "unchanged", "detail": ""},
      {"resource": "Policy/stale", "action": "update", "detail": "enabled"},
      {"resource": "Policy/new", "action": "create", "detail": ""},
      {"resource": "AgentBundle/a1", "action": "update", "detail": "tools"},
      {"resource": "AgentBundle/a2", "action": "create", "detail": ""},
      {"resource": "AgentBundle/a3", "action": "refused", "detail": "bad model (at spec.model)"},
      {"resource": "Trigger/t", "action": "skipped",
       "detail": "not supported by this server version"}])j")));
  // The seven results add up as: same unchanged, stale and a1 updated, new and a2 created, a3
  // refused, the Trigger skipped.
  EXPECT_EQ(r["summary"].dump(),
            R"({"unchanged":1,"update":2,"create":2,"refused":1,"skipped":1})");
  // A dry run writes no policy, yet the bundle is still posted, marked dry_run, because only the
  // server can work out its plan.
  EXPECT_EQ(fake.count("PUT", "/api/policies/*"), 0u);
  Json sent = fake.last("POST", "/api/agents/apply").json();
  EXPECT_EQ(sent["bundle"]["kind"], "AgentBundle");
  EXPECT_EQ(sent["dry_run"], true);
  EXPECT_EQ(sent["reason"], "why");

  // A real run PUTs the document's `spec` as written, with the reason the schema accepts.
  apply(s, d, false, "why");
  auto puts = fake.received("PUT", "/api/policies/*");
  // The unchanged policy is not written again, so three policies in the file lead to two writes.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/api/policies/stale");
  EXPECT_EQ(puts[0].body, R"({"body":"b","reason":"why"})");
  EXPECT_EQ(puts[1].path, "/api/policies/new");
}

TEST_F(ApplyAgainstFake, FailedItemReadEndsTheRunWithTheMappedError) {
  fake.on("GET", "/api/policies/p", Reply::error(403, "no"));
  fake.on("GET", "/api/policies/q", Reply::error(500, "boom"));
  Session s("", fake.url());
  try {
    // Only a 404 may be read as an object still to be created. A refused read has to end the run,
    // even a dry one, or an existing policy would be shown as new.
    apply(s, docs("kind: Policy\nmetadata: {name: p}\n"), true);
    FAIL();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, EXIT_AUTH);
    EXPECT_EQ(std::string(e.what()),
              "/api/policies/p: this account lacks the permission for it (no)");
  }
  try {
    apply(s, docs("kind: Policy\nmetadata: {name: q}\n"), true);
    FAIL();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, EXIT_ERROR);
    EXPECT_EQ(std::string(e.what()), "/api/policies/q failed (500): boom");
  }
}

}  // namespace
}  // namespace zarn::cli::gitops
