// zarn providers|models|guardrails|secrets …: the built binary against a fake instance.
#include "resources_bench.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// zeta is written before alpha, while the expected tables list alpha first, so the rows show that
// the command sorts by name instead of passing on the reply's order. alpha carries a kind alone:
// its missing model and URL come out as a dash and its missing enabled flag counts as enabled,
// whereas zeta's explicit false reads disabled.
const Json PROVIDERS = {{"providers",
                         {{"zeta",
                           {{"kind", "openai"},
                            {"default_model", "gpt"},
                            {"base_url", "https://x"},
                            {"enabled", false}}},
                          {"alpha", {{"kind", "ollama"}}}}}};
// One entry uses the key state and the other status. The HEALTH column has to accept both, giving
// healthy for alpha and down for zeta.
const Json HEALTH = {
    {"providers", {{"alpha", {{"state", "healthy"}}}, {"zeta", {{"status", "down"}}}}}};

// pii names its stages as a list, printed as input,output, while jail has only a direction, which
// fills the STAGES column instead. jail also lacks a mode, which reads as enforce, and pii lacks
// an enabled flag, which reads as enabled. The table is sorted by name, so jail comes first.
const Json GUARDRAILS = {
    {"guardrails",
     {{"pii",
       {{"kind", "regex"},
        {"mode", "monitor"},
        {"action", "redact"},
        {"stages", {"input", "output"}}}},
      {"jail",
       {{"kind", "llm"}, {"action", "block"}, {"direction", "input"}, {"enabled", false}}}}}};

// The first finding is named by family and the second by category; either one fills the FINDING
// column, giving email and insult. The shadow flag picks the MODE text: false gives enforced, true
// gives shadow. The reason is printed after the verdict.
const Json PREVIEW = {{"blocked", true},
                      {"reason", "pii found"},
                      {"findings",
                       {{{"policy", "pii"},
                         {"family", "email"},
                         {"action", "block"},
                         {"score", 0.98},
                         {"shadow", false}},
                        {{"policy", "tox"},
                         {"category", "insult"},
                         {"action", "warn"},
                         {"score", 0.5},
                         {"shadow", true}}}}};

// The fields of a row are positional: test name, command line, the fake's replies, then the
// expected method, path, query and body, the exit status, stdout, stderr, and last the text piped
// to stdin. A row that needs stdin therefore has to fill both output slots before it. Paths are
// given in encoded form, because a name typed as "my p" must reach the server as my%20p and the
// slash in api/key as %2F, or it would split the path.
class ProvidersWire : public ::testing::TestWithParam<WireCase> {};
// For providers test, the rows fix how the verdict is found: ok decides when it is there, even
// against success true; without ok, success decides; with neither, the test fails. A failed
// verdict exits 1 although the HTTP call itself succeeded, and the error text is shown in
// preference to detail. A guardrail that blocks exits 5, in JSON output as well, so scripts can
// tell a block from a failure. When the health request is refused, the provider list still exits 0
// and shows dashes in the HEALTH column.
TEST_P(ProvidersWire, SendsAndPrints) { check_wire(GetParam()); }

// Request bodies are compared as text, so the order of their keys is part of the contract. Piped
// secrets lose trailing line ends only: "sk- 123 \r\n\n" is sent as "sk- 123 ", with its last
// space. For model prices default_pricing wins over pricing, so gpt shows 2.5/10 and not 9/9, and
// a price needs both halves, so free shows a dash. The secrets table takes updated_at first and
// falls back to created_at. The last argument names each test after its row, so row names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProvidersWire,
    ::testing::Values(
        WireCase{"providers_list_with_health",
                 {"providers", "list"},
                 {{"GET", "/api/llm/providers", Reply::json(PROVIDERS)},
                  {"GET", "/api/llm/provider-health", Reply::json(HEALTH)}},
                 "GET",
                 "/api/llm/provider-health",
                 {},
                 "",
                 0,
                 "NAME   KIND    MODEL  BASE URL   STATE     HEALTH\n"
                 "alpha  ollama  -      -          enabled   healthy\n"
                 "zeta   openai  gpt    https://x  disabled  down\n"},
        WireCase{"providers_list_health_refused",
                 {"providers", "list"},
                 {{"GET", "/api/llm/providers", Reply::json(PROVIDERS)},
                  {"GET", "/api/llm/provider-health", Reply::error(503, "x")}},
                 "GET",
                 "/api/llm/providers",
                 {},
                 "",
                 0,
                 "NAME   KIND    MODEL  BASE URL   STATE     HEALTH\n"
                 "alpha  ollama  -      -          enabled   -\n"
                 "zeta   openai  gpt    https://x  disabled  -\n"},
        WireCase{
            "providers_list_json_is_providers_only",
            {"providers", "list", "-o", "json"},
            {{"GET", "/api/llm/providers", Reply::json({{"providers", {{"p", {{"kind", "k"}}}}}})},
             {"GET", "/api/llm/provider-health", Reply::json(HEALTH)}},
            "GET",
            "/api/llm/providers",
            {},
            "",
            0,
            "{\n  \"providers\": {\n    \"p\": {\n      \"kind\": \"k\"\n    }\n  }\n}\n"},
        WireCase{
            "providers_test_pass",
            {"providers", "test", "my p"},
            {{"POST", "/api/llm/providers/my%20p/test",
              Reply::json({{"ok", true}, {"model", "m"}, {"latency_ms", 42}, {"reply", "pong"}})}},
            "POST",
            "/api/llm/providers/my%20p/test",
            {},
            "{}",
            0,
            "PROVIDER  RESULT  MODEL  LATENCY MS  DETAIL\n"
            "my p      pass    m      42          pong\n"},
        WireCase{"providers_test_ok_false_wins_over_success",
                 {"providers", "test", "p"},
                 {{"POST", "/api/llm/providers/p/test",
                   Reply::json({{"ok", false},
                                {"success", true},
                                {"error", "401 from upstream"},
                                {"detail", "d"}})}},
                 "POST",
                 "/api/llm/providers/p/test",
                 {},
                 "{}",
                 1,
                 "PROVIDER  RESULT  MODEL  LATENCY MS  DETAIL\n"
                 "p         fail    -      -           401 from upstream\n"},
        WireCase{"providers_test_success_decides_without_ok",
                 {"providers", "test", "p", "-o", "json"},
                 {{"POST", "/api/llm/providers/p/test", Reply::json({{"success", true}})}},
                 "POST",
                 "/api/llm/providers/p/test",
                 {},
                 "{}",
                 0,
                 "{\n  \"success\": true\n}\n"},
        WireCase{"providers_test_neither_fails",
                 {"providers", "test", "p", "-o", "yaml"},
                 {{"POST", "/api/llm/providers/p/test", Reply::json({{"detail", "no answer"}})}},
                 "POST",
                 "/api/llm/providers/p/test",
                 {},
                 "{}",
                 1,
                 "detail: no answer\n"},
        WireCase{
            "providers_add_fields_in_order",
            {"providers", "add", "p", "--kind", "openai", "--base-url", "u", "--model", "m",
             "--display-name", "D", "--about", "A"},
            {{"PUT", "/api/llm/providers/p", Reply::json({})}},
            "PUT",
            "/api/llm/providers/p",
            {},
            R"({"kind":"openai","base_url":"u","default_model":"m","display_name":"D","about":"A"})",
            0,
            "",
            "provider p saved (openai)\n"},
        WireCase{"providers_add_key_from_stdin",
                 {"providers", "add", "p", "--kind", "ollama", "--api-key-stdin"},
                 {{"PUT", "/api/llm/providers/p", Reply::json({})}},
                 "PUT",
                 "/api/llm/providers/p",
                 {},
                 R"({"kind":"ollama","api_key":"sk- 123 "})",
                 0,
                 "",
                 "provider p saved (ollama) with an API key (stored sealed, not shown)\n",
                 "sk- 123 \r\n\n"},
        WireCase{"providers_add_prompt_key_reads_piped_stdin",
                 {"providers", "add", "p", "--kind", "ollama", "--prompt-key", "-o", "json"},
                 {{"PUT", "/api/llm/providers/p", Reply::json({{"saved", true}})}},
                 "PUT",
                 "/api/llm/providers/p",
                 {},
                 R"({"kind":"ollama","api_key":"k"})",
                 0,
                 "",
                 "",
                 "k"},
        WireCase{
            "models_one_provider",
            {"models", "list", "--provider", "a b", "--limit", "1"},
            {{"GET", "/api/llm/providers/a%20b/models", Reply::json({{"models", {"m1", "m2"}}})}},
            "GET",
            "/api/llm/providers/a%20b/models",
            {},
            "",
            0,
            "MODEL  PUBLISHER  CONTEXT  $/MTOK IN/OUT\nm1     -          -        -\n"},
        WireCase{"models_rows",
                 {"models", "list"},
                 {{"GET", "/api/llm/models",
                   Reply::json({{"models",
                                 {"plain",
                                  {{"name", "gpt"},
                                   {"publisher", "OpenAI"},
                                   {"max_input_tokens", 128000},
                                   {"default_pricing", {{"input", 2.5}, {"output", 10}}},
                                   {"pricing", {{"input", 9}, {"output", 9}}}},
                                  {{"id", "x"},
                                   {"provider_type", "bedrock"},
                                   {"pricing", {{"input", 1}, {"output", 2.0}}}},
                                  {{"name", "free"}, {"pricing", {{"output", 1}}}}}}})}},
                 "GET",
                 "/api/llm/models",
                 {},
                 "",
                 0,
                 "MODEL  PUBLISHER  CONTEXT  $/MTOK IN/OUT\n"
                 "plain  -          -        -\n"
                 "gpt    OpenAI     128000   2.5/10\n"
                 "x      bedrock    -        1/2.0\n"
                 "free   -          -        -\n"},
        WireCase{"guardrails_list",
                 {"guardrails", "list"},
                 {{"GET", "/api/guardrails", Reply::json(GUARDRAILS)}},
                 "GET",
                 "/api/guardrails",
                 {},
                 "",
                 0,
                 "NAME  KIND   MODE     ACTION  STAGES        STATE\n"
                 "jail  llm    enforce  block   input         disabled\n"
                 "pii   regex  monitor  redact  input,output  enabled\n"},
        WireCase{"guardrails_test_blocked",
                 {"guardrails", "test", "hello"},
                 {{"POST", "/api/guardrails/preview", Reply::json(PREVIEW)}},
                 "POST",
                 "/api/guardrails/preview",
                 {},
                 R"({"text":"hello","agent":"copilot","direction":"input"})",
                 5,
                 "GUARDRAIL  FINDING  ACTION  SCORE  MODE\n"
                 "pii        email    block   0.98   enforced\n"
                 "tox        insult   warn    0.5    shadow\n"
                 "\nverdict: blocked — pii found\n"},
        WireCase{"guardrails_test_stdin_json_still_5",
                 {"guardrails", "test", "-", "-o", "json", "--agent", "a", "--direction", "output"},
                 {{"POST", "/api/guardrails/preview", Reply::json({{"blocked", true}})}},
                 "POST",
                 "/api/guardrails/preview",
                 {},
                 R"({"text":"my text\n","agent":"a","direction":"output"})",
                 5,
                 "{\n  \"blocked\": true\n}\n",
                 "",
                 "my text\n"},
        WireCase{"guardrails_test_allowed",
                 {"guardrails", "test", "fine"},
                 {{"POST", "/api/guardrails/preview",
                   Reply::json({{"blocked", false}, {"findings", Json::array()}})}},
                 "POST",
                 "/api/guardrails/preview",
                 {},
                 "*",
                 0,
                 "(nothing to show)\n\nverdict: allowed\n"},
        WireCase{
            "secrets_list",
            {"secrets", "list"},
            {{"GET", "/api/secrets",
              Reply::json({{"secrets",
                            {{"b",
                              {{"about", "x"}, {"tags", {"t1", "t2"}}, {"created_at", "2024"}}},
                             {"a", {{"updated_at", "2025"}, {"created_at", "2024"}}}}}})}},
            "GET",
            "/api/secrets",
            {},
            "",
            0,
            "LABEL  ABOUT  TAGS   UPDATED\na      -      -      2025\nb      x      t1,t2  2024\n"},
        WireCase{"secrets_set_stdin",
                 {"secrets", "set", "api/key", "--stdin"},
                 {{"PUT", "/api/secrets/api%2Fkey", Reply::json({{"label", "api/key"}})}},
                 "PUT",
                 "/api/secrets/api%2Fkey",
                 {},
                 R"({"value":"s3cr3t","about":""})",
                 0,
                 "",
                 "secret api/key stored (value not shown)\n",
                 "s3cr3t\n"},
        WireCase{"secrets_set_tags",
                 {"secrets", "set", "k", "--tag", "a", "--tag", "b", "--about", "x"},
                 {{"PUT", "/api/secrets/k", Reply::json({})}},
                 "PUT",
                 "/api/secrets/k",
                 {},
                 R"({"value":"v","about":"x","tags":["a","b"]})",
                 0,
                 "",
                 "",
                 "v"},
        WireCase{"secrets_delete_piped",
                 {"secrets", "delete", "k", "-o", "json"},
                 {{"DELETE", "/api/secrets/k", Reply::empty()}},
                 "DELETE",
                 "/api/secrets/k",
                 {},
                 "",
                 0,
                 "",
                 "deleted secret k\n"}),
    [](const auto& info) { return info.param.name; });

// Covers both halves of overwriting: the refusal without --replace, and a replacement that says
// nothing about the key.
TEST(Providers, AddOverAnExistingOneNeedsReplaceAndSendsNoKeyUnasked) {
  Bench b;
  // This reply is what makes the provider exist for the command. The table's add rows register no
  // such GET, and there the save goes ahead without --replace.
  b.fake.on("GET", "/api/llm/providers/p", Reply::json({{"kind", "openai"}}));
  b.fake.on("PUT", "/api/llm/providers/p", Reply::json({}));
  auto r = b.run({"providers", "add", "p", "--kind", "openai"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "zarn: error: provider 'p' exists — pass --replace to overwrite it\n");
  // The exit status alone would not show that the refusal came before the write; the count of PUTs
  // does.
  EXPECT_EQ(b.fake.count("PUT", "/api/llm/providers/p"), 0u);
  // The same bench is used again, so the provider still exists and only the flag differs from the
  // first run.
  r = b.run({"providers", "add", "p", "--kind", "openai", "--replace"});
  EXPECT_EQ(r.status, 0) << r;
  // The body holds the kind and no api_key field. Sending an empty key here would tell the server
  // something the user never asked for.
  EXPECT_EQ(b.fake.last("PUT", "/api/llm/providers/p").body, R"({"kind":"openai"})");
}

// An empty key is a usage error with status 2, found before the command talks to the instance.
TEST(Providers, EmptyKeyFailsBeforeAnyRequest) {
  Bench b;
  // Each input is nothing once its line ends are removed: no bytes at all, a bare newline, and a
  // Windows line end.
  for (const char* input : {"", "\n", "\r\n"}) {
    auto r = b.run({"providers", "add", "p", "--kind", "ollama", "--prompt-key"}, input);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.err, "zarn: error: no value given\n");
  }
  // Checked after the loop, so it covers all three runs. It also shows that the key is read before
  // any lookup of an existing provider.
  EXPECT_TRUE(b.calls().empty());
}

// Looks for the key in everything the user could see, first with a piped key and then with one
// typed at a prompt.
TEST(Providers, TheKeyIsNeverEchoed) {
  Bench b;
  // A failing save combined with -v takes the path that prints the most about a request, which is
  // where a key would most easily slip into the output.
  b.fake.on("PUT", "/api/llm/providers/p", Reply::error(500, "vault down"));
  auto r = b.run({"providers", "add", "p", "--kind", "ollama", "--api-key-stdin", "-v"},
                 "sk-very-secret\n");
  EXPECT_EQ(r.status, 1) << r;
  // Both streams are joined, so a leak on either one fails the test.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("sk-very-secret")));
  // On a terminal the hidden prompt does not echo what is typed.
  auto t = b.env.run_tty_stdin({"providers", "add", "p", "--kind", "ollama", "--prompt-key"},
                               {{"API key for provider p: ", "sk-typed\n"}});
  // The terminal's own text is searched too, since an echoed key would show up there and not in
  // stdout or stderr.
  EXPECT_THAT(t.tty + t.out + t.err, Not(HasSubstr("sk-typed")));
  // This proves that the hidden prompt really read the key, without its newline; otherwise the
  // check above would also pass for a key that was never taken. The PUT is recorded even though
  // its reply is the 500 set up earlier.
  EXPECT_EQ(b.fake.last("PUT", "/api/llm/providers/p").json()["api_key"], "sk-typed");
}

// No route is registered, so the provider is unknown to the fake. Both commands must turn that
// into status 4 and the same plain message, also when JSON output was asked for.
TEST(Providers, MissingProviderExits4) {
  Bench b;
  b.expect_each(
      {{"providers", "test", "nope"}, {"models", "list", "--provider", "nope", "-o", "json"}}, 4,
      "zarn: error: no such provider 'nope'\n");
}

// A catalogue of `pages` pages of 20 models, linked by tokens.
void catalogue(FakeInstance& fake, int pages) {
  // The page count is captured by value because the handler runs later, once this function has
  // returned.
  fake.on("GET", "/api/llm/models", [pages](const Received& r) {
    std::string tok = r.param("page_token");
    // A request without a token is page 0. A token is the letter p and the page number, so "p2"
    // loses its first character and gives 2.
    int page = tok.empty() ? 0 : std::stoi(tok.substr(1));
    Json models = Json::array();
    // Names run on across pages: page 2 holds m40 to m59. A skipped or repeated page therefore
    // shows up in the names.
    for (int i = 0; i < 20; ++i) models.push_back({{"name", "m" + std::to_string(page * 20 + i)}});
    Json body = {{"models", models}};
    // The last page carries no token, which is how the client learns to stop. With 3 pages, page 1
    // links to p2 and page 2 links to nothing.
    if (page + 1 < pages) body["next_page_token"] = "p" + std::to_string(page + 1);
    return Reply::json(body);
  });
}

// Checks that the client fetches no more pages than the limit needs and cuts the last one to size.
TEST(Models, PagingStopsAtTheLimit) {
  struct Case {
    std::vector<std::string> limit;
    int pages;
    size_t fetched;
    size_t shown;
  };
  // With 20 models a page, a limit of 20 must stop after one request although a token was offered,
  // while 21 needs a second page and drops 19 of its models. No limit means 100, so 5 of 9 pages
  // are read. A limit of 500 runs out of pages first and shows all 60.
  for (const Case& c : {Case{{"--limit", "5"}, 3, 1, 5}, Case{{"--limit", "20"}, 3, 1, 20},
                        Case{{"--limit", "21"}, 3, 2, 21}, Case{{}, 9, 5, 100},
                        Case{{"--limit", "500"}, 3, 3, 60}}) {
    // A new bench for each case keeps the request counts of one case out of the next.
    Bench b;
    catalogue(b.fake, c.pages);
    std::vector<std::string> argv = {"models", "list", "-o", "json"};
    argv.insert(argv.end(), c.limit.begin(), c.limit.end());
    auto r = b.run(argv);
    ASSERT_EQ(r.status, 0) << r;
    auto calls = b.fake.received("GET", "/api/llm/models");
    EXPECT_EQ(calls.size(), c.fetched);
    // The first request has no query at all: the limit is applied by the client and is not sent to
    // the server.
    EXPECT_TRUE(calls.front().query.empty());
    if (calls.size() > 1) {
      // The token is passed back exactly as the first page gave it, with nothing else beside it.
      EXPECT_EQ(calls[1].query, (Query{{"page_token", "p1"}}));
    }
    Json out = Json::parse(r.out);
    // The pages are merged into one object with models as its single key, so the paging token does
    // not reach the user.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out["models"].size(), c.shown);
    // Together with the size this pins the order: for a limit of 21 the last name must be m20.
    EXPECT_EQ(out["models"].back()["name"], "m" + std::to_string(c.shown - 1));
  }
}

// A lone newline counts as no value, under the same rule and with the same message as an empty
// provider key.
TEST(Secrets, EmptyValueFailsBeforeAnyRequest) {
  Bench b;
  auto r = b.run({"secrets", "set", "k"}, "\n");
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "zarn: error: no value given\n");
  EXPECT_TRUE(b.calls().empty());
}

// With a terminal on stdin and no --stdin flag, the value is asked for with a prompt.
TEST(Secrets, HiddenPromptOnATerminal) {
  Bench b;
  b.fake.on("PUT", "/api/secrets/k", Reply::json({}));
  // The pair is the prompt to expect and the answer to type, so the wording of the prompt is
  // checked as well.
  auto r = b.env.run_tty_stdin({"secrets", "set", "k"},
                               {{"Value for secret k (hidden): ", "typed-value\n"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.tty + r.out + r.err, Not(HasSubstr("typed-value")));
  // Shows that the value arrived whole, without the newline that ended the typing.
  EXPECT_EQ(b.fake.last("PUT", "/api/secrets/k").json()["value"], "typed-value");
}

// Covers the two ways a delete can end without deleting: the user declines, or the secret is not
// there.
TEST(Secrets, DeleteConfirmsAndReportsMissing) {
  Bench b;
  auto r = b.env.run_tty_stdin({"secrets", "delete", "k"}, {{"Delete secret k? [y/N] ", "no\n"}});
  EXPECT_EQ(r.status, 1) << r;
  // Declining must leave the instance untouched, so the question has to come before the request.
  EXPECT_TRUE(b.calls().empty());
  // Without a terminal there is no question and the request goes straight out. No DELETE route is
  // registered, so it ends as a missing secret with status 4.
  r = b.run({"secrets", "delete", "k"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no such secret 'k'\n");
}

TEST(Guardrails, ReasonOnlyWhenGiven) {
  Bench b;
  // An empty reason must count as no reason, or the verdict would end in a dangling dash. The
  // reply also has no findings key, which prints the same text as an empty list.
  b.fake.on("POST", "/api/guardrails/preview", Reply::json({{"blocked", false}, {"reason", ""}}));
  auto r = b.run({"guardrails", "test", "x"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "(nothing to show)\n\nverdict: allowed\n");
  // both is not an accepted direction, so it is refused as a usage error.
  EXPECT_EQ(b.run({"guardrails", "test", "x", "--direction", "both"}).status, 2);
}

}  // namespace
}  // namespace zarn::testing
