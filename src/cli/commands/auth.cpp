// Sign-in, sign-out and identity: auth, login, logout, whoami.
#include "cli/commands/auth.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/config.hpp"
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"
#include "support/browser.hpp"
#include "support/clock.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// The grant type RFC 8628 defines for polling the token endpoint; the server matches it exactly.
constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// Caps the first polling interval, so a huge number from the server cannot stall the sign-in.
constexpr long long MAX_POLL_INTERVAL = 300;    // seconds
constexpr long long MAX_CODE_LIFETIME = 86400;  // seconds
// Each redraw starts with this same text, so a carriage return is enough to overwrite the line
// before it.
constexpr const char* WAITING = "Check the code matches, then approve. Waiting...";

// An unset variable and an empty one look the same to callers. The null test matters, because a
// std::string must not be built from a null pointer.
std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A member as text: "" when absent or null; non-text values as their JSON.
std::string _str(const Json& j, const char* key) {
  // The key is tested before it is read because indexing a const object does not create a missing
  // member.
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "";
  const Json& v = j[key];
  // Text comes back without quotes, while a number such as 5 becomes "5".
  return v.is_string() ? v.get<std::string>() : support::json_wire(v);
}

// A body read as a JSON map; empty, unreadable or non-map bodies as {}.
Json _map_body(const std::string& body) {
  // Lets the token poll handle an HTML error page or an empty reply like an answer with no
  // members, so the status can be reported instead of a parse error.
  Json out;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  if (!support::try_parse_json(body, out) || !out.is_object()) return Json::object();
  return out;
}

// 401 and 403 mean the credential was refused and get EXIT_AUTH; anything else, such as 500, is
// EXIT_ERROR.
int _refusal_code(int status) { return status == 401 || status == 403 ? EXIT_AUTH : EXIT_ERROR; }

bool _absolute(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// Where a metadata endpoint is sent: an absolute URL as given (on a client of
// its own origin), a path on the session's connection.
struct Endpoint {
  std::shared_ptr<support::HttpClient> conn;
  std::string path;

  // Splits an absolute URL into origin and path. A relative endpoint gets a leading slash if it
  // lacks one, so "device/code" is sent as "/device/code".
  Endpoint(Session& s, const std::string& endpoint) {
    if (!_absolute(endpoint)) {
      conn = s.anonymous();
      path = endpoint.empty() || endpoint[0] != '/' ? "/" + endpoint : endpoint;
      return;
    }
    // The search for the end of the origin starts past "://", or it would stop at the scheme's own
    // slashes.
    size_t host = endpoint.find("://") + 3;
    size_t end = endpoint.find_first_of("/?#", host);
    std::string origin = endpoint.substr(0, end);
    // A URL that ends at its host gets the path "/", and one whose query follows the host directly
    // gets a slash before the "?".
    path = end == std::string::npos ? "/" : endpoint.substr(end);
    if (path[0] != '/') path = "/" + path;
    // A client made here knows nothing of the session, so the timeout and the verbose log have to
    // be passed on by hand.
    conn = make_client(origin, s.timeout);
    if (s.verbose) log_requests(*conn, s.log_sink());
  }

  // Returns the response whatever its status; callers decide what a refusal means. Transport
  // errors pass through.
  support::HttpResponse post_form(const support::QueryParams& form) {
    support::HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.body = support::form_encode(form);
    r.content_type = "application/x-www-form-urlencoded";
    return conn->send(r);
  }
};

// The "Waiting..." line. On a terminal it shows the time waited so far and is
// ended with a line end on every path (so "zarn: interrupted" starts a line).
class Waiting {
 public:
  // Without a terminal the line is printed once as a note, and nothing is redrawn later.
  Waiting() : tty_(support::term::stderr_tty()), start_(support::clock().now()) {
    if (!tty_) {
      note(WAITING);
      return;
    }
    // Flushing stdout first keeps earlier output ahead of this line when both streams go to one
    // screen.
    std::fflush(stdout);
    std::fputs(WAITING, stderr);
    std::fflush(stderr);
  }
  // Runs on return and on a throw alike, so an error message does not land on the end of the
  // waiting line.
  ~Waiting() {
    if (!tty_) return;
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  // A copy would print the closing line end a second time.
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Waits `seconds` on the clock; on a terminal in one-second steps so the
  // elapsed time moves.
  void wait(double seconds) {
    if (!tty_) {
      support::clock().sleep(seconds);
      return;
    }
    double left = seconds;
    // A wait of 2.5 seconds sleeps 1, 1 and 0.5, redrawing after each step.
    while (left > 0) {
      double step = left < 1 ? left : 1;
      support::clock().sleep(step);
      left -= step;
      // Counted from construction, not from this call: with 5-second polls the second wait goes on
      // from about 6s.
      long waited = static_cast<long>(support::clock().now() - start_);
      std::fprintf(stderr, "\r%s %lds", WAITING, waited);
      std::fflush(stderr);
    }
  }

 private:
  bool tty_;
  double start_;
};

// Zeroes a secret's bytes when the scope ends, on every path.
struct Wipe {
  // The pointers are not owned, so the strings must outlive this object. Null and empty ones are
  // skipped.
  std::vector<std::string*> secrets;
  ~Wipe() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
    // away.
    for (std::string* s : secrets)
      if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
  }
};

// The session token for a user name and password (POST /api/login). The
// password lives only for the one request.
std::string _password_login(Session& s, const std::string& username, bool from_stdin) {
  // Declared outside the block so the response survives while the password and the request go out
  // of scope before it is examined.
  support::HttpResponse resp;
  {
    std::string password =
        _read_secret("Password for " + username + "@" + s.env + ": ", from_stdin);
    // Assigned, not listed: an initializer list would leave stray copies of the password.
    Json body = Json::object();
    body["username"] = username;
    body["password"] = password;
    support::HttpRequest r;
    r.method = "POST";
    r.path = "/api/login";
    r.body = support::json_wire(body);
    r.content_type = "application/json";
    // Declared last, so it is destroyed first, while all three strings still exist. get_ref
    // reaches the string inside the JSON body itself; a copy would leave that one unwiped. A throw
    // from send wipes them too.
    Wipe wipe{{&password, &body["password"].get_ref<std::string&>(), &*r.body}};
    resp = s.anonymous()->send(r);
  }
  if (resp.status != 200) {
    throw CliError("sign-in failed for '" + username + "' (" + std::to_string(resp.status) +
                       "): " + _detail(resp),
                   _refusal_code(resp.status));
  }
  // An empty body is read as {}, so it ends in the "no session token" error below and not in a
  // parse error.
  std::string token = _str(support::parse_json(resp.body.empty() ? "{}" : resp.body), "token");
  if (token.empty()) throw CliError("the server signed in but returned no session token");
  return token;
}

// Mode bits 0600 come out as "0o600". The cast is there because %o takes an unsigned int and the
// width of mode_t varies by platform.
std::string _octal_mode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0o%o", static_cast<unsigned>(mode));
  return buf;
}

int cmd_auth_logout(Args& args) {
  return _run(args, [&](Session& s) {
    Json creds = config::load_credentials();
    Json entry = creds.contains(s.env) ? creds[s.env] : Json::object();
    std::string token = _str(entry, "token");
    // Only a password session is ended on the server. Any other kind of token stays valid there
    // and is just forgotten here.
    if (_str(entry, "kind") == "session" && !token.empty()) {
      support::HttpRequest r;
      r.method = "POST";
      r.path = "/api/logout";
      r.headers.emplace_back("Authorization", "Bearer " + token);
      try {
        s.anonymous()->send(r);
      } catch (const support::TransportError&) {
        // The server-side session ends on its own; forgetting it here is what matters.
      }
    }
    // Reached whatever status the server answered, and after a transport error. Finding nothing to
    // delete is also a success.
    bool removed = config::delete_credential(s.env);
    note(removed ? "Logged out of " + s.env + "." : "No stored credential for " + s.env + ".");
    return EXIT_OK;
  });
}

int cmd_auth_status(Args& args) {
  return _run(args, [&](Session& s) {
    auto [token, source] = s.token_source();
    Json rec = Json::object();
    rec["env"] = s.env;
    rec["url"] = s.url;
    // Stays false until /api/me answers, so a stored but refused token is reported as not logged
    // in.
    rec["logged_in"] = false;
    rec["credential_source"] = source.empty() ? Json(nullptr) : Json(source);
    rec["credential_kind"] = token.empty() ? Json(nullptr) : Json(config::token_kind(token));
    rec["credentials_file"] = config::credentials_path();
    auto mode = config::credentials_mode();
    rec["credentials_mode"] = mode ? Json(_octal_mode(*mode)) : Json(nullptr);
    // With no token there is nothing to check, so no request is made and the record has no user,
    // role or permissions.
    if (!token.empty()) {
      try {
        Json me = s.get("/api/me");
        if (!me.is_object()) me = Json::object();
        rec["logged_in"] = true;
        rec["user"] = me.contains("username") ? me["username"] : Json(nullptr);
        rec["role"] = me.contains("role") ? me["role"] : Json(nullptr);
        // Only the number of permissions is reported; a missing or non-array member counts as 0.
        rec["permissions"] = me.contains("permissions") && me["permissions"].is_array()
                                 ? me["permissions"].size()
                                 : 0;
      } catch (const CliError& e) {
        // The failure becomes part of the record, so the credential's source and file are still
        // printed.
        rec["error"] = e.what();
      }
    }
    emit(_fmt(args), rec);
    // The exit status follows logged_in, which lets a script test for a working sign-in.
    return rec["logged_in"].get<bool>() ? EXIT_OK : EXIT_ERROR;
  });
}

std::string _login_description() {
  std::string host = config::PUBLIC_URL;
  // Drops the scheme so the help shows only what follows "://".
  if (size_t p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  return "Sign in to the current instance (" + host +
         " unless you chose another with --env, --url or `zarn env use`). Opens your browser, "
         "where you approve with your usual sign-in, including SSO.";
}

// Shown for `auth login` only; the top-level `login` uses _login_description, though both run the
// same handler.
const char* AUTH_LOGIN_DESCRIPTION =
    "Log in to the current environment. Uses the server's device-code flow when it offers one; "
    "otherwise reads ZARN_TOKEN, a token from stdin (--token-stdin), or a hidden prompt. "
    "--username signs in with a password (hidden prompt) and stores the resulting session, never "
    "the password. Service-account tokens (svc/NAME:SECRET) are accepted.";

}  // namespace

// nullopt means device sign-in is not on offer and the caller may ask for a token instead. Once a
// code has been shown to the user, failures are thrown.
std::optional<std::string> _device_flow(Session& s) {
  std::shared_ptr<support::HttpClient> conn = s.anonymous();
  Json meta;
  try {
    support::HttpRequest r;
    r.path = "/.well-known/oauth-authorization-server";
    support::HttpResponse resp = conn->send(r);
    if (!support::try_parse_json(resp.body, meta)) return std::nullopt;
    // Any other status is treated as empty metadata, which leaves both endpoints empty and ends in
    // nullopt below.
    if (resp.status != 200 || !meta.is_object()) meta = Json::object();
  } catch (const support::TransportError&) {
    return std::nullopt;
  }
  std::string device_ep = _str(meta, "device_authorization_endpoint");
  std::string token_ep = _str(meta, "token_endpoint");
  if (device_ep.empty() || token_ep.empty()) return std::nullopt;

  Endpoint device(s, device_ep);
  support::HttpResponse answer = device.post_form({{"client_id", DEVICE_CLIENT_ID}});
  if (answer.status != 200) return std::nullopt;
  Json grant;
  if (!support::try_parse_json(answer.body, grant) || !grant.is_object()) return std::nullopt;

  std::string device_code = _str(grant, "device_code");
  std::string user_code = _str(grant, "user_code");
  // The complete address already carries the user code, so it is preferred; the plain one needs
  // the code typed in.
  std::string address = _str(grant, "verification_uri_complete");
  if (address.empty()) address = _str(grant, "verification_uri");
  // The server's numbers, held to what a sign-in can sensibly take: polls at most five
  // minutes apart, a code that lives at most a day.
  long long interval = bounded_whole(member(grant, "interval"), 0, MAX_POLL_INTERVAL, 5);
  long long expires_in = bounded_whole(member(grant, "expires_in"), 0, MAX_CODE_LIFETIME, 600);

  // The server's words in a note of ours: on one line, no escape of theirs.
  note_own("Your sign-in code: " + paint(safe_text(user_code, false), "bold", stderr));
  note("Opening " + safe_text(address, false) + " in your browser.");
  Endpoint tokens(s, token_ep);
  // Built after the notes because on a terminal it leaves its line open, and a later note would
  // run into it.
  Waiting waiting;
  support::open_url(address);  // the address is on the screen when this fails

  double deadline = support::clock().now() + static_cast<double>(expires_in);
  // The deadline is tested before each wait, not after. With an interval of 5 and a lifetime of
  // 12, polls fall at about 5, 10 and 15 seconds, the last just past the deadline.
  while (support::clock().now() < deadline) {
    waiting.wait(static_cast<double>(interval));
    support::HttpResponse resp = tokens.post_form({{"grant_type", DEVICE_GRANT},
                                                   {"device_code", device_code},
                                                   {"client_id", DEVICE_CLIENT_ID}});
    Json body = _map_body(resp.body);
    // Only a text token counts; a null or a number is treated as absent.
    std::string access = body.contains("access_token") && body["access_token"].is_string()
                             ? body["access_token"].get<std::string>()
                             : "";
    if (resp.status == 200 && !access.empty()) return access;
    std::string error = _str(body, "error");
    // RFC 8628 asks for 5 more seconds on this and all later polls, so an interval of 5 becomes
    // 10, then 15.
    if (error == "slow_down") {
      interval += 5;
      continue;
    }
    if (error == "authorization_pending") continue;
    // Any other error ends the flow, named by the server's word, or by the status when the body
    // has none.
    throw CliError(
        "device sign-in failed: " + (error.empty() ? std::to_string(resp.status) : error),
        EXIT_AUTH);
  }
  throw CliError("device sign-in timed out", EXIT_AUTH);
}

int cmd_auth_login(Args& args) {
  // Sign-in presents only what it is given here: never --token or HALVORY_TOKEN.
  Args local = args;
  // Erased from the copy only; the handler below still reads its other options from args.
  local.erase("token");
  return _run(local, [&](Session& s) {
    std::string env_token = _env("ZARN_TOKEN");
    std::string username = args.str("username");
    bool token_stdin = args.flag("token_stdin");
    std::optional<std::string> token;
    // The browser flow runs only when no other way to sign in was chosen. Its nullopt falls
    // through to the hidden prompt.
    if (!token_stdin && username.empty() && env_token.empty()) token = _device_flow(s);
    if (!token && !env_token.empty() && username.empty()) token = env_token;
    // A user name takes precedence over ZARN_TOKEN, which the condition above skips when one is
    // given.
    if (!token && !username.empty()) {
      token = _password_login(s, username, args.flag("password_stdin"));
    }
    if (!token) token = _read_secret("API token for " + s.env + " (" + s.url + "): ", token_stdin);

    std::shared_ptr<support::HttpClient> conn = s.anonymous();
    // The header carries what _bearer makes of the token, while the entry saved below keeps the
    // token as it was given.
    conn->set_header("Authorization", "Bearer " + _bearer(*conn, *token));
    support::HttpRequest me_req;
    me_req.path = "/api/me";
    support::HttpResponse resp = conn->send(me_req);
    // The token is tried before anything is saved, so a refused one leaves the stored credential
    // untouched.
    if (resp.status != 200) {
      throw CliError("the token was refused by " + s.url + " (" + std::to_string(resp.status) + ")",
                     _refusal_code(resp.status));
    }
    Json me = resp.body.find_first_not_of(" \t\r\n") == std::string::npos
                  ? Json::object()
                  : support::parse_json(resp.body);
    if (!me.is_object()) me = Json::object();
    std::string user = me.contains("username") && me["username"].is_string()
                           ? me["username"].get<std::string>()
                           : "";
    std::string role = _str(me, "role");
    Json entry = Json::object();
    entry["token"] = *token;
    // Logout reads this kind to decide whether there is a server session to end.
    entry["kind"] = config::token_kind(*token);
    entry["user"] = user;
    entry["url"] = s.url;
    entry["saved_at"] = static_cast<long long>(support::wall_time());
    config::save_credential(s.env, entry);
    // User and role are the server's words, so they pass through safe_text before reaching the
    // screen. A missing role shows as "?".
    note("Logged in to " + s.env + " (" + s.url + ") as " + safe_text(user, false) + " [" +
         (role.empty() ? "?" : safe_text(role, false)) + "]. Credential saved to " +
         config::credentials_path() + " (0600).");
    return EXIT_OK;
  });
}

// The same three handlers are registered under the auth group and at top level, so a new option a
// handler reads has to be added in both places.
void register_auth(Parser& p) {
  CLI::App* g = p.group("auth", "log in, log out, and show who you are");
  CLI::App* login = p.cmd(g, "login", cmd_auth_login,
                          "store a credential for the current environment", AUTH_LOGIN_DESCRIPTION);
  p.opt(login, "--username", "sign in as this user (password prompted)", Kind::Str, "");
  p.flag(login, "--token-stdin", "read the token from stdin");
  p.flag(login, "--password-stdin", "read the password from stdin (with --username)");
  p.cmd(g, "logout", cmd_auth_logout, "forget the current environment's credential");
  p.cmd(g, "status", cmd_auth_status, "show who you are signed in as (never the token)");

  CLI::App* top =
      p.top("login", cmd_auth_login, "sign in through your browser", _login_description());
  p.opt(top, "--username", "sign in with a password instead (prompted)", Kind::Str, "");
  p.flag(top, "--token-stdin", "read a token from stdin instead");
  // The empty group name hides this flag from the help, yet it still works.
  p.flag(top, "--password-stdin", "read the password from stdin (with --username)")->group("");
  p.top("logout", cmd_auth_logout, "sign out of the current instance");
  p.top("whoami", cmd_auth_status, "who you are signed in as");
}

}  // namespace zarn::cli
