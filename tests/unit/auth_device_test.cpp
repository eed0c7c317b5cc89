// The device-code sign-in, run in-process against a fake instance with a clock that only
// records its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "cli/commands/auth.hpp"
#include "fake_instance.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"
#include "support/testbench.hpp"

namespace zarn::cli {
namespace {

using testing::FakeInstance;
using testing::Reply;
using J = nlohmann::ordered_json;

// Time moves only by sleeping. Every sleep is recorded; Ctrl-C can be made to arrive once
// the waits pass a given time. On a terminal the flow waits in one-second steps, so tests
// judge the spacing of the polls, not the number of sleeps.
class RecordingClock : public support::Clock {
 public:
  // Not zero, so recorded times have to be taken relative to it, as elapsed() does.
  static constexpr double START = 5000;
  double now() override { return t.load(); }
  void sleep(double seconds) override {
    // Checked before anything is recorded, so an interrupt that is already pending leaves the list
    // of sleeps and the time as they were.
    support::check_interrupted();
    {
      std::lock_guard<std::mutex> g(mu);
      sleeps.push_back(seconds);
    }
    t.store(t.load() + seconds);
    // Zero means no interrupt is planned. Raising and checking at once makes the interrupt surface
    // from inside this sleep, before the flow can go on to another poll.
    if (interrupt_after > 0 && t.load() - START >= interrupt_after) {
      support::raise_interrupt();
      support::check_interrupted();
    }
  }
  double elapsed() const { return t.load() - START; }
  // Atomic because the fake instance's token handler reads the time while the flow under test
  // moves it.
  std::atomic<double> t{START};
  std::mutex mu;
  std::vector<double> sleeps;
  double interrupt_after = 0;
};

class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A temporary home keeps the flow away from the files of whoever runs the tests.
    setenv("ZARN_HOME", home.path().c_str(), 1);
    // Nothing to start: the flow must go on when the browser cannot be opened.
    setenv("BROWSER", "/nonexistent/browser", 1);
    // Values left in the caller's environment could otherwise change which instance or token the
    // session uses.
    for (const char* v : {"ZARN_ENV", "ZARN_URL", "ZARN_TOKEN", "HALVORY_TOKEN", "ZARN_VERBOSE"})
      unsetenv(v);
    support::set_clock(&clock);
    // The endpoints are relative paths here, so the flow has to resolve them against the
    // instance's URL. Tests that need other metadata register their own reply for this path.
    fake.on("GET", "/.well-known/oauth-authorization-server",
            Reply::json({{"device_authorization_endpoint", "/oauth/device"},
                         {"token_endpoint", "/oauth/token"}}));
  }
  // The clock is a member of the fixture and must be unhooked before it is destroyed. Clearing the
  // interrupt keeps one test's Ctrl-C from reaching the next.
  void TearDown() override {
    support::set_clock(nullptr);
    support::clear_interrupt();
  }
  // Fields in extra are added to the body or replace those in it. Without extra the answer has no
  // interval and no expiry, so the flow falls back on its own defaults, 5 seconds and 600 seconds
  // in the tests below.
  void device_answer(J extra = J::object()) {
    J body = {{"device_code", "dev-123"},
              {"user_code", "WDJB-MJHT"},
              {"verification_uri", fake.url() + "/device"}};
    body.update(extra);
    fake.on("POST", "/oauth/device", Reply::json(body));
  }
  static Reply oauth_error(const std::string& error, int status = 400) {
    return Reply::json({{"error", error}}, status);
  }
  // The token endpoint: these replies in order (the last repeats), each poll's time noted.
  void tokens(std::vector<Reply> replies) {
    fake.on("POST", "/oauth/token", [this, replies](const testing::Received&) {
      std::lock_guard<std::mutex> g(poll_mu);
      polls.push_back(clock.elapsed());
      // The current poll is already in the list, so its size is the 1-based poll number. With
      // three replies, poll 1 gets index 0 and poll 5 gets min(5, 3) - 1 = 2, the last. The list
      // must hold at least one reply, or the index would wrap.
      return replies[std::min(polls.size(), replies.size()) - 1];
    });
  }
  // Seconds between the code being shown (time 0) and each poll, and between polls.
  std::vector<double> spacing() {
    // Polls at 5, 15 and 30 seconds give 5, 10 and 15. Times count from the clock's start, so a
    // test that runs the flow more than once must reset the clock and the polls in between.
    std::lock_guard<std::mutex> g(poll_mu);
    std::vector<double> out;
    double prev = 0;
    for (double at : polls) {
      out.push_back(at - prev);
      prev = at;
    }
    return out;
  }
  // An empty result means that no device sign-in is available, and the caller can go on without
  // one. A sign-in that began and then failed is thrown as CliError instead.
  std::optional<std::string> run() {
    Session s("", fake.url());
    return _device_flow(s);
  }

  testing::TempDir home;
  RecordingClock clock;
  // Guards the poll times, which the token handler appends and spacing() reads.
  std::mutex poll_mu;
  std::vector<double> polls;
  FakeInstance fake;  // last: its threads stop before the rest goes
};

TEST_F(DeviceFlow, SlowDownGrowsTheIntervalByFiveSeconds) {
  device_answer();
  tokens({oauth_error("slow_down"), oauth_error("slow_down"),
          Reply::json({{"access_token", "tok-1"}, {"token_type", "bearer"}})});
  EXPECT_EQ(run(), "tok-1");
  // The first wait is the default 5 seconds, and each slow_down adds 5 to the interval for all
  // later waits, not just the next one.
  EXPECT_EQ(spacing(), (std::vector<double>{5, 10, 15}));

  auto device = fake.last("POST", "/oauth/device");
  EXPECT_EQ(device.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(device.form(), (std::map<std::string, std::string>{{"client_id", "zarn-cli"}}));
  auto polls = fake.received("POST", "/oauth/token");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(p.form(), (std::map<std::string, std::string>{
                            {"client_id", "zarn-cli"},
                            {"device_code", "dev-123"},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
    // The client is known only by its id in the form; no token is sent while signing in.
    EXPECT_FALSE(p.has_header("authorization"));
  }
}

TEST_F(DeviceFlow, PendingKeepsTheIntervalTheServerGave) {
  device_answer({{"interval", 2}});
  tokens({oauth_error("authorization_pending"), oauth_error("authorization_pending"),
          Reply::json({{"access_token", "tok-2"}})});
  EXPECT_EQ(run(), "tok-2");
  EXPECT_EQ(spacing(), (std::vector<double>{2, 2, 2}));
}

// The message carries the error field when the reply has one, and the HTTP status otherwise.
TEST_F(DeviceFlow, TheServerEndingTheFlowFailsWithItsErrorOrStatus) {
  struct Case {
    Reply reply;
    std::string message;
  };
  std::vector<Case> cases = {
      {oauth_error("access_denied"), "device sign-in failed: access_denied"},
      {Reply::empty(500), "device sign-in failed: 500"},
      {Reply::text("<html>bad gateway</html>", 502, "text/html"), "device sign-in failed: 502"},
      {oauth_error("expired_token"), "device sign-in failed: expired_token"},
      // A 200 without a token is no token.
      {Reply::json({{"token_type", "bearer"}}), "device sign-in failed: 200"},
  };
  for (const auto& c : cases) {
    device_answer();
    polls.clear();
    tokens({c.reply});
    try {
      run();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const CliError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code, EXIT_AUTH);
    }
    // Exactly one poll shows that none of these replies is retried, not even the 500 and 502.
    EXPECT_EQ(spacing(), (std::vector<double>{5})) << c.message;
    // Without this the next case's first poll would be measured from the end of this one.
    clock.t = RecordingClock::START;
  }
}

TEST_F(DeviceFlow, TheDeadlineIsTestedBeforeEachWait) {
  device_answer({{"expires_in", 12}});
  tokens({oauth_error("authorization_pending")});
  try {
    run();
    ADD_FAILURE() << "the flow did not time out";
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "device sign-in timed out");
    EXPECT_EQ(e.code, EXIT_AUTH);
  }
  // Waits start at 0, 5 and 10 s, all before the 12 s deadline; the last poll is at 15 s.
  EXPECT_EQ(spacing(), (std::vector<double>{5, 5, 5}));
}

TEST_F(DeviceFlow, DefaultExpiryIsTenMinutes) {
  device_answer({{"interval", 100}});
  tokens({oauth_error("authorization_pending")});
  EXPECT_THROW(run(), CliError);
  // Waits begin at 0, 100 and so on up to 500 seconds. At 600 the deadline has been reached, so
  // there is no seventh wait.
  EXPECT_EQ(spacing(), (std::vector<double>(6, 100)));
}

// Each of these gives an empty result, not an exception. The refused case has a complete body
// under status 500, so the status must be judged before the body is used.
TEST_F(DeviceFlow, NoDeviceSignInWhenTheServerOffersNone) {
  struct Case {
    const char* what;
    Reply metadata;
  };
  std::vector<Case> cases = {
      {"no metadata", Reply::error(404, "Not Found")},
      {"metadata not JSON", Reply::text("hello")},
      {"metadata refused", Reply::json({{"device_authorization_endpoint", "/oauth/device"},
                                        {"token_endpoint", "/oauth/token"}},
                                       500)},
      {"no token endpoint", Reply::json({{"device_authorization_endpoint", "/oauth/device"}})},
      {"empty device endpoint",
       Reply::json({{"device_authorization_endpoint", ""}, {"token_endpoint", "/oauth/token"}})},
  };
  device_answer();
  for (const auto& c : cases) {
    fake.clear_received();
    fake.on("GET", "/.well-known/oauth-authorization-server", c.metadata);
    EXPECT_EQ(run(), std::nullopt) << c.what;
    EXPECT_EQ(fake.count("POST", "/oauth/device"), 0u) << c.what;
  }
  // The flow gives up before its first wait in every case.
  EXPECT_TRUE(clock.sleeps.empty());
}

// An OAuth error at this step gives an empty result, whereas the same kind of reply from the token
// endpoint ends the flow with CliError.
TEST_F(DeviceFlow, ARefusedDeviceRequestMeansNoDeviceSignIn) {
  fake.on("POST", "/oauth/device", oauth_error("invalid_client"));
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(fake.count("POST", "/oauth/token"), 0u);
}

TEST_F(DeviceFlow, AnUnreachableServerMeansNoDeviceSignIn) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
  // the first request. The session is built here because run() would point it at the fake.
  Session s("", "http://127.0.0.1:1");
  EXPECT_EQ(_device_flow(s), std::nullopt);
}

TEST_F(DeviceFlow, AbsoluteEndpointsAreRequestedUnchanged) {
  // A second instance stands for a separate identity provider. The metadata still comes from the
  // first one, but both POST requests must go to the full URLs it names.
  FakeInstance idp;
  fake.on("GET", "/.well-known/oauth-authorization-server",
          Reply::json({{"device_authorization_endpoint", idp.url() + "/realms/x/device"},
                       {"token_endpoint", idp.url() + "/realms/x/token"}}));
  idp.on(
      "POST", "/realms/x/device",
      Reply::json({{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "https://i"}}));
  idp.on("POST", "/realms/x/token", Reply::json({{"access_token", "from-idp"}}));
  EXPECT_EQ(run(), "from-idp");
  EXPECT_EQ(idp.last("POST", "/realms/x/token").form().at("device_code"), "d");
  EXPECT_EQ(fake.count("POST", "**"), 0u);
}

TEST_F(DeviceFlow, CtrlCDuringTheWaitEndsTheFlow) {
  device_answer();
  tokens({oauth_error("authorization_pending")});
  clock.interrupt_after = 7;  // after the first poll, during the second wait
  EXPECT_THROW(run(), support::Interrupted);
  // The interrupt falls due at 7 seconds, between the first poll at 5 and the next at 10, so the
  // second poll never happens.
  EXPECT_EQ(spacing(), (std::vector<double>{5}));
}

TEST_F(DeviceFlow, ServerNumbersAreHeldToASaneRange) {
  struct Case {
    const char* what;
    J grant;
    int pending;                  // "authorization_pending" answers before the token
    bool signs_in;                // else the flow times out
    std::vector<double> spacing;  // seconds before each poll
  };
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so a plain
  // signed conversion would make it negative.
  const J huge_unsigned = J::parse("18446744073709551615");
  // Intervals are held between 0 and 300 seconds and lose their fraction, so 2.9 becomes 2; one
  // that is not a number gives the default 5. Huge expiries must not turn into a deadline already
  // past, so the pending polls still happen. A negative expiry is past from the start and allows
  // no poll at all.
  std::vector<Case> cases = {
      {"interval far beyond a double's integers", {{"interval", 1e300}}, 0, true, {300}},
      {"interval beyond 64 bits", {{"interval", huge_unsigned}}, 0, true, {300}},
      {"negative interval", {{"interval", -7}}, 1, true, {0, 0}},
      {"fractional interval", {{"interval", 2.9}}, 0, true, {2}},
      {"interval not a number", {{"interval", "soon"}}, 0, true, {5}},
      {"expiry far beyond a double's integers", {{"expires_in", 1e300}}, 2, true, {5, 5, 5}},
      {"expiry at the 64-bit limit", {{"expires_in", INT64_MAX}}, 1, true, {5, 5}},
      {"negative expiry", {{"expires_in", -1}}, 0, false, {}},
  };
  for (const auto& c : cases) {
    device_answer(c.grant);
    {
      std::lock_guard<std::mutex> g(poll_mu);
      polls.clear();
    }
    clock.t = RecordingClock::START;
    // Makes that many copies of the pending answer, possibly none, with the token following as the
    // last reply.
    std::vector<Reply> replies(c.pending, oauth_error("authorization_pending"));
    replies.push_back(Reply::json({{"access_token", "tok"}}));
    tokens(replies);
    try {
      EXPECT_EQ(run(), "tok") << c.what;
      // Reached only when the flow returned, so a case that should have timed out fails here
      // instead of passing unnoticed.
      EXPECT_TRUE(c.signs_in) << c.what;
    } catch (const CliError& e) {
      EXPECT_FALSE(c.signs_in) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "device sign-in timed out") << c.what;
    }
    EXPECT_EQ(spacing(), c.spacing) << c.what;
  }
}

}  // namespace
}  // namespace zarn::cli
