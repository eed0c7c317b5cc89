/*
 * Runs one playground turn over an event stream and turns its events into what a screen can show.
 * stream_turn builds each event with _event_of, passes the ones before the last to the caller's
 * callback and returns the turn carried by "done". Narrator takes such events through hear, which
 * uses describe and row to pick phrases and finished-call rows, while a screen reads them back
 * through word, rows and typed. Both sides share the narrator's state, so hear and the reading
 * methods lock mu_, and the private phase relies on its caller's lock.
 */
#include "cli/live.hpp"

#include <cmath>

#include "cli/json_text.hpp"
#include "support/sse.hpp"

namespace zarn::cli {

const std::vector<std::string> THINKING = {"Thinking",
                                           "Reading it closely",
                                           "Connecting the dots",
                                           "Cross-checking",
                                           "Weighing it up",
                                           "Untangling the details",
                                           "Piecing it together",
                                           "Double-checking",
                                           "Lining up the facts",
                                           "Getting it right"};
const std::vector<std::string> WRITING = {"Writing the answer", "Putting it into words"};
const std::vector<std::string> AFTER = {"Reading what came back", "Making sense of it",
                                        "Checking the details", "Putting it together",
                                        "Shaping the answer"};
// These phrases and those of CHANGING end in a preposition because describe appends a space and
// the system's name, as in "Searching Jira".
const std::vector<std::string> FETCHING = {"Looking it up in", "Searching", "Sifting through",
                                           "Checking with"};
const std::vector<std::string> CHANGING = {"Preparing a change in", "Lining up the change in",
                                           "Drafting the change in"};

namespace {

// Keep these in lower case: matches lowers the tool name before comparing.
constexpr const char* CHANGE_WORDS[] = {"create", "update", "patch",  "post",    "put",    "delete",
                                        "submit", "close",  "assign", "approve", "reject", "set",
                                        "add",    "remove", "send",   "write",   "cancel"};

bool _starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Bytes from 0x80 up count as word characters, so an ASCII letter after an accented one is not
// taken for the start of a word.
bool _alnum(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t _chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// A change word only has to begin a segment, not fill it: "list_updates" matches because "updates"
// starts with "update", while "last_reset" does not, since "set" there follows a letter.
bool WritesWords::matches(std::string_view tool) const {
  std::string name = lowered(tool);
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && name[i - 1] != '.' && name[i - 1] != '_' && name[i - 1] != '-') continue;
    for (const char* w : CHANGE_WORDS)
      if (std::string_view(name).substr(i).starts_with(w)) return true;
  }
  return false;
}

// Works in two passes, separators first, so that the second finds word starts by looking at the
// character before. "jira__cloud-eu" becomes "jira cloud eu" and then "Jira Cloud Eu".
std::string _titled(std::string_view text) {
  std::string spaced;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' || text[i] == '-') {
      while (i + 1 < text.size() && (text[i + 1] == '_' || text[i + 1] == '-')) ++i;
      spaced += ' ';
    } else {
      spaced += text[i];
    }
  }
  for (size_t i = 0; i < spaced.size(); ++i) {
    unsigned char c = spaced[i];
    bool begins = i == 0 || !(_alnum(spaced[i - 1]) || spaced[i - 1] == '_');
    if (begins && c >= 'a' && c <= 'z') spaced[i] = static_cast<char>(c - 'a' + 'A');
  }
  return spaced;
}

// Tests "via" and the name's prefix before looking for a dot, so agents and chat state never reach
// the server.tool split. "jira.create_issue" gives system "Jira" and verb "Changing", because only
// the part after the first dot is matched against WRITES. A name without a dot serves as both tool
// and system.
Described describe(const Json& event) {
  std::string name = text_at(event, "name");
  std::string via = text_at(event, "via");
  auto asked = [&](std::string_view prefix, const char* second) {
    std::string rest = _starts(name, prefix) ? name.substr(prefix.size()) : name;
    std::string system = _titled(trimmed(rest));
    return Described{system, "Asking", {"Asking " + system, std::string(second) + " " + system}};
  };
  if (via == "subagent" || _starts(name, "subagent ")) return asked("subagent ", "Waiting on");
  if (via == "remote_agent" || _starts(name, "remote agent ")) {
    return asked("remote agent ", "Hearing back from");
  }
  if (via == "state") return Described{"", "Noting", {"Noting it for this chat"}};
  size_t dot = name.find('.');
  std::string server = dot == std::string::npos ? "" : name.substr(0, dot);
  std::string tool = dot == std::string::npos ? name : name.substr(dot + 1);
  Described d;
  d.system = _titled(server.empty() ? tool : server);
  bool changes = WRITES.matches(tool);
  d.verb = changes ? "Changing" : "Reading";
  for (const auto& p : changes ? CHANGING : FETCHING) d.phrases.push_back(p + " " + d.system);
  return d;
}

CallRow row(const Json& event) {
  std::string status = text_at(event, "status");
  CallRow r;
  // Pending is tested first, so a held call stays "held" even if its event also carries an error.
  if (status == "pending") {
    r.mark = "⏸", r.state = "held";
  } else if (truthy(member(event, "error")) || status == "denied") {
    r.mark = "✕", r.state = "failed";
  } else {
    r.mark = "✓", r.state = "ok";
  }
  Described d = describe(event);
  std::string done = d.verb == "Asking"     ? "Asked"
                     : d.verb == "Changing" ? "Prepared a change in"
                     : d.verb == "Noting"   ? "Noted"
                                            : "Looked up";
  // Trimming drops the trailing space left when the system is empty, as for chat state, which
  // reads just "Noted".
  r.text = trimmed(done + " " + d.system);
  const Json& ms = member(event, "ms");
  if (ms.is_number()) {
    double v = ms.get<double>();
    // A missing, non-finite, zero, negative or huge duration leaves seconds at 0; 1500 ms becomes
    // 1.5.
    if (std::isfinite(v) && v > 0 && v < 1e12) r.seconds = v / 1000;
  }
  return r;
}

Json _event_of(const std::string& name, std::string_view data) {
  Json e = Json{{"kind", name}};
  Json parsed;
  if (support::try_parse_json(data, parsed) && parsed.is_object()) {
    // Members of the data win over the event's name, so a "kind" inside the data replaces the one
    // set above.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) e[it.key()] = it.value();
  }
  return e;
}

support::SseOptions _stream_format() {
  support::SseOptions o;
  o.data_separator = "";
  o.space_after_colon = true;
  o.named_only = true;
  return o;
}

std::vector<Json> _events(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  support::SseReader reader(
      [&](const support::SseEvent& e) {
        out.push_back(_event_of(e.type, e.data));
        return true;
      },
      _stream_format());
  for (const auto& l : lines) {
    reader.feed(l);
    // The lines come without their ends, and the reader needs the newline to see where each one
    // stops.
    reader.feed("\n");
  }
  reader.finish();
  return out;
}

// The callback records the outcome in turn or failed and returns false to end the stream; the
// result is settled only after the call returns. Status is looked at first, then a reported error,
// then the turn.
Json stream_turn(Session& s, const std::string& key, const Json& body,
                 const std::function<void(const Json&)>& on_event) {
  std::string path = "/api/agents/" + q(key) + "/playground";
  auto plain = [&] {
    Req req;
    req.not_found = "no agent '" + key + "' you may chat with";
    return s.post(path, body, req);
  };
  StreamReq opts;
  opts.connect_timeout = 15;
  opts.read_timeout = 60;
  // A refusal has to come back as a response, not as an error, so that the status test below can
  // choose the plain call.
  opts.check = false;
  opts.sse = _stream_format();
  std::optional<Json> turn;
  std::optional<CliError> failed;
  support::HttpResponse resp;
  try {
    resp = s.stream(
        path + "/stream", body,
        [&](const support::SseEvent& e) {
          Json ev = _event_of(e.type, e.data);
          std::string kind = text_at(ev, "kind");
          if (kind == "done") {
            const Json& t = member(ev, "turn");
            // A "done" event without an object under "turn" still counts as finished and yields an
            // empty object.
            turn = t.is_object() ? t : Json::object();
            return false;
          }
          if (kind == "error") {
            std::string detail = text_at(ev, "detail");
            failed = CliError(detail.empty() ? "the turn failed (" + text_at(ev, "status") + ")"
                                             : detail);
            return false;
          }
          try {
            on_event(ev);
          } catch (const std::exception&) {
            // What the screen does with an event never stops the turn.
          }
          return true;
        },
        opts);
  } catch (const Unreachable& e) {
    // When the connection was never made the server has not seen the turn, so sending it again
    // cannot run it twice. Any later loss may come while the turn is running, so it is passed on.
    if (e.connect_failed) return plain();
    throw;
  }
  if (resp.status >= 400) return plain();
  if (failed) throw *failed;
  if (turn) return *turn;
  // Reached when the stream ended with neither "done" nor "error".
  throw CliError("the connection closed before the answer came; try again");
}

// ---- Narrator -------------------------------------------------------------------------

Narrator::Narrator(support::Clock& clock) : clock_(clock) { started_ = phase_at_ = clock_.now(); }

// The caller must hold mu_; locking here would deadlock, as std::mutex is not recursive. Resetting
// phase_at_ makes word start again from the new list's first phrase.
void Narrator::phase(std::vector<std::string> words) {
  words_ = std::move(words);
  phase_at_ = clock_.now();
}

void Narrator::hear(const Json& event) {
  std::lock_guard lock(mu_);
  std::string kind = text_at(event, "kind");
  std::string state = text_at(event, "state");
  if (kind == "model" && state == "start") {
    ++models_;
    phase(rows_.empty() ? THINKING : AFTER);
  } else if (kind == "tool" && state == "start") {
    phase(describe(event).phrases);
  } else if (kind == "tool" && state == "end") {
    rows_.push_back(row(event));
    // A call that ends before any model has started goes back to THINKING, as there is no model
    // work to follow up yet.
    phase(models_ > 0 ? AFTER : THINKING);
  } else if (kind == "delta") {
    // Only the first text switches the phase. Doing it on each delta would restart the phrase
    // clock and hold word on the first phrase.
    if (text_.empty()) phase(WRITING);
    std::string more = text_at(event, "text");
    text_ += more;
    chars_ += _chars(more);
  } else if (kind == "retract") {
    text_.clear();
    // The three counters go back together with the text, since shown_bytes_ is an offset into
    // text_ and must not outlive it.
    chars_ = shown_ = shown_bytes_ = 0;
    phase(models_ > 0 ? AFTER : THINKING);
  }
}

// Reveals a fifth of the backlog, rounded up, but at least 4 characters a frame, so a burst
// catches up quickly and the tail eases out. With 100 waiting it shows 20, then 16 of the
// remaining 80; with 3 waiting it shows all 3.
std::string Narrator::typed() {
  std::lock_guard lock(mu_);
  if (chars_ > shown_) {
    size_t backlog = chars_ - shown_;
    size_t step = std::max<size_t>(4, (backlog + 4) / 5);
    size_t target = std::min(chars_, shown_ + step);
    while (shown_ < target && shown_bytes_ < text_.size()) {
      // Moves over one whole code point, its first byte and then its continuation bytes, so the
      // returned text never ends inside a character.
      ++shown_bytes_;
      while (shown_bytes_ < text_.size() &&
             (static_cast<unsigned char>(text_[shown_bytes_]) & 0xC0) == 0x80)
        ++shown_bytes_;
      ++shown_;
    }
  }
  return text_.substr(0, shown_bytes_);
}

std::string Narrator::word() const {
  std::lock_guard lock(mu_);
  if (words_.empty()) return "Working";
  double periods = (clock_.now() - phase_at_) / WORD_EVERY;
  // The small addition keeps a quotient that rounding left just under a whole number from showing
  // the old phrase for another frame. Five seconds into a phase, 5 / 2.4 is about 2.08, giving
  // index 2; past the end of the list the last phrase stays.
  size_t i = periods <= 0 ? 0 : static_cast<size_t>(std::floor(periods + 1e-9));
  return words_[std::min(i, words_.size() - 1)];
}

double Narrator::clock() const {
  std::lock_guard lock(mu_);
  return clock_.now() - started_;
}

// Returns a copy made under the lock, so the screen can walk it while hear appends.
std::vector<CallRow> Narrator::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

int Narrator::models() const {
  std::lock_guard lock(mu_);
  return models_;
}

std::string Narrator::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace zarn::cli
