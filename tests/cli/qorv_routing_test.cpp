// How legacy words reach the legacy verb set through `zarn`: routed verbs, the legacy-only
// options, and `zarn qorv WORDS` with the current environment's URL and credential.
#include <gtest/gtest.h>

#include "auditchain/issue.hpp"
#include "auditchain/records.hpp"
#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

class QorvRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/api/agents", Reply::json({{"agents", {{{"key", "copilot"}}}}}));
    fake.on("GET", "/api/usage", Reply::json({{"totals", {{"calls", 2}}}}));
    fake.on("POST", "/api/agents/*/playground", Reply::json({{"skipped", "busy"}}));
  }
  // The legacy set's own environment: its URL and service-account token.
  std::map<std::string, std::string> halvory() {
    return {{"HALVORY_URL", fake.url()}, {"HALVORY_TOKEN", "htok"}};
  }
  CliEnv env;
  FakeInstance fake;
};

TEST_F(QorvRouting, LegacyVerbsAndOptionsGoToTheLegacySetWhole) {
  auto usage = env.run_with_env({"usage"}, halvory());
  ASSERT_EQ(usage.status, 0) << usage;
  EXPECT_EQ(usage.out.substr(0, usage.out.find('\n')), "METRIC    VALUE");
  EXPECT_EQ(fake.last("GET", "/api/usage").header("authorization"), "Bearer htok");

  // `agents` is a zarn command too; --json makes the line a legacy one.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"agents", "--json"}, {"--json", "agents"}}) {
    auto r = env.run_with_env(words, halvory());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "{\n  \"agents\": [\n    {\n      \"key\": \"copilot\"\n    }\n  ]\n}\n");
  }

  // The legacy status comes back unchanged: 2 for a declined answer.
  auto declined = env.run_with_env({"ask", "copilot", "hi"}, halvory());
  EXPECT_EQ(declined.status, 2) << declined;
  EXPECT_EQ(declined.err, "no reply — busy\n");
}

TEST_F(QorvRouting, AVerbThatIsAnOptionsValueIsNotRouted) {
  // FIRST is the environment's name here: zarn reads it, and the legacy set sees nothing.
  auto r = env.run_with_env({"--env", "prod", "usage"}, halvory());
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(QorvRouting, ForwardFillsInTheEnvironmentsUrlAndCredential) {
  env.point_at(fake.url(), "ztok");
  auto r = env.run({"qorv", "agents"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "copilot  -      no            -         -\n");
  EXPECT_EQ(fake.last("GET", "/api/agents").header("authorization"), "Bearer ztok");

  // A global --url before `qorv` is the session's URL.
  env.env.erase("ZARN_URL");
  auto g = env.run({"--url", fake.url(), "qorv", "usage"});
  ASSERT_EQ(g.status, 0) << g;
  EXPECT_EQ(fake.last("GET", "/api/usage").header("authorization"), "Bearer ztok");

  // --json after the verb is passed on, not routed with the word "qorv".
  auto j = env.run({"--url", fake.url(), "qorv", "agents", "--json"});
  ASSERT_EQ(j.status, 0) << j;
  EXPECT_EQ(j.out.substr(0, 1), "{");
}

TEST_F(QorvRouting, ForwardLeavesTheLegacySettingsAlone) {
  env.point_at("http://127.0.0.1:1", "ztok");
  // HALVORY_URL and HALVORY_TOKEN win over the zarn environment.
  auto h = env.run_with_env({"qorv", "agents"}, halvory());
  ASSERT_EQ(h.status, 0) << h;
  EXPECT_EQ(fake.last("GET", "/api/agents").header("authorization"), "Bearer htok");

  // --user in the words: a person signs in, no token is filled in.
  fake.on("POST", "/api/login", Reply::json({{"token", "sess"}}));
  auto u = env.run_with_env({"qorv", "agents", "--user", "ann"},
                            {{"HALVORY_URL", fake.url()}, {"HALVORY_CLI_PASSWORD", "pw"}});
  ASSERT_EQ(u.status, 0) << u;
  EXPECT_EQ(fake.last("GET", "/api/agents").header("authorization"), "Bearer sess");

  // --url in the words: nothing is filled in at all.
  auto url = env.run({"qorv", "agents", "--url", fake.url()});
  EXPECT_EQ(url.status, 1) << url;
  EXPECT_EQ(url.err.rfind("qorv: no credentials — ", 0), 0u) << url;
}

TEST_F(QorvRouting, QorvCommandsOwnOptions) {
  auto help = env.run({"qorv", "--help"});
  EXPECT_EQ(help.status, 0) << help;
  EXPECT_NE(help.out.find("Forward to the legacy qorv CLI with zarn's environment and credential."),
            std::string::npos)
      << help;
  auto bad = env.run_with_env({"qorv", "--url", fake.url(), "ask", "a", "b"}, halvory());
  EXPECT_EQ(bad.status, 2) << bad;
  auto json_first = env.run_with_env({"qorv", "--json", "agents"}, halvory());
  EXPECT_EQ(json_first.status, 2) << json_first;
  EXPECT_EQ(fake.received().size(), 0u);
  // Words after the verb are the legacy set's, help included.
  auto verb_help = env.run_with_env({"qorv", "ask", "--help"}, halvory());
  EXPECT_EQ(verb_help.status, 0) << verb_help;
  EXPECT_NE(verb_help.out.find("run one agent and print its reply"), std::string::npos);
  auto none = env.run_with_env({"qorv"}, halvory());
  EXPECT_EQ(none.status, 1) << none;
  EXPECT_NE(none.err.find("qorv: error: "), std::string::npos);
}

TEST_F(QorvRouting, AuditVerifyRunsTheVerifierWithoutSigningIn) {
  namespace ac = zarn::auditchain;
  ac::ChainWriter w("k");
  ac::BundleContent c;
  for (int i = 0; i < 3; ++i)
    c.live.push_back(w.row("ticket.update", ac::Value("me"), ac::Value::object()));
  ac::write_bundle(env.path("b.zip"), ac::issue_bundle(c, "k", std::string(32, '\x05')));

  auto j = env.run({"audit", "verify", "b.zip", "--json"});
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(nlohmann::json::parse(j.out)["ok"], true) << j;
  auto t = env.run_with_env({"qorv", "audit", "verify", "b.zip"}, {{"HALVORY_TOKEN", "x"}});
  EXPECT_EQ(t.status, 0) << t;
  EXPECT_NE(t.out.find("result       INTACT\n"), std::string::npos) << t;

  auto missing = env.run({"--json", "audit", "verify", "nope.zip"});
  EXPECT_EQ(missing.status, 1) << missing;
  EXPECT_EQ(missing.err.rfind("qorv: nope.zip: ", 0), 0u) << missing;
  EXPECT_EQ(fake.received().size(), 0u);
}

}  // namespace
}  // namespace zarn::testing
