#pragma once
/// A fake instance for tests: a real HTTP server on 127.0.0.1 (ephemeral port)
/// whose routes a test sets and whose received requests it asserts on.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::testing {

/// One request as the server received it.
struct Received {
  std::string method;  ///< upper case, as sent
  std::string path;    ///< as sent: without the query, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> query;  ///< in order, decoded ("+" is a space)
  std::map<std::string, std::string> headers;  ///< lower-case names; repeats joined by ", "
  std::string body;                            ///< empty for a multipart form: see parts
  /// One part of a multipart/form-data body.
  struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
  };
  std::vector<Part> parts;  ///< a multipart/form-data body's parts, in order

  /// The header's value ("" when absent); the name in any case.
  std::string header(std::string_view name) const;
  /// Whether the header was sent at all.
  bool has_header(std::string_view name) const;
  /// The first value of a query parameter, "" when absent.
  std::string param(std::string_view name) const;
  /// Every value of a query parameter, in order.
  std::vector<std::string> params(std::string_view name) const;
  /// The body parsed as JSON; throws nlohmann::json::parse_error when it is not.
  nlohmann::ordered_json json() const;
  /// The body read as application/x-www-form-urlencoded (a repeated key keeps its first value).
  std::map<std::string, std::string> form() const;
};

/// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  ///< wait before answering (cut short when the server stops)

  /// Non-empty (or sse_source set): a chunked text/event-stream response that writes
  /// each chunk and flushes it before the next; `body` is then ignored.
  std::vector<std::string> sse;
  int sse_gap_ms = 0;  ///< pause between chunks
  /// Pulled after `sse` is written, one chunk per call; false ends the stream. Lets a test
  /// release chunks at points it controls. Must return (block only boundedly).
  std::function<bool(std::string& chunk)> sse_source;
  /// End the stream by breaking the connection (no final chunk) instead of closing it cleanly.
  bool sse_abort = false;

  /// A JSON body.
  static Reply json(const nlohmann::ordered_json& body, int status = 200);
  /// A body of any type.
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  /// No body at all.
  static Reply empty(int status = 204);
  /// An error as the platform sends it: {"detail": detail}.
  static Reply error(int status, const nlohmann::ordered_json& detail);
  /// A server-sent event stream of these chunks.
  static Reply stream(std::vector<std::string> chunks, int gap_ms = 0);
  /// One server-sent event block: "event: NAME\ndata: {compact json}\n\n".
  static std::string event(std::string_view name, const nlohmann::ordered_json& data);
};

/// The server. Routes are matched on the method and the path as sent: a "*" segment
/// matches any one segment, a final "**" one or more remaining segments, method "*"
/// any method. When several routes match, one without "**" wins, then the one with
/// the most literal segments, then the latest. Setting the same method and path again
/// replaces the route. Anything unmatched answers 404 {"detail":"Not Found"}.
/// Every request is recorded before it is answered. Thread-safe.
class FakeInstance {
 public:
  using Handler = std::function<Reply(const Received&)>;

  /// Where to listen and whether to keep what arrives.
  struct Listen {
    std::string host = "127.0.0.1";
    int port = 0;        ///< 0: a free port
    bool record = true;  ///< false: received() stays empty (a long-running server)
    /// Requests served at once: each open stream or keep-alive connection holds one.
    int threads = 32;
  };

  /// Binds 127.0.0.1 on a free port and starts serving.
  FakeInstance();
  /// Binds as told and starts serving; throws std::runtime_error when the address is taken.
  explicit FakeInstance(const Listen& listen);
  /// Stops the server (waking delayed replies) and joins its threads.
  ~FakeInstance();
  FakeInstance(const FakeInstance&) = delete;
  FakeInstance& operator=(const FakeInstance&) = delete;

  /// "http://HOST:PORT".
  std::string url() const;
  /// The bound port.
  int port() const;

  /// A route answered by a handler (called on a server thread).
  void on(std::string method, std::string path, Handler handler);
  /// A route that always gives this reply.
  void on(std::string method, std::string path, Reply reply);
  /// A route that gives one reply per request, in order; the last repeats.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  /// Removes the route with exactly this method and path (no-op when absent).
  void off(std::string_view method, std::string_view path);
  /// Serves GET /openapi.json with this document.
  void openapi(const nlohmann::ordered_json& doc);

  /// Every request so far, in arrival order.
  std::vector<Received> received() const;
  /// The requests whose method and path match (the path a route pattern).
  std::vector<Received> received(std::string_view method, std::string_view path) const;
  /// How many requests match.
  size_t count(std::string_view method, std::string_view path) const;
  /// The last matching request; throws std::runtime_error (listing what came) when none did.
  Received last(std::string_view method, std::string_view path) const;
  /// Forgets the recorded requests (routes stay).
  void clear_received();

  struct Impl;

 private:
  void wait_running();
  std::unique_ptr<Impl> impl_;
};

/// Whether a route pattern ("*", "**", method "*") matches a method and path.
bool route_matches(std::string_view pattern_method, std::string_view pattern_path,
                   std::string_view method, std::string_view path);

/// Percent-decoding of a query or form component ("+" becomes a space).
std::string form_decode(std::string_view text);

/// Percent-encoding in form style (space as "+"; letters, digits and "-._~" kept).
std::string form_encode(std::string_view text);

}  // namespace zarn::testing
