// Tenant solutions and legacy adoption.
#include <set>

#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Shows and changes which solutions a tenant has, and adopts the instance's older history into a
// tenant, through calls to the API. register_tenant ties the command names to the cmd_ functions,
// which make their requests inside _run. Replies go to emit in the chosen format, and short notes
// follow only when that format is neither json nor yaml. Commands that write repeat the tenant id
// in the body as a confirmation. The infer command reads proposals first and, when told to apply,
// writes them one by one to the same path that set uses.
const char* DASH = "—";

// An empty id means the instance itself, so "" gives /api/instance/solutions. Any other id goes
// through q() before it joins the path.
std::string _solutions_path(const std::string& tenant) {
  return tenant.empty() ? "/api/instance/solutions" : "/api/tenants/" + q(tenant) + "/solutions";
}

std::string _no_tenant(const std::string& tenant) { return "no such tenant: " + tenant; }

// A list joined by ", ", or the dash when it is empty.
std::string _keys(const Json& list) {
  std::string s = join_list(list, ", ");
  return s.empty() ? DASH : s;
}

// Guards the extra notes, so that json and yaml output stays one document holding just the answer.
bool _is_table(const std::string& fmt) { return fmt != "json" && fmt != "yaml"; }

// Shared by show and set, so both replies must use the same member names. With solutions ["sap"]
// and modules {"sap": ["a", "b"]} the row is sap and "a, b"; a solution without modules gets the
// dash.
void _solutions_table(const std::string& fmt, const Json& resp, const std::string& tenant) {
  std::vector<Row> rows;
  const Json& keys = member(resp, "solutions");
  const Json& modules = member(resp, "modules");
  if (keys.is_array())
    for (const auto& k : keys) rows.push_back({k, _keys(member(modules, py_text(k)))});
  emit(fmt, resp, {"solution", "modules"}, rows);
  if (!_is_table(fmt)) return;
  const Json& t = member(resp, "tenant");
  std::string who = t.is_string() ? t.get<std::string>() : tenant;
  std::string line = (who.empty() ? "(instance)" : who) + ": ";
  const Json& from = member(resp, "from");
  // At most one of these matches, and an unknown value adds nothing. For tenant acme with
  // "default" the line reads "acme: no row: every GA solution".
  if (from == Json("tenant")) line += "its own row";
  if (from == Json("instance")) line += "the instance's row";
  if (from == Json("default")) line += "no row: every GA solution";
  const Json& ceiling = member(resp, "ceiling");
  if (!blank(ceiling)) line += "; deployment ceiling " + join_list(ceiling, ",");
  note(line);
}

int cmd_tenant_solutions_show(Args& args) {
  std::string tenant = args.str("tenant");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_tenant(tenant);
    _solutions_table(_fmt(args), s.get(_solutions_path(tenant), req), tenant);
    return EXIT_OK;
  });
}

int cmd_tenant_solutions_set(Args& args) {
  std::string tenant = args.str("tenant");
  std::vector<std::string> keys = args.list("solution");
  bool to_default = args.flag("default");
  // Exactly one of the two forms must be given. No keys and no --default compares true with true
  // and throws; keys together with --default compares false with false and throws too.
  if (keys.empty() == !to_default) {
    throw CliError("name the solutions (e.g. itsm sap sap.s4), or --default to remove the row",
                   EXIT_INVALID);
  }
  bool dry = args.flag("dry_run");
  // null asks for the row to be removed, while an array is its new content. The check above rules
  // out an empty array here, so the two requests stay distinct.
  Json solutions = nullptr;
  if (!to_default) {
    solutions = Json::array();
    for (const auto& k : keys) solutions.push_back(k);
  }
  Json body = {{"solutions", solutions},
               {"reason", args.str("reason")},
               {"plan", args.str("plan")},
               {"confirm_id", tenant}};
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_tenant(tenant);
    // The body is the same for a dry run; this query parameter alone marks the request as one.
    if (dry) req.params["dry_run"] = "true";
    Json resp = s.put(_solutions_path(tenant), body, req);
    std::string fmt = _fmt(args);
    _solutions_table(fmt, resp, tenant);
    const Json& impact = member(resp, "impact");
    const Json& on = member(impact, "turned_on");
    const Json& off = member(impact, "turned_off");
    if (_is_table(fmt) && (!blank(on) || !blank(off))) {
      note(std::string(dry ? "would turn" : "turned") + " on: " + _keys(on) +
           "; off: " + _keys(off) + " (no data is deleted)");
    }
    return EXIT_OK;
  });
}

// Comparing sets ignores order and duplicates. Anything but a list gives the empty set, so null
// and [] count as equal.
std::set<std::string> _key_set(const Json& list) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& k : list) out.insert(py_text(k));
  return out;
}

int cmd_tenant_solutions_infer(Args& args) {
  return _run(args, [&](Session& s) {
    Json resp = s.get("/api/tenants/solutions/infer");
    const Json& proposals = member(resp, "tenants");
    std::vector<Row> rows;
    if (proposals.is_array()) {
      for (const auto& p : proposals) {
        std::vector<std::string> amb;
        const Json& a = member(p, "ambiguous");
        if (a.is_object())
          for (auto it = a.begin(); it != a.end(); ++it)
            amb.push_back(
                it.key() + ": " +
                (it.value().is_array() ? join_list(it.value(), ", ") : py_text(it.value())));
        rows.push_back({member(p, "tenant"), _keys(member(p, "current")), _keys(member(p, "keys")),
                        _keys(member(p, "would_remove")), amb.empty() ? DASH : join(amb, "; ")});
      }
    }
    std::string fmt = _fmt(args);
    emit(fmt, resp, {"tenant", "now", "proposed", "would turn off", "ambiguous"}, rows);
    // Without --apply the table of proposals is the whole result. With it, the same table is
    // printed before the first write.
    if (!args.flag("apply")) {
      if (_is_table(fmt)) note("dry run: nothing written (--apply writes each proposal, audited)");
      return EXIT_OK;
    }
    if (!proposals.is_array()) return EXIT_OK;
    for (const auto& p : proposals) {
      // Skips a tenant whose row would not change: proposed [sap, itsm] against current [itsm,
      // sap] is equal as a set. A non-blank would_remove forces the write even when the sets
      // match.
      if (_key_set(member(p, "keys")) == _key_set(member(p, "current")) &&
          blank(member(p, "would_remove")))
        continue;
      std::string tenant = id_text(member(p, "tenant"));
      const Json& keys = member(p, "keys");
      // Missing keys become an empty list, not null, because null is how the set command asks for
      // the row to be removed.
      Json body = {{"solutions", keys.is_array() ? keys : Json::array()},
                   {"reason", "migration infer"},
                   {"confirm_id", tenant}};
      Req req;
      req.not_found = _no_tenant(tenant);
      // Each tenant is a separate request, so rows written before a failure stay written.
      s.put(_solutions_path(tenant), body, req);
      if (_is_table(fmt)) note(tenant + ": wrote " + join_list(keys, ", "));
    }
    return EXIT_OK;
  });
}

int cmd_tenant_adopt_legacy(Args& args) {
  std::string tenant = args.str("tenant");
  bool dry = args.flag("dry_run");
  std::string reason = args.str("reason");
  // An empty or whitespace-only reason is refused before any request is sent. A dry run needs
  // none, which is why the option itself is not marked as required.
  if (!dry && reason.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    throw CliError("adopting changes who can read the instance's history: give --reason",
                   EXIT_INVALID);
  }
  Json body = {{"dry_run", dry},
               {"reason", reason},
               {"triggers", args.str("triggers", "doors")},
               {"grant_users", !args.flag("no_grant_users")},
               {"adopt_sources", !args.flag("no_sources")},
               {"confirm", tenant}};
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_tenant(tenant);
    Json resp = s.post("/api/tenants/" + q(tenant) + "/adopt-legacy", body, req);
    std::vector<Row> rows;
    const Json& records = member(resp, "records");
    if (records.is_object())
      for (auto it = records.begin(); it != records.end(); ++it)
        rows.push_back({it.key(), it.value()});
    std::string fmt = _fmt(args);
    emit(fmt, resp, {"records", "count"}, rows);
    if (!_is_table(fmt)) return EXIT_OK;
    const Json& total = member(resp, "records_total");
    auto listed = [&](const char* key) {
      std::string s = join_list(member(resp, key), ", ");
      return s.empty() ? std::string("none") : s;
    };
    // The wording follows the reply's dry_run, not the flag that was sent. A null total is shown
    // as 0.
    note(std::string(member(resp, "dry_run") == Json(true) ? "DRY RUN — nothing written"
                                                           : "applied") +
         ": " + (total.is_null() ? "0" : py_text(total)) + " record(s) into " +
         py_text(member(resp, "tenant")) + "; audit rows up to id " +
         py_text(member(resp, "audit_rows_readable_up_to_id")) + " readable there; cut-off " +
         py_text(member(resp, "cutoff")));
    note("triggers bound: " + listed("triggers_bound"));
    note("accounts granted: " + listed("users_granted"));
    note("sources claimed: " + listed("sources_claimed") +
         (member(resp, "unsourced_intake_claimed") == Json(true) ? "; the unsourced intake" : ""));
    if (member(resp, "deflection_bound") == Json(true))
      note("the deflection door (/api/answer, Teams outgoing) bound to it");
    // The truthy check comes first because indexing a non-const Json with a missing key would
    // insert it.
    if (truthy(member(resp, "pending_reask")))
      note(py_text(resp["pending_reask"]) +
           " pending SAP confirmation(s) will have to be asked again");
    return EXIT_OK;
  });
}

}  // namespace

// Handlers look options up by name with underscores, so --dry-run here is "dry_run" there.
// Renaming an option means changing its handler as well.
void register_tenant(Parser& p) {
  CLI::App* t = p.group("tenant", "a tenant's solutions, and adopting legacy history into one");
  CLI::App* sol = p.group("solutions", "a tenant's row of solutions", t);

  CLI::App* show = p.cmd(sol, "show", cmd_tenant_solutions_show, "show a tenant's solutions");
  p.positional(show, "tenant", "tenant id, or '' for the instance");

  CLI::App* set =
      p.cmd(sol, "set", cmd_tenant_solutions_set, "set exactly which solutions a tenant has",
            "Set exactly which solutions a tenant has. Keys: itsm, sap (all of sap.s4, sap.sf, "
            "sap.fsm), hr, finance.");
  p.positional(set, "tenant", "tenant id, or '' for the instance");
  // The list has to be allowed to stay empty, since --default is used without keys.
  // cmd_tenant_solutions_set rejects the case where both are missing.
  p.positional(set, "solution", "solution keys (itsm, sap, sap.s4, sap.sf, sap.fsm, hr, finance)",
               false, Kind::List);
  p.flag(set, "--default", "remove the row instead");
  p.opt(set, "--plan",
        "a plan (starter, business, enterprise); the row grants its solutions plus SOLUTIONS",
        Kind::Str, "");
  p.flag(set, "--dry-run", "show what would turn on and off; write nothing");
  p.opt(set, "--reason",
        "why (kept on the row and the audit log; required when anything turns off)", Kind::Str, "");

  CLI::App* infer = p.cmd(sol, "infer", cmd_tenant_solutions_infer,
                          "propose each tenant's row from what it uses");
  p.flag(infer, "--apply", "write each proposal (audited, reason 'migration infer')");

  CLI::App* adopt = p.cmd(t, "adopt-legacy", cmd_tenant_adopt_legacy,
                          "adopt the instance's pre-tenancy history into a home tenant");
  p.opt(adopt, "--tenant", "the home tenant (it must exist)")->required();
  p.flag(adopt, "--dry-run", "count every step; write nothing");
  p.opt(adopt, "--reason", "why (required to apply; on the audit row)", Kind::Str, "");
  // The default "doors" is repeated in cmd_tenant_adopt_legacy; keep the two equal.
  Parser::choices(
      p.opt(adopt, "--triggers", "unbound triggers to bind: inbound doors (default), all, or none",
            Kind::Str, "doors"),
      {"doors", "all", "none"});
  // Both flags are negative, and the handler inverts them: leaving them out sends grant_users and
  // adopt_sources as true.
  p.flag(adopt, "--no-grant-users", "do not grant the home tenant to accounts holding none");
  p.flag(adopt, "--no-sources", "do not give it the unowned sources and the unsourced intake");
}

}  // namespace zarn::cli
