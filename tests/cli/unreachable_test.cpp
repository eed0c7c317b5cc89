// An instance that cannot be reached: a command's session says "zarn: error: cannot
// reach {url}: {kind}: …"; sign-in, which talks to the instance on connections of its
// own, ends as an unexpected failure ("zarn: error: {kind}: … (ZARN_DEBUG=1 for a
// traceback)"). Either way one line, exit 1, nothing stored and no secret shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string input;
  // Where the run's instance is: the unreachable one, or the fake (whose sign-in
  // metadata then names the unreachable one).
  bool fake_instance = false;
  const char* device_endpoint = nullptr;  // "{gone}" is the unreachable origin
  const char* token_endpoint = nullptr;
  int status = 1;
  bool error_line = true;  // else: no error line at all
  bool session = false;    // the session's "cannot reach" (else sign-in's own failure)
};

std::string fill(std::string s, const std::string& gone) {
  for (size_t at; (at = s.find("{gone}")) != std::string::npos;) s.replace(at, 6, gone);
  return s;
}

TEST(Unreachable, EveryPathReportsTheInstanceItCouldNotReach) {
  const std::vector<Case> cases = {
      {.name = "password",
       .args = {"login", "--username", "alice", "--password-stdin"},
       .input = "pw\n"},
      {.name = "token from stdin", .args = {"login", "--token-stdin"}, .input = "tok\n"},
      {.name = "ZARN_TOKEN", .args = {"login"}, .env = {{"ZARN_TOKEN", "tok"}}},
      {.name = "no device flow, then piped token", .args = {"login"}, .input = "tok\n"},
      {.name = "service account",
       .args = {"auth", "login"},
       .env = {{"ZARN_TOKEN", "svc/bot:s3cret"}}},
      {.name = "device endpoint elsewhere",
       .args = {"login"},
       .fake_instance = true,
       .device_endpoint = "{gone}/oauth/device",
       .token_endpoint = "/oauth/token"},
      {.name = "token endpoint elsewhere",
       .args = {"login"},
       .fake_instance = true,
       .device_endpoint = "/oauth/device",
       .token_endpoint = "{gone}/oauth/token"},
      {.name = "a resource command",
       .args = {"agents", "list"},
       .env = {{"ZARN_TOKEN", "tok"}},
       .session = true},
      {.name = "a service account on a resource command",
       .args = {"agents", "list"},
       .env = {{"ZARN_TOKEN", "svc/bot:s3cret"}},
       .session = true},
      // Sign-out and the version ignore the instance's silence by design.
      {.name = "logout", .args = {"logout"}, .status = 0, .error_line = false},
      {.name = "version", .args = {"version"}, .status = 0, .error_line = false},
  };
  const std::string gone = unreachable_url();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance fake;
    CliEnv env;
    env.point_at(c.fake_instance ? fake.url() : gone);
    if (c.device_endpoint) {
      fake.on("GET", "/.well-known/oauth-authorization-server",
              Reply::json({{"device_authorization_endpoint", fill(c.device_endpoint, gone)},
                           {"token_endpoint", fill(c.token_endpoint, gone)}}));
      fake.on("POST", "/oauth/device",
              Reply::json({{"device_code", "dc"},
                           {"user_code", "WXYZ"},
                           {"verification_uri", fake.url() + "/device"},
                           {"interval", 0}}));
    }
    RunResult r = env.run_with_env(c.args, c.env, c.input);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_FALSE(env.exists(".zarn/credentials")) << r;
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret"))) << r;
    if (!c.error_line) {
      EXPECT_THAT(r.err, Not(HasSubstr("zarn: error:"))) << r;
      continue;
    }
    // The error is the last line, and a line of its own.
    size_t at = r.err.find("zarn: error: ");
    ASSERT_NE(at, std::string::npos) << r;
    EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r;
    std::string line = r.err.substr(at);
    if (c.session) {
      EXPECT_EQ(line.rfind("zarn: error: cannot reach " + gone + ": ConnectError: ", 0), 0u) << r;
      EXPECT_THAT(line, Not(HasSubstr("ZARN_DEBUG"))) << r;
    } else {
      EXPECT_EQ(line.rfind("zarn: error: ConnectError: ", 0), 0u) << r;
      EXPECT_THAT(line, HasSubstr(" (ZARN_DEBUG=1 for a traceback)\n")) << r;
    }
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << r;
    EXPECT_EQ(line.back(), '\n') << r;
  }
}

}  // namespace
}  // namespace zarn::testing
