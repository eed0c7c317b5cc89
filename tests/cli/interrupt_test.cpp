// Ctrl-C while a command waits on the network: it ends with "zarn: interrupted" and 130,
// prints no result and leaves no file, whole or partial.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <functional>
#include <memory>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/raw_server.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// A server whose POST to an archive sends its headers and the start of a large body, then
// nothing more; anything else is not found.
std::unique_ptr<RawServer> stalled_archive() {
  return std::make_unique<RawServer>([](int fd, const std::string& head) {
    if (head.rfind("POST /api/archive/", 0) != 0) {
      std::string body = R"({"detail":"Not Found"})";
      RawServer::send_all(fd,
                          "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    RawServer::send_all(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100000\r\n\r\n"
                        R"({"mode": "sealed", "events": [{"a": 1}, )");
    char c;
    ::recv(fd, &c, 1, 0);  // until the client goes or the server stops
  });
}

TEST(Interrupt, CtrlCWhileARequestIsInFlight) {
  FakeInstance fake;
  fake.on("GET", "/api/agents", Reply::json({{"agents", {{{"key", "triage"}}}}}));
  Reply slow = Reply::json({{"ok", true}});
  slow.delay_ms = 20000;
  fake.on("GET", "/api/agents/triage/runtime", slow);
  std::unique_ptr<RawServer> archive = stalled_archive();

  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    std::string expect;  // the request log line after which Ctrl-C comes
  } cases[] = {
      {.name = "no answer yet",
       .url = fake.url(),
       .args = {"-v", "agents", "get", "triage"},
       .expect = "/api/agents -> 200"},
      {.name = "the answer's body still arriving, for a file",
       .url = archive->url(),
       .args = {"-v", "archive", "open", "mtg_1", "--approval", "apr_7", "--out", "ev.jsonl"},
       .expect = "/open -> 200"},
      {.name = "the answer's body still arriving, for standard output",
       .url = archive->url(),
       .args = {"-v", "archive", "open", "mtg_1", "--approval", "apr_7"},
       .expect = "/open -> 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliEnv env;
    env.point_at(c.url, "tok");
    RunResult r = env.run_steps(c.args, {{c.expect, "", SIGINT}});
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_NE(r.err.find("zarn: interrupted\n"), std::string::npos) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_FALSE(r.timed_out) << r;
    // Nothing in home but the state directory's own files.
    for (const auto& f : env.list()) EXPECT_EQ(f.rfind(".zarn/", 0), 0u) << f << " was left behind";
  }
}

}  // namespace
}  // namespace zarn::testing
