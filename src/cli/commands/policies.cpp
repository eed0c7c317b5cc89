// `zarn policies`: Cedar access policies. The client never writes Cedar: it
// sends template links and builder specs, and asks the server what each policy
// would change before writing it.
#include <fmt/format.h>

#include <optional>

#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/gitops.hpp"
#include "cli/json_text.hpp"
#include "cli/registry.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"
#include "support/yaml.hpp"

namespace zarn::cli {
namespace {

// --template → the server's template key, and the effect it implies for the
// agent's own calls.
struct Template {
  // The spelling accepted after --template. "readonly" and "read_only" are two rows with one key,
  // so requests and messages show read_only for both. Keep these in step with the choices listed
  // in register_policies.
  const char* flag;
  // Goes into the template link and the default description, and is compared with "full" to decide
  // on a model policy.
  const char* key;
  // Used only for the drafts that --agent-tools adds; the policy for people is a permit whichever
  // template is chosen.
  const char* agent_effect;
};
const Template POLICY_TEMPLATES[] = {
    {"readonly", "read_only", "forbid"},  {"read_only", "read_only", "forbid"},
    {"sandboxed", "sandboxed", "forbid"}, {"standard", "standard", "permit"},
    {"full", "full", "permit"},
};

// "any" (or nothing) is anyone: no principal. Otherwise kind:id.
std::optional<Json> _principal(const std::string& given) {
  std::string text = trimmed(given);
  if (text.empty() || text == "any") return std::nullopt;
  // Only the first colon splits, so "user:a:b" has the id "a:b". The kind is neither trimmed nor
  // lower-cased: "User:a" and "user :a" are refused.
  size_t colon = text.find(':');
  std::string kind = colon == std::string::npos ? text : text.substr(0, colon);
  std::string id = colon == std::string::npos ? "" : trimmed(text.substr(colon + 1));
  // A kind without a colon, such as "group", leaves the id empty and fails here too.
  if ((kind != "user" && kind != "group" && kind != "role") || id.empty()) {
    throw CliError("--principal '" + given + "': use any, user:NAME, group:NAME or role:NAME",
                   EXIT_INVALID);
  }
  return Json{{"kind", kind}, {"id", id}};
}

// Turns a server or provider name into part of a policy name: ASCII letters in lower case, digits
// and dashes, at most 40 long and never empty. A run of other characters becomes one dash and the
// outer dashes go, so "My Server_2!" gives "my-server-2".
std::string _slug(const std::string& text) {
  std::string out;
  bool run = false;
  for (unsigned char c : text) {
    char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-';
    if (keep) {
      out += l;
      // A kept character ends the run, and a typed dash counts as kept. So "a - b" becomes
      // "a---b": one dash for each space and the original between them.
      run = false;
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a character already replaced
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // For "-ab-" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. Text
  // made only of dashes becomes empty.
  out = b == std::string::npos ? "" : out.substr(b, out.find_last_not_of('-') - b + 1);
  // Only ASCII is left by now, so cutting by bytes cannot split a character.
  out = out.substr(0, 40);
  return out.empty() ? "x" : out;
}

// One policy planned by create, carried from building through the analysis to the request that
// writes it.
struct Draft {
  std::string name;
  std::string side;  // "people" or "agent"
  // What is posted to /api/policies. The reason is added to a copy just before sending, so a dry
  // run shows the body without it.
  Json body;
  // What the server is asked to analyse, and the source of the table row. It needs resource.id,
  // and agent drafts need actions and effect as well.
  Json spec;
};

// Names of the tool servers in an agent's runtime config: a list of names or
// of maps with a name, or a map keyed by name.
std::vector<std::string> _tool_servers(const Json& runtime) {
  const Json& servers = member(member(runtime, "config"), "mcp_servers");
  std::vector<std::string> out;
  // In the map form the keys are the names and the values are not looked at.
  if (servers.is_object()) {
    for (auto it = servers.begin(); it != servers.end(); ++it) out.push_back(it.key());
  } else if (servers.is_array()) {
    for (const auto& s : servers) {
      // A list may mix both forms; an entry that gives no name is left out.
      std::string name = s.is_object() ? scalar_text(member(s, "name")) : scalar_text(s);
      if (!name.empty()) out.push_back(name);
    }
  }
  return out;
}

// Builds a policy on what the agent itself may do, so the agent is the principal and the server or
// provider is the resource. The same spec goes into the body and the draft, so what is analysed is
// what gets posted.
Draft _agent_draft(const std::string& name, const std::string& agent, const std::string& effect,
                   const std::string& action, const std::string& resource,
                   const std::string& about) {
  Json spec = Json::object();
  spec["effect"] = effect;
  spec["principal"] = Json{{"kind", "agent"}, {"id", agent}};
  spec["actions"] = Json::array({action});
  spec["resource"] = Json{{"id", resource}};
  Json body = Json::object();
  body["name"] = name;
  body["spec"] = spec;
  body["about"] = about;
  return {name, "agent", body, spec};
}

// The analysis of one draft: {} when the server could not or would not give it.
Json _impact(Session& s, const Draft& d) {
  // Must stay outside the try block: the handler below would turn its CliError into an empty
  // analysis.
  s.authed();  // a missing credential still fails the command
  try {
    Req req;
    req.body = Json{{"draft", {{"name", d.name}, {"spec", d.spec}}}};
    auto resp = s.request_raw("POST", "/api/policies/analyze", req);
    Json body;
    // Only a 200 with a JSON object counts as an analysis. A refusal or a proxy's HTML page gives
    // {}, which create shows as "not analysed".
    if (resp.status != 200 || resp.body.empty() || !support::try_parse_json(resp.body, body) ||
        !body.is_object()) {
      return Json::object();
    }
    return body;
  } catch (const CliError&) {
    return Json::object();
  }
}

// Sums that stay integers when every part is one.
struct Sum {
  // Exact total of the whole parts. It keeps its value when the sum turns decimal, and text() then
  // adds it to f.
  int64_t i = 0;
  // Total of the parts that i could not take: fractions, and whole numbers that would not fit.
  double f = 0;
  bool is_float = false;
  void add(const Json& v) {
    // A missing or non-numeric count adds nothing.
    if (!v.is_number()) return;
    int64_t n = 0;
    // An unsigned value above INT64_MAX would change its value in the cast below, so it is treated
    // as a decimal instead.
    bool whole = v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : v.is_number_integer();
    if (whole)
      n = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
    // Past 64 bits the sum goes on as a decimal number rather than wrap.
    int64_t sum = 0;
    // The builtin returns true on overflow. As the result goes to a separate variable, i is still
    // intact and only the new value moves to f.
    if (whole && !__builtin_add_overflow(i, n, &sum)) {
      i = sum;
      return;
    }
    is_float = true;
    f += v.get<double>();
  }
  std::string text() const {
    // Adding 2, 0.5 and 3 leaves i at 5 and f at 0.5, so the text is 5.5. With whole parts alone
    // it is the plain integer.
    return is_float ? support::float_repr(f + static_cast<double>(i)) : std::to_string(i);
  }
};

bool _nonzero(const Json& v) { return v.is_number() && v.get<double>() != 0; }

// Words for messages: a group principal with id ops reads "group ops", and no principal reads
// "anyone".
std::string _who(const std::optional<Json>& principal) {
  return principal ? scalar_text((*principal)["kind"]) + " " + scalar_text((*principal)["id"])
                   : "anyone";
}

// ---- list, get ---------------------------------------------------------------------

int cmd_policies_list(Args& args) {
  return _run(args, [&](Session& s) {
    Req req;
    req.params = Json{{"filter", args.str("filter")}};
    Outlined answer;
    s.get_outlined("/api/policies", answer, req);
    std::string fmt = _fmt(args);
    // The payload is the answer's policy list alone, each read when it is written.
    std::vector<support::JsonMember> payload(1);
    payload[0].key = "policies";
    payload[0].container = '[';
    Table rows({"name", "state", "mode", "about"});
    payload[0].entries = answer.take_elements("policies");
    // The entries are parsed only for a tabular format; JSON and YAML go out without this step.
    if (tabular(fmt)) {
      rows.reserve(payload[0].entries.size());
      for (const auto& e : payload[0].entries) {
        // One policy at a time is parsed and dropped at the end of its turn, so the list is never
        // held in parsed form as a whole.
        const Json p = support::parse_json(e.text);
        std::string word = true_or_absent(p, "enabled") ? "enabled" : "disabled";
        std::string mode = scalar_text(member(p, "mode"));
        // A policy that names no mode is shown as enforce. The description is limited to 60
        // characters to keep the table narrow.
        rows.add({member(p, "name"), painted(state(word)), mode.empty() ? "enforce" : mode,
                  cut_chars(scalar_text(member(p, "about")), 60)});
      }
    }
    emit(fmt, payload, rows);
    return EXIT_OK;
  });
}

int cmd_policies_get(Args& args) {
  std::string name = args.str("name");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = "no such policy '" + name + "'";
    emit(_fmt(args), s.get("/api/policies/" + q(name), req));
    return EXIT_OK;
  });
}

// ---- apply -------------------------------------------------------------------------

std::vector<gitops::Document> _policy_documents(const std::string& file, const std::string& text) {
  std::vector<Json> docs;
  try {
    // The whole text is parsed before a document is used, so a syntax error in the last one
    // refuses the entire file.
    docs = support::yaml_load_all(text);
  } catch (const support::YamlError& e) {
    throw CliError(file + ": not valid YAML: " + e.what(), EXIT_ERROR);
  }
  std::vector<gitops::Document> out;
  for (auto& d : docs) {
    // An empty document, such as one left by a trailing separator, is null and is passed over
    // without an error.
    if (!d.is_object()) continue;
    // A document of this kind is kept as written and needs only a name. Every other mapping goes
    // through the short form below, even one with a different kind.
    if (member(d, "kind") == Json("Policy")) {
      gitops::Document doc{d, file};
      if (doc.name().empty()) throw CliError(file + ": metadata.name is required", EXIT_ERROR);
      out.push_back(std::move(doc));
      continue;
    }
    const Json& named = member(d, "name");
    std::string name = named.is_boolean() ? "" : scalar_text(named);  // "off" is no name
    if (name.empty()) {
      throw CliError(file + ": expected kind: Policy documents or a mapping with `name` and `body`",
                     EXIT_INVALID);
    }
    Json spec = Json::object();
    // In the short form everything except the name moves under spec: a mapping with name a and
    // body x becomes the Policy a with the spec {body: x}.
    for (auto it = d.begin(); it != d.end(); ++it)
      if (it.key() != "name") spec[it.key()] = it.value();
    out.push_back({gitops::doc("Policy", name, spec), file});
  }
  return out;
}

int cmd_policies_apply(Args& args) {
  const std::string file = args.str("file");
  std::string text;
  if (file == "-") {
    try {
      // Stdin has the same size limit as a file.
      text = support::term::read_all_stdin(gitops::MAX_FILE_BYTES);
    } catch (const support::Interrupted&) {
      // Keep this handler ahead of the general one, so that an interrupt keeps its own type and is
      // not reported as unreadable input.
      throw;
    } catch (const std::runtime_error& e) {
      throw CliError("-: " + std::string(e.what()), EXIT_INVALID);
    }
  } else {
    std::string reason;
    auto read = gitops::read_text(file, gitops::MAX_FILE_BYTES, reason);
    // The empty result signals failure, and reason then holds the explanation.
    if (!read) throw CliError(file + ": " + reason, EXIT_INVALID);
    text = std::move(*read);
  }
  std::vector<gitops::Document> docs = _policy_documents(file, text);
  // Runs before a session is opened, so a document that fails the check stops the command with
  // nothing applied.
  gitops::check_specs(docs);
  const bool dry = args.flag("dry_run");
  const std::string reason = args.str("reason");
  return _run(args, [&](Session& s) {
    return gitops::_report_apply(args, gitops::apply(s, docs, dry, reason));
  });
}

// ---- create ------------------------------------------------------------------------

int cmd_policies_create(Args& args) {
  const std::string name = args.str("name");
  const std::string agent = args.str("agent");
  const std::string tflag = args.str("template");
  const Template* tpl = nullptr;
  for (const auto& t : POLICY_TEMPLATES)
    if (tflag == t.flag) tpl = &t;
  // The parser already limits the choices, but tpl is dereferenced next, so the check also guards
  // a name that is in the parser's list and not in the table.
  if (!tpl) throw CliError("--template '" + tflag + "': unknown template", EXIT_INVALID);
  const std::string key = tpl->key;
  const std::string effect = tpl->agent_effect;
  // Parsed before _run, so a malformed principal fails without a request.
  const std::optional<Json> principal = _principal(args.str("principal", "any"));
  const bool agent_tools = args.flag("agent_tools");
  const bool dry = args.flag("dry_run");
  const std::string who = _who(principal);

  return _run(args, [&](Session& s) {
    std::vector<Draft> drafts;
    {
      Json link = Json::object();
      link["template"] = key;
      link["resource"] = Json{{"kind", "agent"}, {"id", agent}};
      // For anyone the link has no principal at all, while the spec below spells it out as kind
      // "any" with an empty id.
      if (principal) link["principal"] = *principal;
      std::string about = args.str("about");
      // A default reads like "read_only access to helper for group ops".
      if (about.empty()) about = key + " access to " + agent + " for " + who;
      Json body = Json::object();
      body["name"] = name;
      body["template_link"] = link;
      body["about"] = about;
      Json spec = Json::object();
      // A template link always grants to people. Even sandboxed is a permit here, though its
      // effect on the agent's own calls is forbid.
      spec["effect"] = "permit";
      spec["template"] = key;
      spec["principal"] = principal ? *principal : Json{{"kind", "any"}, {"id", ""}};
      spec["resource"] = Json{{"kind", "agent"}, {"id", agent}};
      spec["conditions"] = Json::array();
      drafts.push_back({name, "people", body, spec});
    }
    if (agent_tools) {
      Req req;
      req.not_found = "no such agent '" + agent + "'";
      Json runtime = s.get("/api/agents/" + q(agent) + "/runtime", req);
      std::vector<std::string> servers = _tool_servers(runtime);
      // Not an error: the policy for people is still created.
      if (servers.empty()) note(agent + " has no MCP server attached — no tool policy to write");
      const std::string verb = effect == "permit" ? "may" : "may not";
      for (const auto& server : servers) {
        // One policy for each server: with the name helper-std, the server "File Store" gives
        // helper-std-tools-file-store.
        drafts.push_back(
            _agent_draft(name + "-tools-" + _slug(server), agent, effect, "call_tool", server,
                         fmt::format("{} {} call {}'s tools ({})", agent, verb, server, key)));
      }
      // Only the full template covers model calls, and the provider is looked up in the agent list
      // under effective.provider.
      if (key == "full") {
        Json list = s.get("/api/agents");
        std::string provider;
        const Json& agents = member(list, "agents");
        if (agents.is_array()) {
          for (const auto& a : agents) {
            if (member(a, "key") == Json(agent)) {
              provider = scalar_text(member(member(a, "effective"), "provider"));
              break;
            }
          }
        }
        // If the agent is not in the list, has no provider, or has "global" as its provider, no
        // model policy is drafted.
        if (!provider.empty() && provider != "global") {
          drafts.push_back(_agent_draft(name + "-model-" + _slug(provider), agent, effect,
                                        "call_model", provider,
                                        agent + " may call LLM provider " + provider + " (full)"));
        }
      }
    }

    std::vector<std::string> warnings;
    std::vector<Row> rows;
    for (const auto& d : drafts) {
      // Each draft is analysed by itself, in a request of its own, so the figures do not show the
      // drafts' combined effect.
      Json impact = _impact(s, d);
      const bool agent_side = d.side == "agent";
      std::string impact_text;
      // May refer into impact, which has to live as long as diff is in use.
      const Json& diff = member(impact, "diff");
      // Three outcomes are kept apart: no analysis, an analysis with the diff withheld, and a diff
      // to count. The first two warn only for agent drafts, where the unknown could be a loss for
      // other agents.
      if (impact.empty()) {
        impact_text = "not analysed";
        if (agent_side) {
          warnings.push_back(d.name +
                             ": the server could not analyse it, so whether it takes a server "
                             "from another agent is unknown");
        }
      } else if (!impact.contains("diff")) {
        impact_text = "who gains and loses is withheld (needs access.read)";
        if (agent_side) warnings.push_back(d.name + ": " + impact_text);
      } else {
        Sum gained, lost;
        if (diff.is_array())
          for (const auto& r : diff)
            gained.add(member(r, "gained_count")), lost.add(member(r, "lost_count"));
        // Rows gaining 3 and 2 and losing 0 and 1 read "+5 / -1 permissions".
        impact_text = "+" + gained.text() + " / -" + lost.text() + " permissions";
      }
      // Checked for both sides, and apart from the diff, so a withheld diff does not hide a
      // lockout.
      if (member(impact, "lockout") == Json(true))
        warnings.push_back(d.name + ": leaves an agent no owner may configure or contain");
      if (agent_side && diff.is_array()) {
        for (const auto& r : diff) {
          const Json& p = member(r, "principal");
          // The agent named on the command line is skipped, since bounding it is the purpose of
          // the policy. Other principals that lose something get a warning.
          bool self = member(p, "kind") == Json("Agent") && member(p, "id") == Json(agent);
          if (self || !_nonzero(member(r, "lost_count"))) continue;
          // The list may stay empty when the server gives only a count; the warning then shows the
          // number with nothing after the colon.
          std::vector<std::string> items;
          const Json& lost = member(r, "lost");
          if (lost.is_array()) {
            for (const auto& l : lost) {
              const Json& res = member(l, "resource");
              items.push_back(scalar_text(member(l, "action")) + " " +
                              scalar_text(member(res, "type")) + " " +
                              scalar_text(member(res, "id")));
            }
          }
          warnings.push_back(d.name + ": " + scalar_text(member(p, "kind")) + " " +
                             scalar_text(member(p, "id")) + " loses " +
                             scalar_text(member(r, "lost_count")) + ": " + join(items, ", "));
        }
      }
      // A row for people shows the template key and permit; an agent row takes its actions and
      // effect from the spec.
      std::string actions = key;
      std::string row_effect = "permit";
      if (agent_side) {
        std::vector<std::string> acts;
        for (const auto& a : d.spec["actions"]) acts.push_back(scalar_text(a));
        actions = join(acts, ",");
        row_effect = scalar_text(d.spec["effect"]);
      }
      rows.push_back({d.name, d.side, row_effect, actions, d.spec["resource"]["id"], impact_text});
    }
    // Printed before the refusal below, so the reasons are on screen when the command stops.
    for (const auto& w : warnings) note_own(paint("! " + safe_text(w, false), "yellow"));

    const std::vector<std::string> header = {"policy",  "for",      "effect",
                                             "actions", "resource", "impact"};
    const std::string fmt = _fmt(args);
    // A single warning stops the creation unless --yes is given. A dry run passes, because it
    // writes nothing.
    if (!warnings.empty() && !args.flag("yes") && !dry) {
      throw CliError(
          "not created — review the impact above, then pass --yes to create the policies anyway",
          EXIT_INVALID);
    }
    if (dry) {
      Json bodies = Json::array();
      for (const auto& d : drafts) bodies.push_back(d.body);
      Json payload{{"dry_run", true}, {"policies", bodies}, {"warnings", warnings}};
      if (fmt == "json" || fmt == "yaml")
        emit(fmt, payload);
      else
        emit(fmt, payload, header, rows);
      // A dry run ends as pending even without warnings, since the policies shown do not exist
      // yet.
      return EXIT_PENDING;
    }

    Json created = Json::array();
    std::vector<std::string> done;
    // Posted in the order drafted: the policy for people, then the tool policies, then the model
    // policy. The first failure ends the loop.
    for (const auto& d : drafts) {
      Json body = d.body;
      // Set on a copy, so the draft stays as it was analysed.
      body["reason"] = args.str("reason");
      try {
        created.push_back(s.post("/api/policies", body));
      } catch (const CliError&) {
        // Nothing is rolled back: say what is already there.
        if (!done.empty()) {
          note("Created before the failure, and still in place: " + join(done, ", ") + ".");
        }
        // A bare throw passes on the original error with its message and exit status.
        throw;
      }
      // Recorded only after the post returned, so the note above never names the policy that
      // failed.
      done.push_back(d.name);
    }
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, Json{{"policies", created}, {"warnings", warnings}});
      return EXIT_OK;
    }
    // The rows were built before creation, so the impact column is the forecast and not a new
    // measurement.
    emit(fmt, created, header, rows);
    // The notes from here on go with the table; the JSON and YAML branch has already returned.
    note(who + " now has " + key + " access to " + agent + "; " + agent +
         " is governed from here on — people without a permit lose what their roles gave them.");
    if (agent_tools) {
      note(agent + "'s own tool calls: " +
           (effect == "forbid" ? "refused on its attached servers"
                               : "permitted on its attached servers") +
           ". Those servers are governed for every agent now.");
    } else {
      note(agent +
           "'s own tool and model calls are unchanged (a template is what people may do "
           "with it); --agent-tools bounds them too.");
    }
    return EXIT_OK;
  });
}

}  // namespace

void register_policies(Parser& p) {
  CLI::App* g = p.group("policies", "Cedar access policies");

  CLI::App* list = p.cmd(g, "list", cmd_policies_list, "list the policies");
  p.opt(list, "--filter", "AIP-160 filter", Kind::Str, "");

  CLI::App* get = p.cmd(g, "get", cmd_policies_get, "show one policy");
  p.positional(get, "name", "the policy's name");

  CLI::App* create = p.cmd(g, "create", cmd_policies_create,
                           "create policies from a built-in template, after an impact analysis",
                           "Create a policy from a server template: readonly/read_only (read the "
                           "agent), sandboxed (read and run it), standard (run and reconfigure "
                           "it), full (everything, the kill switch too).");
  p.positional(create, "name", "policy name (lowercase letters, digits and -)");
  p.opt(create, "--agent", "the agent the policy is about")->required();
  // These names must all be in POLICY_TEMPLATES, or a value accepted here ends as "unknown
  // template".
  Parser::choices(p.opt(create, "--template", "the built-in template")->required(),
                  {"full", "read_only", "readonly", "sandboxed", "standard"});
  // The default is the word that _principal turns into no principal, so leaving the option out
  // means anyone.
  p.opt(create, "--principal", "any (default), user:NAME, group:NAME or role:NAME", Kind::Str,
        "any");
  p.flag(create, "--agent-tools", "also bound the agent's own tool (and, for full, model) calls");
  p.opt(create, "--about", "what the policy is for", Kind::Str, "");
  p.flag(create, "--dry-run", "show the policies and their impact");
  p.opt(create, "--reason", "why, for changes that weaken a control", Kind::Str, "");
  // Has an effect only when the analysis gave a warning; without one the policies are created
  // either way.
  p.flag(create, "-y,--yes", "create even where the analysis warns");

  CLI::App* apply = p.cmd(g, "apply", cmd_policies_apply, "apply policy files, with a diff");
  // Required even for stdin, which is asked for with "-".
  p.opt(apply, "-f,--file", "policy YAML; - for stdin")->required();
  p.flag(apply, "--dry-run", "show the diff, change nothing");
  p.opt(apply, "--reason", "why, for changes that weaken a control", Kind::Str, "");
}

}  // namespace zarn::cli
