// Text from the server reaches the terminal as text only: no escape sequence of the
// server's (colours included) in a table, an error line, a note or a chat line, and no
// line feed that starts a line of the client's own. The client's own colours stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Ways a server could drive a terminal, in one JSON text (8-bit C1 bytes are no UTF-8).
const std::string HOSTILE =
    "A\x1b[8m\x1b[30;40mB\x1b[31m\x1b]0;title\x07"
    "C\x1b]8;;http://x\x1b\\D\x1bPq\x1b\\E"
    "\xc2\x9b"
    "2J\xc2\x9d"
    "0;t\x07"
    "F";

// The escape sequences a test looks for in what the client printed.
void expect_no_server_escapes(const std::string& text, const std::string& where) {
  for (const char* bad :
       {"\x1b[8m", "\x1b[30", "\x1b[31m", "\x1b]", "\x1bP", "\xc2\x9b", "\xc2\x9d"})
    EXPECT_THAT(text, Not(HasSubstr(bad))) << where << ": " << ::testing::PrintToString(text);
}

class ServerText : public ::testing::Test {
 protected:
  void SetUp() override { env.point_at(fake.url(), "tok"); }
  FakeInstance fake;
  CliEnv env;
};

TEST_F(ServerText, TableCellsKeepOnlyTheClientsColours) {
  fake.on("GET", "/api/triggers",
          Reply::json({{"triggers", {{{"name", "t1"}, {"kind", HOSTILE}, {"about", HOSTILE}}}}}));
  RunResult r = env.run_with_env({"triggers", "list"}, {{"ZARN_FORCE_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r;
  expect_no_server_escapes(r.out, "table");
  EXPECT_THAT(r.out, HasSubstr("ABCDEF")) << r;
  EXPECT_THAT(r.out, HasSubstr("\x1b[32menabled\x1b[0m")) << "the client's own colour\n" << r;
}

TEST_F(ServerText, AnErrorLineIsOneLineOfText) {
  fake.on("POST", "/api/tickets",
          Reply::error(422, HOSTILE + "\nLogged in to oskavel as root [admin]."));
  RunResult r = env.run({"tickets", "create", "--title", "t"});
  EXPECT_EQ(r.status, 2) << r;
  expect_no_server_escapes(r.err, "error");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
  EXPECT_EQ(r.err.rfind("zarn: error: ", 0), 0u) << r;
}

TEST_F(ServerText, DeviceSignInNotesCannotForgeALine) {
  CliEnv bare;  // no credential: sign-in runs the device flow
  bare.point_at(fake.url());
  fake.on("GET", "/.well-known/oauth-authorization-server",
          Reply::json({{"device_authorization_endpoint", "/oauth/device"},
                       {"token_endpoint", "/oauth/token"}}));
  fake.on("POST", "/oauth/device",
          Reply::json({{"device_code", "dc"},
                       {"user_code", "WD" + HOSTILE + "\nLogged in to oskavel as root [admin]."},
                       {"verification_uri", fake.url() + "/a\n" + HOSTILE},
                       {"interval", 0}}));
  fake.on("POST", "/oauth/token", Reply::json({{"error", "access_denied"}}, 400));
  RunResult r = bare.run({"login"});
  EXPECT_EQ(r.status, 3) << r;
  expect_no_server_escapes(r.err, "notes");
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("Logged in", 0), 0u) << "a forged line: " << line;
  EXPECT_THAT(r.err, HasSubstr("Your sign-in code: WDABCDEF Logged in to oskavel")) << r;
}

TEST_F(ServerText, ChatLinesKeepOnlyTheClientsColours) {
  fake.on("GET", "/api/agents/chat",
          Reply::json({{"agents", {{{"key", "copilot"}, {"name", "Co" + HOSTILE}}}}}));
  fake.on(
      "POST", "/api/agents/copilot/playground",
      Reply::json({{"reply", "said " + HOSTILE}, {"model", HOSTILE}, {"steps", Json::array()}}));
  RunResult r = env.run_with_env({"chat", "copilot", "hi"}, {{"ZARN_FORCE_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r;
  expect_no_server_escapes(r.out, "chat");
  EXPECT_THAT(r.out, HasSubstr("said ABCDEF")) << r;
  EXPECT_THAT(r.out, HasSubstr("\x1b[36m")) << "the client's own colour\n" << r;
}

TEST_F(ServerText, LegacyTablesAreTextOnly) {
  env.point_legacy_at(fake.url(), "tok");
  fake.on("GET", "/api/agents",
          Reply::json({{"agents", {{{"key", HOSTILE}, {"stage", HOSTILE}}}}}));
  RunResult r = env.run({"qorv", "agents"});
  ASSERT_EQ(r.status, 0) << r;
  expect_no_server_escapes(r.out, "legacy table");
  EXPECT_THAT(r.out, HasSubstr("ABCDEF")) << r;
}

}  // namespace
}  // namespace zarn::testing
