// Tickets and triggers.
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Lists, shows, opens, answers and closes tickets, and lists, saves and deletes triggers, through
// calls to the API. register_tickets binds the command names to the cmd_ functions, which read
// their Args, send the request and print the answer with emit or a short note. The two listings
// avoid building one large Json where they can: they parse one element, turn it into a table row
// and free it before the next. Each header constant and its row function share one column order,
// so a column must be added to both at the same place.
const std::vector<std::string> TICKET_HEADER = {"id",   "status",   "priority",
                                                "team", "category", "title"};

Row _ticket_row(const Json& t) {
  const Json& st = member(t, "status");
  // The status text passes through safe_text before state and painted, so what painting adds is
  // not filtered by it. A status that is not a string is shown as it came.
  Json status = st.is_string() ? Json(painted(state(safe_text(st.get<std::string>(), false)))) : st;
  return {member(t, "id"),       status,
          member(t, "priority"), member(t, "team"),
          member(t, "category"), member(t, "title")};
}

std::string _no_ticket(const std::string& id) { return "no such ticket '" + id + "'"; }

// A ticket answer as one row: its "ticket" when it has one, else the answer itself.
void _emit_ticket(const Args& args, const Json& resp) {
  const Json& t = member(resp, "ticket");
  emit(_fmt(args), resp, TICKET_HEADER, {_ticket_row(t.is_object() ? t : resp)});
}

// Tabular formats fill the table ticket by ticket. The others keep the answer's outline and leave
// the table empty, as they print the members themselves.
int cmd_tickets_list(Args& args) {
  return _run(args, [&](Session& s) {
    Req req;
    req.params = {{"status", args.get("status")},       {"team", args.get("team")},
                  {"category", args.get("category")},   {"q", args.get("query")},
                  {"limit", args.integer("limit", 50)}, {"offset", args.integer("offset", 0)}};
    Outlined answer;
    std::string fmt = _fmt(args);
    Table table(TICKET_HEADER);
    // The row is built before free_json releases the ticket, so t must not be read after this
    // call.
    auto add = [&](Json& t) {
      table.add(_ticket_row(t));
      support::free_json(t);
    };
    if (tabular(fmt)) {
      // Each ticket becomes its row as it arrives: the answer is never held whole.
      s.get_streamed("/api/tickets", "tickets", answer, req, add, [&] { table.clear(); });
      // Tickets still held in answer go through the same add, so they become rows just like the
      // streamed ones.
      for (const auto& e : answer.elements("tickets")) {
        Json t = support::parse_json(e.text);
        add(t);
      }
    } else {
      s.get_outlined("/api/tickets", answer, req);
    }
    if (answer.outline.object)
      emit(fmt, answer.outline.members, table);
    else
      emit(fmt, answer.value(), TICKET_HEADER);
    const Json total = answer.member("total");
    long long shown = static_cast<long long>(table.size());
    if (fmt != "json" && fmt != "yaml" && total.is_number() && total.get<double>() > shown) {
      // Any 64-bit offset plus a page stays exact in an unsigned sum.
      long long offset = args.integer("offset", 0);
      // The next page starts after the rows shown: offset 50 with 50 rows gives 100. The largest
      // signed offset, 9223372036854775807, plus 50 gives 9223372036854775857, which only the
      // unsigned sum can hold. A negative offset is added as signed, where a negative and a
      // non-negative number cannot overflow.
      std::string next = offset >= 0
                             ? std::to_string(static_cast<unsigned long long>(offset) + shown)
                             : std::to_string(offset + shown);
      note(std::to_string(shown) + " of " + py_text(total) + " shown; --offset " + next +
           " for more");
    }
    return EXIT_OK;
  });
}

int cmd_tickets_get(Args& args) {
  std::string id = args.str("id");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_ticket(id);
    emit(_fmt(args), s.get("/api/tickets/" + q(id), req));
    return EXIT_OK;
  });
}

int cmd_tickets_create(Args& args) {
  // _text_arg runs while the body is built, so the description is complete before _run starts.
  Json body = {{"title", args.str("title")},
               {"description", _text_arg(args.str("description"))},
               {"requester", args.str("requester")}};
  return _run(args, [&](Session& s) {
    _emit_ticket(args, s.post("/api/tickets", body));
    return EXIT_OK;
  });
}

int cmd_tickets_comment(Args& args) {
  std::string id = args.str("id");
  bool internal = args.flag("internal");
  // The flag is inverted: --internal sends public as false, and without it the comment is a public
  // reply.
  Json body = {{"author", args.str("author", "desk")},
               {"body", _text_arg(args.str("text"))},
               {"public", !internal}};
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_ticket(id);
    Json resp = s.post("/api/tickets/" + q(id) + "/replies", body, req);
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
    } else {
      note(std::string(internal ? "internal note" : "reply") + " added to " + id);
    }
    return EXIT_OK;
  });
}

int cmd_tickets_close(Args& args) {
  std::string id = args.str("id");
  Json body = {{"status", args.str("status", "closed")}};
  // An empty resolution is left out of the patch, so closing without one sends just {"status":
  // "closed"}.
  if (!args.str("resolution").empty()) body["resolution"] = args.str("resolution");
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = _no_ticket(id);
    _emit_ticket(args, s.patch("/api/tickets/" + q(id), body, req));
    return EXIT_OK;
  });
}

// ---- triggers -------------------------------------------------------------------

// The triggers of a listing: a list, or a map from name to trigger.
Json _trigger_list(const Json& resp) {
  const Json& t = resp.is_array() ? resp : member(resp, "triggers");
  if (t.is_array()) return t;
  Json out = Json::array();
  if (t.is_object()) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      // Works on a copy, since the caller still prints the original answer. {"nightly": {"kind":
      // "cron"}} becomes an entry with name "nightly"; a name already inside the trigger wins over
      // the key.
      Json e = it.value();
      if (e.is_object() && !e.contains("name")) e["name"] = it.key();
      out.push_back(e);
    }
  }
  return out;
}

Row _trigger_row(const Json& t) {
  // A trigger without an enabled member counts as enabled.
  bool enabled = true_or_absent(t, "enabled");
  // The schedule comes first, then the events, then "-". With a blank schedule and events ["a",
  // "b"] the cell is "a,b".
  Json when = !blank(member(t, "schedule")) ? member(t, "schedule")
              : !blank(member(t, "events")) ? Json(join_list(member(t, "events"), ","))
                                            : Json("-");
  return {member(t, "name"),
          member(t, "agent"),
          member(t, "kind"),
          painted(state(enabled ? "enabled" : "paused")),
          when,
          member(t, "about")};
}

const std::vector<std::string> TRIGGER_HEADER = {"name", "agent", "kind", "state", "when", "about"};

int cmd_triggers_list(Args& args) {
  std::string agent = args.str("agent");
  return _run(args, [&](Session& s) {
    Outlined answer;
    s.get_outlined(agent.empty() ? "/api/triggers" : "/api/agents/" + q(agent) + "/triggers",
                   answer);
    std::string fmt = _fmt(args);
    // An answer that is not an object, such as a bare list, is loaded whole. Rows are built just
    // for tabular formats, because the others print resp.
    if (!answer.outline.object) {
      const Json resp = answer.value();
      std::vector<Row> rows;
      for (const auto& t : tabular(fmt) ? _trigger_list(resp) : Json::array())
        rows.push_back(_trigger_row(t));
      emit(fmt, resp, TRIGGER_HEADER, rows);
      return EXIT_OK;
    }
    // An object answer is read one trigger at a time, as the outline gives them.
    Table table(TRIGGER_HEADER);
    const support::JsonMember* listed = answer.find("triggers");
    // container is set when triggers is a list or a map, and '{' marks the map. Any other value
    // leaves the table empty.
    if (tabular(fmt) && listed && listed->container) {
      table.reserve(listed->entries.size());
      for (const auto& e : listed->entries) {
        Json t = support::parse_json(e.text);
        // A map names each trigger by its key.
        if (listed->container == '{' && t.is_object() && !t.contains("name")) t["name"] = e.key;
        table.add(_trigger_row(t));
        support::free_json(t);
      }
    }
    emit(fmt, answer.outline.members, table);
    return EXIT_OK;
  });
}

int cmd_triggers_create(Args& args) {
  std::string name = args.str("name");
  Json body = Json::object();
  // Options left empty are not sent at all, so the body holds no blank strings for them.
  for (const char* k : {"agent", "kind", "about", "schedule", "timezone", "input"})
    if (!args.str(k).empty()) body[k] = args.str(k);
  Json events = Json::array();
  for (const auto& e : args.list("event")) events.push_back(e);
  if (!events.empty()) body["events"] = events;
  // Sent every time, so replacing a paused trigger without --disabled asks for it to be enabled.
  body["enabled"] = !args.flag("disabled");
  return _run(args, [&](Session& s) {
    std::string path = "/api/triggers/" + q(name);
    // request_raw hands back the status, so a name that is still free does not end the command.
    // Only a 200 without --replace stops here; otherwise the put follows. The lookup and the put
    // are two separate requests.
    auto existing = s.request_raw("GET", path);
    if (existing.status == 200 && !args.flag("replace")) {
      throw CliError("trigger '" + name + "' exists — pass --replace to overwrite it",
                     EXIT_INVALID);
    }
    Json resp = s.put(path, body);
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
    } else {
      note("trigger " + name + " saved (" + args.str("kind") + " → " + args.str("agent") + ")");
    }
    return EXIT_OK;
  });
}

// args is passed along whole so that _delete_named can read --yes, which no handler here looks at.
int cmd_triggers_delete(Args& args) {
  return _delete_named(args, "trigger", args.str("name"), "/api/triggers");
}

}  // namespace

// The defaults 50, 0, "desk" and "closed" are repeated in the handlers that read these options, so
// change both places together.
void register_tickets(Parser& p) {
  CLI::App* t = p.group("tickets", "work with tickets");

  CLI::App* list = p.cmd(t, "list", cmd_tickets_list, "list tickets, with filters");
  p.opt(list, "--status", "only tickets with this status");
  p.opt(list, "--team", "only this team's tickets");
  p.opt(list, "--category", "only tickets in this category");
  p.opt(list, "-q,--query", "free-text search");
  p.opt(list, "--limit", "at most this many tickets", Kind::Int, 50);
  p.opt(list, "--offset", "skip this many tickets", Kind::Int, 0);

  CLI::App* get = p.cmd(t, "get", cmd_tickets_get, "show one ticket");
  p.positional(get, "id", "the ticket's id");

  CLI::App* create = p.cmd(t, "create", cmd_tickets_create, "open a ticket");
  p.opt(create, "--title", "the ticket's title")->required();
  p.opt(create, "-d,--description", "text, or - for stdin", Kind::Str, "");
  p.opt(create, "--requester", "who asks", Kind::Str, "");

  CLI::App* comment = p.cmd(t, "comment", cmd_tickets_comment, "add a reply or internal note");
  p.positional(comment, "id", "the ticket's id");
  p.positional(comment, "text", "the comment; - reads stdin");
  p.flag(comment, "--internal", "an internal note, not public");
  Parser::choices(p.opt(comment, "--author", "who writes it", Kind::Str, "desk"),
                  {"desk", "requester"});

  CLI::App* close = p.cmd(t, "close", cmd_tickets_close, "resolve or close a ticket");
  p.positional(close, "id", "the ticket's id");
  p.opt(close, "--resolution", "how it was resolved", Kind::Str, "");
  Parser::choices(p.opt(close, "--status", "the final status", Kind::Str, "closed"),
                  {"closed", "resolved"});

  CLI::App* tr = p.group("triggers", "schedules, webhooks and event triggers");

  CLI::App* tlist = p.cmd(tr, "list", cmd_triggers_list, "list triggers");
  p.opt(tlist, "--agent", "only this agent's", Kind::Str, "");

  CLI::App* tcreate = p.cmd(tr, "create", cmd_triggers_create, "create a trigger");
  p.positional(tcreate, "name", "the trigger's name");
  p.opt(tcreate, "--agent", "the agent it starts")->required();
  // The kind is required but not limited to a set of choices, so it is sent as typed.
  p.opt(tcreate, "--kind", "cron, ticket, webhook, teams, slack, email or google_chat")->required();
  p.opt(tcreate, "--schedule", "cron expression, for kind=cron")->type_name("CRON");
  p.opt(tcreate, "--timezone", "time zone of the schedule")->type_name("TZ");
  p.opt(tcreate, "--input", "the message a scheduled run sends")->type_name("TEXT");
  // Repeating the option builds a list: --event a --event b sends events ["a", "b"].
  p.opt(tcreate, "--event", "event name, for kind=event (repeatable)", Kind::List);
  p.opt(tcreate, "--about", "what it is for", Kind::Str, "");
  p.flag(tcreate, "--disabled", "create it paused");
  p.flag(tcreate, "--replace", "overwrite an existing trigger");

  CLI::App* tdel = p.cmd(tr, "delete", cmd_triggers_delete, "delete a trigger");
  p.positional(tdel, "name", "the trigger's name");
  p.flag(tdel, "-y,--yes", "do not ask for confirmation");
}

}  // namespace zarn::cli
