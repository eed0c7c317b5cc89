/*
 * Turns the server's JSON maps into the Step and Card values that a view draws, without printing
 * or asking anything. For a step, the tool name and arguments give the verb and object, while
 * _result_word condenses status, error and result into a few words that also decide the colour of
 * the mark. The two card builders copy an approval record or an SAP item into labelled fields plus
 * the question that decides it. Server text goes through _one_line before it lands in a displayed
 * field. The functions share no state, so each call depends on its argument alone.
 */
#include "cli/chat_items.hpp"

#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "cli/tool_verbs.hpp"

namespace zarn::cli {
namespace {

// Server text for one line of ours.
std::string _one_line(const std::string& s) { return safe_text(s, false); }

// A card's value: maps and lists as sorted compact JSON, the rest as text.
std::string _value_text(const Json& v) { return _one_line(text_of(v)); }

std::string _records(long long n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

const char* _mark_style(Outcome o) {
  switch (o) {
    case Outcome::held:
      return "step.held";
    case Outcome::failed:
      return "step.failed";
    case Outcome::ok:
      break;
  }
  return "step.ok";
}

}  // namespace

std::string plain_text(const Styled& spans) {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

// The order of the checks matters: pending and denied win over an error, and an error wins over
// any result, so a step with status "ok" and a truthy "error" still reads as failed. Only after
// these is the result counted.
std::string _result_word(const Json& step) {
  std::string status = text_at(step, "status");
  if (status == "pending") return "held for approval";
  if (status == "denied") return "refused";
  if (status == "error" || truthy(member(step, "error"))) {
    std::string message = text_at(member(step, "failure"), "message");
    return "failed: " + (message.empty() ? std::string("the tool returned an error") : message);
  }
  Json result = member(step, "result");
  // A result may arrive as JSON inside a string: "[1,2]" is parsed and gives "2 records". Text
  // that does not parse becomes null, which skips the counting and leaves the word to the status.
  if (result.is_string()) {
    Json parsed;
    result = support::try_parse_json(result.get<std::string>(), parsed) ? parsed : Json();
  }
  if (result.is_array()) return _records(static_cast<long long>(result.size()));
  if (result.is_object()) {
    // The first of these keys that holds a list wins, even an empty one ("0 records"); an integer
    // "count" is used only when none does.
    for (const char* key : {"records", "results", "items", "value", "rows"}) {
      const Json& list = member(result, key);
      if (list.is_array()) return _records(static_cast<long long>(list.size()));
    }
    const Json& count = member(result, "count");
    if (count.is_number_integer()) return _records(count.get<long long>());
  }
  if (status.empty() || status == "ok" || status == "success" || status == "completed") {
    return "done";
  }
  return status;
}

std::optional<Step> make_step(const Json& raw) {
  Step step;
  step.raw = raw;
  std::string type = text_at(raw, "type");
  if (type == "guardrail") {
    if (!truthy(member(raw, "blocked"))) return std::nullopt;
    step.kind = "guardrail";
    step.verb = "guardrails held";
    step.object = text_at(raw, "direction") == "input" ? "your message" : "the answer";
    step.outcome = Outcome::held;
    step.spans = {{"●", _mark_style(step.outcome)}, {" " + step.verb + " " + step.object, ""}};
    return step;
  }
  // An entry without a type is treated as a tool call; other types are not shown.
  if (type != "tool" && !type.empty()) return std::nullopt;
  std::string name = text_at(raw, "name");
  if (name.empty()) name = text_at(raw, "tool");
  if (name.empty()) return std::nullopt;
  size_t cut = name.rfind("__");
  std::string tool = cut == std::string::npos ? name : name.substr(cut + 2);

  Json args = Json::object();
  if (member(raw, "arguments").is_object()) {
    args = raw["arguments"];
  } else if (member(raw, "args").is_object()) {
    args = raw["args"];
  }
  std::string obj = text_at(args, "object");
  if (obj.empty()) obj = text_at(args, "table");
  std::string id = text_at(args, "id");
  // With object "Incident" and id "42" this gives "Incident 42"; without an object the id stands
  // alone. A query or search keeps its id out of the line.
  if (!id.empty() && tool != "query" && tool != "search") obj = obj.empty() ? id : obj + " " + id;
  std::string filters = tool == "query" ? _filters(args) : "";
  if (!filters.empty()) {
    obj += " · " + filters;
  } else if (tool == "search_knowledge" && !text_at(args, "query").empty()) {
    obj = "“" + text_at(args, "query") + "”";
  }
  // A tool without a known verb shows its own name with underscores as blanks, so "sync_all" reads
  // "sync all".
  std::string verb = tool_verb(tool).value_or("");
  if (verb.empty()) {
    verb = tool;
    for (auto& c : verb)
      if (c == '_') c = ' ';
  }
  if (truthy(member(raw, "sub"))) step.who = _one_line(text_at(raw, "who"));
  std::string word = _result_word(raw);

  // Matching above runs on the raw text, and cleaning happens here. The spans below are built from
  // these cleaned fields, so they must be filled first.
  step.kind = "tool";
  step.name = _one_line(name);
  step.tool = _one_line(tool);
  step.verb = _one_line(verb);
  step.object = _one_line(obj);
  step.word = _one_line(word);
  // The mark follows the wording of _result_word, so rewording its "held", "refused" or "failed"
  // openings changes the outcome. Any other word leaves the default, ok.
  if (word.starts_with("held")) {
    step.outcome = Outcome::held;
  } else if (word.starts_with("refused") || word.starts_with("failed")) {
    step.outcome = Outcome::failed;
  }
  std::string text = (step.who.empty() ? "" : step.who + ": ") + step.verb + " " + step.object;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  step.spans = {{"●", _mark_style(step.outcome)},
                {" " + text, ""},
                {"  ", ""},
                {"→ " + step.word, "step.result"}};
  return step;
}

Card make_approval_card(const Json& record, bool mine) {
  Card card;
  card.kind = CardKind::approval;
  card.mine = mine;
  card.title = mine ? "Waiting for your approval" : "Waiting for an approver";
  card.summary = _one_line(text_at(record, "summary"));
  std::string tool = text_at(record, "tool");
  if (!tool.empty()) {
    std::string server = text_at(record, "server");
    card.subject = _one_line(tool + (server.empty() ? "" : " on " + server));
  }
  card.risk = _one_line(text_at(record, "risk"));
  if (mine) {
    card.question = "Approve this change?";
    card.choices = {{"Approve", true}, {"Reject", false}};
  }
  // Without an arguments map the card is still returned, with its title and summary but no fields.
  const Json& args = member(record, "arguments");
  if (!args.is_object()) return card;
  const Json& before = member(args, "before");
  Json after = Json::object();
  if (member(args, "after").is_object()) {
    after = args["after"];
  } else {
    // When there is no "after" map, the arguments themselves are the new values, and "before" is
    // left out so that it does not show up as a changed field.
    for (auto it = args.begin(); it != args.end(); ++it)
      if (it.key() != "before") after[it.key()] = it.value();
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    CardField field{_one_line(it.key()), _value_text(it.value()), std::nullopt, true};
    const Json& old = member(before, it.key());
    // An old value counts as absent when its key is missing or it is an empty string. With before
    // {"state":"open","note":""}, a new state shows "open" as replaced while a new note shows no
    // old value; a null or 0 is kept as an old value.
    bool fresh = !before.is_object() || !before.contains(it.key()) ||
                 (old.is_string() && old.get_ref<const std::string&>().empty());
    if (!fresh) field.before = _value_text(old);
    card.fields.push_back(std::move(field));
  }
  return card;
}

Card make_sap_card(const Json& item) {
  Card card;
  card.kind = CardKind::sap;
  card.title = "Confirm this SAP call";
  card.summary = _one_line(text_at(item, "summary"));
  card.question = "Confirm and send it to SAP?";
  card.choices = {{"Confirm", true}, {"Cancel", false}};
  const Json& facts = member(item, "facts");
  if (facts.is_array()) {
    for (const auto& f : facts) {
      // Facts are label and value pairs; an entry of any other shape is skipped.
      if (f.is_array() && f.size() == 2) {
        card.fields.push_back({_value_text(f[0]), _value_text(f[1]), std::nullopt, false});
      }
    }
  }
  std::string as = text_at(member(item, "acting_as"), "fsm_as");
  if (!as.empty()) card.footnote = "Runs in SAP as " + _one_line(as);
  return card;
}

}  // namespace zarn::cli
