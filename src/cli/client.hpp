#pragma once
/// The API session: environment, URL, credential, requests and the failure mapping.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/json.hpp"

namespace zarn::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_INVALID = 2;
inline constexpr int EXIT_AUTH = 3;
inline constexpr int EXIT_NOT_FOUND = 4;
inline constexpr int EXIT_PENDING = 5;
inline constexpr int EXIT_INTERRUPTED = 130;

/// The client's one failure type: a message and a code (1–4).
struct CliError : std::runtime_error {
  explicit CliError(const std::string& message, int code = EXIT_ERROR)
      : std::runtime_error(message), code(code) {}
  int code;
};

/// Options of one request.
struct Req {
  Json params = Json::object();     ///< query: absent, "" and [] values are dropped
  std::optional<Json> body;         ///< JSON body
  bool auth = true;                 ///< attach the credential
  std::string not_found;            ///< message for a 404 (code 4)
};

/// One instance connection per command.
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

  std::string env;
  std::string url;
  double timeout;
  bool verbose;

  /// The credential and its source ("--token", "ZARN_TOKEN", "HALVORY_TOKEN",
  /// or the credentials file's path); both empty when there is none.
  std::pair<std::string, std::string> token_source() const;
  /// The connection, no credential attached by this call.
  support::HttpClient& anonymous();
  /// The connection with the credential attached (once per connection).
  support::HttpClient& authed();
  /// Closes the connection; a later use makes a new one.
  void close();

  /// Sends and maps the response: the parsed body ({} for an empty one) or a CliError.
  Json request(const std::string& method, const std::string& path, const Req& req = {});
  /// Sends without status checking: the raw response.
  support::HttpResponse request_raw(const std::string& method, const std::string& path,
                                    const Req& req = {});
  Json get(const std::string& path, const Req& req = {});
  /// POST; an absent body is sent as {}.
  Json post(const std::string& path, std::optional<Json> body = std::nullopt, Req req = {});
  Json put(const std::string& path, const Json& body, Req req = {});
  Json patch(const std::string& path, const Json& body, Req req = {});
  /// DELETE; a body only when given.
  Json del(const std::string& path, std::optional<Json> body = std::nullopt, Req req = {});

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
  support::HttpResponse _send(const std::string& method, const std::string& path, const Req& req,
                              support::HttpClient& conn);
  std::string token_;
  std::unique_ptr<support::HttpClient> conn_;
  std::optional<Json> openapi_;
  std::mutex mu_;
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
CliError unreachable(const std::string& url, const support::TransportError& e);
/// Installs the request-log hook on a connection.
void log_requests(support::HttpClient& conn);

/// The body of a response as JSON, a failure mapped to CliError.
Json _checked(const support::HttpResponse& resp, const std::string& path);
/// 401 and 403 as CliError (3); other statuses pass.
void _refused(const support::HttpResponse& resp, const std::string& path);
/// The server's reason for a failure, as text.
std::string _detail(const support::HttpResponse& resp);
/// 4 for 404, 2 for 400 and 422, else 1.
int _status_code(int status);
/// The bearer for a token: itself, or a session for a service account's credential.
std::string _bearer(support::HttpClient& conn, const std::string& token);
/// The operation of the schema for method and path, or nullptr.
const Json* _route(const Json& openapi, const std::string& method, const std::string& path);
/// Sends a request with a JSON body (when given) and a query on a connection.
support::HttpResponse send_json(support::HttpClient& conn, const std::string& method,
                                const std::string& path, const Json& params,
                                const std::optional<Json>& body);
/// The query pairs of a params map: absent, "" and [] dropped; lists repeated.
support::QueryParams query_pairs(const Json& params);

}  // namespace zarn::cli
