/*
 * Turns a command's request into an HTTP call and its outcome into JSON or a CliError with a
 * fitting exit status. A Session settles its environment and URL at the start, makes one shared
 * connection on first use and signs it in before the first call that needs it. Calls go through
 * request_raw, receive or stream, which map transport failures, while _passed and _checked judge
 * the status. The lock mu_ guards the connection and the API description; a Flight lets threads
 * that need the same sign-in or description wait for one attempt. That description tells a missing
 * route from a missing object.
 */
#include "cli/client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "cli/config.hpp"
#include "cli/output.hpp"
#include "support/clock.hpp"
#include "support/timeutil.hpp"

namespace zarn::cli {
namespace {

std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string _lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A string goes in bare, since writing it as JSON would put quotes in the query. Kinds without a
// case of their own take their JSON text, so 5 becomes "5" and a nested list keeps its brackets.
std::string _param_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  return support::json_wire(v);
}

// Decides whose value loggable_url masks. The first list is searched for anywhere in the name, so
// "client_secret" matches, while "code" and "token" must be the whole name, which leaves
// "postcode" readable.
bool _credential_key(const std::string& key) {
  std::string k = _lower(key);
  for (const char* w :
       {"secret", "password", "passwd", "signature", "apikey", "api_key", "api-key"})
    if (k.find(w) != std::string::npos) return true;
  // Covers each prefix with each separator: "accesstoken", "access_token", "access-token", and the
  // same for refresh and id.
  for (const char* p : {"access", "refresh", "id"})
    for (const char* sep : {"", "_", "-"})
      if (k.find(std::string(p) + sep + "token") != std::string::npos) return true;
  if (k.size() >= 3 && k.compare(k.size() - 3, 3, "sig") == 0) return true;
  return k == "token" || k == "code";
}

// The value of a hex digit, or -1 for another character, which lets the decoder test both
// characters of an escape before it uses them.
int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41+b" to "A b". An incomplete or malformed escape is kept as it stands, so "100%" and
// "%zz" come through unchanged.
std::string _unquote_plus(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && _hex(s[i + 1]) >= 0 && _hex(s[i + 2]) >= 0) {
      out += static_cast<char>(_hex(s[i + 1]) * 16 + _hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "/api/agents/?x=1" gives "", "api" and "agents": the query and trailing slashes go first, and
// the leading slash leaves an empty first segment in templates and paths alike. The result is
// never empty, not even for "", and _route relies on that when it calls back().
std::vector<std::string> _segments(std::string_view path) {
  size_t qm = path.find('?');
  if (qm != std::string_view::npos) path = path.substr(0, qm);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A member counts as given when it holds something: not null, false, 0, "", [] or {}.
bool _given(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A placeholder matches whatever stands in its place, even an empty segment, but it must fill the
// whole segment: "{key}" accepts "ada", while "{id}.json" only matches that very text.
bool _seg_match(const std::string& tpl, const std::string& seg) {
  if (tpl == seg) return true;
  return tpl.size() >= 2 && tpl.front() == '{' && tpl.back() == '}';
}

// The exit status of a failed request: 4 for 404, 2 for 400 and 422, else 1.
int _status_code(int status) {
  if (status == 404) return EXIT_NOT_FOUND;
  if (status == 400 || status == 422) return EXIT_INVALID;
  return EXIT_ERROR;
}

}  // namespace

// ---- failure mapping ------------------------------------------------------

std::string _detail(const support::HttpResponse& resp) {
  // Picks the readable part of an error body by the shape of its "detail", or the start of the raw
  // text when the body is no JSON object. An empty result means there is no reason to show, and
  // _refused then leaves out its brackets.
  Json body;
  if (!support::try_parse_json(resp.body, body) || !body.is_object()) {
    // The first 200 characters (not bytes) of whatever the server sent.
    std::string text = support::sanitize_utf8(resp.body);
    size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
      // first byte of character 201, so the cut never splits a character.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        if (chars == 200) break;
        ++chars;
      }
    }
    return text.substr(0, i);
  }
  if (!body.contains("detail")) return "";
  const Json& d = body["detail"];
  if (d.is_object()) {
    std::string out;
    const Json& message = d.contains("message") ? d["message"] : Json();
    // A message that is missing or empty makes the whole object the text, so what the server did
    // say still reaches the user.
    if (_given(message)) {
      out = message.is_string() ? message.get<std::string>() : cell(message);
    } else {
      out = support::json_compact(d);
    }
    // {"message": "bad type", "at": "steps.2"} reads "bad type (at steps.2)".
    if (d.contains("at") && _given(d["at"])) {
      out += " (at " +
             (d["at"].is_string() ? d["at"].get<std::string>() : support::json_wire(d["at"])) + ")";
    }
    return out;
  }
  if (d.is_string()) return d.get<std::string>();
  if (d.is_null()) return "";
  if (d.is_array()) {
    // A list of validation errors: "loc: msg; …" reads better than raw JSON.
    std::string out;
    for (const auto& e : d) {
      // One entry of another shape drops the text gathered so far and shows the full list as JSON,
      // so that no entry goes missing.
      if (!e.is_object() || !e.contains("msg")) return support::json_compact(d);
      if (!out.empty()) out += "; ";
      std::string loc;
      if (e.contains("loc") && e["loc"].is_array()) {
        // A loc of ["body", "items", 0, "name"] with the msg "field required" becomes
        // "body.items.0.name: field required".
        for (const auto& p : e["loc"]) {
          if (!loc.empty()) loc += '.';
          loc += p.is_string() ? p.get<std::string>() : support::json_wire(p);
        }
      }
      std::string msg =
          e["msg"].is_string() ? e["msg"].get<std::string>() : support::json_wire(e["msg"]);
      if (!loc.empty()) out.append(loc).append(": ");
      out += msg;
    }
    return out;
  }
  return cell(d);
}

// Throws for 401 and 403 and returns for the rest. Both end with EXIT_AUTH, so a script can tell a
// sign-in or permission problem from other failures.
void _refused(const support::HttpResponse& resp, const std::string& path) {
  if (resp.status == 401) {
    throw CliError(path +
                       ": not signed in — the session or token was refused (expired, or its "
                       "service account deleted?)",
                   EXIT_AUTH);
  }
  if (resp.status == 403) {
    std::string reason = _detail(resp);
    throw CliError(path + ": this account lacks the permission for it" +
                       (reason.empty() ? "" : " (" + reason + ")"),
                   EXIT_AUTH);
  }
}

Json _checked(const support::HttpResponse& resp, const std::string& path) {
  _refused(resp, path);
  // Redirects are not followed, so a 3xx is no answer either: its body is not the data.
  if (resp.status >= 300) {
    throw CliError(path + " failed (" + std::to_string(resp.status) + "): " + _detail(resp),
                   _status_code(resp.status));
  }
  // A blank body counts as an empty object, so a caller can look up members without a case for it.
  // Other text has to be JSON, or the parser throws.
  if (resp.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  return support::parse_json(resp.body);
}

// The kind and the connect_failed flag are kept beside the message, so a caller can decide by them
// without reading the text.
Unreachable::Unreachable(const std::string& url, const support::TransportError& e)
    : CliError("cannot reach " + url + ": " + e.kind + ": " + e.what(), EXIT_ERROR),
      kind(e.kind),
      connect_failed(e.connect_failed()) {}

Unreachable unreachable(const std::string& url, const support::TransportError& e) {
  return Unreachable(url, e);
}

// Nulls and empty strings are left out, so unset options can be passed as they are, while false
// and 0 are sent. A list repeats its key: {"tag": ["a", "b"], "limit": 0} gives tag=a, tag=b and
// limit=0. An empty list sends nothing.
support::QueryParams query_pairs(const Json& params) {
  support::QueryParams out;
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (v.is_string() && v.get<std::string>().empty()) continue;
    if (v.is_array()) {
      for (const auto& e : v) out.emplace_back(it.key(), _param_text(e));
      continue;
    }
    out.emplace_back(it.key(), _param_text(v));
  }
  return out;
}

namespace {

support::HttpRequest _json_request(const std::string& method, const std::string& path,
                                   const Json& params, const std::optional<Json>& body,
                                   std::optional<support::CancelToken> cancel) {
  support::HttpRequest r;
  r.cancel = std::move(cancel);
  r.method = method;
  r.path = path;
  r.query = query_pairs(params);
  // Having no body differs from having an empty one: without a body no content type is set, while
  // an empty object goes out as {}.
  if (body) {
    r.body = support::json_wire(*body);
    r.content_type = "application/json";
  }
  return r;
}

}  // namespace

support::HttpResponse send_json(support::HttpClient& conn, const std::string& method,
                                const std::string& path, const Json& params,
                                const std::optional<Json>& body,
                                std::optional<support::CancelToken> cancel) {
  return conn.send(_json_request(method, path, params, body, std::move(cancel)));
}

// Gives the text for the Authorization header. A token is returned unchanged unless it has a colon
// and starts with "svc/"; then it is a service account's id and secret and is exchanged for an
// access token. The split is at the first colon, so "svc/ci:a:b" has the id "svc/ci" and the
// secret "a:b".
std::string _bearer(support::HttpClient& conn, const std::string& token,
                    std::optional<support::CancelToken> cancel) {
  size_t colon = token.find(':');
  if (colon == std::string::npos) return token;
  std::string client_id = token.substr(0, colon);
  if (client_id.rfind("svc/", 0) != 0) return token;
  Json body = {{"grant_type", "client_credentials"},
               {"client_id", client_id},
               {"client_secret", token.substr(colon + 1)}};
  auto resp = send_json(conn, "POST", "/api/service-accounts/token", Json::object(), body,
                        std::move(cancel));
  if (resp.status != 200) {
    throw CliError("the service account '" + client_id + "' was refused (" +
                       std::to_string(resp.status) +
                       ") — a wrong or expired secret, a deleted service account, or its account "
                       "disabled, given a password or made an owner",
                   EXIT_AUTH);
  }
  Json granted = support::parse_json(resp.body);
  // A 200 alone is not enough: the member must be there and be a string, or the get below would
  // fail with a JSON type error in place of a message that names the account.
  if (!granted.is_object() || !granted.contains("access_token") ||
      !granted["access_token"].is_string()) {
    throw CliError("the service account '" + client_id +
                       "' was refused (200) — the server granted no access token",
                   EXIT_AUTH);
  }
  return granted["access_token"].get<std::string>();
}

// Adds the server's URL to failures of the exchange. A refusal thrown by _bearer passes through
// with EXIT_AUTH, while a transport failure or an unreadable answer ends as "cannot reach" with
// EXIT_ERROR.
std::string bearer_at(support::HttpClient& conn, const std::string& url, const std::string& token,
                      std::optional<support::CancelToken> cancel) {
  try {
    return _bearer(conn, token, std::move(cancel));
  } catch (const support::TransportError& e) {
    throw unreachable(url, e);
  } catch (const support::JsonError& e) {
    // A 200 whose body is no JSON: the exchange did not get through either.
    throw CliError("cannot reach " + url + ": JSONDecodeError: " + e.what(), EXIT_ERROR);
  }
}

// ---- helpers ----------------------------------------------------------------

std::string loggable_url(const std::string& url) {
  std::string u = url;
  size_t scheme = u.find("://");
  size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an @ further on, in the path
  // or the query, is not taken for the end of the user info.
  size_t auth_end = u.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = u.size();
  // Searches backwards from the end of the host part, so of "a@b@host" everything up to the last @
  // is removed.
  size_t at = u.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at != std::string::npos && at >= auth_start && at < auth_end) {
    u.erase(auth_start, at + 1 - auth_start);
  }
  size_t qm = u.find('?');
  if (qm == std::string::npos) return u;
  std::string base = u.substr(0, qm);
  std::string query = u.substr(qm + 1);
  std::string fragment;
  // The fragment is set aside first, or it would count as part of the last value. It goes back on
  // at the end.
  if (size_t hash = query.find('#'); hash != std::string::npos) {
    fragment = query.substr(hash);
    query.erase(hash);
  }
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find_first_of("&;", start);
    std::string pair =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // The name is decoded before it is judged, so an escaped spelling such as "%74oken" is
      // recognised as "token". Name and value are encoded again when they are written out.
      std::string key = _unquote_plus(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : _unquote_plus(pair.substr(eq + 1));
      if (_credential_key(key)) value = "***";
      if (!out.empty()) out += '&';
      // The query is normalised on the way: ";" becomes "&", empty pairs vanish, and a name
      // without a value gains an equals sign, so "?flag" is logged as "?flag=".
      out += support::percent_encode(key, "_.-~*,:/", true) + "=" +
             support::percent_encode(value, "_.-~*,:/", true);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return base + "?" + out + fragment;
}

// The slash is not among the characters left as they are, so a name like "a/b" stays one path
// segment and does not lead to another route.
std::string q(const std::string& segment) {
  return support::percent_encode(segment, "_.-~", false);
}

std::string since_timestamp(const std::string& text, std::optional<int64_t> now) {
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  size_t e = text.find_last_not_of(" \t\r\n\f\v");
  std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  auto fail = [&]() {
    return CliError(
        "--since '" + text + "': use a duration like 30m, 24h, 7d or 2w, or an ISO-8601 timestamp",
        EXIT_INVALID);
  };
  // A duration is digits and then one unit letter: the first character that is no digit must be
  // the last one. "7d" passes, while "1h30m" goes on to the timestamp parser. The length check
  // keeps out a bare "d".
  if (t.size() >= 2 && std::string("smhdw").find(t.back()) != std::string::npos &&
      t.find_first_not_of("0123456789") == t.size() - 1) {
    std::string digits = t.substr(0, t.size() - 1);
    // With twelve digits the largest case is 999999999999 weeks, about 6e17 seconds, which fits in
    // 64 bits, so neither stoll nor the product below can overflow.
    if (digits.size() > 12) throw fail();
    int64_t n = std::stoll(digits);
    static const int64_t UNIT[] = {1, 60, 3600, 86400, 604800};
    // The letter's position in "smhdw" is its index in UNIT: for "2d" that is 3, so the result is
    // 2 * 86400 = 172800 seconds.
    int64_t secs = n * UNIT[std::string("smhdw").find(t.back())];
    int64_t base = now ? *now : static_cast<int64_t>(support::wall_time());
    int64_t at = base - secs;
    if (at < -62135596800LL) throw fail();  // before year 1
    return support::format_utc_offset(at);
  }
  // Every "Z" counts as "+00:00" (so a lower-case "z" is no offset).
  std::string iso;
  for (char c : t) iso += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  auto inst = support::parse_iso8601(iso);
  // An offset can push a date at either end of the calendar out of it.
  if (!inst || inst->seconds < -62135596800LL || inst->seconds > 253402300799LL) throw fail();
  return support::format_utc_offset(inst->seconds);
}

void log_requests(support::HttpClient& conn, LogSink sink) {
  conn.set_hook([sink = std::move(sink)](const support::HttpEvent& ev) {
    if (ev.kind != support::HttpEvent::Response) return;
    std::string ms = ev.elapsed_ms < 0 ? "?" : std::to_string(ev.elapsed_ms) + " ms";
    std::string line = "zarn: " + ev.method + " " + loggable_url(ev.url) + " -> " +
                       std::to_string(ev.status) + " (" + ms + ")";
    if (sink) {
      sink(line);
    } else {
      note(line);
    }
  });
}

std::unique_ptr<support::HttpClient> make_client(const std::string& base_url, double timeout) {
  return std::make_unique<support::HttpClient>(config::strip_slashes(base_url), timeout,
                                               "zarn/" ZARN_VERSION);
}

// Finds the operation for a concrete path by trying the templates in the document's order. One
// that fits but lacks the method does not end the search, since a later template may fit as well.
// The pointer goes into doc and lives no longer than it does. It is null when nothing fits or the
// document has no paths.
const Json* _route(const Json& doc, const std::string& method, const std::string& path) {
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object()) return nullptr;
  std::vector<std::string> segs = _segments(path);
  std::string m = _lower(method);
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) {
    std::vector<std::string> tpl = _segments(it.key());
    std::vector<std::string> cmp = segs;
    const std::string& last = tpl.back();
    // A last segment such as "{file:path}" takes the whole rest of the path, slashes included, so
    // the segment counts need not be equal.
    bool tail = last.size() >= 6 && last.back() == '}' && last.front() == '{' &&
                last.compare(last.size() - 6, 6, ":path}") == 0;
    if (tail) {
      if (segs.size() < tpl.size()) continue;
      // For "/files/{p:path}" and "/files/a/b" the rest is joined to "a/b". Both lists then have
      // three entries, counting the empty first one, and can be compared index by index.
      cmp.assign(segs.begin(), segs.begin() + (tpl.size() - 1));
      std::string rest;
      for (size_t i = tpl.size() - 1; i < segs.size(); ++i) {
        if (i > tpl.size() - 1) rest += '/';
        rest += segs[i];
      }
      cmp.push_back(rest);
    } else if (tpl.size() != segs.size()) {
      continue;
    }
    bool ok = true;
    for (size_t i = 0; i < tpl.size() && ok; ++i) ok = _seg_match(tpl[i], cmp[i]);
    if (!ok) continue;
    if (it.value().is_object() && it.value().contains(m)) return &it.value()[m];
  }
  return nullptr;
}

// ---- Session ------------------------------------------------------------------

// What the constructor settles before any member is made.
struct Session::Settled {
  std::string env;
  std::string url;
  double timeout = 0;
  bool verbose = false;
};

// One piece of work several threads may ask for at once: the first runs it, the
// others wait for its outcome without holding the session's lock, each stoppable
// by its own token.
struct Session::Flight {
  // Guards done and error, which are set together before the waiters are woken.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  // The leader must call this on failure too, or the others would wait until they are cancelled. A
  // null pointer means success.
  void finish(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> g(mu);
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
  // Waits for the outcome (rethrowing its failure); Interrupted once cancel is.
  void wait(const support::CancelToken& cancel) {
    std::unique_lock<std::mutex> g(mu);
    while (!done) {
      cancel.check();
      // A cancelled token does not signal cv, so the wait is cut into slices of 20 ms and the
      // token is checked between them.
      cv.wait_for(g, std::chrono::milliseconds(20));
    }
    if (error) std::rethrow_exception(error);
  }
};

// The request log's destination, shared with the hooks of the session's connections.
struct Session::LogTarget {
  mutable std::mutex mu;
  LogSink sink;  // empty: standard error

  void write(const std::string& line) const {
    LogSink s;
    {
      std::lock_guard<std::mutex> g(mu);
      // The sink is copied under the lock and called outside it, so a slow one does not hold up
      // set_log_sink and one that calls set_log_sink does not deadlock. A sink just replaced may
      // therefore still get a line.
      s = sink;
    }
    if (s) {
      s(line);
    } else {
      note(line);
    }
  }
};

namespace {

// A token given with the request comes before the current one, so a caller can make a single
// request stoppable by itself.
support::CancelToken _token(const std::optional<support::CancelToken>& given) {
  return given ? *given : support::current_cancel();
}

}  // namespace

Session::Session(const std::string& env_name, const std::string& url_opt, const std::string& token,
                 std::optional<double> timeout_opt, bool verbose_opt)
    : Session(_settle(env_name, url_opt, timeout_opt, verbose_opt), token) {}

Session::Session(Settled settled, const std::string& token)
    : env(std::move(settled.env)),
      url(std::move(settled.url)),
      timeout(settled.timeout),
      verbose(settled.verbose),
      token_(token),
      log_(std::make_shared<LogTarget>()) {}

Session::Settled Session::_settle(const std::string& env_name, const std::string& url_opt,
                                  std::optional<double> timeout_opt, bool verbose_opt) {
  Settled out;
  out.timeout = timeout_opt.value_or(60.0);
  Json cfg = config::load_config();
  // The argument comes before ZARN_ENV, and that before the configured current environment.
  out.env = !env_name.empty()           ? env_name
            : !_env("ZARN_ENV").empty() ? _env("ZARN_ENV")
                                        : cfg["current"].get<std::string>();
  const std::string& env = out.env;
  const Json& envs = cfg["environments"];
  // A URL given as an argument makes an unknown environment name acceptable, because nothing has
  // to be read from its entry. ZARN_URL does not lift this check.
  if (url_opt.empty() && !envs.contains(env)) {
    throw CliError("unknown environment '" + env +
                       "' — `zarn env list` shows them, `zarn env add NAME --url URL` adds one",
                   EXIT_INVALID);
  }
  std::string v = _env("ZARN_VERBOSE");
  // Any value of ZARN_VERBOSE but "0" turns logging on. The variable cannot turn off what the
  // argument asked for.
  out.verbose = verbose_opt || (!v.empty() && v != "0");
  std::string u = url_opt;
  // The URL argument comes first, then ZARN_URL, then the environment's entry. If none of them has
  // a URL, it stays empty and no error is raised here.
  if (u.empty()) u = _env("ZARN_URL");
  if (u.empty() && envs.contains(env) && envs[env].is_object() && envs[env].contains("url") &&
      envs[env]["url"].is_string()) {
    u = envs[env]["url"].get<std::string>();
  }
  out.url = config::strip_slashes(u);
  return out;
}

Session::~Session() = default;

// The first source that holds a token wins, and its name or file path comes back beside the token.
// The variables and the credentials file are read on each call, so a login made meanwhile counts
// the next time a connection is signed in. Two empty strings mean there is none, which _attach
// reports as not logged in.
std::pair<std::string, std::string> Session::token_source() const {
  if (!token_.empty()) return {token_, "--token"};
  if (auto t = _env("ZARN_TOKEN"); !t.empty()) return {t, "ZARN_TOKEN"};
  if (auto t = _env("HALVORY_TOKEN"); !t.empty()) return {t, "HALVORY_TOKEN"};
  Json creds = config::load_credentials();
  if (creds.contains(env) && creds[env].is_object() && creds[env].contains("token") &&
      creds[env]["token"].is_string() && !creds[env]["token"].get<std::string>().empty()) {
    return {creds[env]["token"].get<std::string>(), config::credentials_path()};
  }
  return {"", ""};
}

// Takes effect on connections that are already open as well, because their hooks write through the
// same shared target.
void Session::set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> g(log_->mu);
  log_->sink = std::move(sink);
}

LogSink Session::log_sink() const {
  // Captures the shared target and not the session, so the hook stays valid when a caller keeps a
  // connection beyond the session's life.
  return [log = log_](const std::string& line) { log->write(line); };
}

// Makes the connection on first use and gives out the same one until close(). It is also the one
// that authed() puts the Authorization header on.
std::shared_ptr<support::HttpClient> Session::anonymous() {
  std::lock_guard<std::mutex> g(mu_);
  if (!conn_) {
    std::shared_ptr<support::HttpClient> conn = make_client(url, timeout);
    // The hook is set before the connection is stored in conn_, so no thread can send a request on
    // it that goes unlogged.
    if (verbose) log_requests(*conn, log_sink());
    conn_ = std::move(conn);
  }
  return conn_;
}

void Session::_attach(support::HttpClient& conn, const support::CancelToken& cancel) {
  auto [token, source] = token_source();
  if (token.empty()) {
    throw CliError(
        "not logged in to '" + env + "' (" + url + ") — run `zarn login`, or set ZARN_TOKEN",
        EXIT_AUTH);
  }
  // The header is set last, once the exchange has succeeded, because authed() takes its presence
  // as the sign that a connection is ready.
  conn.set_header("Authorization", "Bearer " + bearer_at(conn, url, token, cancel));
}

// Returns a connection that carries the Authorization header. Of the threads that find it missing,
// one leads and does the exchange while the others wait for its Flight. Without this, each thread
// would trade a service account's secret for a token of its own.
std::shared_ptr<support::HttpClient> Session::authed(std::optional<support::CancelToken> given) {
  support::CancelToken cancel = _token(given);
  for (;;) {
    // Asked for again on each round, since close() may have dropped the connection while this
    // thread waited.
    std::shared_ptr<support::HttpClient> conn = anonymous();
    if (conn->header("Authorization")) return conn;
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Attached meanwhile (the header is set before the flight ends), or under way.
      if (conn->header("Authorization")) return conn;
      // A flight is joined only if it serves the connection in hand. If close() came in between,
      // this caller leads an exchange for its own connection.
      if (attaching_ && conn_ == conn) {
        flight = attaching_;
      } else {
        flight = attaching_ = std::make_shared<Flight>();
        lead = true;
      }
    }
    if (lead) {
      std::exception_ptr error;
      try {
        // Runs without mu_, so the network exchange does not block other users of the session, and
        // waiting threads can still be stopped.
        _attach(*conn, cancel);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        // A failed exchange is not kept: the next request tries again.
        if (attaching_ == flight) attaching_.reset();
      }
      // The flight ends only after attaching_ is cleared, so a waiter that goes round again finds
      // the header or a free place, never this finished flight.
      flight->finish(error);
      if (error) std::rethrow_exception(error);
      return conn;
    }
    try {
      // After a success the loop goes round and finds the header. A failed exchange is rethrown
      // here to each waiter, so they do not all repeat it.
      flight->wait(cancel);
    } catch (const support::Interrupted&) {
      if (!cancel.cancelled()) continue;  // the leader was stopped, not us: run it ourselves
      throw;
    }
  }
}

// Only the session's own references are dropped: a call under way holds its own and finishes on
// the old connection. The next call makes a new one and signs in again, while the API description
// is kept.
void Session::close() {
  std::lock_guard<std::mutex> g(mu_);
  conn_.reset();
  attaching_.reset();
}

// Raises the CliError of a failed response; true when the body holds a value.
bool Session::_passed(const std::string& method, const std::string& path,
                      const std::string& not_found, const support::HttpResponse& resp) {
  // The caller's own wording comes first and saves a look at the API description. Without it, a
  // 404 or 405 on a route the description lacks is put down to the server's version and not to a
  // missing object.
  if (resp.status == 404 && !not_found.empty()) throw CliError(not_found, EXIT_NOT_FOUND);
  if ((resp.status == 404 || resp.status == 405) && route_missing(method, path)) {
    throw CliError(method + " " + path + ": not supported by this server version", EXIT_ERROR);
  }
  if (resp.status >= 300) _checked(resp, path);  // raises
  // False for a 204 or a blank body, where there is nothing to parse. The callers put an empty
  // object in its place.
  return resp.status != 204 && resp.body.find_first_not_of(" \t\r\n") != std::string::npos;
}

Json Session::_mapped(const std::string& method, const std::string& path,
                      const std::string& not_found, const support::HttpResponse& resp) {
  if (!_passed(method, path, not_found, resp)) return Json::object();
  return support::parse_json(resp.body);
}

void Session::get_outlined(const std::string& path, Outlined& into, const Req& req) {
  support::HttpResponse resp = request_raw("GET", path, req);
  if (_passed("GET", path, req.not_found, resp))
    into.text = std::move(resp.body);
  else
    into.text = "{}";
  into.outline = support::outline_json(into.text);
}

void Session::get_streamed(const std::string& path, const std::string& key, Outlined& into,
                           const Req& req, const support::JsonListReader::OnElement& on_element,
                           const std::function<void()>& on_restart) {
  support::CancelToken cancel = _token(req.cancel);
  // Asking for the limit already signs the connection in when the request needs it, so receive()
  // below normally finds the header in place.
  const size_t limit = (req.auth ? authed(cancel) : anonymous())->max_body();
  support::JsonListReader reader(key, on_element, on_restart);
  // Never exceeds limit, because a chunk larger than the remainder is refused before it is added.
  // The subtraction limit - got therefore cannot wrap round.
  size_t got = 0;
  receive("GET", path, req, [&](std::string_view data) {
    // The bound a whole body has: the rest of the answer is held, and may be all of it.
    if (data.size() > limit - got)
      throw support::TransportError("ResponseTooLarge", "the response body is larger than " +
                                                            std::to_string(limit) + " bytes");
    got += data.size();
    reader.feed(data);
    return true;
  });
  into.text = reader.finish();
  if (into.text.find_first_not_of(" \t\r\n") == std::string::npos) into.text = "{}";
  into.outline = support::outline_json(into.text);
}

// The pointer goes into outline.members and holds only until the outline is replaced. Null means
// the answer has no such member.
const support::JsonMember* Outlined::find(std::string_view key) const {
  for (const auto& m : outline.members)
    if (m.key == key) return &m;
  return nullptr;
}

// Parses just this member's text, and does so on each call, so a caller that needs it more than
// once should keep the result. A missing member gives null.
Json Outlined::member(std::string_view key) const {
  const support::JsonMember* m = find(key);
  return m ? support::parse_json(m->text) : Json();
}

namespace {
// The container is '[' or '{'. A member that is missing or of the other kind gives an empty list,
// so callers need no check of their own.
std::vector<const support::JsonEntry*> _entries(const support::JsonMember* m, char container) {
  std::vector<const support::JsonEntry*> out;
  if (!m || m->container != container) return out;
  out.reserve(m->entries.size());
  for (const auto& e : m->entries) out.push_back(&e);
  return out;
}
}  // namespace

// A view into the outline, without a copy: it must not be used after the outline is replaced or
// take_elements has moved the entries out.
std::span<const support::JsonEntry> Outlined::elements(std::string_view key) const {
  const support::JsonMember* m = find(key);
  if (!m || m->container != '[') return {};
  return m->entries;
}

std::vector<support::JsonEntry> Outlined::take_elements(std::string_view key) {
  // The entries are moved out while the member stays in the outline, so a later elements() for
  // this key finds an empty list.
  for (auto& m : outline.members)
    if (m.key == key) return m.container == '[' ? std::move(m.entries) : decltype(m.entries){};
  return {};
}

std::vector<const support::JsonEntry*> Outlined::sorted_entries(std::string_view key) const {
  auto out = _entries(find(key), '{');
  // Pointers are sorted, not entries, so the outline keeps the order of the document. They hold
  // only as long as the outline does.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key < b->key; });
  return out;
}

Json Outlined::value() const { return support::parse_json(text); }

// Judges no status: an error response is returned like any other, and request or get_outlined
// decides what it means. A transport failure does throw, and so does a failed sign-in.
support::HttpResponse Session::request_raw(const std::string& method, const std::string& path,
                                           const Req& req) {
  support::CancelToken cancel = _token(req.cancel);
  std::shared_ptr<support::HttpClient> conn = req.auth ? authed(cancel) : anonymous();
  try {
    return send_json(*conn, method, path, req.params, req.body, cancel);
  } catch (const support::TransportError& e) {
    throw unreachable(url, e);
  }
}

Json Session::request(const std::string& method, const std::string& path, const Req& req) {
  support::HttpResponse resp = request_raw(method, path, req);
  return _mapped(method, path, req.not_found, resp);
}

void Session::receive(const std::string& method, const std::string& path, const Req& req,
                      const std::function<bool(std::string_view data)>& on_data) {
  support::CancelToken cancel = _token(req.cancel);
  std::shared_ptr<support::HttpClient> conn = req.auth ? authed(cancel) : anonymous();
  support::HttpRequest r = _json_request(method, path, req.params, req.body, cancel);
  support::HttpResponse resp;
  try {
    resp = conn->stream_data(r, on_data, conn->timeout(), conn->timeout());
  } catch (const support::TransportError& e) {
    throw unreachable(url, e);
  }
  // A successful body has gone through on_data piece by piece. Other statuses are judged from
  // resp, and _mapped throws for 300 and above.
  if (resp.status >= 200 && resp.status < 300) return;
  _mapped(method, path, req.not_found, resp);
  if (!resp.body.empty()) on_data(resp.body);
}

support::HttpResponse Session::stream(const std::string& path, const Json& body,
                                      const std::function<bool(const support::SseEvent&)>& on_event,
                                      const StreamReq& opts) {
  support::CancelToken cancel = _token(opts.cancel);
  std::shared_ptr<support::HttpClient> conn = authed(cancel);
  support::HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.body = support::json_wire(body);
  r.content_type = "application/json";
  r.headers.emplace_back("Accept", "text/event-stream");
  r.cancel = cancel;
  support::SseReader reader(on_event, opts.sse);
  support::HttpResponse resp;
  try {
    resp = conn->stream_data(
        r, [&](std::string_view data) { return reader.feed(data); }, opts.connect_timeout,
        opts.read_timeout);
  } catch (const support::TransportError& e) {
    throw unreachable(url, e);
  }
  reader.finish();
  // With check off, a failed response is returned and the caller must look at its status. With
  // check on, it throws as an ordinary request does.
  if (opts.check && resp.status >= 300) _mapped("POST", path, opts.not_found, resp);
  return resp;
}

Json Session::get(const std::string& path, const Req& req) { return request("GET", path, req); }

Json Session::post(const std::string& path, std::optional<Json> body, Req req) {
  // A missing body is sent as an empty object here, while del passes it on as missing and sends
  // none. The request options are a copy, so the caller's are left as they were.
  req.body = body ? *body : Json::object();
  return request("POST", path, req);
}

Json Session::put(const std::string& path, const Json& body, Req req) {
  req.body = body;
  return request("PUT", path, req);
}

Json Session::patch(const std::string& path, const Json& body, Req req) {
  req.body = body;
  return request("PATCH", path, req);
}

Json Session::del(const std::string& path, std::optional<Json> body, Req req) {
  req.body = body;
  return request("DELETE", path, req);
}

// The description is fetched once and kept, so the reference stays good for the session's life:
// nothing here replaces openapi_ once it is set, close() included. Threads that ask during the
// fetch share it through a Flight.
const Json& Session::openapi() {
  support::CancelToken cancel = support::current_cancel();
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (openapi_) return *openapi_;
      if (fetching_) {
        flight = fetching_;
      } else {
        flight = fetching_ = std::make_shared<Flight>();
        lead = true;
      }
    }
    if (lead) {
      std::exception_ptr error;
      // Stays an empty object when the server cannot be reached, answers with another status than
      // 200 or sends no JSON object. That is stored as well, so a failed fetch is not repeated,
      // and the lack of "paths" then means that the routes are unknown.
      Json doc = Json::object();
      try {
        support::HttpRequest r;
        r.path = "/openapi.json";
        r.cancel = cancel;
        auto resp = anonymous()->send(r);
        Json parsed;
        if (resp.status == 200 && support::try_parse_json(resp.body, parsed) &&
            parsed.is_object()) {
          doc = std::move(parsed);
        }
      } catch (const support::TransportError&) {
      } catch (...) {
        error = std::current_exception();  // stopped: the next caller asks again
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!error) openapi_ = std::move(doc);
        // Cleared under the same lock that stores the document, so no caller can find both missing
        // and start a second fetch after a good one.
        fetching_.reset();
      }
      flight->finish(error);
      if (error) std::rethrow_exception(error);
      std::lock_guard<std::mutex> g(mu_);
      return *openapi_;
    }
    try {
      flight->wait(cancel);
    } catch (const support::Interrupted&) {
      if (!cancel.cancelled()) continue;  // the leader was stopped, not us: run it ourselves
      throw;
    }
  }
}

bool Session::supports(const std::string& method, const std::string& path) {
  const Json& doc = openapi();
  // With the routes unknown the call is taken as supported, and the request itself shows whether
  // it is.
  if (!doc.contains("paths")) return true;
  return _route(doc, method, path) != nullptr;
}

// The exact opposite of supports(). With the routes unknown it says false, so _passed reports a
// 404 as a plain failure and does not blame the server's version.
bool Session::route_missing(const std::string& method, const std::string& path) {
  const Json& doc = openapi();
  if (!doc.contains("paths")) return false;
  return _route(doc, method, path) == nullptr;
}

// Gives the properties an operation's JSON body may have, as a copy. Nullopt means that they are
// not known: no such route, no JSON body, or a schema without properties.
std::optional<Json> Session::body_properties(const std::string& method, const std::string& path) {
  const Json& doc = openapi();
  const Json* op = _route(doc, method, path);
  if (!op || !op->is_object()) return std::nullopt;
  const Json* schema = op;
  // Steps down one key at a time and gives up at the first that is missing, so an operation that
  // takes only another content type ends here.
  for (const char* k : {"requestBody", "content", "application/json", "schema"}) {
    if (!schema->is_object() || !schema->contains(k)) return std::nullopt;
    schema = &(*schema)[k];
  }
  static const Json EMPTY = Json::object();
  if (schema->is_object() && schema->contains("$ref") && (*schema)["$ref"].is_string()) {
    std::string ref = (*schema)["$ref"].get<std::string>();
    // "#/components/schemas/ChatIn" gives "ChatIn". Without a slash, npos + 1 is 0 and the whole
    // text is the name.
    std::string name = ref.substr(ref.rfind('/') + 1);
    // A name that cannot be found leaves the empty object, which has no properties and so ends as
    // nullopt. A single reference is followed, not a chain of them.
    const Json* found = &EMPTY;
    if (doc.contains("components") && doc["components"].is_object() &&
        doc["components"].contains("schemas") && doc["components"]["schemas"].is_object() &&
        doc["components"]["schemas"].contains(name)) {
      found = &doc["components"]["schemas"][name];
    }
    schema = found;
  }
  if (!schema->is_object() || !schema->contains("properties") ||
      !(*schema)["properties"].is_object()) {
    return std::nullopt;
  }
  return (*schema)["properties"];
}

// An empty list means that the schema names no properties, while nullopt means that they are
// unknown. Callers should keep the two apart.
std::optional<std::vector<std::string>> Session::body_fields(const std::string& method,
                                                             const std::string& path) {
  auto props = body_properties(method, path);
  if (!props) return std::nullopt;
  std::vector<std::string> out;
  for (auto it = props->begin(); it != props->end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace zarn::cli
