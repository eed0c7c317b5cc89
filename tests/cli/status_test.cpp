// `zarn status` and `zarn doctor` through the built binary.
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The table's lines after the heading lines, trailing blanks removed by the renderer.
std::vector<std::string> lines(const std::string& text) { return ended_pieces(text, '\n'); }

// The healthy baseline that SetUp serves and that other tests copy and then edit. Its fields turn
// up directly in the table: version 2.5.0 becomes "v2.5.0", and engine postgres with latency_ms 3
// becomes "postgres 3ms". A changed value here therefore changes the exact rows expected in
// several tests.
const Json HEALTH = Json::parse(R"({
  "status": "ok", "version": "2.5.0", "db_ok": true,
  "db": {"engine": "postgres", "latency_ms": 3},
  "vector_ok": true, "embedding_backend": "local-minilm",
  "llm": {"backend": "anthropic"}
})");

// Starts signed out. A test signs in by passing ZARN_TOKEN=tok to a single run, so one test can
// compare signed-in and signed-out output against the same fake server.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/api/health", Reply::json(HEALTH));
    // Decides by the header rather than giving a fixed answer, so one route serves both the
    // accepted token "tok" and the refusal tests, where another token or a missing header gets
    // 401.
    fake.on("GET", "/api/me", [](const Received& r) {
      if (r.header("authorization") == "Bearer tok") {
        return Reply::json({{"username", "alice"}, {"role", "admin"}, {"permissions", {"x"}}});
      }
      return Reply::error(401, "bad token");
    });
    env.point_at(fake.url());
  }
  // Adds the routes a signed-in status reads. Call it before the run, and put a test's own replies
  // after it: registering the same method and path again replaces the earlier answer, which is how
  // tests change one part of this world.
  void signed_in_world() {
    // zeta is listed before alpha on purpose: the full table expects alpha first, so the provider
    // rows must be sorted by name and not follow the reply.
    fake.on("GET", "/api/llm/provider-health",
            Reply::json({{"providers",
                          {{"zeta", {{"state", "healthy"}, {"reason", ""}}},
                           {"alpha", {{"state", "ok"}, {"reason", "fine"}}}}}}));
    fake.on("GET", "/api/llm/breakers",
            Reply::json({{"breakers", {{"zeta", {{"state", "closed"}}}}}}));
    fake.on("GET", "/api/kill-switches", Reply::json({{"engaged", Json::array()}}));
    // The entries vary the form of llm to pin what counts as model-driven. The string "claude" and
    // the object with a provider count; a missing llm and an empty object do not. The result is "5
    // registered, 2 model-driven".
    fake.on("GET", "/api/agents",
            Reply::json({{"agents",
                          {{{"name", "a"}, {"llm", "claude"}},
                           {{"name", "b"}, {"llm", ""}},
                           {{"name", "c"}},
                           {{"name", "d"}, {"llm", Json::object()}},
                           {{"name", "e"}, {"llm", {{"provider", "x"}}}}}}}));
    // The two events are joined with a comma to form the connector's detail cell. This is the one
    // connector in the base world, since the server map below is empty and the inbound integration
    // is not configured, hence "1 configured".
    fake.on("GET", "/api/integrations",
            Reply::json({{"integrations",
                          {{{"id", "i1"},
                            {"name", "jira"},
                            {"kind", "jira"},
                            {"events", {"ticket.created", "ticket.closed"}}}}}}));
    fake.on("GET", "/api/mcp/servers", Reply::json({{"servers", Json::object()}}));
    fake.on("GET", "/api/integrations/teams-inbound", Reply::json({{"configured", false}}));
  }
  CliEnv env;
  FakeInstance fake;
};

TEST_F(Status, WithoutACredentialOnlyPublicHealth) {
  auto r = env.run({"status"});
  EXPECT_EQ(r.status, 0) << r;
  // The whole output is compared, so column widths count too. The first column is as wide as its
  // longest cell plus two blanks: "vector store" has 12 characters, so STATE starts after 14.
  EXPECT_EQ(r.out, "Oskavel command center — oskavel (" + fake.url() +
                       ")\n"
                       "not logged in — showing public health only (zarn auth login)\n"
                       "COMPONENT     STATE  DETAIL\n"
                       "gateway       ok     v2.5.0\n"
                       "database      ok     postgres 3ms\n"
                       "vector store  ok     local-minilm\n"
                       "llm backend   ok     anthropic\n");
  // Exactly one request proves that a signed-out status does not even try the routes that need a
  // credential. The assertion also guards the index used on the next lines.
  ASSERT_EQ(fake.received().size(), 1u);
  EXPECT_EQ(fake.received()[0].path, "/api/health");
  EXPECT_FALSE(fake.received()[0].has_header("authorization"));
}

TEST_F(Status, HeadingsArePaintedWhenColourIsOn) {
  auto r = env.run_with_env({"status"}, {{"ZARN_FORCE_COLOR", "1"}});
  // The reset comes before the line feed, so the bold heading does not run into the next line,
  // which opens with its own colour.
  EXPECT_TRUE(contains(r.out, "\x1b[1mOskavel command center — oskavel (" + fake.url() +
                                  ")\x1b[0m\n\x1b[33mnot logged in"))
      << r;
  EXPECT_TRUE(contains(r.out, "\x1b[32mok\x1b[0m")) << r;
}

// Shows that the exit code follows the gateway and not its parts: the second case has the vector
// store down and a warning, yet exits 0 because the gateway itself is ok. A missing db_ok or
// vector_ok reads as down, a missing llm drops that row, and the gateway's detail falls back to
// the HTTP code when the body has no version.
TEST_F(Status, HealthVariants) {
  struct Case {
    const char* what;
    Json health;
    int code;
    // Written with the padding of the finished table, so a longer state in one row moves the
    // detail in all of them: "degraded" or "disabled" makes the column 8 wide, while "down" leaves
    // it at the 5 of its heading.
    std::vector<std::string> rows;  // after the header
    int exit;
  };
  std::vector<Case> cases = {
      {"no llm backend, two warnings",
       Json::parse(R"({"status": "degraded", "db_ok": false, "vector_ok": true,
                       "embedding_backend": "e", "warnings": ["disk low", "clock skew"]})"),
       503,
       {"gateway       degraded  HTTP 503", "database      down      -",
        "vector store  ok        e", "warning       warn      disk low",
        "warning       warn      clock skew"},
       1},
      {"single warning, disabled backend",
       Json::parse(R"({"status": "ok", "version": "9", "db_ok": true, "db": {"engine": "sqlite"},
                       "vector_ok": false, "llm": {"backend": "disabled"}, "warning": "beta"})"),
       200,
       {"gateway       ok        v9", "database      ok        sqlite", "vector store  down      -",
        "llm backend   disabled  disabled", "warning       warn      beta"},
       0},
      {"empty body",
       Json::object(),
       500,
       {"gateway       down   HTTP 500", "database      down   -", "vector store  down   -"},
       1},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/api/health", Reply::json(c.health, c.code));
    auto r = env.run({"status"});
    EXPECT_EQ(r.status, c.exit) << c.what << r;
    auto got = lines(r.out);
    // Three lines come before the rows: the title, the signed-out note and the column headings.
    // The assertion keeps begin() + 3 within the vector.
    ASSERT_GE(got.size(), 3u) << r;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), c.rows) << c.what << r;
  }
}

TEST_F(Status, SignedInShowsTheWholeCommandCenter) {
  signed_in_world();
  auto r = env.run_with_env({"status"}, {{"ZARN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 0) << r;
  std::vector<std::string> want = {
      "Oskavel command center — oskavel (" + fake.url() + ")",
      "signed in as alice [admin]",
      "COMPONENT         STATE    DETAIL",
      "gateway           ok       v2.5.0",
      "database          ok       postgres 3ms",
      "vector store      ok       local-minilm",
      "llm backend       ok       anthropic",
      "model chain       ok       2 providers",
      "  provider alpha  ok       fine",
      "  provider zeta   healthy  -",
      "connectors        ok       1 configured",
      "  jira jira       enabled  ticket.created,ticket.closed",
      "agents            ok       5 registered, 2 model-driven",
      "kill switches     ok       none engaged",
  };
  // Compares complete lines in order, so an added, missing or moved row fails. Here "  provider
  // alpha", 16 characters with its indent, sets the width of the first column.
  EXPECT_EQ(lines(r.out), want) << r;
  // Covers the public health route as well: once a credential is given, it goes with each request
  // of the run, not just with those that need it.
  for (const auto& req : fake.received()) {
    EXPECT_EQ(req.header("authorization"), "Bearer tok") << req.path;
  }
}

// The model chain is judged from three replies together: provider states, breaker states and the
// global backend. With no providers, the backend decides: a live one gives "ok  0 providers",
// while a disabled or absent one degrades the chain. A provider without a state is counted and not
// held against the chain.
TEST_F(Status, ModelChainVerdicts) {
  signed_in_world();
  struct Case {
    const char* what;
    Json providers;
    Json breakers;
    Json health;
    std::string row;
  };
  // An absent llm block and a backend named "disabled" are separate inputs that must lead to the
  // same verdict, so both are built from the baseline.
  Json no_llm = HEALTH;
  no_llm.erase("llm");
  Json disabled = HEALTH;
  disabled["llm"]["backend"] = "disabled";
  std::vector<Case> cases = {
      {"half open provider",
       Json::parse(
           R"({"a": {"state": "ok"}, "b": {"state": "half_open"}, "c": {"state": "down"}})"),
       Json::object(), HEALTH, "model chain  degraded  3 providers, unhealthy: b, c"},
      {"open breakers", Json::parse(R"({"a": {"state": "ok"}})"),
       Json::parse(R"({"y": {"state": "open"}, "x": {"state": "closed"}, "w": {"state": "open"}})"),
       HEALTH, "model chain  degraded  1 providers, open breakers: y, w"},
      {"no provider, backend disabled", Json::object(), Json::object(), disabled,
       "model chain  degraded  no provider configured and the global backend is disabled"},
      {"no provider, no backend", Json::object(), Json::object(), no_llm,
       "model chain  degraded  no provider configured and the global backend is disabled"},
      {"no provider, a live backend", Json::object(), Json::object(), HEALTH,
       "model chain  ok  0 providers"},
      {"stateless provider", Json::parse(R"({"a": {"reason": "new"}})"), Json::object(), HEALTH,
       "model chain  ok  1 providers"},
  };
  // All three replies are set again in each round, so nothing from the previous case leaks into
  // the next. Open breakers are named in the order of the reply, "y, w", unlike the provider rows,
  // which are sorted.
  for (const auto& c : cases) {
    fake.on("GET", "/api/health", Reply::json(c.health));
    fake.on("GET", "/api/llm/provider-health", Reply::json({{"providers", c.providers}}));
    fake.on("GET", "/api/llm/breakers", Reply::json({{"breakers", c.breakers}}));
    auto t = env.run_with_env({"status"}, {{"ZARN_TOKEN", "tok"}});
    // Stays empty if the table has no such row, and the comparison below then fails. The indented
    // provider rows cannot match, because the prefix must sit at the start of the line.
    std::string row;
    for (const auto& l : lines(t.out)) {
      if (l.rfind("model chain", 0) == 0) row = l;
    }
    // Compare with single spaces: column widths depend on the other rows.
    std::string squeezed;
    // Drops a blank that follows a blank, so "model chain       ok       2 providers" becomes
    // "model chain ok 2 providers".
    for (char ch : row) {
      if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += ch;
    }
    std::string want;
    // The expected row goes through the same squeezing, since the cases are written with two
    // blanks between cells.
    for (char ch : c.row) {
      if (ch == ' ' && !want.empty() && want.back() == ' ') continue;
      want += ch;
    }
    EXPECT_EQ(squeezed, want) << c.what << t;
  }
}

TEST_F(Status, ConnectorsKillSwitchesAndWideCells) {
  signed_in_world();
  // 20 characters of address plus 100 of filler make 120, well past the cell limit. The row must
  // keep the first 89 and end in an ellipsis, which makes 90 characters in all.
  std::string long_url = "https://mcp.example/" + std::string(100, 'x');
  fake.on(
      "GET", "/api/mcp/servers",
      Reply::json({{"servers",
                    {{"files", {{"transport", "http"}, {"url", long_url}, {"paused", true}}}}}}));
  fake.on("GET", "/api/kill-switches", Reply::json({{"engaged", {"all-agents", "email"}}}));
  auto r = env.run_with_env({"status"}, {{"ZARN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 0) << r;
  // One paused server among two connectors is enough to degrade the summary row, but the exit code
  // stays 0 because the gateway is healthy. The exact blanks rely on signed_in_world: its longest
  // provider row sets the first column.
  EXPECT_TRUE(contains(r.out, "connectors        degraded  2 configured\n")) << r;
  EXPECT_TRUE(contains(r.out, "  http files      disabled  " + long_url.substr(0, 89) + "…\n"))
      << r;
  EXPECT_TRUE(contains(r.out, "kill switches     open      2 engaged\n")) << r;
}

TEST_F(Status, JsonDocumentAndTheExitByTheGateway) {
  signed_in_world();
  Json degraded = HEALTH;
  degraded["status"] = "degraded";
  fake.on("GET", "/api/health", Reply::json(degraded, 503));
  // A failing side request must not fail the document. Its section shrinks to the status code,
  // {"status_code": 403}, without the server's message, while the exit code 1 comes from the
  // degraded gateway.
  fake.on("GET", "/api/kill-switches", Reply::error(403, "no"));
  auto r = env.run_with_env({"status", "-o", "json"}, {{"ZARN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 1) << r;
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["env"], "oskavel");
  EXPECT_EQ(doc["url"], fake.url());
  EXPECT_EQ(doc["gateway"]["status_code"], 503);
  EXPECT_EQ(doc["gateway"]["status"], "degraded");
  EXPECT_EQ(doc["gateway"]["db"]["engine"], "postgres");
  EXPECT_EQ(doc["whoami"]["username"], "alice");
  EXPECT_EQ(doc["kill_switches"], Json::parse(R"({"status_code": 403})"));
  EXPECT_EQ(doc["agents"]["agents"].size(), 5u);
  // Json is the ordered variant here, and its objects compare member by member in sequence, so
  // this also pins the order of the keys.
  EXPECT_EQ(doc["connectors"], Json::parse(R"([{"detail": "ticket.created,ticket.closed",
      "enabled": true, "family": "integration", "id": "i1", "name": "jira", "type": "jira"}])"));

  // This run passes no token, so it is a signed-out one: the document starts with the same gateway
  // data but has no whoami section.
  auto y = env.run({"status", "-o", "yaml"});
  EXPECT_EQ(y.status, 1) << y;
  EXPECT_EQ(y.out.rfind("env: oskavel\nurl: " + fake.url() + "\ngateway:\n  status_code: 503\n", 0),
            0u)
      << y;
  EXPECT_FALSE(contains(y.out, "whoami")) << y;
}

TEST_F(Status, ARefusedCredentialShowsOnlyHealth) {
  auto r = env.run_with_env({"status"}, {{"ZARN_TOKEN", "expired"}});
  EXPECT_EQ(r.status, 0) << r;
  auto got = lines(r.out);
  // Six lines are the title, the column headings and four health rows. A refused credential gets
  // neither the "signed in" line nor the "not logged in" note, so the headings move up to index 1.
  ASSERT_EQ(got.size(), 6u) << r;
  EXPECT_EQ(got[1], "COMPONENT     STATE  DETAIL");
  EXPECT_FALSE(contains(r.out, "signed in")) << r;
  EXPECT_FALSE(contains(r.out, "not logged in")) << r;
  // The table says nothing of the refusal, but the JSON form does, as an error inside whoami.
  auto j = env.run_with_env({"status", "-o", "json"}, {{"ZARN_TOKEN", "expired"}});
  EXPECT_TRUE(
      contains(Json::parse(j.out)["whoami"]["error"].get<std::string>(), "/api/me: not signed in"));
  // Counts over both runs above: after /api/me refuses the token, the routes behind it are not
  // asked.
  EXPECT_EQ(fake.count("GET", "/api/agents"), 0u);
}

TEST_F(Status, AnUnreachableInstanceFails) {
  std::string gone = unreachable_url();
  auto r = env.run({"status", "--url", gone});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(contains(r.err, "zarn: error: cannot reach " + gone + ": ")) << r;
  EXPECT_EQ(r.out, "");
}

// ---- doctor -----------------------------------------------------------------------------

class Doctor : public Status {
 protected:
  // check -> (result, detail), and the checks in order.
  struct Report {
    // Keeps repeated checks, which the map below cannot: a second row with the same name
    // overwrites the first there.
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::string>> rows;
    int status;
    std::string raw;
  };
  // Parses standard output whatever the exit code, since a failing doctor still prints its list.
  // Output that is not JSON makes the parse throw, so a test that expects no output runs the
  // program directly instead.
  Report doctor(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {"doctor", "-o", "json"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = env.run_with_env(argv, extra);
    Report rep{{}, {}, r.status, r.describe()};
    Json list = Json::parse(r.out);
    for (const auto& row : list) {
      std::string check = row["check"];
      rep.order.push_back(check);
      // Reading a missing check through [] in a test adds an empty pair, which shows up as a
      // failed comparison. To prove that a check is absent, use count() before any such read.
      rep.rows[check] = {row["result"], row["detail"]};
    }
    return rep;
  }
};

TEST_F(Doctor, ChecksInOrderWithoutACredential) {
  auto rep = doctor({});
  EXPECT_EQ(rep.status, 0) << rep.raw;
  // The client's own runtime first, then the documented checks.
  std::vector<std::string> tail(rep.order.end() - 6, rep.order.end());
  // Just the last six names are pinned. Runtime checks such as libcurl come before them, so their
  // number can change without breaking this test.
  EXPECT_EQ(tail, (std::vector<std::string>{"config dir", "credentials file", "environment",
                                            "reachability", "server health", "auth"}))
      << rep.raw;
  EXPECT_EQ(rep.rows["config dir"],
            std::make_pair(std::string("warn"), env.zarn_home + " (created on first login)"));
  // Three warnings in this report, for the directory, the file and the sign-in, still leave the
  // exit code at 0; a "fail" is what raises it.
  EXPECT_EQ(rep.rows["credentials file"],
            std::make_pair(std::string("warn"), std::string("none yet — zarn auth login")));
  EXPECT_EQ(rep.rows["environment"].second, "oskavel → " + fake.url());
  EXPECT_EQ(rep.rows["reachability"].first, "ok");
  // The elapsed time differs from run to run, so only the text before it is compared.
  EXPECT_EQ(rep.rows["reachability"].second.rfind("HTTP 200 in ", 0), 0u);
  EXPECT_EQ(rep.rows["server health"], std::make_pair(std::string("ok"), std::string("ok")));
  EXPECT_EQ(rep.rows["auth"],
            std::make_pair(std::string("warn"), std::string("not logged in — zarn auth login")));
  EXPECT_FALSE(fake.last("GET", "/api/health").has_header("authorization"));
  EXPECT_TRUE(rep.rows.count("libcurl")) << rep.raw;
  // The directory is reported as "created on first login", so the check itself must not create it.
  EXPECT_FALSE(env.exists(".zarn"));
}

TEST_F(Doctor, CredentialsFileModes) {
  // The mode is the sole fault here: the token is one the fake server accepts, so the exit code 1
  // comes from the permissions.
  env.write(".zarn/credentials", R"({"oskavel": {"token": "tok", "kind": "session"}})", 0644);
  auto open = doctor({});
  EXPECT_EQ(open.status, 1) << open.raw;
  EXPECT_EQ(open.rows["credentials file"],
            std::make_pair(std::string("fail"),
                           "mode 0o644 — too open; chmod 600 " + env.zarn_home + "/credentials"));
  EXPECT_EQ(open.rows["config dir"], std::make_pair(std::string("ok"), env.zarn_home));
  ASSERT_EQ(::chmod(env.path(".zarn/credentials").c_str(), 0600), 0);
  auto tight = doctor({});
  EXPECT_EQ(tight.status, 0) << tight.raw;
  EXPECT_EQ(tight.rows["credentials file"],
            std::make_pair(std::string("ok"), std::string("mode 0o600")));
  // doctor reads; it never repairs.
  ASSERT_EQ(::chmod(env.path(".zarn/credentials").c_str(), 0640), 0);
  // Group read alone, 0640, is already too open. The mode is read again afterwards to show that
  // the run left it as it was.
  EXPECT_EQ(doctor({}).status, 1);
  EXPECT_EQ(env.mode(".zarn/credentials"), 0640u);
}

TEST_F(Doctor, SignedInChecks) {
  // Two paths with one operation each give the "2 endpoints" expected below.
  fake.openapi(
      {{"openapi", "3.1.0"},
       {"paths",
        {{"/api/me", {{"get", Json::object()}}}, {"/api/agents", {{"get", Json::object()}}}}}});
  env.write(".zarn/credentials", R"({"oskavel": {"token": "tok", "kind": "session"}})", 0600);
  auto rep = doctor({});
  EXPECT_EQ(rep.status, 0) << rep.raw;
  EXPECT_EQ(rep.rows["auth"],
            std::make_pair(std::string("ok"),
                           "alice [admin] via session from " + env.zarn_home + "/credentials"));
  EXPECT_EQ(rep.rows["version"],
            std::make_pair(std::string("ok"), std::string("client 2.5.0, server 2.5.0")));
  EXPECT_EQ(rep.rows["api schema"], std::make_pair(std::string("ok"), std::string("2 endpoints")));
  EXPECT_EQ(fake.last("GET", "/api/health").header("authorization"), "Bearer tok");
  // The count belongs to the single run above; another doctor run placed before this line would
  // raise it.
  EXPECT_EQ(fake.count("GET", "/api/health"), 2u);

  // From here on the schema is gone and the health reply has no version. Both give a warning and
  // not a failure, so the service account run below still exits 0.
  fake.off("GET", "/openapi.json");
  Json old = HEALTH;
  old.erase("version");
  fake.on("GET", "/api/health", Reply::json(old));
  // Must run before the token route is registered: the exchange then gets 404 and the auth check
  // fails. The next line adds the route, and the same credential works in the second run. The
  // stored session is still on disk in both, so these results also show that ZARN_TOKEN takes
  // precedence over the file.
  auto warn = doctor({}, {{"ZARN_TOKEN", "svc/ci:s"}});
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"access_token", "tok"}}));
  auto svc = doctor({}, {{"ZARN_TOKEN", "svc/ci:s"}});
  EXPECT_EQ(svc.status, 0) << svc.raw;
  EXPECT_EQ(svc.rows["auth"],
            std::make_pair(std::string("ok"),
                           std::string("alice [admin] via service-account from ZARN_TOKEN")));
  EXPECT_EQ(svc.rows["version"],
            std::make_pair(std::string("warn"), std::string("client 2.5.0, server ?")));
  EXPECT_EQ(
      svc.rows["api schema"],
      std::make_pair(std::string("warn"),
                     std::string("openapi.json unavailable; unsupported-feature checks are off")));
  // The refused service account fails the auth check.
  EXPECT_EQ(warn.status, 1) << warn.raw;
  EXPECT_EQ(warn.rows["auth"].first, "fail");
  // The message names the account, "svc/ci", and stops before the colon that separates it from the
  // secret part.
  EXPECT_TRUE(contains(warn.rows["auth"].second, "the service account 'svc/ci' was refused (404)"))
      << warn.raw;
}

TEST_F(Doctor, ARefusedCredentialFails) {
  auto rep = doctor({}, {{"ZARN_TOKEN", "expired"}});
  EXPECT_EQ(rep.status, 1) << rep.raw;
  EXPECT_EQ(rep.rows["auth"].first, "fail");
  EXPECT_TRUE(contains(rep.rows["auth"].second, "/api/me: not signed in")) << rep.raw;
  // Without an accepted credential the version comparison is left out altogether instead of being
  // reported as a warning.
  EXPECT_FALSE(rep.rows.count("version"));
}

// Reachability and health are judged apart. A 503 still counts as reachable, and its body decides
// the health; a 500 fails reachability even if its body says "ok". Either failure gives exit code
// 1. A degraded server is only a warning here, whereas status exits 1 for it.
TEST_F(Doctor, HealthAnswers) {
  struct Case {
    const char* what;
    Reply reply;
    std::string reach, health, health_detail;
    bool fails;
  };
  std::vector<Case> cases = {
      {"degraded 503", Reply::json({{"status", "degraded"}}, 503), "ok", "warn", "degraded", false},
      {"down 503", Reply::json({{"status", "down"}}, 503), "ok", "fail", "down", true},
      {"no status", Reply::json({{"version", "1"}}), "ok", "fail", "?", true},
      {"empty 200", Reply::text("", 200), "ok", "fail", "no body", true},
      {"500", Reply::json({{"status", "ok"}}, 500), "fail", "ok", "ok", true},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/api/health", c.reply);
    auto rep = doctor({});
    EXPECT_EQ(rep.status, c.fails ? 1 : 0) << c.what << rep.raw;
    EXPECT_EQ(rep.rows["reachability"].first, c.reach) << c.what;
    EXPECT_EQ(rep.rows["server health"], std::make_pair(c.health, c.health_detail)) << c.what;
    // The sign-in check runs in all of these cases, even after a failed one.
    EXPECT_TRUE(rep.rows.count("auth")) << c.what;
  }
}

TEST_F(Doctor, AHealthBodyThatIsNotAMapStopsAfterReachability) {
  // One body is no JSON at all and the other is valid JSON of the wrong kind; both must be handled
  // alike.
  for (const char* body : {"<html>proxy</html>", "[1, 2]"}) {
    fake.on("GET", "/api/health", Reply::text(body, 200, "text/html"));
    auto r = env.run_with_env({"doctor", "-o", "json"}, {{"ZARN_TOKEN", "tok"}});
    EXPECT_EQ(r.status, 1) << r;
    Json list = Json::parse(r.out);
    ASSERT_GE(list.size(), 2u);
    // The raw list is needed because reachability appears twice: first "ok" for the HTTP answer,
    // then "fail" for the body. The map in Report would keep the second one alone.
    const Json& last = list[list.size() - 1];
    const Json& before = list[list.size() - 2];
    EXPECT_EQ(before["check"], "reachability") << r;
    EXPECT_EQ(before["result"], "ok") << r;
    EXPECT_EQ(last["check"], "reachability") << r;
    EXPECT_EQ(last["result"], "fail") << r;
    // A token is supplied, so the absent request shows that the checks really stopped and were not
    // skipped for want of a credential.
    EXPECT_EQ(fake.count("GET", "/api/me"), 0u);
  }
}

TEST_F(Doctor, UnreachableAndTransport) {
  auto gone = doctor({"--url", unreachable_url()});
  EXPECT_EQ(gone.status, 1) << gone.raw;
  EXPECT_EQ(gone.rows["reachability"].first, "fail");
  EXPECT_TRUE(contains(gone.rows["reachability"].second, "Error")) << gone.raw;
  // With no answer from the server there is nothing to judge, so the health and sign-in rows are
  // missing rather than failed.
  EXPECT_FALSE(gone.rows.count("server health"));
  EXPECT_FALSE(gone.rows.count("auth"));
  EXPECT_FALSE(gone.rows.count("transport")) << gone.raw;

  // 0.0.0.0 refuses at once here, and is not one of the local names.
  auto plain = doctor({"--url", "http://0.0.0.0:1"});
  EXPECT_EQ(
      plain.rows["transport"],
      std::make_pair(std::string("warn"),
                     std::string("plain http to a non-local host: tokens travel unencrypted")));
  // The first two are plain http to local names, the third is https to the host that was warned
  // about above. The warning thus needs both plain http and a non-local host. It is decided from
  // the URL, so no server has to listen on these ports.
  for (const char* local : {"http://localhost:1", "http://[::1]:1", "https://0.0.0.0:1"}) {
    EXPECT_FALSE(doctor({"--url", local}).rows.count("transport")) << local;
  }
}

TEST_F(Doctor, NoColourAndTheTable) {
  auto rep = doctor({}, {{"NO_COLOR", ""}});
  EXPECT_EQ(rep.rows["colour"],
            std::make_pair(std::string("ok"), std::string("disabled by NO_COLOR")));
  // The row appears when colour is turned off by the variable and is otherwise left out.
  EXPECT_FALSE(doctor({}).rows.count("colour"));
  auto t = env.run({"doctor"});
  EXPECT_EQ(t.status, 0) << t;
  EXPECT_EQ(t.out.rfind("CHECK", 0), 0u) << t;
  // "credentials file" is the longest check name shown, 16 characters, so "auth" is padded to 18
  // before its result.
  EXPECT_TRUE(contains(t.out, "\nauth              warn    not logged in — zarn auth login\n"))
      << t;
}

TEST_F(Doctor, AnUnknownEnvironmentPrintsNothing) {
  // The environment is resolved before any check runs, so a wrong name is a usage error with exit
  // code 2, not a report with a failed row.
  auto r = env.run({"doctor", "--env", "nope"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "zarn: error: unknown environment 'nope'")) << r;
}

}  // namespace
}  // namespace zarn::testing
