#include "cli/chat.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/explore.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

bool _starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Server text for one line of ours.
std::string _one_line(const std::string& s) { return safe_text(s, false); }

// A card's field value: maps and lists as sorted compact JSON, the rest as text.
std::string _value_text(const Json& v) { return _one_line(text_of(v)); }

// The first n characters (code points) of UTF-8 text.
std::string _first_chars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string _records(size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// The map entries of a list member.
std::vector<Json> _maps(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(e);
  return out;
}

}  // namespace

std::string new_session_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw CliError("cannot make a session id: no randomness");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* HEX = "0123456789abcdef";
  std::string id = "cli-";
  for (size_t i = 0; i < 12; ++i) {
    id += HEX[b[i] >> 4];
    id += HEX[b[i] & 15];
  }
  return id;
}

// ---- lines and cards ---------------------------------------------------------------

std::string _result_word(const Json& step) {
  std::string status = text_at(step, "status");
  if (status == "pending") return "held for approval";
  if (status == "denied") return "refused";
  if (status == "error" || truthy(member(step, "error"))) {
    std::string message = text_at(member(step, "failure"), "message");
    return "failed: " + (message.empty() ? std::string("the tool returned an error") : message);
  }
  Json result = member(step, "result");
  if (result.is_string()) {
    Json parsed;
    result = support::try_parse_json(result.get<std::string>(), parsed) ? parsed : Json();
  }
  if (result.is_array()) return _records(result.size());
  if (result.is_object()) {
    for (const char* key : {"records", "results", "items", "value", "rows"}) {
      const Json& list = member(result, key);
      if (list.is_array()) return _records(list.size());
    }
    const Json& count = member(result, "count");
    if (count.is_number_integer()) {
      long long n = count.get<long long>();
      return std::to_string(n) + (n == 1 ? " record" : " records");
    }
  }
  if (status.empty() || status == "ok" || status == "success" || status == "completed") {
    return "done";
  }
  return status;
}

std::optional<std::string> step_line(const Json& step) {
  std::string type = text_at(step, "type");
  if (type == "guardrail") {
    if (!truthy(member(step, "blocked"))) return std::nullopt;
    std::string where = text_at(step, "direction") == "input" ? "your message" : "the answer";
    return "  " + paint("●", "yellow") + " guardrails held " + where;
  }
  if (type != "tool" && !type.empty()) return std::nullopt;
  std::string name = text_at(step, "name");
  if (name.empty()) name = text_at(step, "tool");
  if (name.empty()) return std::nullopt;
  size_t cut = name.rfind("__");
  std::string tool = cut == std::string::npos ? name : name.substr(cut + 2);

  Json args = Json::object();
  if (member(step, "arguments").is_object()) {
    args = step["arguments"];
  } else if (member(step, "args").is_object()) {
    args = step["args"];
  }
  std::string obj = text_at(args, "object");
  if (obj.empty()) obj = text_at(args, "table");
  std::string id = text_at(args, "id");
  if (!id.empty() && tool != "query" && tool != "search") obj = obj.empty() ? id : obj + " " + id;
  std::string filters = tool == "query" ? _filters(args) : "";
  if (!filters.empty()) {
    obj += " · " + filters;
  } else if (tool == "search_knowledge" && !text_at(args, "query").empty()) {
    obj = "“" + text_at(args, "query") + "”";
  }

  std::string verb = _verb(tool).value_or("");
  if (verb.empty()) {
    verb = tool;
    for (auto& c : verb)
      if (c == '_') c = ' ';
  }
  std::string prefix;
  if (truthy(member(step, "sub")) && !text_at(step, "who").empty()) {
    prefix = text_at(step, "who") + ": ";
  }
  std::string word = _result_word(step);
  bool held = _starts(word, "held") || _starts(word, "refused") || _starts(word, "failed");
  std::string line = _one_line(prefix + verb + " " + obj);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return "  " + paint("●", held ? "yellow" : "green") + " " + line + "  " +
         paint("→ " + _one_line(word), "dim");
}

std::vector<std::string> approval_card(const Json& record, bool mine) {
  std::vector<std::string> lines;
  lines.push_back(
      paint(mine ? "  Waiting for your approval" : "  Waiting for an approver", "yellow"));
  std::string summary = text_at(record, "summary");
  if (!summary.empty()) lines.push_back("  " + _one_line(summary));
  std::string tool = text_at(record, "tool");
  if (!tool.empty()) {
    std::string server = text_at(record, "server");
    lines.push_back(paint(_one_line("  " + tool + (server.empty() ? "" : " on " + server)), "dim"));
  }
  const Json& args = member(record, "arguments");
  if (!args.is_object()) return lines;
  const Json& before = member(args, "before");
  Json after = Json::object();
  if (member(args, "after").is_object()) {
    after = args["after"];
  } else {
    for (auto it = args.begin(); it != args.end(); ++it)
      if (it.key() != "before") after[it.key()] = it.value();
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    std::string line = "    " + _one_line(it.key()) + ": ";
    std::string now = paint(_value_text(it.value()), "green");
    const Json& old = member(before, it.key());
    bool fresh = !before.is_object() || !before.contains(it.key()) ||
                 (old.is_string() && old.get_ref<const std::string&>().empty());
    line += fresh ? now : paint(_value_text(old), "red") + " → " + now;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> sap_card(const Json& item) {
  std::vector<std::string> lines{paint("  Confirm this SAP call", "yellow"),
                                 "  " + _one_line(text_at(item, "summary"))};
  const Json& facts = member(item, "facts");
  if (facts.is_array()) {
    for (const auto& f : facts) {
      if (f.is_array() && f.size() == 2) {
        lines.push_back("    " + _value_text(f[0]) + ": " + _value_text(f[1]));
      }
    }
  }
  std::string as = text_at(member(item, "acting_as"), "fsm_as");
  if (!as.empty()) lines.push_back(paint("  Runs in SAP as " + _one_line(as), "dim"));
  return lines;
}

Json _coerce(const Json& field, const std::string& raw) {
  std::string type = text_at(field, "type");
  if (type == "boolean") {
    std::string a = lowered(raw);
    return a == "y" || a == "yes" || a == "true" || a == "1";
  }
  if (type == "number" || type == "integer") {
    if (raw.empty()) return nullptr;
    const char* begin = raw.c_str();
    char* end = nullptr;
    errno = 0;
    if (type == "integer") {
      size_t digits = raw[0] == '+' || raw[0] == '-' ? 1 : 0;
      if (digits == raw.size() ||
          raw.find_first_not_of("0123456789", digits) != std::string::npos) {
        return nullptr;
      }
      long long v = std::strtoll(begin, &end, 10);
      if (errno == ERANGE) return nullptr;
      return v;
    }
    if (raw.find_first_of("xXnN") != std::string::npos) return nullptr;  // no hex, inf or nan
    double v = std::strtod(begin, &end);
    if (errno == ERANGE || *end != '\0' || end == begin || !std::isfinite(v)) return nullptr;
    return v;
  }
  if (!raw.empty() || member(field, "required") == true) return raw;
  return nullptr;
}

// ---- Chat ----------------------------------------------------------------------------

Chat::Chat(Session& s_, std::string agent_, std::string name_, std::string session_,
           std::optional<bool> approve_, bool as_json_, std::FILE* out_)
    : s(s_),
      agent(std::move(agent_)),
      name(name_.empty() ? agent : std::move(name_)),
      session(session_.empty() ? new_session_id() : std::move(session_)),
      approve(approve_),
      as_json(as_json_),
      out(out_ ? out_ : stdout) {
  record = Json{{"agent", agent}, {"session", session}, {"events", Json::array()}};
}

void Chat::say(const std::string& text) {
  if (as_json) return;
  write_out(out, safe_line(text, true) + "\n");
}

void Chat::event(const std::string& kind, const Json& data) {
  Json e = Json{{"kind", kind}};
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) e[it.key()] = it.value();
  } else {
    e["data"] = data;
  }
  record["events"].push_back(std::move(e));
}

void Chat::reply(const std::string& text, const std::string& meta) {
  say();
  say(paint(_one_line(name) + " ›", "cyan", out) + " " + text);
  if (!meta.empty()) say("  " + paint(meta, "dim", out));
}

std::optional<std::string> Chat::ask(const std::string& prompt) {
  return support::term::read_line(safe_text(prompt, false));
}

bool Chat::interactive() { return support::term::stdin_tty(); }

std::optional<bool> Chat::decide_prompt(const std::string& question) {
  if (approve) return *approve;
  if (!interactive()) return std::nullopt;
  auto answer = ask("  " + question + " [y/N] ");
  return answer && said_yes(*answer);
}

std::string Chat::_playground() const { return "/api/agents/" + q(agent) + "/playground"; }

Json Chat::_post_turn(const Json& body) {
  Req req;
  req.not_found = "no agent '" + agent + "' you may chat with";
  return s.post(_playground(), body, req);
}

void Chat::_take_turn(const Json& answer) {
  event("turn", answer);
  std::string sid = text_at(answer, "session");
  if (!sid.empty()) {
    session = sid;
    record["session"] = sid;
  }
}

std::vector<std::pair<Json, std::string>> Chat::_shown_steps(const Json& answer) const {
  std::vector<std::pair<Json, std::string>> out;
  for (const auto& step : _maps(member(answer, "steps"))) {
    if (auto line = step_line(step)) out.emplace_back(step, *line);
  }
  return out;
}

Json Chat::send(const std::string& message) {
  pending = false;
  Json answer = _post_turn(Json{{"message", message}, {"session", session}});
  _take_turn(answer);
  for (const auto& [step, line] : _shown_steps(answer)) say(line);
  const Json& steps = member(answer, "steps");
  if (steps.is_number_integer() && steps.get<long long>() > 0) {
    long long n = steps.get<long long>();
    say(paint("  ● " + std::to_string(n) + (n == 1 ? " step" : " steps"), "dim", out));
  }
  _carry(answer);
  return answer;
}

void Chat::_carry(const Json& answer) {
  if (truthy(member(answer, "skipped"))) {
    std::string why = text_at(answer, "stopped") == "contained"
                          ? "Stopped: the agent was paused while answering."
                          : text_at(answer, "skipped");
    reply(paint("I can't answer right now: " + _one_line(why), "yellow", out));
    pending = true;
    return;
  }
  const Json& waiting = member(answer, "waiting");
  if (waiting.is_object() && !waiting.empty()) {
    handle_wait(waiting);
  } else {
    std::string text = text_at(answer, "reply");
    std::vector<std::string> meta;
    if (!text_at(answer, "model").empty()) meta.push_back(text_at(answer, "model"));
    const Json& ms = member(answer, "duration_ms");
    if (ms.is_number()) meta.push_back(fmt::format("{:.1f}s", ms.get<double>() / 1000.0));
    std::string joined;
    for (size_t i = 0; i < meta.size(); ++i) joined += (i ? " · " : "") + meta[i];
    reply(text.empty() ? "No answer was returned." : safe_text(text, true), _one_line(joined));
  }
  for (const auto& item : _maps(member(answer, "sap_confirmations"))) {
    if (!text_at(item, "id").empty()) handle_sap(item);
  }
}

void Chat::handle_sap(const Json& item) {
  say();
  for (const auto& line : sap_card(item)) say(line);
  auto decided = decide_prompt("Confirm and send it to SAP?");
  std::string id = text_at(item, "id");
  if (!decided) {
    say(paint("  Left waiting: run with --yes or --no to decide without a prompt.", "dim", out));
    event("sap", Json{{"id", id}, {"decision", nullptr}});
    pending = true;
    return;
  }
  std::string action = *decided ? "confirm" : "cancel";
  Json answer = s.post(_playground() + "/sap-confirmations/" + q(id),
                       Json{{"action", action}, {"session", session}});
  Json data = Json{{"id", id}, {"decision", action}};
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) data[it.key()] = it.value();
  }
  event("sap", data);
  std::string text = text_at(answer, "reply");
  if (text.empty()) text = text_at(answer, "status");
  reply(safe_text(text, true));
  std::string status = text_at(answer, "status");
  if (!*decided || status == "pending" || status == "error") pending = true;
}

Json Chat::_needs_mine(const std::string& approval_id) {
  Json needs;
  try {
    needs = s.get("/api/me/needs");
  } catch (const support::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;  // best effort: not the user's
  }
  for (const auto& item : _maps(member(needs, "items"))) {
    if (text_at(item, "id") != "approval:" + approval_id) continue;
    const Json& a = member(item, "approval");
    return a.is_object() ? a : Json{{"id", approval_id}};
  }
  return nullptr;
}

Json Chat::_approval(const std::string& approval_id) {
  try {
    Json a = s.get("/api/approvals/" + q(approval_id));
    if (a.is_object()) return a;
  } catch (const support::Interrupted&) {
    throw;
  } catch (const std::exception&) {
  }
  return Json{{"id", approval_id}};
}

void Chat::handle_wait(const Json& waiting) {
  say();
  std::string kind = text_at(waiting, "kind");
  std::string run_id = text_at(waiting, "run_id");
  if (kind == "approval") {
    wait_approval(run_id, waiting);
  } else if (kind == "auth") {
    wait_auth(run_id, waiting);
  } else {
    wait_input(run_id, waiting);
  }
}

void Chat::wait_approval(const std::string& run_id, const Json& waiting) {
  std::string ref = text_at(waiting, "ref");
  Json rec = Json::object();
  bool mine = false;
  if (!ref.empty()) {
    Json entry = _needs_mine(ref);
    mine = !entry.is_null();
    if (mine) rec = entry;
    Json fetched = _approval(ref);
    for (auto it = fetched.begin(); it != fetched.end(); ++it) rec[it.key()] = it.value();
  }
  if (!truthy(member(rec, "summary"))) rec["summary"] = member(waiting, "prompt");
  for (const auto& line : approval_card(rec, mine)) say(line);
  Json approval_ref = member(waiting, "ref");

  if (!mine) {
    say("  An approver decides this one in the Approvals queue. The agent goes on when they do.");
    if (!approve && interactive()) {
      auto answer = ask("  Wait here for the decision? [y/N] ");
      if (answer && said_yes(*answer)) {
        watch(run_id);
        return;
      }
    }
    say(paint("  Left waiting: run " + _one_line(run_id), "dim", out));
    event("waiting", Json{{"run_id", run_id}, {"approval", approval_ref}, {"decider", "approver"}});
    pending = true;
    return;
  }

  auto decided = decide_prompt("Approve this change?");
  if (!decided) {
    say(paint("  Left waiting: run with --yes or --no to decide without a prompt.", "dim", out));
    event("waiting", Json{{"run_id", run_id}, {"approval", approval_ref}, {"decider", "you"}});
    pending = true;
    return;
  }
  std::string verb = *decided ? "approve" : "reject";
  const Json& digest = member(rec, "digest");
  Json body = Json{{"digest", digest.is_null() ? Json("") : digest},
                   {"reason", *decided ? std::string() : _first_chars(reason, REASON_MAX)}};
  Json answer = s.post("/api/approvals/" + q(ref) + "/" + verb, body);
  Json data = Json{{"approval", approval_ref}, {"decision", verb}};
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) data[it.key()] = it.value();
  }
  event("decision", data);
  reason.clear();

  if (!*decided) {
    say(paint("  Rejected. Nothing was sent.", "yellow", out));
    pending = true;
  } else if (text_at(answer, "outcome") == "refused") {
    std::string refusal = text_at(answer, "refusal");
    if (refusal.empty()) refusal = "a check refused it";
    say(paint("  Approved, but it was not sent: " + _one_line(refusal) + ".", "yellow", out));
  } else {
    say(paint("  Approved.", "green", out));
  }
  resume(run_id, nullptr, true);
}

void Chat::wait_auth(const std::string& run_id, const Json& waiting) {
  std::string ref = text_at(waiting, "ref");
  say(paint(
      "  Connect " + (ref.empty() ? std::string("your account") : _one_line(ref)) + " to go on",
      "yellow", out));
  std::string url = text_at(waiting, "authorize_url");
  if (!url.empty()) say("  Open " + _one_line(url));
  if (!approve && interactive()) {
    if (ask("  Press Enter once connected (Ctrl-D leaves it waiting) ")) {
      resume(run_id, nullptr);
      return;
    }
  }
  say(paint("  Left waiting: run " + _one_line(run_id), "dim", out));
  event("auth", Json{{"run_id", run_id}});
  pending = true;
}

void Chat::wait_input(const std::string& run_id, const Json& waiting) {
  const Json& elicitation = member(waiting, "elicitation");
  bool has_form = elicitation.is_object();
  Json form = has_form ? elicitation : Json::object();
  std::string label = text_at(form, "server_label");
  say("  " + paint(_one_line(label.empty() ? name + " needs an answer from you" : label + " asks"),
                   "yellow", out));
  std::string text = text_at(form, "message");
  if (text.empty()) text = text_at(waiting, "prompt");
  if (!text.empty()) say("  " + safe_text(text, true));

  if (approve == false) {
    resume(run_id, has_form ? Json{{"action", "decline"}} : Json::object());
    pending = true;
    return;
  }
  if (approve == true || !interactive()) {
    say(paint("  Left waiting: answer it in a chat with a prompt, run " + _one_line(run_id), "dim",
              out));
    event("input", Json{{"run_id", run_id}});
    pending = true;
    return;
  }
  if (has_form && text_at(form, "mode") == "url") {
    say("  Open " + _one_line(text_at(form, "url")) + "  (" + _one_line(text_at(form, "host")) +
        ")");
    auto answer = ask("  Done there? [y/N] ");
    resume(run_id, Json{{"action", answer && said_yes(*answer) ? "accept" : "decline"}});
    return;
  }

  std::vector<Json> fields;
  if (has_form) {
    fields = _maps(member(form, "fields"));
  } else if (member(waiting, "fields").is_array()) {
    for (const auto& n : waiting["fields"]) {
      fields.push_back(Json{{"name", text_of(n)}, {"required", true}});
    }
  }
  Json values = Json::object();
  for (const auto& field : fields) {
    std::string fname = text_at(field, "name");
    if (fname.empty()) continue;
    std::string title = text_at(field, "title");
    std::string prompt = "  " + (title.empty() ? fname : title);
    const Json& choices = member(field, "enum");
    if (choices.is_array() && !choices.empty()) {
      std::string joined;
      for (size_t i = 0; i < choices.size(); ++i) joined += (i ? " | " : "") + text_of(choices[i]);
      prompt += " (" + joined + ")";
    }
    if (member(field, "required") == true) prompt += " (needed)";
    auto answer = ask(prompt + ": ");
    if (!answer) {
      resume(run_id, has_form ? Json{{"action", "cancel"}} : Json::object());
      pending = true;
      return;
    }
    values[fname] = _coerce(field, trimmed(*answer));
  }
  if (has_form) {
    Json content = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it)
      if (!it.value().is_null()) content[it.key()] = it.value();
    resume(run_id, Json{{"action", "accept"}, {"content", content}});
  } else {
    for (auto it = values.begin(); it != values.end(); ++it)
      if (it.value().is_null()) it.value() = "";
    resume(run_id, values);
  }
}

void Chat::resume(const std::string& run_id, const Json& answer, bool settled) {
  std::string path = "/api/runs/" + q(run_id) + "/resume";
  Req req;
  req.body = Json{{"answer", answer}};
  // Every status is judged here, 401 and 403 included; only the credential
  // step and the connection fail as the session's errors.
  support::HttpResponse resp = s.request_raw("POST", path, req);
  if (resp.status == 409 && settled) {
    answer_from_chat();
    return;
  }
  if (resp.status == 410) {
    say(paint("  This wait has expired. Ask again.", "yellow", out));
    pending = true;
    return;
  }
  if (resp.status >= 400) {
    throw CliError("resuming run " + run_id + " failed (" + std::to_string(resp.status) +
                       "): " + _detail(resp),
                   EXIT_ERROR);
  }
  Json result = Json::object();
  Json parsed;
  if (support::try_parse_json(resp.body, parsed) && parsed.is_object()) result = std::move(parsed);
  event("resumed", result);

  std::string status = text_at(result, "status");
  const Json& waiting = member(result, "waiting");
  if (status == "waiting" && waiting.is_object() && !waiting.empty()) {
    Json next = waiting;
    if (text_at(next, "run_id").empty()) next["run_id"] = run_id;
    handle_wait(next);
  } else if (status == "completed") {
    std::string text = text_at(result, "answer");
    std::string model = text_at(result, "model");
    reply(text.empty() ? "Done." : safe_text(text, true),
          model.empty() ? "resumed" : _one_line(model) + " · resumed");
  } else {
    std::string why = text_at(result, "skipped");
    if (why.empty()) why = status;
    reply(paint("I can't go on: " + _one_line(why), "yellow", out));
    pending = true;
  }
}

std::vector<Json> Chat::_messages() {
  try {
    Json chat = s.get("/api/agents/" + q(agent) + "/chats/" + q(session));
    return _maps(member(chat, "messages"));
  } catch (const support::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return {};  // an unreadable chat counts as no messages
  }
}

bool Chat::answer_from_chat(std::optional<size_t> before) {
  support::Clock& clock = support::clock();
  std::optional<double> first;
  for (;;) {
    double asked = clock.now();
    if (!first) first = asked;
    std::vector<Json> messages = _messages();
    bool grown = before ? messages.size() > *before : true;
    if (grown && !messages.empty() && text_at(messages.back(), "role") == "assistant") {
      const Json& content = member(messages.back(), "content");
      event("resumed", Json{{"answer", content}});
      std::string text = text_of(content);
      reply(text.empty() ? "Done." : safe_text(text, true), "resumed");
      return true;
    }
    if (clock.now() - *first > SETTLE_SECONDS) {
      say(paint("  The run has gone on. Its answer will be in this chat (zarn chat --resume).",
                "dim", out));
      return false;
    }
    clock.sleep(POLL_SECONDS);
  }
}

void Chat::watch(const std::string& run_id) {
  try {
    size_t before = _messages().size();
    say(paint("  Waiting. Ctrl-C stops watching, the run keeps waiting.", "dim", out));
    std::string path = "/api/runs/" + q(run_id) + "/checkpoint";
    for (;;) {
      support::HttpResponse resp = s.request_raw("GET", path);
      Json body;
      if (resp.status != 200 || resp.body.find_first_not_of(" \t\r\n") == std::string::npos ||
          !support::try_parse_json(resp.body, body) || text_at(body, "status") != "waiting") {
        break;
      }
      support::clock().sleep(POLL_SECONDS);
    }
    answer_from_chat(before);
  } catch (const support::Interrupted&) {
    support::clear_interrupt();
    say();
    say(paint("  Stopped watching. Run " + _one_line(run_id) + " still waits.", "dim", out));
    pending = true;
  }
}

}  // namespace zarn::cli
