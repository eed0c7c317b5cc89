/*
 * Runs a conversation with the trial server and prints it. The server's answers carry a state
 * object that Sample stores and sends back with the next request, so turn and decide must go
 * through the same Sample in sequence. run_one drives an exchange: it sends the message, prints
 * the steps, and either prints the reply or shows a proposed change and sends the decision. Server
 * text passes through safe_text before it is printed.
 */
#include "cli/explore.hpp"

#include "cli/client.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/tool_verbs.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// Counts entries, not exchanges: turn adds two per message, so this keeps the last four exchanges.
constexpr size_t HISTORY_KEEP = 8;

// Server text on one line of ours.
std::string _line_text(const Json& v) { return safe_text(text_of(v), false); }

}  // namespace

namespace explore {

Sample::Sample(std::unique_ptr<support::HttpClient> c, std::string w)
    : client(std::move(c)), world(std::move(w)) {}

// Returns a JSON object or throws. Too many requests and other error statuses become SampleError,
// which the prompt loop survives; a failed connection becomes the error built by `unreachable`.
Json Sample::_post(const std::string& path, const Json& body) {
  support::HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.body = support::json_wire(body);
  r.content_type = "application/json";
  support::HttpResponse resp;
  try {
    resp = client->send(r);
  } catch (const support::TransportError& e) {
    throw unreachable(client->base_url(), e);
  }
  if (resp.status == 429) {
    throw SampleError("too many messages for now: wait a minute, then try again");
  }
  // Stays an empty object when the answer is not JSON or not a map, so callers can look up members
  // without checking the type first.
  Json answer = Json::object();
  if (lowered(resp.header("content-type")).starts_with("application/json")) {
    Json parsed;
    if (support::try_parse_json(resp.body, parsed) && parsed.is_object())
      answer = std::move(parsed);
  }
  // A refusal is returned as an ordinary reply, not thrown, so turn records it in the history and
  // run_one prints it like any other answer. This test must stay ahead of the general one for 400
  // and above.
  if (resp.status == 422) {
    const Json& detail = member(answer, "detail");
    std::string why = truthy(detail) ? text_of(detail) : "Zarn said no.";
    return Json{{"reply", why}, {"refused", true}};
  }
  if (resp.status >= 400) throw SampleError("the sample answered " + std::to_string(resp.status));
  return answer;
}

Json Sample::turn(const std::string& message) {
  // The history sent here does not yet include this message, which travels separately. If _post
  // throws, neither state nor history has changed, and the user can simply try again.
  Json answer =
      _post("/api/public/try/turn",
            Json{{"message", message}, {"history", history}, {"state", state}, {"world", world}});
  // Answers without a state object, such as refusals, leave the previous state in place.
  if (member(answer, "state").is_object()) state = answer["state"];
  history.push_back(Json{{"role", "visitor"}, {"text", message}});
  history.push_back(Json{{"role", "zarn"}, {"text", text_at(answer, "reply")}});
  // Drops from the front, oldest first: eight entries plus two make ten, so two are erased.
  if (history.size() > HISTORY_KEEP) {
    history.erase(history.begin(), history.begin() + (history.size() - HISTORY_KEEP));
  }
  return answer;
}

// Adopts the new state but adds nothing to the history.
Json Sample::decide(const Json& proposal, bool approve) {
  Json answer =
      _post("/api/public/try/decide",
            Json{{"proposal", proposal}, {"approve", approve}, {"state", state}, {"world", world}});
  if (member(answer, "state").is_object()) state = answer["state"];
  return answer;
}

// Reads the newest entry of the audit list in the stored state, so it reflects the last answer
// that carried a state.
std::string Sample::last_hash() const {
  const Json& audit = member(state, "audit");
  if (!audit.is_array() || audit.empty() || !audit.back().is_object()) return "";
  return text_at(audit.back(), "hash");
}

std::string step_line(const Json& step) {
  std::string tool = text_at(step, "tool");
  const Json& a = member(step, "args");
  Json args = a.is_object() ? a : Json::object();
  std::string obj = text_at(args, "object");
  // For a single record the id follows the object name; trimming removes the stray space when
  // either is missing.
  if (tool == "get_record" || tool == "update_record") {
    obj = trimmed(obj + " " + text_at(args, "id"));
  } else if (tool == "search_knowledge") {
    obj = "“" + text_at(args, "query") + "”";
  } else if (tool == "query") {
    std::string f = _filters(args);
    if (!f.empty()) obj += " · " + f;
  }
  std::string summary = text_at(step, "summary");
  // Steps whose summary starts with "held" or "refused" get a yellow dot, others a green one.
  bool held = summary.starts_with("held") || summary.starts_with("refused");
  std::string verb = tool_verb(tool).value_or(tool);
  return "  " + paint("●", held ? "yellow" : "green") + " " + safe_text(verb, false) + " " +
         safe_text(obj, false) + "  " + paint("→ " + safe_text(summary, false), "dim");
}

std::vector<std::string> card_lines(const Json& proposal) {
  std::vector<std::string> lines{paint("  Waiting for your approval", "yellow")};
  const Json& args = member(proposal, "args");
  if (args.is_object() && args.contains("object") && args.contains("id")) {
    lines.push_back("  " + _line_text(args["object"]) + " " + _line_text(args["id"]));
  }
  const Json& before = member(proposal, "before");
  const Json& after = member(proposal, "after");
  if (after.is_object()) {
    for (auto it = after.begin(); it != after.end(); ++it) {
      const Json& old = member(before, it.key());
      std::string now = paint(_line_text(it.value()), "green");
      std::string line = "    " + safe_text(it.key(), false) + ": ";
      // A field that was null or empty shows just its new value; otherwise the old value in red
      // precedes the new one in green.
      if (old.is_null() || (old.is_string() && old.get_ref<const std::string&>().empty())) {
        line += now;
      } else {
        line += paint(_line_text(old), "red") + " → " + now;
      }
      lines.push_back(line);
    }
  }
  // The heading and the target line alone make two, so the summary stands in when no changes could
  // be listed. A card with a target and one change has three and goes without.
  if (lines.size() <= 2) lines.push_back("  " + _line_text(member(proposal, "summary")));
  return lines;
}

void run_one(Sample& sample, const std::string& message, std::optional<bool> approve) {
  print("\n" + paint("you › " + safe_text(message, false), "bold") + "\n");
  Json answer = sample.turn(message);
  const Json& steps = member(answer, "steps");
  if (steps.is_array()) {
    for (const auto& step : steps)
      if (step.is_object()) print(step_line(step) + "\n");
  }
  const Json& proposal = member(answer, "proposal");
  // An empty object counts as no proposal, so the plain reply is printed.
  if (!proposal.is_object() || proposal.empty()) {
    print("\n" + paint("zarn ›", "cyan") + " " + safe_text(text_at(answer, "reply")) + "\n");
    return;
  }
  print("\n");
  for (const auto& line : card_lines(proposal)) print(line + "\n");
  bool yes;
  if (approve) {
    yes = *approve;
  } else if (!support::term::stdin_tty()) {
    // Without a terminal and without a preset answer, no decision is sent at all, which differs
    // from rejecting.
    print(paint("  Left waiting: run with --yes or --no to decide without a prompt.", "dim") +
          "\n");
    return;
  } else {
    auto a = support::term::read_line("  Approve this change? [y/N] ");
    // End of input counts as no, and that rejection is sent to the server.
    yes = a && said_yes(*a);
  }
  Json decided = sample.decide(proposal, yes);
  print("\n" + paint("zarn ›", "cyan") + " " + safe_text(text_at(decided, "reply")) + "\n");
  // Must follow decide, which brings in the state holding the newest audit entry.
  std::string hash = sample.last_hash();
  if (!hash.empty()) {
    print(paint("  signed into the audit trail #" + safe_text(hash, false), "dim") + "\n");
  }
}

}  // namespace explore
}  // namespace zarn::cli
