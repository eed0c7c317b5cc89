/*
 * Runs an HTTP server on its own thread and answers from a route table that can change while
 * requests are in flight. A catch-all callback turns each request into a Received, logs it if
 * recording is on, picks the best matching route under one mutex, then runs that route's handler
 * with the mutex released. The Reply it returns becomes either a plain response or a chunked
 * stream fed piece by piece after the callback has returned. A second mutex and condition variable
 * let shutdown interrupt waits, so the destructor raises that flag before it stops the server and
 * joins the thread.
 */
#include "fake_instance.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarn::testing {

namespace {

std::string _lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so bytes above 127 must pass through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string _upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The views point into path, so the caller must keep that text alive. A leading slash yields an
// empty first segment: "/a/b" gives "", "a", "b", and "/" gives two empty ones. The result always
// holds at least one element.
std::vector<std::string_view> _segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its key or value. For
// "a=1&&b&c=x=y" the result is (a, 1), (b, ""), (c, x=y): empty items are dropped and only the
// first "=" separates.
std::vector<std::pair<std::string, std::string>> _pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view item = text.substr(start, amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(item), "");
      } else {
        out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
      }
    }
    // When no "&" is left, amp equals the text size, so this moves start past the end and stops
    // the loop.
    start = amp + 1;
  }
  return out;
}

struct Route {
  std::string method;
  std::string path;
  // Shared so that a request can go on running the handler after its route has been replaced or
  // removed.
  std::shared_ptr<FakeInstance::Handler> handler;
  // Registration number, unique because it is handed out under Impl::mu; it settles ties between
  // equally specific routes.
  uint64_t order = 0;
  bool tail = false;  // ends in "**"
  int literals = 0;   // segments that are neither "*" nor "**"
};

Route _route(std::string method, std::string path, FakeInstance::Handler handler, uint64_t order) {
  Route r;
  r.method = _upper(method);
  r.path = std::move(path);
  r.handler = std::make_shared<FakeInstance::Handler>(std::move(handler));
  r.order = order;
  // The segments view r.path, so the path has to be in its final place before the split.
  auto segs = _segments(r.path);
  r.tail = !segs.empty() && segs.back() == "**";
  for (auto s : segs) {
    if (s != "*" && s != "**") ++r.literals;
  }
  return r;
}

// True when a beats b as the route for a request both match.
bool _better(const Route& a, const Route& b) {
  if (a.tail != b.tail) return !a.tail;
  if (a.literals != b.literals) return a.literals > b.literals;
  return a.order > b.order;
}

}  // namespace

// ---- Received ----------------------------------------------------------------------------

std::string Received::header(std::string_view name) const {
  // record() stores the names in lower case, so lowering the argument is what makes the lookup
  // ignore case.
  auto it = headers.find(_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Received::has_header(std::string_view name) const { return headers.count(_lower(name)) > 0; }

std::string Received::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Received::params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

nlohmann::ordered_json Received::json() const { return nlohmann::ordered_json::parse(body); }

std::map<std::string, std::string> Received::form() const {
  std::map<std::string, std::string> out;
  // emplace does nothing when the key exists, which is how the first value of a repeated key
  // survives.
  for (auto& [k, v] : _pairs(body)) out.emplace(std::move(k), std::move(v));
  return out;
}

// ---- Reply -------------------------------------------------------------------------------

Reply Reply::json(const nlohmann::ordered_json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  // With both body and content type empty, handle() skips set_content, so no Content-Type is set
  // from the default.
  r.content_type.clear();
  return r;
}

Reply Reply::error(int status, const nlohmann::ordered_json& detail) {
  return json({{"detail", detail}}, status);
}

// An empty chunk list without an sse_source is not streamed: handle() then sends an ordinary empty
// body with this content type.
Reply Reply::stream(std::vector<std::string> chunks, int gap_ms) {
  Reply r;
  r.content_type = "text/event-stream";
  r.sse = std::move(chunks);
  r.sse_gap_ms = gap_ms;
  return r;
}

std::string Reply::event(std::string_view name, const nlohmann::ordered_json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

// ---- helpers -----------------------------------------------------------------------------

bool route_matches(std::string_view pattern_method, std::string_view pattern_path,
                   std::string_view method, std::string_view path) {
  if (pattern_method != "*" && _upper(pattern_method) != _upper(method)) return false;
  auto pat = _segments(pattern_path);
  auto got = _segments(path);
  bool tail = !pat.empty() && pat.back() == "**";
  if (tail) {
    if (got.size() < pat.size()) return false;
  } else if (got.size() != pat.size()) {
    return false;
  }
  size_t n = tail ? pat.size() - 1 : pat.size();
  for (size_t i = 0; i < n; ++i) {
    if (pat[i] != "*" && pat[i] != got[i]) return false;
  }
  return true;
}

// Malformed input never fails: a "%" without two hex digits after it is copied as it stands. For
// example "%2F" becomes 2 * 16 + 15 = 47, a slash.
std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps std::isalnum defined and the shift within 0 to 15; byte 0xE9
  // gives digits 14 and 9, so "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// ---- FakeInstance ------------------------------------------------------------------------

struct FakeInstance::Impl {
  httplib::Server server;
  std::thread thread;
  // Set once the listen call returns, so that wait_running() cannot spin forever if listening ends
  // before it was seen running.
  std::atomic<bool> listen_ended{false};
  std::string host = "127.0.0.1";
  int port = 0;
  // Written only in the constructor before the server thread starts.
  bool keep_log = true;

  // Guards routes, log and next_order. It is not recursive, so code holding it must not call the
  // public methods that lock it.
  mutable std::mutex mu;
  std::vector<Route> routes;
  std::vector<Received> log;
  uint64_t next_order = 0;

  // Delays and stream gaps wait on this so that stopping never waits them out.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Sleeps up to ms; false when the server is stopping.
  bool pause(int ms) {
    std::unique_lock<std::mutex> lock(stop_mu);
    // wait_for returns the predicate's value, so a wakeup without stopping set goes back to
    // waiting for the time left.
    return !stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  static Received record(const httplib::Request& req) {
    Received r;
    r.method = req.method;
    std::string_view target = req.target;
    size_t qm = target.find('?');
    // Without a "?", qm is npos and substr takes the whole target.
    r.path = std::string(target.substr(0, qm));
    if (qm != std::string_view::npos) r.query = _pairs(target.substr(qm + 1));
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they were not on the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      auto [it, fresh] = r.headers.emplace(_lower(name), value);
      if (!fresh) it->second += ", " + value;
    }
    r.body = req.body;
    for (const auto& [name, f] : req.files) {
      r.parts.push_back({f.name, f.filename, f.content_type, f.content});
    }
    return r;
  }

  // Called on several worker threads at once; only the logging and the route lookup are
  // serialised.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Received got = record(req);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before the handler runs and before any delay, so a test can see a request whose
      // reply is still pending.
      if (keep_log) log.push_back(got);
      const Route* best = nullptr;
      for (const auto& route : routes) {
        if (!route_matches(route.method, route.path, got.method, got.path)) continue;
        if (!best || _better(route, *best)) best = &route;
      }
      if (best) handler = best->handler;
    }
    // Runs without the lock, so a handler may itself add routes or read the log, and a slow one
    // does not block other requests. The same handler can run in parallel with itself.
    Reply reply = handler ? (*handler)(got) : Reply::json({{"detail", "Not Found"}}, 404);
    if (reply.delay_ms > 0 && !pause(reply.delay_ms)) return;
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.sse.empty() || reply.sse_source) {
      stream(res, std::move(reply));
    } else if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type);
    }
  }

  void stream(httplib::Response& res, Reply reply) {
    struct State {
      std::vector<std::string> chunks;
      std::function<bool(std::string&)> source;
      size_t next = 0;
      int gap = 0;
      bool abort = false;
    };
    // The provider runs after handle() has returned, so its state lives on the heap. A shared_ptr
    // also keeps the lambda copyable, as std::function requires.
    auto st = std::make_shared<State>();
    st->chunks = std::move(reply.sse);
    st->source = std::move(reply.sse_source);
    st->gap = reply.sse_gap_ms;
    st->abort = reply.sse_abort;
    // "application/json" is the default of Reply, so here it is taken to mean that no type was
    // chosen.
    std::string type = reply.content_type.empty() || reply.content_type == "application/json"
                           ? "text/event-stream"
                           : reply.content_type;
    // Each call sends at most one chunk: first the fixed list, then whatever source yields.
    // Returning false breaks the connection, while sink.done() ends the body properly.
    res.set_chunked_content_provider(type, [this, st](size_t, httplib::DataSink& sink) {
      std::string chunk;
      bool have = false;
      if (st->next < st->chunks.size()) {
        chunk = st->chunks[st->next];
        have = true;
      } else if (st->source) {
        have = st->source(chunk);
        if (!have) st->source = nullptr;
      }
      if (!have) {
        if (st->abort) return false;  // httplib drops the connection
        sink.done();
        return true;
      }
      // No gap before the first chunk. The count keeps rising during the source phase, so pulled
      // chunks are spaced too, with the wait coming after the pull.
      if (st->next > 0 && st->gap > 0 && !pause(st->gap)) return false;
      ++st->next;
      // An empty chunk would read as the end of a chunked body.
      if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
      return true;
    });
  }
};

FakeInstance::FakeInstance() : FakeInstance(Listen{}) {}

FakeInstance::FakeInstance(const Listen& listen) : impl_(std::make_unique<Impl>()) {
  impl_->host = listen.host;
  impl_->keep_log = listen.record;
  auto& s = impl_->server;
  // Keep-alive connections each hold a worker; the app runs several at once.
  s.new_task_queue = [n = std::max(1, listen.threads)] {
    return new httplib::ThreadPool(static_cast<size_t>(n));
  };
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // Matches every path, newlines included, which "." would not; the real routing happens in
  // handle().
  const std::string any = "[\\s\\S]*";
  s.Get(any, h);
  s.Post(any, h);
  s.Put(any, h);
  s.Patch(any, h);
  s.Delete(any, h);
  s.Options(any, h);
  if (listen.port == 0) {
    impl_->port = s.bind_to_any_port(listen.host);
  } else {
    impl_->port = s.bind_to_port(listen.host, listen.port) ? listen.port : -1;
  }
  // Thrown before the thread exists, so there is nothing to join on this path.
  if (impl_->port <= 0) {
    throw std::runtime_error("cannot listen on " + listen.host + ":" + std::to_string(listen.port));
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listen_ended = true;
  });
  // stop() is a no-op until the accept loop runs, so wait for it; connections made
  // meanwhile would queue in the backlog anyway.
  wait_running();
}

void FakeInstance::wait_running() {
  while (!impl_->server.is_running() && !impl_->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeInstance::~FakeInstance() {
  {
    // Setting the flag under stop_mu closes the gap between a waiter's check and its sleep, in
    // which the notification would be lost.
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  wait_running();
  impl_->server.stop();
  // The callbacks hold a raw pointer to Impl, so the thread must have finished before impl_ is
  // destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeInstance::url() const {
  bool v6 = impl_->host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + impl_->host + "]" : impl_->host;
  return "http://" + host + ":" + std::to_string(impl_->port);
}

int FakeInstance::port() const { return impl_->port; }

void FakeInstance::on(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The route is built first because its upper-cased method is what the duplicate check compares.
  // A replacement gets a fresh order number, so it also counts as the latest.
  Route r = _route(std::move(method), std::move(path), std::move(handler), impl_->next_order++);
  auto& routes = impl_->routes;
  routes.erase(
      std::remove_if(routes.begin(), routes.end(),
                     [&](const Route& x) { return x.method == r.method && x.path == r.path; }),
      routes.end());
  routes.push_back(std::move(r));
}

void FakeInstance::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     [reply = std::move(reply)](const Received&) { return reply; });
}

void FakeInstance::script(std::string method, std::string path, std::vector<Reply> replies) {
  // An empty list would make size() - 1 wrap around in the handler below.
  if (replies.empty()) throw std::invalid_argument("fake instance: script needs a reply");
  struct Script {
    std::mutex mu;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  auto sc = std::make_shared<Script>();
  sc->replies = std::move(replies);
  on(std::move(method), std::move(path), [sc](const Received&) {
    std::lock_guard<std::mutex> lock(sc->mu);
    // With two replies, successive requests get index 0, 1, 1 and so on. The lock makes concurrent
    // requests take distinct steps.
    size_t i = std::min(sc->next, sc->replies.size() - 1);
    ++sc->next;
    return sc->replies[i];
  });
}

void FakeInstance::off(std::string_view method, std::string_view path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto m = _upper(method);
  auto& routes = impl_->routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Route& x) { return x.method == m && x.path == path; }),
               routes.end());
}

void FakeInstance::openapi(const nlohmann::ordered_json& doc) {
  // The document is serialised here, so later changes to it show up only after another call.
  on("GET", "/openapi.json", Reply::json(doc));
}

std::vector<Received> FakeInstance::received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, which stays valid while the server goes on appending to the log.
  return impl_->log;
}

std::vector<Received> FakeInstance::received(std::string_view method, std::string_view path) const {
  std::vector<Received> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& r : impl_->log) {
    if (route_matches(method, path, r.method, r.path)) out.push_back(r);
  }
  return out;
}

size_t FakeInstance::count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Received& r) {
    return route_matches(method, path, r.method, r.path);
  });
}

Received FakeInstance::last(std::string_view method, std::string_view path) const {
  // Each received() call locks for itself, so a request arriving between the two can appear in the
  // error's list. With recording off the log is empty and this always throws.
  auto all = received(method, path);
  if (all.empty()) {
    std::string msg = "fake instance: no " + std::string(method) + " " + std::string(path) +
                      " was received; got:";
    for (const auto& r : received()) msg += "\n  " + r.method + " " + r.path;
    throw std::runtime_error(msg);
  }
  return all.back();
}

void FakeInstance::clear_received() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace zarn::testing
