// `zarn connectors list|test` through the built binary.
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using Plain = nlohmann::json;  // key order ignored: -o json sorts keys

// Drives the connectors commands against a fake HTTP instance whose routes hold canned replies.
// The fixture seeds the three inventory routes for integrations, MCP servers and the Teams
// channel, and a test replaces a route's reply by registering it again before running the command.
// Listing merges the three sources into one table, while testing a connector first finds it in
// that inventory and then calls the route for its family. The checks cover both what the user
// sees, as output and exit status, and what the fake instance received.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class Connectors : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so replies replaced by one test don't reach the
  // next.
  void SetUp() override {
    env.point_at(fake.url(), "tok");
    // The entries differ in completeness on purpose. `hook/2` has only an id, so its name, type
    // and enabled state must come from defaults, and the bare string must be skipped without
    // losing its neighbours.
    fake.on("GET", "/api/integrations", Reply::json(Json::parse(R"({"integrations": [
      {"id": "int-1", "name": "servicenow", "kind": "servicenow", "enabled": false,
       "events": ["ticket.created", "ticket.closed"]},
      {"id": "hook/2"},
      "not an integration"
    ]})")));
    // The servers are keyed by name and given out of alphabetical order, so the listing has to
    // sort them. They also exercise the choice of type: `alpha` has both managed_type and template
    // and shows `github`, `mid` has only a template, and `zeta` falls back to its transport.
    // `alpha` is enabled but also paused, which must list as disabled.
    fake.on("GET", "/api/mcp/servers", Reply::json(Json::parse(R"({"servers": {
      "zeta": {"transport": "stdio", "about": "local tools"},
      "alpha": {"managed_type": "github", "template": "t", "url": "https://mcp.example/gh",
                "enabled": true, "paused": true},
      "mid": {"template": "jira-tmpl", "enabled": false}
    }})")));
    fake.on("GET", "/api/integrations/teams-inbound",
            Reply::json({{"configured", true}, {"enabled", false}}));
  }
  CliEnv env;
  FakeInstance fake;
};

TEST_F(Connectors, ListGathersTheThreeSourcesInOrder) {
  auto j = env.run({"connectors", "list", "-o", "json"});
  ASSERT_EQ(j.status, 0) << j;
  // Only object keys compare without order; the array still compares element by element, so this
  // also fixes the order of sources: integrations, then MCP servers, then the channel.
  EXPECT_EQ(Plain::parse(j.out), Plain::parse(R"({"connectors": [
    {"name": "servicenow", "id": "int-1", "type": "servicenow", "family": "integration",
     "enabled": false, "detail": "ticket.created,ticket.closed"},
    {"name": "hook/2", "id": "hook/2", "type": "webhook", "family": "integration",
     "enabled": true, "detail": ""},
    {"name": "alpha", "id": "alpha", "type": "github", "family": "mcp", "enabled": false,
     "detail": "https://mcp.example/gh"},
    {"name": "mid", "id": "mid", "type": "jira-tmpl", "family": "mcp", "enabled": false,
     "detail": ""},
    {"name": "zeta", "id": "zeta", "type": "stdio", "family": "mcp", "enabled": true,
     "detail": "local tools"},
    {"name": "teams-inbound", "id": "teams-inbound", "type": "teams", "family": "channel",
     "enabled": false, "detail": ""}
  ]})"));
  for (const auto& r : fake.received()) EXPECT_EQ(r.header("authorization"), "Bearer tok");

  auto t = env.run({"connectors", "list"});
  ASSERT_EQ(t.status, 0) << t;
  // The table shows an empty detail as `-`, where the JSON above keeps an empty string.
  EXPECT_EQ(t.out,
            "NAME           TYPE        FAMILY       STATE     DETAIL\n"
            "servicenow     servicenow  integration  disabled  ticket.created,ticket.closed\n"
            "hook/2         webhook     integration  enabled   -\n"
            "alpha          github      mcp          disabled  https://mcp.example/gh\n"
            "mid            jira-tmpl   mcp          disabled  -\n"
            "zeta           stdio       mcp          enabled   local tools\n"
            "teams-inbound  teams       channel      disabled  -\n");
  auto y = env.run({"connectors", "list", "-o", "yaml"});
  // rfind with position 0 tests for a prefix. YAML keeps `name` ahead of `id`, so its keys are not
  // sorted as in the JSON output.
  EXPECT_EQ(y.out.rfind("connectors:\n- name: servicenow\n  id: int-1\n", 0), 0u) << y;
}

TEST_F(Connectors, SourcesThatDoNotAnswerContributeNothing) {
  // Each source drops out for a different reason: an error status, a 200 whose body is not JSON,
  // and a channel that says it is not configured. The command must still succeed with an empty
  // table.
  fake.on("GET", "/api/integrations", Reply::error(403, "no"));
  fake.on("GET", "/api/mcp/servers", Reply::text("<html>", 200, "text/html"));
  fake.on("GET", "/api/integrations/teams-inbound", Reply::json({{"configured", false}}));
  auto r = env.run({"connectors", "list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "(nothing to show)\n");
  // Leaving out `configured` is not the same as false: the channel is listed. It sits at index 0
  // because the other two routes still give their unusable replies.
  fake.on("GET", "/api/integrations/teams-inbound", Reply::json({{"enabled", true}}));
  auto j = env.run({"connectors", "list", "-o", "json"});
  EXPECT_EQ(Json::parse(j.out)["connectors"][0]["name"], "teams-inbound") << j;
  EXPECT_EQ(Json::parse(j.out)["connectors"][0]["enabled"], true) << j;
}

TEST_F(Connectors, TestAnIntegrationByNameOrId) {
  fake.on("POST", "/api/integrations/int-1/test", Reply::json({{"ok", true}, {"status", "sent"}}));
  auto r = env.run({"connectors", "test", "servicenow"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "CONNECTOR   TYPE        RESULT  DETAIL\n"
            "servicenow  servicenow  pass    sent\n");
  // The POST carries an empty JSON object with a JSON content type, not an empty body.
  EXPECT_EQ(fake.last("POST", "/api/integrations/int-1/test").json(), Json::object());
  EXPECT_EQ(fake.last("POST", "/api/integrations/int-1/test").header("content-type"),
            "application/json");
  EXPECT_EQ(env.run({"connectors", "test", "int-1"}).status, 0);
}

TEST_F(Connectors, TheIdIsOnePathSegment) {
  // The slash in the id must travel as %2F; sent raw, it would split the id into two path segments
  // and miss this route.
  fake.on("POST", "/api/integrations/hook%2F2/test", Reply::json({{"ok", true}}));
  auto r = env.run({"connectors", "test", "hook/2"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.count("POST", "/api/integrations/hook%2F2/test"), 1u);
}

// Runs one table of replies through the test command and checks the verdict, detail and exit
// status of each. A pass exits 0 and a fail exits 1. The detail comes from the reply's error or
// status text or from the number of tools, and is `-` when the reply offers nothing usable, as
// with the empty 204 or the HTML page.
TEST_F(Connectors, Verdicts) {
  struct Case {
    const char* what;
    const char* name;
    std::string path;
    Reply reply;
    std::string result, detail;
    int exit;
  };
  std::vector<Case> cases = {
      {"ok false", "servicenow", "/api/integrations/int-1/test",
       Reply::json({{"ok", false}, {"error", "401 from ServiceNow"}}), "fail",
       "401 from ServiceNow", 1},
      {"server error", "servicenow", "/api/integrations/int-1/test",
       Reply::error(500, "integration crashed"), "fail", "integration crashed", 1},
      {"empty 204", "servicenow", "/api/integrations/int-1/test", Reply::empty(204), "pass", "-",
       0},
      {"proxy page", "servicenow", "/api/integrations/int-1/test",
       Reply::text("<html>bad gateway</html>", 502, "text/html"), "fail", "-", 1},
      {"three tools", "zeta", "/api/mcp/servers/zeta/tools",
       Reply::json({{"tools", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}}}), "pass",
       "3 tools", 0},
      {"tool server error wins over tools", "zeta", "/api/mcp/servers/zeta/tools",
       Reply::json({{"error", "spawn failed"}, {"tools", Json::array()}}, 502), "fail",
       "spawn failed", 1},
      {"teams", "teams-inbound", "/api/integrations/teams-inbound",
       Reply::json({{"configured", true}, {"status", "listening"}}), "pass", "listening", 0},
  };
  for (const auto& c : cases) {
    // Integrations are tested with a POST to a path ending in /test; MCP servers are tested with a
    // GET of their tools, so `/api/mcp/servers/zeta/tools` gives GET.
    std::string method = std::string(c.path).find("/test") != std::string::npos ? "POST" : "GET";
    if (c.path == "/api/integrations/teams-inbound") {
      fake.on("GET", c.path, c.reply);
    } else {
      fake.on(method, c.path, c.reply);
    }
    auto r = env.run({"connectors", "test", c.name});
    EXPECT_EQ(r.status, c.exit) << c.what << r;
    // Drops the header line. If there is no newline, the row stays empty and the check below fails
    // with the full output shown.
    std::string row;
    size_t nl = r.out.find('\n');
    if (nl != std::string::npos) row = r.out.substr(nl + 1);
    std::string squeezed;
    // Collapses runs of spaces, so the check doesn't depend on column widths: `zeta  stdio  pass
    // 3 tools` becomes `zeta stdio pass 3 tools`.
    for (char ch : row) {
      if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += ch;
    }
    // The leading space and closing newline anchor the match, so the result must start a word and
    // the detail must end the row.
    EXPECT_TRUE(contains(squeezed, " " + c.result + " " + c.detail + "\n")) << c.what << r;
    // Reset the Teams route the inventory reads.
    fake.on("GET", "/api/integrations/teams-inbound",
            Reply::json({{"configured", true}, {"enabled", false}}));
  }
}

TEST_F(Connectors, JsonResult) {
  // The body looks like a good tools reply, but the 503 alone must make the test fail. The JSON
  // still goes to stdout, with the connector's inventory row, the raw status code and the reply
  // body. `alpha` being disabled doesn't prevent the test.
  fake.on("GET", "/api/mcp/servers/alpha/tools", Reply::json({{"tools", Json::array()}}, 503));
  auto r = env.run({"connectors", "test", "alpha", "-o", "json"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(Plain::parse(r.out), Plain::parse(R"({
    "connector": {"name": "alpha", "id": "alpha", "type": "github", "family": "mcp",
                  "enabled": false, "detail": "https://mcp.example/gh"},
    "status_code": 503, "result": {"tools": []}})"));
}

TEST_F(Connectors, UnknownConnector) {
  // An unconfigured channel is absent from the inventory, so its name can't be resolved.
  fake.on("GET", "/api/integrations/teams-inbound", Reply::json({{"configured", false}}));
  auto r = env.run({"connectors", "test", "teams-inbound"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err,
            "zarn: error: no connector 'teams-inbound' — `zarn connectors list` shows them\n");
  // The single GET is the inventory read; no second request to the same route follows to test the
  // channel.
  EXPECT_EQ(fake.count("GET", "/api/integrations/teams-inbound"), 1u);
}

TEST_F(Connectors, WithoutACredential) {
  // With the token gone the command must stop before any request is sent, hence the zero count
  // below, and exit with 3 rather than the 4 of an unknown connector.
  env.env.erase("ZARN_TOKEN");
  auto r = env.run({"connectors", "list"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_TRUE(contains(r.err, "not logged in to 'oskavel'")) << r;
  EXPECT_EQ(fake.received().size(), 0u);
}

}  // namespace
}  // namespace zarn::testing
