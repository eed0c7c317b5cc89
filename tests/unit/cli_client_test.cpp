/*
 * Checks the CLI's HTTP client in two parts: pure helpers that encode, parse, mask or match text,
 * then Session against a fake HTTP server inside the test process. A session test usually sets a
 * token in the environment, registers replies on the fake, builds a Session on its url, and checks
 * both what the caller gets and what the server recorded. Failures are mostly caught as a message
 * and exit code pair, since scripts see the code and people the message. The threaded tests hold
 * server handlers at a gate, so the order of events is forced and not left to timing. Environment
 * variables and the interrupt flag belong to the whole process, so tests that change them must put
 * them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "cli/client.hpp"
#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/interrupt.hpp"

namespace zarn::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeInstance;
using testing::Reply;

// A server-side hold: handlers wait on it (boundedly) until the test lets them go.
// timed_out says a handler gave up waiting, which means the test's order went wrong.
struct Gate {
  // These fields are atomic because server handler threads and the test thread read and write them
  // with no lock.
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
  std::atomic<bool> timed_out{false};
  // The arrival is counted before the wait starts, so await() can see a handler that is still
  // held. The loop gives up after 1000 sleeps of 10 ms, about ten seconds, so a test that goes
  // wrong fails instead of hanging.
  void hold() {
    ++waiting;
    for (int i = 0; i < 1000 && !open; ++i) std::this_thread::sleep_for(10ms);
    if (!open) timed_out = true;
  }
  // Whether n handlers came to the gate (within ten seconds).
  bool await(int n) const {
    // The counter never goes down, so n means arrivals so far, not handlers held right now. If
    // enough have come already, this returns without sleeping.
    for (int i = 0; i < 10000 && waiting < n; ++i) std::this_thread::sleep_for(1ms);
    return waiting >= n;
  }
};

// The message and code of the CliError a call fails with; {"", 0} when it does not fail.
template <typename F>
std::pair<std::string, int> _failure(F&& call) {
  // Only CliError is turned into a pair. Another kind of exception passes through and fails the
  // test, so a wrong error type cannot look like a wrong message.
  try {
    call();
  } catch (const CliError& e) {
    return {e.what(), e.code};
  }
  return {"", 0};
}

TEST(Q, EncodesOneSegmentWhole) {
  // The slash is encoded too, so a name that holds one stays a single path segment. The space
  // becomes %20, not the plus sign used in query strings.
  EXPECT_EQ(q("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(q("A-z_0.9~"), "A-z_0.9~");
  // Encoding works on UTF-8 bytes, so this one letter gives two escapes, C3 and A9.
  EXPECT_EQ(q("é"), "%C3%A9");
}

// Durations are taken off a fixed now, so 45s gives 11:59:15. Timestamps come out in UTC: one
// without a zone is read as UTC, and 12:00 at +02:00 becomes 10:00. Fractions of the time are
// dropped, so 12:00:00.9 at +02:00 is still 10:00:00. An offset of 1.5 seconds moves the result by
// two seconds, one of half a second by none.
TEST(Since, DurationsAndTimestamps) {
  const int64_t now = 1714564800;  // 2024-05-01T12:00:00Z
  struct Case {
    const char* text;
    const char* want;
  } ok[] = {
      {"24h", "2024-04-30T12:00:00+00:00"},
      {"  24h  ", "2024-04-30T12:00:00+00:00"},
      {"2w", "2024-04-17T12:00:00+00:00"},
      {"30m", "2024-05-01T11:30:00+00:00"},
      {"45s", "2024-05-01T11:59:15+00:00"},
      {"2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"2024-05-01T12:00:00.9+02:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01 08:30", "2024-05-01T08:30:00+00:00"},
      // The other shapes Python's datetime.fromisoformat takes.
      {"20240501", "2024-05-01T00:00:00+00:00"},
      {"20240501T123045Z", "2024-05-01T12:30:45+00:00"},
      {"2024-W18", "2024-04-29T00:00:00+00:00"},
      {"2024W183", "2024-05-01T00:00:00+00:00"},
      {"2024-W18-3T10:00+0200", "2024-05-01T08:00:00+00:00"},
      {"2020-W53-7", "2021-01-03T00:00:00+00:00"},
      {"2024-05-01x12", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01\xe6\x99\x82"
       "12:00",
       "2024-05-01T12:00:00+00:00"},
      {"2024-05-01 12:00:00,999999999-01", "2024-05-01T13:00:00+00:00"},
      {"2024-05-01T12:30.5", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T00:00:10+00:00:30", "2024-04-30T23:59:40+00:00"},
      {"2024-05-01T00:00:00-00:00:00.5", "2024-05-01T00:00:00+00:00"},
      {"2024-05-01T00:00:00+00:00:01.5", "2024-04-30T23:59:58+00:00"},
      {"2024-05-01T00:00:00.2+00:00:00.5", "2024-05-01T00:00:00+00:00"},
  };
  // In the table, the text with a three-byte separator is split into two literals because a hex
  // escape takes as many hex digits as follow it; joined, the 12 of the hour would become part of
  // the last escape.
  for (const auto& c : ok) EXPECT_EQ(since_timestamp(c.text, now), c.want) << c.text;
  // Units are lower case and counts are whole numbers. Calendar limits hold, so week 53 of 2021 is
  // refused while 2020 has one. The last two are valid local times whose UTC value leaves the
  // years 1 to 9999: 23:00 at -01:00 on the last day of 9999 falls in the year 10000.
  for (const char* bad : {"24H",
                          "1.5h",
                          "yesterday",
                          "",
                          "h",
                          "2024-13-01",
                          "2024-02-30",
                          "2024-05",
                          "2024-123",
                          "2024-0501",
                          "2021-W53",
                          "2024-W18-8",
                          "2024-05-01T24:00",
                          "2024-05-01T12:3",
                          "2024-05-01T12:30:45.",
                          "2024-05-01T12:00z",
                          "2024-05-01T12:00+24:00",
                          "2024-05-01T",
                          "2024-05-01T12:00Zx",
                          "0001-01-01T00:00+01:00",
                          "9999-12-31T23:00-01:00"}) {
    try {
      since_timestamp(bad, now);
      // ADD_FAILURE records the text that was wrongly accepted and goes on, so one run reports
      // every bad case.
      ADD_FAILURE() << bad;
    } catch (const CliError& e) {
      EXPECT_EQ(e.code, EXIT_INVALID);
      EXPECT_EQ(std::string(e.what()), std::string("--since '") + bad +
                                           "': use a duration like 30m, 24h, 7d or 2w, or an "
                                           "ISO-8601 timestamp");
    }
  }
}

TEST(LoggableUrl, HidesUserInfoAndCredentialValues) {
  // User name and password vanish along with the at sign, while masked query values keep their
  // names so the log line stays useful. The query is decoded and written anew, which is why the
  // space in q comes out as a plus.
  EXPECT_EQ(loggable_url("https://u:p@h.example/x?api_key=k1&q=a b&sig=zz"),
            "https://h.example/x?api_key=***&q=a+b&sig=***");
  // Names match in any case and with a hyphen for an underscore. The match on code covers the
  // whole name, so codes keeps its value.
  EXPECT_EQ(loggable_url("http://h/p?Access-Token=1&id_token=2&code=3&codes=4&x=a%2Cb%3A%2F"),
            "http://h/p?Access-Token=***&id_token=***&code=***&codes=4&x=a,b:/");
  EXPECT_EQ(loggable_url("http://h/p"), "http://h/p");
  EXPECT_EQ(loggable_url("http://h/p?empty=&token=t"), "http://h/p?empty=&token=***");
}

TEST(Route, MatchesTemplatesAndTailParameters) {
  // A plain parameter such as {name} stands for one segment, while {file_path:path} takes the rest
  // of the path with its slashes but needs at least one segment: /a/b/c matches, /a/b does not.
  Json doc = Json::parse(R"({"paths": {
      "/api/agents": {"get": {}},
      "/api/agents/{name}": {"put": {}},
      "/a/{x}/{file_path:path}": {"get": {}}}})");
  struct Case {
    const char* method;
    const char* path;
    bool found;
  } cases[] = {
      {"GET", "/api/agents", true},      {"GET", "/api/agents/", true},
      {"POST", "/api/agents", false},    {"PUT", "/api/agents/x", true},
      {"PUT", "/api/agents/x/y", false}, {"GET", "/a/b/c/d", true},
      {"GET", "/a/b/c", true},           {"GET", "/a/b", false},
      {"GET", "/api/agents?x=1", true},
  };
  for (const auto& c : cases) {
    // Both method and path must match, so POST on a GET-only path finds nothing. A trailing slash
    // and a query string are ignored.
    EXPECT_EQ(_route(doc, c.method, c.path) != nullptr, c.found) << c.method << " " << c.path;
  }
  EXPECT_EQ(_route(Json::object(), "GET", "/api/agents"), nullptr);
}

TEST(Detail, ReadsTheServersReason) {
  // The response is built by hand, so the wording can be checked for shapes of body without a
  // server.
  auto detail = [](int status, std::string body) {
    support::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return _detail(r);
  };
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": "agents[0].model"}})"),
            "bad (at agents[0].model)");
  // An object without a usable message is shown whole as JSON, so the reason is not lost. The next
  // cases show that its keys come out sorted: at stands before message although the input has them
  // the other way round.
  EXPECT_EQ(detail(500, R"({"detail": {"code": 7}})"), R"({"code": 7})");
  // An empty or false message or place counts as none.
  EXPECT_EQ(detail(500, R"({"detail": {"message": "", "at": ""}})"),
            R"({"at": "", "message": ""})");
  EXPECT_EQ(detail(500, R"({"detail": {"message": false, "at": 0}})"),
            R"({"at": 0, "message": false})");
  // An empty list as the place is left out, yet the number 3 is printed: emptiness decides, not
  // the type.
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": []}})"), "bad");
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": 3}})"), "bad (at 3)");
  EXPECT_EQ(detail(400, R"({"detail": "nope"})"), "nope");
  EXPECT_EQ(detail(400, R"({"other": 1})"), "");
  std::string html = "<html>" + std::string(300, 'x');
  // A body that is not JSON, such as a proxy's error page, is cut to its first 200 characters;
  // this one has 306.
  EXPECT_EQ(detail(502, html), html.substr(0, 200));
  // Validation errors arrive as a list. The parts of loc are joined with dots and put before the
  // message.
  EXPECT_EQ(detail(422, R"({"detail": [{"loc": ["body", "name"], "msg": "field required"}]})"),
            "body.name: field required");
}

// The session against a real HTTP server.
class SessionTest : public ::testing::Test {
 protected:
  // ZARN_HOME points into a temporary directory so that the settings and logins of whoever runs
  // the tests play no part. The other variables are cleared because a value from the shell or an
  // earlier test would change which server or credential a Session picks.
  void SetUp() override {
    setenv("ZARN_HOME", dir.path().c_str(), 1);
    for (const char* v : {"ZARN_TOKEN", "HALVORY_TOKEN", "ZARN_ENV", "ZARN_URL", "ZARN_VERBOSE"})
      unsetenv(v);
  }
  // TearDown also runs when an assertion has ended the test early, so a token cannot leak into the
  // next one.
  void TearDown() override { unsetenv("ZARN_TOKEN"); }
  testing::TempDir dir;
  // gtest builds a new fixture for each test, so routes and request counts start empty every time.
  FakeInstance fake;
};

TEST_F(SessionTest, UnknownEnvironmentNeedsAUrlOption) {
  setenv("ZARN_ENV", "nope", 1);
  EXPECT_EQ(_failure([] { Session s; }).second, EXIT_INVALID);
  // An address from the environment does not rescue an unknown environment name; the next lines
  // show that only one passed to the constructor does. Its trailing slash is stripped, so paths
  // that begin with a slash can be joined to it.
  setenv("ZARN_URL", "http://x", 1);
  EXPECT_THROW(Session{}, CliError);
  Session ok("", "http://x/");
  EXPECT_EQ(ok.url, "http://x");
  EXPECT_EQ(ok.env, "nope");
  unsetenv("ZARN_ENV");
  unsetenv("ZARN_URL");
}

TEST_F(SessionTest, CredentialOrderAndSource) {
  Session s("", fake.url(), "");
  // The source is looked up on each call and not fixed by the constructor: this same session sees
  // both variables set below. An explicit token wins over ZARN_TOKEN, which wins over
  // HALVORY_TOKEN.
  EXPECT_EQ(s.token_source().first, "");
  setenv("HALVORY_TOKEN", "h", 1);
  EXPECT_EQ(s.token_source().second, "HALVORY_TOKEN");
  setenv("ZARN_TOKEN", "z", 1);
  EXPECT_EQ(s.token_source(), std::make_pair(std::string("z"), std::string("ZARN_TOKEN")));
  Session t("", fake.url(), "explicit");
  EXPECT_EQ(t.token_source().second, "--token");
  unsetenv("HALVORY_TOKEN");
}

TEST_F(SessionTest, FailuresMapToCodes) {
  // A credential is needed here, or each call would end as not logged in and the server's statuses
  // would never be mapped.
  setenv("ZARN_TOKEN", "tok", 1);
  fake.on("GET", "/api/u", Reply::json({{"detail", "x"}}, 401));
  fake.on("GET", "/api/f", Reply::json({{"detail", "needs admin"}}, 403));
  fake.on("GET", "/api/v", Reply::json({{"detail", "bad name"}}, 422));
  fake.on("GET", "/api/e", Reply::text("", 400));
  fake.on("GET", "/api/ok", Reply::empty(204));
  fake.on("GET", "/api/html", Reply::text("<html>oops</html>", 200, "text/html"));
  Session s("", fake.url());
  struct Case {
    const char* path;
    int code;
    const char* message;
  } cases[] = {
      {"/api/u", 3,
       "/api/u: not signed in — the session or token was refused (expired, or its service "
       "account deleted?)"},
      {"/api/f", 3, "/api/f: this account lacks the permission for it (needs admin)"},
      {"/api/v", 2, "/api/v failed (422): bad name"},
      {"/api/e", 2, "/api/e failed (400): "},
      {"/api/missing", 4, "/api/missing failed (404): Not Found"},
  };
  // Statuses 401 and 403 give code 3, 400 and 422 give 2, and 404 gives 4. The text for 401 is
  // fixed and leaves out the server's detail, while 403 adds it in brackets. The path /api/missing
  // has no reply registered, so the fake answers 404 by itself.
  for (const auto& c : cases) {
    try {
      s.get(c.path);
      ADD_FAILURE() << c.path;
    } catch (const CliError& e) {
      EXPECT_EQ(e.code, c.code) << c.path;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An answer without a body counts as an empty object, so callers need no special case for 204.
  EXPECT_EQ(s.get("/api/ok"), Json::object());
  // A successful status with a body that is not JSON is not turned into a CliError here; the
  // parser's error reaches the caller.
  EXPECT_THROW(s.get("/api/html"), support::JsonError);
  EXPECT_EQ(fake.last("GET", "/api/ok").header("authorization"), "Bearer tok");
  EXPECT_EQ(fake.last("GET", "/api/ok").header("user-agent"), "zarn/2.5.0");
}

TEST_F(SessionTest, MissingRouteIsNotSupported) {
  setenv("ZARN_TOKEN", "tok", 1);
  // The API document decides what a 404 means. A path it does not list is an old server's missing
  // route, code 1; a listed path means the named thing does not exist, code 4.
  fake.openapi(Json::parse(R"({"paths": {"/api/agents/{name}": {"get": {}}}})"));
  Session s("", fake.url());
  EXPECT_EQ(_failure([&] { s.get("/api/other"); }),
            std::make_pair(std::string("GET /api/other: not supported by this server version"), 1));
  EXPECT_EQ(_failure([&] { s.get("/api/agents/x"); }).second, 4);
  // A not_found text replaces the whole message, path and status included.
  EXPECT_EQ(_failure([&] { s.get("/api/agents/x", Req{.not_found = "no agent 'x'"}); }).first,
            "no agent 'x'");
  // Three calls met a 404, yet the API document was fetched once, so the session keeps it.
  EXPECT_EQ(fake.count("GET", "/openapi.json"), 1u);
}

TEST_F(SessionTest, ServiceAccountIsExchangedOncePerSession) {
  // A token with a slash and, after it, a colon is a service account: the part before the colon is
  // the client id, the rest the secret. It is traded for a session token, and only that token goes
  // out with the requests.
  setenv("ZARN_TOKEN", "svc/bot:s3cret", 1);
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"access_token", "sess"}}));
  fake.on("GET", "/api/x", Reply::json({{"ok", true}}));
  Session s("", fake.url());
  s.get("/api/x");
  s.get("/api/x");
  EXPECT_EQ(fake.count("POST", "/api/service-accounts/token"), 1u);
  Json body = fake.last("POST", "/api/service-accounts/token").json();
  EXPECT_EQ(body, Json::parse(R"({"grant_type": "client_credentials", "client_id": "svc/bot",
                                  "client_secret": "s3cret"})"));
  EXPECT_EQ(fake.last("GET", "/api/x").header("authorization"), "Bearer sess");

  // Each of these lacks one of the two marks, so it is sent unchanged as a bearer token. The
  // exchange count below must therefore still be one.
  for (const char* plain : {"svc/nocolon", "user:pass"}) {
    setenv("ZARN_TOKEN", plain, 1);
    Session t("", fake.url());
    t.get("/api/x");
    EXPECT_EQ(fake.last("GET", "/api/x").header("authorization"), std::string("Bearer ") + plain);
  }
  EXPECT_EQ(fake.count("POST", "/api/service-accounts/token"), 1u);

  // A 200 that is no JSON did not get a session through.
  setenv("ZARN_TOKEN", "svc/bot:s3cret", 1);
  fake.on("POST", "/api/service-accounts/token",
          Reply::text("<html>proxy</html>", 200, "text/html"));
  // The exchanged token is kept per session, so a new Session is needed to make the client ask
  // again.
  Session h("", fake.url());
  auto [proxied, proxied_code] = _failure([&] { h.get("/api/x"); });
  EXPECT_EQ(proxied_code, 1);
  // Searching backwards from position 0 and expecting 0 is a starts-with test; the parser's own
  // wording after the prefix is left open.
  EXPECT_EQ(proxied.rfind("cannot reach " + fake.url() + ": JSONDecodeError: ", 0), 0u) << proxied;

  setenv("ZARN_TOKEN", "svc/bot:wrong", 1);
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"detail", "no"}}, 401));
  Session u("", fake.url());
  auto [refused, refused_code] = _failure([&] { u.get("/api/x"); });
  EXPECT_EQ(refused_code, 3);
  EXPECT_EQ(refused.find("s3cret"), std::string::npos);
  EXPECT_EQ(refused.rfind("the service account 'svc/bot' was refused (401) — ", 0), 0u);
}

TEST_F(SessionTest, QueryAndBodies) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.on("POST", "/api/p", Reply::json(Json::object()));
  fake.on("DELETE", "/api/p", Reply::empty(204));
  fake.on("GET", "/api/p", Reply::json(Json::object()));
  Session s("", fake.url());
  s.post("/api/p");
  // A post without a body still sends an empty JSON object, while a delete sends nothing.
  EXPECT_EQ(fake.last("POST", "/api/p").body, "{}");
  s.del("/api/p");
  EXPECT_EQ(fake.last("DELETE", "/api/p").body, "");
  // Empty strings, empty lists and nulls are dropped from the query, but 0 is a real value and
  // stays. Of these four parameters one is sent.
  s.get("/api/p",
        Req{.params = {{"q", ""}, {"limit", 0}, {"tags", Json::array()}, {"k", nullptr}}});
  auto got = fake.last("GET", "/api/p");
  ASSERT_EQ(got.query.size(), 1u);
  EXPECT_EQ(got.query[0], std::make_pair(std::string("limit"), std::string("0")));
  // A list repeats its name, once for each item, so the server gets two tag entries.
  s.get("/api/p", Req{.params = {{"tag", {"a", "b"}}}});
  EXPECT_EQ(fake.last("GET", "/api/p").query.size(), 2u);
}

TEST_F(SessionTest, NoCredentialAndUnreachable) {
  Session s("", fake.url());
  EXPECT_EQ(_failure([&] { s.get("/api/x"); }),
            std::make_pair("not logged in to 'oskavel' (" + fake.url() +
                               ") — run `zarn login`, or set ZARN_TOKEN",
                           3));
  // Normally nothing listens on port 1 of the loopback address, so the connection is refused at
  // once. Authentication is turned off because the missing credential would otherwise be reported
  // first.
  Session dead("", "http://127.0.0.1:1");
  auto [unreached, unreached_code] = _failure([&] { dead.get("/api/x", Req{.auth = false}); });
  EXPECT_EQ(unreached_code, 1);
  EXPECT_EQ(unreached.rfind("cannot reach http://127.0.0.1:1: ConnectError: ", 0), 0u) << unreached;
}

TEST_F(SessionTest, SharedByThreadsWhileOneCloses) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.on("GET", "/api/x", Reply::json({{"ok", true}}));
  Session s("", fake.url());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  // Four workers make 25 rounds of two requests each, one signed in and one anonymous, which gives
  // the 200 requests counted at the end.
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        try {
          if (s.get("/api/x") != Json{{"ok", true}}) ++failures;
          s.anonymous()->send(support::HttpRequest{.path = "/api/x"});
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  // Closing over and over while requests are under way must not break them: a caller keeps working
  // with the connection it has, and later calls get a new one.
  std::thread closer([&] {
    while (!done) {
      s.close();
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  // The flag is set only after the workers are done, so closing goes on during all their requests.
  // Joining the closer before setting it would never return.
  done = true;
  closer.join();
  EXPECT_EQ(failures, 0);
  for (const auto& r : fake.received("GET", "/api/x")) {
    // Half the requests are anonymous, so a missing header is fine, but one that is present must
    // hold the right token.
    if (r.has_header("authorization")) EXPECT_EQ(r.header("authorization"), "Bearer tok");
  }
  EXPECT_EQ(fake.count("GET", "/api/x"), 200u);
}

TEST_F(SessionTest, ConcurrentCallersShareOneExchangeWithoutTheLock) {
  setenv("ZARN_TOKEN", "svc/bot:s3cret", 1);
  Gate gate;
  fake.on("POST", "/api/service-accounts/token", [&](const testing::Received&) {
    gate.hold();
    return Reply::json({{"access_token", "sess"}});
  });
  fake.on("GET", "/api/x", Reply::json({{"ok", true}}));
  fake.on("GET", "/api/health", Reply::json({{"status", "ok"}}));
  Session s("", fake.url());
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (s.get("/api/x") == Json{{"ok", true}}) ++ok;
    });
  }
  // Waiting for the handler proves that the exchange has reached the server and is being held
  // before the anonymous request goes out.
  EXPECT_TRUE(gate.await(1));
  // The exchange is under way: a request that needs no credential is not held up by it.
  EXPECT_EQ(s.get("/api/health", Req{.auth = false}), Json({{"status", "ok"}}));
  // The gate must open before the joins, since the callers cannot finish until the exchange is
  // answered.
  gate.open = true;
  for (auto& t : callers) t.join();
  // The gate opens only after the anonymous request returns. Had that request waited for the
  // exchange, the handler would have run out of time and set the flag.
  EXPECT_FALSE(gate.timed_out) << "the anonymous request waited for the exchange";
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(fake.count("POST", "/api/service-accounts/token"), 1u);
  for (const auto& r : fake.received("GET", "/api/x")) {
    EXPECT_EQ(r.header("authorization"), "Bearer sess");
  }
}

TEST_F(SessionTest, AStoppedCallerLeavesTheExchangeToTheOthers) {
  setenv("ZARN_TOKEN", "svc/bot:s3cret", 1);
  Gate first, second;
  std::atomic<int> exchanges{0};
  // The first exchange waits at one gate and later ones at the other, so the test can tell the
  // abandoned exchange from its replacement and release each by itself.
  fake.on("POST", "/api/service-accounts/token", [&](const testing::Received&) {
    (++exchanges == 1 ? first : second).hold();
    return Reply::json({{"access_token", "sess"}});
  });
  fake.on("GET", "/api/x", Reply::json({{"ok", true}}));
  Session s("", fake.url());

  // The caller that started the exchange is stopped: one that waited makes it anew.
  support::CancelToken leader, waiter, bystander;
  std::atomic<int> stopped{0}, served{0};
  auto call = [&](const support::CancelToken& token) {
    try {
      s.get("/api/x", Req{.cancel = token});
      ++served;
    } catch (const support::Interrupted&) {
      ++stopped;
    }
  };
  std::thread a(call, leader);
  // The other callers start only once the first exchange is at the server, which makes this thread
  // surely the one that began it.
  EXPECT_TRUE(first.await(1));
  std::thread b(call, waiter);
  std::thread c(call, bystander);
  bystander.cancel();  // stopped while waiting: the exchange goes on without it
  c.join();
  EXPECT_EQ(stopped, 1);
  // The leader must return while its exchange is still held, as the first gate is closed until the
  // end. Its cancellation ends that exchange, and the remaining waiter has to start a second.
  leader.cancel();
  a.join();
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(second.await(1)) << "the waiter did not take the exchange over";
  second.open = true;
  b.join();
  // This lets the handler go whose caller left long ago; otherwise it would sit out its ten
  // seconds.
  first.open = true;
  EXPECT_EQ(served, 1);
  EXPECT_EQ(exchanges, 2);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(fake.last("GET", "/api/x").header("authorization"), "Bearer sess");
  // Cancelling a token stops only the calls that carry it and must not set the process-wide
  // interrupt flag.
  EXPECT_FALSE(support::interrupted());
}

TEST_F(SessionTest, RequestLogGoesToItsSink) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.on("GET", "/api/x", Reply::json({{"ok", true}}));
  Session s("", fake.url(), "", std::nullopt, true);
  std::mutex mu;
  std::vector<std::string> lines;
  s.anonymous();  // a connection made before the sink is set reports to it too
  s.set_log_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(line);
  });
  s.get("/api/x", Req{.params = {{"token", "t0ken"}}});
  ASSERT_EQ(lines.size(), 1u);
  // The line shows the token masked, as loggable_url does. The duration differs from run to run,
  // so a pattern is used in place of fixed text.
  std::regex want("zarn: GET " + fake.url() + R"(/api/x\?token=\*\*\* -> 200 \(\d+ ms\))");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

TEST_F(SessionTest, StreamDeliversEventsAsTheyComplete) {
  setenv("ZARN_TOKEN", "tok", 1);
  std::vector<std::string> seen;
  // The second event is split over two chunks and must be put together again. The keep-alive
  // comment yields no event, and neither does the last chunk, because no blank line completes it.
  Reply r = Reply::stream({Reply::event("delta", {{"text", "hel"}}), "event: delta\n",
                           "data: {\"text\": \"lo\"}\n\n", ": keep-alive\n\n",
                           Reply::event("done", {{"turn", {{"answer", "hello"}}}}), "event: x\n"});
  fake.on("POST", "/api/agents/triage/playground/stream", r);
  Session s("", fake.url());
  support::HttpResponse resp = s.stream("/api/agents/triage/playground/stream", {{"message", "hi"}},
                                        [&](const support::SseEvent& e) {
                                          seen.push_back(e.type + " " + e.data);
                                          return true;
                                        });
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("content-type"), "text/event-stream");
  // Data is handed over as sent and not parsed and rewritten: the second event keeps the space
  // after its colon, which the first never had.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(delta {"text":"hel"})", R"(delta {"text": "lo"})",
                                            R"(done {"turn":{"answer":"hello"}})"}));
  auto got = fake.last("POST", "/api/agents/triage/playground/stream");
  EXPECT_EQ(got.header("accept"), "text/event-stream");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("authorization"), "Bearer tok");
  EXPECT_EQ(got.json(), Json({{"message", "hi"}}));
}

TEST_F(SessionTest, StreamFailuresMapAsRequestsDo) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.openapi(Json::parse(R"({"paths": {"/s/listed": {"post": {}}}})"));
  fake.on("POST", "/s/unsigned", Reply::json({{"detail", "x"}}, 401));
  fake.on("POST", "/s/forbidden", Reply::json({{"detail", "needs admin"}}, 403));
  fake.on("POST", "/s/invalid", Reply::json({{"detail", "bad"}}, 422));
  fake.on("POST", "/s/listed", Reply::json({{"detail", "no such agent"}}, 404));
  fake.on("POST", "/s/boom", Reply::json({{"detail", {{"message", "bad"}, {"at", "x"}}}}, 500));
  fake.on("POST", "/s/unlisted", Reply::json({{"detail", "Method Not Allowed"}}, 405));
  Reply broken = Reply::stream({"event: delta\ndata: {}\n\n"});
  // The server breaks the connection after the first chunk, where a normal end would close the
  // stream properly.
  broken.sse_abort = true;
  fake.on("POST", "/s/broken", broken);
  Reply stalled = Reply::stream({"event: delta\ndata: {}\n\n"});
  std::atomic<bool> finished{false};
  // The source stays silent for up to three seconds, well past the 0.2 second read timeout used
  // for this path, unless the test sets finished sooner.
  stalled.sse_source = [&](std::string&) {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
    return false;
  };
  fake.on("POST", "/s/stalled", stalled);
  fake.on("POST", "/s/huge", Reply::stream({"data: " + std::string(100, 'x') + "\n\n"}));
  Session s("", fake.url());
  auto ignore = [](const support::SseEvent&) { return true; };
  StreamReq quick;
  quick.read_timeout = 0.2;
  StreamReq small;
  // The event holds 100 bytes of data, so a limit of 64 is passed before it is complete.
  small.sse.max_event = 64;
  struct Case {
    const char* path;
    StreamReq opts;
    int code;
    std::string message;  // a prefix when it ends in "…"
  } cases[] = {
      {"/s/unsigned",
       {},
       3,
       "/s/unsigned: not signed in — the session or token was refused (expired, or its service "
       "account deleted?)"},
      {"/s/forbidden",
       {},
       3,
       "/s/forbidden: this account lacks the permission for it (needs admin)"},
      {"/s/invalid", {}, 2, "/s/invalid failed (422): bad"},
      {"/s/listed", {}, 4, "/s/listed failed (404): no such agent"},
      {"/s/listed",
       {.not_found = "no agent 'x' you may chat with"},
       4,
       "no agent 'x' you may chat with"},
      {"/s/unlisted", {}, 1, "POST /s/unlisted: not supported by this server version"},
      {"/s/boom", {}, 1, "/s/boom failed (500): bad (at x)"},
      {"/s/broken", {}, 1, "cannot reach " + fake.url() + ": RemoteProtocolError: …"},
      {"/s/stalled", quick, 1, "cannot reach " + fake.url() + ": ReadTimeout: …"},
      {"/s/huge", small, 1,
       "cannot reach " + fake.url() +
           ": RemoteProtocolError: an event stream event is longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    auto [message, code] = _failure([&] { s.stream(c.path, Json::object(), ignore, c.opts); });
    EXPECT_EQ(code, c.code) << c.path << ": " << message;
    std::string want = c.message;
    // The ellipsis takes three bytes in UTF-8, hence the 3 in both the comparison and the cut. A
    // case that ends in it is checked as a prefix, since the text of a network error may vary.
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(message.rfind(want, 0), 0u) << c.path << ": " << message;
    } else {
      EXPECT_EQ(message, want) << c.path;
    }
  }
  // This releases the stalled handler, so the server need not wait out the rest of its three
  // seconds.
  finished = true;

  // Unchecked, the failure is the caller's to judge.
  StreamReq unchecked;
  unchecked.check = false;
  support::HttpResponse resp = s.stream("/s/unlisted", Json::object(), ignore, unchecked);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.body, R"({"detail":"Method Not Allowed"})");

  // Nothing reached a server that is not there: the caller may fall back.
  Session dead("", "http://127.0.0.1:1");
  try {
    dead.stream("/s", Json::object(), ignore);
    ADD_FAILURE();
  } catch (const Unreachable& e) {
    EXPECT_TRUE(e.connect_failed);
    EXPECT_EQ(e.kind, "ConnectError");
    EXPECT_EQ(e.code, 1);
  }
  unsetenv("ZARN_TOKEN");
  // With the token gone, closing first drops the connection that was signed in with it. The next
  // stream then finds no credential and fails with code 3.
  EXPECT_EQ(_failure([&] { s.close(), s.stream("/s/listed", Json::object(), ignore); }).second, 3)
      << "the signed-in connection is needed";
}

TEST_F(SessionTest, AStreamCutMidEventDeliversOnlyWholeEvents) {
  setenv("ZARN_TOKEN", "tok", 1);
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {.name = "inside a data line",
       .chunks = {"event: delta\ndata: {\"text\": \"a\"}\n\n", "event: delta\ndata: {\"te"}},
      {.name = "after a data line, before the blank line",
       .chunks = {"event: delta\ndata: {\"text\": \"a\"}\n\n", "event: done\ndata: {}\n"}},
      {.name = "inside the field name",
       .chunks = {"event: delta\ndata: {\"text\": \"a\"}\n\n", "eve"}},
  };
  // Every case sends one whole event and then part of another before the connection breaks. The
  // whole one must arrive, the part must not, even where its data line is complete and just the
  // blank line is missing, and the break must be reported as an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::stream(c.chunks);
    r.sse_abort = true;
    fake.on("POST", "/s/cut", r);
    Session s("", fake.url());
    std::vector<std::string> seen;
    auto [message, code] = _failure([&] {
      s.stream("/s/cut", Json::object(), [&](const support::SseEvent& e) {
        seen.push_back(e.type + " " + e.data);
        return true;
      });
    });
    EXPECT_EQ(seen, std::vector<std::string>{R"(delta {"text": "a"})"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(message.rfind("cannot reach " + fake.url() + ": RemoteProtocolError: ", 0), 0u)
        << message;
  }
  unsetenv("ZARN_TOKEN");
}

TEST_F(SessionTest, CtrlCDuringAStreamEndsItAtOnce) {
  setenv("ZARN_TOKEN", "tok", 1);
  // The server would go on for a long while; Ctrl-C comes with the first event.
  Reply r = Reply::stream({Reply::event("delta", {{"text", "a"}})});
  std::atomic<bool> finished{false};
  // After the first event the server is silent for up to three seconds and then offers another, so
  // the interrupt has to end the wait itself. An event with the text late would show that reading
  // went on.
  r.sse_source = [&](std::string& chunk) {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
    chunk = Reply::event("delta", {{"text", "late"}});
    return !finished;
  };
  fake.on("POST", "/s", r);
  Session s("", fake.url());
  std::vector<std::string> seen;
  EXPECT_THROW(s.stream("/s", Json::object(),
                        [&](const support::SseEvent& e) {
                          seen.push_back(e.data);
                          // The callback still returns true, so the stream ends because of the
                          // interrupt and not because the callback asked it to stop.
                          support::raise_interrupt();
                          return true;
                        }),
               support::Interrupted);
  finished = true;
  // The flag belongs to the whole process; left set, it would interrupt later tests as well.
  support::clear_interrupt();
  EXPECT_EQ(seen, std::vector<std::string>{R"({"text":"a"})"});
  unsetenv("ZARN_TOKEN");
}

TEST_F(SessionTest, StreamStopsOnItsToken) {
  setenv("ZARN_TOKEN", "tok", 1);
  Reply r = Reply::stream({Reply::event("delta", {{"text", "a"}})});
  std::atomic<bool> finished{false};
  r.sse_source = [&](std::string&) {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
    return false;
  };
  fake.on("POST", "/s", r);
  Session s("", fake.url());
  support::CancelToken turn;
  StreamReq opts;
  // The options hold a copy of the token that shares its state, so cancelling turn in the callback
  // reaches the running stream.
  opts.cancel = turn;
  int events = 0;
  EXPECT_THROW(s.stream(
                   "/s", Json::object(),
                   [&](const support::SseEvent&) {
                     ++events;
                     turn.cancel();  // as the screen would, from another thread
                     return true;
                   },
                   opts),
               support::Interrupted);
  finished = true;
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace zarn::cli
