/*
 * Carries on one agent conversation from the terminal. send() posts a message and hands the answer
 * to _carry(), which prints a reply or passes a wait to handle_wait(); the approval, connect and
 * input handlers there may call resume(), whose result can be another wait and enter handle_wait()
 * again. Alongside the printed lines, event() builds a JSON record; mu_ guards that record, the
 * session id and the pending flag. With as_json set, say() and reply() print nothing and the
 * record carries the outcome. The pending flag is cleared at the start of send() and set wherever
 * something is left unsettled or refused.
 */
#include "cli/chat.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/chat_lines.hpp"
#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// Server text for one line of ours.
std::string _one_line(const std::string& s) { return safe_text(s, false); }

// A note in one style.
Note _note(NoteKind kind, std::string text, std::string style = "") {
  return Note{kind, {{std::move(text), std::move(style)}}};
}

// The map entries of a list member.
std::vector<Json> _maps(const Json& list) {
  // Anything but a list gives an empty result, so callers can pass a member that is missing or has
  // another type, such as "steps" when it is a plain count.
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(e);
  return out;
}

}  // namespace

std::string new_session_id() {
  unsigned char b[16];
  // Without randomness there is no weaker source to fall back on; the call fails.
  if (RAND_bytes(b, sizeof b) != 1) throw CliError("cannot make a session id: no randomness");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* HEX = "0123456789abcdef";
  std::string id = "cli-";
  // Only 12 of the 16 bytes are written, so the id is "cli-" plus 24 hex digits, 28 characters.
  // The 13th digit is 4 and the 17th is one of 8, 9, a or b, from the two masks above.
  for (size_t i = 0; i < 12; ++i) {
    id += HEX[b[i] >> 4];
    id += HEX[b[i] & 15];
  }
  return id;
}

// ---- answers to questions -----------------------------------------------------------

Json _coerce(const Json& field, const std::string& raw) {
  // Turns typed text into the JSON type the field asks for. Null means no usable value;
  // wait_input() leaves it out of a form's content, or sends it as empty text when there is no
  // form.
  std::string type = text_at(field, "type");
  if (type == "boolean") {
    std::string a = lowered(raw);
    // Any other text, the empty one included, is false rather than null.
    return a == "y" || a == "yes" || a == "true" || a == "1";
  }
  if (type == "number" || type == "integer") {
    if (raw.empty()) return nullptr;
    const char* begin = raw.c_str();
    char* end = nullptr;
    errno = 0;
    if (type == "integer") {
      // Checked by hand because strtoll would skip leading spaces and stop quietly at the first
      // non-digit. "-12" passes with digits at 1; a lone "-" and "12a" give null.
      size_t digits = raw[0] == '+' || raw[0] == '-' ? 1 : 0;
      if (digits == raw.size() ||
          raw.find_first_not_of("0123456789", digits) != std::string::npos) {
        return nullptr;
      }
      long long v = std::strtoll(begin, &end, 10);
      if (errno == ERANGE) return nullptr;
      return v;
    }
    // strtod accepts "0x1F", "inf" and "nan"; each contains an x or an n, while "1e3" has neither
    // and gives 1000.
    if (raw.find_first_of("xXnN") != std::string::npos) return nullptr;  // no hex, inf or nan
    double v = std::strtod(begin, &end);
    // Trailing text such as "3kg" leaves end short of the terminator, and "1e999" is out of range;
    // both give null.
    if (errno == ERANGE || *end != '\0' || end == begin || !std::isfinite(v)) return nullptr;
    return v;
  }
  // An empty answer stays empty text for a required field and becomes null for an optional one.
  if (!raw.empty() || member(field, "required") == true) return raw;
  return nullptr;
}

// ---- Chat ----------------------------------------------------------------------------

Chat::Chat(Session& s_, std::string agent_, std::string name_, std::string session_id,
           std::optional<bool> approve_, bool as_json_, std::FILE* out_)
    : s(s_),
      agent(std::move(agent_)),
      name(name_.empty() ? agent : std::move(name_)),
      approve(approve_),
      as_json(as_json_),
      out(out_ ? out_ : stdout),
      session_(session_id.empty() ? new_session_id() : std::move(session_id)) {
  // The events list exists from the start, so a record taken before the first turn shows it empty.
  record_ = Json{{"agent", agent}, {"session", session_}, {"events", Json::array()}};
}

std::string Chat::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

bool Chat::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

Json Chat::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// All three values are copied under one lock, so they belong to the same moment; separate calls to
// session(), pending() and record() could straddle a change.
ChatState Chat::snapshot() const {
  std::lock_guard lock(mu_);
  return ChatState{session_, pending_, record_};
}

void Chat::set_session(const std::string& id) {
  std::lock_guard lock(mu_);
  session_ = id;
  // The record repeats the session id, so both change under the same lock.
  record_["session"] = id;
}

void Chat::set_history(const Json& messages) {
  std::lock_guard lock(mu_);
  record_["history"] = messages;
}

void Chat::set_pending(bool value) {
  std::lock_guard lock(mu_);
  pending_ = value;
}

// Object data is laid flat beside the kind: "turn" with {"reply":"hi"} becomes
// {"kind":"turn","reply":"hi"}. Anything else goes under "data". The entry is built before the
// lock is taken, which keeps the locked part to the append.
void Chat::event(const std::string& kind, const Json& data) {
  Json e = Json{{"kind", kind}};
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) e[it.key()] = it.value();
  } else {
    e["data"] = data;
  }
  std::lock_guard lock(mu_);
  record_["events"].push_back(std::move(e));
}

void Chat::say(const Item& item) {
  if (!as_json) put_lines(out, item_lines(item, out));
}

void Chat::reply(const Reply& r) {
  if (!as_json) put_lines(out, reply_lines(name, r, out));
}

std::optional<std::string> Chat::ask(const Prompt& prompt) {
  return support::term::read_line(prompt_text(prompt));
}

bool Chat::interactive() { return support::term::stdin_tty(); }

// A preset decision wins without a prompt. Nullopt means there is nobody to ask, and callers leave
// the matter open; a prompt that gets no line back counts as a no, not as undecided.
std::optional<bool> Chat::decide_prompt(const std::string& question) {
  if (approve) return *approve;
  if (!interactive()) return std::nullopt;
  auto answer = ask(Prompt{PromptKind::yes_no, question, {}});
  return answer && said_yes(*answer);
}

Reply Chat::_reply(std::string text, std::string meta, bool warning) const {
  return Reply{safe_text(text), _one_line(meta), warning, conversation_};
}

std::string Chat::_playground() const { return "/api/agents/" + q(agent) + "/playground"; }

Json Chat::_turn_body(const std::string& message, const std::vector<std::string>& files) const {
  Json body = Json{{"message", message}, {"session", session()}};
  if (!files.empty()) body["files"] = files;
  return body;
}

Json Chat::_post_turn(const Json& body) {
  Req req;
  req.not_found = "no agent '" + agent + "' you may chat with";
  return s.post(_playground(), body, req);
}

// The server may answer with a different session id; later turns and requests then use that one,
// while an empty id keeps the current one. The conversation is stored here for _reply() to attach
// to the replies that follow.
void Chat::_take_turn(const Json& answer) {
  event("turn", answer);
  conversation_ = text_at(answer, "conversation");
  std::string sid = text_at(answer, "session");
  if (!sid.empty()) set_session(sid);
}

std::vector<Step> Chat::_shown_steps(const Json& answer) const {
  std::vector<Step> out;
  for (const auto& raw : _maps(member(answer, "steps"))) {
    if (auto step = make_step(raw)) out.push_back(std::move(*step));
  }
  return out;
}

Json Chat::send(const std::string& message, const std::vector<std::string>& files) {
  // Cleared before the request, so pending() afterwards speaks of this turn alone.
  set_pending(false);
  Json answer = _post_turn(_turn_body(message, files));
  _take_turn(answer);
  for (auto& step : _shown_steps(answer)) say(std::move(step));
  // "steps" can be a list or a count. A list was printed step by step above; a positive count gets
  // a single hint instead.
  const Json& steps = member(answer, "steps");
  if (steps.is_number_integer() && steps.get<long long>() > 0) {
    say(Hint{HintKind::steps, "", steps.get<long long>()});
  }
  _carry(answer);
  return answer;
}

// A skipped answer ends the turn at once: its waits and confirmations are not looked at. Otherwise
// the wait or the reply comes first and the confirmations after it.
void Chat::_carry(const Json& answer) {
  if (truthy(member(answer, "skipped"))) {
    std::string why = text_at(answer, "stopped") == "contained"
                          ? "Stopped: the agent was paused while answering."
                          : text_at(answer, "skipped");
    reply(_reply("I can't answer right now: " + _one_line(why), "", true));
    set_pending(true);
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
    // The time is shown in seconds with one decimal: 1234 ms gives "1.2s", joined to the model
    // name by a dot.
    if (ms.is_number()) meta.push_back(fmt::format("{:.1f}s", ms.get<double>() / 1000.0));
    std::string joined;
    for (size_t i = 0; i < meta.size(); ++i) joined += (i ? " · " : "") + meta[i];
    reply(_reply(text.empty() ? "No answer was returned." : text, joined));
  }
  for (const auto& item : _maps(member(answer, "sap_confirmations"))) {
    // The id becomes part of the request path in handle_sap(), so an entry without one is passed
    // over.
    if (!text_at(item, "id").empty()) handle_sap(item);
  }
}

void Chat::handle_sap(const Json& item) {
  Card card = make_sap_card(item);
  // Copied out first, because the card is moved into say() before the question is put.
  std::string question = card.question;
  say(std::move(card));
  auto decided = decide_prompt(question);
  std::string id = text_at(item, "id");
  if (!decided) {
    say(Hint{HintKind::undecided, "", 0});
    event("sap", Json{{"id", id}, {"decision", nullptr}});
    set_pending(true);
    return;
  }
  std::string action = *decided ? "confirm" : "cancel";
  Json answer = s.post(_playground() + "/sap-confirmations/" + q(id),
                       Json{{"action", action}, {"session", session()}});
  Json data = Json{{"id", id}, {"decision", action}};
  // The server's fields are laid over the id and decision, so its value stands where both have the
  // same key.
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) data[it.key()] = it.value();
  }
  event("sap", data);
  std::string text = text_at(answer, "reply");
  if (text.empty()) text = text_at(answer, "status");
  reply(_reply(text));
  std::string status = text_at(answer, "status");
  // A confirmed item still counts as pending while the server reports it as pending or failed.
  if (!*decided || status == "pending" || status == "error") set_pending(true);
}

// Returns the approval if it is among the user's own needs, matched as "approval:" plus the id.
// Null covers both an id not found and a list that could not be read; wait_approval() then treats
// the decision as someone else's. An entry without approval details still counts as the user's and
// yields just the id.
Json Chat::_needs_mine(const std::string& approval_id) {
  Json needs;
  try {
    needs = s.get("/api/me/needs");
  } catch (const support::Interrupted&) {
    // Rethrown ahead of the broad handler, which would otherwise turn the user's interrupt into an
    // ordinary failed lookup.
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

// Gives an object even when the request fails, at least the id, so wait_approval() can merge it
// key by key without a check.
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
  std::string kind = text_at(waiting, "kind");
  std::string run_id = text_at(waiting, "run_id");
  if (kind == "approval") {
    wait_approval(run_id, waiting);
  } else if (kind == "auth") {
    wait_auth(run_id, waiting);
  } else {
    // Any kind other than the two above, a missing one included, is handled as a question for
    // input.
    wait_input(run_id, waiting);
  }
}

void Chat::wait_approval(const std::string& run_id, const Json& waiting) {
  std::string ref = text_at(waiting, "ref");
  Json rec = Json::object();
  bool mine = false;
  // The needs list settles whose decision it is, and the fetched approval is then laid over that
  // entry, its values winning. Without a ref neither is asked for, and the wait goes down the path
  // for another approver.
  if (!ref.empty()) {
    Json entry = _needs_mine(ref);
    mine = !entry.is_null();
    if (mine) rec = entry;
    Json fetched = _approval(ref);
    for (auto it = fetched.begin(); it != fetched.end(); ++it) rec[it.key()] = it.value();
  }
  if (!truthy(member(rec, "summary"))) rec["summary"] = member(waiting, "prompt");
  Card card = make_approval_card(rec, mine);
  std::string question = card.question;
  say(std::move(card));
  // Keeps the ref as the JSON it came as, possibly null, for the record; the text form in ref
  // serves the request paths.
  Json approval_ref = member(waiting, "ref");
  std::string shown_run = _one_line(run_id);

  if (!mine) {
    say(_note(NoteKind::info,
              "An approver decides this one in the Approvals queue. The agent goes on when they "
              "do."));
    // A preset decision or input that is not a terminal skips this question, so an unattended run
    // does not stop here.
    if (!approve && interactive()) {
      auto answer = ask(Prompt{PromptKind::yes_no, "Wait here for the decision?", {}});
      if (answer && said_yes(*answer)) {
        watch(run_id);
        return;
      }
    }
    say(Hint{HintKind::left_waiting, shown_run, 0});
    event("waiting", Json{{"run_id", run_id}, {"approval", approval_ref}, {"decider", "approver"}});
    set_pending(true);
    return;
  }

  auto decided = decide_prompt(question);
  if (!decided) {
    say(Hint{HintKind::undecided, "", 0});
    event("waiting", Json{{"run_id", run_id}, {"approval", approval_ref}, {"decider", "you"}});
    set_pending(true);
    return;
  }
  std::string verb = *decided ? "approve" : "reject";
  // The digest comes from the same rec the card was made from, so what is sent back belongs to
  // what was shown. A missing one goes as empty text.
  const Json& digest = member(rec, "digest");
  Json body = Json{{"digest", digest.is_null() ? Json("") : digest},
                   {"reason", *decided ? std::string() : cut_chars(reason, REASON_MAX)}};
  Json answer = s.post("/api/approvals/" + q(ref) + "/" + verb, body);
  Json data = Json{{"approval", approval_ref}, {"decision", verb}};
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) data[it.key()] = it.value();
  }
  event("decision", data);
  // Used up by this decision; left in place, it would go out with the next rejection as well.
  reason.clear();

  if (!*decided) {
    say(_note(NoteKind::rejected, "Rejected. Nothing was sent.", "warn"));
    set_pending(true);
  } else if (text_at(answer, "outcome") == "refused") {
    std::string refusal = text_at(answer, "refusal");
    if (refusal.empty()) refusal = "a check refused it";
    say(_note(NoteKind::not_sent, "Approved, but it was not sent: " + _one_line(refusal) + ".",
              "warn"));
  } else {
    say(_note(NoteKind::approved, "Approved.", "ok"));
  }
  // Reached after a rejection and a refusal too, since the run has to learn the outcome. The
  // settled flag is for a run that the decision has already moved on: a 409 is then answered from
  // the chat instead of failing.
  resume(run_id, nullptr, true);
}

void Chat::wait_auth(const std::string& run_id, const Json& waiting) {
  std::string ref = text_at(waiting, "ref");
  Card card;
  card.kind = CardKind::connect;
  card.title =
      "Connect " + (ref.empty() ? std::string("your account") : _one_line(ref)) + " to go on";
  card.link = _one_line(text_at(waiting, "authorize_url"));
  say(std::move(card));
  if (!approve && interactive()) {
    // Any line will do, an empty one included; only when no line comes back is the run left
    // waiting.
    if (ask(Prompt{PromptKind::proceed, "Press Enter once connected", {}})) {
      resume(run_id, nullptr);
      return;
    }
  }
  say(Hint{HintKind::left_waiting, _one_line(run_id), 0});
  event("auth", Json{{"run_id", run_id}});
  set_pending(true);
}

namespace {

// The fields a question asks: the form's, or one required text field per
// name the waiting object lists when there is no form.
std::vector<Json> _fields_of(const Json& waiting, const Json* form) {
  std::vector<Json> fields;
  if (form) {
    fields = _maps(member(*form, "fields"));
  } else if (member(waiting, "fields").is_array()) {
    // operator[] on a const object requires the key to exist, which the is_array() test above has
    // established.
    for (const auto& n : waiting["fields"]) {
      fields.push_back(Json{{"name", text_of(n)}, {"required", true}});
    }
  }
  // Answers are keyed by name, so a field without one could not be answered.
  std::erase_if(fields, [](const Json& f) { return text_at(f, "name").empty(); });
  return fields;
}

// Builds the version for display, with the server's text cleaned for one line. The answers are
// keyed by the field's raw name instead, so the cleaning cannot alter what the server gets back.
FormField _form_field(const Json& field) {
  FormField f;
  f.name = _one_line(text_at(field, "name"));
  std::string title = text_at(field, "title");
  f.title = _one_line(title.empty() ? text_at(field, "name") : title);
  f.type = _one_line(text_at(field, "type"));
  const Json& choices = member(field, "enum");
  if (choices.is_array()) {
    for (const auto& c : choices) f.choices.push_back(_one_line(text_of(c)));
  }
  f.required = member(field, "required") == true;
  return f;
}

}  // namespace

void Chat::wait_input(const std::string& run_id, const Json& waiting) {
  const Json& elicitation = member(waiting, "elicitation");
  bool has_form = elicitation.is_object();
  Json form = has_form ? elicitation : Json::object();
  std::vector<Json> fields = _fields_of(waiting, has_form ? &form : nullptr);
  std::string label = text_at(form, "server_label");
  Card card;
  card.kind = CardKind::form;
  card.title = _one_line(label.empty() ? name + " needs an answer from you" : label + " asks");
  std::string text = text_at(form, "message");
  if (text.empty()) text = text_at(waiting, "prompt");
  card.summary = safe_text(text);
  bool url_mode = has_form && text_at(form, "mode") == "url";
  // In this mode the user answers at the link, so the card lists no inputs.
  if (!url_mode) {
    for (const auto& f : fields) card.inputs.push_back(_form_field(f));
  }
  say(std::move(card));

  // approve is an optional: when it is unset, neither this comparison nor the next one holds. A
  // preset no can decline the question outright, but a preset yes has no values to fill in, so it
  // leaves the wait open just as missing terminal input does.
  if (approve == false) {
    resume(run_id, has_form ? Json{{"action", "decline"}} : Json::object());
    set_pending(true);
    return;
  }
  if (approve == true || !interactive()) {
    say(Hint{HintKind::left_for_input, _one_line(run_id), 0});
    event("input", Json{{"run_id", run_id}});
    set_pending(true);
    return;
  }
  if (url_mode) {
    say(_note(NoteKind::link, "Open " + _one_line(text_at(form, "url")) + "  (" +
                                  _one_line(text_at(form, "host")) + ")"));
    auto answer = ask(Prompt{PromptKind::yes_no, "Done there?", {}});
    // Anything short of a yes declines, including no line at all.
    resume(run_id, Json{{"action", answer && said_yes(*answer) ? "accept" : "decline"}});
    return;
  }

  Json values = Json::object();
  for (const auto& field : fields) {
    FormField f = _form_field(field);
    std::string title = f.title;
    auto answer = ask(Prompt{PromptKind::field, std::move(title), std::move(f)});
    // Losing the input at one field abandons the whole question: the values gathered so far are
    // not sent.
    if (!answer) {
      resume(run_id, has_form ? Json{{"action", "cancel"}} : Json::object());
      set_pending(true);
      return;
    }
    values[text_at(field, "name")] = _coerce(field, trimmed(*answer));
  }
  // A form gets only the usable values: an integer field answered "abc" was coerced to null and is
  // left out of content. Without a form, each name is sent, with null turned into empty text.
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
  // A conflict after a decision means the run has gone on without this call, so its answer is
  // looked for in the chat. Without the settled flag, a 409 falls to the error below.
  if (resp.status == 409 && settled) {
    answer_from_chat();
    return;
  }
  if (resp.status == 410) {
    say(_note(NoteKind::expired, "This wait has expired. Ask again.", "warn"));
    set_pending(true);
    return;
  }
  if (resp.status >= 400) {
    throw CliError("resuming run " + run_id + " failed (" + std::to_string(resp.status) +
                       "): " + _detail(resp),
                   EXIT_ERROR);
  }
  // A body that is not a JSON object leaves result empty, so its status is empty too and the last
  // branch below reports that the run can't go on.
  Json result = Json::object();
  Json parsed;
  if (support::try_parse_json(resp.body, parsed) && parsed.is_object()) result = std::move(parsed);
  event("resumed", result);

  std::string status = text_at(result, "status");
  const Json& waiting = member(result, "waiting");
  if (status == "waiting" && waiting.is_object() && !waiting.empty()) {
    Json next = waiting;
    // The next handler needs a run id for its own resume(), so a wait that names none inherits
    // this one.
    if (text_at(next, "run_id").empty()) next["run_id"] = run_id;
    handle_wait(next);
  } else if (status == "completed") {
    std::string text = text_at(result, "answer");
    std::string model = text_at(result, "model");
    reply(_reply(text.empty() ? "Done." : text, model.empty() ? "resumed" : model + " · resumed"));
  } else {
    std::string why = text_at(result, "skipped");
    if (why.empty()) why = status;
    reply(_reply("I can't go on: " + _one_line(why), "", true));
    set_pending(true);
  }
}

std::vector<Json> Chat::_messages() {
  try {
    Json chat = s.get("/api/agents/" + q(agent) + "/chats/" + q(session()));
    return _maps(member(chat, "messages"));
  } catch (const support::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return {};  // an unreadable chat counts as no messages
  }
}

// Polls the chat until its last message is the assistant's, and prints that as the reply. With
// before at 4, a fifth message must have arrived, so an older answer is not mistaken for the new
// one; without it, an assistant message already at the end is taken at once.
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
      reply(_reply(text.empty() ? "Done." : text, "resumed"));
      return true;
    }
    // Tested after the fetch, so the chat is read at least once however slow the request. The time
    // counts from just before the first fetch.
    if (clock.now() - *first > SETTLE_SECONDS) {
      say(Hint{HintKind::gone_on, "", 0});
      return false;
    }
    clock.sleep(POLL_SECONDS);
  }
}

void Chat::watch(const std::string& run_id) {
  try {
    // Counted before the polling starts, so an answer that arrives meanwhile shows up as growth in
    // answer_from_chat().
    size_t before = _messages().size();
    say(Hint{HintKind::watching, _one_line(run_id), 0});
    std::string path = "/api/runs/" + q(run_id) + "/checkpoint";
    for (;;) {
      support::HttpResponse resp = s.request_raw("GET", path);
      Json body;
      // Only a readable checkpoint whose status is "waiting" keeps the loop going. An error
      // status, a blank body or unreadable JSON ends it as well, and the chat is then asked for
      // the answer.
      if (resp.status != 200 || resp.body.find_first_not_of(" \t\r\n") == std::string::npos ||
          !support::try_parse_json(resp.body, body) || text_at(body, "status") != "waiting") {
        break;
      }
      support::clock().sleep(POLL_SECONDS);
    }
    answer_from_chat(before);
  } catch (const support::Interrupted&) {
    // The interrupt ends the watching, not the conversation: it is cleared and not rethrown, and
    // the run is left pending.
    support::clear_interrupt();
    say(Hint{HintKind::stopped_watching, _one_line(run_id), 0});
    set_pending(true);
  }
}

}  // namespace zarn::cli
