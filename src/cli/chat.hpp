#pragma once
/// The chat turn engine: one conversation with one agent through its playground
/// endpoint, its steps, approval and SAP cards, and the waits a run stops on.
///
/// The line chat uses `Chat` as is; the full-screen app derives from it and
/// replaces the six virtual operations (say, reply, ask, interactive,
/// decide_prompt, send). The engine calls them through the object, so every
/// wait prints and asks through the subclass. What the engine shows and asks
/// are structured items (cli/chat_items.hpp); the line chat's versions print
/// them as cli/chat_lines.hpp says. One `Chat` runs its turns on one thread at
/// a time, and its state may be read from any; several chats may share one
/// `Session` from threads of their own.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/chat_items.hpp"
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

/// A form field's typed value from a (trimmed) answer, or null.
Json _coerce(const Json& field, const std::string& raw);

/// Where a chat stands, copied at one moment.
struct ChatState {
  std::string session;   ///< the chat's session id
  bool pending = false;  ///< the last turn was not carried through
  Json record;           ///< "agent", "session", "events" (and "history" when resumed)
};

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
  std::optional<bool> approve;  ///< unset: ask; yes or no: decide without asking
  bool as_json;                 ///< machine output: say and reply print nothing
  std::FILE* out;               ///< where say and reply write
  std::string reason;  ///< sent with the next rejection (first 500 characters), then emptied

  // Session id, pending flag and record are written by the thread running the
  // turn and may be read from any other: every accessor below takes the
  // chat's lock for the moment of the copy.

  /// The chat's session id; the server's after each turn.
  std::string session() const;
  /// Whether the last turn was not carried through (refused, rejected,
  /// cancelled, left waiting, expired); reset at the start of every send.
  bool pending() const;
  /// A copy of the record: "agent", "session", "events" (and "history").
  Json record() const;
  /// Session id, pending flag and record as of one moment.
  ChatState snapshot() const;
  /// Moves the chat to another session id (the record's "session" too).
  void set_session(const std::string& id);
  /// Sets the record's "history" (the messages of a resumed chat).
  void set_history(const Json& messages);

  /// Shows an item: the line chat prints its lines to `out`; nothing when as_json.
  virtual void say(const Item& item);
  /// Appends {"kind": kind, data's members…} to the record's events (non-map data under "data").
  void event(const std::string& kind, const Json& data = Json::object());
  /// Shows the agent's answer: the line chat prints an empty line, "{name} ›"
  /// in cyan, a space and the text, and "  {meta}" dim when there is one.
  virtual void reply(const Reply& reply);
  /// Asks a question and returns the answer; nullopt at end of input (for a
  /// field: cancel; for proceed: leave it waiting; for yes-or-no: no). The line
  /// chat shows `prompt_text` on standard output and reads one line.
  virtual std::optional<std::string> ask(const Prompt& prompt);
  /// Whether a person is there to answer (standard input is a terminal).
  virtual bool interactive();
  /// `approve` when set; nullopt when nobody is there; else asks the yes-or-no question.
  virtual std::optional<bool> decide_prompt(const std::string& question);
  /// One turn: posts the message (with the ids of attached files, when any),
  /// shows steps and answer, carries the run through its waits and SAP
  /// confirmations. Returns the turn answer.
  virtual Json send(const std::string& message, const std::vector<std::string>& files = {});

  /// Confirms or cancels one SAP call.
  void handle_sap(const Json& item);
  /// The approval as the user's needs list holds it ({"id": id} when the
  /// entry has none), or null when it is not the user's or the list failed.
  Json _needs_mine(const std::string& approval_id);
  /// GET of the approval, or {"id": id} when that fails.
  Json _approval(const std::string& approval_id);
  /// The wait for the waiting object's kind.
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
  /// Waits on someone else's decision; an interrupt stops watching (the run keeps waiting).
  void watch(const std::string& run_id);

 protected:
  /// Sets the pending flag.
  void set_pending(bool value);
  /// The playground path of this chat's agent.
  std::string _playground() const;
  /// The turn request's body: "message", "session", and "files" when any.
  Json _turn_body(const std::string& message, const std::vector<std::string>& files) const;
  /// The plain turn request: POST of the body to the playground.
  Json _post_turn(const Json& body);
  /// Records the answer as a "turn" event and adopts its session id and conversation.
  void _take_turn(const Json& answer);
  /// The steps of an answer a person should see.
  std::vector<Step> _shown_steps(const Json& answer) const;
  /// What follows the steps: a refusal, the waits or the reply, then the SAP
  /// confirmations. For subclasses that send the turn their own way.
  void _carry(const Json& answer);
  /// An answer with the latest turn's conversation id.
  Reply _reply(std::string text, std::string meta = "", bool warning = false) const;

 private:
  mutable std::mutex mu_;  // guards the three below
  std::string session_;
  bool pending_ = false;
  Json record_;
  std::string conversation_;  // the latest turn answer's; the turn's thread only
};

}  // namespace zarn::cli
