// zarn agents …: the built binary against a fake instance.
#include "resources_bench.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two agents chosen for their gaps. Agent a has a stage but an empty effective provider and model,
// which the table prints as "global" and "-"; b has both but no stage, so its STAGE cell is "-".
// The ordered JSON type keeps the keys as written here, which is the order the YAML row expects,
// while the JSON rows expect them sorted, so "effective" comes before "key". Changing a value here
// breaks several rows below.
const Json AGENTS = {{"agents",
                      {{{"key", "a"},
                        {"label", "A"},
                        {"stage", "prod"},
                        {"llm", true},
                        {"effective", {{"provider", ""}, {"model", ""}}}},
                       {{"key", "b"},
                        {"label", "B"},
                        {"llm", false},
                        {"effective", {{"provider", "openai"}, {"model", "gpt"}}}}}}};

// Builds a new reply from the shared list on each call, so a row or a test can register it without
// keeping a Reply of its own.
Reply agents_reply() { return Reply::json(AGENTS); }

// ---- the wire and the output, row by row -------------------------------------------

class AgentsWire : public ::testing::TestWithParam<WireCase> {};
// Each row runs on its own Bench, so routes and recorded requests do not carry over to the next
// row. The request checks look at the newest request that matches the row's method and path; other
// requests the command makes are not compared.
TEST_P(AgentsWire, SendsAndPrints) { check_wire(GetParam()); }

// A completed run that passes on its own and against baseline r0. The metrics cover the table's
// cases: accuracy has a baseline, so 0.9 and 0.85 print as 0.900 and 0.850; latency has none, so
// BASELINE is "-" and it still counts as a pass. passed_items has no n and note is plain text, and
// neither gets a line in the expected table. Tests that need another verdict change a copy.
const Json EVAL_RESULT = {
    {"status", "completed"},
    {"passed", true},
    {"metrics",
     {{"accuracy", {{"value", 0.9}, {"n", 10}}},
      {"passed_items", {{"value", 1}}},
      {"latency", {{"value", 2}, {"n", 10}}},
      {"note", "not a metric"}}},
    {"comparison",
     {{"passed", true},
      {"baseline", "r0"},
      {"metrics", {{"accuracy", {{"baseline", 0.85}, {"regressed", false}}}}}}}};

// The four answers one `agents eval` needs, in the order the data flows: the dataset list gives a
// name, the POST gives run r1 and job j1, the job is polled until it ends, and the run is then
// read for its metrics. The ids in the POST reply must match the two paths after it, or the
// command asks for something the fake has no answer to. Tests that need another job state register
// that route again afterwards.
std::vector<Route> eval_routes(const Json& result, const Json& datasets) {
  return {
      {"GET", "/api/evals/datasets", Reply::json(datasets)},
      {"POST", "/api/evals/runs", Reply::json({{"run", {{"id", "r1"}}}, {"job", {{"id", "j1"}}}})},
      {"GET", "/api/jobs/j1", Reply::json({{"job", {{"status", "done"}}}})},
      {"GET", "/api/evals/runs/r1", Reply::json(result)}};
}

// The matching set comes second, so choosing the first dataset in the list would send "other" and
// fail the eval_pass_table row.
const Json OWN_DATASETS = {{"datasets", {{{"name", "other"}}, {{"name", "a-evals"}}}}};

// Fields are given by position in WireCase's order, so a row that needs a late one must fill those
// before it: chat_reads_stdin passes "" for err_has to reach input. Rows that stop at the output
// leave standard error unchecked. Bodies compare as text, so key order and number form count:
// --agent-timeout 30 is sent as 30.0, --max-tokens 0 is kept, and an empty --effort or --system is
// left out. The lambda turns each row's name into its test name, so names must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, AgentsWire,
    ::testing::Values(
        WireCase{"list_table",
                 {"agents", "list"},
                 {{"GET", "/api/agents", agents_reply()}},
                 "GET",
                 "/api/agents",
                 {},
                 "",
                 0,
                 "ID  NAME  STAGE  LLM  PROVIDER  MODEL\n"
                 "a   A     prod   yes  global    -\n"
                 "b   B     -      no   openai    gpt\n"},
        WireCase{"list_stage_json",
                 {"agents", "list", "--stage", "prod", "-o", "json"},
                 {{"GET", "/api/agents", agents_reply()}},
                 "GET",
                 "/api/agents",
                 {},
                 "",
                 0,
                 "{\n  \"agents\": [\n    {\n      \"effective\": {\n        \"model\": \"\",\n"
                 "        \"provider\": \"\"\n      },\n      \"key\": \"a\",\n      \"label\": "
                 "\"A\",\n      \"llm\": true,\n      \"stage\": \"prod\"\n    }\n  ]\n}\n"},
        WireCase{"list_stage_none_table",
                 {"agents", "list", "--stage", "dev"},
                 {{"GET", "/api/agents", agents_reply()}},
                 "GET",
                 "/api/agents",
                 {},
                 "",
                 0,
                 "(nothing to show)\n"},
        WireCase{"list_stage_none_json",
                 {"agents", "list", "--stage", "dev", "-o", "json"},
                 {{"GET", "/api/agents", agents_reply()}},
                 "GET",
                 "/api/agents",
                 {},
                 "",
                 0,
                 "{\n  \"agents\": []\n}\n"},
        WireCase{"get_yaml_with_runtime",
                 {"agents", "get", "b", "-o", "yaml"},
                 {{"GET", "/api/agents", agents_reply()},
                  {"GET", "/api/agents/b/runtime", Reply::json({{"state", "up"}})}},
                 "GET",
                 "/api/agents/b/runtime",
                 {},
                 "",
                 0,
                 "key: b\nlabel: B\nllm: false\neffective:\n  provider: openai\n  model: gpt\n"
                 "runtime:\n  state: up\n"},
        WireCase{"get_encodes_id",
                 {"agents", "get", "x/y z"},
                 {{"GET", "/api/agents",
                   Reply::json({{"agents", {{{"key", "x/y z"}, {"label", "X"}}}}})}},
                 "GET",
                 "/api/agents/x%2Fy%20z/runtime",
                 {},
                 "",
                 0,
                 "FIELD  VALUE\nkey    x/y z\nlabel  X\n"},
        WireCase{"create_body_in_order",
                 {"agents", "create", "mybot", "--from-blueprint", "help desk", "--tag", "team=it",
                  "--tag", "x=y", "--model", "m1"},
                 {{"POST", "/api/gateway/blueprints/help%20desk/install",
                   Reply::json({{"agent", "mybot-1"}})}},
                 "POST",
                 "/api/gateway/blueprints/help%20desk/install",
                 {},
                 R"({"agent_id":"mybot","provider":"","model":"m1","tags":["team=it","x=y"]})",
                 0,
                 "",
                 "created agent mybot-1 from blueprint help desk\nAccess: mybot-1 can"},
        WireCase{"create_defaults",
                 {"agents", "create", "--from-blueprint", "bp", "-o", "json"},
                 {{"POST", "/api/gateway/blueprints/bp/install", Reply::json({{"agent", "n"}})}},
                 "POST",
                 "/api/gateway/blueprints/bp/install",
                 {},
                 R"({"agent_id":"","provider":"","model":"","tags":[]})",
                 0,
                 "{\n  \"agent\": \"n\"\n}\n"},
        WireCase{
            "update_body_order_and_note",
            {"agents", "update", "a", "--reason", "why", "--disable", "--agent-timeout", "30",
             "--max-tokens", "0", "--provider", "p", "--effort", "", "--model", "m"},
            {{"PUT", "/api/agents/a", Reply::json({{"ok", true}})}},
            "PUT",
            "/api/agents/a",
            {},
            R"({"provider":"p","model":"m","max_tokens":0,"timeout":30.0,"reason":"why","enabled":false})",
            0,
            "",
            "updated a: provider=p, model=m, max_tokens=0, timeout=30.0, enabled=False\n"},
        WireCase{"update_enable_json",
                 {"agents", "update", "a", "--enable", "-o", "json"},
                 {{"PUT", "/api/agents/a", Reply::json({{"key", "a"}})}},
                 "PUT",
                 "/api/agents/a",
                 {},
                 R"({"enabled":true})",
                 0,
                 "{\n  \"key\": \"a\"\n}\n"},
        WireCase{"update_timeout_fraction",
                 {"agents", "update", "a", "--agent-timeout", "2.5"},
                 {{"PUT", "/api/agents/a", Reply::json({})}},
                 "PUT",
                 "/api/agents/a",
                 {},
                 R"({"timeout":2.5})",
                 0,
                 "",
                 "updated a: timeout=2.5\n"},
        WireCase{"delete_piped_stdin_no_prompt",
                 {"agents", "delete", "a"},
                 {{"DELETE", "/api/gateway/agents/a", Reply::json({})}},
                 "DELETE",
                 "/api/gateway/agents/a",
                 {},
                 "",
                 0,
                 "",
                 "deleted a\n"},
        WireCase{"delete_dry_run_yaml",
                 {"agents", "delete", "a", "--dry-run", "--force", "--reason", "old"},
                 {{"DELETE", "/api/gateway/agents/a",
                   Reply::json({{"would_touch", {"policy p1", "trigger t"}}})}},
                 "DELETE",
                 "/api/gateway/agents/a",
                 {{"dry_run", "true"}, {"force", "true"}},
                 R"({"reason":"old"})",
                 0,
                 "would_touch:\n- policy p1\n- trigger t\n"},
        WireCase{"delete_json",
                 {"agents", "delete", "a", "-y", "-o", "json"},
                 {{"DELETE", "/api/gateway/agents/a", Reply::json({{"deleted", true}})}},
                 "DELETE",
                 "/api/gateway/agents/a",
                 {},
                 "",
                 0,
                 "{\n  \"deleted\": true\n}\n"},
        WireCase{"pause_table",
                 {"agents", "pause", "a"},
                 {{"POST", "/api/agents/a/stop",
                   Reply::json({{"lifecycle", {{"state", "paused"}, {"reason", "manual"}}}})}},
                 "POST",
                 "/api/agents/a/stop",
                 {},
                 "{}",
                 0,
                 "AGENT  STATE   REASON\na      paused  manual\n"},
        WireCase{"resume_without_state",
                 {"agents", "resume", "a"},
                 {{"POST", "/api/agents/a/start", Reply::json({})}},
                 "POST",
                 "/api/agents/a/start",
                 {},
                 "{}",
                 0,
                 "AGENT  STATE  REASON\na      ?      -\n"},
        WireCase{"chat_reply_and_meta",
                 {"agents", "chat", "a", "hi", "--ticket", "T-1", "--system", ""},
                 {{"POST", "/api/agents/a/playground",
                   Reply::json({{"reply", "hello"},
                                {"provider", "openai"},
                                {"model", ""},
                                {"latency_ms", 12}})}},
                 "POST",
                 "/api/agents/a/playground",
                 {},
                 R"({"message":"hi","ticket":"T-1"})",
                 0,
                 "hello\n",
                 "provider=openai latency_ms=12\n"},
        WireCase{"chat_reads_stdin",
                 {"agents", "chat", "a", "-", "--session", "s1"},
                 {{"POST", "/api/agents/a/playground", Reply::json({{"reply", "ok"}})}},
                 "POST",
                 "/api/agents/a/playground",
                 {},
                 R"({"message":"two\nlines\n","session":"s1"})",
                 0,
                 "ok\n",
                 "",
                 "two\nlines\n"},
        WireCase{
            "chat_declined_table",
            {"agents", "chat", "a", "hi"},
            {{"POST", "/api/agents/a/playground", Reply::json({{"skipped", "budget exhausted"}})}},
            "POST",
            "/api/agents/a/playground",
            {},
            "*",
            5,
            "",
            "no reply: budget exhausted\n"},
        WireCase{"chat_declined_json",
                 {"agents", "chat", "a", "hi", "-o", "json"},
                 {{"POST", "/api/agents/a/playground", Reply::json({{"skipped", "kill switch"}})}},
                 "POST",
                 "/api/agents/a/playground",
                 {},
                 "*",
                 5,
                 "{\n  \"skipped\": \"kill switch\"\n}\n"},
        WireCase{"eval_pass_table",
                 {"agents", "eval", "a"},
                 eval_routes(EVAL_RESULT, OWN_DATASETS),
                 "POST",
                 "/api/evals/runs",
                 {},
                 R"({"dataset":"a-evals","agent":"a","baseline":""})",
                 0,
                 "METRIC    VALUE  N   BASELINE  RESULT\n"
                 "accuracy  0.900  10  0.850     pass\n"
                 "latency   2.000  10  -         pass\n"
                 "\na on a-evals (run r1): PASS\n"},
        WireCase{"eval_dataset_given_skips_lookup",
                 {"agents", "eval", "a", "--dataset", "ds", "--baseline", "pinned", "-o", "yaml"},
                 eval_routes({{"status", "completed"}}, Json::object()),
                 "POST",
                 "/api/evals/runs",
                 {},
                 R"({"dataset":"ds","agent":"a","baseline":"pinned"})",
                 0,
                 "status: completed\n"}),
    [](const auto& info) { return info.param.name; });

// ---- behaviour beyond one request ---------------------------------------------------

TEST(Agents, GetWithRefusedRuntimeShowsTheAgentWithoutIt) {
  Bench b;
  b.fake.on("GET", "/api/agents", agents_reply());
  // The runtime is an extra to the agent record, so a 403 on it must not become exit status 3 the
  // way a refused main request does.
  b.fake.on("GET", "/api/agents/a/runtime", Reply::error(403, "nope"));
  auto r = b.run({"agents", "get", "a", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("runtime")));
  EXPECT_THAT(r.out, HasSubstr("\"key\": \"a\""));
  // Shows that the runtime was really asked for and its refusal absorbed; without this count the
  // test would also pass if `get` never made the request.
  EXPECT_EQ(b.fake.count("GET", "/api/agents/a/runtime"), 1u);
}

// The list itself succeeds here, so "no such agent" comes from not finding the key in it rather
// than from a 404. The exit status is 4 all the same.
TEST(Agents, GetUnknownExits4) {
  Bench b;
  b.fake.on("GET", "/api/agents", agents_reply());
  auto r = b.run({"agents", "get", "zz"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no such agent 'zz'\n");
  // The lookup in the list comes first, and a miss ends the command before it asks for a runtime.
  EXPECT_EQ(b.fake.count("GET", "/api/agents/zz/runtime"), 0u);
}

// No install route is registered, so the install gets the fake's 404. The names in the message
// come from the blueprint list, joined in the order the server gave them.
TEST(Agents, CreateUnknownBlueprintListsTheAvailableOnes) {
  Bench b;
  b.fake.on("GET", "/api/gateway/blueprints",
            Reply::json({{"blueprints", {{{"key", "helpdesk"}}, {{"key", "triage"}}}}}));
  auto r = b.run({"agents", "create", "--from-blueprint", "nope"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no blueprint 'nope'; available: helpdesk, triage\n");

  // Registering the same route again replaces its earlier answer. With an empty list the message
  // ends in "none" instead of stopping after "available: ".
  b.fake.on("GET", "/api/gateway/blueprints", Reply::json({{"blueprints", Json::array()}}));
  r = b.run({"agents", "create", "--from-blueprint", "nope"});
  EXPECT_EQ(r.err, "zarn: error: no blueprint 'nope'; available: none\n");
}

// An install refused for a reason other than a missing blueprint keeps the usual status: 422 gives
// 2 and 403 gives 3. Neither may be turned into the "no blueprint" message, which belongs to exit
// status 4.
TEST(Agents, CreateFailuresKeepTheSessionsCodes) {
  Bench b;
  b.fake.on("POST", "/api/gateway/blueprints/bp/install", Reply::error(422, "bad tag"));
  auto r = b.run({"agents", "create", "--from-blueprint", "bp"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_THAT(r.err, HasSubstr("failed (422): bad tag"));
  b.fake.on("POST", "/api/gateway/blueprints/bp/install", Reply::error(403, "owner only"));
  r = b.run({"agents", "create", "--from-blueprint", "bp"});
  EXPECT_EQ(r.status, 3) << r;
}

// An empty "agent" in the reply makes the messages fall back to the NAME argument. When the server
// does send a name, that one wins: the create_body_in_order row asks for mybot and reports
// mybot-1.
TEST(Agents, CreateAccessNoteNamesTheNameWhenTheServerDoesNot) {
  Bench b;
  b.fake.on("POST", "/api/gateway/blueprints/bp/install", Reply::json({{"agent", ""}}));
  auto r = b.run({"agents", "create", "mine", "--from-blueprint", "bp"});
  EXPECT_EQ(r.status, 0) << r;
  // Both notes go to standard error in table form, so a script reading standard output gets
  // nothing it would have to filter out.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "created agent mine from blueprint bp\n"
      "Access: mine can already call the LLM provider it is bound to and the tools of every MCP "
      "server attached to it — Cedar governs a provider or server only once some policy names "
      "it. People reach mine through their roles until a policy names mine; then only what "
      "policies permit. Bind a template: zarn policies create NAME --agent mine --template "
      "readonly|sandboxed|standard|full --principal group:TEAM (add --agent-tools to also bound "
      "mine's own tool calls).\n");
}

// An update needs at least one real change. A reason alone describes a change without being one,
// and an empty --provider or --model counts as not given. Zero is different: the
// update_body_order_and_note row sends max_tokens as 0.
TEST(Agents, UpdateWithNothingButAReasonSendsNothing) {
  Bench b;
  b.expect_each(
      {{"agents", "update", "a", "--reason", "why"},
       {"agents", "update", "a"},
       {"agents", "update", "a", "--provider", "", "--model", ""}},
      2,
      "zarn: error: nothing to update — pass --provider, --model, --max-tokens, --effort, "
      "--agent-timeout, --enable or --disable\n");
  // calls() leaves out the schema fetch, so an empty list means that no request about an agent
  // left the program in the three runs.
  EXPECT_TRUE(b.calls().empty());
}

// Both flags set the same "enabled" field, so giving the two together is a usage error, caught
// before a request is sent.
TEST(Agents, UpdateEnableAndDisableExcludeEachOther) {
  Bench b;
  auto r = b.run({"agents", "update", "a", "--enable", "--disable"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_TRUE(b.calls().empty());
}

TEST(Agents, DeleteAsksOnATerminalAndStopsOnNo) {
  Bench b;
  b.fake.on("DELETE", "/api/gateway/agents/a", Reply::json({}));
  // Standard input has to be a terminal for the question to appear; with a pipe the delete goes
  // ahead unasked, as the delete_piped_stdin_no_prompt row shows. Each pair holds the prompt to
  // wait for and the answer to type.
  auto r = b.env.run_tty_stdin({"agents", "delete", "a"}, {{"Delete agent a? [y/N] ", "n\n"}});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("zarn: error: cancelled"));
  // The route would have answered with success, so only the check on recorded requests proves that
  // the refusal came before the DELETE.
  EXPECT_TRUE(b.calls().empty());

  // The answer is trimmed and its case ignored, so " YES " counts as yes.
  r = b.env.run_tty_stdin({"agents", "delete", "a"}, {{"Delete agent a? [y/N] ", " YES \n"}});
  EXPECT_EQ(r.status, 0) << r;
  // The count covers both runs on this Bench: none from the refused one and one from this.
  EXPECT_EQ(b.fake.count("DELETE", "/api/gateway/agents/a"), 1u);
}

// --yes answers the question in advance, and a dry run asks the server only for what would be
// touched, so neither has anything to confirm. The prompt lists are empty because no answer should
// be needed.
TEST(Agents, DeleteWithYesOrDryRunNeverAsks) {
  Bench b;
  b.fake.on("DELETE", "/api/gateway/agents/a", Reply::json({{"touches", 1}}));
  auto r = b.env.run_tty_stdin({"agents", "delete", "a", "--yes"}, {});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  r = b.env.run_tty_stdin({"agents", "delete", "a", "--dry-run"}, {});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  // One request from each run. A dry run still sends the DELETE, and it is the dry_run=true query,
  // checked in the delete_dry_run_yaml row, that tells it apart.
  EXPECT_EQ(b.fake.count("DELETE", "/api/gateway/agents/a"), 2u);
}

// A 404 is reworded by each command rather than shown as a raw HTTP failure. Pause and resume say
// "no managed agent" because an agent may exist and still not be one they can act on, and each
// ends with its own verb.
TEST(Agents, NotFoundMessagesPerCommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"agents", "delete", "gone", "-y"}, "zarn: error: no such agent 'gone'\n"},
      {{"agents", "chat", "gone", "hi"}, "zarn: error: no such agent 'gone'\n"},
      {{"agents", "pause", "gone"},
       "zarn: error: no managed agent 'gone' — only a managed agent is paused\n"},
      {{"agents", "resume", "gone", "-o", "json"},
       "zarn: error: no managed agent 'gone' — only a managed agent is resumed\n"},
  };
  Bench b;  // every route answers 404
  for (const auto& c : cases) {
    auto r = b.run(c.argv);
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_EQ(r.err, c.err);
    // Standard output stays empty on failure even with -o json, so a consumer never has to parse
    // an error there.
    EXPECT_EQ(r.out, "");
  }
}

// A 401 shares exit status 3 with a 403; the text on standard error is what distinguishes a
// missing sign-in. Asking for YAML changes neither.
TEST(Agents, UnsignedRequestIsRefusedWithExit3) {
  Bench b;
  b.fake.on("GET", "/api/agents", Reply::error(401, "expired"));
  auto r = b.run({"agents", "list", "-o", "yaml"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_THAT(r.err, HasSubstr("/api/agents: not signed in"));
}

TEST(Agents, ChatAnswerTextIsMadeSafeForTheTerminal) {
  Bench b;
  // The reply carries a terminal sequence that sets the window title: ESC ]0; then the text, ended
  // by BEL. In a C++ literal a \x escape takes in every hex digit that follows, so the space after
  // \x07 is what ends it here.
  b.fake.on("POST", "/api/agents/a/playground",
            Reply::json({{"reply", "hi\x1b]0;pwned\x07 there"}}));
  auto r = b.run({"agents", "chat", "a", "x"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Cleaning the text must not swallow the rest of the answer: words after the sequence still have
  // to come through.
  EXPECT_THAT(r.out, HasSubstr("there"));
}

// ---- eval ---------------------------------------------------------------------------

TEST(AgentsEval, DatasetLookupFailures) {
  struct Case {
    Json datasets;
    int status;
    std::string err;
  };
  // Two matching sets, a-eval and a-evals, are a choice the user has to make, hence 2; no match is
  // "not found", hence 4. In the second case y belongs to agent b, so it does not match a but is
  // still listed. An empty list and a reply without the "datasets" key both read as "none".
  std::vector<Case> cases = {
      {{{"datasets", {{{"name", "a-eval"}}, {{"name", "a-evals"}}, {{"name", "z"}}}}},
       2,
       "zarn: error: more than one eval set for 'a' — pass --dataset NAME (available: a-eval, "
       "a-evals, z)\n"},
      {{{"datasets", {{{"name", "x"}}, {{"name", "y"}, {"agent", "b"}}}}},
       4,
       "zarn: error: no eval set for 'a' — pass --dataset NAME (available: x, y)\n"},
      {{{"datasets", Json::array()}},
       4,
       "zarn: error: no eval set for 'a' — pass --dataset NAME (available: none)\n"},
      {Json::object(), 4,
       "zarn: error: no eval set for 'a' — pass --dataset NAME (available: none)\n"},
  };
  for (const auto& c : cases) {
    // A new Bench for each case keeps the count of started runs below to this case alone.
    Bench b;
    b.fake.on("GET", "/api/evals/datasets", Reply::json(c.datasets));
    auto r = b.run({"agents", "eval", "a"});
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err);
    // The dataset is settled before the POST, so a failed lookup leaves no run behind on the
    // server.
    EXPECT_EQ(b.fake.count("POST", "/api/evals/runs"), 0u);
  }
}

// The four ways to match other than NAME-evals, which OWN_DATASETS covers: an "agent" field, an
// agent inside "origin", a name equal to the agent's, and the name with "-eval" added. d1 and d2
// have names unlike the agent's, so only their fields can match.
TEST(AgentsEval, DatasetFoundByAgentOrOrigin) {
  for (const Json& d :
       {Json{{"name", "d1"}, {"agent", "a"}}, Json{{"name", "d2"}, {"origin", {{"agent", "a"}}}},
        Json{{"name", "a"}}, Json{{"name", "a-eval"}}}) {
    Bench b;
    // The second dataset matches nothing, so the lookup has to end with exactly one candidate; a
    // second match would exit with 2 and start no run.
    for (auto& rt :
         eval_routes({{"status", "completed"}}, {{"datasets", {d, {{"name", "unrelated"}}}}}))
      b.fake.on(rt.method, rt.path, rt.reply);
    auto r = b.run({"agents", "eval", "a", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(b.fake.last("POST", "/api/evals/runs").json()["dataset"], d["name"]);
  }
}

TEST(AgentsEval, VerdictAndExitStatus) {
  struct Case {
    std::string name;
    Json result;
    Json job;
    int status;
    std::string last_line;
  };
  Json regressed = EVAL_RESULT;
  regressed["comparison"]["metrics"]["accuracy"]["regressed"] = true;
  regressed["comparison"]["passed"] = false;
  // The run still passes on its own and no metric is marked as regressed, so the FAIL can only
  // come from the comparison's overall flag.
  Json cmp_failed = EVAL_RESULT;
  cmp_failed["comparison"]["passed"] = false;
  // The reverse case: the comparison passes and the run's own flag is false. Together the two show
  // that PASS needs both.
  Json own_failed = EVAL_RESULT;
  own_failed["passed"] = false;
  // A run without a baseline has no comparison at all; its absence must not count as a failure.
  Json no_cmp = EVAL_RESULT;
  no_cmp.erase("comparison");
  // A run that did not complete fails whatever its metrics say, and the reason is looked up in
  // order: the run's own error ("boom" wins over "job"), then the job's ("job broke"), then
  // nothing, which leaves the colon and a space at the end of the line.
  std::vector<Case> cases = {
      {"comparison failed", cmp_failed, {{"status", "done"}}, 1, "a on a-evals (run r1): FAIL\n"},
      {"own passed false", own_failed, {{"status", "done"}}, 1, "a on a-evals (run r1): FAIL\n"},
      {"no comparison", no_cmp, {{"status", "done"}}, 0, "a on a-evals (run r1): PASS\n"},
      {"run error",
       {{"status", "failed"}, {"error", "boom"}},
       {{"status", "failed"}, {"error", "job"}},
       1,
       "a on a-evals (run r1): FAIL — run failed: boom\n"},
      {"job error",
       {{"status", "failed"}},
       {{"status", "failed"}, {"error", "job broke"}},
       1,
       "a on a-evals (run r1): FAIL — run failed: job broke\n"},
      {"no error",
       {{"status", "cancelled"}},
       {{"status", "cancelled"}},
       1,
       "a on a-evals (run r1): FAIL — run cancelled: \n"},
  };
  for (const auto& c : cases) {
    Bench b;
    for (auto& rt : eval_routes(c.result, OWN_DATASETS)) b.fake.on(rt.method, rt.path, rt.reply);
    // Has to follow the loop above, which registers j1 as done; this later answer replaces it with
    // the case's own job.
    b.fake.on("GET", "/api/jobs/j1", Reply::json({{"job", c.job}}));
    auto r = b.run({"agents", "eval", "a"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    // The verdict is set off from the table by a blank line. The output ends in a single newline,
    // so the last double newline is that gap, and adding 2 steps over it to the start of the
    // verdict.
    size_t blank = r.out.rfind("\n\n");
    // Needed before the substr: npos + 2 wraps round to 1, and the comparison would then run on
    // text from the start of the output. A failure here ends the whole test, so the later cases do
    // not run.
    ASSERT_NE(blank, std::string::npos) << c.name << "\n" << r;
    EXPECT_EQ(r.out.substr(blank + 2), c.last_line) << c.name;
    // The JSON form carries the same verdict in its exit status.
    auto j = b.run({"agents", "eval", "a", "-o", "json"});
    EXPECT_EQ(j.status, c.status) << c.name << "\n" << j;
  }
}

TEST(AgentsEval, RegressedMetricShowsRegressed) {
  Json res = EVAL_RESULT;
  // Only the metric's flag changes; the comparison still says it passed. The RESULT cell therefore
  // follows the flag of its own metric, not the overall verdict.
  res["comparison"]["metrics"]["accuracy"]["regressed"] = true;
  Bench b;
  for (auto& rt : eval_routes(res, OWN_DATASETS)) b.fake.on(rt.method, rt.path, rt.reply);
  auto r = b.run({"agents", "eval", "a"});
  EXPECT_THAT(r.out, HasSubstr("accuracy  0.900  10  0.850     regressed\n"));
}

TEST(AgentsEval, WaitZeroFetchesTheJobOnceAndFails) {
  Bench b;
  for (auto& rt : eval_routes(EVAL_RESULT, OWN_DATASETS)) b.fake.on(rt.method, rt.path, rt.reply);
  // Replaces the finished job from eval_routes with one that stays running, so the wait can end
  // only by running out of time.
  b.fake.on("GET", "/api/jobs/j1", Reply::json({{"job", {{"status", "running"}}}}));
  auto r = b.run({"agents", "eval", "a", "--wait", "0"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "zarn: error: eval run r1 still running after 0s\n");
  // A wait of 0 still looks at the job once, so a job that has already finished could be reported;
  // it just never looks a second time.
  EXPECT_EQ(b.fake.count("GET", "/api/jobs/j1"), 1u);
  // The result is read only after the job has ended, so a timeout must not fetch or print a
  // half-finished run.
  EXPECT_EQ(b.fake.count("GET", "/api/evals/runs/r1"), 0u);
}

TEST(AgentsEval, ProgressOnlyOnATerminal) {
  Bench b;
  for (auto& rt : eval_routes(EVAL_RESULT, OWN_DATASETS)) b.fake.on(rt.method, rt.path, rt.reply);
  // The first poll says running and the next one done, so the command has to go through at least
  // one wait, the only time a progress line could appear.
  b.fake.script("GET", "/api/jobs/j1",
                {Reply::json({{"job", {{"status", "running"}}}}),
                 Reply::json({{"job", {{"status", "done"}}}})});
  auto r = b.run({"agents", "eval", "a"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");

  // Scripted again so that the terminal run also starts with a running job; if it saw "done" at
  // once, there would be no progress line to check.
  b.fake.script("GET", "/api/jobs/j1",
                {Reply::json({{"job", {{"status", "running"}}}}),
                 Reply::json({{"job", {{"status", "done"}}}})});
  auto t = b.env.run_pty({"agents", "eval", "a"}, {});
  EXPECT_EQ(t.status, 0) << t;
  EXPECT_THAT(t.tty, HasSubstr("eval run r1 running… 0s"));
  // Carriage return plus the erase-to-end-of-line sequence: the progress line is wiped in place
  // instead of being left above the table.
  EXPECT_THAT(t.tty, HasSubstr("\r\x1b[K"));
  // The progress line is gone before the table starts.
  EXPECT_LT(t.tty.find("\r\x1b[K"), t.tty.find("METRIC"));
}

}  // namespace
}  // namespace zarn::testing
