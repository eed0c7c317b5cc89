/*
 * Serves a local HTTP instance whose whole state is one in-memory tenant. Construction makes the
 * credentials and keys, fills the tenant, gathers the route table, derives the OpenAPI document
 * from it, writes the sample files and starts the server last, because from then on requests can
 * arrive. A request for a listed route goes from the server into dispatch, which takes the
 * tenant's mutex, turns the bearer token into a user, parses a JSON body and calls the route's
 * handler. Handlers therefore use the shared tenant without locking it themselves.
 */
#include "sandbox/sandbox.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agecrypt/age.hpp"
#include "agecrypt/keys.hpp"
#include "auditchain/canonical.hpp"
#include "auditchain/issue.hpp"
#include "auditchain/json_read.hpp"
#include "sandbox/tenant.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"

namespace zarn::sandbox {

// ---- small helpers ---------------------------------------------------------------------

std::string now_iso() { return iso_in(0); }

// A negative number of seconds gives a time in the past.
std::string iso_in(long long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 20 characters and a terminator, so 32 bytes are enough.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// n counts bytes, not characters: random_hex(16) returns 32 hex digits. A failing generator
// throws, so a caller does not go on with the zero-filled buffer as a token or key.
std::string random_hex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: a signed char above 0x7f would shift to a negative table
  // index. Byte 0xaf gives 10 and 15, so "af".
  for (unsigned char c : raw) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// The key is taken as the string's own bytes, so a key written in hex is not decoded first.
// SHA-256 makes 32 bytes, hence 64 characters of output.
std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &n);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

Reply error(int status, const Json& detail) { return Reply::error(status, detail); }

// One counter serves all prefixes, so a call with "a" and then one with "b" on a fresh tenant give
// "a-1" and "b-2". The increment is not atomic and relies on the caller holding mu once the server
// runs.
std::string Tenant::make_id(const std::string& prefix) {
  return prefix + "-" + std::to_string(next++);
}

void Tenant::record(const std::string& actor, const std::string& action,
                    const std::string& subsystem, Json detail, const std::string& outcome) {
  // The id is worked out before the row is added, so the first event gets 1. Ids stay unique only
  // while rows are appended and not removed.
  audit.push_back({{"id", int(audit.size()) + 1},
                   {"ts", now_iso()},
                   {"actor", actor},
                   {"action", action},
                   {"outcome", outcome},
                   {"subsystem", subsystem},
                   {"detail", std::move(detail)}});
}

// Returns a pointer into the agents array, so a change made through it is a change to the tenant.
// Adding or removing agents can move the elements and leave the pointer dangling. With duplicate
// keys the first one wins.
Json* Tenant::agent(const std::string& key) {
  for (auto& a : agents) {
    if (a["key"] == key) return &a;
  }
  return nullptr;
}

// Works like agent(): a linear search whose result must not be kept across a change to the tickets
// array or past the tenant's lock.
Json* Tenant::ticket(const std::string& id) {
  for (auto& x : tickets) {
    if (x["id"] == id) return &x;
  }
  return nullptr;
}

// The reference stays valid when other chats are added, since map nodes do not move. updated_at is
// stamped here on creation; later changes to the log have to set it themselves.
ChatLog& Tenant::chat(const std::string& agent_key, const std::string& session) {
  auto& c = chats[agent_key + "/" + session];
  // operator[] has just made the entry if its id is still empty, so this is the test for a new
  // chat.
  if (c.id.empty()) {
    c.agent = agent_key;
    c.id = session;
    c.updated_at = now_iso();
  }
  return c;
}

namespace {

// ---- routing ---------------------------------------------------------------------------

std::vector<std::string> _split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  // Skips the leading slash and keeps empty segments: "/api/me" gives "api" and "me", "/a/" gives
  // "a" and "", and "/" gives one empty segment. The <= lets the last round produce that trailing
  // empty segment.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A path segment as sent, percent-decoded ("+" stays a plus in a path).
std::string _decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the string. A short or malformed escape such as "%4" or
    // "%zz" is copied through unchanged, not rejected.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, a slash. Decoding happens after the path is split,
        // so an encoded slash stays inside its parameter.
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "/api/agents/{id}" as the fake instance's pattern "/api/agents/*".
std::string _pattern(const std::string& tmpl) {
  std::string out;
  for (const auto& seg : _split(tmpl)) {
    out += "/";
    // A segment that opens with a brace becomes a wildcard as a whole; text after the closing
    // brace would be lost.
    out += !seg.empty() && seg.front() == '{' ? "*" : seg;
  }
  return out;
}

// Returns an empty string when the header is missing or has another scheme. The scheme is matched
// with exact case and one space, seven characters in all.
std::string _bearer(const Received& rx) {
  std::string h = rx.header("Authorization");
  if (h.rfind("Bearer ", 0) != 0) return "";
  return h.substr(7);
}

}  // namespace

// ---- the sandbox -----------------------------------------------------------------------

struct Sandbox::Impl {
  Tenant t;
  Files files;
  // The server's callbacks hold references to these elements, so the vector must not grow or be
  // reordered once serve() has run.
  std::vector<Route> routes;
  Json openapi;
  // Declared last so that it is destroyed first: its callbacks use the tenant, the routes and the
  // OpenAPI document, which must outlive it.
  std::unique_ptr<testing::FakeInstance> server;

  void auth_routes();
  void build_openapi();
  void write_files();
  void serve(const Options& o);
  Reply dispatch(const Route& r, const Received& rx);
};

// Registers the health, sign-in and account routes. The handlers keep references to the tenant and
// to this object, and run with the tenant's mutex already held by dispatch.
void Sandbox::Impl::auth_routes() {
  Tenant& T = t;
  auto add = [&](std::string m, std::string p, bool authed, Handler fn) {
    // The null schema makes build_openapi leave out the request body for these routes.
    routes.push_back({std::move(m), std::move(p), authed, std::move(fn), nullptr});
  };
  add("GET", "/api/health", false, [](Call&) {
    return Reply::json({{"status", "ok"},
                        {"version", ZARN_VERSION},
                        {"db_ok", true},
                        {"db", {{"engine", "in-memory sample"}, {"latency_ms", 1}}},
                        {"vector_ok", true},
                        {"embedding_backend", "sample-embeddings"},
                        {"llm", {{"backend", "sandbox"}}}});
  });
  add("GET", "/.well-known/oauth-authorization-server", false, [this](Call&) {
    // The server does not exist yet when this route is registered, so the URL has to be read when
    // a request comes in.
    std::string base = server->url();
    return Reply::json(
        {{"issuer", base},
         {"device_authorization_endpoint", "/oauth/device"},
         {"token_endpoint", "/oauth/token"},
         {"grant_types_supported", {"urn:ietf:params:oauth:grant-type:device_code"}}});
  });
  add("POST", "/oauth/device", false, [this, &T](Call& c) {
    auto form = c.rx.form();
    if (form["client_id"].empty()) return Reply::json({{"error", "invalid_client"}}, 400);
    std::string device = random_hex(16);
    // Two random bytes on each side give four hex digits each, so a code looks like "3F9A-0C7E"
    // after the upper-casing below.
    std::string code = random_hex(2) + "-" + random_hex(2);
    for (char& ch : code) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Approval is just a point in time on the steady clock, so a change of the system clock does
    // not move it. With the default of 3000 ms, a client polling once a second sees the pending
    // answer a few times first.
    T.devices[device] = {code,
                         Clock::now() + std::chrono::milliseconds(T.options.device_approve_ms)};
    std::string uri = server->url() + "/device";
    return Reply::json({{"device_code", device},
                        {"user_code", code},
                        {"verification_uri", uri},
                        {"verification_uri_complete", uri + "?user_code=" + code},
                        {"interval", 1},
                        {"expires_in", 120}});
  });
  add("POST", "/oauth/token", false, [&T](Call& c) {
    auto form = c.rx.form();
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:device_code") {
      return Reply::json({{"error", "unsupported_grant_type"}}, 400);
    }
    auto it = T.devices.find(form["device_code"]);
    // An unknown device code and one already exchanged get the same answer, and this is tested
    // before the waiting time.
    if (it == T.devices.end() || it->second.used) {
      return Reply::json({{"error", "invalid_grant"}}, 400);
    }
    // A pending answer leaves the grant as it was, so the client can ask again with the same
    // device code.
    if (Clock::now() < it->second.approves_at) {
      return Reply::json({{"error", "authorization_pending"}}, 400);
    }
    // Marks the grant as spent so that a device code yields one token. The lock held by dispatch
    // keeps two polls from both getting here.
    it->second.used = true;
    std::string token = "sbx_" + random_hex(20);
    T.sessions[token] = T.creds.username;
    T.record(T.creds.username, "auth.device", "auth", {{"client_id", form["client_id"]}});
    return Reply::json({{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}});
  });
  add("GET", "/device", false, [](Call&) {
    return Reply::text(
        "<!doctype html><title>zarn sandbox</title><p>This sandbox approves device sign-ins "
        "by itself after a few seconds. Go back to your terminal.</p>",
        200, "text/html");
  });
  add("POST", "/api/login", false, [&T](Call& c) {
    // A missing field becomes an empty string and gets the 422 below. A field of another JSON type
    // throws, which dispatch also turns into a 422.
    std::string user = c.body.value("username", "");
    std::string pass = c.body.value("password", "");
    if (user.empty() || pass.empty()) {
      return error(422, {{"message", "username and password are required"}});
    }
    if (user != T.creds.username || pass != T.creds.password) {
      // The denied event carries the name that was tried, which need not be an existing user.
      T.record(user, "auth.login", "auth", Json::object(), "denied");
      return error(401, "invalid username or password");
    }
    std::string token = "sbx_" + random_hex(20);
    T.sessions[token] = user;
    T.record(user, "auth.login", "auth", Json::object());
    return Reply::json({{"token", token}});
  });
  // Needs a live session, so logging out twice with the same session token gives 401 the second
  // time. The printed API token keeps working after a logout.
  add("POST", "/api/logout", true, [&T](Call& c) {
    // The printed API token is the sample user's long-lived token, not a session.
    if (_bearer(c.rx) != T.creds.token) T.sessions.erase(_bearer(c.rx));
    return Reply::empty(204);
  });
  add("POST", "/api/service-accounts/token", false, [&T](Call& c) {
    if (c.body.value("grant_type", "") != "client_credentials") {
      return error(400, "grant_type must be client_credentials");
    }
    std::string want = T.creds.service_account;
    std::string id = c.body.value("client_id", "");
    std::string secret = c.body.value("client_secret", "");
    // The stored account is "NAME:SECRET" in one string, so the two fields are joined before
    // comparing. Its hex secret has no colon, which leaves one way to split it.
    if (id + ":" + secret != want) return error(401, "unknown service account or wrong secret");
    std::string token = "sbx_" + random_hex(20);
    // The session's user is the "svc/..." name; /api/me tells service accounts from people by that
    // prefix.
    T.sessions[token] = id;
    return Reply::json({{"access_token", token}, {"token_type", "bearer"}, {"expires_in", 3600}});
  });
  add("GET", "/api/me", true, [&T](Call& c) {
    // "svc/ci-bot" is reported as a service with three permissions, "demo" as an admin with the
    // longer list.
    bool svc = c.user.rfind("svc/", 0) == 0;
    Json perms = svc ? Json{"agents.read", "tickets.read", "tickets.write"}
                     : Json{"agents.read",      "agents.write",   "tickets.read", "tickets.write",
                            "approvals.decide", "policies.write", "access.read",  "audit.read",
                            "archive.open",     "secrets.write"};
    return Reply::json({{"username", c.user},
                        {"role", svc ? "service" : "admin"},
                        {"tenant", "acme"},
                        {"permissions", perms}});
  });
}

// Runs one request through its route. The session is checked before the body is parsed, so a
// request with neither a valid token nor valid JSON gets 401, not 400.
Reply Sandbox::Impl::dispatch(const Route& r, const Received& rx) {
  Call c{rx, {}, Json::object(), ""};
  auto tsegs = _split(r.path);
  auto segs = _split(rx.path);
  // Template and path are walked side by side: "/api/agents/{id}" with "/api/agents/a%20b" gives
  // the single parameter "a b". The server has already matched the pattern, so the segment counts
  // are not compared here.
  for (size_t i = 0; i < tsegs.size() && i < segs.size(); ++i) {
    if (!tsegs[i].empty() && tsegs[i].front() == '{') c.params.push_back(_decode(segs[i]));
  }
  // Held until the handler returns, so requests run one at a time. The mutex is not recursive: a
  // handler that locks it again would deadlock, and one that waits holds up the others.
  std::lock_guard<std::mutex> lock(t.mu);
  if (r.authed) {
    auto it = t.sessions.find(_bearer(rx));
    if (it == t.sessions.end()) return error(401, "not authenticated");
    c.user = it->second;
  }
  std::string type = rx.header("Content-Type");
  // The prefix test also accepts "application/json; charset=utf-8". With another content type the
  // body stays an empty object, and form handlers read the raw request instead.
  if (!rx.body.empty() && type.rfind("application/json", 0) == 0) {
    try {
      c.body = Json::parse(rx.body);
    } catch (const Json::exception&) {
      return error(400, "the request body is not valid JSON");
    }
    // Handlers look fields up by name, which needs an object; valid JSON such as a list or a
    // number stops here.
    if (!c.body.is_object()) return error(422, {{"message", "the body must be a JSON object"}});
  }
  // Catches JSON errors only. Others, such as the std::out_of_range that Call::p throws for a
  // missing parameter, pass on to the server.
  try {
    return r.fn(c);
  } catch (const Json::exception& e) {
    // A field of the wrong type in the body.
    return error(422, {{"message", std::string("invalid request: ") + e.what()}});
  }
}

// Must run after all routes are registered, since it reads the table once. Paths outside "/api/",
// such as the OAuth ones, are left out.
void Sandbox::Impl::build_openapi() {
  Json paths = Json::object();
  for (const auto& r : routes) {
    if (r.path.rfind("/api/", 0) != 0) continue;
    std::string m = r.method;
    // OpenAPI names its operations in lower case, so "GET" becomes "get".
    for (char& ch : m) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    Json op = {{"summary", r.method + " " + r.path}};
    if (!r.schema.is_null()) {
      op["requestBody"] = {{"content", {{"application/json", {{"schema", r.schema}}}}}};
    }
    // Routes that share a path land in the same object under different methods, so the second adds
    // to the first.
    paths[r.path][m] = op;
  }
  openapi = {{"openapi", "3.1.0"},
             {"info", {{"title", "zarn sandbox (sample instance)"}, {"version", ZARN_VERSION}}},
             {"paths", paths}};
}

void Sandbox::Impl::serve(const Options& o) {
  testing::FakeInstance::Listen listen{o.host, o.port, false};
  server = std::make_unique<testing::FakeInstance>(listen);
  for (const auto& r : routes) {
    // The callback captures r by reference, which here means the element in routes and not a copy.
    server->on(r.method, _pattern(r.path),
               [this, &r](const Received& rx) { return dispatch(r, rx); });
  }
  // Answered without dispatch, so it needs no session and takes no lock. The document is complete
  // before serving starts and is only read afterwards.
  server->on("GET", "/openapi.json", [this](const Received&) { return Reply::json(openapi); });
  // A known path with another method is 405, as the platform answers.
  server->on("*", "/**", [this](const Received& rx) {
    for (const auto& r : routes) {
      // The "*" stands where the route's method would, so only the path decides whether the answer
      // is 405 or 404.
      if (testing::route_matches("*", _pattern(r.path), rx.method, rx.path)) {
        return error(405, "Method Not Allowed");
      }
    }
    return error(404, "Not Found");
  });
}

// ---- sample files ----------------------------------------------------------------------

namespace {

void _write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  f.close();
  // Tested after close() so that an error while flushing the last buffered bytes is seen too, as
  // well as a failed open or write.
  if (!f) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

std::string _read(const std::string& path) {
  auto text = support::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return std::move(*text);
}

}  // namespace

// Writes the bundle, its altered copy and the key document, and also puts the two meetings into
// the tenant. It needs the evidence key and the recipient to be set, and changes the tenant
// without the lock, so it must finish before the server starts.
void Sandbox::Impl::write_files() {
  namespace ac = zarn::auditchain;
  std::string dir = t.options.files_dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so the path must be a writable string; dir takes
    // the finished name. An empty TMPDIR counts as unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn-sandbox.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    dir = tmpl;
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    // An existing directory is accepted and its files of the same names are overwritten. mkdir
    // makes one level only, so a missing parent ends here.
    throw std::runtime_error("cannot create " + dir);
  }
  files.dir = dir;
  files.bundle = dir + "/evidence-bundle.zip";
  files.tampered = dir + "/evidence-bundle-tampered.zip";
  files.keys = dir + "/audit-keys.json";

  // The evidence: a chain of the tenant's sample activity, two archived segments, the live
  // tail with a checkpoint, an anchor, attested with a key made for this run only.
  std::string seed(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), int(seed.size()));
  ac::ChainWriter w(t.evidence_key);
  std::vector<ac::Value> rows;
  const char* actions[] = {"ticket.create", "agent.run", "approval.decide", "ticket.update"};
  for (int i = 1; i <= 11; ++i) {
    // The checkpoint takes the ninth place, which is rows[8]; the anchor below uses that index, so
    // the two must move together.
    if (i == 9) {
      rows.push_back(w.checkpoint(now_iso()));
      continue;
    }
    // For i = 1 this is "agent.run" by "agent:copilot" on T-101 with amount 121. The amounts run
    // up to 131 and so have three digits, which the altered copy below depends on.
    rows.push_back(w.row(actions[i % 4], ac::Value(i % 2 ? "agent:copilot" : "user:demo"),
                         ac::Value::object({{"ticket", ac::Value("T-10" + std::to_string(i))},
                                            {"amount", ac::Value(120 + i)}})));
  }
  ac::BundleContent content;
  content.segments = {{rows[0], rows[1], rows[2]}, {rows[3], rows[4], rows[5]}};
  // The rows not archived above: five of them, with the checkpoint in the middle.
  content.live.assign(rows.begin() + 6, rows.end());
  content.anchor = ac::anchor_for(rows[8], t.evidence_key, now_iso());
  content.evidence = {{"evidence/README.txt",
                       "A sample evidence bundle written by the zarn sandbox for this run.\n"}};
  content.created_at = now_iso();
  ac::IssuedBundle b = ac::issue_bundle(content, t.evidence_key, seed);
  ac::write_bundle(files.bundle, b);

  // The tampered copy: one live row's amount changed after the fact, nothing re-signed.
  ac::IssuedBundle bad = b;
  size_t at = bad.rows.find("\"amount\":");
  if (at == std::string::npos) throw std::runtime_error("sample rows without an amount");
  // Twelve characters are the nine of the quoted name and colon plus a three-digit amount.
  // Replacing 127 with 999, for example, keeps the length and the JSON valid, so only the content
  // differs.
  bad.rows.replace(at, 12, "\"amount\":999");
  ac::write_bundle(files.tampered, bad);

  const ac::Value& att = b.manifest["attestation"];
  // Fingerprint and public key are copied from the bundle's own attestation, so this document
  // matches the key that signed it. Both change with each run.
  ac::Value key = ac::Value::object({{"kid", ac::Value("sandbox-" + random_hex(4))},
                                     {"fingerprint", att["fingerprint"]},
                                     {"public_key", att["public_key"]},
                                     {"alg", ac::Value("Ed25519")},
                                     {"status", ac::Value("active")},
                                     {"valid_from", ac::Value(now_iso())}});
  _write(files.keys, ac::canonical(ac::Value::object({{"keys", ac::Value::array({key})}})) + "\n");
  // The signing seed has no use after the bundle is issued. OPENSSL_cleanse is used because a
  // plain memset before the end of a lifetime may be optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());

  // The meetings: one sealed archive the instance opens itself, one encrypted to the
  // sample identity's recipient.
  Json events = Json::array({
      {{"t", 0}, {"kind", "joined"}, {"who", "Dana (service desk)"}},
      {{"t", 4},
       {"kind", "said"},
       {"who", "Dana (service desk)"},
       {"text", "The VPN drops every hour for the Berlin office."}},
      {{"t", 19},
       {"kind", "said"},
       {"who", "Lee (network)"},
       {"text", "Ticket T-1001 has the logs; I will roll back the firewall rule."}},
      {{"t", 31}, {"kind", "left"}, {"who", "Lee (network)"}},
  });
  t.meetings["mtg_sealed"] = {
      {"mode", "sealed"}, {"title", "VPN incident review"}, {"events", events}};
  std::string jsonl;
  // One JSON object per line, in event order.
  for (const auto& e : events) jsonl += e.dump() + "\n";
  // The bound is the largest size the compressed data can take, so the call cannot run out of
  // room; the resize below cuts the unused end off.
  std::string packed(ZSTD_compressBound(jsonl.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), jsonl.data(), jsonl.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  packed.resize(n);
  // Compression comes first because encrypted bytes no longer compress. The tenant keeps only the
  // ciphertext of this meeting, in base64 because JSON strings cannot hold arbitrary bytes.
  std::string cipher = agecrypt::encrypt(packed, {t.recipient});
  t.meetings["mtg_recipient"] = {{"mode", "recipient"},
                                 {"title", "Quarterly access review"},
                                 {"ciphertext", support::base64_encode(cipher)}};
}

// Brings the instance up in a fixed order and throws if a step fails, so an object that exists is
// already serving.
Sandbox::Sandbox(Options options) : impl_(std::make_unique<Impl>()) {
  Tenant& t = impl_->t;
  t.options = options;
  t.creds.username = "demo";
  // An explicit password wins, then a non-empty environment variable, then a random one of three
  // groups of six hex digits, 20 characters with the dashes.
  if (t.options.password.empty()) {
    const char* env = std::getenv("ZARN_SANDBOX_PASSWORD");
    t.options.password =
        env && *env ? env : random_hex(3) + "-" + random_hex(3) + "-" + random_hex(3);
  }
  t.creds.password = t.options.password;
  t.creds.token = "sbx_" + random_hex(20);
  // Entering the token as a session makes it work at once, without a sign-in.
  t.sessions[t.creds.token] = t.creds.username;
  t.creds.service_account = "svc/ci-bot:" + random_hex(16);
  t.creds.hook_token = "hk_" + random_hex(12);
  t.evidence_key = random_hex(32);
  t.try_key = random_hex(32);
  // The identity file holds a private key, but only the public recipient derived from it is kept;
  // the file's text is wiped once that is done.
  std::string ident = _read(t.options.identity);
  auto line = agecrypt::find_identity_line(ident);
  if (!line) throw std::runtime_error(t.options.identity + ": no age identity line");
  t.recipient = agecrypt::recipient_of(agecrypt::parse_identity(*line));
  OPENSSL_cleanse(ident.data(), ident.size());

  seed(t);
  impl_->auth_routes();
  resource_routes(t, impl_->routes);
  chat_routes(t, impl_->routes);
  // The route table must be complete here: the OpenAPI document is built from it and serve() takes
  // references into it.
  impl_->build_openapi();
  impl_->write_files();
  impl_->serve(t.options);
}

// Defined here because deleting the Impl needs its full type, which the header only declares.
Sandbox::~Sandbox() = default;

std::string Sandbox::url() const { return impl_->server->url(); }
// Refers into the sandbox, so it must not be used after the sandbox is destroyed.
const Credentials& Sandbox::credentials() const { return impl_->t.creds; }
const Files& Sandbox::files() const { return impl_->files; }

std::string Sandbox::banner() const {
  const auto& c = impl_->t.creds;
  const auto& f = impl_->files;
  std::string u = url();
  // True only for the default host and port, compared as text. Another port or a name such as
  // "localhost" makes the commands below spell out the URL.
  bool local = u == "http://127.0.0.1:8787";
  std::string env = local ? "--env local" : "--url " + u;
  std::ostringstream o;
  o << "zarn-sandbox " << ZARN_VERSION << ": a sample instance at " << u
    << " (in-memory sample data; gone when it stops)\n\n"
    << "Sign in (pick one):\n"
    << "  zarn login " << env
    << "                      device code, approves itself in a few "
       "seconds\n"
    << "  zarn login " << env << " --username " << c.username << "   password: " << c.password
    << "\n"
    << "  ZARN_TOKEN=" << c.token << " zarn whoami " << env << "\n"
    << "  service account: " << c.service_account << "\n"
    << "  webhook trigger inbound-mail: POST " << u << "/api/hook/" << c.hook_token << "\n";
  if (!local) o << "  (or export ZARN_URL=" << u << " instead of " << env << ")\n";
  o << "\nSample files:\n"
    << "  zarn audit verify " << f.bundle << " --audit-keys " << f.keys << "\n"
    << "  zarn audit verify " << f.tampered << "   (altered: fails)\n"
    << "  meeting archives: mtg_sealed, mtg_recipient (open with --identity "
    << impl_->t.options.identity << ")\n"
    << "  trial: ZARN_TRY_URL=" << u << " zarn try\n\n"
    << "Ctrl-C stops the sandbox.\n";
  return o.str();
}

}  // namespace zarn::sandbox
