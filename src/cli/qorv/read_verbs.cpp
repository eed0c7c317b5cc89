// The legacy read verbs: agents, ask, usage, policies, policy get, network, trigger fire.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cli/client.hpp"
#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/qorv/connection.hpp"
#include "cli/qorv/frame.hpp"

namespace zarn::cli::qorv {
namespace {

// Policy names that collide with sub-paths of the policy collection.
const std::array<const char*, 3> _SHADOWED_POLICY_NAMES = {"system", "effective", "action-groups"};

using RowFn = std::vector<std::string> (*)(const Json&);

// Describes one of the two built-in policy lists, so cmd_policies can fetch and print both with
// the same code. `member` names the array in the reply, and `row` must return its cells in the
// order of `header`. A plain function pointer is enough because the row lambdas capture nothing.
struct SystemList {
  const char* member;
  std::vector<std::string> header;
  RowFn row;
};

std::string _enabled(const Json& obj) { return true_or_absent(obj, "enabled") ? "yes" : "no"; }

// An absent count shows as "0", where _cell alone would give "-".
std::string _count(const Json& v, const char* key) {
  const Json& n = member(v, key);
  return n.is_null() ? "0" : _cell(n);
}

// Maps the WHICH argument to its list, or to null for any other word. The two descriptions are
// function statics, so the returned pointer stays valid for the rest of the run. The words must
// match those add_policies accepts, and cmd_policies also uses them as the last part of the
// request path.
const SystemList* _SYSTEM_LISTS(const std::string& which) {
  static const SystemList SYSTEM = {"system_policies",
                                    {"PRINCIPAL", "ROLE", "ENABLED", "NAME"},
                                    [](const Json& p) -> std::vector<std::string> {
                                      return {_cell(member(p, "principal")),
                                              _cell(member(p, "role")), _enabled(p),
                                              _cell(member(p, "name"))};
                                    }};
  static const SystemList GROUPS = {"action_groups",
                                    {"GROUP", "MEMBERS", "BINDINGS", "BUILTIN"},
                                    [](const Json& g) -> std::vector<std::string> {
                                      const Json& members = member(g, "member_actions");
                                      // The members may come as an array or as an object; both are
                                      // counted by size, and anything else counts as "0".
                                      std::string n = members.is_array() || members.is_object()
                                                          ? std::to_string(members.size())
                                                          : "0";
                                      return {_cell(member(g, "name")), n, _count(g, "bindings"),
                                              member(g, "builtin") == Json(true) ? "yes" : "no"};
                                    }};
  if (which == "system") return &SYSTEM;
  if (which == "action-groups") return &GROUPS;
  return nullptr;
}

// The first n characters (code points) of a text.
std::string _first_chars(const std::string& s, size_t n) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so a byte outside that
    // form starts a new character. The loop stops at the start of character n + 1, which keeps the
    // last one whole: for "né!" and n = 2 it stops at byte 3 and returns "né". A shorter text
    // comes back complete.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return s.substr(0, i);
}

// Returns an array whatever the reply holds, so callers can loop over it and take its size without
// a test. A missing or differently shaped member reads as an empty list.
Json _list(const Json& resp, const char* key) {
  const Json& v = member(resp, key);
  return v.is_array() ? v : Json::array();
}

// "{shown} of {total} shown; next page: --page-token {token}" after a page that has more.
void _page_note(const Args& args, const Json& resp, size_t shown) {
  const Json& next = member(resp, "next_page_token");
  // Silent under --json, where the payload printed whole already contains the token.
  if (!truthy(next) || args.flag("json")) return;
  const Json& total = member(resp, "total_size");
  // `shown` is the size of this page, not a running total; without a total the note says "?".
  note(fmt::format("{} of {} shown; next page: --page-token {}", shown,
                   total.is_null() ? "?" : safe_text(_text(total), false),
                   safe_text(_text(next), false)));
}

// The filter and the page token are set even when empty, because _get drops empty parameters.
// page_size has no fallback, so it is added when the user gave one.
Json _page_params(const Args& args) {
  Json params = Json::object();
  params["filter"] = args.str("filter");
  if (args.has("page_size")) params["page_size"] = args.integer("page_size");
  params["page_token"] = args.str("page_token");
  return params;
}

int cmd_agents(Args& args) {
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _get(c, "/api/agents");
    Table t{{"AGENT", "STAGE", "MODEL-DRIVEN", "PROVIDER", "MODEL"}};
    for (const auto& a : _list(resp, "agents")) {
      // Only a literal true makes an agent model-driven; a missing member counts as no.
      bool llm = member(a, "llm") == Json(true);
      const Json& eff = member(a, "effective");
      const Json& provider = member(eff, "provider");
      const Json& model = member(eff, "model");
      // A model-driven agent without a provider of its own shows "global"; one that is not
      // model-driven shows "-".
      t.push_back({_cell(member(a, "key")), _cell(member(a, "stage")), llm ? "yes" : "no",
                   truthy(provider) ? _cell(provider) : (llm ? "global" : "-"),
                   truthy(model) ? _cell(model) : "-"});
    }
    _emit(args, resp, t);
    return EXIT_OK;
  });
}

int cmd_ask(Args& args) {
  return _session(args, [&](support::HttpClient& c) {
    std::string agent = args.str("agent");
    Json resp =
        _post(c, "/api/agents/" + q(agent) + "/playground", {{"message", args.str("message")}});
    // With --json the status is 0 even for a skipped reply, since this branch returns before
    // `skipped` is looked at.
    if (args.flag("json")) {
      _emit(args, resp);
      return EXIT_OK;
    }
    const Json& skipped = member(resp, "skipped");
    // A skipped run has no reply to print; the reason goes out as a note, and status 2 sets it
    // apart from both success and failure.
    if (truthy(skipped)) {
      note("no reply — " + safe_text(_text(skipped), false));
      return EXIT_PENDING;
    }
    print(safe_text(_text(member(resp, "reply"))) + "\n");
    return EXIT_OK;
  });
}

int cmd_usage(Args& args) {
  return _session(args, [&](support::HttpClient& c) {
    Json resp = _get(c, "/api/usage", {{"days", args.integer("days", 7)}});
    const Json& totals = member(resp, "totals");
    Table t{{"METRIC", "VALUE"}};
    // The keys double as row labels, and the table keeps this order whatever the order in the
    // reply.
    for (const char* k : {"calls", "errors", "input", "output"})
      t.push_back({k, _count(totals, k)});
    const Json& cost = member(totals, "cost_usd");
    // A numeric cost gets four decimals, so 1.5 shows as "1.5000". A missing one shows as zero,
    // and any other type is printed as it came.
    std::string cost_text = cost.is_number() ? fmt::format("{:.4f}", cost.get<double>())
                            : cost.is_null() ? "0.0000"
                                             : _cell(cost);
    t.push_back({"cost_usd", cost_text});
    const Json& by_agent = member(resp, "by_agent");
    if (by_agent.is_array()) {
      for (const auto& e : by_agent) {
        // Uses the display name where there is one, else the `agent` member.
        const Json& name = member(e, "name").is_null() ? member(e, "agent") : member(e, "name");
        t.push_back({"agent:" + safe_text(_text(name), false), _count(e, "calls")});
      }
    } else if (by_agent.is_object()) {
      // Some servers key the breakdown by agent name.
      for (auto it = by_agent.begin(); it != by_agent.end(); ++it) {
        // The value under a name is either an object with its own `calls` or the count itself.
        std::string calls =
            it.value().is_object() ? _count(it.value(), "calls") : _cell(it.value());
        t.push_back({"agent:" + safe_text(it.key(), false), calls});
      }
    }
    _emit(args, resp, t);
    return EXIT_OK;
  });
}

int cmd_policies(Args& args) {
  std::string which = args.str("which");
  const SystemList* sys = which.empty() ? nullptr : _SYSTEM_LISTS(which);
  // Tested before _session, so a bad combination fails without a sign-in or a request.
  if (sys && !args.str("order_by").empty()) {
    throw CliError("policies " + which + " is ordered by name only; drop --order-by");
  }
  return _session(args, [&](support::HttpClient& c) {
    if (sys) {
      Json resp = _get(c, "/api/policies/" + which, _page_params(args));
      // The copy in `items` serves both the table and the page note, so the two agree on how many
      // rows were shown.
      Json items = _list(resp, sys->member);
      Table t{sys->header};
      for (const auto& e : items) t.push_back(sys->row(e));
      _emit(args, resp, t);
      _page_note(args, resp, items.size());
      return EXIT_OK;
    }
    // The same paging parameters as _page_params, plus the order, which the two system lists do
    // not take.
    Json params = Json::object();
    params["filter"] = args.str("filter");
    params["order_by"] = args.str("order_by");
    if (args.has("page_size")) params["page_size"] = args.integer("page_size");
    params["page_token"] = args.str("page_token");
    Json resp = _get(c, "/api/policies", params);
    // Warns only on a literal false; a reply that does not mention the engine brings no warning.
    // The note appears with --json too.
    if (member(resp, "engine") == Json(false)) {
      note("warning: the Cedar engine is not installed; governed resources will be denied");
    }
    Json items = _list(resp, "policies");
    Table t{{"POLICY", "ENABLED", "ABOUT"}};
    for (const auto& p : items) {
      const Json& about = member(p, "about");
      // _cell runs before the cut, so the limit of 48 applies to the text as it will be shown. A
      // policy without `about` gets an empty cell instead of "-".
      t.push_back({_cell(member(p, "name")), _enabled(p),
                   about.is_null() ? "" : _first_chars(_cell(about), 48)});
    }
    _emit(args, resp, t);
    _page_note(args, resp, items.size());
    return EXIT_OK;
  });
}

int cmd_policy_get(Args& args) {
  std::string name = args.str("name");
  std::string fields = args.str("fields");
  // Worded once, because both lookups below can end in it: an empty list in one, a 404 in the
  // other.
  std::string missing = "no such policy '" + name + "'";
  return _session(args, [&](support::HttpClient& c) {
    Json policy;
    // Compares the name with the reserved words exactly, case included; any other name takes the
    // direct path.
    bool shadowed = std::find(_SHADOWED_POLICY_NAMES.begin(), _SHADOWED_POLICY_NAMES.end(), name) !=
                    _SHADOWED_POLICY_NAMES.end();
    if (shadowed) {
      // "/api/policies/system" is the bindings list, not a policy of that name.
      Json resp =
          _get(c, "/api/policies", {{"filter", "name = \"" + name + "\""}, {"read_mask", fields}});
      Json items = _list(resp, "policies");
      // Must come before items.front(), which needs at least one element. The name goes into the
      // filter above without escaping, which works because this branch is reached only for the
      // three fixed names, and none of them contains a quote.
      if (items.empty()) throw CliError(missing);
      policy = items.front();
    } else {
      std::string path = "/api/policies/" + q(name);
      // Uses _send instead of _get so that a 404 can be worded as a missing policy; the other
      // statuses go on to _checked.
      auto resp = _send(c, "GET", path, {{"read_mask", fields}});
      if (resp.status == 404) throw CliError(missing);
      policy = _checked(resp, path);
    }
    Table t{{"FIELD", "VALUE"}};
    // A payload that is not an object leaves the header alone, which prints as "(nothing to
    // show)".
    if (policy.is_object()) {
      for (auto it = policy.begin(); it != policy.end(); ++it) {
        // Strings are shown without quotes and everything else as compact JSON, so a null field
        // reads "null" here and not "-" as in the other tables.
        std::string v = it.value().is_string() ? it.value().get<std::string>()
                                               : support::json_compact(it.value());
        t.push_back({safe_text(it.key(), false), safe_text(v, false)});
      }
    }
    _emit(args, policy, t);
    return EXIT_OK;
  });
}

int cmd_network(Args& args) {
  return _session(args, [&](support::HttpClient& c) {
    // Covers the last 7 days unless --days says otherwise; the number goes to the server as given.
    Json resp = _get(c, "/api/network", {{"days", args.integer("days", 7)}});
    Table t{{"FROM", "TO", "CALLS", "TOKENS"}};
    for (const auto& e : _list(resp, "edges")) {
      t.push_back({_cell(member(e, "from")), _cell(member(e, "to")), _cell(member(e, "calls")),
                   _cell(member(e, "tokens"))});
    }
    _emit(args, resp, t);
    return EXIT_OK;
  });
}

int cmd_trigger_fire(Args& args) {
  // The token in the path is the endpoint's only credential: no sign-in, none sent. It is
  // a secret too, so no message names the path.
  auto conn = _http(args);
  // "token" is the TOKEN argument here, not the root's --token: both share the name, and collect()
  // stores the verb's value after the root's.
  auto resp = _send(*conn, "POST", "/api/hook/" + q(args.str("token")), Json::object(),
                    Json{{"message", args.str("message")}});
  if (resp.status == 404) throw CliError("unknown or disabled trigger");
  // Error statuses are worded here instead of in _checked, with the server's detail appended when
  // there is one. A 404 has already been handled above.
  if (resp.status >= 400) {
    std::string detail = _detail(resp);
    throw CliError("trigger fire failed (" + std::to_string(resp.status) + ")" +
                   (detail.empty() ? "" : ": " + detail));
  }
  // _checked gets the path without the token, so whatever it reports cannot show the secret.
  Json body = _checked(resp, "/api/hook");
  if (args.flag("json")) {
    _emit(args, body);
    return EXIT_OK;
  }
  print(safe_text(_text(member(body, "reply"))) + "\n");
  // The reply is printed first and `skipped` then decides between status 0 and 2; with --json the
  // command has already returned 0.
  return truthy(member(body, "skipped")) ? EXIT_PENDING : EXIT_OK;
}

}  // namespace

void add_agents(Verbs& v) { v.verb("agents", cmd_agents, "list agents and their bindings"); }

void add_ask(Verbs& v) {
  CLI::App* c = v.verb("ask", cmd_ask, "run one agent and print its reply");
  // The positional names are kept in lower case, so cmd_ask reads them as "agent" and "message".
  v.positional(c, "AGENT", "");
  v.positional(c, "MESSAGE", "");
}

void add_usage(Verbs& v) {
  CLI::App* c = v.verb("usage", cmd_usage, "tokens and spend");
  v.opt(c, "--days", "", Kind::Int, 7);
}

void add_policies(Verbs& v) {
  CLI::App* c = v.verb("policies", cmd_policies, "Cedar policies");
  // Optional and without a fallback: when it is left out, cmd_policies lists the Cedar policies.
  // The accepted words are the ones _SYSTEM_LISTS knows, so a typo stops at the parser.
  v.positional(c, "WHICH",
               "the role bindings (system) or the roles (action-groups) instead of the Cedar "
               "policies",
               false)
      ->check(CLI::IsMember({"system", "action-groups"}));
  v.opt(c, "--filter", "AIP-160 filter, e.g. 'scope.effect = forbid AND tags.env = prod'",
        Kind::Str, "");
  v.opt(c, "--order-by", "name, display_name, created_at or updated_at; asc or desc", Kind::Str,
        "");
  // Has no fallback, so the request carries no page size unless one is given.
  v.opt(c, "--page-size", "1-100 (system lists: up to 1000, default 50); default every match",
        Kind::Int);
  v.opt(c, "--page-token", "the next page, from the previous one", Kind::Str, "");
}

void add_policy_get(Verbs& v, CLI::App* policy) {
  CLI::App* c = v.verb("get", cmd_policy_get, "show one policy", policy);
  v.positional(c, "NAME", "");
  v.opt(c, "--fields", "comma-separated fields to return (the name always is)", Kind::Str, "");
}

void add_network(Verbs& v) {
  CLI::App* c = v.verb("network", cmd_network, "which agent calls which provider");
  v.opt(c, "--days", "", Kind::Int, 7);
}

void add_trigger_fire(Verbs& v, CLI::App* trigger) {
  CLI::App* c = v.verb("fire", cmd_trigger_fire, "post a message to a trigger", trigger);
  // Required, so a value is present whenever cmd_trigger_fire builds its path from it.
  v.positional(c, "TOKEN", "");
  v.positional(c, "MESSAGE", "");
}

}  // namespace zarn::cli::qorv
