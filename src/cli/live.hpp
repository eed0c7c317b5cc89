#pragma once
/// A turn shown as it happens: the playground's event stream, and the narrator
/// that turns its events into a phrase, a clock, a row per finished call and
/// the answer revealed a few characters a frame.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/sse.hpp"

namespace zarn::cli {

/// The phrase lists of the narrator's phases, each used in order.
extern const std::vector<std::string> THINKING, WRITING, AFTER, FETCHING, CHANGING;
/// How long each phrase of a phase stays, in seconds.
inline constexpr double WORD_EVERY = 2.4;

/// Whether a tool changes something: one of the change words at the start of
/// the name or right after ".", "_" or "-", in any case.
struct WritesWords {
  bool matches(std::string_view tool) const;
};
inline constexpr WritesWords WRITES{};

/// What a call reaches and how it reads while it runs.
struct Described {
  std::string system;  ///< "" for the chat's own state
  std::string verb;    ///< "Asking", "Noting", "Changing" or "Reading"
  std::vector<std::string> phrases;
};
/// A "tool" event's system, verb and phrases.
Described describe(const Json& event);

/// One finished call as the narrator lists it.
struct CallRow {
  std::string mark;   ///< "⏸", "✓" or "✕"
  std::string state;  ///< "held", "ok" or "failed"
  std::string text;   ///< "Looked up Jira", "Noted", …
  double seconds = 0;
  bool operator==(const CallRow&) const = default;
};
/// A finished "tool" event as a row.
CallRow row(const Json& event);

/// Title case: runs of "_" and "-" become one space, and a lower-case a–z that
/// begins a word is raised.
std::string _titled(std::string_view text);

/// The event a stream block makes: {"kind": name} with the members of the
/// data (parsed as JSON; a non-object adds nothing) merged over it.
Json _event_of(const std::string& name, std::string_view data);

/// How the playground's stream is read: "event: " names the event, "data: "
/// lines are joined with nothing between them, an empty line ends it, and a
/// block without a name is never delivered.
support::SseOptions _stream_format();
/// Every event of a whole stream's lines, in order.
std::vector<Json> _events(const std::vector<std::string>& lines);

/// One turn through the streaming playground (15 s to connect, 60 s for every
/// later wait), each event but the last handed to on_event (whatever it throws
/// is ignored). Returns the turn answer. A stream refused with a status of 400
/// or more, or a failed connect, falls back to the plain call; once a stream
/// was accepted the turn is never sent again.
Json stream_turn(Session& s, const std::string& key, const Json& body,
                 const std::function<void(const Json&)>& on_event);

/// What a person watches while a turn runs. Written by the turn's thread
/// (hear), read by the screen's at every frame; every operation takes the
/// narrator's own lock.
class Narrator {
 public:
  explicit Narrator(support::Clock& clock = support::clock());
  /// Updates phase, rows and text from one event.
  void hear(const Json& event);
  /// The answer to show now; each call is one frame and reveals more of it.
  std::string typed();
  /// The phrase to show now.
  std::string word() const;
  /// Seconds since the narrator was made.
  double clock() const;
  /// The finished calls, in order.
  std::vector<CallRow> rows() const;
  /// How many model calls have started.
  int models() const;
  /// The answer received so far.
  std::string text() const;

 private:
  void phase(std::vector<std::string> words);
  support::Clock& clock_;
  mutable std::mutex mu_;
  double started_, phase_at_;
  std::vector<std::string> words_{"Reading your request"};
  std::vector<CallRow> rows_;
  int models_ = 0;
  std::string text_;
  size_t chars_ = 0;                    // code points in text_
  size_t shown_ = 0, shown_bytes_ = 0;  // revealed: characters and their bytes
};

}  // namespace zarn::cli
