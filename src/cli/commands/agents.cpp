// The agents group: list, show, create, re-bind, delete, pause/resume, one chat
// message, and the eval gate.
#include "cli/commands/agents.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"
#include "support/clock.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// Turns agent commands into HTTP calls on a Session, and the answers into output and an exit code.
// A handler reads its Args and does its network work inside a lambda given to _run, which ends in
// an exit code or a CliError. Where the format is not a table, the answer goes to emit as data;
// the table format gets rows or short notes. register_agents ties the handlers to the parser, and
// they read options by the names declared there. The eval command chains the most steps: choose a
// dataset, start a run, poll its job in wait_eval_job, then judge the result.
const std::vector<std::string> AGENT_HEADER = {"id", "name", "stage", "llm", "provider", "model"};

// Cells follow the order of AGENT_HEADER, so a column added to one must be added to the other at
// the same place.
Row _agent_row(const Json& a) {
  const Json& eff = member(a, "effective");
  bool llm = truthy(member(a, "llm"));
  // The effective provider wins. Without one, an agent with a truthy llm shows "global" and any
  // other shows "-". So an agent with llm true and nothing under effective gives llm "yes",
  // provider "global", model "-".
  Json provider = !blank(member(eff, "provider")) ? member(eff, "provider")
                  : llm                           ? Json("global")
                                                  : Json("-");
  Json model = !blank(member(eff, "model")) ? member(eff, "model") : Json("-");
  // Only an absent stage becomes "-"; one that is present is shown as it came, null included. The
  // contains test comes first because subscripting a const object needs the key to exist.
  Json stage = a.is_object() && a.contains("stage") ? a["stage"] : Json("-");
  return {member(a, "key"), member(a, "label"), stage, llm ? "yes" : "no", provider, model};
}

// Has two ways to read the same answer: tabular formats build rows while the list streams in,
// other formats keep the answer as text and pass its entries on. The stage filter is applied here
// in both; it is not sent to the server.
int cmd_agents_list(Args& args) {
  return _run(args, [&](Session& s) {
    std::string stage = args.str("stage");
    std::string fmt = _fmt(args);
    Outlined answer;
    Table table(AGENT_HEADER);
    const Json wanted(stage);
    if (tabular(fmt)) {
      // Each agent becomes its row as it arrives: the answer is never held whole.
      auto add = [&](Json& a) {
        // An empty stage means no filter. Otherwise the match is exact, and an agent without a
        // stage never matches. The row must be built before the value is released on the next
        // line, so callers may not use an agent after handing it to add.
        if (stage.empty() || member(a, "stage") == wanted) table.add(_agent_row(a));
        support::free_json(a);
      };
      // If the reading starts over, the rows gathered so far are dropped; without that, agents
      // already read would be listed twice.
      s.get_streamed("/api/agents", "agents", answer, {}, add, [&] { table.clear(); });
      // A streamed list is left empty in the outline, so this loop adds no row twice; entries the
      // outline does hold pass through the same filter.
      for (const auto& e : answer.elements("agents")) {
        Json a = support::parse_json(e.text);
        add(a);
      }
      emit(fmt, std::vector<support::JsonMember>{}, table);
      return EXIT_OK;
    }
    s.get_outlined("/api/agents", answer);
    // The payload is the answer's agent list alone, each agent read only when
    // it is looked at or written: its entries moved, filtered in place, never copied.
    std::vector<support::JsonMember> payload(1);
    support::JsonMember& kept = payload[0];
    // Key and container are set by hand so that the payload is a list named "agents" even when the
    // answer has no such list and take_elements gives nothing.
    kept.key = "agents";
    kept.container = '[';
    // The outline views the text held by answer, so answer must stay alive until emit has written
    // these entries.
    std::vector<support::JsonEntry> agents = answer.take_elements("agents");
    if (!stage.empty()) {
      // Compacts in place: n is both the number kept so far and the next free slot, and it never
      // passes the entry being read. With four agents of which the second and fourth match, entry
      // 1 moves to slot 0, entry 3 moves to slot 1, and the resize cuts the list to 2.
      size_t n = 0;
      for (auto& e : agents) {
        Json a = support::parse_json(e.text);
        if (member(a, "stage") == wanted) {
          // An entry already in its slot is left alone, since moving an object onto itself may
          // lose its contents.
          if (&agents[n] != &e) agents[n] = std::move(e);
          ++n;
        }
        support::free_json(a);
      }
      agents.resize(n);
    }
    kept.entries = std::move(agents);
    emit(fmt, payload, table);
    return EXIT_OK;
  });
}

// Finds the agent by scanning the full list for its key, parsing one entry at a time and stopping
// at the first match, then adds the runtime from a second request.
int cmd_agents_get(Args& args) {
  std::string id = args.str("id");
  return _run(args, [&](Session& s) {
    Json agent;
    Outlined answer;
    s.get_outlined("/api/agents", answer);
    const Json wanted(id);
    for (const auto& e : answer.elements("agents")) {
      Json a = support::parse_json(e.text);
      if (member(a, "key") == wanted) {
        agent = std::move(a);
        break;
      }
    }
    // Without a match agent is still null, so the unknown id is reported here and the runtime
    // request is not made.
    if (!agent.is_object()) throw CliError("no such agent '" + id + "'", EXIT_NOT_FOUND);
    // The raw request leaves the status to this code, so a 403 or 404 does not end the command. q
    // encodes the id as one path segment: "a/b" is sent as "a%2Fb" and cannot select another
    // route.
    auto resp = s.request_raw("GET", "/api/agents/" + q(id) + "/runtime");
    Json runtime;
    // The runtime is extra detail: any refusal, or a body that is no JSON, leaves it out.
    if (resp.status == 200 && support::try_parse_json(resp.body, runtime)) {
      // A runtime that came with the list entry is replaced whole, not merged.
      agent.erase("runtime");
      agent["runtime"] = runtime;
    }
    emit(_fmt(args), agent);
    return EXIT_OK;
  });
}

// Text that cmd_agents_create prints after its success note, in table format only. The agent's id
// is also placed in the suggested command, so it must be the id finally given, not the one asked
// for.
std::string _new_agent_access(const std::string& agent) {
  return "Access: " + agent +
         " can already call the LLM provider it is bound to and the tools of every MCP server "
         "attached to it — Cedar governs a provider or server only once some policy names it. "
         "People reach " +
         agent + " through their roles until a policy names " + agent +
         "; then only what policies permit. Bind a template: zarn policies create NAME --agent " +
         agent +
         " --template readonly|sandboxed|standard|full --principal group:TEAM (add --agent-tools "
         "to also bound " +
         agent + "'s own tool calls).";
}

int cmd_agents_create(Args& args) {
  std::string name = args.str("name");
  std::string blueprint = args.str("from_blueprint");
  Json tags = Json::array();
  for (const auto& t : args.list("tag")) tags.push_back(t);
  Json body = {{"agent_id", name},
               {"provider", args.str("provider")},
               {"model", args.str("model")},
               {"tags", tags}};
  return _run(args, [&](Session& s) {
    std::string path = "/api/gateway/blueprints/" + q(blueprint) + "/install";
    Req req;
    req.body = body;
    // Sent raw so that a 404 can be answered with the blueprint keys that do exist. Other failures
    // are mapped by _checked below. If fetching the listing fails, that failure is reported in
    // place of the "no blueprint" message.
    auto resp = s.request_raw("POST", path, req);
    if (resp.status == 404) {
      Json listing = s.get("/api/gateway/blueprints");
      std::vector<std::string> keys;
      const Json& bps = member(listing, "blueprints");
      if (bps.is_array())
        for (const auto& b : bps) keys.push_back(py_text(member(b, "key")));
      throw CliError("no blueprint '" + blueprint +
                         "'; available: " + (keys.empty() ? std::string("none") : join(keys, ", ")),
                     EXIT_NOT_FOUND);
    }
    Json result = _checked(resp, path);
    std::string fmt = _fmt(args);
    if (fmt != "table") {
      emit(fmt, result);
      return EXIT_OK;
    }
    const Json& made = member(result, "agent");
    // The name is optional on the command line, so the id in the answer is preferred and the typed
    // name is used only when the answer carries none.
    std::string agent = blank(made) ? name : py_text(made);
    note("created agent " + agent + " from blueprint " + blueprint);
    note(_new_agent_access(agent));
    return EXIT_OK;
  });
}

// Builds a body holding only the settings that were given, so the rest are not mentioned to the
// server. The checks run before _run, so an empty update fails without a request.
int cmd_agents_update(Args& args) {
  std::string id = args.str("id");
  Json body = Json::object();
  auto text_opt = [&](const char* opt, const char* key) {
    // An option given as an empty string counts as not given. The numeric options below are tested
    // with has alone, so a value of 0 is still sent.
    if (args.has(opt) && !args.str(opt).empty()) body[key] = args.str(opt);
  };
  text_opt("provider", "provider");
  text_opt("model", "model");
  if (args.has("max_tokens")) body["max_tokens"] = args.integer("max_tokens");
  text_opt("effort", "effort");
  if (args.has("agent_timeout")) body["timeout"] = args.num("agent_timeout");
  text_opt("reason", "reason");
  // The parser makes the two flags exclude each other, so the order of these lines does not decide
  // the result.
  if (args.flag("enable")) body["enabled"] = true;
  if (args.flag("disable")) body["enabled"] = false;
  // A reason alone changes nothing: with only --reason the body has size 1 and is refused like an
  // empty one.
  if (body.empty() || (body.size() == 1 && body.contains("reason"))) {
    throw CliError(
        "nothing to update — pass --provider, --model, --max-tokens, --effort, --agent-timeout, "
        "--enable or --disable",
        EXIT_INVALID);
  }
  return _run(args, [&](Session& s) {
    Json answer = s.put("/api/agents/" + q(id), body);
    std::string fmt = _fmt(args);
    if (fmt != "table") {
      emit(fmt, answer);
      return EXIT_OK;
    }
    std::vector<std::string> parts;
    // The note repeats what was sent, not what the server answered. A body of model "m1" and
    // reason "cost" is reported as "model=m1".
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() == "reason") continue;
      parts.push_back(it.key() + "=" + py_text(it.value()));
    }
    note("updated " + id + ": " + join(parts, ", "));
    return EXIT_OK;
  });
}

int cmd_agents_delete(Args& args) {
  std::string id = args.str("id");
  bool dry = args.flag("dry_run");
  // Confirmation comes before _run, so nothing is sent while the question is open. A dry run skips
  // it.
  if (!dry) _confirm(args, "Delete agent " + id);
  return _run(args, [&](Session& s) {
    Req req;
    if (dry) req.params["dry_run"] = "true";
    if (args.flag("force")) req.params["force"] = "true";
    std::optional<Json> body;
    // Without a reason body stays unset, and del then sends no body at all.
    if (!args.str("reason").empty()) body = Json{{"reason", args.str("reason")}};
    req.not_found = "no such agent '" + id + "'";
    Json answer = s.del("/api/gateway/agents/" + q(id), body, req);
    std::string fmt = _fmt(args);
    if (fmt != "table") {
      emit(fmt, answer);
    } else if (dry) {
      // A dry run has no table of its own, so its answer is printed as YAML; "deleted" is noted
      // only after a real delete.
      emit("yaml", answer);
    } else {
      note("deleted " + id);
    }
    return EXIT_OK;
  });
}

// Shared by pause and resume: verb is the last path segment and word only completes the 404
// message, so pause posts to ".../stop" but speaks of "paused". The state shown comes from the
// answer, or is "?" when it has none.
int _lifecycle(Args& args, const std::string& verb, const std::string& word) {
  std::string id = args.str("id");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = "no managed agent '" + id + "' — only a managed agent is " + word;
    Json answer = s.post("/api/agents/" + q(id) + "/" + verb, Json::object(), req);
    const Json& lc = member(answer, "lifecycle");
    const Json& st = member(lc, "state");
    std::string shown = st.is_null() ? "?" : py_text(st);
    emit(_fmt(args), answer, {"agent", "state", "reason"},
         {{id, painted(state(safe_text(shown, false))), member(lc, "reason")}});
    return EXIT_OK;
  });
}

int cmd_agents_pause(Args& args) { return _lifecycle(args, "stop", "paused"); }
int cmd_agents_resume(Args& args) { return _lifecycle(args, "start", "resumed"); }

int cmd_agents_chat(Args& args) {
  std::string id = args.str("id");
  // Resolved before _run because "-" reads the message from standard input, which may wait for the
  // user.
  std::string message = _text_arg(args.str("message"));
  Json body = Json::object();
  if (!message.empty()) body["message"] = message;
  for (const char* k : {"session", "system", "ticket"})
    if (!args.str(k).empty()) body[k] = args.str(k);
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = "no such agent '" + id + "'";
    Json answer = s.post("/api/agents/" + q(id) + "/playground", body, req);
    // A filled "skipped" marks a declined turn, and its text is the reason shown. It also sets the
    // exit code, which is therefore the same in every output format.
    bool declined = truthy(member(answer, "skipped"));
    std::string fmt = _fmt(args);
    if (fmt != "table") {
      emit(fmt, answer);
    } else if (declined) {
      note_own(paint("no reply: " + safe_text(py_text(answer["skipped"]), false), "yellow"));
    } else {
      const Json& reply = member(answer, "reply");
      print(safe_text(reply.is_null() ? "" : py_text(reply)) + "\n");
      std::vector<std::string> meta;
      for (const char* k : {"provider", "model", "latency_ms"}) {
        const Json& v = member(answer, k);
        if (!blank(v)) meta.push_back(std::string(k) + "=" + py_text(v));
      }
      if (!meta.empty()) note_own(paint(safe_text(join(meta, " "), false), "dim"));
    }
    return declined ? EXIT_PENDING : EXIT_OK;
  });
}

// ---- eval -----------------------------------------------------------------------

std::string _find_dataset(Session& s, const std::string& id) {
  Json body = s.get("/api/evals/datasets");
  const Json& datasets = member(body, "datasets");
  std::vector<std::string> all, found;
  const std::set<std::string> own_names = {id, id + "-evals", id + "-eval"};
  if (datasets.is_array()) {
    for (const auto& d : datasets) {
      std::string name = py_text(member(d, "name"));
      all.push_back(name);
      const Json& dn = member(d, "name");
      // A dataset belongs to the agent by its agent field, by its origin's agent, or by name
      // alone. For id "bot" the names are "bot", "bot-evals" and "bot-eval"; if two of them exist,
      // the choice is refused as ambiguous.
      bool mine = member(d, "agent") == Json(id) ||
                  member(member(d, "origin"), "agent") == Json(id) ||
                  (dn.is_string() && own_names.count(dn.get<std::string>()));
      if (mine) found.push_back(name);
    }
  }
  if (found.size() == 1) return found.front();
  std::string which = found.empty() ? "no" : "more than one";
  throw CliError(which + " eval set for '" + id + "' — pass --dataset NAME (available: " +
                     (all.empty() ? std::string("none") : join(all, ", ")) + ")",
                 found.empty() ? EXIT_NOT_FOUND : EXIT_INVALID);
}

// One line of progress on a terminal's standard error, rewritten in place.
class Progress {
 public:
  explicit Progress(std::string run) : on_(support::term::stderr_tty()), run_(std::move(run)) {}
  // Clearing here wipes the line however the wait ends, also when a request or the sleep throws.
  ~Progress() { clear(); }
  void show(double elapsed) {
    if (!on_) return;
    static const char* FRAMES[] = {"|", "/", "-", "\\"};
    // Pending standard output is flushed first so that it appears before the progress line when
    // both streams share a terminal.
    std::fflush(stdout);
    std::string line = std::string("\r") + FRAMES[tick_++ % 4] + " eval run " +
                       safe_text(run_, false) + " running… " +
                       std::to_string(static_cast<long long>(elapsed)) + "s";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    // shown_ makes clear harmless to repeat, which wait_eval_job relies on: it clears before
    // throwing and the destructor clears again. Off a terminal shown_ is never set, so no escape
    // sequence is written.
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  unsigned tick_ = 0;
  std::string run_;
};

// The job only tells when the run is over; the verdict comes from the run, fetched again
// afterwards. The exit code follows that verdict in every output format.
int cmd_agents_eval(Args& args) {
  std::string id = args.str("id");
  double wait = args.num("wait", 1800);
  return _run(args, [&](Session& s) {
    std::string dataset = args.str("dataset");
    if (dataset.empty()) dataset = _find_dataset(s, id);
    Json started =
        s.post("/api/evals/runs",
               Json{{"dataset", dataset}, {"agent", id}, {"baseline", args.str("baseline")}});
    std::string run = id_text(member(member(started, "run"), "id"));
    std::string job_id = id_text(member(member(started, "job"), "id"));
    Json job = wait_eval_job(s, job_id, run, wait);
    Json result = s.get("/api/evals/runs/" + q(run));

    const Json& cmp = member(result, "comparison");
    const Json& cmp_passed = member(cmp, "passed");
    bool completed = member(result, "status") == Json("completed");
    // A run passes when it completed, its own passed is not false, and the comparison's passed is
    // absent or true. A completed run with no verdict and no comparison passes; one whose
    // comparison says false fails even if its own passed is true.
    bool passed = completed && member(result, "passed") != Json(false) &&
                  (cmp_passed.is_null() || cmp_passed == Json(true));

    std::string fmt = _fmt(args);
    if (fmt != "table") {
      emit(fmt, result);
      return passed ? EXIT_OK : EXIT_ERROR;
    }
    std::vector<Row> rows;
    const Json& metrics = member(result, "metrics");
    const Json& deltas = member(cmp, "metrics");
    if (metrics.is_object()) {
      for (auto it = metrics.begin(); it != metrics.end(); ++it) {
        // passed_items gets no row, and neither does an entry that is not an object, since the
        // cells are read from its members.
        if (it.key() == "passed_items" || !it.value().is_object()) continue;
        const Json& m = it.value();
        const Json& d = member(deltas, it.key());
        const Json& base = member(d, "baseline");
        // "pass" here only means that the metric is not marked as regressed, so a table of passes
        // can still end in FAIL. A metric without a baseline shows "-" in that column.
        rows.push_back({it.key(), fixed(member(m, "value"), 3), member(m, "n"),
                        base.is_null() ? Json("-") : Json(fixed(base, 3)),
                        truthy(member(d, "regressed")) ? painted(paint("regressed", "red"))
                                                       : painted(paint("pass", "green"))});
      }
    }
    emit(fmt, result, {"metric", "value", "n", "baseline", "result"}, rows);
    std::string line = id + " on " + dataset + " (run " + run +
                       "): " + (passed ? paint("PASS", "green") : paint("FAIL", "red"));
    if (!completed) {
      // The run's own error is preferred; the job's is the fallback, which is why the job returned
      // by the wait is kept.
      const Json& err = first_filled(result, {"error"});
      const Json& why = blank(err) ? member(job, "error") : err;
      line += " — run " + py_text(member(result, "status")) + ": " +
              (blank(why) ? std::string() : py_text(why));
    }
    print("\n" + safe_text(line, false) + "\n");
    return passed ? EXIT_OK : EXIT_ERROR;
  });
}

}  // namespace

// Polls about once a second and returns the job as soon as its status is anything but "running",
// an absent status included. It does not judge success; the caller does.
Json wait_eval_job(Session& s, const std::string& job, const std::string& run, double wait) {
  support::Clock& clk = support::clock();
  double start = clk.now();
  double deadline = start + wait;
  Progress progress(run);
  for (;;) {
    Json body = s.get("/api/jobs/" + q(job));
    Json j = member(body, "job");
    if (member(j, "status") != Json("running")) return j;
    // The deadline is checked after a poll, so even a wait of 0 asks once. With a wait of 2.5 and
    // quick answers, polls fall near 0, 1, 2 and 3 seconds, and the last one gives up.
    if (clk.now() >= deadline) {
      progress.clear();
      throw CliError("eval run " + run + " still running after " + general(wait) + "s");
    }
    progress.show(clk.now() - start);
    clk.sleep(1.0);
  }
}

// The handlers look options up with underscores for dashes: "--from-blueprint" is read as
// "from_blueprint". Renaming an option here means changing its handler too.
void register_agents(Parser& p) {
  CLI::App* g = p.group("agents", "list, configure and talk to agents");

  CLI::App* list = p.cmd(g, "list", cmd_agents_list, "list agents and their model bindings");
  p.opt(list, "--stage", "only agents in this stage", Kind::Str, "");

  CLI::App* get = p.cmd(g, "get", cmd_agents_get, "show one agent");
  p.positional(get, "id", "the agent's id");

  CLI::App* create = p.cmd(g, "create", cmd_agents_create, "create an agent from a blueprint");
  p.positional(create, "name", "new agent id (default: blueprint's)", false, Kind::Str, "");
  p.opt(create, "--from-blueprint", "the blueprint to install")->type_name("BLUEPRINT")->required();
  p.opt(create, "--provider", "LLM provider to bind", Kind::Str, "");
  p.opt(create, "--model", "model to bind", Kind::Str, "");
  p.opt(create, "--tag", "key=value (repeatable)", Kind::List);

  CLI::App* update = p.cmd(g, "update", cmd_agents_update, "change an agent's model binding");
  p.positional(update, "id", "the agent's id");
  // The settings of update have no default, so that the handler can tell with has whether they
  // were given; a default here could turn into an unasked change.
  p.opt(update, "--provider", "LLM provider to bind");
  p.opt(update, "--model", "model to bind");
  p.opt(update, "--max-tokens", "output token limit", Kind::Int);
  p.opt(update, "--effort", "reasoning effort");
  p.opt(update, "--agent-timeout", "model call timeout, seconds", Kind::Float);
  CLI::Option* enable = p.flag(update, "--enable", "enable the agent");
  CLI::Option* disable = p.flag(update, "--disable", "disable the agent");
  Parser::excludes(enable, disable);
  p.opt(update, "--reason", "why (required when weakening a control)", Kind::Str, "");

  CLI::App* del = p.cmd(g, "delete", cmd_agents_delete, "delete an agent");
  p.positional(del, "id", "the agent's id");
  p.flag(del, "--dry-run", "show what would be touched");
  p.flag(del, "--force", "delete even if still referenced");
  p.opt(del, "--reason", "why", Kind::Str, "");
  p.flag(del, "-y,--yes", "do not ask for confirmation");

  CLI::App* pause = p.cmd(g, "pause", cmd_agents_pause, "stop a managed agent");
  p.positional(pause, "id", "the agent's id");
  CLI::App* resume = p.cmd(g, "resume", cmd_agents_resume, "start a stopped managed agent");
  p.positional(resume, "id", "the agent's id");

  CLI::App* chat = p.cmd(g, "chat", cmd_agents_chat, "send one message through the playground",
                         "Run one message through the agent's governed playground path and print "
                         "the reply. Exit 5 when the agent declines (budget, kill switch, no "
                         "model).");
  p.positional(chat, "id", "the agent's id");
  p.positional(chat, "message", "the message; - reads stdin");
  p.opt(chat, "--session", "continue a playground session", Kind::Str, "");
  p.opt(chat, "--system", "override the system prompt", Kind::Str, "");
  p.opt(chat, "--ticket", "ground the turn on this ticket id", Kind::Str, "");

  CLI::App* eval = p.cmd(g, "eval", cmd_agents_eval, "run the agent's eval set and print pass/fail",
                         "Run an evaluation dataset against the agent, wait, and print each "
                         "metric against the baseline. Exit 0 pass, 1 fail or regression.");
  p.positional(eval, "id", "the agent's id");
  p.opt(eval, "--dataset", "eval dataset (default: the agent's own)", Kind::Str, "");
  p.opt(eval, "--baseline", "run id, pinned, latest or none", Kind::Str, "");
  // The same default stands in cmd_agents_eval; keep the two equal.
  p.opt(eval, "--wait", "seconds to wait", Kind::Float, 1800.0);
}

}  // namespace zarn::cli
