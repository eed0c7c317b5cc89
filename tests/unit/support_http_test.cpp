/*
 * Runs HttpClient, form_encode and curl_version_text against real sockets on loopback and checks
 * both ends of the exchange. FakeServer answers from a cpp-httplib thread and Seen keeps what
 * arrived, RawServer writes replies byte for byte, and TlsServer runs openssl as a child process.
 * A typical test adds its routes, calls start(), builds the client from the port that start()
 * chose, sends, and then compares the response or the TransportError kind with what the server
 * recorded. Environment variables and the interrupt flag are shared by the whole process, so
 * scoped objects and TearDown put them back for the next test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/interrupt.hpp"
#include "support/testbench.hpp"

// POSIX leaves it to the program to declare this. TlsServer hands it to posix_spawnp so that the
// child gets the environment of the test process.
extern char** environ;

namespace zarn::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zarn::testing::free_port;

// One TCP connect to loopback, closed again at once. It sends no data, so success says only that
// something is listening on the port; TlsServer polls it to learn when its child is ready.
bool _can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before anything is changed, because the pointer from getenv points
  // into the environment and setenv or unsetenv may invalidate it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested scopes on the same variable unwind in reverse order, so the inner one puts back the
  // outer one's value and the outer one the original.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one set to the empty string; old_ is empty in both cases.
  bool had_ = false;
};

// No proxy from the machine's environment may get between us and the fake server.
class NoProxyEnv {
  // libcurl reads http_proxy in lower case only, so HTTP_PROXY needs no entry here; the other
  // variables count in both cases. A test that wants a proxy sets its own ScopedEnv on top of
  // these.
  ScopedEnv a_{"http_proxy", nullptr}, b_{"HTTPS_PROXY", nullptr}, c_{"https_proxy", nullptr},
      d_{"ALL_PROXY", nullptr}, e_{"all_proxy", nullptr}, f_{"NO_PROXY", nullptr},
      g_{"no_proxy", nullptr};
};

// A real HTTP server on 127.0.0.1; routes are set before start().
class FakeServer {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the join in stop() has to
  // happen even when a test leaves early.
  ~FakeServer() { stop(); }
  // Binds first and listens on the thread afterwards, so port_ is final when this returns. The
  // wait for is_running() makes sure that a stop() right after start() finds a server it can stop.
  // ASSERT_GT leaves only this method on failure, with no thread started.
  void start() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  // May be called more than once: after the first join the thread is no longer joinable and the
  // rest is skipped. The flag goes up before the join because a handler inside nap() would
  // otherwise keep the join waiting for its full sleep. It is not lowered again, so naps after a
  // stop() return at once.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      svr.stop();
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Sleeps, cut short when the server stops.
  void nap(std::chrono::milliseconds d) {
    // Sleeps in 5 ms steps against a steady clock, so a stop is noticed within about one step and
    // a nap can overrun its length by about as much.
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }

  // GET `path` answers `first`, then holds the body open for `stall` (cut short when the
  // server stops) before it ends.
  void stalls_after(const std::string& path, std::string first, std::chrono::milliseconds stall) {
    // first and stall are captured by value because the handler runs long after this call has
    // returned.
    svr.Get(path, [this, first, stall](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this, first, stall](size_t offset, httplib::DataSink& sink) {
            // The provider is called again until done() is called, with offset counting the bytes
            // already written. For "one\ntwo\n" the first call has offset 0 and writes 8 bytes;
            // the second has offset 8, so it naps and then ends the body.
            if (offset == 0) return sink.write(first.data(), first.size());
            nap(stall);
            sink.done();
            return true;
          });
    });
  }

  // Public so that tests can add their routes directly.
  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
  // Atomic because handlers read it on the server's threads while the test thread sets it.
  std::atomic<bool> stopping_{false};
};

// What the server saw of the last request.
struct Seen {
  // Guards the fields below against handlers on the server's threads. Tests also read some fields
  // directly, after send() has returned: the handler records before it fills in the response, so
  // the values are in place by then.
  std::mutex mu;
  std::string method, target, body;
  // A multimap that ignores case in names, so has("Expect") finds the header however the client
  // spelled it.
  httplib::Headers headers;
  httplib::Params params;
  httplib::MultipartFormDataMap files;
  int remote_port = 0;
  // Counts the recorded requests, while the other fields hold just the latest one. A count of 0 is
  // how tests show that a request never got here.
  int count = 0;

  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu);
    method = req.method;
    target = req.target;
    body = req.body;
    headers = req.headers;
    params = req.params;
    files = req.files;
    remote_port = req.remote_port;
    ++count;
  }
  bool has(const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    return headers.count(name) > 0;
  }
  std::string header(const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// Fixture for tests that talk to a FakeServer. The server is not started here, so that a test can
// add its own routes first.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with the method, a space and the body, so a POST of {} comes back as "POST {}" and
    // one string shows that both arrived.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server.svr.Get("/echo", echo);
    server.svr.Post("/echo", echo);
    server.svr.Put("/echo", echo);
    server.svr.Patch("/echo", echo);
    server.svr.Delete("/echo", echo);
  }
  // Joins the server before the members go: seen is declared last and so destroyed first, and an
  // echo handler still running would write into it. The interrupt is cleared because one left
  // raised would make the first request of the next test throw Interrupted.
  void TearDown() override {
    server.stop();
    clear_interrupt();
  }
  // Call it after server.start(): the URL is built from the port, which is 0 until then.
  HttpClient client(double timeout = 5.0, std::string ua = "") {
    return HttpClient(server.url(), timeout, std::move(ua));
  }

  // Declared first, so the proxy variables are gone before the other members exist and come back
  // only after those are destroyed.
  NoProxyEnv no_proxy;
  FakeServer server;
  Seen seen;
};

// Accepts one connection on a bare socket, keeps the request head and writes
// the given reply as is (cpp-httplib would drop empty header values and cannot
// send malformed or interim replies). With stall, it stops reading after the
// head and answers nothing until destroyed.
class RawServer {
 public:
  // A 204 has no body, so the default reply is complete after its blank line.
  explicit RawServer(std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
                     bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    // The address below leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    // Started last, when the socket is listening and each member that serve() uses is set. A
    // client that connects before accept() runs waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends a stall, and the shutdown wakes an accept() that no client ever reached. The
  // descriptor is closed only after the join, so serve() can't be left using a number that has
  // since gone to another file.
  ~RawServer() {
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the request was answered.
  const std::string& head() {
    // The join both waits for serve() to finish and makes head_ visible to this thread; later
    // calls skip it. On a stalling server this would block, since the stall ends only in the
    // destructor.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  // Handles a single connection on the server thread: read the head, perhaps stall, write the
  // reply, close. A second connection is never accepted.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The head may arrive in several reads, so the search for the blank line runs over all that
    // has been collected.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    // Drops body bytes that came in the same read. The + 4 keeps the closing "\r\n\r\n", so a
    // search for "\r\nX-Empty:\r\n" matches even when that header is the last one.
    head_ = head_.substr(0, head_.find("\r\n\r\n") + 4);
    while (stall_ && !closing_) std::this_thread::sleep_for(5ms);
    // An empty reply means closing without a word. The "!" is there because GCC still warns about
    // an ignored write() result when it is merely cast to void.
    if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
    ::close(c);
  }

  std::string reply_;
  bool stall_;
  std::atomic<bool> closing_{false};
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// Runs f and returns the TransportError it throws, so that a test can check kind and text, not
// just the type. If nothing is thrown, the test is marked failed and a stand-alone error of kind
// "none" comes back, which lets the caller's checks go on. Exceptions of other types pass through
// to GoogleTest.
template <typename F>
TransportError _transport_error(F&& f) {
  try {
    f();
  } catch (const TransportError& e) {
    return e;
  }
  ADD_FAILURE() << "no TransportError";
  return TransportError("none", "");
}

// ---------------------------------------------------------------------------

TEST(FormEncode, EncodesLikeAnHtmlForm) {
  // Space becomes "+"; letters, digits and * - . _ stay; other bytes become "%" and two upper-case
  // hex digits, "~" included. Encoding goes byte by byte, so the two UTF-8 bytes C3 A9 give
  // %C3%A9. Pairs keep their order and repeated names are kept: a, b, a stays a=1&b=2&a=3.
  struct Case {
    QueryParams params;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"q", "a b"}}, "q=a+b"},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a=1&b=2&a=3"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"path", "/x?y=z&w#"}}, "path=%2Fx%3Fy%3Dz%26w%23"},
      {{{"tilde+plus", "~+%"}}, "tilde%2Bplus=%7E%2B%25"},
      {{{"utf8", "\xc3\xa9"}}, "utf8=%C3%A9"},
      {{{"empty", ""}}, "empty="},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.params), c.want) << c.want;
}

TEST(HttpClientUrl, JoinsBasePathAndQuery) {
  // Both trailing slashes of the base go, so that a path with its leading slash joins with exactly
  // one. An empty query adds no "?".
  HttpClient c("http://example.test/base//", 1.0);
  EXPECT_EQ(c.base_url(), "http://example.test/base");
  EXPECT_EQ(c.url_for("/api/x", {}), "http://example.test/base/api/x");
  EXPECT_EQ(c.url_for("/api/x", {{"q", "a b"}, {"n", "1"}}),
            "http://example.test/base/api/x?q=a+b&n=1");
}

TEST(HttpClientUrl, DefaultHeadersAreCaseInsensitive) {
  HttpClient c("http://example.test", 1.0);
  c.set_header("Authorization", "Bearer t");
  EXPECT_EQ(c.header("authorization"), "Bearer t");
  // A name that differs only in case replaces the stored value; it doesn't add a second header.
  c.set_header("AUTHORIZATION", "Bearer u");
  EXPECT_EQ(c.header("Authorization"), "Bearer u");
  c.remove_header("authorization");
  EXPECT_EQ(c.header("Authorization"), std::nullopt);
}

// A line break in a value would end the header early and start another one, so it is refused: by
// set_header() at once for defaults, and by send() for headers of a single request.
TEST(HttpClientUrl, RefusesHeaderInjection) {
  HttpClient c("http://example.test", 1.0);
  EXPECT_THROW(c.set_header("X-A", "v\r\nX-Evil: 1"), std::invalid_argument);
  EXPECT_THROW(c.set_header("Bad Name", "v"), std::invalid_argument);
  HttpRequest req;
  req.path = "/";
  req.headers = {{"X-A", "v\nX-Evil: 1"}};
  EXPECT_THROW(c.send(req), std::invalid_argument);
  req.headers.clear();
  // A space would let the method bring its own target into the request line, so send() refuses it
  // too.
  req.method = "GET /other";
  EXPECT_THROW(c.send(req), std::invalid_argument);
}

// rfind with position 0 looks only at the start of the string, which makes this a prefix test.
TEST(CurlVersion, NamesLibcurl) { EXPECT_EQ(curl_version_text().rfind("libcurl/", 0), 0u); }

// ---------------------------------------------------------------------------

TEST_F(HttpTest, PostsJsonWithItsContentTypeAndNoExpect) {
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.method = "POST";
  req.path = "/echo";
  req.body = R"({"a": 1})";
  req.content_type = "application/json";
  HttpResponse res = c.send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"(POST {"a": 1})");
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(res.header("CONTENT-LENGTH"), std::to_string(res.body.size()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has("Expect"));

  // Large bodies are where curl would add "Expect: 100-continue".
  req.body = std::string(3 << 20, 'x');
  // 3 << 20 is 3,145,728 bytes. The echo sends them back after "POST ", so the default limit on
  // response bodies has to let 3,145,733 bytes through.
  EXPECT_EQ(c.send(req).status, 200);
  EXPECT_FALSE(seen.has("Expect"));
  EXPECT_EQ(seen.body.size(), size_t{3 << 20});
}

// Left to itself, libcurl labels POST data as application/x-www-form-urlencoded. The client must
// suppress that when the request names no type.
TEST_F(HttpTest, BodyWithoutContentTypeGetsNone) {
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.method = "POST";
  req.path = "/echo";
  req.body = "a=b";
  c.send(req);
  EXPECT_FALSE(seen.has("Content-Type"));
}

TEST_F(HttpTest, SendsEachMethodWithOrWithoutBody) {
  server.start();
  HttpClient c = client();
  // POST and PATCH without a body still announce a length of 0, while GET and DELETE without one
  // send no Content-Length at all. With a body the length is its byte count: {"x":1} has 7.
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // as the server saw it
  } cases[] = {
      {"GET", std::nullopt, "<none>"},
      {"POST", std::nullopt, "0"},
      {"POST", "{}", "2"},
      {"PUT", "[1]", "3"},
      {"PATCH", std::nullopt, "0"},
      {"DELETE", std::nullopt, "<none>"},
      {"DELETE", "{\"x\":1}", "7"},
  };
  // One client runs all the rows, so a method or body left over from the row before would show up
  // in the next one's checks.
  for (const Case& k : cases) {
    HttpRequest req;
    req.method = k.method;
    req.path = "/echo";
    req.body = k.body;
    HttpResponse res = c.send(req);
    EXPECT_EQ(res.body, k.method + " " + k.body.value_or("")) << k.method;
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.header("Content-Length"), k.content_length) << k.method;
  }
}

TEST_F(HttpTest, EncodesTheQuery) {
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.path = "/echo";
  // The "&" inside the value must go out as %26, or the server would split "a b&c" into two
  // parameters. The repeated tag must arrive twice.
  req.query = {{"q", "a b&c"}, {"tag", "x"}, {"tag", "y/z"}};
  EXPECT_EQ(c.send(req).status, 200);
  EXPECT_EQ(seen.target, "/echo?q=a+b%26c&tag=x&tag=y%2Fz");
  EXPECT_EQ(seen.params.find("q")->second, "a b&c");
  EXPECT_EQ(seen.params.count("tag"), 2u);
}

TEST_F(HttpTest, MergesDefaultAndRequestHeaders) {
  server.start();
  HttpClient c = client();
  c.set_header("Authorization", "Bearer secret");
  c.set_header("X-Default", "d");
  HttpRequest req;
  req.path = "/echo";
  // A request header beats the default of the same name whatever the case, but for this request
  // only: the second send, without it, gets "d" again.
  req.headers = {{"x-default", "mine"}, {"X-Extra", "e"}};
  c.send(req);
  EXPECT_EQ(seen.header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen.header("X-Default"), "mine");
  EXPECT_EQ(seen.header("X-Extra"), "e");

  c.remove_header("Authorization");
  req.headers.clear();
  c.send(req);
  EXPECT_FALSE(seen.has("Authorization"));
  EXPECT_FALSE(seen.has("X-Extra"));
  EXPECT_EQ(seen.header("X-Default"), "d");
}

TEST(HttpWire, EmptyHeaderValueIsSentNotDropped) {
  NoProxyEnv no_proxy;
  RawServer raw;
  HttpClient c(raw.url(), 5.0);
  // libcurl takes a "Name:" line with nothing after it as an order to leave that header out, so an
  // empty value has to be passed to it in a special form. Both default headers and request headers
  // must take that route.
  c.set_header("X-Empty", "");
  HttpRequest req;
  req.path = "/";
  req.headers = {{"X-Also-Empty", ""}};
  EXPECT_EQ(c.send(req).status, 204);
  EXPECT_NE(raw.head().find("\r\nX-Empty:\r\n"), std::string::npos) << raw.head();
  EXPECT_NE(raw.head().find("\r\nX-Also-Empty:\r\n"), std::string::npos) << raw.head();
  EXPECT_EQ(raw.head().find("User-Agent"), std::string::npos) << raw.head();
}

TEST(HttpWire, InterimResponseHeadersAreDropped) {
  NoProxyEnv no_proxy;
  // Two responses in one reply: the interim 100 comes first and its headers must not end up in the
  // final result.
  RawServer raw(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  HttpClient c(raw.url(), 5.0);
  std::vector<HttpEvent> events;
  c.set_hook([&](const HttpEvent& ev) { events.push_back(ev); });
  HttpRequest req;
  req.path = "/";
  HttpResponse res = c.send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.header("x-final"), "2");
  EXPECT_EQ(res.header("x-interim"), "");
  // Exactly one Start and one Response: the interim status must not fire the hook by itself.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, 200);
}

TEST(HttpWire, BrokenRepliesAreRemoteProtocolErrors) {
  NoProxyEnv no_proxy;
  // Three different ways to fail after the connection is up, all reported as the same kind. The
  // last one announces 10 body bytes and delivers 3 before closing.
  const char* replies[] = {
      "",                                                  // closed without a word
      "garbage\r\n\r\n",                                   // not HTTP
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",  // cut short
  };
  for (const char* reply : replies) {
    RawServer raw(reply);
    HttpClient c(raw.url(), 5.0);
    HttpRequest req;
    req.path = "/";
    TransportError e = _transport_error([&] { c.send(req); });
    EXPECT_EQ(e.kind, "RemoteProtocolError") << reply << ": " << e.what();
    // The connection itself worked, so a caller that treats failed connects differently must not
    // count these among them.
    EXPECT_FALSE(e.connect_failed());
  }
}

TEST(HttpWire, ServerNotReadingTheBodyIsWriteTimeout) {
  NoProxyEnv no_proxy;
  // The server reads the head and then nothing more. Once the socket buffers are full the client
  // can't send on, and after 0.3 s of that the error must name writing, not reading. The stall
  // ends when raw is destroyed.
  RawServer raw("", true);
  HttpClient c(raw.url(), 0.3);
  HttpRequest req;
  req.method = "POST";
  req.path = "/";
  req.body = std::string(64 << 20, 'w');  // more than the socket buffers hold
  TransportError e = _transport_error([&] { c.send(req); });
  EXPECT_EQ(e.kind, "WriteTimeout") << e.what();
}

TEST_F(HttpTest, SendsUserAgentOnlyWhenGiven) {
  server.start();
  HttpRequest req;
  req.path = "/echo";
  client(5.0, "zarn/2.5.0").send(req);
  EXPECT_EQ(seen.header("User-Agent"), "zarn/2.5.0");
  // An empty agent string means no header at all, not an empty one.
  client(5.0, "").send(req);
  EXPECT_FALSE(seen.has("User-Agent"));
}

TEST_F(HttpTest, KeepsResponseHeadersLowerCased) {
  server.svr.Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Multi", "one");
    // set_header has stored the first value; emplace puts a second entry beside it, so the name
    // goes out on two lines.
    res.headers.emplace("X-Multi", "two");
    res.set_content("", "text/plain");
  });
  server.start();
  HttpRequest req;
  req.path = "/h";
  HttpResponse res = client().send(req);
  // The response keeps its headers as a sequence with repeats, here in order of arrival. header()
  // ignores case, returns the first match, and gives "" when there is none.
  std::vector<std::string> multi;
  for (const auto& [k, v] : res.headers) {
    for (char ch : k) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << k;
    if (k == "x-multi") multi.push_back(v);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(res.header("X-MULTI"), "one");
  EXPECT_EQ(res.header("x-absent"), "");
}

TEST_F(HttpTest, GivesRedirectsBackUnfollowed) {
  // Counts visits to the redirect's target. The 302 alone wouldn't show that the client stayed
  // put; a count of 0 does.
  std::atomic<int> target_hits{0};
  server.svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  server.svr.Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("here", "text/plain");
  });
  server.start();
  HttpRequest req;
  req.path = "/moved";
  HttpResponse res = client().send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), "/target");
  EXPECT_EQ(target_hits, 0);
}

TEST_F(HttpTest, EmptyBodies) {
  server.svr.Delete("/gone",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.svr.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/json");
  });
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.method = "DELETE";
  req.path = "/gone";
  // A 204 carries no body by definition, whereas /empty is a 200 whose body has length zero. Both
  // must finish without waiting for bytes.
  HttpResponse res = c.send(req);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  req.method = "GET";
  req.path = "/empty";
  res = c.send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
}

// The cap is checked with and without an announced length: /sized sends a Content-Length, while
// /chunked leaves the client to count as the data comes in. The limit itself is allowed, so 1024
// passes and 1025 fails.
TEST_F(HttpTest, CapsTheResponseBody) {
  std::string big(4096, 'b');
  server.svr.Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(big.substr(0, std::stoul(req.get_param_value("n"))), "text/plain");
  });
  server.svr.Get("/chunked", [&](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.get_param_value("n"));
    res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink& sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      // Pieces of at most 512 bytes: n = 1024 takes two and just fits, while n = 4096 goes over
      // the cap with the third.
      std::string piece(std::min<size_t>(512, n - offset), 'c');
      return sink.write(piece.data(), piece.size());
    });
  });
  server.start();
  HttpClient c = client();
  c.set_max_body(1024);
  struct Case {
    std::string path;
    std::string n;
    bool too_large;
  } cases[] = {
      {"/sized", "1024", false},
      {"/sized", "1025", true},
      {"/chunked", "1024", false},
      {"/chunked", "4096", true},
  };
  // The same client goes on after a refused response, so the third row also shows that an aborted
  // transfer doesn't spoil the next.
  for (const Case& k : cases) {
    HttpRequest req;
    req.path = k.path;
    req.query = {{"n", k.n}};
    if (k.too_large) {
      TransportError e = _transport_error([&] { c.send(req); });
      EXPECT_EQ(e.kind, "ResponseTooLarge") << k.path << " " << e.what();
    } else {
      EXPECT_EQ(c.send(req).body.size(), 1024u) << k.path;
    }
  }
}

TEST_F(HttpTest, ReusesTheConnection) {
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.path = "/echo";
  c.send(req);
  // The client's own port as the server sees it. It belongs to one TCP connection, so the same
  // number on the second request means that the connection was kept.
  int first = seen.remote_port;
  c.send(req);
  EXPECT_EQ(seen.remote_port, first);
}

// Eight threads send 25 requests each through one client. Every request has its own number and
// thread mark, so an answer or header that reached the wrong thread is noticed: thread 3 at i = 7
// must get "3007|3".
TEST_F(HttpTest, ConcurrentRequestsOnOneClient) {
  server.svr.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n") + "|" + req.get_header_value("X-Thread"),
                    "text/plain");
  });
  server.start();
  HttpClient c = client();
  c.set_header("X-Shared", "1");
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        HttpRequest req;
        req.path = "/n";
        req.query = {{"n", std::to_string(t * 1000 + i)}};
        req.headers = {{"X-Thread", std::to_string(t)}};
        // An exception leaving a std::thread would end the whole test process, so it is counted as
        // a wrong answer.
        try {
          HttpResponse res = c.send(req);
          if (res.status != 200 ||
              res.body != std::to_string(t * 1000 + i) + "|" + std::to_string(t)) {
            ++wrong;
          }
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  // Default headers change while requests run.
  std::thread toggler([&] {
    for (int i = 0; !done; ++i) {
      c.set_header("X-Toggle", std::to_string(i));
      c.header("X-Toggle");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& th : threads) th.join();
  // Set only after the workers are joined, so the default headers keep changing for as long as
  // requests run.
  done = true;
  toggler.join();
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// Failures

TEST(HttpFailure, RefusedConnectionIsConnectError) {
  NoProxyEnv no_proxy;
  // The test relies on nothing listening on this port when the request is made, so the connect is
  // refused.
  int port = free_port();
  HttpClient c("http://127.0.0.1:" + std::to_string(port), 2.0);
  HttpRequest req;
  req.path = "/";
  TransportError e = _transport_error([&] { c.send(req); });
  EXPECT_EQ(e.kind, "ConnectError");
  EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  EXPECT_TRUE(e.connect_failed());
}

TEST(HttpFailure, UnknownHostIsNameResolutionError) {
  NoProxyEnv no_proxy;
  // The .invalid domain is reserved and never resolves, so the failure doesn't depend on the
  // network.
  HttpClient c("http://zarn-test.invalid", 10.0);
  HttpRequest req;
  req.path = "/";
  TransportError e = _transport_error([&] { c.send(req); });
  EXPECT_EQ(e.kind, "NameResolutionError") << e.what();
  EXPECT_TRUE(e.connect_failed());
}

TEST(HttpFailure, OtherSchemesAreRefused) {
  // libcurl itself can read file: URLs, so the client has to turn them down. The error has the
  // general kind, because no connection was tried.
  HttpClient c("file:///etc", 1.0);
  HttpRequest req;
  req.path = "/passwd";
  TransportError e = _transport_error([&] { c.send(req); });
  EXPECT_EQ(e.kind, "TransportError") << e.what();
}

TEST_F(HttpTest, SilentServerIsReadTimeout) {
  server.svr.Get("/sleep", [&](const httplib::Request&, httplib::Response& res) {
    // Ten times the client's 0.3 s timeout. When the client has given up, TearDown stops the
    // server and cuts the nap short, so the test doesn't take 3 s.
    server.nap(3000ms);
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpRequest req;
  req.path = "/sleep";
  TransportError e = _transport_error([&] { client(0.3).send(req); });
  EXPECT_EQ(e.kind, "ReadTimeout") << e.what();
  EXPECT_FALSE(e.connect_failed());
}

TEST_F(HttpTest, TimeoutIsPerWaitNotOverall) {
  // Ten pieces 100 ms apart: a second in all, never 300 ms of silence.
  server.svr.Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    // Each piece is a single byte, so offset is also the number of pieces sent and reaches 10
    // after the tenth.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= 10) {
        sink.done();
        return true;
      }
      server.nap(100ms);
      return sink.write("x", 1);
    });
  });
  server.start();
  HttpRequest req;
  req.path = "/drip";
  EXPECT_EQ(client(0.3).send(req).body, "xxxxxxxxxx");
}

TEST_F(HttpTest, HttpsToAPlainPortIsTLSError) {
  server.start();
  // The port answers, but with plain HTTP. The TCP connect succeeds and the handshake fails, which
  // must be told apart from a refused connection.
  HttpClient c("https://127.0.0.1:" + std::to_string(server.port()), 2.0);
  HttpRequest req;
  req.path = "/echo";
  TransportError e = _transport_error([&] { c.send(req); });
  EXPECT_EQ(e.kind, "TLSError") << e.what();
}

// ---------------------------------------------------------------------------
// Streaming

TEST_F(HttpTest, StreamsLinesAsTheyArrive) {
  // Pieces split lines anywhere; "\r\n" and "\n" both end one; the last has none.
  std::vector<std::string> pieces = {"event: a\r\ndata: {\"x\"", ":1}\r\n\r\n", "event: b\n",
                                     "data: 2\n\n", "tail"};
  server.svr.Post("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    // The offset is ignored because a single call writes all the pieces. The naps between them
    // make it likely that the client receives them one at a time, which is what puts line breaks
    // and reads out of step.
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (const std::string& p : pieces) {
        sink.write(p.data(), p.size());
        server.nap(20ms);
      }
      sink.done();
      return true;
    });
  });
  server.start();
  HttpClient c = client();
  std::vector<HttpEvent> events;
  c.set_hook([&](const HttpEvent& ev) { events.push_back(ev); });
  HttpRequest req;
  req.method = "POST";
  req.path = "/stream";
  req.body = "{}";
  req.content_type = "application/json";
  req.headers = {{"Accept", "text/event-stream"}};
  std::vector<std::string> lines;
  int head_status = 0;
  size_t events_at_first_line = 0;
  HttpResponse res = c.stream(
      req,
      [&](std::string_view line) {
        // Notes how many hook events had fired when the first line came; a check after the call
        // couldn't tell the order.
        if (lines.empty()) events_at_first_line = events.size();
        lines.emplace_back(line);
        return true;
      },
      5.0, 5.0,
      [&](const HttpResponse& head) {
        EXPECT_TRUE(lines.empty());
        head_status = head.status;
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
      });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(head_status, 200);
  // "data: {"x"" and ":1}" come in separate pieces and must be joined to one line. A blank line
  // arrives as "", and "tail" is delivered when the body ends, although no line end follows it.
  EXPECT_EQ(lines, (std::vector<std::string>{"event: a", "data: {\"x\":1}", "", "event: b",
                                             "data: 2", "", "tail"}));
  EXPECT_EQ(events_at_first_line, 2u);  // Start and Response came before any line
  EXPECT_EQ(seen.header("Accept"), "text/event-stream");
  EXPECT_EQ(seen.body, "{}");
}

TEST_F(HttpTest, StreamStopsWhenTheReaderSaysSo) {
  server.svr.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      server.nap(5ms);
      // Once the client has hung up, write() returns false and that ends the provider.
      return sink.write("line\n", 5);
    });
  });
  server.start();
  HttpRequest req;
  req.path = "/endless";
  int lines = 0;
  // The third call returns false (3 < 3), which ends the stream. That is a normal return with the
  // status, not an error, and no fourth line may be delivered.
  HttpResponse res = client().stream(
      req, [&](std::string_view) { return ++lines < 3; }, 5.0, 5.0);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(lines, 3);
}

TEST_F(HttpTest, StreamStallIsReadTimeout) {
  server.stalls_after("/stall", "one\ntwo\n", 3000ms);
  server.start();
  HttpRequest req;
  req.path = "/stall";
  std::vector<std::string> lines;
  // The client allows 30 s, but the last number passed to stream() limits the silence to 0.3 s for
  // this call, and that one has to win. The server would hold the body for 3 s.
  TransportError e = _transport_error([&] {
    client(30.0).stream(
        req,
        [&](std::string_view l) {
          lines.emplace_back(l);
          return true;
        },
        5.0, 0.3);
  });
  EXPECT_EQ(e.kind, "ReadTimeout") << e.what();
  // Lines that arrived before the stall have already been handed over; the error doesn't take them
  // back.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpTest, StreamCollectsAnErrorBodyInstead) {
  server.svr.Post("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("{\"detail\":\"no\"}\n", "application/json");
  });
  server.start();
  HttpRequest req;
  req.method = "POST";
  req.path = "/stream";
  int lines = 0;
  // For the 405 the body goes to res.body unchanged, final newline included, and the line callback
  // isn't called. A caller can thus read the error detail without parsing it as a stream.
  HttpResponse res = client().stream(
      req, [&](std::string_view) { return ++lines > 0; }, 5.0, 5.0);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "{\"detail\":\"no\"}\n");
  EXPECT_EQ(lines, 0);
}

TEST_F(HttpTest, StreamCapsLineLength) {
  server.svr.Get("/long", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok\n" + std::string(std::stoul(req.get_param_value("n")), 'x') + "\r\n",
                    "text/plain");
  });
  server.start();
  HttpClient c = client();
  HttpRequest req;
  req.path = "/long";
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  req.query = {{"n", "64"}};
  c.stream(req, on_line, 5.0, 5.0, {}, 64);  // exactly the cap, "\r\n" not counted
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 64u);
  lines.clear();
  req.query = {{"n", "65"}};
  TransportError e = _transport_error([&] { c.stream(req, on_line, 5.0, 5.0, {}, 64); });
  EXPECT_EQ(e.kind, "RemoteProtocolError") << e.what();
  // The line before the long one was delivered, but of the 65-character line nothing was, not even
  // its first 64 characters.
  EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
}

// The reader's own exception must reach the caller with its type intact, not turned into a
// TransportError or lost on the way.
TEST_F(HttpTest, ReaderExceptionPropagates) {
  server.svr.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a\nb\n", "text/plain");
  });
  server.start();
  HttpRequest req;
  req.path = "/lines";
  EXPECT_THROW(
      client().stream(
          req, [](std::string_view) -> bool { throw std::logic_error("reader"); }, 5.0, 5.0),
      std::logic_error);
}

// ---------------------------------------------------------------------------

TEST_F(HttpTest, UploadsMultipartFieldsAndFiles) {
  server.svr.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("{\"id\":\"f1\"}", "application/json");
  });
  server.start();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("zarn-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "report.bin";
  // The length is given because the data starts with a zero byte, at which the constructor would
  // otherwise stop. It is 2 control bytes, 8 for " binary " and 1 for the last, 11 in all.
  std::string bytes("\x00\x01 binary \xff", 11);
  std::ofstream(file, std::ios::binary) << bytes;

  HttpRequest req;
  req.method = "POST";
  req.path = "/upload";
  // Each part holds name, value, file path, file name and content type. A path means that the
  // content comes from disk, and a file name alone can mark in-memory data as a file. For "bare"
  // the empty file name must stay empty, although libcurl by default sends the base name of a file
  // it reads.
  req.multipart = {
      {"title", "hello world", "", "", ""},
      {"file", "", file.string(), "notes.txt", "text/plain"},
      {"inline", "in memory", "", "memo.md", "text/markdown"},
      {"bare", "", file.string(), "", ""},
  };
  HttpResponse res = client().send(req);
  // Only after send(), which reads the files.
  fs::remove_all(dir);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(seen.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
  auto part = [&](const std::string& name) { return seen.files.find(name)->second; };
  ASSERT_EQ(seen.files.size(), 4u);
  EXPECT_EQ(part("title").content, "hello world");
  EXPECT_EQ(part("title").filename, "");
  EXPECT_EQ(part("file").content, bytes);
  EXPECT_EQ(part("file").filename, "notes.txt");
  EXPECT_EQ(part("file").content_type, "text/plain");
  EXPECT_EQ(part("inline").content, "in memory");
  EXPECT_EQ(part("inline").filename, "memo.md");
  EXPECT_EQ(part("inline").content_type, "text/markdown");
  EXPECT_EQ(part("bare").content, bytes);
  EXPECT_EQ(part("bare").filename, "");
}

TEST_F(HttpTest, MissingUploadFileFailsBeforeSending) {
  server.start();
  HttpRequest req;
  req.method = "POST";
  req.path = "/echo";
  req.multipart = {{"file", "", "/nonexistent/zarn-upload", "x", ""}};
  // An unreadable file is a local error, found before a request goes out; the count below confirms
  // that the server saw none.
  EXPECT_THROW(client().send(req), std::runtime_error);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpTest, HookSeesStartAndResponse) {
  server.svr.Get("/slow-head", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the response head back, so that elapsed_ms has a known lower bound.
    server.nap(200ms);
    res.status = 201;
    res.set_content("x", "text/plain");
  });
  server.start();
  HttpClient c = client();
  std::vector<HttpEvent> events;
  c.set_hook([&](const HttpEvent& ev) { events.push_back(ev); });
  HttpRequest req;
  req.path = "/slow-head";
  req.query = {{"a", "b c"}};
  c.send(req);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, HttpEvent::Start);
  EXPECT_EQ(events[0].method, "GET");
  EXPECT_EQ(events[0].url, server.url() + "/slow-head?a=b+c");
  EXPECT_EQ(events[1].kind, HttpEvent::Response);
  EXPECT_EQ(events[1].status, 201);
  EXPECT_EQ(events[1].url, events[0].url);
  EXPECT_GE(events[1].elapsed_ms, 200);  // counted from the start, not from connecting

  // A failed request has a start and no response.
  events.clear();
  // Zero is a real limit, not "no limit": the one-byte body "x" is already too much.
  c.set_max_body(0);
  EXPECT_THROW(c.send(req), TransportError);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].kind, HttpEvent::Start);
}

TEST_F(HttpTest, CtrlCAbortsTheTransfer) {
  server.stalls_after("/slow-body", "first\n", 5000ms);
  server.start();
  HttpClient c = client(30.0);
  HttpRequest req;
  req.path = "/slow-body";

  // As if SIGINT came once the response started.
  c.set_hook([](const HttpEvent& ev) {
    // The body has only just begun and stalls for 5 s, so the abort has to come while the client
    // waits for data, long before its 30 s timeout.
    if (ev.kind == HttpEvent::Response) raise_interrupt();
  });
  EXPECT_THROW(c.send(req), Interrupted);
  clear_interrupt();

  // Without this, the old hook would interrupt the next request at its head, before the line
  // callback ran.
  c.set_hook({});
  int lines = 0;
  // The callback returns true, so only the interrupt can end the stream. It is raised on the first
  // line, and no second call may follow.
  EXPECT_THROW(c.stream(
                   req,
                   [&](std::string_view) {
                     ++lines;
                     raise_interrupt();
                     return true;
                   },
                   5.0, 30.0),
               Interrupted);
  clear_interrupt();
  EXPECT_EQ(lines, 1);

  // Pressed before the request: nothing is sent.
  raise_interrupt();
  // Switched to /echo because that route records its requests; the count of 0 below would mean
  // nothing for /slow-body.
  req.path = "/echo";
  EXPECT_THROW(c.send(req), Interrupted);
  clear_interrupt();
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpTest, CancellingOneRequestLeavesTheOther) {
  std::atomic<bool> release{false};
  std::atomic<int> arrived{0};
  server.svr.Get("/held", [&](const httplib::Request& req, httplib::Response& res) {
    ++arrived;
    // Waits for release, but at most 2000 naps of 5 ms, about 10 s, so a failed test can't hold
    // the server's thread for ever.
    for (int i = 0; i < 2000 && !release; ++i) server.nap(5ms);
    res.set_content("done " + req.get_param_value("who"), "text/plain");
  });
  server.start();
  HttpClient c = client(30.0);
  CancelToken first, second;
  // The request gets a copy of the token, yet cancelling the original stops it: copies share one
  // state.
  auto send = [&](const char* who, const CancelToken& token) {
    HttpRequest req;
    req.path = "/held";
    req.query = {{"who", who}};
    req.cancel = token;
    return c.send(req);
  };
  std::atomic<bool> first_stopped{false};
  HttpResponse second_res;
  std::thread a([&] {
    try {
      send("first", first);
    } catch (const Interrupted&) {
      first_stopped = true;
    }
  });
  std::thread b([&] { second_res = send("second", second); });
  while (arrived < 2) std::this_thread::sleep_for(1ms);
  // Both requests are inside the handler by now, so the cancel hits one that is waiting for its
  // answer, not one still to be sent.
  first.cancel();
  a.join();  // ends while the server still holds both answers
  EXPECT_TRUE(first_stopped);
  EXPECT_FALSE(second.cancelled());
  release = true;
  // second_res is written by this thread, so it may be read only after the join.
  b.join();
  EXPECT_EQ(second_res.status, 200);
  EXPECT_EQ(second_res.body, "done second");
  EXPECT_FALSE(interrupted()) << "the process's Ctrl-C token was never touched";

  // A stream is stopped the same way, mid-body; the token given wins over the thread's.
  server.stalls_after("/trickle", "a\rb\r\n", 5000ms);
  CancelToken streaming;
  std::string got;
  HttpRequest req;
  req.path = "/trickle";
  req.cancel = streaming;
  // Gives the thread a token that is never cancelled. If the stream watched this one instead of
  // req.cancel, it would run on to the end of the stall and return normally.
  CancelScope scope(CancelToken{});
  EXPECT_THROW(c.stream_data(
                   req,
                   [&](std::string_view data) {
                     got += data;
                     streaming.cancel();
                     return true;
                   },
                   5.0, 30.0),
               Interrupted);
  EXPECT_EQ(got, "a\rb\r\n") << "bytes come unsplit, line ends and all";
}

// ---------------------------------------------------------------------------
// Proxies come from the environment, as libcurl reads them.

TEST_F(HttpTest, HonoursProxyVariables) {
  server.start();
  std::string dead = zarn::testing::unreachable_url();
  HttpRequest req;
  req.path = "/echo";
  {
    // The server itself is up, so a failed connect can only mean that the client went to the dead
    // proxy. The zero count confirms that it didn't fall back to a direct connection.
    ScopedEnv http("http_proxy", dead.c_str());
    ScopedEnv https("HTTPS_PROXY", dead.c_str());
    TransportError e = _transport_error([&] { client().send(req); });
    EXPECT_TRUE(e.connect_failed()) << e.kind << ": " << e.what();
    EXPECT_EQ(seen.count, 0);

    // Added on top of the two proxy variables, which are still set: a host listed here is reached
    // directly.
    ScopedEnv no("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(client().send(req).status, 200);
    EXPECT_EQ(seen.count, 1);
  }

  // A forward proxy gets the absolute URL.
  FakeServer proxy;
  std::string proxied_target;
  // Matches any target, because a proxied request carries a whole URL where others have a path.
  proxy.svr.Get(".*", [&](const httplib::Request& r, httplib::Response& res) {
    proxied_target = r.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  ScopedEnv http("http_proxy", proxy.url().c_str());
  // This name can't be resolved, so an answer proves that the client left the lookup to the proxy.
  HttpResponse res = HttpClient("http://upstream.zarn-test.invalid", 5.0).send(req);
  // Joins the proxy's threads before proxied_target, which a handler wrote, is read here.
  proxy.stop();
  EXPECT_EQ(res.body, "via proxy");
  EXPECT_EQ(proxied_target, "http://upstream.zarn-test.invalid/echo");
}

// ---------------------------------------------------------------------------
// Real TLS: openssl s_server with a certificate made for the test.

class TlsServer {
 public:
  // Starts the child and then waits for its port to accept, at most 500 tries 10 ms apart, about 5
  // s. It doesn't throw on failure, so callers check running().
  TlsServer(const fs::path& cert, const fs::path& key) : port_(free_port()) {
    std::string accept = std::to_string(port_);
    // With -www the server answers a request with a status page, which gives the tests a 200 to
    // look for.
    std::vector<std::string> args = {"openssl", "s_server", "-quiet",      "-www", "-accept",
                                     accept,    "-cert",    cert.string(), "-key", key.string()};
    // Holds pointers into the strings of args, so args must not be changed or destroyed before the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks openssl up in PATH. After a failed spawn pid_ has no defined value, so it
    // is set to -1, which the destructor and running() take as "no child".
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid_ > 0 && i < 500 && !_can_connect(port_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The waitpid collects the child's exit status, so no zombie is left, and by the time it returns
  // the port is no longer in use.
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A valid pid shows only that the process was created. The connect shows that it got as far as
  // listening.
  bool running() const { return pid_ > 0 && _can_connect(port_); }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

class HttpTlsTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, with dir_ empty.
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "openssl is not installed: no TLS server to test against";
    }
    dir_ = fs::temp_directory_path() / ("zarn-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is empty if SetUp skipped before choosing a directory; then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A self-signed certificate for the given subjectAltName.
  fs::path make_cert(const std::string& name, const std::string& san) {
    // Certificate and key share their stem, which key_for() relies on. Both arguments go into the
    // shell command unquoted, so they must be plain words without spaces or shell characters.
    // -nodes leaves the key without a passphrase, so that s_server can load it unattended.
    fs::path cert = dir_ / (name + ".pem"), key = dir_ / (name + ".key");
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=" +
        name + " -addext subjectAltName=" + san + " -keyout " + key.string() + " -out " +
        cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return cert;
  }
  // Follows the naming in make_cert(): localhost.pem becomes localhost.key in the same directory.
  fs::path key_for(const fs::path& cert) {
    fs::path k = cert;
    return k.replace_extension(".key");
  }
  // Uses a new client for each call, so no open connection from an earlier block can stand in for
  // a fresh handshake under the current variables.
  TransportError failure(const std::string& url) {
    HttpClient c(url, 5.0);
    HttpRequest req;
    req.path = "/";
    return _transport_error([&] { c.send(req); });
  }

  NoProxyEnv no_proxy;
  fs::path dir_;
};

TEST_F(HttpTlsTest, VerifiesPeerAgainstSslCertFile) {
  fs::path good = make_cert("localhost", "DNS:localhost,IP:127.0.0.1");
  fs::path other = make_cert("other", "DNS:other.zarn-test.invalid");
  TlsServer tls(good, key_for(good));
  TlsServer tls_other(other, key_for(other));
  ASSERT_TRUE(tls.running() && tls_other.running());

  {
    // A self-signed certificate is its own authority, so naming it here is enough for the client
    // to accept it.
    ScopedEnv file("SSL_CERT_FILE", good.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    HttpClient c(tls.url("127.0.0.1"), 5.0);
    HttpRequest req;
    req.path = "/";
    HttpResponse res = c.send(req);
    EXPECT_EQ(res.status, 200);
  }
  {
    // The system's authorities do not know the test certificate.
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    TransportError e = failure(tls.url("127.0.0.1"));
    EXPECT_EQ(e.kind, "TLSError") << e.what();
  }
  {
    // Trusted, but issued for another name.
    ScopedEnv file("SSL_CERT_FILE", other.c_str());
    // The certificate passes as trusted this time, so only the name can fail: it was issued for
    // other.zarn-test.invalid and the URL says 127.0.0.1.
    TransportError e = failure(tls_other.url("127.0.0.1"));
    EXPECT_EQ(e.kind, "TLSError") << e.what();
  }
}

}  // namespace
}  // namespace zarn::support
