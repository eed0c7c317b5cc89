// The legacy sign-in: every command signs in afresh and forgets it when it ends.
#include "cli/qorv/connection.hpp"

#include <cstdlib>

#include "cli/client.hpp"
#include "cli/config.hpp"
#include "cli/json_text.hpp"

namespace zarn::cli::qorv {
namespace {

std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr const char* NO_CREDENTIALS =
    "no credentials — set HALVORY_CLI_USER and HALVORY_CLI_PASSWORD, or pass "
    "--user/--password; in CI, set HALVORY_TOKEN to a service account's svc/<name>:<secret>. "
    "The instance API key is not accepted here: it is scoped to the agent surface, and these "
    "commands read the governance plane.";

}  // namespace

std::unique_ptr<support::HttpClient> _http(const Args& args) {
  // No User-Agent of its own: the earlier command line sent its library's default.
  return std::make_unique<support::HttpClient>(config::strip_slashes(args.str("url")),
                                               args.num("timeout", 120.0), "");
}

std::string _token(const Args& args) {
  std::string token = args.str("token");
  if (!token.empty()) return token;
  if (!args.str("user").empty()) return "";  // a person at the keyboard
  return _env("HALVORY_TOKEN");
}

namespace {

// A signed-in connection, or a CliError ("no credentials — …", "sign-in failed for …").
std::unique_ptr<support::HttpClient> _client(const Args& args) {
  auto conn = _http(args);
  std::string token = _token(args);
  if (!token.empty()) {
    // A failure drops the connection with the unique_ptr on its way out.
    conn->set_header("Authorization", "Bearer " + _bearer(*conn, token));
    return conn;
  }
  std::string user = args.str("user");
  if (user.empty()) user = _env("HALVORY_CLI_USER");
  std::string password = args.str("password");
  if (password.empty()) password = _env("HALVORY_CLI_PASSWORD");
  if (user.empty() || password.empty()) throw CliError(NO_CREDENTIALS);
  auto resp = send_json(*conn, "POST", "/api/login", Json::object(),
                        Json{{"username", user}, {"password", password}});
  if (resp.status != 200) {
    throw CliError("sign-in failed for '" + user + "' (" + std::to_string(resp.status) + ")");
  }
  Json body = support::parse_json(resp.body);
  std::string session = text_at(body, "token");
  if (!session.empty()) conn->set_header("Authorization", "Bearer " + session);
  return conn;
}

}  // namespace

int _session(const Args& args, const std::function<int(support::HttpClient&)>& fn) {
  std::unique_ptr<support::HttpClient> conn = _client(args);
  return fn(*conn);  // the connection closes with conn, on every path
}

support::HttpResponse send_request(support::HttpClient& conn, const std::string& method,
                                   const std::string& path, const Json& params,
                                   const std::optional<Json>& body) {
  return send_json(conn, method, path, params, body);
}

Json _get(support::HttpClient& conn, const std::string& path, const Json& params) {
  return _checked(send_request(conn, "GET", path, params), path);
}

Json _post(support::HttpClient& conn, const std::string& path, const Json& body) {
  return _checked(send_request(conn, "POST", path, Json::object(), body), path);
}

}  // namespace zarn::cli::qorv
