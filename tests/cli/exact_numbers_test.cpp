// Numbers no 64-bit integer or double holds, and other server JSON a strict reader
// refuses, through every path of the built binary: output forms, YAML files, request
// bodies, the dry run's comparison, the diff and exported files.
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

// BIG has 30 digits where the largest unsigned 64-bit value has 20, and LOW is one below the
// smallest signed 64-bit value. Both are kept as text so that tests can paste them unchanged into
// bodies and expected output.
const char* BIG = "123456789012345678901234567890";
const char* LOW = "-9223372036854775809";

// gtest builds a new fixture for each test, so routes and state files never carry over. SetUp
// points the CLI at the fake with a token, and a test then registers the replies it needs.
class ExactNumbers : public ::testing::Test {
 protected:
  void SetUp() override { env.point_at(fake.url(), "tok"); }
  CliEnv env;
  FakeInstance fake;
};

TEST_F(ExactNumbers, ServerIntegersAndHugeDecimalsPrintAsSentInEveryForm) {
  // The reply is raw text because a nlohmann number is a 64-bit integer or a double: BIG would be
  // rounded there, and 1e400 would not parse.
  fake.on("GET", "/api/tickets/1",
          Reply::text(std::string(R"({"id": 1, "big": )") + BIG + R"(, "low": )" + LOW +
                          R"(, "huge": 1e400, "nested": {"n": )" + BIG + "}}",
                      200, "application/json"));
  // The three forms order fields differently: JSON output sorts its keys, so `big` comes first,
  // while YAML and the table keep the server's order, starting with `id`. The table shows the
  // nested object as JSON on one line.
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {.argv = {"tickets", "get", "1", "-o", "json"},
       .out = std::string("{\n  \"big\": ") + BIG + ",\n  \"huge\": 1e400,\n  \"id\": 1,\n" +
              "  \"low\": " + LOW + ",\n  \"nested\": {\n    \"n\": " + BIG + "\n  }\n}\n"},
      {.argv = {"tickets", "get", "1", "-o", "yaml"},
       .out = std::string("id: 1\nbig: ") + BIG + "\nlow: " + LOW + "\nhuge: 1e400\nnested:\n" +
              "  n: " + BIG + "\n"},
      {.argv = {"tickets", "get", "1"},
       .out = std::string("FIELD   VALUE\nid      1\nbig     ") + BIG + "\nlow     " + LOW +
              "\nhuge    1e400\nnested  {\"n\": " + BIG + "}\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run(c.argv);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST_F(ExactNumbers, LegacyJsonKeepsBigIntegers) {
  env.point_legacy_at(fake.url(), "tok");
  fake.on("GET", "/api/agents",
          Reply::text(std::string(R"({"agents": [{"key": "a", "budget": )") + BIG + "}]}", 200,
                      "application/json"));
  // Just the budget fragment is compared, which leaves the rest of the layout open.
  auto r = env.run({"--json", "agents"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(std::string("\"budget\": ") + BIG), std::string::npos) << r;
}

TEST_F(ExactNumbers, NonFiniteTokensAndBrokenTextAreReadNotFatal) {
  fake.on("GET", "/api/tickets/1",
          Reply::text("{\"a\": NaN, \"b\": -Infinity, \"c\": \"x\xffy\", \"d\": \"\\ud800!\"}", 200,
                      "application/json"));
  auto r = env.run({"tickets", "get", "1", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "{\n  \"a\": NaN,\n  \"b\": -Infinity,\n  \"c\": \"x\\ufffdy\",\n"
            "  \"d\": \"\\ufffd!\"\n}\n");
}

TEST_F(ExactNumbers, AHugeDecimalLeavesTheNotJsonFallbacksWorking) {
  // Sign-in metadata that holds no endpoints: the token prompt takes over.
  fake.on("GET", "/.well-known/oauth-authorization-server",
          Reply::text(R"({"issuer": 1e400})", 200, "application/json"));
  fake.on("GET", "/api/me", Reply::json({{"username", "alice"}, {"role", "admin"}}));
  // `env` already holds a token from SetUp, so a second CLI home without one is used, and `tok-2`
  // on stdin answers the prompt.
  CliEnv fresh;
  fresh.point_at(fake.url());
  auto login = fresh.run({"login"}, "tok-2\n");
  EXPECT_EQ(login.status, 0) << login;
  EXPECT_NE(login.err.find("as alice [admin]"), std::string::npos) << login;

  fake.on("GET", "/api/health",
          Reply::text(R"({"status": "ok", "version": 1e400})", 200, "application/json"));
  auto doctor = env.run({"doctor"});
  // The status is left unchecked. What matters is that the reachability line is still printed and
  // that stderr has no complaint about JSON.
  EXPECT_NE(doctor.out.find("reachability"), std::string::npos) << doctor;
  EXPECT_EQ(doctor.err.find("JSON"), std::string::npos) << doctor;
}

// A trigger whose spec holds an integer beyond 64 bits, kept by a fake that
// stores the raw text of each PUT body.
class ExactApply : public ExactNumbers {
 protected:
  void SetUp() override {
    // The base SetUp has to run too, since it points the CLI at the fake.
    ExactNumbers::SetUp();
    stored = std::string(R"({"agent": "a", "schedule": "0 2 * * *", "limit": )") + BIG + "}";
    // The innermost braces are a key and its value, the next pair makes the object and the outer
    // pair the array, which gives `{"triggers": [{"name": "big"}]}`.
    fake.on("GET", "/api/triggers", Reply::json({{"triggers", {{{"name", "big"}}}}}));
    fake.on("GET", "/api/triggers/big",
            [this](const Received&) { return Reply::text(stored, 200, "application/json"); });
    // The GET handler reads `stored` when it is called, so a GET after this PUT returns the new
    // text byte for byte, with no JSON library in between to round it.
    fake.on("PUT", "/api/triggers/big", [this](const Received& r) {
      stored = r.body;
      return Reply::text(r.body, 200, "application/json");
    });
  }
  std::string stored;
};

TEST_F(ExactApply, ExportDryRunAndApplyKeepTheIntegerExact) {
  ASSERT_EQ(env.run({"export", "-o", "out", "--kind", "Trigger"}).status, 0);
  std::string file = env.read("out/triggers/big.yaml");
  EXPECT_NE(file.find(std::string("  limit: ") + BIG + "\n"), std::string::npos) << file;

  auto same = env.run({"apply", "-f", "out", "--dry-run"});
  EXPECT_EQ(same.status, 0) << same;
  EXPECT_EQ(same.err, "dry run: 1 unchanged\n");

  // This differs from BIG in the last digit alone. As doubles the two would be equal, so a
  // comparison through floating point would report no change.
  std::string more = "123456789012345678901234567891";
  size_t at = file.find(BIG);
  // `replace` edits `file` in place and returns it. Both numbers have 30 digits, so the length of
  // `more` also covers the old one.
  env.write("out/triggers/big.yaml", file.replace(at, more.size(), more));
  auto dry = env.run({"apply", "-f", "out", "--dry-run"});
  // A dry run that finds pending changes exits with 5, and one that finds none exits with 0.
  EXPECT_EQ(dry.status, 5) << dry;
  EXPECT_NE(dry.err.find(std::string("-limit: ") + BIG + "\n+limit: " + more + "\n"),
            std::string::npos)
      << dry;

  auto applied = env.run({"apply", "-f", "out"});
  EXPECT_EQ(applied.status, 0) << applied;
  // The body is compared as text, because parsing it would round the very digits under test. It is
  // compact and keeps the file's field order.
  EXPECT_EQ(fake.last("PUT", "/api/triggers/big").body,
            R"({"agent":"a","schedule":"0 2 * * *","limit":)" + more + "}");
  // The fake now holds the body just sent, so a lossy step on either the write or the read would
  // show up as a difference.
  EXPECT_EQ(env.run({"apply", "-f", "out", "--dry-run"}).err, "dry run: 1 unchanged\n");
}

TEST_F(ExactNumbers, PolicyFilesSendBigIntegersBare) {
  // Both a PUT to the item and a POST to the collection are answered, and the loop below joins the
  // bodies of all requests other than GET, so the test does not depend on which one the command
  // uses.
  fake.on("PUT", "/api/policies/*", Reply::json({{"ok", true}}));
  fake.on("POST", "/api/policies", Reply::json({{"ok", true}}));
  env.write("p.yaml", std::string("name: p\nbody: 'permit(principal, action, resource);'\n") +
                          "priority: " + BIG + "\n");
  auto r = env.run({"policies", "apply", "-f", "p.yaml"});
  std::string sent;
  for (const auto& req : fake.received())
    if (req.method != "GET") sent += req.body;
  // The digits must follow the colon directly; a quote in between would mean the number was sent
  // as a string.
  EXPECT_NE(sent.find(std::string("\"priority\":") + BIG), std::string::npos) << r << sent;
}

}  // namespace
}  // namespace zarn::testing
