// The test bench itself: the fake instance and the process runner every CLI test uses.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/http.hpp"
#include "support/testbench.hpp"

namespace zarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using Json = nlohmann::ordered_json;

// ---- a raw HTTP client, so the bytes on the wire are exactly the test's -----------------

class Conn {
 public:
  // A failed socket or connect is kept in ok_ instead of thrown, so a test can also assert that a
  // connection is refused.
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void send_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error; without it SIGPIPE would end the whole test program. An error
      // just returns, and the caller notices through the missing answer.
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += n;
    }
  }
  // Reads until `needle` has arrived (true) or the peer closes / 10 s pass (false).
  bool read_until(const std::string& needle) {
    for (int waited = 0; data_.find(needle) == std::string::npos;) {
      if (!read_some(100)) {
        // Only calls that bring no data add to the count, so this limits the total quiet time, not
        // the length of a stream that keeps delivering.
        if (closed_ || (waited += 100) >= 10000) return false;
      }
    }
    return true;
  }
  // Reads to the peer's close (bounded).
  std::string read_all() {
    // On reaching the limit it still returns what has arrived; closed() tells the two endings
    // apart.
    for (int waited = 0; !closed_ && waited < 10000;) {
      if (!read_some(100)) waited += 100;
    }
    return data_;
  }
  const std::string& data() const { return data_; }
  bool closed() const { return closed_; }

 private:
  // Returns false both for a quiet interval and for a closed or failed connection. The callers'
  // loops look at closed_ to know which it was.
  bool read_some(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    data_.append(buf, n);
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string data_;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char above 0x7F has to pass through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the chunk payloads up to the zero-length chunk or the end of the input. For
// "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the payload is the 5 bytes from 3, and
// the next size is read at 1 + 2 + 5 + 2 = 10, where 0 stops the loop. A body cut off before its
// last chunk gives the same text, so this cannot show an aborted stream.
std::string dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

Response parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  // Without a complete header block the status stays 0, which no expected status equals.
  if (end == std::string::npos) return r;
  // For "HTTP/1.1 201 Created" this reads from the character after the first space, and atoi stops
  // at the next one.
  r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t at = raw.find("\r\n") + 2;
  // end is also where the last header's own line end starts, so that header is still read and at
  // then becomes end + 2, which leaves the loop.
  while (at < end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    // A name that occurs twice in the answer keeps its last value.
    r.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  if (lower(r.headers["transfer-encoding"]) == "chunked") r.body = dechunk(r.body);
  return r;
}

// One request on a fresh connection, closed after the answer.
Response call(const FakeInstance& fake, const std::string& method, const std::string& target,
              const std::string& body = "", const std::string& extra_headers = "") {
  Conn c(fake.port());
  EXPECT_TRUE(c.ok());
  // Connection: close makes the server's close mark the end of the answer. On a connection kept
  // open, read_all would sit out its whole time limit.
  c.send_all(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
             extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return parse(c.read_all());
}

// ---- the fake instance ------------------------------------------------------------------

TEST(FakeInstance, RecordsWhatArrived) {
  FakeInstance fake;
  fake.on("POST", "/api/agents", Reply::json({{"ok", true}}, 201));
  auto res = call(fake, "POST", "/api/agents?b=2&a=x+y%2Fz&a=3&flag", R"({"name":"triage","n":1})",
                  "Content-Type: application/json\r\nAuthorization: Bearer tok\r\n"
                  "X-Twice: one\r\nX-Twice: two\r\n");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(Json::parse(res.body), Json({{"ok", true}}));
  EXPECT_EQ(res.headers["content-type"], "application/json");

  auto all = fake.received();
  ASSERT_EQ(all.size(), 1u);
  const Received& r = all[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/agents");
  // The query is kept as a list, because a map would lose both the order and the second "a". The
  // plus becomes a space, %2F a slash, and a bare name gets an empty value.
  EXPECT_THAT(r.query,
              ElementsAre(Pair("b", "2"), Pair("a", "x y/z"), Pair("a", "3"), Pair("flag", "")));
  // For a repeated name, param gives the first value and params gives them all in order.
  EXPECT_EQ(r.param("a"), "x y/z");
  EXPECT_THAT(r.params("a"), ElementsAre("x y/z", "3"));
  EXPECT_EQ(r.param("missing"), "");
  // The lookup ignores case, while the headers map itself is keyed by lower-case names.
  EXPECT_EQ(r.header("AUTHORIZATION"), "Bearer tok");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(r.header("x-twice"), "one, two");
  EXPECT_TRUE(r.has_header("Content-Type"));
  // The client sent no such header, so the record must not contain one that the server side added.
  EXPECT_FALSE(r.has_header("remote_addr"));
  EXPECT_EQ(r.header("absent"), "");
  Json body = r.json();
  EXPECT_EQ(body.dump(), R"({"name":"triage","n":1})");  // key order as sent
}

TEST(FakeInstance, DecodesFormBodiesAndRefusesNonJsonAsJson) {
  FakeInstance fake;
  // No route is registered here, so the answer is of no interest; the request is recorded all the
  // same.
  call(fake, "POST", "/oauth/token",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=a+b&"
       "client_id=zarn-cli",
       "Content-Type: application/x-www-form-urlencoded\r\n");
  Received r = fake.last("POST", "/oauth/token");
  auto form = r.form();
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(form["device_code"], "a b");
  EXPECT_EQ(form["client_id"], "zarn-cli");
  EXPECT_EQ(form.size(), 3u);
  // The body is form text, so reading it as JSON has to throw instead of returning an empty value.
  EXPECT_THROW(r.json(), nlohmann::json::parse_error);
}

TEST(FakeInstance, KeepsThePathAsSent) {
  FakeInstance fake;
  // The star covers a single segment. If %2F were decoded before matching, "a/b c" would be two
  // segments and the route would not match.
  fake.on("GET", "/api/agents/*", Reply::json({{"one", "segment"}}));
  auto res = call(fake, "GET", "/api/agents/a%2Fb%20c");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fake.last("GET", "/api/agents/*").path, "/api/agents/a%2Fb%20c");
}

// One row pairs a route's patterns with a request's method and path, and says whether they belong
// together.
struct MatchCase {
  const char* method_pattern;
  const char* path_pattern;
  const char* method;
  const char* path;
  bool match;
};

TEST(FakeInstance, RoutePatterns) {
  const MatchCase cases[] = {
      {"GET", "/api/agents", "GET", "/api/agents", true},
      {"get", "/api/agents", "GET", "/api/agents", true},
      {"GET", "/api/agents", "POST", "/api/agents", false},
      {"GET", "/api/agents", "GET", "/api/agents/", false},
      {"GET", "/api/agents", "GET", "/api/agent", false},
      {"*", "/api/agents", "DELETE", "/api/agents", true},
      {"GET", "/api/agents/*", "GET", "/api/agents/x", true},
      {"GET", "/api/agents/*", "GET", "/api/agents/", true},  // an empty segment is one
      {"GET", "/api/agents/*", "GET", "/api/agents", false},
      {"GET", "/api/agents/*", "GET", "/api/agents/x/y", false},
      {"GET", "/api/*/runs/*", "GET", "/api/a/runs/b", true},
      {"GET", "/api/*/runs/*", "GET", "/api/a/jobs/b", false},
      {"GET", "/api/**", "GET", "/api/a", true},
      {"GET", "/api/**", "GET", "/api/a/b/c", true},
      {"GET", "/api/**", "GET", "/api", false},
      {"GET", "/api/**", "GET", "/apix/a", false},
      {"GET", "/**", "GET", "/", true},
      {"GET", "/api/*/files/**", "GET", "/api/k/files/a/b.txt", true},
      {"GET", "/api/*/files/**", "GET", "/api/k/other/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_matches(c.method_pattern, c.path_pattern, c.method, c.path), c.match)
        << c.method_pattern << " " << c.path_pattern << " vs " << c.method << " " << c.path;
  }
}

TEST(FakeInstance, TheMostSpecificRouteAnswers) {
  FakeInstance fake;
  // Registered from the most specific to the least: order must not matter.
  fake.on("GET", "/api/agents/triage", Reply::text("literal"));
  fake.on("GET", "/api/agents/*", Reply::text("star"));
  fake.on("GET", "/api/**", Reply::text("tail"));
  fake.on("*", "/**", Reply::text("anything"));
  EXPECT_EQ(call(fake, "GET", "/api/agents/triage").body, "literal");
  EXPECT_EQ(call(fake, "GET", "/api/agents/other").body, "star");
  EXPECT_EQ(call(fake, "GET", "/api/agents/other/runs").body, "tail");
  // PATCH fits none of the GET routes, so the route for any method answers.
  EXPECT_EQ(call(fake, "PATCH", "/elsewhere", "{}").body, "anything");

  // The same method and path again replaces the route; another method does not.
  fake.on("GET", "/api/agents/*", Reply::text("star again"));
  fake.on("POST", "/api/agents/*", Reply::text("post"));
  EXPECT_EQ(call(fake, "GET", "/api/agents/other").body, "star again");
  EXPECT_EQ(call(fake, "POST", "/api/agents/other", "{}").body, "post");

  // Only the literal route goes away. The request then falls to the star route, whose reply was
  // replaced above.
  fake.off("GET", "/api/agents/triage");
  EXPECT_EQ(call(fake, "GET", "/api/agents/triage").body, "star again");
}

TEST(FakeInstance, HandlersSeeTheRequest) {
  FakeInstance fake;
  // The handler runs when the request comes in, so the reply can be built from its body and query.
  fake.on("POST", "/api/echo", [](const Received& r) {
    Reply out = Reply::json({{"got", r.json()["name"]}, {"q", r.param("q")}}, 202);
    out.headers.push_back({"X-Request-Id", "r-1"});
    return out;
  });
  auto res = call(fake, "POST", "/api/echo?q=1", R"({"name":"n"})");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(Json::parse(res.body), Json({{"got", "n"}, {"q", "1"}}));
  EXPECT_EQ(res.headers["x-request-id"], "r-1");
}

TEST(FakeInstance, ScriptsAdvanceAndTheLastRepeats) {
  FakeInstance fake;
  fake.script("POST", "/token",
              {Reply::json({{"error", "authorization_pending"}}, 400),
               Reply::json({{"error", "slow_down"}}, 400), Reply::json({{"access_token", "t"}})});
  std::vector<std::string> bodies;
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) {
    auto res = call(fake, "POST", "/token", "");
    statuses.push_back(res.status);
    // Each scripted reply has a single member, named either "error" or "access_token", so taking
    // the first value works for both.
    bodies.push_back(Json::parse(res.body).begin().value());
  }
  // Three replies serve five calls: the first two are used once, and the third answers calls 3 to
  // 5.
  EXPECT_THAT(statuses, ElementsAre(400, 400, 200, 200, 200));
  EXPECT_THAT(bodies, ElementsAre("authorization_pending", "slow_down", "t", "t", "t"));
  EXPECT_EQ(fake.count("POST", "/token"), 5u);
}

TEST(FakeInstance, UnmatchedIs404AndRecorded) {
  FakeInstance fake;
  fake.on("GET", "/api/agents", Reply::json(Json::array()));
  auto res = call(fake, "DELETE", "/api/nothing/here");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Json::parse(res.body), Json({{"detail", "Not Found"}}));
  EXPECT_EQ(fake.count("DELETE", "/api/nothing/here"), 1u);
  // The filter uses the route pattern rules, so this counts the whole log and shows that the
  // request was recorded once.
  EXPECT_EQ(fake.count("*", "/**"), 1u);
}

TEST(FakeInstance, RepliesOfEveryShape) {
  FakeInstance fake;
  fake.on("DELETE", "/x", Reply::empty());
  fake.on("GET", "/html", Reply::text("<html>bad gateway</html>", 502, "text/html"));
  // The object given here arrives under a "detail" key, as the check on the parsed body below
  // shows.
  fake.on("GET", "/err", Reply::error(422, {{"message", "bad"}, {"at", "agents[0]"}}));
  fake.openapi({{"openapi", "3.1.0"}, {"paths", {{"/api/agents", {{"get", Json::object()}}}}}});

  auto del = call(fake, "DELETE", "/x");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  auto html = call(fake, "GET", "/html");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.headers["content-type"], "text/html");
  EXPECT_EQ(html.body, "<html>bad gateway</html>");
  auto err = call(fake, "GET", "/err");
  EXPECT_EQ(err.status, 422);
  EXPECT_EQ(Json::parse(err.body)["detail"]["at"], "agents[0]");
  auto doc = call(fake, "GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_TRUE(Json::parse(doc.body)["paths"].contains("/api/agents"));
}

TEST(FakeInstance, FiltersAndClearsTheLog) {
  FakeInstance fake;
  call(fake, "GET", "/api/agents/a");
  call(fake, "POST", "/api/agents/b/playground", "{}");
  call(fake, "GET", "/api/agents/c");
  // The POST path has one segment more, so the single star leaves it out and only the double star
  // below counts it.
  EXPECT_EQ(fake.count("GET", "/api/agents/*"), 2u);
  EXPECT_EQ(fake.count("*", "/api/agents/**"), 3u);
  auto gets = fake.received("GET", "/api/agents/*");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].path, "/api/agents/a");
  EXPECT_EQ(gets[1].path, "/api/agents/c");
  EXPECT_EQ(fake.last("GET", "/api/agents/*").path, "/api/agents/c");
  fake.clear_received();
  EXPECT_TRUE(fake.received().empty());
  // With nothing left to return, last throws, so a test cannot go on with an empty record.
  EXPECT_THROW(fake.last("GET", "/api/agents/*"), std::runtime_error);
}

TEST(FakeInstance, StreamsEventsOneByOne) {
  FakeInstance fake;
  // Each chunk after the first is released only once the client has seen the one
  // before; a server that held chunks back would stall here and fail.
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  bool starved = false;
  // Holds up the server's side until the client has reported n chunks. After 10 seconds it gives
  // up and sets starved, so a server that buffers makes the test fail, not hang.
  auto wait_seen = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen >= n; })) starved = true;
  };
  std::vector<std::string> later = {Reply::event("delta", {{"text", "lo"}}),
                                    Reply::event("done", {{"turn", {{"answer", "hello"}}}})};
  Reply r = Reply::stream({Reply::event("delta", {{"text", "hel"}})});
  size_t next = 0;
  // The first chunk is already in the reply, and this supplies the rest. With next at 0 it waits
  // for seen to reach 1 and gives "lo"; with next at 1 it waits for 2 and gives "done"; with next
  // at 2 it returns false, which ends the stream.
  r.sse_source = [&](std::string& chunk) {
    if (next >= later.size()) return false;
    wait_seen(static_cast<int>(next) + 1);
    chunk = later[next++];
    return true;
  };
  fake.on("POST", "/api/agents/*/playground/stream", r);

  // A raw connection is needed because call returns only after the close, too late to acknowledge
  // chunks one by one.
  Conn c(fake.port());
  ASSERT_TRUE(c.ok());
  std::string body = R"({"message":"hi"})";
  c.send_all(
      "POST /api/agents/triage/playground/stream HTTP/1.1\r\nHost: x\r\n"
      "Accept: text/event-stream\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // Each mark is text from one chunk. With its quotes, "lo" cannot be found inside "hello".
  const char* marks[] = {"\"hel\"", "\"lo\"", "\"answer\""};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.read_until(marks[i])) << "chunk " << i << " never came: " << c.data();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Raised only after the chunk has been read, and under the lock the waiting side uses, so
      // the wake-up cannot be missed.
      seen = i + 1;
    }
    cv.notify_all();
  }
  // read_all returns everything since the connection opened, including what read_until already
  // took in, so the headers are still there to parse.
  Response res = parse(c.read_all());
  EXPECT_FALSE(starved);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["content-type"], "text/event-stream");
  EXPECT_EQ(res.body,
            "event: delta\ndata: {\"text\":\"hel\"}\n\n"
            "event: delta\ndata: {\"text\":\"lo\"}\n\n"
            "event: done\ndata: {\"turn\":{\"answer\":\"hello\"}}\n\n");
  EXPECT_EQ(fake.last("POST", "/api/agents/*/playground/stream").json()["message"], "hi");
}

TEST(FakeInstance, StreamWithGapsAndAnAbortedStream) {
  FakeInstance fake;
  fake.on("GET", "/s", Reply::stream({"a\n\n", "b\n\n", "c\n\n"}, 5));
  Reply broken = Reply::stream({"event: delta\ndata: {}\n\n"});
  broken.sse_abort = true;
  fake.on("GET", "/broken", broken);

  auto ok = call(fake, "GET", "/s");
  EXPECT_EQ(ok.body, "a\n\nb\n\nc\n\n");

  // The raw bytes are needed here: call would de-chunk the body, and that hides whether the last
  // chunk came.
  Conn c(fake.port());
  c.send_all("GET /broken HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = c.read_all();
  EXPECT_THAT(raw, HasSubstr("event: delta"));
  // A clean end of a chunked body is the zero-length chunk; an abort never sends it.
  EXPECT_THAT(raw, Not(HasSubstr("\r\n0\r\n\r\n")));
  // Shows that read_all ended because the server closed, not because its time ran out.
  EXPECT_TRUE(c.closed());
}

// The client the program uses (libcurl) sees each event before the server makes the next.
TEST(FakeInstance, StreamsReachTheProgramsHttpClient) {
  FakeInstance fake;
  std::mutex mu;
  std::condition_variable cv;
  int lines_seen = 0;
  bool starved = false;
  int made = 0;
  Reply r = Reply::stream({});
  // Before event number made is produced, the client must have counted 2 * made lines: 0 for the
  // first event, 2 for the second, 4 for the third. At made == 3 the stream ends.
  r.sse_source = [&](std::string& chunk) {
    if (made == 3) return false;
    std::unique_lock<std::mutex> lock(mu);
    // Each event is two lines (data and the blank one).
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines_seen >= 2 * made; })) {
      starved = true;
    }
    chunk = Reply::event("delta", {{"text", std::to_string(made++)}});
    return true;
  };
  fake.on("POST", "/api/agents/*/playground/stream", r);
  Reply cut = Reply::stream({"event: delta\n", "data: {}\n\n"});
  // Both lines of the event and its blank line are sent before the cut, so the client has to
  // notice the missing end of the body, not a broken event.
  cut.sse_abort = true;
  fake.on("POST", "/cut", cut);

  support::HttpClient http(fake.url(), 10);
  support::HttpRequest req;
  req.method = "POST";
  req.path = "/api/agents/triage/playground/stream";
  req.body = R"({"message":"hi"})";
  req.content_type = "application/json";
  req.headers = {{"Accept", "text/event-stream"}};
  std::vector<std::string> lines;
  auto res = http.stream(
      req,
      [&](std::string_view line) {
        lines.emplace_back(line);
        {
          std::lock_guard<std::mutex> lock(mu);
          // The event line is left out of the count, so an event adds two: its data line and its
          // blank line. Nobody needs waking, as the count has not changed.
          if (!line.empty() && line.substr(0, 5) == "event") return true;
          ++lines_seen;
        }
        cv.notify_all();
        return true;
      },
      5, 10);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(starved);
  // Lines arrive without their line ends, and the blank line that closes an event is passed on as
  // an empty string.
  EXPECT_THAT(lines, ElementsAre("event: delta", "data: {\"text\":\"0\"}", "", "event: delta",
                                 "data: {\"text\":\"1\"}", "", "event: delta",
                                 "data: {\"text\":\"2\"}", ""));
  EXPECT_EQ(fake.last("POST", "/api/agents/*/playground/stream").header("accept"),
            "text/event-stream");

  req.path = "/cut";
  // A cut stream must raise an error; a normal return would let a caller take a partial answer for
  // a whole one.
  EXPECT_THROW(http.stream(
                   req, [](std::string_view) { return true; }, 5, 10),
               support::TransportError);
}

TEST(FakeInstance, RecordsConcurrentRequests) {
  FakeInstance fake;
  // inside counts the handlers running at this moment, and most keeps the highest value it ever
  // had.
  std::atomic<int> inside{0}, most{0};
  fake.on("GET", "/c/*/*", [&](const Received&) {
    int now = ++inside;
    int prev = most.load();
    // A plain store could overwrite a higher value set by another thread. When the exchange fails
    // it reloads prev, so the loop ends once most is at least now.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Keeps handlers busy long enough to overlap. If they returned at once, a concurrent server
    // could still show a highest count of 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    return Reply::json({{"ok", true}});
  });
  constexpr int THREADS = 12, EACH = 5;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < THREADS; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared and
    // outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        if (call(fake, "GET", "/c/" + std::to_string(t) + "/" + std::to_string(i)).status == 200) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), THREADS * EACH);
  std::set<std::string> paths;
  for (const auto& r : fake.received()) paths.insert(r.path);
  // 12 threads with 5 requests make 60 different paths. This rules out lost records, and the count
  // on the next line rules out doubled ones.
  EXPECT_EQ(paths.size(), static_cast<size_t>(THREADS * EACH));
  EXPECT_EQ(fake.count("GET", "/c/*/*"), static_cast<size_t>(THREADS * EACH));
  EXPECT_GT(most.load(), 1) << "requests were served one at a time";
}

// ---- the runner -------------------------------------------------------------------------

class Runner : public ::testing::Test {
 protected:
  RunResult sh(const std::string& script, const std::string& input = "") {
    return cli.run_program({"/bin/sh", "-c", script}, input);
  }
  // gtest builds a new fixture for each test, so settings changed on this member do not reach the
  // next test.
  CliEnv cli;
};

TEST_F(Runner, SeparatesStreamsAndStatus) {
  auto r = sh("printf 'to out\\n'; printf 'to err\\n' >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "to out\n");
  EXPECT_EQ(r.err, "to err\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.describe(), HasSubstr("exit status 3"));
}

TEST_F(Runner, ReportsSignalsAs128Plus) {
  struct Case {
    const char* script;
    // $$ is the shell's own process id, so the scripts kill the very program being run. SIGINT is
    // 2, hence 128 + 2 = 130.
    int status;
  } cases[] = {{"exit 0", 0},
               {"exit 7", 7},
               {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL},
               {"kill -INT $$", 130}};
  for (const auto& c : cases) EXPECT_EQ(sh(c.script).status, c.status) << c.script;
}

TEST_F(Runner, FeedsStandardInputAndReadsLargeOutputs) {
  EXPECT_EQ(sh("cat", "line one\nline two").out, "line one\nline two");
  EXPECT_EQ(sh("cat").out, "");  // stdin is closed, not left open
  // Megabytes both ways at once: a runner that wrote all input before reading, or read
  // one stream to its end before the other, would deadlock here.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  // tee copies its input to both outputs, so all three pipes carry 4 MiB at once.
  auto r = sh("tee /dev/stderr", big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), big.size());
  // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print the strings themselves,
  // megabytes of them.
  EXPECT_TRUE(r.out == big);
  EXPECT_TRUE(r.err == big);
}

TEST_F(Runner, BuildsTheEnvironmentFromScratch) {
  // These go into the test process's own environment, to show that a child does not inherit them.
  setenv("ZARN_TOKEN", "leaked", 1);
  setenv("HALVORY_TOKEN", "leaked", 1);
  setenv("NO_COLOR", "1", 1);
  setenv("HTTPS_PROXY", "http://proxy", 1);
  setenv("BROWSER", "firefox", 1);
  cli.env["ZARN_OUTPUT"] = "json";
  cli.env["KEPT"] = "from env";
  RunSpec spec;
  spec.argv = {"env"};
  // The run's own entries win over cli.env, and UNSET removes a variable the bench would otherwise
  // set.
  spec.env = {{"KEPT", "from extra"}, {"LANG", UNSET}};
  auto r = cli.run_program(spec);
  // Cleaned up before the first expectation, so that later tests in this process do not see the
  // values.
  unsetenv("ZARN_TOKEN");
  unsetenv("HALVORY_TOKEN");
  unsetenv("NO_COLOR");
  unsetenv("HTTPS_PROXY");
  unsetenv("BROWSER");
  EXPECT_THAT(r.out, Not(HasSubstr("leaked")));
  EXPECT_THAT(r.out, Not(HasSubstr("NO_COLOR")));
  EXPECT_THAT(r.out, Not(HasSubstr("PROXY")));
  EXPECT_THAT(r.out, Not(HasSubstr("firefox")));
  EXPECT_THAT(r.out, HasSubstr("BROWSER=true\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("LANG=")));
  EXPECT_THAT(r.out, HasSubstr("HOME=" + cli.home + "\n"));
  EXPECT_THAT(r.out, HasSubstr("ZARN_HOME=" + cli.home + "/.zarn\n"));
  EXPECT_THAT(r.out, HasSubstr("TERM=dumb\n"));
  EXPECT_THAT(r.out, HasSubstr("ZARN_OUTPUT=json\n"));
  EXPECT_THAT(r.out, HasSubstr("KEPT=from extra\n"));
  EXPECT_THAT(r.out, HasSubstr("PATH="));

  // LANG is back, since UNSET applied to that one run. The second argument selects the environment
  // for a terminal, which changes TERM from dumb to xterm-256color.
  auto e = cli.child_env({}, false);
  EXPECT_EQ(e.at("LANG"), "C.UTF-8");
  EXPECT_EQ(cli.child_env({}, true).at("TERM"), "xterm-256color");
  EXPECT_EQ(cli.zarn_home, cli.home + "/.zarn");
  // ZARN_HOME is named in the environment, but the directory is not created, so a program starts
  // without it.
  EXPECT_FALSE(cli.exists(".zarn"));

  cli.point_at("http://127.0.0.1:1", "svc/ci:secret");
  EXPECT_EQ(cli.child_env({}, false).at("ZARN_URL"), "http://127.0.0.1:1");
  EXPECT_EQ(cli.child_env({}, false).at("ZARN_TOKEN"), "svc/ci:secret");
}

TEST_F(Runner, RunsInTheHomeWithoutAControllingTerminal) {
  EXPECT_EQ(sh("pwd").out, cli.home + "\n");
  // Writing the file creates the directories above it, which gives the run below a working
  // directory; a relative cwd is taken from the home.
  cli.write("sub/dir/.keep", "");
  RunSpec spec;
  spec.argv = {"pwd"};
  spec.cwd = "sub/dir";
  EXPECT_EQ(cli.run_program(spec).out, cli.home + "/sub/dir\n");
  // With pipes the program must not reach the developer's terminal through /dev/tty.
  auto r =
      sh("test -t 0 || test -t 1 || test -t 2 && echo tty; "
         "(exec 3</dev/tty) 2>/dev/null && echo devtty; echo done");
  // The script prints "tty" if any of the three streams is a terminal, and "devtty" if /dev/tty
  // can be opened. The opening is tried in a subshell, since a failed redirection on exec ends the
  // shell that runs it.
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(Runner, KillsARunAtItsTimeLimit) {
  cli.timeout = std::chrono::milliseconds(300);
  // The runner reports a timeout as a test failure of its own. EXPECT_NONFATAL_FAILURE catches
  // that failure and requires its text, and the result is stored outside the macro so it can still
  // be checked.
  RunResult r;
  // The background sleep holds the pipes open: only killing the whole group ends the run.
  EXPECT_NONFATAL_FAILURE(r = sh("echo started; sleep 30 & sleep 30"), "timed out after 300 ms");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // What was written before the kill is still returned.
  EXPECT_EQ(r.out, "started\n");
}

TEST_F(Runner, ALeftoverBackgroundProcessDoesNotHangTheRun) {
  // The background sleep inherits the output pipes, so a runner that waited for them to close
  // would need 60 seconds. The run has to end with the shell itself.
  auto r = sh("echo hi; sleep 60 & exit 4");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_FALSE(r.timed_out);
}

TEST_F(Runner, MissingProgramFails) {
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = cli.run_program({"no-such-program-zarn-test"}), "no program");
  EXPECT_EQ(r.status, 127);
  // The home is a directory: the path exists but cannot be executed, which is reported differently
  // from a program that is not found.
  EXPECT_NONFATAL_FAILURE(r = cli.run_program({cli.home}), "cannot start");
}

TEST_F(Runner, StepsDriveAPipe) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "echo ready; read a; echo \"a=$a\"; read b; echo \"b=$b\" >&2; cat; echo end"};
  // A step waits for its text and then sends its input. "b=2" is printed on standard error, so the
  // steps must watch both streams.
  spec.steps = {{"ready", "1\n"}, {"a=1", "2\n"}, {"b=2", "rest"}};
  auto r = cli.run_program(spec);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "ready\na=1\nrestend\n");  // cat saw the end of input after the last step
  EXPECT_EQ(r.err, "b=2\n");
}

TEST_F(Runner, SignalStepsReachTheProgram) {
  // exec: dash -c catches SIGINT itself and would defer it until its child ends.
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
  // The third field is a signal, sent once the text has appeared; the input is empty, so nothing
  // is typed.
  spec.steps = {{"ready", "", SIGINT}};
  EXPECT_EQ(cli.run_program(spec).status, 130);
}

TEST_F(Runner, AStepThatNeverComesFails) {
  // Shortened so that the missing prompt is reported long before the script's 30 second sleep is
  // over.
  cli.step_timeout = std::chrono::milliseconds(300);
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo something else; sleep 30"};
  spec.steps = {{"Password: ", "x\n"}};
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = cli.run_program(spec), "'Password: ' did not appear");
  EXPECT_EQ(r.out, "something else\n");

  spec.argv = {"/bin/sh", "-c", "echo bye"};
  // The same step fails with another message when the program ends first, and the status is still
  // the program's own.
  EXPECT_NONFATAL_FAILURE(r = cli.run_program(spec), "'Password: ' never appeared");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Runner, AFullTerminal) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "test -t 0 && test -t 1 && test -t 2 && echo all-tty; stty size; echo $TERM; "
               "echo via-devtty >/dev/tty; echo err >&2"};
  spec.terminal = Terminal::kAll;
  auto r = cli.run_program(spec);
  EXPECT_EQ(r.status, 0) << r;
  // With one terminal for all three streams, standard error and /dev/tty land here too, in the
  // order written. The window is 40 rows by 120 columns. Lines end in a plain LF, whereas tty
  // keeps the CR LF the terminal produced.
  EXPECT_EQ(r.out, "all-tty\n40 120\nxterm-256color\nvia-devtty\nerr\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.tty, HasSubstr("all-tty\r\n"));
}

TEST_F(Runner, DrivesAHiddenPrompt) {
  // The script depends on read -s, which a plain sh need not offer.
  if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
  RunSpec spec;
  spec.argv = {"bash", "-c",
               "read -r -p 'User: ' u; read -r -s -p 'Password: ' pw; echo; "
               "echo \"got $u/$pw\""};
  spec.terminal = Terminal::kAll;
  spec.steps = {{"User: ", "alice\n"}, {"Password: ", "s3cret\n"}};
  auto r = cli.run_program(spec);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("User: alice\n"));  // echoed: a normal prompt
  EXPECT_THAT(r.out, HasSubstr("got alice/s3cret\n"));
  // The hidden answer shows only where the script printed it, never as echo.
  EXPECT_EQ(r.out.find("s3cret"), r.out.rfind("s3cret")) << r;
}

TEST_F(Runner, CtrlCOnTheTerminal) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
  spec.terminal = Terminal::kAll;
  // 0x03 is the Ctrl-C character. The terminal itself turns it into SIGINT for the foreground
  // process, so this works only if the program has it as its controlling terminal.
  spec.steps = {{"ready", "\x03"}};
  EXPECT_EQ(cli.run_program(spec).status, 130);
}

TEST_F(Runner, ATerminalOnStandardInputOnly) {
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "test -t 0 && echo in-tty; test -t 1 || echo out-pipe; test -t 2 || echo err-pipe "
               ">&2; printf 'Token: ' >&2; read t; echo \"token=$t\"; sleep 0.3"};
  // The sleep keeps the terminal open until its echo has been read: Linux drops
  // what the master has not read once the last slave closes.
  spec.terminal = Terminal::kStdin;
  spec.steps = {{"Token: ", "abc\n"}};
  auto r = cli.run_program(spec);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "in-tty\nout-pipe\ntoken=abc\n");
  // The prompt is written to the standard error pipe, while its answer is typed on the terminal.
  EXPECT_EQ(r.err, "err-pipe\nToken: ");
  EXPECT_EQ(r.tty, "abc\r\n");  // the terminal's echo of what was typed

  spec.terminal = Terminal::kStdinStdout;
  spec.argv = {"/bin/sh", "-c", "test -t 1 && echo out-tty; test -t 2 || echo err-pipe >&2"};
  // The spec is reused, and a leftover "Token: " step would fail this run, since the new script
  // never prints it.
  spec.steps = {};
  r = cli.run_program(spec);
  EXPECT_EQ(r.out, "out-tty\n");
  EXPECT_EQ(r.err, "err-pipe\n");
}

TEST_F(Runner, RecordsWhatABrowserWasAskedToOpen) {
  cli.record_browser();
  EXPECT_TRUE(cli.browsed(0).empty());
  // Started late in a session of its own, as a program opens a browser.
  // The run waits until the late one has left its process group, or the end-of-run
  // kill of the group could catch it first.
  auto r =
      sh("setsid sh -c 'touch .left; sleep 0.2; $BROWSER \"https://x.test/device?code=AB CD\"' "
         "</dev/null >/dev/null 2>&1 & $BROWSER https://x.test/first; "
         "while [ ! -e .left ]; do sleep 0.01; done");
  EXPECT_EQ(r.status, 0) << r;
  // The run may end before the late call, which sleeps 0.2 seconds first, so the expected number
  // is passed in to have both entries there. The address with a space must stay one entry.
  EXPECT_THAT(cli.browsed(2),
              ElementsAre("https://x.test/first", "https://x.test/device?code=AB CD"));
  EXPECT_FALSE(cli.exists("browsed"));  // kept out of the home
}

TEST(Bench, AnUnreachableUrlRefusesConnections) {
  std::string url = unreachable_url();
  // rfind with position 0 can match only at the start, so this tests the prefix. The port is then
  // whatever follows the last colon.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  Conn c(std::stoi(url.substr(url.rfind(':') + 1)));
  EXPECT_FALSE(c.ok());
}

TEST(Files, HelpersUnderTheHome) {
  CliEnv cli;
  cli.write(".zarn/credentials", "{}", 0600);
  cli.write("a/b/c.txt", "hello");
  EXPECT_EQ(cli.read(".zarn/credentials"), "{}");
  // A mode given to write is applied to the file as asked; without one the file gets 0644, as the
  // next check shows. The .zarn directory created on the way is private, 0700.
  EXPECT_EQ(cli.mode(".zarn/credentials"), 0600u);
  EXPECT_EQ(cli.mode("a/b/c.txt"), 0644u);
  EXPECT_EQ(cli.mode(".zarn"), 0700u);
  EXPECT_TRUE(cli.exists("a/b"));
  EXPECT_FALSE(cli.exists("a/nope"));
  EXPECT_THROW(cli.read("a/nope"), std::runtime_error);
  EXPECT_THROW(cli.mode("a/nope"), std::runtime_error);
  // Only files are listed, not the directories that hold them, with paths relative to the
  // directory asked for.
  EXPECT_THAT(cli.list(), ElementsAre(".zarn/credentials", "a/b/c.txt"));
  EXPECT_THAT(cli.list("a"), ElementsAre("b/c.txt"));
  EXPECT_EQ(cli.path("x"), cli.home + "/x");
  // An absolute path is returned unchanged, not placed under the home.
  EXPECT_EQ(cli.path("/etc/hosts"), "/etc/hosts");
  cli.write("a/b/c.txt", "again", 0400);  // replaced, mode exactly as asked
  EXPECT_EQ(cli.read("a/b/c.txt"), "again");
  EXPECT_EQ(cli.mode("a/b/c.txt"), 0400u);
}

TEST(Files, TempDirRemovesEverything) {
  std::string path;
  {
    // The inner block ends the directory's lifetime, so the checks after it see what its
    // destructor left behind.
    TempDir dir;
    path = dir.path();
    ASSERT_EQ(path[0], '/');
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "locked/inner").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc", (dir / "link").c_str()), 0);
    // Done last, because with mode 0 an ordinary user can no longer create or list anything
    // inside. Removal has to restore access before it can reach "inner".
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
  }
  struct stat st;
  // lstat looks at the path itself and does not follow a link, so a leftover of any kind would be
  // found.
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(lstat("/etc/hosts", &st), 0);  // the symlink was not followed
}

TEST(Bench, Locations) {
  EXPECT_TRUE(have_program("sh"));
  EXPECT_FALSE(have_program("no-such-program-zarn-test"));
  // The list is searched in order and a directory that does not exist is passed over. With no
  // match the result is an empty string, as the next line checks.
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(find_program("sh", "/nonexistent"), "");
  EXPECT_THAT(zarn_binary(), ::testing::EndsWith("/zarn"));
  EXPECT_THAT(testdata_dir(), ::testing::EndsWith("testdata"));
  struct stat st;
  // Looks for a file known to be in the tree, so a wrong source directory is noticed here and not
  // in some other test.
  EXPECT_EQ(stat((source_dir() + "/tests/CMakeLists.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace zarn::testing
