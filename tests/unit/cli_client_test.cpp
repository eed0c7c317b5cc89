#include "cli/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::cli {
namespace {

using testing::FakeInstance;
using testing::Reply;

TEST(Q, EncodesOneSegmentWhole) {
  EXPECT_EQ(q("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(q("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(q("é"), "%C3%A9");
}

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
      {"2024-05-01\xe6\x99\x82" "12:00", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01 12:00:00,999999999-01", "2024-05-01T13:00:00+00:00"},
      {"2024-05-01T12:30.5", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T00:00:10+00:00:30", "2024-04-30T23:59:40+00:00"},
      {"2024-05-01T00:00:00-00:00:00.5", "2024-05-01T00:00:00+00:00"},
      {"2024-05-01T00:00:00+00:00:01.5", "2024-04-30T23:59:58+00:00"},
      {"2024-05-01T00:00:00.2+00:00:00.5", "2024-05-01T00:00:00+00:00"},
  };
  for (const auto& c : ok) EXPECT_EQ(since_timestamp(c.text, now), c.want) << c.text;
  for (const char* bad :
       {"24H", "1.5h", "yesterday", "", "h", "2024-13-01", "2024-02-30", "2024-05", "2024-123",
        "2024-0501", "2021-W53", "2024-W18-8", "2024-05-01T24:00", "2024-05-01T12:3",
        "2024-05-01T12:30:45.", "2024-05-01T12:00z", "2024-05-01T12:00+24:00", "2024-05-01T",
        "2024-05-01T12:00Zx", "0001-01-01T00:00+01:00", "9999-12-31T23:00-01:00"}) {
    try {
      since_timestamp(bad, now);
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
  EXPECT_EQ(loggable_url("https://u:p@h.example/x?api_key=k1&q=a b&sig=zz"),
            "https://h.example/x?api_key=***&q=a+b&sig=***");
  EXPECT_EQ(loggable_url("http://h/p?Access-Token=1&id_token=2&code=3&codes=4&x=a%2Cb%3A%2F"),
            "http://h/p?Access-Token=***&id_token=***&code=***&codes=4&x=a,b:/");
  EXPECT_EQ(loggable_url("http://h/p"), "http://h/p");
  EXPECT_EQ(loggable_url("http://h/p?empty=&token=t"), "http://h/p?empty=&token=***");
}

TEST(Route, MatchesTemplatesAndTailParameters) {
  Json doc = Json::parse(R"({"paths": {
      "/api/agents": {"get": {}},
      "/api/agents/{name}": {"put": {}},
      "/a/{x}/{file_path:path}": {"get": {}}}})");
  struct Case {
    const char* method;
    const char* path;
    bool found;
  } cases[] = {
      {"GET", "/api/agents", true},        {"GET", "/api/agents/", true},
      {"POST", "/api/agents", false},      {"PUT", "/api/agents/x", true},
      {"PUT", "/api/agents/x/y", false},   {"GET", "/a/b/c/d", true},
      {"GET", "/a/b/c", true},             {"GET", "/a/b", false},
      {"GET", "/api/agents?x=1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_route(doc, c.method, c.path) != nullptr, c.found) << c.method << " " << c.path;
  }
  EXPECT_EQ(_route(Json::object(), "GET", "/api/agents"), nullptr);
}

TEST(Detail, ReadsTheServersReason) {
  auto detail = [](int status, std::string body) {
    support::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return _detail(r);
  };
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": "agents[0].model"}})"),
            "bad (at agents[0].model)");
  EXPECT_EQ(detail(500, R"({"detail": {"code": 7}})"), R"({"code": 7})");
  // An empty or false message or place counts as none.
  EXPECT_EQ(detail(500, R"({"detail": {"message": "", "at": ""}})"), R"({"at": "", "message": ""})");
  EXPECT_EQ(detail(500, R"({"detail": {"message": false, "at": 0}})"), R"({"at": 0, "message": false})");
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": []}})"), "bad");
  EXPECT_EQ(detail(500, R"({"detail": {"message": "bad", "at": 3}})"), "bad (at 3)");
  EXPECT_EQ(detail(400, R"({"detail": "nope"})"), "nope");
  EXPECT_EQ(detail(400, R"({"other": 1})"), "");
  std::string html = "<html>" + std::string(300, 'x');
  EXPECT_EQ(detail(502, html), html.substr(0, 200));
  EXPECT_EQ(detail(422, R"({"detail": [{"loc": ["body", "name"], "msg": "field required"}]})"),
            "body.name: field required");
}

// The session against a real HTTP server.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARN_HOME", dir.path().c_str(), 1);
    for (const char* v : {"ZARN_TOKEN", "HALVORY_TOKEN", "ZARN_ENV", "ZARN_URL", "ZARN_VERBOSE"})
      unsetenv(v);
  }
  void TearDown() override { unsetenv("ZARN_TOKEN"); }
  testing::TempDir dir;
  FakeInstance fake;
};

TEST_F(SessionTest, UnknownEnvironmentNeedsAUrlOption) {
  setenv("ZARN_ENV", "nope", 1);
  try {
    Session s;
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, EXIT_INVALID);
  }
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
  for (const auto& c : cases) {
    try {
      s.get(c.path);
      ADD_FAILURE() << c.path;
    } catch (const CliError& e) {
      EXPECT_EQ(e.code, c.code) << c.path;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(s.get("/api/ok"), Json::object());
  EXPECT_THROW(s.get("/api/html"), support::JsonError);
  EXPECT_EQ(fake.last("GET", "/api/ok").header("authorization"), "Bearer tok");
  EXPECT_EQ(fake.last("GET", "/api/ok").header("user-agent"), "zarn/2.5.0");
}

TEST_F(SessionTest, MissingRouteIsNotSupported) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.openapi(Json::parse(R"({"paths": {"/api/agents/{name}": {"get": {}}}})"));
  Session s("", fake.url());
  try {
    s.get("/api/other");
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "GET /api/other: not supported by this server version");
    EXPECT_EQ(e.code, 1);
  }
  try {
    s.get("/api/agents/x");
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, 4);
  }
  try {
    s.get("/api/agents/x", Req{.not_found = "no agent 'x'"});
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "no agent 'x'");
  }
  EXPECT_EQ(fake.count("GET", "/openapi.json"), 1u);
}

TEST_F(SessionTest, ServiceAccountIsExchangedOncePerSession) {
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

  for (const char* plain : {"svc/nocolon", "user:pass"}) {
    setenv("ZARN_TOKEN", plain, 1);
    Session t("", fake.url());
    t.get("/api/x");
    EXPECT_EQ(fake.last("GET", "/api/x").header("authorization"), std::string("Bearer ") + plain);
  }
  EXPECT_EQ(fake.count("POST", "/api/service-accounts/token"), 1u);

  // A 200 that is no JSON did not get a session through.
  setenv("ZARN_TOKEN", "svc/bot:s3cret", 1);
  fake.on("POST", "/api/service-accounts/token", Reply::text("<html>proxy</html>", 200, "text/html"));
  Session h("", fake.url());
  try {
    h.get("/api/x");
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(std::string(e.what()).rfind("cannot reach " + fake.url() + ": JSONDecodeError: ", 0),
              0u)
        << e.what();
  }

  setenv("ZARN_TOKEN", "svc/bot:wrong", 1);
  fake.on("POST", "/api/service-accounts/token", Reply::json({{"detail", "no"}}, 401));
  Session u("", fake.url());
  try {
    u.get("/api/x");
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).rfind("the service account 'svc/bot' was refused (401) — ", 0), 0u);
  }
}

TEST_F(SessionTest, QueryAndBodies) {
  setenv("ZARN_TOKEN", "tok", 1);
  fake.on("POST", "/api/p", Reply::json(Json::object()));
  fake.on("DELETE", "/api/p", Reply::empty(204));
  fake.on("GET", "/api/p", Reply::json(Json::object()));
  Session s("", fake.url());
  s.post("/api/p");
  EXPECT_EQ(fake.last("POST", "/api/p").body, "{}");
  s.del("/api/p");
  EXPECT_EQ(fake.last("DELETE", "/api/p").body, "");
  s.get("/api/p", Req{.params = {{"q", ""}, {"limit", 0}, {"tags", Json::array()}, {"k", nullptr}}});
  auto got = fake.last("GET", "/api/p");
  ASSERT_EQ(got.query.size(), 1u);
  EXPECT_EQ(got.query[0], std::make_pair(std::string("limit"), std::string("0")));
  s.get("/api/p", Req{.params = {{"tag", {"a", "b"}}}});
  EXPECT_EQ(fake.last("GET", "/api/p").query.size(), 2u);
}

TEST_F(SessionTest, NoCredentialAndUnreachable) {
  Session s("", fake.url());
  try {
    s.get("/api/x");
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(std::string(e.what()), "not logged in to 'oskavel' (" + fake.url() +
                                         ") — run `zarn login`, or set ZARN_TOKEN");
  }
  Session dead("", "http://127.0.0.1:1");
  try {
    dead.get("/api/x", Req{.auth = false});
    ADD_FAILURE();
  } catch (const CliError& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(std::string(e.what()).rfind("cannot reach http://127.0.0.1:1: ConnectError: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace zarn::cli
