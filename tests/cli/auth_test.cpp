// Sign-in, sign-out and identity through the built binary.
#include <gtest/gtest.h>

#include <csignal>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Plain substring search, case-sensitive; an empty needle is found in any text.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Each test gets its own command environment and its own fake instance. SetUp gives the instance
// only an identity endpoint, so sign-in finds no device flow until a test offers one. Tests change
// a reply by registering the same method and path again.
class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    // /api/me knows these bearers; anything else is refused.
    fake.on("GET", "/api/me", [](const Received& r) {
      std::string auth = r.header("authorization");
      // The bearers stand for different routes: "sess-9" comes from a password, "granted-1" from a
      // service account, "dev-token" from the device flow, and the others are given directly.
      // Presenting the wrong one for a route gets a 401.
      if (auth == "Bearer tok-1" || auth == "Bearer sess-9" || auth == "Bearer granted-1" ||
          auth == "Bearer from-stdin" || auth == "Bearer dev-token") {
        // The three permissions are what whoami later reports as the number 3.
        return Reply::json(
            {{"username", "alice"}, {"role", "admin"}, {"permissions", {"a", "b", "c"}}});
      }
      return Reply::error(401, "invalid token");
    });
    env.point_at(fake.url());
  }

  // A server offering the device flow, granting "dev-token" after one pending answer.
  void offer_device_flow(int interval = 0) {
    // Discovery is what turns the device flow on. The token endpoint is a relative path while the
    // device endpoint is a full URL, so the client has to cope with both.
    fake.on("GET", "/.well-known/oauth-authorization-server",
            Reply::json({{"issuer", fake.url()},
                         {"device_authorization_endpoint", fake.url() + "/oauth/device"},
                         {"token_endpoint", "/oauth/token"}}));
    // An interval of 0 keeps the polling quick; tests that need to catch the command while it
    // waits pass a longer one.
    fake.on("POST", "/oauth/device",
            Reply::json({{"device_code", "dc-1"},
                         {"user_code", "WDJB-MJHT"},
                         {"verification_uri", fake.url() + "/activate"},
                         {"verification_uri_complete", fake.url() + "/activate?code=WDJB-MJHT"},
                         {"interval", interval},
                         {"expires_in", 600}}));
    // The replies are handed out in order. "authorization_pending" tells the client to poll again,
    // so a full sign-in makes two token requests.
    fake.script("POST", "/oauth/token",
                {Reply::json({{"error", "authorization_pending"}}, 400),
                 Reply::json({{"access_token", "dev-token"}, {"token_type", "Bearer"}})});
  }

  // Json::parse throws on text that is not JSON, so tests that expect no file ask env.exists()
  // instead.
  Json creds() const { return Json::parse(env.read(".zarn/credentials")); }

  CliEnv env;
  FakeInstance fake;
};

// ---- device-code flow ---------------------------------------------------------------

TEST_F(Auth, DeviceFlowShowsTheCodeOpensTheBrowserAndStoresTheToken) {
  offer_device_flow();
  // Has the opened address recorded, to be read back through browsed().
  env.record_browser();
  auto r = env.run({"login"});
  ASSERT_EQ(r.status, 0) << r;
  // Everything said during sign-in goes to stderr, which leaves stdout empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Your sign-in code: WDJB-MJHT\n"
            "Opening " +
                fake.url() +
                "/activate?code=WDJB-MJHT in your browser.\n"
                "Check the code matches, then approve. Waiting...\n"
                "Logged in to oskavel (" +
                fake.url() + ") as alice [admin]. Credential saved to " + env.zarn_home +
                "/credentials (0600).\n");
  EXPECT_EQ(env.browsed(), std::vector<std::string>{fake.url() + "/activate?code=WDJB-MJHT"});
  Json c = creds();
  ASSERT_TRUE(c.contains("oskavel")) << c;
  EXPECT_EQ(c["oskavel"]["token"], "dev-token");
  EXPECT_EQ(c["oskavel"]["kind"], "session");
  EXPECT_EQ(c["oskavel"]["user"], "alice");
  EXPECT_EQ(c["oskavel"]["url"], fake.url());
  // Only the type is checked, because the time differs on each run.
  EXPECT_TRUE(c["oskavel"]["saved_at"].is_number_integer());
  EXPECT_EQ(env.mode(".zarn/credentials"), 0600u);
  EXPECT_EQ(env.mode(".zarn"), 0700u);

  EXPECT_EQ(fake.last("POST", "/oauth/device").form().at("client_id"), "zarn-cli");
  // One pending answer and one grant.
  EXPECT_EQ(fake.count("POST", "/oauth/token"), 2u);
  EXPECT_EQ(fake.last("GET", "/api/me").header("authorization"), "Bearer dev-token");
  // Nothing was presented before the token came back.
  for (const auto& req : fake.received()) {
    // The identity check is the first request that may carry a credential; discovery, the device
    // request and the polls must go out without one.
    if (req.path != "/api/me") EXPECT_FALSE(req.has_header("authorization")) << req.path;
  }
}

TEST_F(Auth, DeviceCodeIsBoldAndTheBareUriIsOpenedWithoutAComplete) {
  offer_device_flow();
  // Must follow offer_device_flow(), whose device reply it replaces. This one has no complete
  // address and no expiry, so the browser gets the bare address and the user types the code.
  fake.on("POST", "/oauth/device",
          Reply::json({{"device_code", "dc-1"},
                       {"user_code", "WDJB-MJHT"},
                       {"verification_uri", fake.url() + "/activate"},
                       {"interval", 0}}));
  env.record_browser();
  // `auth login` is the same command as `login`. Output is captured here, so the bold code depends
  // on the forcing variable.
  auto r = env.run_with_env({"auth", "login"}, {{"ZARN_FORCE_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(contains(r.err, "Your sign-in code: \x1b[1mWDJB-MJHT\x1b[0m\n")) << r;
  EXPECT_TRUE(contains(r.err, "Opening " + fake.url() + "/activate in your browser.\n")) << r;
  EXPECT_EQ(env.browsed(), std::vector<std::string>{fake.url() + "/activate"});
}

TEST_F(Auth, DeviceFlowRefusalsStoreNothing) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // With an OAuth error in the body the message quotes it; with an empty body there is only the
  // status to show.
  std::vector<Case> cases = {
      {Reply::json({{"error", "access_denied"}}, 400), "device sign-in failed: access_denied"},
      {Reply::empty(500), "device sign-in failed: 500"},
  };
  for (const auto& c : cases) {
    // Offered afresh on each pass, and the next line then replaces its token replies with the
    // refusal.
    offer_device_flow();
    fake.on("POST", "/oauth/token", c.reply);
    auto r = env.run({"login"});
    // Even a 500 exits 3 here, whereas a 500 from /api/me or /api/login exits 1.
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_TRUE(contains(r.err, "zarn: error: " + c.message + "\n")) << r;
    EXPECT_FALSE(env.exists(".zarn/credentials"));
  }
}

TEST_F(Auth, AnUnopenableBrowserIsIgnored) {
  offer_device_flow();
  // The address is printed as well as opened, so sign-in can still be completed by hand and a
  // browser that fails to start is no error.
  auto r = env.run_with_env({"login"}, {{"BROWSER", "/nonexistent/browser"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(creds()["oskavel"]["token"], "dev-token");
}

TEST_F(Auth, CtrlCWhileWaitingEndsTheSignInAndStoresNothing) {
  // Thirty seconds between polls keeps the command waiting when the signal arrives.
  offer_device_flow(30);
  // SIGINT is sent once "Waiting..." has appeared. The status is 128 plus signal number 2.
  auto r = env.run_steps({"login"}, {{"Waiting...", "", SIGINT}});
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(contains(r.err, "zarn: interrupted\n")) << r;
  EXPECT_FALSE(env.exists(".zarn/credentials"));
  // No poll was made at all, so the client waits one interval before its first one.
  EXPECT_EQ(fake.count("POST", "/oauth/token"), 0u);
}

TEST_F(Auth, TheWaitingLineShowsTheTimeOnATerminal) {
  // With an interval of 0 the wait could be over before the counter reached "1s", the text the
  // next step looks for.
  offer_device_flow(1);
  auto r = env.run_pty({"login"}, {{"Waiting... 1s", ""}});
  EXPECT_EQ(r.status, 0) << r;
  // On a terminal run this message is looked up in r.out, while the runs without a terminal find
  // it in r.err.
  EXPECT_TRUE(contains(r.out, "Logged in to oskavel")) << r;
}

TEST_F(Auth, VerboseSignInLogsRequestsButNoSecret) {
  offer_device_flow();
  auto r = env.run({"login", "-v"});
  ASSERT_EQ(r.status, 0) << r;
  // The match ends at the open bracket because what follows can vary from run to run.
  EXPECT_TRUE(contains(r.err, "zarn: POST " + fake.url() + "/oauth/device -> 200 (")) << r;
  EXPECT_TRUE(contains(r.err, "zarn: GET " + fake.url() + "/api/me -> 200 (")) << r;
  EXPECT_FALSE(contains(r.err, "dev-token")) << r;
  // The device code is as secret as the token, since whoever holds it can collect the grant. The
  // user code is meant to be shown.
  EXPECT_FALSE(contains(r.err, "dc-1")) << r;
}

// ---- tokens -------------------------------------------------------------------------

TEST_F(Auth, WithoutDeviceFlowATokenIsReadFromStdin) {
  // The line ending is stripped, both \r and \n, or it would end up in the stored token and the
  // bearer header.
  auto r = env.run({"login"}, "from-stdin\r\n");
  ASSERT_EQ(r.status, 0) << r;
  // No word about the missing device flow.
  EXPECT_EQ(r.err, "Logged in to oskavel (" + fake.url() +
                       ") as alice [admin]. Credential saved to " + env.zarn_home +
                       "/credentials (0600).\n");
  EXPECT_EQ(creds()["oskavel"]["token"], "from-stdin");
  // Discovery was tried once and its failure passed over without a message.
  EXPECT_EQ(fake.count("GET", "/.well-known/oauth-authorization-server"), 1u);
}

TEST_F(Auth, AnUnreachableInstanceGetsNoDeviceFlowAndFailsAtTheIdentityCheck) {
  // --url takes this one command away from the fake. Discovery fails first but goes unreported, so
  // the user sees only the error from the identity check.
  auto r = env.run({"login", "--url", unreachable_url()}, "tok-1");
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(contains(r.err, "zarn: error: ")) << r;
  EXPECT_FALSE(contains(r.err, "device")) << r;
  EXPECT_FALSE(env.exists(".zarn/credentials"));
}

TEST_F(Auth, ZarnTokenSkipsTheDeviceFlowAndStdin) {
  offer_device_flow();
  // All three sources are on offer, and the variable wins even over an explicit --token-stdin.
  auto r = env.run_with_env({"login", "--token-stdin"}, {{"ZARN_TOKEN", "tok-1"}}, "from-stdin");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(creds()["oskavel"]["token"], "tok-1");
  EXPECT_EQ(fake.count("GET", "/.well-known/oauth-authorization-server"), 0u);
  EXPECT_EQ(fake.count("POST", "/oauth/device"), 0u);
}

TEST_F(Auth, TokenStdinSkipsTheDeviceFlow) {
  offer_device_flow();
  auto r = env.run({"auth", "login", "--token-stdin"}, "from-stdin\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(creds()["oskavel"]["token"], "from-stdin");
  // Not even discovery is requested once the option has named the source.
  EXPECT_EQ(fake.count("GET", "/.well-known/oauth-authorization-server"), 0u);
}

TEST_F(Auth, TheHiddenTokenOptionAndHalvoryTokenAreIgnored) {
  // For login the hidden option is no source, although whoami takes it as its first one. The token
  // has to come from stdin.
  auto r = env.run_with_env({"--token", "ignored-x", "login"}, {{"HALVORY_TOKEN", "ignored-h"}},
                            "from-stdin");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(creds()["oskavel"]["token"], "from-stdin");
  // Looks at every request, so an ignored value sent along the way would be caught even though the
  // stored token is right.
  for (const auto& req : fake.received()) {
    EXPECT_FALSE(contains(req.header("authorization"), "ignored")) << req.path;
  }
}

TEST_F(Auth, EmptyInputIsNoValue) {
  // A lone newline is stripped to nothing and counts as no input, which exits 2 like a usage
  // error.
  auto r = env.run({"login"}, "\n");
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "zarn: error: no value given\n");
  EXPECT_FALSE(env.exists(".zarn/credentials"));
}

TEST_F(Auth, ARefusedTokenLeavesTheFileAsItWas) {
  // Begins with a credential for this environment and one for another, so that losing or rewriting
  // either would show.
  env.write(".zarn/credentials",
            R"({"oskavel": {"token": "old", "kind": "session"}, "local": {"token": "l"}})", 0600);
  std::string before = env.read(".zarn/credentials");
  // A 401 or 403 exits 3 as a refused credential, other failures such as 500 exit 1. The message
  // has the same form for all three.
  struct Case {
    int status;
    int exit;
  } cases[] = {{401, 3}, {403, 3}, {500, 1}};
  for (const auto& c : cases) {
    fake.on("GET", "/api/me", Reply::error(c.status, "no"));
    auto r = env.run({"login"}, "bad-token");
    EXPECT_EQ(r.status, c.exit) << r;
    EXPECT_EQ(r.err, "zarn: error: the token was refused by " + fake.url() + " (" +
                         std::to_string(c.status) + ")\n");
    // Compared byte for byte, so even rewriting the same entries in another layout would fail.
    EXPECT_EQ(env.read(".zarn/credentials"), before);
  }
}

TEST_F(Auth, SignInReplacesOnlyItsOwnEntryAndTightensModes) {
  // File and directory both start with looser modes than sign-in leaves behind, so the checks for
  // 0600 and 0700 prove that existing modes are tightened and not just set on creation.
  env.write(".zarn/credentials", R"({"local": {"token": "l", "kind": "session"}})", 0644);
  ASSERT_EQ(::chmod(env.zarn_home.c_str(), 0755), 0);
  auto r = env.run({"login"}, "tok-1");
  ASSERT_EQ(r.status, 0) << r;
  Json c = creds();
  EXPECT_EQ(c["local"]["token"], "l");
  EXPECT_EQ(c["oskavel"]["token"], "tok-1");
  EXPECT_EQ(env.mode(".zarn/credentials"), 0600u);
  EXPECT_EQ(env.mode(".zarn"), 0700u);
  // The mode is reported as text with an "0o" prefix, not as a number.
  auto who = env.run({"whoami", "-o", "json"});
  EXPECT_EQ(Json::parse(who.out)["credentials_mode"], "0o600") << who;
}

TEST_F(Auth, UrlOptionStoresUnderTheCurrentEnvironmentWithThatUrl) {
  FakeInstance own;  // the environment's own instance
  own.on("GET", "/api/me", Reply::json({{"username", "bob"}, {"role", "viewer"}}));
  // With the variable gone, the address of the environment added next decides where later commands
  // go.
  env.env.erase("ZARN_URL");
  ASSERT_EQ(env.run({"env", "add", "prod", "--url", own.url(), "--use"}).status, 0);
  // The token is checked against the fake, yet the entry is stored under "prod", the current
  // environment.
  auto r = env.run({"login", "--url", fake.url()}, "tok-1");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(contains(r.err, "Logged in to prod (" + fake.url() + ") as alice [admin].")) << r;
  Json c = creds();
  // Records where the token was accepted, which here differs from the environment's own address.
  EXPECT_EQ(c["prod"]["url"], fake.url());
  EXPECT_EQ(c["prod"]["token"], "tok-1");
  // Later commands present it to the environment's own URL.
  auto who = env.run({"whoami", "-o", "json"});
  EXPECT_EQ(who.status, 0) << who;
  EXPECT_EQ(own.last("GET", "/api/me").header("authorization"), "Bearer tok-1");
  // "bob" exists only on the environment's own instance, so this proves that the address stored
  // with the credential did not steer the request.
  EXPECT_EQ(Json::parse(who.out)["user"], "bob");
}

TEST_F(Auth, AnUnknownEnvironmentFailsFirst) {
  auto r = env.run({"login", "--env", "nope"}, "tok-1");
  EXPECT_EQ(r.status, 2) << r;
  // The name is checked before anything is sent, so the token on stdin reaches no server.
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(Auth, MissingRoleShowsAQuestionMark) {
  // Replaces the fixture's reply with one that has neither role nor permissions; sign-in must
  // still succeed.
  fake.on("GET", "/api/me", Reply::json({{"username", "carol"}}));
  auto r = env.run({"login"}, "t");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(contains(r.err, "as carol [?]. Credential saved")) << r;
}

// ---- service accounts ------------------------------------------------------------------

TEST_F(Auth, AServiceAccountIsStoredAsGivenAndNotRevokedOnLogout) {
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"access_token", "granted-1"}}));
  // An input of this shape is taken as a service account: "svc/ci" before the colon is the client
  // id and "s3cret" after it the secret. It is exchanged for a token before the identity check.
  auto r = env.run({"login"}, "svc/ci:s3cret");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/service-accounts/token").json(),
            Json::parse(R"({"grant_type": "client_credentials", "client_id": "svc/ci",
                            "client_secret": "s3cret"})"));
  EXPECT_EQ(fake.last("GET", "/api/me").header("authorization"), "Bearer granted-1");
  Json c = creds();
  // The pair itself is kept, not the granted token, which served only to prove that the account
  // works.
  EXPECT_EQ(c["oskavel"]["token"], "svc/ci:s3cret");
  EXPECT_EQ(c["oskavel"]["kind"], "service-account");

  // Forgets the sign-in requests, so the count below covers logout alone.
  fake.clear_received();
  auto out = env.run({"logout"});
  EXPECT_EQ(out.status, 0) << out;
  EXPECT_EQ(out.err, "Logged out of oskavel.\n");
  // There is no server session to end for a service account, so logout only removes the stored
  // entry.
  EXPECT_EQ(fake.received().size(), 0u);
  EXPECT_FALSE(creds().contains("oskavel"));
}

TEST_F(Auth, ARefusedServiceAccountStoresNothing) {
  fake.on("POST", "/api/service-accounts/token", Reply::error(401, "no"));
  // A distinctive secret, so that finding it anywhere in the error text could not be a
  // coincidence. The account name may be shown.
  auto r = env.run({"login"}, "svc/ci:zz9-secret");
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_TRUE(contains(r.err, "zarn: error: the service account 'svc/ci' was refused (401) — "))
      << r;
  EXPECT_FALSE(contains(r.err, "zz9-secret")) << r;
  EXPECT_FALSE(env.exists(".zarn/credentials"));
}

// ---- passwords ------------------------------------------------------------------------

TEST_F(Auth, PasswordSignInStoresTheSessionNeverThePassword) {
  fake.on("POST", "/api/login", Reply::json({{"token", "sess-9"}}));
  offer_device_flow();
  // A token in the environment and a device flow are both available, and --username overrides
  // them. The space inside the password is kept while the trailing newline is dropped.
  auto r = env.run_with_env({"-v", "login", "--username", "alice", "--password-stdin"},
                            {{"ZARN_TOKEN", "tok-1"}}, "pa ss-word\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/login").json(),
            Json::parse(R"({"username": "alice", "password": "pa ss-word"})"));
  EXPECT_EQ(fake.last("GET", "/api/me").header("authorization"), "Bearer sess-9");
  EXPECT_EQ(fake.count("GET", "/.well-known/oauth-authorization-server"), 0u);
  // The server's session token is stored, and the password is needed just once.
  EXPECT_EQ(creds()["oskavel"]["token"], "sess-9");
  EXPECT_FALSE(contains(env.read(".zarn/credentials"), "pa ss-word"));
  // The run is verbose, so this covers the request log as well as the normal messages.
  EXPECT_FALSE(contains(r.out + r.err, "pa ss-word")) << r;
}

TEST_F(Auth, PasswordFailures) {
  struct Case {
    Reply reply;
    int exit;
    std::string message;
  };
  // Refusals with 401 or 403 exit 3, the rest exit 1. The last two replies are successes without a
  // usable token: a missing one and an empty one are treated alike.
  std::vector<Case> cases = {
      {Reply::error(401, "bad credentials"), 3,
       "sign-in failed for 'alice' (401): bad credentials"},
      {Reply::error(403, "account disabled"), 3,
       "sign-in failed for 'alice' (403): account disabled"},
      {Reply::error(500, "boom"), 1, "sign-in failed for 'alice' (500): boom"},
      {Reply::json({{"ok", true}}), 1, "the server signed in but returned no session token"},
      {Reply::json({{"token", ""}}), 1, "the server signed in but returned no session token"},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/api/login", c.reply);
    // Input is not a terminal here, so the password is read from stdin even without
    // --password-stdin.
    auto r = env.run({"auth", "login", "--username", "alice"}, "hunter2");
    EXPECT_EQ(r.status, c.exit) << r;
    EXPECT_EQ(r.err, "zarn: error: " + c.message + "\n");
    EXPECT_FALSE(env.exists(".zarn/credentials"));
  }
  // Nothing on stdin gives the same error as a lone newline does for a token.
  auto empty = env.run({"login", "--username", "alice"}, "");
  EXPECT_EQ(empty.status, 2) << empty;
  EXPECT_EQ(empty.err, "zarn: error: no value given\n");
}

TEST_F(Auth, HiddenPromptsOnATerminal) {
  // With a terminal and no device flow, login prompts for the token. The answer ends in \r, the
  // byte a terminal sends for Enter.
  auto tok = env.run_pty({"login"}, {{"API token for oskavel (" + fake.url() + "): ", "tok-1\r"}});
  ASSERT_EQ(tok.status, 0) << tok;
  EXPECT_FALSE(contains(tok.tty, "tok-1")) << tok;  // never echoed
  EXPECT_EQ(creds()["oskavel"]["token"], "tok-1");

  fake.on("POST", "/api/login", Reply::json({{"token", "sess-9"}}));
  // Signs in again over the entry just stored; the new session token replaces "tok-1".
  auto pw = env.run_pty({"login", "--username", "alice"},
                        {{"Password for alice@oskavel: ", "hunter2\r"}});
  ASSERT_EQ(pw.status, 0) << pw;
  EXPECT_FALSE(contains(pw.tty, "hunter2")) << pw;
  EXPECT_EQ(fake.last("POST", "/api/login").json()["password"], "hunter2");
  EXPECT_EQ(creds()["oskavel"]["token"], "sess-9");
}

TEST_F(Auth, CtrlCAtTheHiddenPromptStoresNothing) {
  // Types the Ctrl-C byte into the terminal instead of sending a signal, so it also covers a
  // prompt that has changed the terminal's settings to hide input.
  auto r = env.run_pty({"login"}, {{"API token for", "\x03"}});
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(contains(r.out, "zarn: interrupted")) << r;
  EXPECT_FALSE(env.exists(".zarn/credentials"));
}

// ---- sign-out --------------------------------------------------------------------------

TEST_F(Auth, LogoutEndsTheServerSessionAndForgetsIt) {
  env.write(".zarn/credentials",
            R"({"oskavel": {"token": "sess-9", "kind": "session"}, "local": {"token": "l"}})",
            0600);
  fake.on("POST", "/api/logout", Reply::empty(204));
  // The variable must not matter here: logout ends the session that is stored, not the one the
  // environment would present.
  auto r = env.run_with_env({"auth", "logout"}, {{"ZARN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "Logged out of oskavel.\n");
  auto out = fake.last("POST", "/api/logout");
  EXPECT_EQ(out.header("authorization"), "Bearer sess-9");
  EXPECT_EQ(out.body, "");
  Json c = creds();
  EXPECT_FALSE(c.contains("oskavel"));
  // Other environments keep their credentials, and the file stays in place with one entry fewer.
  EXPECT_EQ(c["local"]["token"], "l");
  EXPECT_EQ(env.mode(".zarn/credentials"), 0600u);

  // With no stored entry there is no session to end, so the request count stays at 1 and the exit
  // status is still 0.
  auto again = env.run({"logout"});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.err, "No stored credential for oskavel.\n");
  EXPECT_EQ(fake.count("POST", "/api/logout"), 1u);
}

TEST_F(Auth, LogoutForgetsEvenWhenTheServerIsGoneOrRefuses) {
  env.write(".zarn/credentials", R"({"oskavel": {"token": "sess-9", "kind": "session"}})", 0600);
  // The server cannot be reached, but forgetting the credential locally is what decides success.
  auto r = env.run({"logout", "--url", unreachable_url()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "Logged out of oskavel.\n");
  EXPECT_FALSE(creds().contains("oskavel"));

  // Stored again because the first logout removed it; this time the server answers, but with an
  // error.
  env.write(".zarn/credentials", R"({"oskavel": {"token": "sess-9", "kind": "session"}})", 0600);
  fake.on("POST", "/api/logout", Reply::error(500, "down"));
  EXPECT_EQ(env.run({"logout"}).status, 0);
  EXPECT_FALSE(creds().contains("oskavel"));
}

TEST_F(Auth, LogoutWithoutAnyFile) {
  auto r = env.run({"logout"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "No stored credential for oskavel.\n");
  // Logout must not create the file just to record that it is empty.
  EXPECT_FALSE(env.exists(".zarn/credentials"));
  EXPECT_EQ(fake.received().size(), 0u);
}

// ---- identity --------------------------------------------------------------------------

TEST_F(Auth, WhoamiWithoutACredential) {
  auto r = env.run({"whoami", "-o", "json"});
  EXPECT_EQ(r.status, 1) << r;
  // Not being signed in is an answer and not an error: the report goes to stdout, stderr stays
  // empty, and scripts can rely on exit status 1.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({
    "credential_kind": null, "credential_source": null,
    "credentials_file": ")" + env.zarn_home +
                                            R"(/credentials",
    "credentials_mode": null, "env": "oskavel", "logged_in": false,
    "url": ")" + fake.url() + R"("})"));
  // Without a credential there is nothing to ask the server about.
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(Auth, WhoamiSignedInInEveryFormat) {
  env.write(".zarn/credentials", R"({"oskavel": {"token": "tok-1", "kind": "session"}})", 0600);
  std::string file = env.zarn_home + "/credentials";
  // `auth status` is another name for whoami. JSON sorts its keys by name, and the source of a
  // stored credential is given as the path of the file.
  auto j = env.run({"auth", "status", "-o", "json"});
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(j.out,
            "{\n"
            "  \"credential_kind\": \"session\",\n"
            "  \"credential_source\": \"" +
                file +
                "\",\n"
                "  \"credentials_file\": \"" +
                file +
                "\",\n"
                "  \"credentials_mode\": \"0o600\",\n"
                "  \"env\": \"oskavel\",\n"
                "  \"logged_in\": true,\n"
                "  \"permissions\": 3,\n"
                "  \"role\": \"admin\",\n"
                "  \"url\": \"" +
                fake.url() +
                "\",\n"
                "  \"user\": \"alice\"\n"
                "}\n");
  // The report says where the credential comes from but must not print it.
  EXPECT_FALSE(contains(j.out, "tok-1"));

  auto y = env.run({"whoami", "-o", "yaml"});
  EXPECT_EQ(y.status, 0) << y;
  // The same fields as in JSON, but in reading order and not sorted.
  EXPECT_EQ(y.out,
            "env: oskavel\n"
            "url: " +
                fake.url() +
                "\n"
                "logged_in: true\n"
                "credential_source: " +
                file +
                "\n"
                "credential_kind: session\n"
                "credentials_file: " +
                file +
                "\n"
                "credentials_mode: 0o600\n"
                "user: alice\n"
                "role: admin\n"
                "permissions: 3\n");

  // The file holds a credential too, but the variable comes first and is named as the source. The
  // file's path and mode are listed all the same.
  auto t = env.run_with_env({"whoami"}, {{"ZARN_TOKEN", "tok-1"}});
  EXPECT_EQ(t.status, 0) << t;
  // The first column is as wide as "credential_source", 17 characters, plus two spaces. The table
  // says "yes" where JSON and YAML say true.
  EXPECT_EQ(t.out,
            "FIELD              VALUE\n"
            "env                oskavel\n"
            "url                " +
                fake.url() +
                "\n"
                "logged_in          yes\n"
                "credential_source  ZARN_TOKEN\n"
                "credential_kind    session\n"
                "credentials_file   " +
                file +
                "\n"
                "credentials_mode   0o600\n"
                "user               alice\n"
                "role               admin\n"
                "permissions        3\n");
}

TEST_F(Auth, WhoamiWithARefusedCredential) {
  // The fixture refuses this bearer, so the reason appears in the "error" field and not on stderr.
  auto r = env.run_with_env({"whoami", "-o", "json"}, {{"ZARN_TOKEN", "nope"}});
  EXPECT_EQ(r.status, 1) << r;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["logged_in"], false);
  EXPECT_EQ(j["credential_source"], "ZARN_TOKEN");
  EXPECT_EQ(j["error"],
            "/api/me: not signed in — the session or token was refused (expired, or its service "
            "account deleted?)");
  // A refused credential has no known user, so the field is left out and not set to null.
  EXPECT_FALSE(j.contains("user"));

  // The kind follows from the shape of the value, so it is reported even though the account was
  // refused.
  auto svc = env.run_with_env({"whoami", "-o", "json"}, {{"ZARN_TOKEN", "svc/ci:s"}});
  EXPECT_EQ(svc.status, 1) << svc;
  Json s = Json::parse(svc.out);
  EXPECT_EQ(s["credential_kind"], "service-account");
  EXPECT_TRUE(contains(s["error"].get<std::string>(), "the service account 'svc/ci' was refused"));
}

TEST_F(Auth, TheHiddenTokenOptionIsTheFirstSource) {
  // The variable holds a bearer that would be refused, so exit status 0 shows that the option was
  // used in its place.
  auto r = env.run_with_env({"--token", "tok-1", "whoami", "-o", "json"}, {{"ZARN_TOKEN", "nope"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out)["credential_source"], "--token");
}

TEST_F(Auth, GroupsAndHelp) {
  // A group without a subcommand prints its help but exits 1, unlike --help, which exits 0.
  auto g = env.run({"auth"});
  EXPECT_EQ(g.status, 1);
  EXPECT_TRUE(contains(g.out, "login")) << g;
  EXPECT_TRUE(contains(g.out, "store a credential for the current environment")) << g;
  auto h = env.run({"login", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(contains(h.out,
                       "Opens your browser, where you approve with your usual sign-in, "
                       "including SSO."))
      << h;
  // The option works, as the password tests show, but the help does not list it.
  EXPECT_FALSE(contains(h.out, "--password-stdin")) << h;
  auto top = env.run({"--help"});
  // Compares where each name first appears in the help: auth, login, logout, then whoami.
  size_t a = top.out.find("auth"), l = top.out.find("login"), o = top.out.find("logout"),
         w = top.out.find("whoami");
  EXPECT_TRUE(a < l && l < o && o < w) << top;
}

}  // namespace
}  // namespace zarn::testing
