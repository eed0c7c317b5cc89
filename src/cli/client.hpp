#pragma once
/// The API session: environment, URL, credential, requests and the failure mapping.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/error.hpp"
#include "support/http.hpp"
#include "support/interrupt.hpp"
#include "support/json.hpp"
#include "support/sse.hpp"

namespace zarn::cli {

/// The "cannot reach {url}: {kind}: {message}" failure, with the transport failure's kind
/// kept for callers that treat a failed connect apart (it may be retried elsewhere).
struct Unreachable : CliError {
  Unreachable(const std::string& url, const support::TransportError& e);
  std::string kind;     ///< the TransportError's kind
  bool connect_failed;  ///< nothing of the request reached the server
};

/// Options of one request.
struct Req {
  Json params = Json::object();  ///< query: absent, "" and [] values are dropped
  std::optional<Json> body;      ///< JSON body
  bool auth = true;              ///< attach the credential
  std::string not_found;         ///< message for a 404 (code 4)
  /// Stops the request (and a credential exchange it waits for) with support::Interrupted;
  /// none: the thread's support::current_cancel().
  std::optional<support::CancelToken> cancel;
};

/// Options of a streamed request (Session::stream).
struct StreamReq {
  double connect_timeout = 15;  ///< seconds to connect
  double read_timeout = 60;     ///< seconds of silence allowed at every later wait
  bool check = true;            ///< map a status from 400 up to a CliError, as request() does
  std::string not_found;        ///< message for a 404 (code 4), when check is on
  std::optional<support::CancelToken> cancel;  ///< as Req::cancel
  support::SseOptions sse;                     ///< how the events are read, and their bounds
};

/// An answer kept as its text and outlined (support::outline_json): a large
/// list is checked whole but read one entry at a time. The outline views
/// `text`, so an Outlined stays where it was made.
struct Outlined {
  std::string text;
  support::JsonOutline outline;
  Outlined() = default;
  Outlined(const Outlined&) = delete;
  Outlined& operator=(const Outlined&) = delete;
  /// The top-level member of that name, or nullptr.
  const support::JsonMember* find(std::string_view key) const;
  /// The top-level member's value (read from its text), null when absent.
  Json member(std::string_view key) const;
  /// The entries of the top-level member when it is a list, else none.
  std::span<const support::JsonEntry> elements(std::string_view key) const;
  /// The entries of the top-level member when it is a list, moved out of the outline (which
  /// keeps the member, emptied), else none: for a list that is kept or filtered, not copied.
  std::vector<support::JsonEntry> take_elements(std::string_view key);
  /// The entries of the top-level member when it is a map, sorted by name, else none.
  std::vector<const support::JsonEntry*> sorted_entries(std::string_view key) const;
  /// The whole answer as a value (read from the text again).
  Json value() const;
};

/// Where the request log goes: one line at a time, without its line end.
using LogSink = std::function<void(const std::string& line)>;

/// One instance connection per command. Safe to share between threads: connections are
/// held by whoever uses them (close() never pulls one from under a request), no lock is
/// held across a network round trip, and concurrent callers share one credential exchange.
class Session {
 public:
  /// Resolves the environment and URL; throws CliError (2) for an unknown
  /// environment without a URL. Makes no request, reads no credential.
  explicit Session(const std::string& env = "", const std::string& url = "",
                   const std::string& token = "", std::optional<double> timeout = std::nullopt,
                   bool verbose = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string env;  ///< the environment name in use
  const std::string url;  ///< the instance's base URL, without trailing slashes
  const double timeout;   ///< seconds for each phase of a request
  const bool verbose;     ///< whether every response is logged

  /// The credential and its source ("--token", "ZARN_TOKEN", "HALVORY_TOKEN",
  /// or the credentials file's path); both empty when there is none.
  std::pair<std::string, std::string> token_source() const;
  /// The connection, no credential attached by this call. The caller's share keeps it
  /// alive past a close().
  std::shared_ptr<support::HttpClient> anonymous();
  /// The connection with the credential attached (once per connection: concurrent callers
  /// wait for one service-account exchange, each stoppable by its own token, default
  /// support::current_cancel()).
  std::shared_ptr<support::HttpClient> authed(std::optional<support::CancelToken> cancel = {});
  /// Drops the connection; requests under way finish on it, a later use makes a new one.
  void close();

  /// Sends the request log (when verbose) to a sink instead of standard error; nullptr
  /// restores standard error. Takes effect at once, for connections already made too.
  void set_log_sink(LogSink sink);
  /// The current sink as one callable (for a connection of the caller's own).
  LogSink log_sink() const;

  /// Sends and maps the response: the parsed body ({} for an empty one) or a CliError.
  Json request(const std::string& method, const std::string& path, const Req& req = {});
  /// Sends without status checking: the raw response.
  support::HttpResponse request_raw(const std::string& method, const std::string& path,
                                    const Req& req = {});
  Json get(const std::string& path, const Req& req = {});
  /// GET, mapped as request() maps it, the answer kept as text and outlined
  /// into `into` ({} for an empty one).
  void get_outlined(const std::string& path, Outlined& into, const Req& req = {});
  /// As get_outlined, but each element of the answer's top-level list `key` is read as it
  /// arrives and handed to on_element, never kept: `into` holds the rest of the answer,
  /// with that list empty (on_restart: as support::JsonListReader). For a long list whose
  /// elements are needed once, in order.
  void get_streamed(const std::string& path, const std::string& key, Outlined& into, const Req& req,
                    const support::JsonListReader::OnElement& on_element,
                    const std::function<void()>& on_restart);
  /// POST; an absent body is sent as {}.
  Json post(const std::string& path, std::optional<Json> body = std::nullopt, Req req = {});
  Json put(const std::string& path, const Json& body, Req req = {});
  Json patch(const std::string& path, const Json& body, Req req = {});
  /// DELETE; a body only when given.
  Json del(const std::string& path, std::optional<Json> body = std::nullopt, Req req = {});

  /// Sends as request() does and hands the answer's body to on_data in the pieces it
  /// arrives in, never holding it (on_data returns false to stop reading): for answers too
  /// large to hold. Failures as request(): a status from 400 up as its CliError (that
  /// body read whole, within the connection's bound), a transport failure as Unreachable;
  /// whatever on_data throws passes unchanged, but a support::TransportError it throws
  /// is reported as Unreachable too. Any other status's body is handed over whole.
  void receive(const std::string& method, const std::string& path, const Req& req,
               const std::function<bool(std::string_view data)>& on_data);

  /// POSTs body as JSON with "Accept: text/event-stream" on the signed-in connection and
  /// hands each event to on_event as a blank line completes it (on_event returns false to
  /// stop reading). Gives the response's status and headers (its body too when the status
  /// is 400 or more and check is off). Failures as request(): the credential's, a status
  /// from 400 up when check is on, a transport failure as Unreachable, a stream past its
  /// bounds as Unreachable of kind "RemoteProtocolError"; a cancelled token as
  /// support::Interrupted. Whatever on_event throws passes unchanged.
  support::HttpResponse stream(const std::string& path, const Json& body,
                               const std::function<bool(const support::SseEvent&)>& on_event,
                               const StreamReq& opts = {});

  /// The server's OpenAPI document (fetched once), or {}.
  const Json& openapi();
  /// Whether the server serves it (true when it publishes no schema).
  bool supports(const std::string& method, const std::string& path);
  /// True only when the server publishes a schema and it lacks the operation.
  bool route_missing(const std::string& method, const std::string& path);
  /// The request body's schema properties (name → schema), or nullopt.
  std::optional<Json> body_properties(const std::string& method, const std::string& path);
  /// The names of those properties in the schema's order, or nullopt.
  std::optional<std::vector<std::string>> body_fields(const std::string& method,
                                                      const std::string& path);

 private:
  struct Settled;
  struct Flight;
  struct LogTarget;
  Session(Settled settled, const std::string& token);
  static Settled _settle(const std::string& env_name, const std::string& url_opt,
                         std::optional<double> timeout_opt, bool verbose_opt);
  bool _passed(const std::string& method, const std::string& path, const std::string& not_found,
               const support::HttpResponse& resp);
  Json _mapped(const std::string& method, const std::string& path, const std::string& not_found,
               const support::HttpResponse& resp);
  void _attach(support::HttpClient& conn, const support::CancelToken& cancel);

  const std::string token_;
  const std::shared_ptr<LogTarget> log_;
  mutable std::mutex mu_;  // guards the members below, never held across a request
  std::shared_ptr<support::HttpClient> conn_;
  std::shared_ptr<Flight> attaching_;  // the credential exchange under way, if any
  std::shared_ptr<Flight> fetching_;   // the schema fetch under way, if any
  std::optional<Json> openapi_;        // once set, never changed or dropped
};

/// A new connection: base URL without trailing slashes, the timeout for every
/// phase, User-Agent "zarn/{version}".
std::unique_ptr<support::HttpClient> make_client(const std::string& base_url, double timeout);
/// The URL as the request log prints it: no user information, credential-like
/// query values as "***".
std::string loggable_url(const std::string& url);
/// One path segment, percent-encoded whole.
std::string q(const std::string& segment);
/// 30m, 24h, 7d, 2w or ISO 8601 → "YYYY-MM-DDTHH:MM:SS+00:00"; CliError (2) otherwise.
std::string since_timestamp(const std::string& text, std::optional<int64_t> now = std::nullopt);
/// The "cannot reach {url}: {kind}: {message}" error.
Unreachable unreachable(const std::string& url, const support::TransportError& e);
/// Installs the request-log hook on a connection: each line to sink, standard error
/// (through note) when none is given.
void log_requests(support::HttpClient& conn, LogSink sink = nullptr);

/// The body of a response as JSON, a failure mapped to CliError.
Json _checked(const support::HttpResponse& resp, const std::string& path);
/// 401 and 403 as CliError (3); other statuses pass.
void _refused(const support::HttpResponse& resp, const std::string& path);
/// The server's reason for a failure, as text.
std::string _detail(const support::HttpResponse& resp);
/// The bearer for a token: itself, or a session for a service account's credential (the
/// exchange stoppable by cancel, as support::HttpRequest::cancel).
std::string _bearer(support::HttpClient& conn, const std::string& token,
                    std::optional<support::CancelToken> cancel = std::nullopt);
/// _bearer for the instance at url, a failure to get through (the connection, or a 200
/// that is no JSON) raised as the "cannot reach {url}: …" CliError (1).
std::string bearer_at(support::HttpClient& conn, const std::string& url, const std::string& token,
                      std::optional<support::CancelToken> cancel = std::nullopt);
/// The operation of the schema for method and path, or nullptr.
const Json* _route(const Json& openapi, const std::string& method, const std::string& path);
/// Sends a request with a JSON body (when given) and a query on a connection; cancel as
/// support::HttpRequest::cancel.
support::HttpResponse send_json(support::HttpClient& conn, const std::string& method,
                                const std::string& path, const Json& params,
                                const std::optional<Json>& body,
                                std::optional<support::CancelToken> cancel = std::nullopt);
/// The query pairs of a params map: absent, "" and [] dropped; lists repeated.
support::QueryParams query_pairs(const Json& params);

}  // namespace zarn::cli
