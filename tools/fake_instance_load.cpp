/*
 * Answers each stream request with a list of events built up front, which the response's source
 * function then hands out one per call. The handlers share one State: a turn that ends on an
 * approval stores the approval and its message there, and the needs, approval and resume handlers
 * look them up by id. The mutex guards those two maps, while the hold flag and counters are
 * atomics. The options are set before the first route is installed and only read afterwards, so
 * they need no lock.
 */
#include "fake_instance_load.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::testing {

using Json = nlohmann::ordered_json;

struct TurnLoad::State {
  Options o;
  std::atomic<bool> held{false};
  std::atomic<size_t> started{0}, open{0};
  std::mutex mu;
  std::map<std::string, Json> pending;          // approval id -> needs item
  // Entries stay after a resume, so the same run can be resumed again with the same answer.
  std::map<std::string, std::string> messages;  // run id -> the message
};

namespace {

// Gives one string more than pieces: for "hi" and 2 it returns "Answer to hi:", " p0" and " p1".
std::vector<std::string> _pieces(const std::string& message, int pieces) {
  std::vector<std::string> out{"Answer to " + message + ":"};
  for (int i = 0; i < pieces; ++i) out.push_back(" p" + std::to_string(i));
  return out;
}

// "/api/agents/copilot/playground/stream" gives "copilot". The prefix is skipped by length, not
// checked, so the path must come from a route that starts with it.
std::string _agent_of(const std::string& path) {
  // /api/agents/{key}/...
  const std::string head = "/api/agents/";
  size_t end = path.find('/', head.size());
  return path.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
}

// Index 0 is the empty text before the leading slash, so in "/api/approvals/ap-7" index 3 is
// "ap-7". A path with too few segments gives "".
std::string _segment(const std::string& path, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i <= index; ++i) {
    size_t slash = path.find('/', start);
    if (i == index) return path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) return "";
    start = slash + 1;
  }
  return "";
}

}  // namespace

std::string TurnLoad::answer_to(const std::string& message, int pieces) {
  std::string out;
  for (const auto& p : _pieces(message, pieces)) out += p;
  return out;
}

std::string TurnLoad::resumed_answer(const std::string& message) {
  return "Changed it for " + message + ".";
}

TurnLoad::TurnLoad(FakeInstance& fake, Options options) : st_(std::make_shared<State>()) {
  st_->o = options;
  // The handlers capture this pointer and not the TurnLoad, so the state lives as long as any
  // handler or open stream.
  auto st = st_;
  fake.on("POST", "/api/agents/*/playground/stream", [st](const Received& req) {
    // With exceptions off, a malformed body parses to a discarded value that is not an object, and
    // the turn runs with an empty message.
    Json body = Json::parse(req.body, nullptr, false);
    std::string message = body.is_object() && body.value("message", Json()).is_string()
                              ? body["message"].get<std::string>()
                              : "";
    std::string session = body.is_object() ? body.value("session", "") : "";
    // The atomic increment gives concurrent requests distinct numbers, which keep their
    // conversation, run and approval ids apart.
    size_t n = ++st->started;
    std::string id = std::to_string(n);
    bool waits = message.find("change") != std::string::npos;

    std::vector<std::string> events;
    Json steps = Json::array();
    events.push_back(Reply::event("model", {{"state", "start"}}));
    for (int i = 0; i < st->o.steps; ++i) {
      std::string name = "jira.search_" + std::to_string(i);
      events.push_back(Reply::event("tool", {{"state", "start"}, {"name", name}}));
      events.push_back(Reply::event(
          "tool", {{"state", "end"}, {"name", name}, {"status", "ok"}, {"ms", 100 + i}}));
      steps.push_back(
          {{"type", "tool"}, {"name", name}, {"status", "ok"}, {"duration_ms", 100 + i}});
    }
    events.push_back(Reply::event("model", {{"state", "start"}}));
    Json turn{{"model", "m-load"}, {"conversation", "cv-" + id}, {"steps", steps}};
    if (!session.empty()) turn["session"] = session;
    if (waits) {
      std::string ap = "ap-" + id, run = "run-" + id;
      turn["reply"] = "";
      turn["waiting"] = {{"kind", "approval"}, {"run_id", run}, {"ref", ap}};
      // Both maps are filled before any event goes out, so a client that reads the ids in "done"
      // can use them at once.
      std::lock_guard lock(st->mu);
      st->messages[run] = message;
      st->pending[ap] = {
          {"id", "approval:" + ap},
          {"kind", "approval"},
          {"agent", _agent_of(req.path)},
          {"approval", {{"id", ap}, {"summary", "Change for " + message}, {"digest", "dg-" + id}}}};
    } else {
      for (const auto& p : _pieces(message, st->o.pieces))
        events.push_back(Reply::event("delta", {{"text", p}}));
      turn["reply"] = answer_to(message, st->o.pieces);
    }
    events.push_back(Reply::event("done", {{"turn", turn}}));

    // Pairs with the deleter below, which runs even for a null pointer once the last copy of
    // closed is gone, so each stream is subtracted once.
    ++st->open;
    // Counts the stream closed once the server lets go of its source: at its
    // end, or when the client went away mid-stream.
    std::shared_ptr<void> closed(nullptr, [st](void*) { --st->open; });
    Reply r;
    r.sse_source = [st, events = std::move(events), next = size_t(0),
                    closed](std::string& chunk) mutable {
      // Checked before the end of the list, so a held stream stays open even after its last event.
      // next does not move, and on release the stream goes on where it stopped.
      if (st->held && next >= static_cast<size_t>(st->o.hold_at)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        chunk = ": held\n\n";
        return true;
      }
      if (next >= events.size()) return false;
      if (next > 0 && st->o.gap_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(st->o.gap_ms));
      chunk = events[next++];
      return true;
    };
    return r;
  });
  fake.on("GET", "/api/me/needs", [st](const Received&) {
    Json items = Json::array();
    // The map sorts ids as text, so "ap-10" is listed before "ap-2".
    std::lock_guard lock(st->mu);
    for (const auto& [id, item] : st->pending) items.push_back(item);
    return Reply::json({{"items", items}});
  });
  fake.on("GET", "/api/approvals/*", [st](const Received& req) {
    std::string ap = _segment(req.path, 3);
    std::lock_guard lock(st->mu);
    auto it = st->pending.find(ap);
    if (it == st->pending.end()) return Reply::error(404, "no such approval");
    return Reply::json(it->second["approval"]);
  });
  for (const char* verb : {"approve", "reject"}) {
    std::string outcome = std::string(verb) == "approve" ? "approved" : "rejected";
    fake.on("POST", std::string("/api/approvals/*/") + verb, [st, outcome](const Received& req) {
      std::lock_guard lock(st->mu);
      // Erasing an unknown id does nothing, so a repeated decision gets the same answer as the
      // first.
      st->pending.erase(_segment(req.path, 3));
      return Reply::json({{"outcome", outcome}});
    });
  }
  fake.on("POST", "/api/runs/*/resume", [st](const Received& req) {
    std::string run = _segment(req.path, 3);
    std::lock_guard lock(st->mu);
    auto it = st->messages.find(run);
    if (it == st->messages.end()) return Reply::error(404, "no such run");
    return Reply::json({{"status", "completed"}, {"answer", resumed_answer(it->second)}});
  });
}

void TurnLoad::hold(bool on) { st_->held = on; }
size_t TurnLoad::started() const { return st_->started; }
size_t TurnLoad::open() const { return st_->open; }

}  // namespace zarn::testing
