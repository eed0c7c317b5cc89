// status and doctor.
#include <openssl/crypto.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/config.hpp"
#include "cli/connectors.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"

namespace zarn::cli {
namespace {

// The command-center table is wider than the usual 60-character cells.
constexpr size_t STATUS_CELL_WIDTH = 90;

// True for a member that is present, not null and not "". Unlike _filled it accepts 0, false and
// empty containers. The contains test must come first, since a const Json may not be indexed with
// a missing key.
bool _given(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && !j[key].is_null() &&
         !(j[key].is_string() && j[key].get_ref<const std::string&>().empty());
}

// A member as display text ("" when absent or null).
std::string _text(const Json& j, const char* key) {
  // Anything that is not an object also gives "", so callers can pass an unexpected answer without
  // checking it.
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "";
  const Json& v = j[key];
  // Strings are returned as they are; numbers and other values are formatted by cell.
  return v.is_string() ? v.get<std::string>() : cell(v);
}

// A member that is there and not empty: no null, "", [], {}, false or 0.
bool _filled(const Json& j, const char* key) {
  // _given has already ruled out null and "", so a string that reaches the last line counts as
  // filled.
  if (!_given(j, key)) return false;
  const Json& v = j[key];
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

// Accepts only a boolean true: 1 or "true" gives false, where _filled would give true.
bool _is_true(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// Returns a copy, and an empty object when the member is missing or of another type. A failed
// section such as {"status_code": 404} can therefore be iterated like one with no entries.
Json _map_of(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : Json::object();
}

// The array counterpart of _map_of, with the same fallback to an empty value.
Json _list_of(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_array() ? j[key] : Json::array();
}

// A provider's or breaker's state: its "state" member, or the value itself when it is text.
std::string _state_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return _text(v, "state");
}

// Writes a mode of 0600 as "0o600". The buffer has room for any 32-bit value: two prefix
// characters, at most eleven octal digits and the terminator.
std::string _octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0o%o", static_cast<unsigned>(mode));
  return buf;
}

// One of the optional sections: the 200 answer's JSON, else its status code alone.
Json _section(Session& s, const std::string& path) {
  // Uses the raw request so that an error status in one section is recorded in the document
  // instead of ending the command. A 200 whose body does not parse also leaves just its status
  // code.
  support::HttpResponse resp = s.request_raw("GET", path);
  Json body;
  if (resp.status == 200 && support::try_parse_json(resp.body, body)) return body;
  return Json{{"status_code", resp.status}};
}

// The status document that `status -o json` prints whole.
Json _status(Session& s) {
  // Builds the document in stages, and which members exist tells how far it got: no whoami means
  // no token, a whoami with an error means the sign-in check failed, and only after a good one do
  // the sections follow.
  Json doc = Json::object();
  doc["env"] = s.env;
  doc["url"] = s.url;
  auto [token, source] = s.token_source();
  bool have = !token.empty();
  Req health_req;
  // Health is asked with or without a login; the token is attached only when there is one.
  health_req.auth = have;
  support::HttpResponse health = s.request_raw("GET", "/api/health", health_req);
  Json gateway = Json::object();
  gateway["status_code"] = health.status;
  Json body;
  // The body is read whatever the status code, so an error answer that carries JSON still supplies
  // its status and warnings. Its members are copied over the gateway object, replacing status_code
  // if the body has one of that name.
  if (support::try_parse_json(health.body, body) && body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) gateway[it.key()] = it.value();
  }
  doc["gateway"] = gateway;
  if (!have) return doc;
  // A rejected token is reported inside the document, and the sections after it are skipped, so
  // health is still shown.
  try {
    doc["whoami"] = s.get("/api/me");
  } catch (const CliError& e) {
    doc["whoami"] = Json{{"error", e.what()}};
    return doc;
  }
  doc["providers"] = _section(s, "/api/llm/provider-health");
  doc["breakers"] = _section(s, "/api/llm/breakers");
  doc["kill_switches"] = _section(s, "/api/kill-switches");
  doc["agents"] = _section(s, "/api/agents");
  doc["connectors"] = _connectors(s);
  return doc;
}

// Turns the document into table rows. The gateway member must exist, and _status sets it on every
// path; the other sections are read only after the signed-in test, because indexing a const Json
// with a missing key is undefined.
std::vector<Row> _status_rows(const Json& doc) {
  std::vector<Row> rows;
  const Json& gw = doc["gateway"];
  // An answer without a status counts as down. A 502 with an HTML page, for example, gives "down"
  // with the detail "HTTP 502".
  std::string gw_state = _given(gw, "status") ? _text(gw, "status") : "down";
  std::string gw_detail =
      _given(gw, "version") ? "v" + _text(gw, "version") : "HTTP " + _text(gw, "status_code");
  rows.push_back({"gateway", painted(state(gw_state)), gw_detail});

  Json db = _map_of(gw, "db");
  std::string db_detail = _text(db, "engine");
  // The space is added only after an engine name, so a latency of 3 reads "3ms" alone or follows
  // the name after a space.
  if (_given(db, "latency_ms")) {
    db_detail += (db_detail.empty() ? "" : " ") + _text(db, "latency_ms") + "ms";
  }
  // These flags must be a boolean true to read "ok"; a missing flag is shown as down.
  rows.push_back({"database", painted(state(_is_true(gw, "db_ok") ? "ok" : "down")), db_detail});
  rows.push_back({"vector store", painted(state(_is_true(gw, "vector_ok") ? "ok" : "down")),
                  _text(gw, "embedding_backend")});
  std::string backend = _text(_map_of(gw, "llm"), "backend");
  if (!backend.empty()) {
    rows.push_back(
        {"llm backend", painted(state(backend == "disabled" ? "disabled" : "ok")), backend});
  }

  // Matches the condition under which _status fetches the sections, so they are present whenever
  // this is true.
  bool signed_in =
      doc.contains("whoami") && !(doc["whoami"].is_object() && doc["whoami"].contains("error"));
  if (signed_in) {
    Json providers = _map_of(doc["providers"], "providers");
    Json breakers = _map_of(doc["breakers"], "breakers");
    std::vector<std::string> open, unhealthy;
    for (auto it = breakers.begin(); it != breakers.end(); ++it) {
      if (_state_of(it.value()) == "open") open.push_back(it.key());
    }
    for (auto it = providers.begin(); it != providers.end(); ++it) {
      std::string st = _state_of(it.value());
      // A provider that reports no state is not counted as unhealthy.
      if (!st.empty() && st != "healthy" && st != "ok") unhealthy.push_back(it.key());
    }
    // A global backend can serve without any provider, so the chain lacks a backend only when
    // there are no providers and the global one is absent or disabled.
    bool no_backend = providers.empty() && (backend.empty() || backend == "disabled");
    // One open breaker or one unhealthy provider is enough to degrade the chain. With three
    // providers and a breaker open on a, the detail reads "3 providers, open breakers: a".
    bool degraded = !open.empty() || !unhealthy.empty() || no_backend;
    std::string detail = no_backend ? "no provider configured and the global backend is disabled"
                                    : std::to_string(providers.size()) + " providers";
    auto join = [](const std::vector<std::string>& names) {
      std::string out;
      for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
      return out;
    };
    if (!open.empty()) detail += ", open breakers: " + join(open);
    if (!unhealthy.empty()) detail += ", unhealthy: " + join(unhealthy);
    rows.push_back({"model chain", painted(state(degraded ? "degraded" : "ok")), detail});

    std::vector<std::string> names;
    for (auto it = providers.begin(); it != providers.end(); ++it) names.push_back(it.key());
    // Sorted here so the rows do not depend on the order in which Json keeps its members.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const Json& p = providers[name];
      rows.push_back({"  provider " + name, painted(state(_state_of(p))), _text(p, "reason")});
    }

    const Json& inventory = doc["connectors"];
    // all_of is true for an empty list, so having no connectors reads "ok" with "none configured".
    bool all_on = std::all_of(inventory.begin(), inventory.end(), connector_enabled);
    rows.push_back(
        {"connectors", painted(state(all_on ? "ok" : "degraded")),
         inventory.empty() ? "none configured" : std::to_string(inventory.size()) + " configured"});
    // Each entry must have a detail member, since it is indexed directly on a const value.
    for (const Json& e : inventory) {
      rows.push_back({"  " + _text(e, "type") + " " + _text(e, "name"),
                      painted(state(connector_enabled(e) ? "enabled" : "disabled")), e["detail"]});
    }

    Json agents = _list_of(doc["agents"], "agents");
    // An agent counts as model-driven when its llm member is filled; null, "" or an empty object
    // does not count.
    size_t driven = std::count_if(agents.begin(), agents.end(),
                                  [](const Json& a) { return _filled(a, "llm"); });
    rows.push_back({"agents", painted(state("ok")),
                    std::to_string(agents.size()) + " registered, " + std::to_string(driven) +
                        " model-driven"});
    Json engaged = _list_of(doc["kill_switches"], "engaged");
    rows.push_back(
        {"kill switches", painted(state(engaged.empty() ? "ok" : "open")),
         engaged.empty() ? "none engaged" : std::to_string(engaged.size()) + " engaged"});
  }

  // Warnings are shown without a login too. A warnings array takes precedence, even when empty,
  // and the single warning member is read only without one.
  if (gw.contains("warnings") && gw["warnings"].is_array()) {
    for (const Json& w : gw["warnings"]) rows.push_back({"warning", painted(state("warn")), w});
  } else if (_given(gw, "warning")) {
    rows.push_back({"warning", painted(state("warn")), gw["warning"]});
  }
  return rows;
}

int cmd_status(Args& args) {
  return _run(args, [&](Session& s) {
    Json doc = _status(s);
    // The exit code depends on the gateway's own status alone: "degraded" gives EXIT_ERROR, while
    // an unhealthy provider shows in the table without changing the code.
    bool ok = _text(doc["gateway"], "status") == "ok";
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, doc);
      return ok ? EXIT_OK : EXIT_ERROR;
    }
    std::string out =
        paint("Oskavel command center — " + s.env + " (" + s.url + ")", "bold") + "\n";
    if (doc.contains("whoami")) {
      const Json& me = doc["whoami"];
      // A whoami that holds an error prints neither this line nor the "not logged in" one.
      if (_given(me, "username") && !me.contains("error")) {
        std::string role = _text(me, "role");
        out += safe_text("signed in as " + _text(me, "username") + " [" +
                             (role.empty() ? "?" : role) + "]",
                         false) +
               "\n";
      }
    } else {
      out += paint("not logged in — showing public health only (zarn auth login)", "yellow") + "\n";
    }
    out += render_table({"component", "state", "detail"}, _status_rows(doc), STATUS_CELL_WIDTH);
    print(out + "\n");
    return ok ? EXIT_OK : EXIT_ERROR;
  });
}

// ---- doctor -----------------------------------------------------------------------

struct _Checks {
  // Kept as JSON so that the machine formats can emit the list as it is; cmd_doctor makes the
  // table rows from it.
  Json rows = Json::array();
  void add(const std::string& check, const std::string& result, const std::string& detail) {
    rows.push_back(Json{{"check", check}, {"result", result}, {"detail", detail}});
  }
};

// Maps a server status to a check result. Anything but "ok" and "degraded" fails, including the
// empty text of a missing status.
std::string _state_word(const std::string& status) {
  if (status == "ok") return "ok";
  if (status == "degraded") return "warn";
  return "fail";
}

// The client's own runtime: what a user chasing a TLS or proxy problem asks first.
void _runtime_checks(_Checks& c) {
  c.add("client", "ok", std::string(PROG) + " " + VERSION);
  // An empty version text means the library could not be loaded.
  std::string curl = support::curl_version_text();
  if (curl.empty()) {
    c.add("libcurl", "fail", "libcurl.so.4 could not be loaded; no request can be made");
  } else {
    c.add("libcurl", "ok", curl);
  }
  c.add("openssl", "ok", OpenSSL_version(OPENSSL_VERSION));
  c.add("libyaml", "ok", std::string("libyaml ") + yaml_get_version_string());
}

// Goes from reachability to server health to login, and returns early once a failure leaves the
// later checks nothing to work with.
void _health_and_auth(Session& s, _Checks& c) {
  support::HttpRequest r;
  r.path = "/api/health";
  support::HttpResponse resp;
  auto start = std::chrono::steady_clock::now();
  try {
    // Sent without the session's token, so a bad login cannot be mistaken for an unreachable
    // server.
    resp = s.anonymous()->send(r);
  } catch (const support::TransportError& e) {
    c.add("reachability", "fail", e.kind + ": " + e.what());
    return;
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // A 503 still proves that the server answered, so it passes here and its condition is judged
  // separately. A 503 with the status "degraded" gives "ok" for reachability and "warn" for server
  // health.
  c.add("reachability", resp.status == 200 || resp.status == 503 ? "ok" : "fail",
        "HTTP " + std::to_string(resp.status) + " in " + std::to_string(std::lround(ms)) + " ms");
  Json body = Json::object();
  // A blank body would fail to parse, so it is handled apart: server health fails with "no body",
  // and the login is still checked.
  if (resp.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      body = support::parse_json(resp.body);
    } catch (const support::JsonError& e) {
      c.add("reachability", "fail", std::string("JSONDecodeError: ") + e.what());
      return;
    }
    if (!body.is_object()) {
      c.add("reachability", "fail", "ValueError: the health answer is not a JSON object");
      return;
    }
    c.add("server health", _state_word(_text(body, "status")),
          _given(body, "status") ? _text(body, "status") : "?");
  } else {
    c.add("server health", _state_word("down"), "no body");
  }

  auto [token, source] = s.token_source();
  // Having no login is a warning, so it does not make doctor exit with an error.
  if (token.empty()) {
    c.add("auth", "warn", "not logged in — zarn auth login");
    return;
  }
  try {
    Json me = s.get("/api/me");
    std::string role = _text(me, "role");
    c.add("auth", "ok",
          _text(me, "username") + " [" + (role.empty() ? "?" : role) + "] via " +
              config::token_kind(token) + " from " + source);
    support::HttpResponse h = s.request_raw("GET", "/api/health");
    Json hb;
    std::string server = "?";
    if (support::try_parse_json(h.body, hb) && _given(hb, "version")) server = _text(hb, "version");
    // The versions are compared as exact text. Any difference is a warning, and so is a server
    // that gives no version, shown as "?".
    c.add("version", server == VERSION ? "ok" : "warn",
          std::string("client ") + VERSION + ", server " + server);
    const Json& doc = s.openapi();
    if (doc.contains("paths") && doc["paths"].is_object() && !doc["paths"].empty()) {
      c.add("api schema", "ok", std::to_string(doc["paths"].size()) + " endpoints");
    } else {
      c.add("api schema", "warn", "openapi.json unavailable; unsupported-feature checks are off");
    }
  } catch (const support::Interrupted&) {
    // Rethrown ahead of the general handler, so an interrupt ends the command instead of being
    // recorded as a failed check.
    throw;
  } catch (const std::exception& e) {
    // The handler covers every request in the block, so a failure in the later ones is also listed
    // under "auth"; rows added before it stay.
    c.add("auth", "fail", e.what());
  }
}

int cmd_doctor(Args& args) {
  // Local checks are collected first because they need no session or server, then the same list is
  // passed on for the network checks.
  _Checks c;
  _runtime_checks(c);
  std::string home = config::home();
  // The mode is used only to learn whether the directory exists.
  if (support::file_mode(home)) {
    c.add("config dir", "ok", home);
  } else {
    c.add("config dir", "warn", home + " (created on first login)");
  }
  std::string cred_path = config::credentials_path();
  if (auto mode = config::credentials_mode()) {
    // The mask 077 selects the group and other bits: 0644 leaves 044 and fails, while 0600 leaves
    // 0 and passes.
    bool open = (*mode & 077) != 0;
    c.add("credentials file", open ? "fail" : "ok",
          "mode " + _octal(*mode) + (open ? " — too open; chmod 600 " + cred_path : ""));
  } else {
    c.add("credentials file", "warn", "none yet — zarn auth login");
  }
  if (std::getenv("NO_COLOR")) c.add("colour", "ok", "disabled by NO_COLOR");

  _run(args, [&](Session& s) {
    c.add("environment", "ok", s.env + " → " + s.url);
    const std::string& u = s.url;
    // rfind from position 0 tests for a prefix. An https URL or one naming the local machine adds
    // no row.
    if (u.rfind("http://", 0) == 0 && u.find("127.0.0.1") == std::string::npos &&
        u.find("localhost") == std::string::npos && u.find("[::1]") == std::string::npos) {
      c.add("transport", "warn", "plain http to a non-local host: tokens travel unencrypted");
    }
    _health_and_auth(s, c);
    return EXIT_OK;
  });

  bool failed = false;
  std::vector<Row> rows;
  for (const Json& r : c.rows) {
    // One failed check decides the exit code; warnings are listed but leave it at EXIT_OK.
    failed = failed || r["result"] == "fail";
    rows.push_back({r["check"], painted(state(r["result"].get<std::string>())), r["detail"]});
  }
  std::string fmt = _fmt(args);
  if (fmt == "json" || fmt == "yaml") {
    emit(fmt, c.rows);
  } else {
    emit(fmt, c.rows, {"check", "result", "detail"}, rows);
  }
  return failed ? EXIT_ERROR : EXIT_OK;
}

}  // namespace

// Both are registered at the top level, outside any group, and declare no options of their own
// here.
void register_status(Parser& p) {
  p.top("status", cmd_status,
        "gateway, model chain and connector health: the command-center summary");
  p.top("doctor", cmd_doctor, "diagnose configuration and connectivity");
}

}  // namespace zarn::cli
