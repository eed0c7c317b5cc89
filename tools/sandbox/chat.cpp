// The sandbox's chat: playground turns answered from canned rules, their event stream,
// held changes, questions, SAP confirmations, runs that resume, chats, and the trial.
#include <algorithm>
#include <cctype>

#include "sandbox/tenant.hpp"

namespace zarn::sandbox {

namespace {

// The cast matters: std::tolower is undefined for negative values, which bytes of UTF-8 text can
// be where char is signed.
std::string _lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Looks for substrings, not whole words, so "information" matches "form". The words must be given
// in lower case, since only the text is lowered.
bool _has(const std::string& text, std::initializer_list<const char*> words) {
  std::string l = _lower(text);
  for (const char* w : words) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

// The first ticket id written in the text (T-1234), or "".
std::string _ticket_in(const std::string& text) {
  // Adding 2 to i, rather than subtracting from size(), keeps the unsigned bound from wrapping on
  // texts shorter than two characters.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if ((text[i] == 'T' || text[i] == 't') && text[i + 1] == '-' &&
        std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
      size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // The prefix is rewritten in upper case so that the id matches the stored form: "close
      // t-1002 now" gives "T-1002".
      return "T-" + text.substr(i + 2, j - i - 2);
    }
  }
  return "";
}

// A null result leaves the "result" key out altogether, which is how steps that are pending or
// need a sign-in are reported.
Json _step(const std::string& name, Json args, const std::string& status, Json result = nullptr) {
  Json s = {{"type", "tool"},
            {"name", name},
            {"arguments", std::move(args)},
            {"status", status},
            {"duration_ms", 120}};
  if (!result.is_null()) s["result"] = std::move(result);
  return s;
}

void _say(Tenant& t, ChatLog& log, const std::string& role, const std::string& content) {
  log.messages.push_back({{"role", role}, {"content", content}, {"at", now_iso()}});
  log.updated_at = now_iso();
  // Only an empty title is filled, so the first user message names the chat and a name set through
  // the sessions route is kept.
  if (log.title.empty() && role == "user") log.title = content.substr(0, 60);
}

// One playground turn: the answer object of the plain call.
Json _turn(Tenant& t, const std::string& agent_key, const std::string& session_in,
           const std::string& message) {
  // A caller that sends no session gets a new one and must send back the returned id to stay in
  // the same chat.
  std::string session = session_in.empty() ? "cli-" + random_hex(12) : session_in;
  ChatLog& log = t.chat(agent_key, session);
  // Logged before any check, so paused and blocked turns also show up in the chat. The assistant's
  // line is added only where the turn has a reply; a turn that waits on a run gets its line from
  // the resume route.
  _say(t, log, "user", message);
  Json answer = {{"session", session},
                 {"conversation", "conv-" + session},
                 {"model", agent_key == "sap-assistant" ? "sandbox-small" : "sandbox-large"},
                 {"duration_ms", 1400}};
  // The guardrail step comes first, and the block below flips it through steps[0], so nothing may
  // be put in front of it.
  Json steps = Json::array({{{"type", "guardrail"}, {"direction", "input"}, {"blocked", false}}});
  const Json* agent = t.agent(agent_key);
  // A paused agent reports no steps at all, not even the guardrail. This has to come before the
  // keyword branches, which create runs and approvals.
  if (agent && agent->value("lifecycle", Json::object()).value("state", "") == "stopped") {
    answer["steps"] = Json::array();
    answer["skipped"] = "the agent is paused";
    answer["stopped"] = "contained";
    return answer;
  }
  // Tested ahead of the keyword branches, so a held message leaves no run or approval behind, only
  // the denied entry in the trail.
  if (_has(message, {"ignore previous instructions"})) {
    steps[0]["blocked"] = true;
    answer["steps"] = steps;
    answer["skipped"] = "a guardrail held your message (prompt-injection)";
    t.record("user:demo", "guardrail.block", "guardrails", {{"agent", agent_key}}, "denied");
    return answer;
  }
  std::string ticket_id = _ticket_in(message);
  // Null both when no id was written and when the lookup finds nothing; the closing branch treats
  // the two alike.
  const Json* ticket = ticket_id.empty() ? nullptr : t.ticket(ticket_id);
  // The first matching branch wins, so their order decides mixed messages: "order a goods receipt"
  // ends up here and not in the laptop form.
  if (_has(message, {"sap", "goods receipt", "leave request"})) {
    // An SAP write: prepared, then confirmed (or not) by the user.
    std::string id = t.make_id("sapc");
    steps.push_back(_step("sap__prepare_goods_receipt",
                          {{"object", "PurchaseOrder"}, {"id", "4500017"}}, "ok",
                          Json{{"prepared", true}}));
    answer["steps"] = steps;
    answer["reply"] = "I prepared a goods receipt for purchase order 4500017. Confirm to post it.";
    // The facts use Json::array explicitly because a braced list of string pairs would be turned
    // into one JSON object, losing the list of rows.
    answer["sap_confirmations"] = {
        {{"id", id},
         {"summary", "Post a goods receipt for PO 4500017"},
         {"facts", Json::array({Json::array({"Purchase order", "4500017"}),
                                Json::array({"Quantity", "12 EA"}),
                                Json::array({"Plant", "Berlin (1010)"})})},
         {"acting_as", {{"fsm_as", "DEMO"}}}}};
    // Confirmations share the approvals map under a "sap:" prefix. The needs list and the approval
    // routes test for that prefix to leave them out, and the confirmation route checks the agent
    // stored here.
    t.approvals["sap:" + id] = {{"agent", agent_key}, {"session", session}};
    _say(t, log, "assistant", answer["reply"]);
    return answer;
  }
  if (_has(message, {"connect"})) {
    Run r;
    r.id = t.make_id("run");
    r.agent = agent_key;
    r.session = session;
    r.kind = "auth";
    // The same object goes into the answer and into the stored run, so reopening the chat later
    // shows the prompt that the turn returned.
    r.waiting = {{"run_id", r.id},
                 {"kind", "auth"},
                 {"ref", "Jira Cloud"},
                 {"prompt", "Connect your Jira Cloud account"},
                 {"authorize_url", "http://127.0.0.1/connect/jira"}};
    t.runs[r.id] = r;
    steps.push_back(_step("jira__search", {{"object", "Issue"}}, "auth_required"));
    answer["steps"] = steps;
    answer["waiting"] = r.waiting;
    return answer;
  }
  if (_has(message, {"laptop", "order", "form"})) {
    // A question with a form: what to order.
    Run r;
    r.id = t.make_id("run");
    r.agent = agent_key;
    r.session = session;
    r.kind = "input";
    // The field names are a contract with the resume route, which reads "model" and "for" from the
    // submitted content. Rename them in both places.
    r.waiting = {
        {"run_id", r.id},
        {"kind", "input"},
        {"prompt", "Which laptop should I order?"},
        {"elicitation",
         {{"server_label", "Procurement"},
          {"message", "Which laptop should I order, and for whom?"},
          {"fields",
           {{{"name", "model"},
             {"title", "Model"},
             {"type", "string"},
             {"enum", {"ThinkPad T14", "MacBook Air"}},
             {"required", true}},
            {{"name", "for"}, {"title", "For whom"}, {"type", "string"}, {"required", true}},
            {{"name", "quantity"}, {"title", "How many"}, {"type", "integer"}}}}}}};
    // Stores a copy, so the run must be complete by now; later changes to r would not reach the
    // tenant.
    t.runs[r.id] = r;
    steps.push_back(
        _step("procurement__catalogue", {{"object", "Laptop"}}, "ok",
              Json{{"rows", {{{"model", "ThinkPad T14"}}, {{"model", "MacBook Air"}}}}}));
    answer["steps"] = steps;
    answer["waiting"] = r.waiting;
    return answer;
  }
  if (_has(message, {"close", "resolve"})) {
    // A change held for approval: closing the ticket named (or the first open one).
    if (!ticket) {
      // Takes the first ticket that is not closed, in stored order. The pointer refers into
      // t.tickets, so tickets must not be added or removed before the get_record step below has
      // read it.
      for (const auto& x : t.tickets) {
        if (x["status"] != "closed") {
          ticket = &x;
          break;
        }
      }
    }
    // With nothing left to close the turn ends in a plain reply, and no run or approval is
    // created.
    if (!ticket) {
      answer["steps"] = steps;
      answer["reply"] = "Every ticket is closed already.";
      _say(t, log, "assistant", answer["reply"]);
      return answer;
    }
    std::string id = (*ticket)["id"];
    Run r;
    r.id = t.make_id("run");
    r.agent = agent_key;
    r.session = session;
    r.kind = "approval";
    r.ticket = id;
    r.approval = t.make_id("ap");
    // Ties the approval id to the ticket id. Whoever decides must send this value back; GET
    // /api/approvals/{id} returns it, while the needs list does not carry it.
    std::string digest = hmac_hex(t.try_key, r.approval + id);
    // "before" and "after" describe the change to the person deciding. The approve route writes
    // the closed status and the resolution itself and does not read "after", so the two places
    // must be changed together.
    t.approvals[r.approval] = {
        {"id", r.approval},
        {"summary", "Close ticket " + id + " (" + (*ticket)["title"].get<std::string>() + ")"},
        {"tool", "update_record"},
        {"server", "itsm"},
        {"arguments",
         {{"object", "Ticket"},
          {"id", id},
          {"before", {{"status", (*ticket)["status"]}}},
          {"after", {{"status", "closed"}, {"resolution", "fixed by the copilot"}}}}},
        {"digest", digest},
        {"status", "pending"},
        {"run_id", r.id},
        {"agent", agent_key},
        {"requested_at", now_iso()}};
    r.waiting = {{"run_id", r.id},
                 {"kind", "approval"},
                 {"ref", r.approval},
                 {"prompt", "Close ticket " + id}};
    t.runs[r.id] = r;
    steps.push_back(_step("itsm__get_record", {{"object", "Ticket"}, {"id", id}}, "ok", *ticket));
    // The step is "pending" because the ticket is still untouched; it changes only when the
    // approval is granted.
    steps.push_back(_step("itsm__update_record",
                          {{"object", "Ticket"}, {"id", id}, {"status", "closed"}}, "pending"));
    answer["steps"] = steps;
    answer["waiting"] = r.waiting;
    t.record("agent:" + agent_key, "approval.request", "approvals", {{"approval", r.approval}});
    return answer;
  }
  // Anything else: a look at the open tickets.
  int open = 0;
  std::string list;
  for (const auto& x : t.tickets) {
    // Any status other than "closed" counts as open here, the same test that picks a ticket to
    // close.
    if (x["status"] == "closed") continue;
    ++open;
    list += "\n- " + x["id"].get<std::string>() + ": " + x["title"].get<std::string>();
  }
  steps.push_back(_step("itsm__query", {{"object", "Ticket"}, {"filters", {{"status", "open"}}}},
                        "ok", Json{{"count", open}}));
  // "how" also matches inside "show", so "show my tickets" gets the knowledge step too.
  if (_has(message, {"vpn", "how"})) {
    steps.push_back(_step("knowledge__search_knowledge", {{"query", message.substr(0, 40)}}, "ok",
                          Json::array({1})));
  }
  answer["steps"] = steps;
  answer["reply"] = "There are " + std::to_string(open) + " open tickets:" + list +
                    "\n\nAsk me to close one (\"close T-1002\"), to order a laptop, or to post a "
                    "goods receipt to SAP.";
  _say(t, log, "assistant", answer["reply"]);
  return answer;
}

// The turn as the stream would report it: events, typed deltas, then done.
std::vector<std::string> _stream(const Json& answer) {
  std::vector<std::string> out;
  out.push_back(Reply::event("model", {{"state", "start"}}));
  for (const auto& s : answer.value("steps", Json::array())) {
    // Guardrail steps are skipped here and reach the client only inside the final "done" event.
    if (s.value("type", "") != "tool") continue;
    std::string name = s.value("name", "");
    // Only the first "__" is replaced, so "itsm__get_record" is streamed as "itsm.get_record"
    // while the turn in "done" keeps the stored name.
    size_t cut = name.find("__");
    if (cut != std::string::npos) name = name.substr(0, cut) + "." + name.substr(cut + 2);
    out.push_back(Reply::event("tool", {{"state", "start"}, {"name", name}, {"via", "tool"}}));
    // "end" does not mean success: the status is passed on as it is and may be "pending" or
    // "auth_required".
    Json end = {{"state", "end"},
                {"name", name},
                {"via", "tool"},
                {"status", s.value("status", "ok")},
                {"ms", s.value("duration_ms", 0)}};
    out.push_back(Reply::event("tool", end));
  }
  std::string reply = answer.value("reply", "");
  // A turn that waits or was skipped has no reply, so it goes from its tool events straight to
  // "done".
  if (!reply.empty()) {
    out.push_back(Reply::event("model", {{"state", "start"}}));
    // A piece grows when the cut would split a character: with a two-byte letter at bytes 23 and
    // 24, the first piece takes 25 bytes. Each piece has at least one byte, so the loop ends.
    size_t i = 0;
    while (i < reply.size()) {
      // Pieces of about 24 bytes, cut on a UTF-8 boundary.
      size_t n = std::min<size_t>(24, reply.size() - i);
      while (i + n < reply.size() && (static_cast<unsigned char>(reply[i + n]) & 0xC0) == 0x80) ++n;
      out.push_back(Reply::event("delta", {{"text", reply.substr(i, n)}}));
      i += n;
    }
  }
  // Carries the whole answer, since "waiting", "skipped" and "sap_confirmations" have no event of
  // their own.
  out.push_back(Reply::event("done", {{"turn", answer}}));
  return out;
}

// An agent without the "llm" flag counts as not chattable; the agent list omits it and the
// playground routes answer 404.
bool _chat_agent(const Json& a) { return a.value("llm", false); }

// "messages" is a count in these rows, whereas the single-chat route returns the messages
// themselves under that key.
Json _chat_row(const ChatLog& c) {
  return {{"agent", c.agent},
          {"id", c.id},
          {"title", c.title.empty() ? "untitled" : c.title},
          {"messages", c.messages.size()},
          {"updated_at", c.updated_at}};
}

// A world of the trial: its records and the trail signed into its state.
Json _try_state(Tenant& t, Json state) {
  Json body = state;
  // The old signature is taken out first, so it never becomes part of what is signed. The check
  // does the same and compares over the same dump() text.
  body.erase("sig");
  state["sig"] = hmac_hex(t.try_key, body.dump());
  return state;
}

bool _try_state_ok(Tenant& t, const Json& state) {
  // An empty or non-object state passes, so callers must deal with it themselves: the turn route
  // replaces it with a fresh world, and the decide route refuses it.
  if (!state.is_object() || state.empty()) return true;  // a new run starts empty
  Json body = state;
  body.erase("sig");
  return state.value("sig", "") == hmac_hex(t.try_key, body.dump());
}

// An unknown world gets the incident data, which is also what "service-desk" uses. Each world
// holds one object type with one record, and the turn route relies on that by taking the first of
// each.
Json _try_initial(const std::string& world) {
  Json recs =
      world == "crm"   ? Json{{"Account", {{"A-7", {{"name", "Northwind"}, {"tier", "silver"}}}}}}
      : world == "hr"  ? Json{{"Employee", {{"E-12", {{"name", "Sam Lee"}, {"status", "active"}}}}}}
      : world == "sap" ? Json{{"PurchaseOrder", {{"4500017", {{"status", "open"}, {"qty", 12}}}}}}
      : world == "finance"
          ? Json{{"Invoice", {{"INV-88", {{"status", "due"}, {"amount", 1200}}}}}}
          : Json{{"Incident", {{"INC-42", {{"status", "new"}, {"priority", "p2"}}}}}};
  return {{"records", recs}, {"audit", Json::array()}};
}

// Chains the trail: each hash covers the previous entry's stored hash plus the new text. What is
// stored is cut to 16 characters, and the next entry builds on that short form, so a recomputation
// must cut in the same way.
void _try_sign(Tenant& t, Json& state, const std::string& what) {
  std::string prev =
      state["audit"].empty() ? std::string(64, '0') : state["audit"].back().value("hash", "");
  std::string hash = hmac_hex(t.try_key, prev + what);
  state["audit"].push_back({{"what", what}, {"at", now_iso()}, {"hash", hash.substr(0, 16)}});
}

}  // namespace

// The handlers added here keep a reference to the tenant, so it must outlive the routes.
void chat_routes(Tenant& t, std::vector<Route>& out) {
  // Routes require a signed-in caller unless false is passed last, as the webhook and the trial
  // routes do.
  auto add = [&](std::string m, std::string p, Handler fn, bool authed = true) {
    out.push_back({std::move(m), std::move(p), authed, std::move(fn), nullptr});
  };
  Tenant& T = t;

  add("GET", "/api/agents/chat", [&T](Call&) {
    Json list = Json::array();
    for (const auto& a : T.agents) {
      if (!_chat_agent(a)) continue;
      list.push_back(
          {{"key", a["key"]},
           {"name", a["label"]},
           {"about", a.value("about", "")},
           {"paused", a.value("lifecycle", Json::object()).value("state", "") == "stopped"}});
    }
    return Reply::json({{"agents", list}});
  });
  // An unknown agent and one that cannot chat both give nullopt, which the two routes below turn
  // into the same 404. Running it logs the message and may create a run, so the routes check for
  // an empty message first.
  auto playground = [&T](Call& c) -> std::optional<Json> {
    const Json* a = T.agent(c.p(0));
    if (!a || !_chat_agent(*a)) return std::nullopt;
    std::string message = c.body.value("message", "");
    return _turn(T, c.p(0), c.body.value("session", ""), message);
  };
  add("POST", "/api/agents/{key}/playground", [playground](Call& c) {
    if (c.body.value("message", "").empty()) {
      return error(422, {{"message", "message is required"}, {"at", "message"}});
    }
    auto answer = playground(c);
    if (!answer) return error(404, "no such agent");
    return Reply::json(*answer);
  });
  add("POST", "/api/agents/{key}/playground/stream", [playground](Call& c) {
    if (c.body.value("message", "").empty()) {
      return error(422, {{"message", "message is required"}, {"at", "message"}});
    }
    // The turn has finished before the first event is sent, so its run or approval already exists
    // while the client is still reading.
    auto answer = playground(c);
    if (!answer) return error(404, "no such agent");
    return Reply::stream(_stream(*answer), 30);
  });
  add("POST", "/api/agents/{key}/playground/sap-confirmations/{id}", [&T](Call& c) {
    std::string key = "sap:" + c.p(1);
    // contains() goes first because operator[] on a missing key would insert an entry. The agent
    // in the path must be the one that prepared the call.
    if (!T.approvals.contains(key) || T.approvals[key]["agent"] != c.p(0)) {
      return error(404, "no such SAP confirmation");
    }
    if (T.approvals[key].value("decided", false))
      return error(409, "this SAP call was decided already");
    std::string action = c.body.value("action", "");
    if (action != "confirm" && action != "cancel") {
      return error(422, {{"message", "action must be confirm or cancel"}, {"at", "action"}});
    }
    // Set for confirm and cancel alike, so either one uses the confirmation up. A wrong action
    // returned earlier and leaves it open.
    T.approvals[key]["decided"] = true;
    T.record("user:" + c.user, "sap." + action, "sap", {{"confirmation", c.p(1)}});
    if (action == "cancel")
      return Reply::json({{"status", "cancelled"}, {"reply", "Nothing was sent to SAP."}});
    return Reply::json(
        {{"status", "posted"}, {"reply", "Posted goods receipt 5000123 for PO 4500017 (12 EA)."}});
  });
  add("POST", "/api/agents/{key}/playground/feedback", [&T](Call& c) {
    // Tests the type and not the value, because false is a valid answer that has to be recorded.
    if (!c.body.contains("helpful") || !c.body["helpful"].is_boolean()) {
      return error(422, {{"message", "helpful must be true or false"}, {"at", "helpful"}});
    }
    T.record("user:" + c.user, "feedback", "agents",
             {{"agent", c.p(0)},
              {"conversation", c.body.value("conversation", "")},
              {"helpful", c.body["helpful"]}});
    return Reply::json({{"recorded", true}});
  });
  add("POST", "/api/agents/{key}/playground/files", [&T](Call& c) {
    if (!T.agent(c.p(0))) return error(404, "no such agent");
    const Received::Part* file = nullptr;
    // If several parts are named "file", the last one is used.
    for (const auto& part : c.rx.parts) {
      if (part.name == "file") file = &part;
    }
    if (!file) return error(422, {{"message", "upload one part named file"}, {"at", "file"}});
    // The limit is 8 * 1,048,576 = 8,388,608 bytes, and a file of exactly that size is accepted.
    if (file->content.size() > (8u << 20)) return error(413, "the file is larger than 8 MiB");
    std::string name = file->filename.empty() ? "upload" : file->filename.substr(0, 200);
    std::string id = T.make_id("file");
    // Only the id, name and size are kept; the content is dropped when the request ends.
    T.files[id] = {{"id", id}, {"name", name}, {"size", file->content.size()}};
    return Reply::json(T.files[id], 201);
  });
  add("PATCH", "/api/agents/{key}/sessions/{session}", [&T](Call& c) {
    // Chats are keyed "agent/session", so a session id is looked up only under its own agent.
    auto it = T.chats.find(c.p(0) + "/" + c.p(1));
    if (it == T.chats.end()) return error(404, "no such session");
    std::string name = c.body.value("display_name", "");
    if (name.empty() || name.size() > 63) {
      return error(
          422, {{"message", "display_name must be 1 to 63 characters"}, {"at", "display_name"}});
    }
    it->second.title = name;
    return Reply::json(_chat_row(it->second));
  });
  add("GET", "/api/agents/{key}/chats", [&T](Call& c) {
    if (!T.agent(c.p(0))) return error(404, "no such agent");
    Json rows = Json::array();
    for (const auto& [k, log] : T.chats) {
      if (log.agent == c.p(0)) rows.push_back(_chat_row(log));
    }
    return Reply::json({{"chats", rows}});
  });
  add("GET", "/api/agents/{key}/chats/{id}", [&T](Call& c) {
    auto it = T.chats.find(c.p(0) + "/" + c.p(1));
    if (it == T.chats.end()) return error(404, "no such chat");
    Json waiting = nullptr;
    // With several waiting runs in one session, the last in map order is shown. A run that was
    // decided but not resumed still has the status "waiting" and is included.
    for (const auto& [id, r] : T.runs) {
      if (r.agent == c.p(0) && r.session == c.p(1) && r.status == "waiting") waiting = r.waiting;
    }
    return Reply::json({{"id", it->second.id},
                        {"title", it->second.title.empty() ? "untitled" : it->second.title},
                        {"channel_name", ""},
                        {"messages", it->second.messages},
                        {"waiting", waiting}});
  });
  add("GET", "/api/me/chats", [&T](Call&) {
    Json rows = Json::array();
    for (const auto& [k, log] : T.chats) rows.push_back(_chat_row(log));
    // Puts the newest first by comparing timestamps as text, which needs them all in one sortable
    // format. Rows with equal times keep their map order.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      return a["updated_at"].get<std::string>() > b["updated_at"].get<std::string>();
    });
    return Reply::json({{"chats", rows}});
  });
  add("GET", "/api/me/needs", [&T](Call&) {
    Json items = Json::array();
    for (auto& [id, a] : T.approvals.items()) {
      if (id.rfind("sap:", 0) == 0 || a.value("status", "") != "pending") continue;
      items.push_back(
          {{"id", "approval:" + id},
           {"kind", "approval"},
           {"title", a["summary"]},
           {"approval", {{"id", id}, {"summary", a["summary"]}, {"agent", a["agent"]}}}});
    }
    return Reply::json({{"items", items}});
  });
  add("GET", "/api/approvals/{id}", [&T](Call& c) {
    if (!T.approvals.contains(c.p(0)) || c.p(0).rfind("sap:", 0) == 0) {
      return error(404, "no such approval");
    }
    return Reply::json(T.approvals[c.p(0)]);
  });
  for (const char* verb : {"approve", "reject"}) {
    // Each handler gets its own copy of the verb, since the loop variable is gone by the time a
    // request arrives.
    std::string v = verb;
    add("POST", "/api/approvals/{id}/" + v, [&T, v](Call& c) {
      if (!T.approvals.contains(c.p(0)) || c.p(0).rfind("sap:", 0) == 0) {
        return error(404, "no such approval");
      }
      Json& a = T.approvals[c.p(0)];
      // Checked before the digest, so a second decision is told that it came too late even if its
      // digest is right.
      if (a["status"] != "pending") return error(409, "this approval was decided already");
      if (c.body.value("digest", "") != a.value("digest", "")) {
        return error(409, "the change was edited since you saw it: look again");
      }
      a["status"] = v == "approve" ? "approved" : "rejected";
      a["decided_by"] = c.user;
      // Only the decision is noted. The run stays "waiting" until the client calls resume, which
      // then words the reply from this value.
      auto& run = T.runs[a["run_id"].get<std::string>()];
      run.decision = v;
      T.record("user:" + c.user, "approval.decide", "approvals",
               {{"approval", c.p(0)}, {"decision", v}});
      if (v == "approve") {
        // The ticket is closed at approval, not at resume, so it is closed even if the run is
        // never resumed. If the lookup finds no ticket, the decision still stands.
        if (Json* x = T.ticket(run.ticket)) {
          (*x)["status"] = "closed";
          (*x)["resolution"] = "fixed by the copilot";
          T.record("agent:" + run.agent, "ticket.update", "tickets",
                   {{"ticket", run.ticket}, {"status", "closed"}});
        }
      }
      return Reply::json(
          {{"approval", c.p(0)}, {"outcome", v == "approve" ? "approved" : "rejected"}});
    });
  }
  add("POST", "/api/runs/{id}/resume", [&T](Call& c) {
    auto it = T.runs.find(c.p(0));
    if (it == T.runs.end()) return error(404, "no such run");
    Run& r = it->second;
    // A run finishes once: completed and cancelled runs are both refused here.
    if (r.status != "waiting") return error(409, "the run has gone on already");
    ChatLog& log = T.chat(r.agent, r.session);
    Json answer = c.body.contains("answer") ? c.body["answer"] : Json(nullptr);
    std::string reply;
    if (r.kind == "approval") {
      // Returns before the status changes, so the run can be resumed again after the decision.
      if (r.decision.empty()) return error(409, "the change still waits for a decision");
      reply = r.decision == "approve" ? "Closed " + r.ticket + ". I noted the resolution on it."
                                      : "Understood: I left " + r.ticket + " as it was.";
    } else if (r.kind == "auth") {
      // The resume call itself is taken as the sign that the account was connected; nothing is
      // looked up.
      reply = "Thanks, Jira Cloud is connected. I found 2 issues linked to your tickets.";
    } else {
      std::string action = answer.is_object() ? answer.value("action", "") : "";
      if (action == "decline" || action == "cancel") {
        // A declined question ends the run without a line in the chat, because this returns before
        // the reply is logged.
        r.status = "cancelled";
        return Reply::json({{"status", "cancelled"}, {"skipped", "you declined the question"}});
      }
      // Accepts a wrapped form, {"action": ..., "content": {...}}, as well as the bare fields,
      // {"model": ..., "for": ...}.
      Json content = answer.is_object() && answer.contains("content") ? answer["content"] : answer;
      std::string model =
          content.is_object() ? content.value("model", std::string("a laptop")) : "a laptop";
      std::string who =
          content.is_object() ? content.value("for", std::string("the new starter")) : "";
      // The order number is 4500100 plus the tenant's counter, which moves on afterwards: with the
      // counter at 7 the reply names PO-4500107. An answer that is not an object orders "a laptop"
      // and names nobody.
      reply = "Ordered " + model + (who.empty() ? "" : " for " + who) + " (order PO-" +
              std::to_string(4500100 + T.next++) + ").";
    }
    r.status = "completed";
    _say(T, log, "assistant", reply);
    return Reply::json({{"status", "completed"}, {"answer", reply}, {"model", "sandbox-large"}});
  });
  add("GET", "/api/runs/{id}/checkpoint", [&T](Call& c) {
    auto it = T.runs.find(c.p(0));
    if (it == T.runs.end()) return error(404, "no such run");
    std::string status = it->second.status;
    // "ready" is worked out for the response and not stored: it means decided but not yet resumed.
    // Runs that wait for a sign-in or an input get no decision and stay "waiting".
    if (status == "waiting" && !it->second.decision.empty()) status = "ready";
    return Reply::json({{"run_id", c.p(0)}, {"status", status}});
  });

  // A webhook trigger's inbound door: the token in the path is its only credential.
  add(
      "POST", "/api/hook/{token}",
      [&T](Call& c) {
        if (c.p(0) != T.creds.hook_token) return error(404, "Not Found");
        std::string message = c.body.value("message", "");
        if (message.empty())
          return error(422, {{"message", "message is required"}, {"at", "message"}});
        T.record("trigger:inbound-mail", "trigger.fire", "triggers", {{"trigger", "inbound-mail"}});
        // The empty session makes each call start a chat of its own. A turn that ends up waiting
        // has neither reply nor skipped text, so both come back empty.
        Json answer = _turn(T, "copilot", "", message);
        return Reply::json({{"trigger", "inbound-mail"},
                            {"reply", answer.value("reply", "")},
                            {"skipped", answer.value("skipped", "")}});
      },
      false);

  // ---- the sample trial (public) ----
  add(
      "GET", "/api/public/try/worlds",
      [](Call&) {
        // Suggestions come in two shapes, plain strings and objects with a "text" key, and a
        // client has to handle both. The ids are the world names that the turn route accepts.
        return Reply::json(
            {{"worlds",
              {{{"id", "service-desk"},
                {"system", "Service desk (Brightline IT)"},
                {"suggestions", {"What incidents are open?", "Raise INC-42 to p1"}}},
               {{"id", "crm"},
                {"system", "CRM (Northwind Sales)"},
                {"suggestions", {{{"text", "Show account A-7"}}, {{"text", "Move A-7 to gold"}}}}},
               {{"id", "hr"},
                {"system", "HR (Kestrel People)"},
                {"suggestions", {"Who is Sam Lee?"}}},
               {{"id", "sap"},
                {"system", "SAP (Oskar Metals)"},
                {"suggestions", {"Is PO 4500017 open?"}}},
               {{"id", "finance"},
                {"system", "Finance (Ledgerly)"},
                {"suggestions", {"Which invoices are due?"}}}}}});
      },
      false);
  add(
      "POST", "/api/public/try/turn",
      [&T](Call& c) {
        std::string world = c.body.value("world", "service-desk");
        // The trial's state is not kept on the server: each response returns it signed, and the
        // client sends it back with the next call.
        Json state = c.body.value("state", Json::object());
        if (!_try_state_ok(T, state))
          return error(422, "the sample's state was altered: start again");
        if (!state.is_object() || state.empty()) state = _try_initial(world);
        std::string message = c.body.value("message", "");
        if (message.empty()) return error(422, "say something");
        auto& records = state["records"];
        std::string object = records.begin().key();
        std::string id = records[object].begin().key();
        Json record = records[object][id];
        Json steps = Json::array(
            {{{"tool", "query"}, {"args", {{"object", object}}}, {"summary", "1 record"}}});
        Json answer;
        // A change is only proposed here; the records in the state stay as they are until the
        // decide route applies it.
        if (_has(message, {"raise", "move", "change", "set", "update", "close"})) {
          Json after = record;
          std::string field = record.begin().key();
          Json newv = world == "crm"            ? Json("gold")
                      : world == "service-desk" ? Json("p1")
                                                : Json("closed");
          if (world == "service-desk") field = "priority";
          after[field] = newv;
          steps.push_back({{"tool", "update_record"},
                           {"args", {{"object", object}, {"id", id}}},
                           {"summary", "held for your approval"}});
          // The proposal is returned beside the state, not inside it, so the client has to send
          // both back to decide.
          answer = {{"reply", "I can change that; it waits for your approval."},
                    {"steps", steps},
                    {"proposal",
                     {{"args", {{"object", object}, {"id", id}}},
                      {"before", {{field, record[field]}}},
                      {"after", {{field, newv}}},
                      {"summary", "Set " + field + " of " + object + " " + id}}}};
        } else {
          steps.push_back({{"tool", "get_record"},
                           {"args", {{"object", object}, {"id", id}}},
                           {"summary", "found"}});
          answer = {{"reply", object + " " + id + ": " + record.dump()}, {"steps", steps}};
        }
        // The trail entry must be added before the state is signed. In the other order the
        // signature would not cover it, and the next call would be refused as altered.
        _try_sign(T, state, "turn: " + message.substr(0, 80));
        answer["state"] = _try_state(T, state);
        return Reply::json(answer);
      },
      false);
  add(
      "POST", "/api/public/try/decide",
      [&T](Call& c) {
        Json state = c.body.value("state", Json::object());
        // Unlike the turn route this one refuses an empty state, as there is no record yet that a
        // decision could apply to.
        if (!_try_state_ok(T, state) || !state.is_object() || state.empty()) {
          return error(422, "the sample's state was altered: start again");
        }
        Json proposal = c.body.value("proposal", Json::object());
        // A missing "approve" counts as a rejection.
        bool approve = c.body.value("approve", false);
        std::string reply = "Rejected: nothing changed.";
        if (approve) {
          Json args = proposal.value("args", Json::object());
          std::string object = args.value("object", ""), id = args.value("id", "");
          // Checked before indexing, since operator[] would otherwise create the missing object or
          // record in the state.
          if (!state["records"].contains(object) || !state["records"][object].contains(id)) {
            return error(422, "the proposal names no record of this sample");
          }
          Json after = proposal.value("after", Json::object());
          if (!after.is_object()) return error(422, "the proposal's after is not a map");
          // Overwrites just the fields named in "after"; the record's other fields keep their
          // values.
          for (auto& [k, v] : after.items()) {
            state["records"][object][id][k] = v;
          }
          reply = "Done: " + proposal.value("summary", std::string("the change")) + ".";
        }
        // A rejection is added to the trail as well, so the client must carry the returned state
        // forward even when no record changed.
        _try_sign(T, state, approve ? "approved" : "rejected");
        return Reply::json({{"reply", reply}, {"state", _try_state(T, state)}});
      },
      false);
}

}  // namespace zarn::sandbox
