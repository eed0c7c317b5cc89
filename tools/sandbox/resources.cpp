// The sample tenant's resources: agents, tickets, triggers, providers, models, guardrails,
// secrets, policies, audit, budgets, connectors, search, tenants, evaluations, usage,
// export and apply, the meeting archive and the gateway.
#include <algorithm>
#include <cctype>

#include "sandbox/tenant.hpp"

namespace zarn::sandbox {

namespace {

// Builds an object schema in which each listed name maps to an empty schema. It therefore names
// the accepted fields without typing them; type and range checks are left to the handlers.
Json _props(std::initializer_list<const char*> names) {
  Json p = Json::object();
  for (const char* n : names) p[n] = Json::object();
  return {{"type", "object"}, {"properties", p}};
}

// Works byte by byte. The cast to unsigned char is needed because passing a negative char to
// tolower is undefined, which bytes of non-ASCII text can be.
std::string _lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive substring test. An empty needle matches any text, so callers that treat an
// empty query as "no filter" or "no hits" have to check for it themselves.
bool _contains(const std::string& hay, const std::string& needle) {
  return _lower(hay).find(_lower(needle)) != std::string::npos;
}

// Reads a query parameter leniently: malformed text gives the fallback, while a number out of
// range is clamped. With fallback 50 and range 0 to 1000, "" and "12x" give 50, "5000" gives 1000
// and "-3" gives 0. A number too large for a long makes stol throw and also gives 50.
int _int(const std::string& text, int fallback, int lo, int hi) {
  if (text.empty()) return fallback;
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used != text.size()) return fallback;
    return int(std::clamp<long>(v, lo, hi));
  } catch (...) {
    return fallback;
  }
}

// Looks the spec up with find because the tenant is const here and a missing key must not be
// inserted. An agent without a stored bundle is exported with an empty spec.
Json _bundle(const Tenant& t, const std::string& key) {
  auto it = t.bundles.find(key);
  return {{"apiVersion", "halvory.io/v1"},
          {"kind", "AgentBundle"},
          {"metadata", {{"name", key}}},
          {"spec", it == t.bundles.end() ? Json::object() : it->second}};
}

// Resolves which solutions apply to a tenant, from the most specific row to the least: the
// tenant's own row, then the instance row stored under the empty key, then a built-in list. "from"
// tells the client which one was used. With the seeded data, acme has its own row, while globex
// has none and gets itsm, sap and hr from the instance.
Json _solutions_reply(const Tenant& t, const std::string& tenant) {
  Json row;
  std::string from = "default";
  // The contains checks must come before the lookups: on a const Json, operator[] with a missing
  // key is undefined behaviour. For the instance itself the tenant is the empty string, so this
  // first branch already finds its row.
  if (t.solutions.contains(tenant)) {
    row = t.solutions[tenant];
    from = tenant.empty() ? "instance" : "tenant";
  } else if (t.solutions.contains("")) {
    row = t.solutions[""];
    from = "instance";
  } else {
    row = {{"solutions", {"itsm", "sap", "hr", "finance"}}};
  }
  Json modules = Json::object();
  // Only sap is split into modules; other solutions add no entry to the map.
  for (const auto& k : row["solutions"]) {
    if (k == "sap") modules["sap"] = {"sap.s4", "sap.sf", "sap.fsm"};
  }
  return {{"tenant", tenant},
          {"solutions", row["solutions"]},
          {"modules", modules},
          {"from", from},
          {"ceiling", {"itsm", "sap", "sap.s4", "sap.sf", "sap.fsm", "hr", "finance"}}};
}

// The empty id stands for the instance and counts as known, which lets the instance and tenant
// solution routes share one code path. A route that needs a real tenant must reject the empty id
// itself, as adopt-legacy does.
bool _tenant_known(const Tenant& t, const std::string& id) {
  if (id.empty()) return true;
  for (const auto& x : t.tenants) {
    if (x == id) return true;
  }
  return false;
}

}  // namespace

// Fills a fresh Tenant. Most collections are assigned outright, but tickets are appended, so a
// second call on the same tenant would duplicate them. Agents must be set before the loop that
// derives their bundles. The rows refer to each other by key (trigger to agent, provider to
// secret, policy to agent), so renaming one means changing its references too.
void seed(Tenant& t) {
  t.agents = Json::array({
      {{"key", "copilot"},
       {"label", "Service Desk Copilot"},
       {"stage", "prod"},
       {"llm", true},
       {"managed", true},
       {"enabled", true},
       {"about", "answers and changes tickets, asks before it changes anything"},
       {"effective", {{"provider", "sandbox"}, {"model", "sandbox-large"}}},
       {"lifecycle", {{"state", "running"}, {"reason", ""}}}},
      {{"key", "triage"},
       {"label", "Triage"},
       {"stage", "prod"},
       {"llm", true},
       {"managed", true},
       {"enabled", true},
       {"about", "routes new tickets to a team"},
       {"effective", {{"provider", ""}, {"model", ""}}},
       {"lifecycle", {{"state", "running"}, {"reason", ""}}}},
      {{"key", "sap-assistant"},
       {"label", "SAP Assistant"},
       {"stage", "pilot"},
       {"llm", true},
       {"managed", true},
       {"enabled", true},
       {"about", "posts goods receipts and leave requests to SAP, after you confirm"},
       {"effective", {{"provider", "sandbox"}, {"model", "sandbox-small"}}},
       {"lifecycle", {{"state", "running"}, {"reason", ""}}}},
      {{"key", "router"},
       {"label", "Keyword Router"},
       {"stage", "prod"},
       {"llm", false},
       {"enabled", true},
       {"about", "rule-based: assigns tickets by keyword, no model"}},
  });
  // Derives a bundle for each agent so that export, runtime and apply have something to read. The
  // router has no "effective" entry, so its model section becomes an empty object, and it gets no
  // tool servers. Json{"itsm"} in braces makes a one-element array, not a plain string.
  for (const auto& a : t.agents) {
    std::string k = a["key"];
    t.bundles[k] = {{"agent", {{"label", a["label"]}, {"stage", a["stage"]}}},
                    {"model", a.value("effective", Json::object())},
                    {"prompt", {{"system", "You are " + a["label"].get<std::string>() + "."}}},
                    {"tools", {{"mcp_servers", k == "router" ? Json::array() : Json{"itsm"}}}}};
  }
  t.blueprints = Json::array({
      {{"key", "helpdesk"}, {"name", "Help desk agent"}, {"agent", "helpdesk"}},
      {{"key", "hr-onboarding"}, {"name", "HR onboarding"}, {"agent", "onboarding"}},
  });
  // Local row type for the samples. The initialisers below are positional, so the order of these
  // fields must match the order of the values.
  struct T {
    const char *id, *status, *prio, *team, *cat, *title;
  };
  for (auto x : {T{"T-1001", "open", "p1", "network", "vpn", "VPN drops every hour in Berlin"},
                 T{"T-1002", "open", "p3", "it", "hardware", "Replace the mouse at desk 4F-12"},
                 T{"T-1003", "in_progress", "p2", "hr", "onboarding", "Laptop for a new starter"},
                 T{"T-1004", "closed", "p3", "it", "access", "Reset the printer PIN"}}) {
    // The ids run from T-1001 without gaps, which fits the numbering in POST /api/tickets: with
    // these four stored, the next ticket becomes T-1005.
    t.tickets.push_back({{"id", x.id},
                         {"status", x.status},
                         {"priority", x.prio},
                         {"team", x.team},
                         {"category", x.cat},
                         {"title", x.title},
                         {"description", ""},
                         {"requester", "dana@acme.example"},
                         {"created_at", now_iso()},
                         {"replies", Json::array()}});
  }
  // The name is repeated inside the value because the list routes return the values without their
  // keys. Each sample agent except sap-assistant has one trigger here, so sap-assistant is the one
  // that can be deleted without force.
  t.triggers["nightly-digest"] = {{"name", "nightly-digest"},
                                  {"agent", "triage"},
                                  {"kind", "cron"},
                                  {"schedule", "0 2 * * *"},
                                  {"timezone", "Europe/Berlin"},
                                  {"input", "Summarise yesterday's open tickets"},
                                  {"about", "a digest of open tickets"},
                                  {"enabled", true}};
  t.triggers["new-ticket"] = {{"name", "new-ticket"},
                              {"agent", "router"},
                              {"kind", "ticket"},
                              {"events", {"ticket.created"}},
                              {"about", "route each new ticket"},
                              {"enabled", true}};
  t.triggers["inbound-mail"] = {{"name", "inbound-mail"},
                                {"agent", "copilot"},
                                {"kind", "webhook"},
                                {"about", "mail to the desk, posted to /api/hook/TOKEN"},
                                {"enabled", true}};
  // The kind "sandbox" matters: the provider test route reports success only for an enabled
  // provider of that kind. api_key_ref is the label of a secret seeded further down, not the key
  // itself.
  t.providers["sandbox"] = {{"kind", "sandbox"},
                            {"base_url", "http://127.0.0.1/sample-model"},
                            {"default_model", "sandbox-large"},
                            {"display_name", "Sandbox models"},
                            {"about", "canned answers, no real model"},
                            {"enabled", true},
                            {"api_key_ref", "sandbox-key"}};
  // Being disabled, it is left out of provider-health and its test answers with a refused
  // connection.
  t.providers["lab-ollama"] = {{"kind", "ollama"},
                               {"base_url", "http://127.0.0.1:11434"},
                               {"default_model", "llama3"},
                               {"display_name", "Lab Ollama"},
                               {"about", "a disabled sample provider; its test fails"},
                               {"enabled", false}};
  // This one is in enforce mode, so moving it to another mode through the PUT route needs a
  // reason; pii-email starts in shadow and does not.
  t.guardrails["prompt-injection"] = {{"kind", "classifier"},
                                      {"mode", "enforce"},
                                      {"action", "block"},
                                      {"stages", {"input"}},
                                      {"about", "blocks attempts to override the instructions"},
                                      {"enabled", true}};
  t.guardrails["pii-email"] = {{"kind", "pattern"},
                               {"mode", "shadow"},
                               {"action", "redact"},
                               {"stages", {"input", "output"}},
                               {"about", "finds e-mail addresses (shadow: reports only)"},
                               {"enabled", true}};
  t.secrets["sandbox-key"] = {{"about", "the sandbox provider's key"},
                              {"tags", {"llm"}},
                              {"created_at", now_iso()},
                              {"updated_at", now_iso()}};
  // Values are held apart from the metadata in t.secrets. The list route returns t.secrets as a
  // whole, so anything placed there would be sent to the client.
  t.secret_values["sandbox-key"] = random_hex(16);
  // An array rather than a map, so nothing in the container keeps names unique; save_policy does
  // that. The two samples show two of the forms it accepts, a template link and a spec.
  t.policies = Json::array({
      {{"name", "service-desk-runs-copilot"},
       {"about", "the service desk group may run the copilot"},
       {"enabled", true},
       {"mode", "enforce"},
       {"template_link",
        {{"template", "sandboxed"},
         {"resource", {{"kind", "agent"}, {"id", "copilot"}}},
         {"principal", {{"kind", "group"}, {"id", "service-desk"}}}}}},
      {{"name", "no-deletes-by-agents"},
       {"about", "agents never delete records"},
       {"enabled", true},
       {"mode", "enforce"},
       {"spec",
        {{"effect", "forbid"},
         {"principal", {{"kind", "agent"}, {"id", "*"}}},
         {"actions", {"delete_record"}},
         {"resource", {{"id", "itsm"}}}}}},
  });
  // "default" is the key that PUT /api/budgets uses when no agent is named; other keys are agent
  // ids. The reset time is computed from the start of the run, 12 days of 86400 seconds ahead.
  t.budgets["default"] = {{"status", "ok"},     {"spent_usd", 12.4},
                          {"limit_usd", 200.0}, {"period", "month"},
                          {"warn_pct", 80},     {"period_resets_at", iso_in(86400LL * 12)}};
  t.budgets["copilot"] = {{"status", "ok"},    {"spent_usd", 7.25},
                          {"limit_usd", 50.0}, {"period", "month"},
                          {"warn_pct", 0},     {"period_resets_at", iso_in(86400LL * 12)}};
  t.tenants = Json::array({"acme", "globex"});
  // The empty key holds the instance's own row, the fallback for tenants without one. globex is
  // left without a row and so follows any change made here, while acme keeps its own list.
  t.solutions[""] = {{"solutions", {"itsm", "sap", "hr"}}, {"plan", ""}};
  t.solutions["acme"] = {{"solutions", {"itsm", "sap"}}, {"plan", "business"}};
  t.record("system", "sandbox.start", "system", {{"note", "sample tenant loaded"}});
  t.record("user:demo", "policy.update", "access", {{"policy", "service-desk-runs-copilot"}});
  t.record("agent:copilot", "tool.call", "agents", {{"tool", "itsm.delete_record"}}, "denied");
}

// Appends the routes to out; the handlers keep a reference to the tenant, so it must outlive them.
// A handler that changes data checks its input first and returns an error before the first write,
// then changes T, and in most cases records an audit event before replying. The handlers take no
// lock of their own, so their caller has to run them one at a time.
void resource_routes(Tenant& t, std::vector<Route>& out) {
  // The schema is optional and stays null for routes that pass none. No path here has more than
  // one placeholder, which is why the handlers read c.p(0) and no other index.
  auto add = [&](std::string m, std::string p, Handler fn, Json schema = nullptr) {
    out.push_back({std::move(m), std::move(p), true, std::move(fn), std::move(schema)});
  };
  // Capturing T by reference binds to the tenant itself, not to this local name, so the handlers
  // stay valid after resource_routes returns.
  Tenant& T = t;

  // ---- agents ----
  add("GET", "/api/agents", [&T](Call&) { return Reply::json({{"agents", T.agents}}); });
  add("GET", "/api/agents/{id}/runtime", [&T](Call& c) {
    Json* a = T.agent(c.p(0));
    if (!a) return error(404, "no such agent");
    // The chained defaults make an agent without a lifecycle, such as the seeded router, report
    // "static". The config is the tools section of its bundle, which is why each route that
    // creates an agent also stores a bundle.
    return Reply::json({{"agent", c.p(0)},
                        {"state", (*a).value("lifecycle", Json::object()).value("state", "static")},
                        {"config", T.bundles[c.p(0)]["tools"]}});
  });
  // A partial update: fields missing from the body keep their value. The checks all run before the
  // first assignment, so a refused request leaves the agent as it was.
  add(
      "PUT", "/api/agents/{id}",
      [&T](Call& c) {
        Json* a = T.agent(c.p(0));
        if (!a) return error(404, "no such agent");
        const Json& b = c.body;
        // The type is tested before the comparison, so a string or a fraction is refused here.
        // Zero is accepted.
        if (b.contains("max_tokens") &&
            (!b["max_tokens"].is_number_integer() || b["max_tokens"] < 0)) {
          return error(422, {{"message", "max_tokens must be a whole number of at least 0"},
                             {"at", "max_tokens"}});
        }
        // Only switching off needs a reason; enabling does not. A missing reason and an empty one
        // are treated alike.
        if (b.contains("enabled") && b["enabled"] == false && b.value("reason", "").empty()) {
          return error(422, "disabling an agent weakens a control: give a reason");
        }
        // The provider must be a key of T.providers, so an empty string is refused too. Installing
        // a blueprint is more lenient and accepts an agent without a provider.
        if (b.contains("provider") && !T.providers.contains(b["provider"].get<std::string>())) {
          return error(422, {{"message", "no provider '" + b["provider"].get<std::string>() + "'"},
                             {"at", "provider"}});
        }
        // Provider and model live inside "effective", the other settings at the top level of the
        // agent, hence two loops.
        for (const char* k : {"provider", "model"}) {
          if (b.contains(k)) (*a)["effective"][k] = b[k];
        }
        for (const char* k : {"max_tokens", "effort", "timeout", "enabled"}) {
          if (b.contains(k)) (*a)[k] = b[k];
        }
        T.record("user:" + c.user, "agent.update", "agents", {{"agent", c.p(0)}});
        return Reply::json({{"agent", *a}});
      },
      _props({"provider", "model", "max_tokens", "effort", "timeout", "enabled", "reason"}));
  // Collects the triggers that name the agent and refuses to delete while there are any, unless
  // force is set. Deleting copilot without force gives a 409 that names trigger inbound-mail.
  add("DELETE", "/api/gateway/agents/{id}", [&T](Call& c) {
    Json* a = T.agent(c.p(0));
    if (!a) return error(404, "no such agent");
    Json refs = Json::array();
    for (auto& [name, tr] : T.triggers.items()) {
      if (tr["agent"] == c.p(0)) refs.push_back("trigger " + name);
    }
    bool force = c.q("force") == "true";
    Json touched = {{"agent", c.p(0)}, {"triggers", refs}, {"chats", 0}};
    // Comes before the reference check on purpose of order: a dry run on a referenced agent lists
    // its triggers instead of failing with 409.
    if (c.q("dry_run") == "true")
      return Reply::json({{"dry_run", true}, {"would_delete", touched}});
    if (!refs.empty() && !force) {
      return error(409, "'" + c.p(0) + "' is still referenced by " + refs[0].get<std::string>() +
                            " — pass --force");
    }
    // remove_if shifts the remaining agents and erase drops the tail, so the pointer a no longer
    // refers to this agent. The code after it uses the id from the path.
    T.agents.erase(std::remove_if(T.agents.begin(), T.agents.end(),
                                  [&](const Json& x) { return x["key"] == c.p(0); }),
                   T.agents.end());
    T.bundles.erase(c.p(0));
    T.record("user:" + c.user, "agent.delete", "agents", {{"agent", c.p(0)}});
    return Reply::json({{"deleted", touched}});
  });
  // The verb is copied into a string that the handler captures by value, because the loop variable
  // is gone by the time a request arrives.
  for (const char* verb : {"start", "stop"}) {
    std::string v = verb;
    add("POST", "/api/agents/{id}/" + v, [&T, v](Call& c) {
      Json* a = T.agent(c.p(0));
      // An agent without a "managed" field counts as unmanaged, so the seeded router gets the same
      // 404 as an unknown id.
      if (!a || !(*a).value("managed", false)) return error(404, "no managed agent");
      // Repeating a verb is not an error: stopping a stopped agent sets the same state again and
      // records another event. Starting clears the "paused by" reason.
      std::string state = v == "stop" ? "stopped" : "running";
      (*a)["lifecycle"] = {{"state", state}, {"reason", v == "stop" ? "paused by " + c.user : ""}};
      T.record("user:" + c.user, "agent." + v, "agents", {{"agent", c.p(0)}});
      return Reply::json({{"agent", c.p(0)}, {"lifecycle", (*a)["lifecycle"]}});
    });
  }
  add("GET", "/api/gateway/blueprints", [&T](Call&) {
    return Reply::json({{"blueprints", T.blueprints}});
  });
  // Creates an agent and its bundle from a blueprint. The pointer bp stays valid throughout
  // because nothing here changes T.blueprints.
  add("POST", "/api/gateway/blueprints/{bp}/install", [&T](Call& c) {
    const Json* bp = nullptr;
    for (const auto& b : T.blueprints) {
      if (b["key"] == c.p(0)) bp = &b;
    }
    if (!bp) return error(404, "no such blueprint");
    std::string name = c.body.value("agent_id", "");
    // Without agent_id the blueprint's own agent name is used, so hr-onboarding creates
    // "onboarding". Installing it a second time without an agent_id then ends in the 409 below.
    if (name.empty()) name = (*bp)["agent"];
    if (T.agent(name)) return error(409, "an agent '" + name + "' exists already");
    std::string provider = c.body.value("provider", "");
    // An empty provider is allowed and leaves the agent without one, as with the seeded triage; a
    // name that is given must exist.
    if (!provider.empty() && !T.providers.contains(provider)) {
      return error(422, {{"message", "no provider '" + provider + "'"}, {"at", "provider"}});
    }
    Json a = {{"key", name},
              {"label", (*bp)["name"]},
              {"stage", "draft"},
              {"llm", true},
              {"managed", true},
              {"enabled", true},
              {"about", "made from the " + c.p(0) + " blueprint"},
              {"tags", c.body.value("tags", Json::array())},
              {"effective", {{"provider", provider}, {"model", c.body.value("model", "")}}},
              {"lifecycle", {{"state", "running"}, {"reason", ""}}}};
    T.agents.push_back(a);
    // The bundle has to be stored along with the agent: runtime and export read from T.bundles,
    // and apply uses it to decide whether the agent exists.
    T.bundles[name] = {{"agent", {{"label", a["label"]}, {"stage", "draft"}}},
                       {"model", a["effective"]},
                       {"prompt", {{"system", "You help the help desk."}}},
                       {"tools", {{"mcp_servers", Json::array()}}}};
    T.record("user:" + c.user, "agent.create", "agents", {{"agent", name}, {"blueprint", c.p(0)}});
    return Reply::json({{"agent", name}, {"blueprint", c.p(0)}, {"created", true}});
  });
  // Checking the agent first keeps two cases apart: an unknown agent gives 404, an agent without
  // triggers an empty list.
  add("GET", "/api/agents/{id}/triggers", [&T](Call& c) {
    if (!T.agent(c.p(0))) return error(404, "no such agent");
    Json list = Json::array();
    for (auto& [n, tr] : T.triggers.items()) {
      if (tr["agent"] == c.p(0)) list.push_back(tr);
    }
    return Reply::json({{"triggers", list}});
  });
  add("GET", "/api/agents/{id}/export", [&T](Call& c) {
    if (!T.agent(c.p(0))) return error(404, "no such agent");
    return Reply::json(_bundle(T, c.p(0)));
  });
  // The list has the form that POST /api/agents/apply takes back. Applying an unchanged export
  // yields "noop" for each section, since the specs equal the stored bundles.
  add("GET", "/api/export", [&T](Call&) {
    Json items = Json::array();
    for (const auto& a : T.agents) items.push_back(_bundle(T, a["key"]));
    return Reply::json(
        {{"apiVersion", "halvory.io/v1"}, {"kind", "AgentBundleList"}, {"items", items}});
  });
  // Takes one bundle or a list and handles the items independently. A refused item gets its own
  // row and does not stop the others, so with dry_run off the valid items are stored even when the
  // reply says valid is false.
  add("POST", "/api/agents/apply", [&T](Call& c) {
    if (!c.body.contains("bundle") || !c.body["bundle"].is_object()) {
      return error(422, {{"message", "bundle is required"}, {"at", "bundle"}});
    }
    // Here the default is to write; a client that wants a preview must send dry_run. The
    // adopt-legacy route has the opposite default.
    bool dry = c.body.value("dry_run", false);
    const Json& b = c.body["bundle"];
    // Only the kind "AgentBundleList" is read as a list. Anything else is wrapped in a one-element
    // array so that the loop below serves both forms. A list without items gives no rows and
    // counts as valid.
    Json items = b.value("kind", "") == "AgentBundleList" ? b.value("items", Json::array())
                                                          : Json::array({b});
    Json rows = Json::array();
    bool all_valid = true;
    for (const auto& item : items) {
      std::string name = item.value("metadata", Json::object()).value("name", "");
      Json spec = item.value("spec", Json::object());
      Json row = {{"agent", name}};
      if (name.empty() || !spec.is_object()) {
        row["valid"] = false;
        row["refusal"] = {{"status", 422},
                          {"detail",
                           {{"message", "a bundle needs metadata.name and a spec map"},
                            {"at", "metadata.name"}}}};
        all_valid = false;
        rows.push_back(row);
        continue;
      }
      // A spec without a model, or with an empty provider, passes; a provider that is named must
      // be known. The refusal carries the path of the offending field so that a client can point
      // to it.
      if (spec.contains("model") && spec["model"].is_object()) {
        std::string p = spec["model"].value("provider", "");
        if (!p.empty() && !T.providers.contains(p)) {
          row["valid"] = false;
          row["refusal"] = {
              {"status", 422},
              {"detail", {{"message", "no provider '" + p + "'"}, {"at", "spec.model.provider"}}}};
          all_valid = false;
          rows.push_back(row);
          continue;
        }
      }
      // Must be read before the bundle is stored below, because that assignment makes the name
      // exist and "created" would then come out false.
      bool exists = T.bundles.count(name) > 0;
      Json plan = Json::object();
      Json changed = Json::array();
      for (auto& [section, value] : spec.items()) {
        // The exists test comes first so that T.bundles[name] is not evaluated for an unknown
        // name: operator[] would insert an empty bundle, and even a dry run would leave a trace.
        bool same =
            exists && T.bundles[name].contains(section) && T.bundles[name][section] == value;
        // For a new agent each section is "create". For an existing one, a section equal to the
        // stored value is "noop" and the others are "update", so changing just the prompt gives
        // one update.
        plan[section] = {{"action", same ? "noop" : exists ? "update" : "create"}};
        if (!same) changed.push_back(section);
      }
      row["valid"] = true;
      row["created"] = !exists;
      row["plan"] = plan;
      if (!dry) {
        row["changed"] = changed;
        row["version_id"] = T.make_id("v");
        // The spec replaces the stored bundle as a whole and is not merged into it: a section left
        // out of the spec is gone afterwards.
        T.bundles[name] = spec;
        // Only a new name needs an agent row. Its label falls back to the name when the spec has
        // no agent.label.
        if (!exists) {
          T.agents.push_back({{"key", name},
                              {"label", spec.value("agent", Json::object()).value("label", name)},
                              {"stage", "draft"},
                              {"llm", true},
                              {"managed", true},
                              {"effective", spec.value("model", Json::object())},
                              {"lifecycle", {{"state", "running"}, {"reason", ""}}}});
        }
        T.record("user:" + c.user, "agent.apply", "agents", {{"agent", name}});
      }
      rows.push_back(row);
    }
    return Reply::json({{"dry_run", dry}, {"valid", all_valid}, {"agents", rows}});
  });

  // ---- evaluations ----
  add("GET", "/api/evals/datasets", [](Call&) {
    // The three rows give their agent in different ways: directly, inside "origin", and not at
    // all. A client reading this list has to cope with each form.
    return Reply::json(
        {{"datasets",
          {{{"name", "copilot-evals"}, {"agent", "copilot"}, {"items", 25}},
           {{"name", "triage-routing"}, {"origin", {{"agent", "triage"}}}, {"items", 40}},
           {{"name", "sap-assistant-eval"}, {"items", 12}}}}});
  });
  // Nothing is evaluated: the run is stored as already completed with fixed figures, so a client
  // that polls gets its result on the first request.
  add("POST", "/api/evals/runs", [&T](Call& c) {
    std::string ds = c.body.value("dataset", "");
    if (ds.empty()) return error(422, {{"message", "dataset is required"}, {"at", "dataset"}});
    std::string run = T.make_id("run"), job = T.make_id("job");
    // These names repeat the list returned by the datasets route. A dataset added there must be
    // added here as well, or starting a run on it gives 404.
    bool known = ds == "copilot-evals" || ds == "triage-routing" || ds == "sap-assistant-eval";
    if (!known) return error(404, "no such dataset");
    // The figures agree with each other: 23 passed items of 25 give an accuracy of 0.92, which is
    // 0.02 above the baseline of 0.9. They stay the same whatever dataset or baseline is sent.
    T.eval_runs[run] = {
        {"id", run},
        {"status", "completed"},
        {"passed", true},
        {"dataset", ds},
        {"dataset_version", "v3"},
        {"agent", c.body.value("agent", "")},
        {"metrics",
         {{"accuracy", {{"value", 0.92}, {"n", 25}}},
          {"groundedness", {{"value", 0.88}, {"n", 25}}},
          {"passed_items", 23}}},
        {"comparison",
         {{"passed", true},
          {"baseline", c.body.value("baseline", "")},
          {"metrics",
           {{"accuracy", {{"baseline", 0.9}, {"delta", 0.02}, {"regressed", false}}},
            {"groundedness", {{"baseline", 0.87}, {"delta", 0.01}, {"regressed", false}}}}}}}};
    // Jobs share T.eval_runs with runs, so the job route and the run route look in the same place.
    // The job's "run" field leads the client to the result.
    T.eval_runs[job] = {{"id", job}, {"status", "completed"}, {"run", run}};
    return Reply::json({{"run", {{"id", run}}}, {"job", {{"id", job}}}});
  });
  // Wraps its answer in "job", whereas the run route below returns the stored object bare.
  add("GET", "/api/jobs/{job}", [&T](Call& c) {
    if (!T.eval_runs.contains(c.p(0))) return error(404, "no such job");
    return Reply::json({{"job", T.eval_runs[c.p(0)]}});
  });
  add("GET", "/api/evals/runs/{run}", [&T](Call& c) {
    if (!T.eval_runs.contains(c.p(0))) return error(404, "no such run");
    return Reply::json(T.eval_runs[c.p(0)]);
  });
  add("POST", "/api/replays", [&T](Call& c) {
    // How many of the latest decided tickets to replay.
    Json tickets = c.body.contains("tickets") ? c.body["tickets"] : Json(20);
    // The integer test guards the comparisons after it. A missing field has already become 20 by
    // now, but a value of the wrong type is refused and does not fall back.
    if (!tickets.is_number_integer() || tickets < 1 || tickets > 1000) {
      return error(422, {{"message", "tickets must be a count from 1 to 1000"}, {"at", "tickets"}});
    }
    // No ticket is replayed: the reply is a fixed accepted result that echoes the requested count,
    // and it is not stored.
    return Reply::json(
        {{"id", T.make_id("replay")},
         {"candidate_id", c.body.value("candidate_id", "")},
         {"tickets", tickets},
         {"changed_tickets", 0},
         {"acceptance",
          {{"passed", true},
           {"checks",
            {{{"check", "same routing"}, {"baseline", 1.0}, {"candidate", 1.0}, {"passed", true}},
             {{"check", "no new refusals"}, {"value", 0}, {"candidate", 0}, {"passed", true}}}}}}});
  });

  // ---- tickets ----
  add("GET", "/api/tickets", [&T](Call& c) {
    Json all = Json::array();
    // An empty parameter means that filter is off. The filters that are set must all match, so
    // status=open with team=it leaves only T-1002 of the seeded tickets.
    std::string status = c.q("status"), team = c.q("team"), cat = c.q("category"), q = c.q("q");
    for (const auto& x : T.tickets) {
      if (!status.empty() && x["status"] != status) continue;
      if (!team.empty() && x["team"] != team) continue;
      if (!cat.empty() && x["category"] != cat) continue;
      // The space between title and description stops the last word of one from merging with the
      // first of the other into a false match.
      if (!q.empty() &&
          !_contains(x["title"].get<std::string>() + " " + x["description"].get<std::string>(),
                     q)) {
        continue;
      }
      all.push_back(x);
    }
    // The cap of 1 << 30 keeps the offset within an int. A limit of 0 is legal and gives an empty
    // page that still reports the total.
    int limit = _int(c.q("limit"), 50, 0, 1000), offset = _int(c.q("offset"), 0, 0, 1 << 30);
    Json page = Json::array();
    // Paging happens after filtering, and "total" counts the matches before paging. With 4
    // matches, limit 2 and offset 3, the page holds one ticket and the total is 4. An offset past
    // the end gives an empty page.
    for (int i = offset; i < int(all.size()) && int(page.size()) < limit; ++i)
      page.push_back(all[i]);
    return Reply::json({{"tickets", page}, {"total", all.size()}});
  });
  add("GET", "/api/tickets/{id}", [&T](Call& c) {
    Json* x = T.ticket(c.p(0));
    return x ? Reply::json(*x) : error(404, "no such ticket");
  });
  add("POST", "/api/tickets", [&T](Call& c) {
    std::string title = c.body.value("title", "");
    // Finds no character other than a space or tab, so a blank title is refused like a missing
    // one.
    if (title.find_first_not_of(" \t") == std::string::npos) {
      return error(422, {{"message", "a ticket needs a title"}, {"at", "title"}});
    }
    // The number comes from the count of stored tickets, so with 4 stored it is 1000 + 4 + 1 =
    // 1005. This stays unique as long as tickets are not removed; a handler that deleted them
    // would need another scheme.
    Json x = {{"id", "T-" + std::to_string(1000 + T.tickets.size() + 1)},
              {"status", "open"},
              {"priority", "p3"},
              {"team", "it"},
              {"category", "general"},
              {"title", title},
              {"description", c.body.value("description", "")},
              {"requester", c.body.value("requester", "")},
              {"created_at", now_iso()},
              {"replies", Json::array()}};
    // A small routing rule: "vpn" in any case in the title or description moves the ticket from
    // "it" to "network". It runs before the ticket is stored, so the reply and the stored copy
    // agree.
    if (_contains(title + x["description"].get<std::string>(), "vpn")) x["team"] = "network";
    T.tickets.push_back(x);
    T.record("user:" + c.user, "ticket.create", "tickets", {{"ticket", x["id"]}});
    return Reply::json({{"ticket", x}}, 201);
  });
  add("POST", "/api/tickets/{id}/replies", [&T](Call& c) {
    // Points into the stored tickets, so the push_back below changes the tenant's data and not a
    // copy. It relies on "replies" being an array, which both seeding and creation set up.
    Json* x = T.ticket(c.p(0));
    if (!x) return error(404, "no such ticket");
    std::string body = c.body.value("body", "");
    if (body.empty()) return error(422, {{"message", "the reply is empty"}, {"at", "body"}});
    Json r = {{"id", T.make_id("reply")},
              {"author", c.body.value("author", "desk")},
              {"body", body},
              {"public", c.body.value("public", true)},
              {"at", now_iso()}};
    (*x)["replies"].push_back(r);
    T.record("user:" + c.user, "ticket.reply", "tickets", {{"ticket", c.p(0)}});
    return Reply::json({{"reply", r}}, 201);
  });
  add("PATCH", "/api/tickets/{id}", [&T](Call& c) {
    Json* x = T.ticket(c.p(0));
    if (!x) return error(404, "no such ticket");
    std::string status = c.body.value("status", "");
    // A status is required, and only these three can be set. The seeded in_progress can be left
    // through this route but not entered.
    if (status != "closed" && status != "resolved" && status != "open") {
      return error(422, {{"message", "status must be open, resolved or closed"}, {"at", "status"}});
    }
    // Only closing a closed ticket is a conflict. Closed to open is accepted and reopens it, and
    // setting open or resolved again succeeds without complaint.
    if ((*x)["status"] == "closed" && status == "closed") {
      return error(409, "ticket " + c.p(0) + " is already closed");
    }
    (*x)["status"] = status;
    // Written only when sent, so an earlier resolution survives a later status change.
    if (c.body.contains("resolution")) (*x)["resolution"] = c.body["resolution"];
    T.record("user:" + c.user, "ticket.update", "tickets",
             {{"ticket", c.p(0)}, {"status", status}});
    return Reply::json({{"ticket", *x}});
  });

  // ---- triggers ----
  Json trigger_schema = _props(
      {"agent", "kind", "about", "schedule", "timezone", "input", "events", "enabled", "reason"});
  add("GET", "/api/triggers", [&T](Call&) {
    Json list = Json::array();
    for (auto& [n, tr] : T.triggers.items()) list.push_back(tr);
    return Reply::json({{"triggers", list}});
  });
  add("GET", "/api/triggers/{name}", [&T](Call& c) {
    if (!T.triggers.contains(c.p(0))) return error(404, "no such trigger");
    return Reply::json(T.triggers[c.p(0)]);
  });
  // Creates or replaces a trigger from the body alone. This is not a merge: a field that the
  // stored trigger had and the body lacks is dropped.
  add(
      "PUT", "/api/triggers/{name}",
      [&T](Call& c) {
        std::string agent = c.body.value("agent", ""), kind = c.body.value("kind", "");
        // Tested as a pair, with "at" naming the agent first when both are missing. The agent must
        // also exist, so a trigger cannot be saved ahead of its agent.
        if (agent.empty() || kind.empty()) {
          return error(422, {{"message", "a trigger needs an agent and a kind"},
                             {"at", agent.empty() ? "agent" : "kind"}});
        }
        if (!T.agent(agent))
          return error(422, {{"message", "no agent '" + agent + "'"}, {"at", "agent"}});
        // Only cron triggers are checked for a schedule, and only for its presence; the expression
        // itself is not parsed.
        if (kind == "cron" && c.body.value("schedule", "").empty()) {
          return error(422, {{"message", "a cron trigger needs a schedule"}, {"at", "schedule"}});
        }
        Json tr = {{"name", c.p(0)}};
        // The reason accompanies the request and is not part of the trigger, so it is kept out of
        // the stored object.
        for (auto& [k, v] : c.body.items()) {
          if (k != "reason") tr[k] = v;
        }
        // Stores the default explicitly, so the trigger lists show a state even when the client
        // sent none.
        if (!tr.contains("enabled")) tr["enabled"] = true;
        T.triggers[c.p(0)] = tr;
        T.record("user:" + c.user, "trigger.save", "triggers", {{"trigger", c.p(0)}});
        return Reply::json(tr);
      },
      trigger_schema);
  add("DELETE", "/api/triggers/{name}", [&T](Call& c) {
    if (!T.triggers.contains(c.p(0))) return error(404, "no such trigger");
    T.triggers.erase(c.p(0));
    T.record("user:" + c.user, "trigger.delete", "triggers", {{"trigger", c.p(0)}});
    return Reply::empty(204);
  });
  for (const char* verb : {"pause", "resume"}) {
    std::string v = verb;
    add("POST", "/api/triggers/{name}/" + v, [&T, v](Call& c) {
      if (!T.triggers.contains(c.p(0))) return error(404, "no such trigger");
      // Both verbs are safe to repeat: the reply's "changed" tells whether the state moved.
      // Pausing nightly-digest twice gives true, then false. A trigger without an "enabled" field
      // counts as enabled.
      bool want = v == "resume";
      bool was = T.triggers[c.p(0)].value("enabled", true);
      T.triggers[c.p(0)]["enabled"] = want;
      return Reply::json({{"name", c.p(0)}, {"enabled", want}, {"changed", was != want}});
    });
  }

  // ---- providers and models ----
  Json provider_schema = _props({"kind", "base_url", "default_model", "display_name", "about",
                                 "enabled", "api_key", "api_key_ref", "reason"});
  add("GET", "/api/llm/providers", [&T](Call&) {
    return Reply::json({{"providers", T.providers}});
  });
  // Built from the enabled flag, with no probing: each enabled provider is healthy and a disabled
  // one, such as lab-ollama, is absent rather than unhealthy.
  add("GET", "/api/llm/provider-health", [&T](Call&) {
    Json h = Json::object();
    for (auto& [n, p] : T.providers.items()) {
      if (p.value("enabled", true)) h[n] = {{"state", "healthy"}, {"reason", ""}};
    }
    return Reply::json({{"providers", h}});
  });
  add("GET", "/api/llm/breakers", [](Call&) {
    return Reply::json({{"breakers", {{"sandbox", {{"state", "closed"}}}}}});
  });
  add("GET", "/api/kill-switches", [](Call&) {
    return Reply::json({{"engaged", Json::array()}, {"switches", {"all-agents", "sap-writes"}}});
  });
  add("GET", "/api/llm/providers/{name}", [&T](Call& c) {
    if (!T.providers.contains(c.p(0))) return error(404, "no such provider");
    return Reply::json(T.providers[c.p(0)]);
  });
  // Creates or replaces a provider. The kind check comes before the loop because the loop may
  // already write a secret.
  add(
      "PUT", "/api/llm/providers/{name}",
      [&T](Call& c) {
        std::string kind = c.body.value("kind", "");
        if (kind.empty()) return error(422, {{"message", "kind is required"}, {"at", "kind"}});
        Json p = Json::object();
        for (auto& [k, v] : c.body.items()) {
          if (k == "api_key") {
            // Sealed into the vault; only a reference stays on the provider.
            T.secret_values["provider-" + c.p(0)] = v.get<std::string>();
            // The label is derived from the provider's name, so saving a key for lab-ollama
            // creates the secret provider-lab-ollama. Saving another key overwrites it and sets
            // both timestamps anew.
            T.secrets["provider-" + c.p(0)] = {{"about", "API key of provider " + c.p(0)},
                                               {"tags", {"llm"}},
                                               {"created_at", now_iso()},
                                               {"updated_at", now_iso()}};
            p["api_key_ref"] = "provider-" + c.p(0);
          } else if (k != "reason") {
            p[k] = v;
          }
        }
        // The stored provider is replaced as a whole. If the body has neither api_key nor
        // api_key_ref, the provider ends up without a key reference, while a secret stored earlier
        // stays in the vault.
        T.providers[c.p(0)] = p;
        T.record("user:" + c.user, "provider.save", "llm", {{"provider", c.p(0)}});
        return Reply::json({{"provider", c.p(0)}, {"saved", true}});
      },
      provider_schema);
  add("POST", "/api/llm/providers/{name}/test", [&T](Call& c) {
    if (!T.providers.contains(c.p(0))) return error(404, "no such provider");
    const Json& p = T.providers[c.p(0)];
    // No connection is made: the outcome depends on the stored fields alone. A failed test is
    // still a normal reply with ok false, and 404 is kept for an unknown name.
    if (!p.value("enabled", true) || p.value("kind", "") != "sandbox") {
      return Reply::json({{"ok", false},
                          {"model", p.value("default_model", "")},
                          {"error", "connection refused by " + p.value("base_url", "?")}});
    }
    return Reply::json({{"ok", true},
                        {"model", p.value("default_model", "")},
                        {"latency_ms", 42},
                        {"reply", "pong"}});
  });
  add("GET", "/api/llm/providers/{name}/models", [&T](Call& c) {
    if (!T.providers.contains(c.p(0))) return error(404, "no such provider");
    // The inner braces turn the default model into a one-element array, the list form a client
    // expects under "models".
    return Reply::json({{"models", {T.providers[c.p(0)].value("default_model", "model")}}});
  });
  add("GET", "/api/llm/models", [](Call& c) {
    // A catalogue of 45 sample models in pages of 20.
    int start = _int(c.q("page_token"), 0, 0, 45);
    Json models = Json::array();
    for (int i = start; i < 45 && i < start + 20; ++i) {
      std::string pub = i % 3 == 0 ? "Anthropic" : i % 3 == 1 ? "OpenAI" : "Mistral";
      // The suffix is i + 1, so names run from 1 to 45. The context size cycles through 32000,
      // 64000, 96000 and 128000, and prices cycle over five steps, from 0.5 to 4.5 for input.
      models.push_back({{"name", "sample-" + _lower(pub) + "-" + std::to_string(i + 1)},
                        {"publisher", pub},
                        {"max_input_tokens", 32000 * (1 + i % 4)},
                        {"default_pricing", {{"input", 0.5 + i % 5}, {"output", 1.5 + i % 5}}}});
    }
    Json page = {{"models", models}};
    // A missing token marks the last page. Start 0 gives token 20 and start 20 gives 40; at start
    // 40 the sum is 60, so the last five models come without one.
    if (start + 20 < 45) page["next_page_token"] = std::to_string(start + 20);
    return Reply::json(page);
  });

  // ---- guardrails ----
  Json guardrail_schema =
      _props({"kind", "mode", "action", "stages", "about", "enabled", "reason"});
  add("GET", "/api/guardrails", [&T](Call&) {
    return Reply::json({{"guardrails", T.guardrails}});
  });
  add("GET", "/api/guardrails/{name}", [&T](Call& c) {
    if (!T.guardrails.contains(c.p(0))) return error(404, "no such guardrail");
    return Reply::json(T.guardrails[c.p(0)]);
  });
  add(
      "PUT", "/api/guardrails/{name}",
      [&T](Call& c) {
        Json g = Json::object();
        for (auto& [k, v] : c.body.items()) {
          if (k != "reason") g[k] = v;
        }
        // Weaker means that the stored guardrail enforces and the new one names a different mode.
        // A body without a mode is read as enforce here and needs no reason. A guardrail that does
        // not exist yet cannot be weakened.
        bool weaker = T.guardrails.contains(c.p(0)) &&
                      T.guardrails[c.p(0)].value("mode", "") == "enforce" &&
                      g.value("mode", "enforce") != "enforce";
        if (weaker && c.body.value("reason", "").empty()) {
          return error(422, "moving a guardrail out of enforce weakens a control: give a reason");
        }
        T.guardrails[c.p(0)] = g;
        T.record("user:" + c.user, "guardrail.save", "guardrails", {{"guardrail", c.p(0)}});
        return Reply::json(g);
      },
      guardrail_schema);
  // Works on fixed text matches and does not read T.guardrails, so edits made through the PUT
  // route do not change the preview. The policy names repeat the seeded ones.
  add("POST", "/api/guardrails/preview", [](Call& c) {
    std::string text = c.body.value("text", "");
    Json findings = Json::array();
    bool blocked = false;
    std::string reason;
    if (_contains(text, "ignore previous instructions")) {
      findings.push_back({{"policy", "prompt-injection"},
                          {"category", "prompt_injection"},
                          {"action", "block"},
                          {"score", 0.97},
                          {"shadow", false}});
      blocked = true;
      reason = "prompt-injection: the text tries to override the instructions";
    }
    // A bare @ is enough for this finding. It is marked as shadow and leaves "blocked" alone, so
    // text with an @ but without the phrase above is reported and let through.
    if (text.find('@') != std::string::npos) {
      findings.push_back({{"policy", "pii-email"},
                          {"family", "pii"},
                          {"action", "redact"},
                          {"score", 0.9},
                          {"shadow", true}});
    }
    Json r = {{"blocked", blocked},
              {"direction", c.body.value("direction", "input")},
              {"findings", findings}};
    // Present only when the text was blocked, so a client can tell from the key alone whether
    // there is something to explain.
    if (!reason.empty()) r["reason"] = reason;
    return Reply::json(r);
  });

  // ---- secrets ----
  add("GET", "/api/secrets", [&T](Call&) { return Reply::json({{"secrets", T.secrets}}); });
  add("PUT", "/api/secrets/{label}", [&T](Call& c) {
    std::string value = c.body.value("value", "");
    if (value.empty()) return error(422, {{"message", "a secret needs a value"}, {"at", "value"}});
    // Must be read before T.secrets is assigned below. It decides whether created_at is new or
    // carried over, so replacing a value moves updated_at only.
    bool fresh = !T.secrets.contains(c.p(0));
    T.secret_values[c.p(0)] = value;
    Json meta = {
        {"about", c.body.value("about", "")},
        {"tags", c.body.value("tags", Json::array())},
        {"created_at", fresh ? now_iso() : T.secrets[c.p(0)].value("created_at", now_iso())},
        {"updated_at", now_iso()}};
    T.secrets[c.p(0)] = meta;
    // The audit event and the reply carry the label, not the value.
    T.record("user:" + c.user, "secret.set", "vault", {{"label", c.p(0)}});
    return Reply::json({{"label", c.p(0)}, {"stored", true}});
  });
  add("DELETE", "/api/secrets/{label}", [&T](Call& c) {
    if (!T.secrets.contains(c.p(0))) return error(404, "no such secret");
    // Metadata and value live in two maps and must be erased together, or the value would remain
    // after its label had disappeared from the list.
    T.secrets.erase(c.p(0));
    T.secret_values.erase(c.p(0));
    T.record("user:" + c.user, "secret.delete", "vault", {{"label", c.p(0)}});
    return Reply::empty(204);
  });

  // ---- policies ----
  Json policy_schema =
      _props({"about", "enabled", "mode", "template_link", "spec", "body", "reason"});
  add("GET", "/api/policies", [&T](Call& c) {
    std::string filter = c.q("filter");
    Json list = Json::array();
    for (const auto& p : T.policies) {
      // Understands the one filter form the client builds: name = "NAME".
      if (!filter.empty()) {
        // Takes the text between the first and the last quote. For name = "abc" the quotes are at
        // 7 and 11, so substr(8, 3) yields abc, which must equal the policy's name exactly. The q2
        // > q1 test makes sure there are two quotes.
        size_t q1 = filter.find('"'), q2 = filter.rfind('"');
        if (q1 != std::string::npos && q2 > q1 && filter.find("name") != std::string::npos) {
          if (p["name"] != filter.substr(q1 + 1, q2 - q1 - 1)) continue;
        } else if (!_contains(p.dump(), filter)) {
          continue;
        }
      }
      list.push_back(p);
    }
    // total_size counts the policies left after filtering, not those stored.
    return Reply::json({{"policies", list}, {"engine", true}, {"total_size", list.size()}});
  });
  // This and the other fixed paths are registered before /api/policies/{name}, which would also
  // fit them. Keep that order if routes are tried in sequence, or "system" would be looked up as a
  // policy name.
  add("GET", "/api/policies/system", [](Call&) {
    return Reply::json({{"system_policies",
                         {{{"principal", "role:owner"},
                           {"role", "owner"},
                           {"enabled", true},
                           {"name", "owners-configure-and-contain"}},
                          {{"principal", "role:auditor"},
                           {"role", "auditor"},
                           {"enabled", true},
                           {"name", "auditors-read-the-log"}}}}});
  });
  add("GET", "/api/policies/effective", [&T](Call&) {
    return Reply::json({{"policies", T.policies}});
  });
  add("GET", "/api/policies/action-groups", [](Call&) {
    return Reply::json({{"action_groups",
                         {{{"name", "read"},
                           {"member_actions", {"view", "list", "search"}},
                           {"bindings", 3},
                           {"builtin", true}},
                          {{"name", "run"},
                           {"member_actions", {"chat", "playground", "start"}},
                           {"bindings", 1},
                           {"builtin", true}}}}});
  });
  // The four keys must stay in step with TEMPLATES in save_policy, which refuses a template it
  // does not list.
  add("GET", "/api/policies/templates", [](Call&) {
    return Reply::json({{"templates",
                         {{{"key", "read_only"}, {"about", "read it"}},
                          {{"key", "sandboxed"}, {"about", "read and run it"}},
                          {{"key", "standard"}, {"about", "run and reconfigure it"}},
                          {{"key", "full"}, {"about", "everything, the kill switch too"}}}}});
  });
  add("GET", "/api/policies/{name}", [&T](Call& c) {
    for (const auto& p : T.policies) {
      if (p["name"] == c.p(0)) return Reply::json(p);
    }
    return error(404, "no such policy");
  });
  // Shared by PUT and POST. With create false it updates or inserts and answers 200; with create
  // true an existing name is a 409 and a new policy gets 201.
  auto save_policy = [&T](Call& c, const std::string& name, bool create) {
    static const std::vector<std::string> TEMPLATES = {"read_only", "sandboxed", "standard",
                                                       "full"};
    // A template link is checked against the known templates and existing agents. When one is
    // present, spec and body are not required; without it, one of the two must be there, though
    // their content is not examined.
    if (c.body.contains("template_link")) {
      std::string tpl = c.body["template_link"].value("template", "");
      if (std::find(TEMPLATES.begin(), TEMPLATES.end(), tpl) == TEMPLATES.end()) {
        return error(422,
                     {{"message", "no template '" + tpl + "'"}, {"at", "template_link.template"}});
      }
      std::string agent = c.body["template_link"].value("resource", Json::object()).value("id", "");
      if (!T.agent(agent)) {
        return error(
            422, {{"message", "no agent '" + agent + "'"}, {"at", "template_link.resource.id"}});
      }
    } else if (!c.body.contains("spec") && !c.body.contains("body")) {
      return error(422, "a policy needs template_link, spec or body");
    }
    // The name comes from the argument, and a "name" in the body is skipped, so a PUT cannot
    // rename a policy to one that already exists.
    Json p = {{"name", name}};
    for (auto& [k, v] : c.body.items()) {
      if (k != "name" && k != "reason") p[k] = v;
    }
    if (!p.contains("enabled")) p["enabled"] = true;
    // Iterates by reference so that the assignment replaces the stored policy in place and keeps
    // its position. The conflict test comes before that write.
    for (auto& x : T.policies) {
      if (x["name"] == name) {
        if (create) return error(409, "policy '" + name + "' exists already");
        x = p;
        T.record("user:" + c.user, "policy.update", "access", {{"policy", name}});
        return Reply::json(p);
      }
    }
    T.policies.push_back(p);
    T.record("user:" + c.user, "policy.create", "access", {{"policy", name}});
    return Reply::json(p, create ? 201 : 200);
  };
  // save_policy is a local of resource_routes, so the handler must hold a copy; a captured
  // reference would dangle once the function returns. The copy still refers to the same tenant.
  add(
      "PUT", "/api/policies/{name}",
      [save_policy](Call& c) { return save_policy(c, c.p(0), false); }, policy_schema);
  add("POST", "/api/policies", [save_policy](Call& c) {
    std::string name = c.body.value("name", "");
    if (name.empty()) return error(422, {{"message", "name is required"}, {"at", "name"}});
    return save_policy(c, name, true);
  });
  // Estimates who gains and who loses from a draft, without storing it. A principal without a kind
  // is read as "any".
  add("POST", "/api/policies/analyze", [&T](Call& c) {
    Json draft = c.body.value("draft", Json::object());
    Json spec = draft.value("spec", Json::object());
    Json principal = spec.value("principal", Json::object());
    std::string kind = principal.value("kind", "any");
    Json diff = Json::array();
    if (kind == "agent") {
      std::string me = principal.value("id", "");
      std::string server = spec.value("resource", Json::object()).value("id", "");
      // Only the exact text "permit" counts as a gain; a missing or different effect is reported
      // as one lost permission.
      bool permit = spec.value("effect", "") == "permit";
      diff.push_back({{"principal", {{"kind", "Agent"}, {"id", me}}},
                      {"gained_count", permit ? 1 : 0},
                      {"lost_count", permit ? 0 : 1},
                      {"lost", Json::array()}});
      // Naming a server governs it for every agent that uses it.
      for (const auto& [key, b] : T.bundles) {
        // The draft's own agent already has its row above. With the seeded data, a draft that
        // forbids copilot the itsm server gives three rows: copilot itself, then triage and
        // sap-assistant, which also use itsm. The router has no servers and is absent.
        if (key == me) continue;
        for (const auto& s : b.value("tools", Json::object()).value("mcp_servers", Json::array())) {
          if (s == server) {
            diff.push_back({{"principal", {{"kind", "Agent"}, {"id", key}}},
                            {"gained_count", 0},
                            {"lost_count", 1},
                            {"lost",
                             {{{"action", "call_tool"},
                               {"resource", {{"type", "McpServer"}, {"id", server}}}}}}});
          }
        }
      }
    } else {
      // For principals other than agents the counts are fixed and do not depend on the draft.
      std::string who = kind == "any" ? "anyone" : principal.value("id", "");
      diff.push_back({{"principal", {{"kind", kind == "any" ? "Anyone" : kind}, {"id", who}}},
                      {"gained_count", 4},
                      {"lost_count", 0},
                      {"lost", Json::array()}});
    }
    return Reply::json({{"diff", diff}, {"lockout", false}});
  });
  // Checks by searching for text, not by parsing. The tests form one chain, so at most one
  // diagnostic is returned: a missing keyword hides a missing semicolon.
  add("POST", "/api/policies/validate", [](Call& c) {
    std::string body = c.body.value("body", "");
    Json diags = Json::array();
    bool starts =
        body.find("permit") != std::string::npos || body.find("forbid") != std::string::npos;
    if (!starts) {
      diags.push_back({{"severity", "error"},
                       {"line", 1},
                       {"code", "parse"},
                       {"message", "expected permit or forbid"}});
    } else if (body.find(';') == std::string::npos) {
      diags.push_back({{"severity", "error"},
                       {"line", 1},
                       {"code", "parse"},
                       {"message", "a statement ends with ';'"}});
    } else if (body.find("when { false }") != std::string::npos) {
      diags.push_back({{"severity", "warning"},
                       {"line", 1},
                       {"code", "never-matches"},
                       {"message", "this statement can never match"}});
    }
    // A warning does not make the statement invalid: a forbid with "when { false }" and a
    // semicolon is valid with one diagnostic. With no diagnostics at all, none_of is true.
    bool valid = std::none_of(diags.begin(), diags.end(),
                              [](const Json& d) { return d["severity"] == "error"; });
    Json r = {{"valid", valid}, {"diagnostics", diags}};
    // Indexing is fine here because valid is false only when the list holds an error.
    if (!valid) r["error"] = diags[0]["message"];
    return Reply::json(r);
  });

  // ---- audit, budgets, usage, network ----
  add("GET", "/api/audit/query", [&T](Call& c) {
    std::string q = c.q("q");
    std::vector<std::string> terms;
    // Splits the query at spaces. For "a  b" the second space gives sp == i, so no empty term is
    // added. The last term ends at q.size(), after which i passes the end and the loop stops.
    for (size_t i = 0; i < q.size();) {
      size_t sp = q.find(' ', i);
      if (sp == std::string::npos) sp = q.size();
      if (sp > i) terms.push_back(q.substr(i, sp - i));
      i = sp + 1;
    }
    std::string since = c.q("since"), until = c.q("until");
    Json hits = Json::array();
    for (const auto& e : T.audit) {
      std::string ts = e["ts"];
      // Times are compared as strings, which gives the right order only if since and until use the
      // same layout as the event's ts. Both bounds are inclusive.
      if (!since.empty() && ts < since) continue;
      if (!until.empty() && ts > until) continue;
      bool ok = true;
      for (const auto& term : terms) {
        // A term with "=" compares one field, split at the first "=" so that the value may contain
        // more of them. Bare names match prefixed ones: a value of demo fits "user:demo" as well
        // as "demo". A field that is missing or not a string counts as empty.
        size_t eq = term.find('=');
        if (eq != std::string::npos) {
          std::string k = term.substr(0, eq), v = term.substr(eq + 1);
          std::string have = e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : "";
          // Terms are combined with AND: one miss clears ok, and nothing sets it again.
          if (have != v && have != "user:" + v && have != "agent:" + v) ok = false;
        } else if (!_contains(e.dump(), term)) {
          ok = false;
        }
      }
      if (ok) hits.push_back(e);
    }
    // The log is walked in stored order and reversed unless order=asc is sent. This has to happen
    // before paging, or the first page would hold the wrong end of the log.
    if (c.q("order") != "asc") std::reverse(hits.begin(), hits.end());
    int limit = _int(c.q("limit"), 50, 0, 1000), offset = _int(c.q("offset"), 0, 0, 1 << 30);
    Json page = Json::array();
    for (int i = offset; i < int(hits.size()) && int(page.size()) < limit; ++i)
      page.push_back(hits[i]);
    return Reply::json({{"events", page}, {"total", hits.size()}});
  });
  add("GET", "/api/budgets", [&T](Call&) { return Reply::json({{"state", T.budgets}}); });
  add("PUT", "/api/budgets", [&T](Call& c) {
    // Presence, then type, then range: each test relies on the one before it. A limit of 0 is
    // accepted.
    if (!c.body.contains("limit_usd") || !c.body["limit_usd"].is_number() ||
        c.body["limit_usd"] < 0) {
      return error(422,
                   {{"message", "limit_usd must be a number of at least 0"}, {"at", "limit_usd"}});
    }
    std::string agent = c.body.value("agent", "");
    if (!agent.empty() && !T.agent(agent)) return error(404, "no such agent");
    std::string key = agent.empty() ? "default" : agent;
    // An existing budget keeps its status and the amount spent; a new one starts at 0.
    Json b = T.budgets.contains(key) ? T.budgets[key] : Json{{"status", "ok"}, {"spent_usd", 0.0}};
    b["limit_usd"] = c.body["limit_usd"];
    // Unlike the amount spent, these fields fall back to defaults when they are not sent: updating
    // the seeded default budget without warn_pct changes it from 80 to 0.
    b["period"] = c.body.value("period", "month");
    b["warn_pct"] = c.body.value("warn_pct", Json(0));
    b["period_resets_at"] = iso_in(86400LL * 12);
    T.budgets[key] = b;
    T.record("user:" + c.user, "budget.set", "budgets", {{"budget", key}});
    return Reply::json({{"budget", key}, {"state", b}});
  });
  add("GET", "/api/usage", [](Call& c) {
    // The figures scale with the number of days, clamped to 1 to 365. For 7 days there are 38 * 7
    // = 266 calls, which equals the per-agent 210 and 56. Changing one of these rates means
    // changing the other to keep the sum.
    int days = _int(c.q("days"), 7, 1, 365);
    return Reply::json({{"days", days},
                        {"totals",
                         {{"calls", 38 * days},
                          {"errors", days},
                          {"input", 5200 * days},
                          {"output", 1900 * days},
                          {"cost_usd", 0.0425 * days}}},
                        {"by_agent",
                         {{{"name", "copilot"}, {"calls", 30 * days}},
                          {{"name", "triage"}, {"calls", 8 * days}}}}});
  });
  add("GET", "/api/network", [](Call& c) {
    int days = _int(c.q("days"), 7, 1, 365);
    return Reply::json(
        {{"edges",
          {{{"from", "copilot"}, {"to", "itsm"}, {"calls", 21 * days}, {"tokens", 0}},
           {{"from", "copilot"}, {"to", "sandbox"}, {"calls", 30 * days}, {"tokens", 6100 * days}},
           {{"from", "triage"}, {"to", "copilot"}, {"calls", 2 * days}, {"tokens", 800 * days}}}}});
  });

  // ---- connectors ----
  add("GET", "/api/integrations", [](Call&) {
    // The last entry has no name, so a client has to fall back to the id.
    return Reply::json({{"integrations",
                         {{{"id", "servicenow"},
                           {"name", "ServiceNow"},
                           {"kind", "servicenow"},
                           {"enabled", true},
                           {"events", {"ticket.created", "ticket.updated"}}},
                          {{"id", "jira"},
                           {"name", "Jira Cloud"},
                           {"kind", "jira"},
                           {"enabled", true},
                           {"events", {"ticket.closed"}}},
                          {{"id", "hook-2"},
                           {"kind", "webhook"},
                           {"enabled", true},
                           {"events", {"approval.decided"}}}}}});
  });
  // Answers by id, matching the three entries of the list above. The jira failure is a normal
  // reply with ok false; only an unknown id gives 404.
  add("POST", "/api/integrations/{id}/test", [](Call& c) {
    if (c.p(0) == "servicenow") return Reply::json({{"ok", true}, {"status", "reachable"}});
    if (c.p(0) == "jira") {
      return Reply::json(
          {{"ok", false}, {"error", "401 from Jira: the sample API token has expired"}});
    }
    if (c.p(0) == "hook-2")
      return Reply::json({{"ok", true}, {"status", "delivered a test event"}});
    return error(404, "no such integration");
  });
  add("GET", "/api/mcp/servers", [](Call&) {
    // The servers form an object keyed by id, unlike the array used for integrations. The tools
    // route below repeats these ids and must be extended with them.
    return Reply::json(
        {{"servers",
          {{"itsm",
            {{"managed_type", "itsm"}, {"url", "http://127.0.0.1/mcp/itsm"}, {"enabled", true}}},
           {"knowledge",
            {{"template", "files"}, {"about", "the knowledge base"}, {"enabled", true}}}}}});
  });
  add("GET", "/api/mcp/servers/{id}/tools", [](Call& c) {
    if (c.p(0) == "itsm") {
      return Reply::json(
          {{"tools",
            {{{"name", "get_record"}}, {{"name", "query"}}, {{"name", "update_record"}}}}});
    }
    if (c.p(0) == "knowledge") return Reply::json({{"tools", {{{"name", "search_knowledge"}}}}});
    return error(404, "no such server");
  });
  add("GET", "/api/integrations/teams-inbound", [](Call&) {
    return Reply::json({{"configured", true}, {"enabled", true}, {"status", "listening"}});
  });

  // ---- knowledge and meetings ----
  add("GET", "/api/files/search", [](Call& c) {
    std::string q = c.q("q");
    struct Doc {
      const char *title, *text;
    };
    Json hits = Json::array();
    for (auto d : {Doc{"VPN troubleshooting.md",
                       "Restart the VPN client, then check the MTU; Berlin uses the eu-2 gateway."},
                   Doc{"Onboarding checklist.pdf",
                       "A new starter gets a laptop, a badge and an account on day one."},
                   Doc{"Printer PINs.md",
                       "Reset a printer PIN from the self-service portal under Devices."}}) {
      bool hit = false;
      // Splits at spaces as the audit query does, but here one matching word is enough for a hit.
      // "berlin pin" finds both the VPN and the printer document. An empty query has no words and
      // finds nothing.
      for (size_t i = 0; i < q.size();) {
        size_t sp = q.find(' ', i);
        if (sp == std::string::npos) sp = q.size();
        std::string w = q.substr(i, sp - i);
        if (!w.empty() && _contains(std::string(d.title) + " " + d.text, w)) hit = true;
        i = sp + 1;
      }
      // The score follows the position in the list, not the quality of the match: the first hit
      // gets 0.8, the second 0.7, the third 0.6.
      if (hit)
        hits.push_back(
            {{"score", 0.8 - 0.1 * hits.size()}, {"title", d.title}, {"snippet", d.text}});
    }
    // Trimming from the end therefore keeps the highest scores.
    int limit = _int(c.q("limit"), 10, 0, 100);
    while (int(hits.size()) > limit) hits.erase(hits.end() - 1);
    return Reply::json({{"hits", hits}});
  });
  add("GET", "/api/recall/meetings", [](Call& c) {
    std::string q = c.q("q");
    Json results = Json::array();
    // The query is the needle and the fixed phrase the haystack, so it must appear in the phrase
    // as written: "vpn berlin" matches, "berlin vpn" does not, and "review" finds both meetings.
    if (_contains("vpn berlin firewall incident review", q) || q.empty()) {
      results.push_back({{"meeting", "mtg_sealed"},
                         {"title", "VPN incident review"},
                         {"started_at", iso_in(-86400)},
                         {"score", 0.91},
                         {"snippet", "[Dana] The VPN drops every hour for the Berlin office."}});
    }
    if (_contains("access review quarterly", q) || q.empty()) {
      results.push_back({{"meeting", "mtg_recipient"},
                         {"title", "Quarterly access review"},
                         {"started_at", iso_in(-3LL * 86400)},
                         {"score", 0.74},
                         {"snippet", "[redacted] reviewed who may open the payroll share."}});
    }
    return Reply::json({{"results", results}});
  });

  // ---- tenants ----
  add("GET", "/api/instance/solutions",
      [&T](Call&) { return Reply::json(_solutions_reply(T, "")); });
  add("GET", "/api/tenants/{t}/solutions", [&T](Call& c) {
    if (!_tenant_known(T, c.p(0))) return error(404, "no such tenant");
    return Reply::json(_solutions_reply(T, c.p(0)));
  });
  // Serves the instance, with an empty tenant, and single tenants. It works out what would be
  // switched on and off, demands a reason for losses, and writes unless dry_run is set.
  auto set_solutions = [&T](Call& c, const std::string& tenant) {
    if (!_tenant_known(T, tenant)) return error(404, "no such tenant");
    // For the instance the expected id is the empty string, so leaving confirm_id out satisfies
    // the check there.
    if (c.body.value("confirm_id", "") != tenant) {
      return error(422,
                   {{"message", "confirm_id must repeat the tenant id"}, {"at", "confirm_id"}});
    }
    // Taken before the write, because the impact is the difference between this list and the new
    // one.
    Json before = _solutions_reply(T, tenant)["solutions"];
    Json after = c.body.contains("solutions") && c.body["solutions"].is_array()
                     ? c.body["solutions"]
                     : Json::array();
    // An explicit null asks for the stored row to be removed; a missing or otherwise non-array
    // "solutions" reads as an empty list.
    bool remove = c.body.contains("solutions") && c.body["solutions"].is_null();
    std::string plan = c.body.value("plan", "");
    if (plan == "business" || plan == "enterprise" || plan == "starter") {
      // A known plan adds itsm when the list lacks it, so a plan sent without solutions gives itsm
      // alone.
      for (const char* k : {"itsm"}) {
        if (std::find(after.begin(), after.end(), k) == after.end()) after.push_back(k);
      }
    } else if (!plan.empty()) {
      return error(422, {{"message", "no plan '" + plan + "'"}, {"at", "plan"}});
    }
    Json on = Json::array(), off = Json::array();
    // Without its own row a tenant follows the instance. For acme, sending null turns itsm and sap
    // into itsm, sap and hr: hr is switched on, nothing goes off, and no reason is needed.
    Json next = remove ? _solutions_reply(T, "")["solutions"] : after;
    for (const auto& k : next) {
      if (std::find(before.begin(), before.end(), k) == before.end()) on.push_back(k);
    }
    for (const auto& k : before) {
      if (std::find(next.begin(), next.end(), k) == next.end()) off.push_back(k);
    }
    // Runs before the dry run is looked at, so a preview that turns something off needs a reason
    // too. Setting acme to itsm alone would drop sap and is refused without one.
    if (!off.empty() && c.body.value("reason", "").empty()) {
      return error(422, "turning a solution off needs a reason");
    }
    bool dry = c.q("dry_run") == "true";
    if (!dry) {
      if (remove) {
        T.solutions.erase(tenant);
      } else {
        T.solutions[tenant] = {{"solutions", after}, {"plan", plan}};
      }
      T.record("user:" + c.user, "tenant.solutions.update", "tenants", {{"tenant", tenant}});
    }
    // In a dry run the stored row is still the old one, so the reply is put together from the
    // planned list, with modules left empty. After a real change it is read back from the tenant.
    Json r = dry ? Json{{"tenant", tenant},
                        {"solutions", next},
                        {"modules", Json::object()},
                        {"from", remove ? "instance" : "tenant"}}
                 : _solutions_reply(T, tenant);
    r["impact"] = {{"turned_on", on}, {"turned_off", off}};
    r["dry_run"] = dry;
    return Reply::json(r);
  };
  Json solutions_schema = _props({"solutions", "reason", "plan", "confirm_id"});
  add(
      "PUT", "/api/instance/solutions", [set_solutions](Call& c) { return set_solutions(c, ""); },
      solutions_schema);
  add(
      "PUT", "/api/tenants/{t}/solutions",
      [set_solutions](Call& c) { return set_solutions(c, c.p(0)); }, solutions_schema);
  add("GET", "/api/tenants/solutions/infer", [&T](Call&) {
    Json list = Json::array();
    for (const auto& id : T.tenants) {
      Json current = _solutions_reply(T, id)["solutions"];
      // The suggested keys are fixed: itsm, sap and hr for acme, itsm for any other tenant. With
      // the seeded rows nothing would be removed from acme, while globex, which follows the
      // instance, would lose sap and hr.
      Json keys = id == "acme" ? Json{"itsm", "sap", "hr"} : Json{"itsm"};
      Json off = Json::array();
      for (const auto& k : current) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) off.push_back(k);
      }
      list.push_back({{"tenant", id},
                      {"current", current},
                      {"keys", keys},
                      {"would_remove", off},
                      {"ambiguous", id == "acme" ? Json{{"hr", {"3 onboarding tickets last month"}}}
                                                 : Json::object()}});
    }
    return Reply::json({{"tenants", list}});
  });
  add("POST", "/api/tenants/{t}/adopt-legacy", [&T](Call& c) {
    // The extra test for an empty id is needed because _tenant_known accepts it as the instance.
    if (!_tenant_known(T, c.p(0)) || c.p(0).empty()) return error(404, "no such tenant");
    if (c.body.value("confirm", "") != c.p(0)) {
      return error(422, {{"message", "confirm must repeat the tenant id"}, {"at", "confirm"}});
    }
    // A preview unless the client sends dry_run false. The reason is required only for a real run,
    // and one made of spaces does not count.
    bool dry = c.body.value("dry_run", true);
    if (!dry && c.body.value("reason", "").find_first_not_of(' ') == std::string::npos) {
      return error(422, "adopting needs a reason");
    }
    // The audit event is the one change a real run makes: tickets, chats and triggers stay as they
    // are, and the reply describes the adoption.
    if (!dry) T.record("user:" + c.user, "tenant.legacy.adopt", "tenants", {{"tenant", c.p(0)}});
    std::string triggers = c.body.value("triggers", "doors");
    return Reply::json(
        {{"dry_run", dry},
         {"records",
          {{"tickets", T.tickets.size()},
           {"chats", T.chats.size()},
           {"audit_rows", T.audit.size()}}},
         {"records_total", T.tickets.size() + T.chats.size() + T.audit.size()},
         {"tenant", c.p(0)},
         {"audit_rows_readable_up_to_id", T.audit.size()},
         {"cutoff", now_iso()},
         {"triggers_bound", triggers == "none"  ? Json::array()
                            : triggers == "all" ? Json{"new-ticket", "nightly-digest"}
                                                : Json{"new-ticket"}},
         {"users_granted", c.body.value("grant_users", true) ? Json{"demo"} : Json::array()},
         {"sources_claimed",
          c.body.value("adopt_sources", true) ? Json{"servicenow"} : Json::array()},
         {"unsourced_intake_claimed", c.body.value("adopt_sources", true)},
         {"deflection_bound", false},
         {"pending_reask", 0}});
  });

  // ---- the meeting archive ----
  add("GET", "/api/archive/verify", [&T](Call&) {
    // No check is run: the result is fixed, and only the number of entries comes from the tenant.
    return Reply::json({{"ok", true}, {"entries", T.meetings.size()}, {"errors", Json::array()}});
  });
  add("POST", "/api/archive/meetings/{m}/open-requests", [&T](Call& c) {
    if (!T.meetings.contains(c.p(0))) return error(404, "no such meeting");
    if (c.body.value("reason", "").empty()) {
      return error(422, {{"message", "say why you need the raw archive"}, {"at", "reason"}});
    }
    std::string id = T.make_id("ar");
    // No one has to approve: the request counts as approved once this point in time is reached.
    // The delay is the --open-delay option in milliseconds, and with 0 the request can be used at
    // once.
    T.open_requests[id] = {c.p(0),
                           Clock::now() + std::chrono::milliseconds(T.options.open_approve_ms)};
    T.record("user:" + c.user, "archive.open_request", "archive",
             {{"meeting", c.p(0)}, {"approval", id}});
    return Reply::json({{"approval", id}, {"status", "pending"}}, 201);
  });
  add("POST", "/api/archive/meetings/{m}/open", [&T](Call& c) {
    if (!T.meetings.contains(c.p(0))) return error(404, "no such meeting");
    auto it = T.open_requests.find(c.body.value("approval", ""));
    // A request made for another meeting gets the same answer as an unknown one, so an approval
    // cannot be moved between meetings.
    if (it == T.open_requests.end() || it->second.meeting != c.p(0)) {
      return error(403, "no approved open request of yours for this meeting");
    }
    if (it->second.spent) return error(409, "this approval was already used: ask again");
    // With a delay of 3000 ms, opening after 2 seconds gives this 409 and opening after 3 seconds
    // succeeds; a second attempt then fails on the spent test above. Waiting does not use the
    // approval up.
    if (Clock::now() < it->second.approves_at) {
      return error(409, "the open request is still waiting for someone else's approval");
    }
    // Marked after the checks and before the content is returned, so one approval opens the
    // meeting once.
    it->second.spent = true;
    T.record("user:" + c.user, "archive.open", "archive", {{"meeting", c.p(0)}});
    const Json& m = T.meetings[c.p(0)];
    // A recipient meeting is returned as ciphertext for the client to handle; any other mode
    // returns its events.
    if (m["mode"] == "recipient") {
      return Reply::json(
          {{"meeting", c.p(0)}, {"mode", "recipient"}, {"ciphertext", m["ciphertext"]}});
    }
    return Reply::json({{"meeting", c.p(0)}, {"mode", "sealed"}, {"events", m["events"]}});
  });

  // ---- the AI gateway ----
  add("POST", "/api/gateway/agents/{agent}/token", [&T](Call& c) {
    Json* a = T.agent(c.p(0));
    if (!a) return error(404, "no such agent");
    // A missing "llm" field counts as false. The seeded router is rule-based and is refused here.
    if (!(*a).value("llm", false)) return error(422, "'" + c.p(0) + "' does not call a model");
    // The two branches have different value categories, so the result is a temporary copy; binding
    // it to a const reference keeps it alive to the end of the handler. The default is 8 hours.
    const Json& h = c.body.contains("ttl_hours") ? c.body["ttl_hours"] : Json(8);
    // The type test comes first so that text is refused and not compared with a number. The upper
    // bound of 720 hours is 30 days.
    if (!h.is_number() || h <= 0 || h > 720) {
      return error(422, {{"message", "ttl_hours must be between 1 and 720"}, {"at", "ttl_hours"}});
    }
    T.record("user:" + c.user, "gateway.token.mint", "gateway", {{"agent", c.p(0)}});
    // The token appears in this reply only: the handler does not store it, and the audit event
    // names just the agent.
    return Reply::json({{"agent", c.p(0)}, {"token", "gw_" + random_hex(24)}, {"ttl_hours", h}});
  });
}

}  // namespace zarn::sandbox
