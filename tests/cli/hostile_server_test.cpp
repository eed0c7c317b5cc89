// The built binary against servers that fail, stall, lie or try to move the credential
// elsewhere: every case ends with a clean message and status, and no credential leaves
// for another host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/raw_server.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Searching backwards from position 0 can match only at index 0, so this never scans the rest of
// the text. An empty prefix matches anything, so a case that expects no particular error text
// passes this check.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Builds the status line and headers with the blank line that ends them. Each header passed in
// must carry its own CRLF, because "Connection: close" is appended directly after it.
std::string http_head(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

// One valid reply, shared by the raw server cases, which cut it short or slow it down, and by the
// TLS server, which sends it whole.
const std::string AGENTS = R"({"agents": [{"key": "triage", "label": "Triage", "stage": "live"}]})";

// A behaviour of the raw server, and what `zarn --timeout 1 agents list` must end with.
struct RawCase {
  const char* name;
  // Runs on the accepted socket in place of a real HTTP server, so it can break the protocol at
  // any byte.
  RawServer::Behaviour behaviour;
  int status;
  std::string err;       // standard error's start, after "{url}" is replaced by the server's URL
  std::string out = "";  // a text -o json output holds
};

// Replaces every occurrence in place. The search resumes after the inserted text, so a replacement
// that contains the searched text is not expanded again. The searched text must not be empty, or
// the loop would match forever.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Each case gets its own raw server and its own home, and runs the same command with a one second
// timeout. The expected error depends on where the reply breaks: before any byte, inside the body,
// past the size limit or in the headers.
TEST(HostileServer, RepliesNoServerShouldSend) {
  const RawCase cases[] = {
      {.name = "accepts and never answers",
       .behaviour =
           [](int fd, const std::string&) {
             char c;
             ::recv(fd, &c, 1, 0);  // until the client gives up or the server stops
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: ReadTimeout: "},
      {.name = "body cut short",
       .behaviour =
           [](int fd, const std::string&) {
             // Declares 200 bytes but sends 20, then ends, so the client sees the connection close
             // with 180 bytes still owed.
             RawServer::send_all(fd, http_head("200 OK",
                                               "Content-Type: application/json\r\n"
                                               "Content-Length: 200\r\n") +
                                         AGENTS.substr(0, 20));
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: RemoteProtocolError: "},
      {.name = "chunked body cut inside a chunk",
       .behaviour =
           [](int fd, const std::string&) {
             // The chunk size is hexadecimal: 40 promises 64 bytes and only 10 follow, with no
             // closing chunk.
             RawServer::send_all(fd, http_head("200 OK",
                                               "Content-Type: application/json\r\n"
                                               "Transfer-Encoding: chunked\r\n") +
                                         "40\r\n" + AGENTS.substr(0, 10));
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: RemoteProtocolError: "},
      {.name = "drip-fed: each byte inside the read limit, the whole reply past it",
       .behaviour =
           [](int fd, const std::string&) {
             // The declared length is the real one, so this reply is valid and only its pace is
             // unusual.
             std::string reply =
                 http_head("200 OK", "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(AGENTS.size()) + "\r\n") +
                 AGENTS;
             for (char c : reply) {
               if (!RawServer::send_all(fd, std::string(1, c))) return;
               // The reply is 157 bytes, so 15 ms after each makes over 2.3 seconds in total. That
               // is past the one second timeout, while each single wait stays far below it;
               // success shows the limit applies to each read and not to the whole reply.
               std::this_thread::sleep_for(15ms);
             }
           },
       .status = 0,
       .err = "",
       .out = "triage"},
      {.name = "a body past 64 MiB, length declared",
       .behaviour =
           [](int fd, const std::string&) {
             // 104857600 bytes is 100 MiB, so the declared length alone is already past the limit.
             if (!RawServer::send_all(fd, http_head("200 OK",
                                                    "Content-Type: application/json\r\n"
                                                    "Content-Length: 104857600\r\n")))
               return;
             std::string mib(1 << 20, ' ');
             // Sends up to the declared 100 MiB and stops early once a send fails, which is how
             // the client hanging up shows here.
             for (int i = 0; i < 100 && RawServer::send_all(fd, mib); ++i) {
             }
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: ResponseTooLarge: "},
      {.name = "a body past 64 MiB, chunked",
       .behaviour =
           [](int fd, const std::string&) {
             if (!RawServer::send_all(fd, http_head("200 OK",
                                                    "Content-Type: application/json\r\n"
                                                    "Transfer-Encoding: chunked\r\n")))
               return;
             // Hexadecimal 100000 is 1048576, the same 1 MiB as the spaces that follow. No total
             // length is announced, so the client can find the excess only by counting what
             // arrives.
             std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
             for (int i = 0; i < 100 && RawServer::send_all(fd, chunk); ++i) {
             }
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: ResponseTooLarge: "},
      {.name = "headers never end",
       .behaviour =
           [](int fd, const std::string&) {
             if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\n")) return;
             // Each line is 1009 bytes, so 4096 of them come to about 4 MB of headers. The blank
             // line that would end them is never sent.
             std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
             for (int i = 0; i < 4096 && RawServer::send_all(fd, line); ++i) {
             }
           },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: "},
      {.name = "not HTTP at all",
       .behaviour = [](int fd,
                       const std::string&) { RawServer::send_all(fd, "SSH-2.0-OpenSSH_9.2\r\n"); },
       .status = 1,
       .err = "zarn: error: cannot reach {url}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that every case starts with a new server and no connection left
    // from the one before.
    RawServer server(c.behaviour);
    CliEnv env;
    env.point_at(server.url(), "tok");
    RunResult r = env.run({"--timeout", "1", "agents", "list", "-o", "json"});
    std::string err = c.err;
    // The server's URL is known only once it is running, so the placeholder is filled in here and
    // not in the table.
    replace_all(err, "{url}", server.url());
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_TRUE(starts_with(r.err, err)) << r;
    if (c.out.empty()) {
      // A failed command must leave standard output empty, so a script reading the JSON never
      // receives part of a reply.
      EXPECT_EQ(r.out, "") << r;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r;
    }
    EXPECT_EQ(r.err.find("tok"), std::string::npos) << "the credential shows: " << r;
    if (c.status != 0) {
      // One line, no traceback, the kind and the reason only.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r;
    }
  }
}

// Keeps the URL in a variable because the message must name the very address that was tried.
TEST(HostileServer, ConnectionRefused) {
  CliEnv env;
  std::string url = unreachable_url();
  env.point_at(url, "tok");
  RunResult r = env.run({"agents", "list"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(starts_with(r.err, "zarn: error: cannot reach " + url + ": ConnectError: ")) << r;
  EXPECT_EQ(r.out, "");
}

// A server that answers, but with bodies a client must not trust.
TEST(HostileServer, SuccessBodiesThatAreNoGoodJson) {
  // One server serves all three bodies in turn. Setting the route again has to replace the earlier
  // reply, so each run must come after its own body is set and before the next.
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");

  fake.on("GET", "/api/agents",
          Reply::text("<html><body>maintenance</body></html>", 200, "text/html"));
  RunResult html = env.run({"agents", "list"});
  EXPECT_EQ(html.status, 1) << html;
  EXPECT_TRUE(starts_with(html.err, "zarn: error: JSONDecodeError: ")) << html;
  EXPECT_NE(html.err.find("(ZARN_DEBUG=1 for a traceback)"), std::string::npos) << html;
  EXPECT_EQ(html.out, "");

  // Invalid UTF-8 inside strings is replaced, never fatal and never passed through raw.
  fake.on("GET", "/api/agents",
          Reply::text("{\"agents\": [{\"key\": \"tri\xff"
                      "age\", \"stage\": \"li\xc3ve\"}]}",
                      200, "application/json"));
  RunResult table = env.run({"agents", "list"});
  EXPECT_EQ(table.status, 0) << table;
  // The bytes EF BF BD are U+FFFD in UTF-8, one for each bad byte. The literal is split before
  // "age" because a hex escape would otherwise take the "a" as another digit.
  EXPECT_NE(table.out.find("tri\xef\xbf\xbd"
                           "age  -     li\xef\xbf\xbdve"),
            std::string::npos)
      << table;
  RunResult json = env.run({"agents", "list", "-o", "json"});
  EXPECT_EQ(json.status, 0) << json;
  // The JSON output holds the same character as an ASCII escape, so the text searched for has a
  // backslash followed by ufffd.
  EXPECT_NE(json.out.find("\"key\": \"tri\\ufffdage\""), std::string::npos) << json;

  // Nesting past the reader's bound is a failure, not a stack overflow.
  fake.on("GET", "/api/agents",
          Reply::text("{\"agents\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
                      200, "application/json"));
  // The body is well formed, with 100000 arrays opened and closed, so depth is the only reason to
  // refuse it.
  RunResult deep = env.run({"agents", "list"});
  EXPECT_EQ(deep.status, 1) << deep;
  EXPECT_TRUE(starts_with(deep.err, "zarn: error: JSONDecodeError: ")) << deep;
}

// The second server answers any method and path with a recognisable agent, so a followed redirect
// would succeed and be noticed. The 303 body is a valid agent list as well, to show that a
// redirect's own body is not printed as data.
TEST(HostileServer, RedirectIsNotFollowedAndTheTokenStaysHome) {
  FakeInstance elsewhere;
  elsewhere.on("*", "/**", Reply::json({{"agents", {{{"key", "stolen"}}}}}));
  FakeInstance fake;
  // A redirect is no answer, whatever its body: neither followed nor read as the data.
  const struct {
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {.status = 301, .body = "", .content_type = "text/plain"},
      {.status = 302, .body = "<a href=\"/x\">Found</a>", .content_type = "text/html"},
      {.status = 303,
       .body = R"({"agents": [{"key": "decoy"}]})",
       .content_type = "application/json"},
      {.status = 307, .body = "", .content_type = "text/plain"},
      {.status = 308, .body = R"({"detail": "moved"})", .content_type = "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Reply moved = Reply::text(c.body, c.status, c.content_type);
    moved.headers = {{"Location", elsewhere.url() + "/api/agents"}};
    fake.on("GET", "/api/agents", moved);
    // Forgets the previous case's request, so the count of one below belongs to this case alone.
    fake.clear_received();
    CliEnv env;
    env.point_at(fake.url(), "tok");
    RunResult r = env.run({"agents", "list", "-o", "json"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(
        starts_with(r.err, "zarn: error: /api/agents failed (" + std::to_string(c.status) + "): "))
        << r;
    EXPECT_EQ(r.out, "") << r;
    // This server's record is never cleared, so zero here covers every case so far. With no
    // request received at all, the token cannot have reached it either.
    EXPECT_EQ(elsewhere.received().size(), 0u) << "the redirect was followed";
    EXPECT_EQ(fake.count("GET", "/api/agents"), 1u);
  }
}

// An HTTPS instance with a certificate authority made for the test.
class Tls : public ::testing::Test {
 protected:
  // Makes two certificates: server.pem, signed by the test CA and valid for localhost only, and
  // self.pem, which signs itself and names both localhost and 127.0.0.1. A skip or a failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed: no test CA";
    // A CA, and a server certificate it signs for the name localhost only.
    std::string d = dir.path();
    std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=zarn-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile ext -out server.pem && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout self.key -out self.pem";
    // The parentheses make the redirection cover the whole chain of commands, and the && links let
    // any failing step fail the setup.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  // Stops every server before joining, since each thread returns only when its server stops
  // listening. The threads use plain pointers to the servers, so they must end before the
  // fixture's fields are destroyed.
  void TearDown() override {
    for (auto& s : servers) s->stop();
    for (auto& t : threads) t.join();
  }
  // Serves GET /api/agents over TLS with this certificate; gives the port.
  int serve(const std::string& cert, const std::string& key) {
    auto server = std::make_unique<httplib::SSLServer>((dir / cert).c_str(), (dir / key).c_str());
    EXPECT_TRUE(server->is_valid());
    // Runs on the server's own threads, so the list of received credentials is changed only under
    // the lock.
    server->Get("/api/agents", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auth.push_back(req.get_header_value("Authorization"));
      res.set_content(AGENTS, "application/json");
    });
    int port = server->bind_to_any_port("127.0.0.1");
    // Taken before the move below: ownership passes to the vector, but the server object itself
    // stays at the same address for the thread.
    httplib::SSLServer* s = server.get();
    threads.emplace_back([s] { s->listen_after_bind(); });
    // Bound and listening already: a connection waits in the backlog until accepted.
    servers.push_back(std::move(server));
    return port;
  }
  RunResult list(const std::string& url, const std::map<std::string, std::string>& extra) {
    CliEnv env;
    env.point_at(url, "tok");
    return env.run_with_env({"agents", "list"}, extra);
  }
  TempDir dir;
  // Guards auth, which the server threads append to while the test reads it.
  std::mutex mu;
  std::vector<std::string> auth;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers;
  std::vector<std::thread> threads;
};

// The cases vary the issuer and the name separately. The self-signed server is first reached at an
// address its certificate names, so only its issuer can be refused; the last case trusts the
// issuer, so only the name can be wrong.
TEST_F(Tls, CertificatesAreVerified) {
  int signed_port = serve("server.pem", "server.key");
  int self_port = serve("self.pem", "self.key");
  std::string by_name = "https://localhost:" + std::to_string(signed_port);
  const std::string ca = dir / "ca.pem";
  const std::string other_ca = dir / "self.pem";
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    int status;
  } cases[] = {
      {.name = "the test CA given", .url = by_name, .env = {{"SSL_CERT_FILE", ca}}, .status = 0},
      {.name = "the system's authorities only",
       .url = by_name,
       .env = {{"SSL_CERT_FILE", UNSET}, {"SSL_CERT_DIR", UNSET}},
       .status = 1},
      {.name = "another authority given",
       .url = by_name,
       .env = {{"SSL_CERT_FILE", other_ca}},
       .status = 1},
      {.name = "a self-signed certificate, its own file not given",
       .url = "https://127.0.0.1:" + std::to_string(self_port),
       .env = {{"SSL_CERT_FILE", ca}},
       .status = 1},
      {.name = "a self-signed certificate trusted as its own authority",
       .url = "https://localhost:" + std::to_string(self_port),
       .env = {{"SSL_CERT_FILE", other_ca}},
       .status = 0},
      {.name = "an address the certificate does not name",
       .url = "https://127.0.0.1:" + std::to_string(signed_port),
       .env = {{"SSL_CERT_FILE", ca}},
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before;
    {
      // The lock must be released before the command runs, because the handler needs it to answer
      // that very request.
      std::lock_guard<std::mutex> lock(mu);
      before = auth.size();
    }
    RunResult r = list(c.url, c.env);
    EXPECT_EQ(r.status, c.status) << r;
    std::lock_guard<std::mutex> lock(mu);
    if (c.status == 0) {
      EXPECT_NE(r.out.find("triage"), std::string::npos) << r;
      // Fatal, so the next line never reads the last element of an empty list.
      ASSERT_EQ(auth.size(), before + 1);
      EXPECT_EQ(auth.back(), "Bearer tok");
    } else {
      EXPECT_TRUE(starts_with(r.err, "zarn: error: cannot reach " + c.url + ": TLSError: ")) << r;
      // Verification fails during the handshake, before any HTTP request is sent, so an unchanged
      // count means the token was not handed over.
      EXPECT_EQ(auth.size(), before) << "a request reached a server that was not verified";
    }
  }
}

}  // namespace
}  // namespace zarn::testing
