// The legacy bundle lifecycle verbs: export, plan, apply, delete, agent create|start|stop|
// delete, policy validate, trigger pause|resume. Exit 0 success or nothing pending, 2
// changes pending or input invalid, 1 any error.
#include <fmt/format.h>

#include "cli/client.hpp"
#include "cli/gitops.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/qorv/connection.hpp"
#include "cli/qorv/frame.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::cli::qorv {
namespace {

// Bundles are what an export wrote, and a response is capped at 64 MiB too.
constexpr size_t MAX_INPUT_BYTES = 64u << 20;

// A bundle or policy file ("-" for standard input), as UTF-8 text.
std::string _read_input(const std::string& file) {
  // The same size limit holds for both sources, and a failure to read becomes a CliError that
  // starts with the file name, "-" for standard input.
  std::string text;
  if (file == "-") {
    try {
      text = support::term::read_all_stdin(MAX_INPUT_BYTES);
    } catch (const support::Interrupted&) {
      // Passed on as it is, ahead of the handler below that turns other exceptions into a file
      // error.
      throw;
    } catch (const std::exception& e) {
      throw CliError(file + ": " + e.what());
    }
  } else {
    std::string reason;
    auto read = gitops::read_text(file, MAX_INPUT_BYTES, reason);
    if (!read) throw CliError(file + ": " + reason);
    text = std::move(*read);
  }
  // Replacing bad bytes would send the server something other than the file.
  if (support::sanitize_utf8(text) != text) throw CliError(file + ": not UTF-8 text");
  return text;
}

Json _parse(const std::string& file, const std::string& text) {
  try {
    return support::parse_json(text);
  } catch (const support::JsonError& e) {
    throw CliError(file + ": not JSON (" + e.what() + ")");
  }
}

Json _read_bundle(const std::string& file) {
  Json bundle = _parse(file, _read_input(file));
  const Json& kind = member(bundle, "kind");
  if (kind != Json("AgentBundle") && kind != Json("AgentBundleList")) {
    throw CliError(file +
                   ": not an agent bundle — expected kind AgentBundle or AgentBundleList (qorv "
                   "export writes one)");
  }
  return bundle;
}

// The agent names of a bundle file: each bundle's metadata.name, none empty.
std::vector<std::string> _bundle_names(const Json& bundle) {
  std::vector<std::string> names;
  // Relies on _read_bundle having checked kind, so whatever is not a single AgentBundle is a list
  // with items.
  if (bundle["kind"] == "AgentBundle") {
    names.push_back(text_of(member(member(bundle, "metadata"), "name")));
  } else {
    const Json& items = member(bundle, "items");
    if (items.is_array()) {
      for (const auto& item : items) {
        if (item.is_object()) names.push_back(text_of(member(member(item, "metadata"), "name")));
      }
    }
  }
  // A file that yields no name at all is refused like one with an empty name, so delete stops
  // before its first request.
  bool empty = names.empty();
  for (const auto& n : names) empty = empty || n.empty();
  if (empty) throw CliError("every bundle in the file needs metadata.name");
  return names;
}

// A refusal's detail: a map's message and where in the bundle, or the text itself.
std::string _refusal_message(const Json& detail) {
  // For example {"message": "bad model", "at": "spec.model"} gives "bad model (at spec.model)";
  // without at, the message stands alone.
  if (detail.is_object()) {
    std::string out = text_of(member(detail, "message"));
    if (detail.contains("at")) out += " (at " + text_of(detail["at"]) + ")";
    return out;
  }
  return text_of(detail);
}

// The one body for plan and apply, which differ only in dry_run. The reason is sent even when
// empty, unlike in _delete, which then sends no body.
Json _apply_request(const Args& args, bool dry_run) {
  return {{"bundle", _read_bundle(args.str("file"))},
          {"dry_run", dry_run},
          {"reason", args.str("reason")}};
}

// Returns a copy, and an empty list when agents is not a list, so callers can loop over the result
// without a check.
Json _rows(const Json& resp) {
  const Json& rows = member(resp, "agents");
  return rows.is_array() ? rows : Json::array();
}

int _plan(Args& args) {
  // Built before the session, so an unreadable or wrong file ends the command before any request.
  Json body = _apply_request(args, true);
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _post(c, "/api/agents/apply", body);
    bool pending = false;
    std::string out;
    for (const auto& row : _rows(resp)) {
      std::vector<std::string> changes = gitops::_pending(row);
      pending = pending || !changes.empty();
      // Only a change list of exactly "create" means a new agent; ["model", "tags"] gives "would
      // change model, tags", and an empty list "no changes".
      std::string state = changes.empty() ? "no changes"
                          : changes == std::vector<std::string>{"create"}
                              ? "would be created"
                              : "would change " + join(changes, ", ");
      if (member(row, "valid") == Json(false)) state += " — REFUSED";
      out += _cell(member(row, "agent")) + ": " + safe_text(state, false) + "\n";
    }
    if (args.flag("json")) {
      _emit(args, resp);
    } else {
      print(out);
    }
    // The plan is printed first, then each refusal as a note on standard error, which keeps the
    // --json output parseable. A refused plan returns EXIT_ERROR even when changes are pending.
    if (member(resp, "valid") == Json(false)) {
      for (const auto& row : _rows(resp)) {
        const Json& refusal = member(row, "refusal");
        if (refusal.is_null()) continue;
        note("qorv: " + safe_text(text_of(member(row, "agent")), false) + ": refused (" +
             safe_text(text_of(member(refusal, "status")), false) +
             "): " + safe_text(_refusal_message(member(refusal, "detail")), false));
      }
      return EXIT_ERROR;
    }
    return pending ? EXIT_PENDING : EXIT_OK;
  });
}

int cmd_plan(Args& args) { return _plan(args); }

int cmd_apply(Args& args) {
  // Hands over before a body is built, so no request with dry_run false goes out and the exit
  // codes are plan's.
  if (args.flag("dry_run")) return _plan(args);
  Json body = _apply_request(args, false);
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _post(c, "/api/agents/apply", body);
    if (args.flag("json")) {
      _emit(args, resp);
      return EXIT_OK;
    }
    std::string out;
    for (const auto& row : _rows(resp)) {
      std::vector<std::string> changed;
      const Json& list = member(row, "changed");
      if (list.is_array())
        for (const auto& c : list) changed.push_back(text_of(c));
      // Creation wins over the list of changes: created true shows "created" even if changed has
      // entries. Without it, changed ["model"] and version_id "v7" give "updated model (version
      // v7)".
      std::string state = member(row, "created") == Json(true) ? "created"
                          : !changed.empty()                   ? "updated " + join(changed, ", ")
                                                               : "no changes";
      const Json& version = member(row, "version_id");
      if (truthy(version)) state += " (version " + text_of(version) + ")";
      out += _cell(member(row, "agent")) + ": " + safe_text(state, false) + "\n";
    }
    print(out);
    return EXIT_OK;
  });
}

// Deletes each agent in order. A failure ends the run, but what was already deleted is
// reported first, so a pipeline knows what changed.
int _delete(const Args& args, const std::vector<std::string>& names) {
  return _session(args, [&](support::HttpClient& c) {
    bool dry_run = args.flag("dry_run");
    Json params = Json::object();
    // Query values are the string "true" and are left out when a flag is off, so a real delete
    // sends no dry_run at all.
    if (dry_run) params["dry_run"] = "true";
    if (args.flag("force")) params["force"] = "true";
    std::optional<Json> body;
    if (!args.str("reason").empty()) body = Json{{"reason", args.str("reason")}};
    // Keyed by agent name, so a name that appears twice keeps only its last result here but has
    // two entries in lines.
    Json results = Json::object();
    std::string lines;
    size_t handled = 0;
    auto report = [&] {
      if (args.flag("json")) {
        _emit(args, results);
      } else {
        print(lines);
      }
    };
    try {
      for (const auto& name : names) {
        std::string path = "/api/gateway/agents/" + q(name);
        auto resp = send_request(c, "DELETE", path, params, body);
        std::string shown = safe_text(name, false);
        // Handled before _checked so that it can either name the missing agent or, with
        // --ignore-not-found, count as done with null as its JSON result.
        if (resp.status == 404) {
          if (!args.flag("ignore_not_found")) throw CliError("no such agent '" + name + "'");
          results[name] = nullptr;
          lines += shown + ": not there\n";
        } else {
          Json done = _checked(resp, path);
          results[name] = done;
          lines += dry_run ? shown + ": would delete — " + support::json_pretty(done) + "\n"
                           : shown + ": deleted\n";
        }
        ++handled;
      }
    } catch (...) {
      // With a, b and c where b fails, a is reported, b's error goes on to the caller and c is
      // never tried. When the first agent fails, there is nothing to report.
      if (handled) report();
      throw;
    }
    report();
    return EXIT_OK;
  });
}

int cmd_delete(Args& args) {
  std::vector<std::string> names = _bundle_names(_read_bundle(args.str("file")));
  return _delete(args, names);
}

int cmd_export(Args& args) {
  std::string agent = args.str("agent");
  std::string output = args.str("output");
  return _session(args, [&](support::HttpClient& c) {
    std::string path = agent.empty() ? "/api/export" : "/api/agents/" + q(agent) + "/export";
    auto resp = send_request(c, "GET", path, {{"sections", args.str("sections")}});
    // Only with a named agent does 404 mean a missing agent; for the full export it falls through
    // to _checked with the other errors.
    if (!agent.empty() && resp.status == 404) throw CliError("no such agent '" + agent + "'");
    if (resp.status >= 300) _checked(resp, path);
    // The server's own text, byte for byte: never parsed or re-serialised.
    std::string text = resp.body;
    if (!output.empty() && output != "-") {
      // A file gets a line end only when it lacks one, while standard output gets exactly one:
      // "{}\n\n" goes to a file unchanged but is printed as "{}\n".
      if (text.empty() || text.back() != '\n') text += '\n';
      try {
        support::write_atomic(output, text, 0644);
      } catch (const support::FileError& e) {
        std::string msg = e.what();
        // The error text may already name the file, and the prefix is cut so that the name appears
        // once: "cannot write a.json: disk full" becomes "a.json: disk full".
        std::string prefix = "cannot write " + output + ": ";
        throw CliError(output + ": " +
                       (msg.rfind(prefix, 0) == 0 ? msg.substr(prefix.size()) : msg));
      }
      note("wrote " + output);
      return EXIT_OK;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    print(text + "\n");
    return EXIT_OK;
  });
}

int cmd_agent_create(Args& args) {
  std::string blueprint = args.str("from_blueprint");
  // Values left out on the command line go as empty strings; the default id that NAME's help
  // speaks of is not filled in here but left to the instance.
  Json body = {{"agent_id", args.str("name")},
               {"provider", args.str("provider")},
               {"model", args.str("model")},
               {"tags", args.list("tag")}};
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _post(c, "/api/gateway/blueprints/" + q(blueprint) + "/install", body);
    if (args.flag("json")) {
      _emit(args, resp);
    } else {
      print("created " + _cell(member(resp, "agent")) + " from blueprint " +
            safe_text(blueprint, false) + "\n");
    }
    return EXIT_OK;
  });
}

int _lifecycle(Args& args, const std::string& verb) {
  std::string agent = args.str("agent");
  return _session(args, [&](support::HttpClient& c) {
    std::string path = "/api/agents/" + q(agent) + "/" + verb;
    auto resp = send_request(c, "POST", path, Json::object(), Json::object());
    if (resp.status == 404) {
      throw CliError("no managed agent '" + agent +
                     "' — only a managed agent is started and stopped here");
    }
    Json body = _checked(resp, path);
    if (args.flag("json")) {
      _emit(args, body);
      return EXIT_OK;
    }
    const Json& lc = member(body, "lifecycle");
    const Json& state = member(lc, "state");
    // A missing or empty state shows as "?", and a reason is added only when there is one, as in
    // "a1: stopped — out of budget".
    std::string line = safe_text(agent, false) + ": " + (truthy(state) ? _cell(state) : "?");
    if (truthy(member(lc, "reason"))) line += " — " + _cell(member(lc, "reason"));
    print(line + "\n");
    return EXIT_OK;
  });
}

int cmd_agent_start(Args& args) { return _lifecycle(args, "start"); }
int cmd_agent_stop(Args& args) { return _lifecycle(args, "stop"); }
// Takes the same route as a bundle delete, with a list of one name, so the flags, the 404 rule and
// the report are the same.
int cmd_agent_delete(Args& args) { return _delete(args, {args.str("agent")}); }

int cmd_policy_validate(Args& args) {
  std::string file = args.str("file");
  std::string text = _read_input(file);
  std::string cedar = text;
  // The length is tested first because size() - 5 is unsigned and would wrap for a shorter name.
  // The match is case-sensitive, and "-" does not match, so standard input is always taken as
  // Cedar text.
  if (file.size() >= 5 && file.compare(file.size() - 5, 5, ".json") == 0) {
    Json doc = _parse(file, text);
    const Json& body = member(doc, "body");
    if (!body.is_string())
      throw CliError(file + ": a JSON policy file carries its Cedar as `body`");
    cedar = body.get<std::string>();
  }
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _post(c, "/api/policies/validate", {{"body", cedar}});
    const Json& diags = member(resp, "diagnostics");
    Json findings = diags.is_array() ? diags : Json::array();
    bool valid = member(resp, "valid") == Json(true);
    // --strict turns a valid result with a warning into a failure. It changes the verdict and the
    // exit code, not the response that --json prints.
    if (valid && args.flag("strict")) {
      for (const auto& f : findings)
        if (member(f, "severity") == Json("warning")) valid = false;
    }
    if (args.flag("json")) {
      _emit(args, resp);
    } else {
      for (const auto& f : findings) {
        const Json& line = member(f, "line");
        const Json& severity = member(f, "severity");
        std::string where = line.is_null() ? "policy" : "line " + text_of(line);
        std::string msg = fmt::format("{}: {}: {}: {} {}", file, where,
                                      truthy(severity) ? text_of(severity) : "error",
                                      text_of(member(f, "code")), text_of(member(f, "message")));
        while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t')) msg.pop_back();
        note(msg);
      }
      // Asks the response again and not valid, which --strict may have cleared; this note is for a
      // refusal that came without diagnostics, so the user still gets a reason.
      if (member(resp, "valid") != Json(true) && findings.empty()) {
        const Json& error = member(resp, "error");
        note(file + ": " + (truthy(error) ? safe_text(text_of(error), false) : "invalid"));
      }
      print(safe_text(file, false) + ": " + (valid ? "valid" : "INVALID") + "\n");
    }
    return valid ? EXIT_OK : EXIT_PENDING;
  });
}

// verb goes into the path and done into the answer. Only changed false adds the suffix: pausing a
// trigger that was paused before prints "t1: paused (already)".
int _toggle(Args& args, const std::string& verb, const std::string& done) {
  std::string name = args.str("name");
  return _session(args, [&](support::HttpClient& c) {
    std::string path = "/api/triggers/" + q(name) + "/" + verb;
    auto resp = send_request(c, "POST", path, Json::object(), Json::object());
    if (resp.status == 404) throw CliError("no such trigger '" + name + "'");
    Json body = _checked(resp, path);
    if (args.flag("json")) {
      _emit(args, body);
    } else {
      bool already = member(body, "changed") == Json(false);
      print(safe_text(name, false) + ": " + done + (already ? " (already)" : "") + "\n");
    }
    return EXIT_OK;
  });
}

int cmd_trigger_pause(Args& args) { return _toggle(args, "pause", "paused"); }
int cmd_trigger_resume(Args& args) { return _toggle(args, "resume", "resumed"); }

// Both delete verbs need this set, since both end in _delete, which reads these four by name, with
// dashes as underscores.
void _delete_options(Verbs& v, CLI::App* c) {
  v.flag(c, "--dry-run", "show what the delete would touch; change nothing");
  v.flag(c, "--force", "delete even with policies or workflows naming the agent");
  v.opt(c, "--reason", "", Kind::Str, "");
  v.flag(c, "--ignore-not-found", "");
}

}  // namespace

void add_policy_validate(Verbs& v, CLI::App* policy) {
  CLI::App* c = v.verb("validate", cmd_policy_validate,
                       "compile a policy file on the instance; exit 2 if invalid", policy);
  v.positional(c, "FILE", "Cedar text, or JSON with `body`; - for stdin");
  v.flag(c, "--strict", "also fail on a warning (a statement that can never match)");
}

void add_trigger_toggles(Verbs& v, CLI::App* trigger) {
  CLI::App* p = v.verb("pause", cmd_trigger_pause, "stop a trigger acting, keeping it", trigger);
  v.positional(p, "NAME", "");
  CLI::App* r = v.verb("resume", cmd_trigger_resume, "switch a paused trigger back on", trigger);
  v.positional(r, "NAME", "");
}

void add_export(Verbs& v) {
  CLI::App* c = v.verb("export", cmd_export, "an agent (or every agent) as a bundle file");
  // Not required and empty by default, which cmd_export takes as every agent.
  v.positional(c, "AGENT", "omit for every agent", false, "");
  v.opt(c, "--sections", "comma-separated sections only", Kind::Str, "");
  v.opt(c, "-o,--output", "write here instead of stdout", Kind::Str, "");
}

// plan needs no --dry-run, since _plan always asks for one; apply has it as a switch to the same
// path. The file is required for both because the body cannot be built without it.
void add_plan_apply(Verbs& v) {
  CLI::App* p = v.verb("plan", cmd_plan,
                       "what applying a bundle would change: exit 0 none, 2 pending, 1 refused");
  v.opt(p, "-f,--file", "the bundle; - for stdin")->required();
  v.opt(p, "--reason", "why, for a change that weakens a control", Kind::Str, "");
  CLI::App* a = v.verb("apply", cmd_apply, "make the instance what a bundle says");
  v.opt(a, "-f,--file", "the bundle; - for stdin")->required();
  v.opt(a, "--reason", "why, for a change that weakens a control", Kind::Str, "");
  v.flag(a, "--dry-run", "plan only (plan's exit codes)");
}

void add_delete(Verbs& v) {
  CLI::App* c = v.verb("delete", cmd_delete, "delete every agent a bundle file names");
  v.opt(c, "-f,--file", "the bundle; - for stdin")->required();
  _delete_options(v, c);
}

// These verbs hang under the agent command given by the caller, so this delete, which takes an id,
// is separate from the top-level one, which takes a file.
void add_agent_verbs(Verbs& v, CLI::App* agent) {
  CLI::App* c = v.verb("create", cmd_agent_create, "a new agent from a blueprint", agent);
  v.positional(c, "NAME", "the new agent's id (default: the blueprint's)", false, "");
  v.opt(c, "--from-blueprint", "")->required();
  v.opt(c, "--provider", "", Kind::Str, "");
  v.opt(c, "--model", "", Kind::Str, "");
  v.opt(c, "--tag", "key=value (repeatable)", Kind::List);
  CLI::App* start = v.verb("start", cmd_agent_start, "start a managed agent", agent);
  v.positional(start, "AGENT", "");
  CLI::App* stop = v.verb("stop", cmd_agent_stop, "stop a managed agent", agent);
  v.positional(stop, "AGENT", "");
  CLI::App* del = v.verb("delete", cmd_agent_delete, "delete an agent", agent);
  v.positional(del, "AGENT", "");
  _delete_options(v, del);
}

}  // namespace zarn::cli::qorv
