#pragma once
/// The chat turn engine: one conversation with one agent through its playground
/// endpoint, its steps, approval and SAP cards, and the waits a run stops on.
///
/// The line chat uses `Chat` as is; the full-screen app derives from it and
/// replaces the six virtual operations (say, reply, ask, interactive,
/// decide_prompt, send). The engine calls them through the object, so every
/// wait prints and asks through the subclass. One `Chat` is for one thread at
/// a time; several may share one `Session` from threads of their own.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "support/json.hpp"

namespace zarn::cli {

/// The polling interval of watching a run and of reading an answer from the chat.
inline constexpr double POLL_SECONDS = 5;
/// How long an answer is looked for in the chat.
inline constexpr double SETTLE_SECONDS = 30;
/// The most of `Chat::reason` a rejection sends, in characters.
inline constexpr size_t REASON_MAX = 500;

/// "cli-" and the first 24 lower-case hex digits of a random version-4 UUID.
std::string new_session_id();

/// One line for a turn step, or nullopt for a step a person need not see.
std::optional<std::string> step_line(const Json& step);
/// A few words on how a tool call went ("done", "3 records", "held for approval", …).
std::string _result_word(const Json& step);
/// The lines of an approval card; `mine` when it is the user's to decide.
std::vector<std::string> approval_card(const Json& record, bool mine);
/// The lines of an SAP confirmation card.
std::vector<std::string> sap_card(const Json& item);
/// A form field's typed value from a (trimmed) answer, or null.
Json _coerce(const Json& field, const std::string& raw);

/// One chat with one agent.
class Chat {
 public:
  /// `name` defaults to the key, `session` to a new id; `approve` unset asks
  /// when a person is there, true/false decides without asking.
  Chat(Session& s, std::string agent, std::string name = "", std::string session = "",
       std::optional<bool> approve = std::nullopt, bool as_json = false, std::FILE* out = stdout);
  virtual ~Chat() = default;
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  Session& s;                   ///< the instance connection (may be shared between threads)
  std::string agent;            ///< the agent's key
  std::string name;             ///< the agent's display name
  std::string session;          ///< the chat's session id; the server's after each turn
  std::optional<bool> approve;  ///< unset: ask; yes or no: decide without asking
  bool as_json;                 ///< machine output: say prints nothing
  std::FILE* out;               ///< where say writes
  Json record;                  ///< "agent", "session", "events" (and "history" when resumed)
  bool pending = false;         ///< the last turn was not carried through
  std::string reason;  ///< sent with the next rejection (first 500 characters), then emptied

  /// Prints text and a line end to `out` (control characters made safe); nothing when as_json.
  virtual void say(const std::string& text = "");
  /// Appends {"kind": kind, data's members…} to the record's events (non-map data under "data").
  void event(const std::string& kind, const Json& data = Json::object());
  /// An empty line, "{name} ›" in cyan, a space and the text; "  {meta}" dim when given.
  virtual void reply(const std::string& text, const std::string& meta = "");
  /// Shows the prompt on standard output and reads one line; nullopt at end of input.
  /// A yes-or-no prompt ends in "[y/N] ", a field prompt in ": ".
  virtual std::optional<std::string> ask(const std::string& prompt);
  /// Whether a person is there to answer (standard input is a terminal).
  virtual bool interactive();
  /// `approve` when set; nullopt when nobody is there; else asks "  {question} [y/N] ".
  virtual std::optional<bool> decide_prompt(const std::string& question);
  /// One turn: posts the message, shows steps and answer, carries the run
  /// through its waits and SAP confirmations. Returns the turn answer.
  virtual Json send(const std::string& message);

  /// Confirms or cancels one SAP call.
  void handle_sap(const Json& item);
  /// The approval as the user's needs list holds it ({"id": id} when the
  /// entry has none), or null when it is not the user's or the list failed.
  Json _needs_mine(const std::string& approval_id);
  /// GET of the approval, or {"id": id} when that fails.
  Json _approval(const std::string& approval_id);
  /// An empty line, then the wait for the waiting object's kind.
  void handle_wait(const Json& waiting);
  /// A change held for approval: decided here, watched, or left waiting.
  void wait_approval(const std::string& run_id, const Json& waiting);
  /// An account to connect first.
  void wait_auth(const std::string& run_id, const Json& waiting);
  /// A question or form for the user.
  void wait_input(const std::string& run_id, const Json& waiting);
  /// Resumes a waiting run with an answer (null allowed); `settled` after a
  /// decision was posted, when a 409 means the run went on by itself.
  void resume(const std::string& run_id, const Json& answer, bool settled = false);
  /// The chat's messages from the server (map entries only; none when the read fails).
  std::vector<Json> _messages();
  /// Polls the chat for the agent's newest answer (beyond `before` messages);
  /// replies with it and returns true, or gives up after SETTLE_SECONDS.
  bool answer_from_chat(std::optional<size_t> before = std::nullopt);
  /// Waits on someone else's decision; Ctrl-C stops watching (the run keeps waiting).
  void watch(const std::string& run_id);

 protected:
  /// The playground path of this chat's agent.
  std::string _playground() const;
  /// The plain turn request: POST of the body to the playground.
  Json _post_turn(const Json& body);
  /// Records the answer as a "turn" event and adopts its session id.
  void _take_turn(const Json& answer);
  /// The steps of an answer that give a line, with their lines.
  std::vector<std::pair<Json, std::string>> _shown_steps(const Json& answer) const;
  /// What follows the steps: a refusal, the waits or the reply, then the SAP
  /// confirmations. For subclasses that send the turn their own way.
  void _carry(const Json& answer);
};

}  // namespace zarn::cli
