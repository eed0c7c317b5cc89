// Export and declarative apply of providers, guardrails, policies, agents and
// triggers. Agents travel as the server's own bundle, applied in one server
// transaction; the other kinds are PUT back with the fields the server's
// request schema accepts.
#include "cli/gitops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/output.hpp"
#include "support/diff.hpp"
#include "support/files.hpp"
#include "support/yaml.hpp"

namespace zarn::cli::gitops {
namespace fs = std::filesystem;

namespace {

const char* NOT_SUPPORTED = "not supported by this server version";
const char* AGENT_EXPORT = "/api/export";
const char* AGENT_APPLY = "/api/agents/apply";

bool _is_request_only(const std::string& field) {
  return field == "name" || field == "reason" || field == "update_mask";
}

const KindInfo* _kind_info(const std::string& kind) {
  for (const auto& k : KINDS())
    if (kind == k.kind) return &k;
  return nullptr;
}

size_t _order_of(const std::string& kind) {
  const auto& order = ORDER();
  return static_cast<size_t>(std::find(order.begin(), order.end(), kind) - order.begin());
}

[[noreturn]] void _fail(const std::string& message, int code = EXIT_ERROR) {
  throw CliError(message, code);
}

// A path made of components, compared one component at a time.
std::vector<std::string> _components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.string());
  return out;
}

bool _wanted_suffix(const std::string& name) {
  for (const char* s : {".yaml", ".yml", ".json"}) {
    size_t n = std::strlen(s);
    if (name.size() >= n && name.compare(name.size() - n, n, s) == 0) return true;
  }
  return false;
}

// Files under a directory at every depth, hidden ones included, in path
// order. Symbolic links to directories are not followed, so a link loop
// cannot trap the walk; links to files are read like files.
std::vector<std::string> _walk(const std::string& root) {
  std::vector<std::pair<std::vector<std::string>, std::string>> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) _fail(root + ": " + ec.message());
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) _fail(root + ": " + ec.message());
    const fs::directory_entry& e = *it;
    if (!_wanted_suffix(e.path().filename().string())) continue;
    std::error_code sec;
    if (!fs::is_regular_file(e.path(), sec)) continue;
    found.emplace_back(_components(e.path().lexically_relative(root)), e.path().string());
  }
  if (ec) _fail(root + ": " + ec.message());
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [key, path] : found) out.push_back(std::move(path));
  return out;
}

// The documents of one file, containers opened, before kind and name checks.
void _read_documents(const std::string& file, const std::string& text, std::vector<Document>& out) {
  std::vector<Json> docs;
  try {
    docs = support::yaml_load_all(text);
  } catch (const support::YamlError& e) {
    _fail(file + ": not valid YAML: " + e.what());
  }
  auto has_kind = [](const Json& d) {
    if (!d.is_object()) return false;
    const Json& k = member(d, "kind");
    return !k.is_null() && !(k.is_string() && k.get<std::string>().empty());
  };
  const std::string no_kind = file + ": a document without `kind`";
  for (auto& d : docs) {
    if (d.is_null()) continue;
    if (!has_kind(d)) _fail(no_kind);
    if (d["kind"] == "AgentBundleList") {
      const Json& items = member(d, "items");
      if (!items.is_array()) continue;
      for (const auto& item : items) {
        if (!has_kind(item)) _fail(no_kind);
        out.push_back({item, file});
      }
      continue;
    }
    out.push_back({std::move(d), file});
  }
}

Json _get_current(Session& s, const std::string& item) {
  support::HttpResponse resp = s.request_raw("GET", item);
  if (resp.status == 404) return nullptr;
  if (resp.status >= 300) {
    if (resp.status == 405 && s.route_missing("GET", item))
      _fail("GET " + item + ": " + NOT_SUPPORTED);
    _checked(resp, item);
  }
  if (resp.body.empty()) return Json::object();
  return _checked(resp, item);
}

Json _result(const std::string& resource, const std::string& action, const std::string& detail) {
  return Json{{"resource", resource}, {"action", action}, {"detail", detail}};
}

// A refusal's detail: a text as it is, a map as its message and where.
std::string _refusal_detail(const Json& refusal) {
  const Json& d = member(refusal, "detail");
  if (d.is_string()) return d.get<std::string>();
  if (d.is_object()) {
    std::string out = scalar_text(member(d, "message"));
    const Json& at = member(d, "at");
    if (!at.is_null()) out += " (at " + scalar_text(at) + ")";
    return out;
  }
  if (d.is_null()) return "";
  return support::json_compact(d);
}

void _apply_agents(Session& s, const Document& d, bool dry_run, const std::string& reason,
                   Json& results) {
  if (!s.supports("POST", AGENT_APPLY)) {
    results.push_back(_result(d.label(), "skipped", NOT_SUPPORTED));
    return;
  }
  Json resp =
      s.post(AGENT_APPLY, Json{{"bundle", d.body}, {"dry_run", dry_run}, {"reason", reason}});
  const Json& rows = member(resp, "agents");
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    std::string label = "AgentBundle/" + scalar_text(member(row, "agent"));
    if (member(row, "valid") == Json(false)) {
      results.push_back(_result(label, "refused", _refusal_detail(member(row, "refusal"))));
      continue;
    }
    std::vector<std::string> pending;
    if (dry_run) {
      pending = _pending(row);
    } else if (member(row, "created") == Json(true)) {
      pending = {"create"};
    } else {
      const Json& changed = member(row, "changed");
      if (changed.is_array())
        for (const auto& c : changed) pending.push_back(scalar_text(c));
    }
    bool create_only = pending == std::vector<std::string>{"create"};
    std::string action = create_only ? "create" : pending.empty() ? "unchanged" : "update";
    std::vector<std::string> sections;
    for (const auto& p : pending)
      if (p != "create") sections.push_back(p);
    if (dry_run && !pending.empty() && !create_only) {
      note("~ " + d.label() + ": server plan changes " + join(sections, ", "));
    }
    results.push_back(_result(label, action, join(sections, ", ")));
  }
}

void _apply_put(Session& s, const Document& d, const KindInfo& info, bool dry_run,
                const std::string& reason, Json& results) {
  const std::string label = d.label();
  const std::string item = std::string(info.item) + q(d.name());
  if (!s.supports("PUT", item)) {
    results.push_back(_result(label, "skipped", NOT_SUPPORTED));
    return;
  }
  const Json& raw = member(d.body, "spec");
  Json spec = raw.is_object() ? raw : Json::object();
  Json current = _get_current(s, item);
  std::optional<Json> props = s.body_properties("PUT", item);
  Compared c = _compared(spec, current, props);
  const bool exists = !current.is_null();
  std::vector<std::string> changed;
  for (auto it = c.after.begin(); it != c.after.end(); ++it) {
    if (!exists || !_same(c.before[it.key()], it.value())) changed.push_back(it.key());
  }
  if (exists && changed.empty()) {
    results.push_back(_result(label, "unchanged", ""));
    return;
  }
  if (dry_run) {
    std::string diff = _diff(label, c.before, c.after, !exists);
    if (!diff.empty()) note(diff);
  } else {
    Json body = spec;
    if (!reason.empty() && props && props->contains("reason")) body["reason"] = reason;
    s.put(item, body);
  }
  results.push_back(
      _result(label, exists ? "update" : "create", exists ? join(changed, ", ") : ""));
}

void _write_doc(const std::string& dir, const char* sub, const std::string& name,
                const Json& data) {
  std::string fname = file_name(name);
  // file_name keeps only [A-Za-z0-9._-] and adds ".yaml": never a separator, "." or "..".
  fs::path target = fs::path(dir) / sub;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) _fail(target.string() + ": " + ec.message());
  try {
    support::write_atomic((target / fname).string(), to_yaml(data) + "\n", 0644);
  } catch (const support::FileError& e) {
    _fail(e.what());
  }
}

}  // namespace

// ---- the model ---------------------------------------------------------------------

const std::vector<KindInfo>& KINDS() {
  static const std::vector<KindInfo> kinds = {
      {"Provider", "providers", "/api/llm/providers", "/api/llm/providers/", "providers"},
      {"Guardrail", "guardrails", "/api/guardrails", "/api/guardrails/", "guardrails"},
      {"Policy", "policies", "/api/policies", "/api/policies/", "policies"},
      {"Trigger", "triggers", "/api/triggers", "/api/triggers/", "triggers"},
  };
  return kinds;
}

const std::vector<std::string>& ORDER() {
  static const std::vector<std::string> order = {"Provider", "Guardrail", "Policy", "AgentBundle",
                                                 "Trigger"};
  return order;
}

std::string Document::kind() const { return scalar_text(member(body, "kind")); }

std::string Document::name() const {
  // A YAML 1.1 boolean ("off", "yes") is no name.
  const Json& n = member(member(body, "metadata"), "name");
  return n.is_boolean() ? "" : scalar_text(n);
}

bool is_secret_field(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (ends("_ref")) return false;
  for (std::string_view s : {"api_key", "secret", "password", "token", "credentials_json",
                             "access_key_id", "private_key"}) {
    if (ends(s)) return true;
  }
  return false;
}

Json doc(const std::string& kind, const std::string& name, const Json& spec) {
  Json d = Json::object();
  d["apiVersion"] = API_VERSION;
  d["kind"] = kind;
  d["metadata"] = Json{{"name", name}};
  d["spec"] = spec;
  return d;
}

Json project(const Json& obj, const std::optional<std::vector<std::string>>& fields) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (_is_request_only(k) || is_secret_field(k)) continue;
    if (fields && std::find(fields->begin(), fields->end(), k) == fields->end()) continue;
    out[k] = it.value();
  }
  return out;
}

std::vector<std::string> _pending(const Json& row) {
  if (member(row, "created") == Json(true)) return {"create"};
  std::vector<std::string> out;
  const Json& plan = member(row, "plan");
  if (!plan.is_object()) return out;
  for (auto it = plan.begin(); it != plan.end(); ++it) {
    if (!it.value().is_object()) continue;
    if (member(it.value(), "action") != Json("noop")) out.push_back(it.key());
  }
  return out;
}

bool _same(const Json& a, const Json& b) {
  auto blank = [](const Json& v) {
    return v.is_null() || ((v.is_array() || v.is_object()) && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
  };
  const Json na = blank(a) ? Json(nullptr) : a;
  const Json nb = blank(b) ? Json(nullptr) : b;
  return support::json_compact(na) == support::json_compact(nb);
}

Compared _compared(const Json& spec, const Json& current, const std::optional<Json>& props) {
  Compared c;
  std::vector<std::string> fields;
  if (spec.is_object())
    for (auto it = spec.begin(); it != spec.end(); ++it) fields.push_back(it.key());
  const bool exists = !current.is_null();
  if (exists && props && props->is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      const std::string& k = it.key();
      if (_is_request_only(k) || is_secret_field(k)) continue;
      if (spec.is_object() && spec.contains(k)) continue;
      if (!current.is_object() || !current.contains(k)) continue;
      fields.push_back(k);
    }
  }
  for (const auto& f : fields) {
    if (spec.is_object() && spec.contains(f)) {
      c.after[f] = spec[f];
    } else {
      // A PUT replaces the whole record: what the file leaves out goes to its default.
      c.after[f] = props ? member(member(*props, f.c_str()), "default") : Json(nullptr);
    }
    c.before[f] = current.is_object() && current.contains(f) ? current[f] : Json(nullptr);
  }
  return c;
}

std::string _diff(const std::string& label, const Json& before, const Json& after, bool create) {
  std::vector<std::string> a =
      create ? std::vector<std::string>{} : support::split_lines(to_yaml(before));
  std::vector<std::string> b = support::split_lines(to_yaml(after));
  std::vector<std::string> lines =
      support::unified_diff(a, b, label + " (server)", label + " (file)", 3);
  for (size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].starts_with('+'))
      lines[i] = paint(lines[i], "green");
    else if (lines[i].starts_with('-'))
      lines[i] = paint(lines[i], "red");
  }
  return join(lines, "\n");
}

std::string file_name(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character, however many bytes its UTF-8 form takes.
    out += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out + ".yaml";
}

std::optional<std::string> read_text(const std::string& path, size_t max, std::string& reason) {
  std::string out;
  int e = support::read_bounded(path, max, out);
  if (e == EFBIG) {
    reason = "larger than " + std::to_string(max >> 20) + " MiB";
  } else if (e != 0) {
    reason = std::strerror(e);
  } else {
    return out;
  }
  return std::nullopt;
}

// ---- export ------------------------------------------------------------------------

Json export_(Session& s, const std::string& dir,
             const std::optional<std::vector<std::string>>& kinds) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) _fail(dir + ": " + ec.message());
  Json written = Json::object();
  Json skipped = Json::object();
  auto wanted = [&](const std::string& kind) {
    if (!kinds) return true;
    for (const auto& k : *kinds)
      if (k == kind || (k == "Agent" && kind == "AgentBundle")) return true;
    return false;
  };
  for (const auto& kind : ORDER()) {
    if (!wanted(kind)) continue;
    if (kind == "AgentBundle") {
      if (!s.supports("GET", AGENT_EXPORT)) {
        skipped[kind] = NOT_SUPPORTED;
        continue;
      }
      Json resp = s.get(AGENT_EXPORT);
      Json bundles = Json::array();
      if (member(resp, "kind") == Json("AgentBundleList")) {
        const Json& items = member(resp, "items");
        if (items.is_array()) bundles = items;
      } else {
        bundles.push_back(resp);
      }
      Json names = Json::array();
      for (const auto& b : bundles) {
        std::string name = scalar_text(member(member(b, "metadata"), "name"));
        if (name.empty()) continue;
        _write_doc(dir, "agents", name, b);
        names.push_back(name);
      }
      written[kind] = names;
      continue;
    }
    const KindInfo& info = *_kind_info(kind);
    const std::string any_item = std::string(info.item) + "_";
    if (!s.supports("GET", info.list) || !s.supports("PUT", any_item)) {
      skipped[kind] = NOT_SUPPORTED;
      continue;
    }
    std::optional<std::vector<std::string>> fields = s.body_fields("PUT", any_item);
    Json resp = s.get(info.list);
    const Json& listed = member(resp, info.list_key);
    std::vector<std::string> names;
    if (listed.is_object()) {
      for (auto it = listed.begin(); it != listed.end(); ++it) names.push_back(it.key());
    } else if (listed.is_array()) {
      for (const auto& e : listed) {
        std::string name = scalar_text(member(e, "name"));
        if (!name.empty()) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    Json done = Json::array();
    for (const auto& name : names) {
      Json obj = s.get(std::string(info.item) + q(name));
      _write_doc(dir, info.dir, name, doc(kind, name, project(obj, fields)));
      done.push_back(name);
    }
    written[kind] = done;
  }
  return Json{{"directory", dir}, {"written", written}, {"skipped", skipped}};
}

// ---- load --------------------------------------------------------------------------

std::vector<Document> load(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) _fail(path + ": no such file or directory");
  std::vector<std::string> files = fs::is_directory(st) ? _walk(path) : std::vector{path};
  std::vector<Document> docs;
  size_t total = 0;
  for (const auto& file : files) {
    std::string reason;
    std::optional<std::string> text = read_text(file, MAX_FILE_BYTES, reason);
    if (!text) _fail(fmt::format("{}: {}", file, reason));
    total += text->size();
    if (total > MAX_TOTAL_BYTES)
      _fail(path + ": more than " + std::to_string(MAX_TOTAL_BYTES >> 20) + " MiB of files");
    _read_documents(file, *text, docs);
  }
  std::string kinds = join(ORDER(), ", ");
  for (auto& d : docs) {
    if (d.body["kind"] == "Agent") d.body["kind"] = "AgentBundle";
    std::string kind = d.kind();
    if (!d.body["kind"].is_string() || _order_of(kind) == ORDER().size()) {
      std::string shown = d.body["kind"].is_string() ? kind : support::json_compact(d.body["kind"]);
      _fail(fmt::format("{}: unknown kind '{}' (expected one of {})", d.file, shown, kinds));
    }
    if (d.name().empty()) _fail(d.file + ": metadata.name is required");
  }
  std::stable_sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) {
    return _order_of(a.kind()) < _order_of(b.kind());
  });
  return docs;
}

// ---- apply -------------------------------------------------------------------------

void check_specs(const std::vector<Document>& docs) {
  for (const auto& d : docs) {
    if (!_kind_info(d.kind())) continue;
    const Json& spec = member(d.body, "spec");
    if (spec.is_null()) continue;
    if (!spec.is_object()) _fail(d.file + ": " + d.label() + ": `spec` must be a mapping");
    std::vector<std::string> secret;
    for (auto it = spec.begin(); it != spec.end(); ++it)
      if (is_secret_field(it.key())) secret.push_back(it.key());
    if (!secret.empty()) {
      _fail(d.file + ": " + d.label() + " carries secret value field(s) " + join(secret, ", ") +
            " — reference a stored secret (…_ref, or `zarn secrets set`) instead of putting a "
            "value in Git");
    }
  }
}

Json apply(Session& s, const std::vector<Document>& docs, bool dry_run, const std::string& reason) {
  // Refused before anything is sent, so a refused run writes nothing.
  check_specs(docs);
  Json results = Json::array();
  for (const auto& d : docs) {
    if (const KindInfo* info = _kind_info(d.kind())) {
      _apply_put(s, d, *info, dry_run, reason, results);
    } else {
      _apply_agents(s, d, dry_run, reason, results);
    }
  }
  Json summary = Json::object();
  for (const auto& r : results) {
    std::string a = r["action"].get<std::string>();
    summary[a] = summary.contains(a) ? summary[a].get<int64_t>() + 1 : 1;
  }
  return Json{{"dry_run", dry_run}, {"results", results}, {"summary", summary}};
}

int _report_apply(const Args& args, const Json& result) {
  const bool dry = result["dry_run"] == Json(true);
  std::string fmt = _fmt(args);
  bool refused = false, pending = false;
  std::vector<Row> rows;
  for (const auto& r : result["results"]) {
    std::string action = r["action"].get<std::string>();
    refused = refused || action == "refused";
    pending = pending || action == "create" || action == "update";
    std::string shown = action == "refused" || action == "skipped" ? state(action)
                        : action == "create"                       ? paint(action, "green")
                        : action == "update"                       ? paint(action, "yellow")
                                                                   : paint(action, "dim");
    rows.push_back({r["resource"], painted(shown), r["detail"]});
  }
  if (fmt == "json" || fmt == "yaml") {
    emit(fmt, result);
  } else {
    emit(fmt, result, {"resource", dry ? "plan" : "result", "detail"}, rows);
    std::map<std::string, int64_t> counts;
    for (auto it = result["summary"].begin(); it != result["summary"].end(); ++it)
      counts[it.key()] = it.value().get<int64_t>();
    std::vector<std::string> parts;
    parts.reserve(counts.size());
    for (const auto& [action, n] : counts) parts.push_back(std::to_string(n) + " " + action);
    note(std::string(dry ? "dry run: " : "applied: ") +
         (parts.empty() ? "nothing" : join(parts, ", ")));
  }
  if (refused) return EXIT_ERROR;
  if (dry && pending) return EXIT_PENDING;
  return EXIT_OK;
}

// ---- the commands ------------------------------------------------------------------

int cmd_export(Args& args) {
  const std::string dir = args.str("output_dir");
  std::optional<std::vector<std::string>> kinds;
  if (args.has("kind")) kinds = args.list("kind");
  const std::string fmt = args.has("format") ? args.str("format") : _fmt(args);
  return _run(args, [&](Session& s) {
    Json summary = export_(s, dir, kinds);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, summary);
      return EXIT_OK;
    }
    std::vector<Row> rows;
    size_t count = 0;
    for (auto it = summary["written"].begin(); it != summary["written"].end(); ++it) {
      std::vector<std::string> names;
      for (const auto& n : it.value()) names.push_back(n.get<std::string>());
      count += names.size();
      rows.push_back(
          {it.key(), static_cast<int64_t>(names.size()), cut_chars(join(names, ", "), 70)});
    }
    for (auto it = summary["skipped"].begin(); it != summary["skipped"].end(); ++it)
      rows.push_back({it.key(), 0, it.value()});
    emit(fmt, summary, {"kind", "count", "names"}, rows);
    note("wrote " + std::to_string(count) + " files under " + dir + " (no secret values)");
    return EXIT_OK;
  });
}

int cmd_apply(Args& args) {
  // Every file is read and checked before the instance is contacted.
  std::vector<Document> docs = load(args.str("file"));
  check_specs(docs);
  const bool dry = args.flag("dry_run");
  const std::string reason = args.str("reason");
  return _run(args, [&](Session& s) { return _report_apply(args, apply(s, docs, dry, reason)); });
}

}  // namespace zarn::cli::gitops
