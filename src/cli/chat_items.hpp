#pragma once
/// What the chat turn engine shows and asks, as structured items rather than
/// painted lines: the line chat prints them (cli/chat_lines.hpp) and the
/// full-screen app draws them its own way.
///
/// Every text in an item that came from the server has been made safe for a
/// terminal (`safe_text`) when the item was built; only `Step::raw` is the
/// server's data as it came. Items carry no terminal codes: colour is a style
/// class on a span, which each view maps to its own look.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace zarn::cli {

/// A piece of text with a style class: "" (plain), "step.ok", "step.held",
/// "step.failed", "step.result", "card.title", "card.detail", "change.old",
/// "change.new", "warn", "ok", "muted".
struct Span {
  std::string text;   ///< safe for a terminal
  std::string style;  ///< the style class; "" for plain text
  bool operator==(const Span&) const = default;
};
/// Text as a list of styled spans, in order.
using Styled = std::vector<Span>;
/// The spans' texts joined, without their styles.
std::string plain_text(const Styled& spans);

/// How a step went, for its mark: done, held (for approval, or a guardrail
/// that held a message), or failed (refused or an error).
enum class Outcome { ok, held, failed };

/// One step the agent took that a person should see (a tool call, or a
/// guardrail that held a message).
struct Step {
  std::string kind;    ///< "tool" or "guardrail"
  std::string name;    ///< the tool's name as the server gave it ("crm__update_record"); "" for a
                       ///< guardrail
  std::string tool;    ///< the part of the name after its last "__"
  std::string who;     ///< the sub-agent that took the step, or ""
  std::string verb;    ///< what it did: "change", "look up", "list things", "guardrails held"
  std::string object;  ///< what it did it to: "Incident 42", "“vpn”", "your message", or ""
  std::string word;  ///< the result word ("done", "3 records", "held for approval", …); "" for a
                     ///< guardrail
  Outcome outcome = Outcome::ok;
  /// The step as one line: the mark "●" (style "step.ok", "step.held" or
  /// "step.failed"), a space and the text ("{who}: {verb} {object}", trailing
  /// blanks removed), then, for a tool, "  " and "→ {word}" ("step.result").
  Styled spans;
  Json raw;  ///< the step map as the server sent it (arguments, result, timing), NOT made safe
};

/// One label and value of a card: a changed field of an approval (`change`,
/// with the old value when it replaces one) or a fact of an SAP call.
struct CardField {
  std::string label;
  std::string value;  ///< the new value for a change; maps and lists as sorted compact JSON
  std::optional<std::string> before;  ///< the value it replaces, when not missing or empty
  bool change = false;                ///< a change (new value "change.new") rather than a fact
  bool operator==(const CardField&) const = default;
};

/// One field of a question the agent or a tool server asks.
struct FormField {
  std::string name;                  ///< the key of the answer
  std::string title;                 ///< what to ask for: the field's title, else its name
  std::string type;                  ///< "boolean", "number", "integer", or anything (text)
  std::vector<std::string> choices;  ///< the allowed values, when the field names them
  bool required = false;
  bool operator==(const FormField&) const = default;
};

/// One decision a card offers: its label and the answer it gives.
struct Choice {
  std::string label;  ///< "Approve", "Reject"
  bool yes;
  bool operator==(const Choice&) const = default;
};

/// What a card stands for.
enum class CardKind {
  approval,  ///< a change held for approval (`mine` when it is the user's to decide)
  sap,       ///< an SAP call to confirm
  connect,   ///< an account to connect before the run goes on
  form,      ///< a question or form for the user
};

/// A block that stops the turn: an approval, an SAP confirmation, an account
/// to connect, or a question. Parts that do not apply are empty.
struct Card {
  CardKind kind = CardKind::approval;
  bool mine = false;    ///< approval: the user decides it (else an approver does)
  std::string title;    ///< "Waiting for your approval", "Waiting for an approver", "Confirm
                        ///< this SAP call", "Connect {what} to go on", "{server} asks", "{agent}
                        ///< needs an answer from you"
  std::string summary;  ///< approval and SAP: what the change does; form: the question's text
  std::string subject;  ///< approval: "{tool}" or "{tool} on {server}"
  std::vector<CardField> fields;  ///< approval: the changed fields; SAP: the facts
  std::string footnote;           ///< SAP: "Runs in SAP as {account}"
  std::string link;               ///< connect: the page that connects the account
  std::vector<FormField> inputs;  ///< form: the fields that will be asked, in order
  std::string risk;               ///< approval: the record's "risk" ("high", …), or ""
  std::string question;           ///< the yes-or-no question that decides the card, or ""
  std::vector<Choice> choices;    ///< the decisions the question offers, yes first
};

/// A line of the turn that is neither step nor card.
enum class NoteKind {
  info,      ///< "An approver decides this one in the Approvals queue. …"
  approved,  ///< "Approved."
  not_sent,  ///< "Approved, but it was not sent: {why}."
  rejected,  ///< "Rejected. Nothing was sent."
  expired,   ///< "This wait has expired. Ask again."
  link,      ///< "Open {url}  ({host})": a web page that answers a question
};
/// A note: its kind and its text as styled spans.
struct Note {
  NoteKind kind = NoteKind::info;
  Styled spans;
};

/// Where the turn leaves the user; each view says it in its own words.
enum class HintKind {
  steps,             ///< the answer counted `count` steps without listing them
  undecided,         ///< a decision was left: nobody there to ask, and no flag given
  left_waiting,      ///< the run `run_id` was left waiting on a decision or an account
  left_for_input,    ///< the run `run_id` was left waiting on an answer
  watching,          ///< watching someone else's decision; an interrupt stops watching
  stopped_watching,  ///< watching was interrupted; the run `run_id` still waits
  gone_on,           ///< the run went on, but its answer did not show in the chat in time
};
/// A hint: its kind and what it names.
struct Hint {
  HintKind kind = HintKind::undecided;
  std::string run_id;   ///< the run it is about, when it names one
  long long count = 0;  ///< steps: how many
};

/// Anything the engine shows through `Chat::say`.
using Item = std::variant<Step, Card, Note, Hint>;

/// The agent's answer, shown through `Chat::reply`.
struct Reply {
  std::string text;          ///< the answer (line ends kept)
  std::string meta;          ///< "{model} · {seconds}s", "resumed", …; "" for none
  bool warning = false;      ///< the agent could not answer or go on ("I can't …")
  std::string conversation;  ///< the latest turn answer's "conversation", for feedback
};

/// What a question asks for.
enum class PromptKind {
  yes_no,   ///< a yes-or-no question (`text`, ending in "?")
  proceed,  ///< any answer goes on ("Press Enter once connected"); end of input leaves it
  field,    ///< one field of a form (`field`); `text` is its title
};
/// A question the engine asks through `Chat::ask`.
struct Prompt {
  PromptKind kind = PromptKind::yes_no;
  std::string text;
  FormField field;  ///< for a field
};

/// The step as a person should see it, or nullopt: a guardrail that let the
/// message through, a kind of step that is never shown, a tool without a name.
std::optional<Step> make_step(const Json& step);
/// A few words on how a tool call went ("done", "3 records", "held for approval", …).
std::string _result_word(const Json& step);
/// The card of an approval record; `mine` when it is the user's to decide.
Card make_approval_card(const Json& record, bool mine);
/// The card of an SAP confirmation item.
Card make_sap_card(const Json& item);

}  // namespace zarn::cli
