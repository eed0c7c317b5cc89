/*
 * Runs blocking HTTP requests over libcurl's multi interface. send, stream and stream_data each
 * fill a Transfer on their own stack and hand it to Impl::run, which checks the request, copies
 * the client's settings under its mutex, borrows a handle pair through a Lease and drives it in a
 * polling loop. While the loop runs, curl's callbacks record the head, the body, the time of the
 * last activity and any reason to stop in that Transfer; once it ends, run turns them into a
 * response or an exception. Concurrent requests meet only in the client's settings, the handle
 * pool and curl's share handle, which have locks of their own.
 */
#include "support/http.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "support/curl_api.hpp"
#include "support/interrupt.hpp"

namespace zarn::support {
namespace {

using Clock = std::chrono::steady_clock;

// A limit on idle pairs, not on concurrent requests: a ninth simultaneous request gets a new pair,
// which release destroys if the pool is full by then.
constexpr size_t POOL_MAX = 8;                // idle handles kept, each with its connections
constexpr size_t MAX_HEADER_BYTES = 1 << 20;  // one response's header block
constexpr size_t MAX_HEADERS = 1000;
constexpr long POLL_MS = 100;  // how soon Ctrl-C and the read limit are noticed

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), and bytes above 127 pass
// unchanged.
char _lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string _lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = _lower_char(c);
  return out;
}

// Compares without building lowered copies, as header lookups do this for one stored name after
// another.
bool _iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (_lower_char(a[i]) != _lower_char(b[i])) return false;
  }
  return true;
}

bool _is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 9110 token: header names and methods.
bool _is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (_is_alnum(c)) continue;
    // strchr also matches the terminating NUL of its list, so a zero byte has to be refused
    // separately.
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

// A CR or LF in a value would let it start a header of its own.
bool _is_clean_value(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The message names the header but leaves its value out, since a value may be a credential.
void _check_header(std::string_view name, std::string_view value) {
  if (!_is_token(name)) throw std::invalid_argument("invalid HTTP header name");
  if (!_is_clean_value(value)) {
    throw std::invalid_argument("HTTP header '" + std::string(name) + "' holds a line break");
  }
}

std::string_view _trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Seconds to whole milliseconds, rounded up; 0 means no limit.
long _millis(double seconds) {
  // Written as a negated comparison so that NaN, like zero and negative values, means no limit.
  if (!(seconds > 0)) return 0;
  constexpr double longest = 1e12;  // some thirty years
  // Capped before the cast, because converting a double too large for the integer type is
  // undefined. For example, 1.2345 s is 1234.5 ms and becomes 1235.
  double ms = std::min(std::ceil(seconds * 1000.0), longest);
  return std::max(1L, static_cast<long>(ms));
}

// %g drops trailing zeros: 30000 gives "30" and 1500 gives "1.5".
std::string _seconds_text(long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
  return buf;
}

// An unset variable and an empty one look the same to the callers.
std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// How a failed transfer is named to the user. A name that does not resolve is
// reported as such rather than folded into ConnectError: the fix differs (the
// URL or DNS, not the server), and TransportError::connect_failed covers both.
std::string _kind(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return "ConnectError";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "NameResolutionError";
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect phase has a curl-side limit; the read limit is ours.
      return connected ? "ReadTimeout" : "ConnectTimeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return "TLSError";
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return "RemoteProtocolError";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Before connecting: a scheme other than http(s); after: an HTTP/0.9 reply.
      return connected ? "RemoteProtocolError" : "TransportError";
    case CURLE_RECV_ERROR:
      return "ReadError";
    case CURLE_SEND_ERROR:
      return "WriteError";
    case CURLE_FILESIZE_EXCEEDED:
      return "ResponseTooLarge";
    default:
      return "TransportError";
  }
}

// The state of one transfer, shared with curl's callbacks (all on the
// requesting thread).
struct Transfer {
  // What the caller asked for.
  bool streaming = false;
  // Bounds a collected body, including the body of a non-2xx reply to a streaming request; a body
  // that is streamed is not counted against it.
  size_t max_body = 0;
  size_t max_line = 0;
  // These pointers refer to the caller's own function objects, which outlive the transfer because
  // run blocks until it is over. At most one of on_line and on_data is set.
  const std::function<bool(std::string_view)>* on_line = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;  // unsplit, instead of on_line
  CancelToken cancel;
  const std::function<void(const HttpResponse&)>* on_head = nullptr;
  std::function<void(const HttpEvent&)> hook;
  std::string method;
  std::string url;
  Clock::time_point started;

  // What arrived.
  HttpResponse response;
  // Set once by the final response's blank line; header lines that come later are dropped.
  bool head_done = false;
  size_t header_bytes = 0;
  std::string pending;  // a streamed line still waiting for its end
  // Separates the two time limits: until this is true only curl's connect timeout applies,
  // afterwards only the read limit in run's loop.
  bool connected = false;
  Clock::time_point last_activity;
  // The upload count last seen by run's loop; a change in it counts as activity.
  curl_off_t uploaded = 0;

  // Why a callback stopped the transfer.
  std::string fail_kind;
  // A callback can only tell curl to abort, and curl then reports a generic error. The real cause
  // waits here for run: fail_kind for a broken limit, stopped for a reader that wants no more,
  // error for an exception.
  std::string fail_message;
  bool stopped = false;
  std::exception_ptr error;

  size_t fail(std::string kind, std::string message) {
    fail_kind = std::move(kind);
    fail_message = std::move(message);
    return 0;  // any count but the one given aborts the transfer
  }

  // Depends on the status, so it is meaningful only once the status line has been read. Until
  // then, and for a reply such as 404, it is false and _on_body collects the bytes.
  bool streams_body() const { return streaming && response.status >= 200 && response.status < 300; }

  // Runs inside curl's header callback, with the body still empty. The hook comes before on_head,
  // and on_head is called whatever the final status is, so a streaming caller also sees the head
  // of an error reply. Exceptions from either are caught by _on_header.
  void head_arrived() {
    head_done = true;
    if (hook) {
      HttpEvent ev{HttpEvent::Response, method, url, response.status, -1};
      ev.elapsed_ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      hook(ev);
    }
    // The pointer is null for send, and the function behind it is empty when the caller of stream
    // gave none; both must be tested before the call.
    if (streaming && on_head != nullptr && *on_head) (*on_head)(response);
  }

  // Hands complete lines to on_line (or the bytes as they are to on_data);
  // false once the transfer must stop.
  bool feed(const char* data, size_t len) {
    if (on_data != nullptr) {
      if ((*on_data)(std::string_view(data, len))) return true;
      stopped = true;
      return false;
    }
    while (len > 0) {
      const char* nl = static_cast<const char*>(std::memchr(data, '\n', len));
      size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : len;
      // One byte of slack for a "\r" that may end the line.
      if (pending.size() + take > max_line + 1) {
        fail("RemoteProtocolError",
             "a line of the response is longer than " + std::to_string(max_line) + " bytes");
        return false;
      }
      pending.append(data, take);
      if (nl == nullptr) return true;
      // The extra byte skips the "\n" itself, which never enters pending.
      data += take + 1;
      len -= take + 1;
      if (!deliver()) return false;
    }
    return true;
  }

  bool deliver() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    // The exact check, now that a "\r" has been removed. With max_line 10, eleven bytes ending in
    // "\r" pass as a line of ten, while eleven other bytes pass feed's check and fail here.
    if (pending.size() > max_line) {
      fail("RemoteProtocolError",
           "a line of the response is longer than " + std::to_string(max_line) + " bytes");
      return false;
    }
    // on_line gets a view into pending, which is cleared right after, so a reader that needs the
    // text later must copy it.
    bool go_on = (*on_line)(pending);
    pending.clear();
    if (!go_on) stopped = true;
    return go_on;
  }
};

// curl calls this once per header line, line end included, and once for the blank line that closes
// the head. Returning len continues; another count aborts the transfer.
size_t _on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  t.last_activity = Clock::now();
  if (t.head_done) return len;  // trailers of a chunked body
  t.header_bytes += len;
  if (t.header_bytes > MAX_HEADER_BYTES) {
    return t.fail("RemoteProtocolError", "the response's headers are larger than 1 MiB");
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx response's headers are not kept.
    t.response.headers.clear();
    // The size count starts again as well, so the limit applies to each header block and not to
    // the sum of interim and final ones.
    t.header_bytes = len;
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three digits after the first space: in "HTTP/1.1 200 OK" the space is at 8
      // and positions 9 to 11 give 200. A line without a number leaves 0, for which run later asks
      // curl.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t.response.status = status;
    return len;
  }
  if (line.empty()) {
    if (t.response.status >= 100 && t.response.status < 200) return len;  // await the final one
    try {
      t.head_arrived();
    } catch (...) {
      // An exception must not unwind through curl's C frames. It is stored, the transfer is
      // aborted, and run rethrows it.
      t.error = std::current_exception();
      return 0;
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    // The continuation joins the previous value with one space: "a" followed by a line holding "
    // b" becomes "a b". With no header before it, the line is dropped.
    if (!t.response.headers.empty()) {
      std::string& value = t.response.headers.back().second;
      std::string_view more = _trim(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line that is neither a field nor a continuation is ignored rather than failing the response.
  if (colon == std::string_view::npos) return len;
  if (t.response.headers.size() >= MAX_HEADERS) {
    return t.fail("RemoteProtocolError", "the response has more than 1000 headers");
  }
  // Repeated names stay separate entries in arrival order. Only the first colon splits, so a value
  // may contain more of them.
  t.response.headers.emplace_back(_lower(_trim(line.substr(0, colon))),
                                  std::string(_trim(line.substr(colon + 1))));
  return len;
}

// Sends the bytes to the reader for a streamed 2xx reply and otherwise appends them to
// response.body under max_body.
size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  t.last_activity = Clock::now();
  if (t.streams_body()) {
    try {
      return t.feed(data, len) ? len : 0;
    } catch (...) {
      t.error = std::current_exception();
      return 0;
    }
  }
  // Testing len first keeps the unsigned subtraction from wrapping. With a limit of 10 and 7 bytes
  // held, a piece of 4 fails because 7 is greater than 10 - 4.
  if (len > t.max_body || t.response.body.size() > t.max_body - len) {
    return t.fail("ResponseTooLarge",
                  "the response body is larger than " + std::to_string(t.max_body) + " bytes");
  }
  if (t.response.body.empty()) {
    // One allocation at the announced size instead of doubling through it.
    std::string announced = t.response.header("content-length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), n);
    // The announced size is only a hint: it must be a whole number within the limit, or the body
    // simply grows as it arrives. The limit check above counts real bytes in either case.
    if (ec == std::errc() && end == announced.data() + announced.size() && n <= t.max_body)
      t.response.body.reserve(static_cast<size_t>(n));
  }
  t.response.body.append(data, len);
  return len;
}

// Called by curl while a transfer runs: a cancelled token aborts it at once,
// whatever the transfer is waiting for.
int _on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which run reports as
  // Interrupted after checking the token again.
  return static_cast<Transfer*>(user)->cancel.cancelled() ? 1 : 0;
}

// Called once the connection is up (TLS done) or reused, before the request
// goes out: from here on the read limit counts.
int _on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  // Restarts the silence clock, so time spent on name lookup, connecting and TLS is not charged to
  // the read limit.
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// Returns a copy. A missing header and one with an empty value both give "", so a caller that must
// tell them apart has to search headers itself.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (_iequal(k, name)) return v;
  }
  return "";
}

std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes above 127 positive, so the shift below gives an index from 0 to
  // 15.
  for (unsigned char c : text) {
    // A NUL is encoded even when keep contains one.
    if (_is_alnum(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F and becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Each pair adds at least "=", so out is empty only before the first one, even when names are
    // empty. The pair ("a b", "1&2") gives "a+b=1%262".
    if (!out.empty()) out += '&';
    out += percent_encode(k, "*-._", true);
    out += '=';
    out += percent_encode(v, "*-._", true);
  }
  return out;
}

// The curl side of a client: a share handle for DNS and TLS sessions, and a
// pool of idle (multi, easy) pairs. Connections live in each multi handle's
// cache; libcurl does not support sharing one connection cache between
// concurrent threads, so a connection is reused by whichever request takes
// its handle next.
struct HttpClient::Impl {
  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  // Both are read when the client is built; later changes to the environment do not affect it.
  std::string cainfo = _env("SSL_CERT_FILE");
  std::string capath = _env("SSL_CERT_DIR");

  std::once_flag once;
  const CurlApi* api = nullptr;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a thread working on the DNS cache does not block
  // another on the TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<Slot> idle;

  // Easy handles stay attached to the share even after a reset, and curl refuses to free a share
  // still in use, so the pool goes first. A null api means curl was never used and there is
  // nothing to free.
  ~Impl() {
    if (api == nullptr) return;
    for (Slot& s : idle) {
      api->multi_cleanup(s.multi);
      api->easy_cleanup(s.easy);
    }
    if (share != nullptr) api->share_cleanup(share);
  }

  // curl passes the share's user data back here. It is this Impl's address, so the object must
  // stay where it is while the share exists; HttpClient holds it by pointer.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].unlock();
  }

  // The first request loads curl, and others arriving meanwhile wait for it. A failed load also
  // uses up the once flag, so later requests on this client throw straight away without trying
  // again.
  const CurlApi& load() {
    std::call_once(once, [this] {
      const CurlApi* a = curl_api();
      if (a == nullptr) return;
      share = a->share_init();
      // Without a share handle requests still work: run skips the option, and DNS results and TLS
      // sessions are not shared between pairs.
      if (share != nullptr) {
        a->share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this));
        a->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        a->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        a->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        a->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
      api = a;
    });
    if (api == nullptr) {
      throw TransportError("TransportError", "libcurl could not be loaded: " + curl_api_error());
    }
    return *api;
  }

  // Takes the pair returned last, whose connections are the likeliest to be still open. New
  // handles are made outside the lock so that other threads need not wait.
  Slot acquire() {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{api->multi_init(), api->easy_init()};
    // Either half can fail alone, so the other one is freed before throwing.
    if (s.multi == nullptr || s.easy == nullptr) {
      if (s.multi != nullptr) api->multi_cleanup(s.multi);
      if (s.easy != nullptr) api->easy_cleanup(s.easy);
      throw TransportError("TransportError", "libcurl could not make a handle");
    }
    return s;
  }

  void release(Slot s) {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (idle.size() < POOL_MAX) {
        idle.push_back(s);
        return;
      }
    }
    // Reached with the pool full. Destroying the multi handle closes its cached connections, which
    // is done after the lock is dropped.
    api->multi_cleanup(s.multi);
    api->easy_cleanup(s.easy);
  }

  // A handle on loan for one transfer; gives it back clean on every path.
  class Lease {
   public:
    Lease(Impl& impl, const CurlApi& api) : impl_(impl), api_(api), slot_(impl.acquire()) {}
    // The order matters: the easy handle leaves the multi handle first, the reset then makes it
    // forget its options, among them pointers to the Transfer and the two lists, and only then are
    // the lists freed. The pair goes back last, since another thread may take it at once. Open
    // connections survive, as they belong to the multi handle.
    ~Lease() {
      if (added_) api_.multi_remove_handle(slot_.multi, slot_.easy);
      api_.easy_reset(slot_.easy);
      if (mime_ != nullptr) api_.mime_free(mime_);
      if (headers_ != nullptr) api_.slist_free_all(headers_);
      impl_.release(slot_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* easy() const { return slot_.easy; }
    CURLM* multi() const { return slot_.multi; }

    void add_header(const std::string& line) {
      curl_slist* next = api_.slist_append(headers_, line.c_str());
      // On failure curl leaves the existing list alone. headers_ still points to it, so the
      // destructor can free it.
      if (next == nullptr) throw std::bad_alloc();
      headers_ = next;
    }
    curl_slist* headers() const { return headers_; }

    curl_mime* mime() {
      if (mime_ == nullptr) mime_ = api_.mime_init(slot_.easy);
      if (mime_ == nullptr) throw std::bad_alloc();
      return mime_;
    }

    void add() {
      CURLMcode mc = api_.multi_add_handle(slot_.multi, slot_.easy);
      if (mc != CURLM_OK) throw TransportError("TransportError", api_.multi_strerror(mc));
      // Set only after success, so the destructor does not remove a handle that was never added.
      added_ = true;
    }

   private:
    Impl& impl_;
    const CurlApi& api_;
    Slot slot_;
    curl_slist* headers_ = nullptr;
    curl_mime* mime_ = nullptr;
    bool added_ = false;
  };

  HttpResponse run(HttpClient& client, const HttpRequest& request, Transfer& t, long connect_ms,
                   long read_ms);
};

namespace {

std::string _header_line(const std::string& name, const std::string& value) {
  // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
  return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

HttpResponse HttpClient::Impl::run(HttpClient& client, const HttpRequest& request, Transfer& t,
                                   long connect_ms, long read_ms) {
  // Everything that can be refused locally is checked before curl is loaded or a handle borrowed,
  // so bad input costs no connection.
  if (!_is_token(request.method)) throw std::invalid_argument("invalid HTTP method");
  for (const auto& [name, value] : request.headers) _check_header(name, value);
  if (!_is_clean_value(request.content_type)) {
    throw std::invalid_argument("the content type holds a line break");
  }
  // Opening each file up front reports an unreadable one by its path, before anything is sent;
  // curl opens it again for the upload.
  for (const FormPart& part : request.multipart) {
    if (!part.path.empty()) {
      std::FILE* f = std::fopen(part.path.c_str(), "rb");
      if (f == nullptr) {
        throw std::runtime_error("cannot read '" + part.path + "': " + std::strerror(errno));
      }
      std::fclose(f);
    }
  }
  t.cancel = request.cancel ? *request.cancel : current_cancel();
  // A token cancelled beforehand ends the request here, before the hook has seen a start.
  t.cancel.check();

  const CurlApi& a = load();
  t.url = client.url_for(request.path, request.query);
  t.method = request.method;
  std::vector<std::pair<std::string, std::string>> defaults;
  {
    // Works on copies from here on. Other threads may change the settings meanwhile without
    // affecting this request, and the hook is called without the mutex held, so it may use the
    // client's own methods.
    std::lock_guard<std::mutex> g(client.mu_);
    for (const auto& [lower, entry] : client.headers_) defaults.push_back(entry);
    t.hook = client.hook_;
    t.max_body = client.max_body_;
  }

  Lease lease(*this, a);
  CURL* e = lease.easy();
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  a.easy_setopt(e, CURLOPT_URL, t.url.c_str());
  a.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which would affect the whole process and does
  // not suit several threads.
  a.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (share != nullptr) a.easy_setopt(e, CURLOPT_SHARE, share);
  // Also keeps to one final head per transfer, which head_done relies on.
  a.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (a.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {  // before 7.85
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    a.easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  }
  // Otherwise a proxy's answer to CONNECT would reach _on_header, and its 200 would be taken for
  // the final head.
  a.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  a.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  a.easy_setopt(e, CURLOPT_HEADERFUNCTION, &_on_header);
  a.easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  a.easy_setopt(e, CURLOPT_WRITEFUNCTION, &_on_body);
  a.easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  a.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &_on_progress);
  a.easy_setopt(e, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  // Progress callbacks are off by default; without this _on_progress would never run.
  a.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  // Fails with a libcurl that lacks the callback; the loop below then works out from the transfer
  // times when the connection is up.
  bool has_prereq = a.easy_setopt(e, CURLOPT_PREREQFUNCTION, &_on_prereq) == CURLE_OK;
  a.easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(&t));
  if (connect_ms > 0) a.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // Lets curl refuse a body by its announced length before reading it. A streamed body has no such
  // limit.
  if (!t.streaming) {
    a.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  }
  if (!client.user_agent_.empty()) a.easy_setopt(e, CURLOPT_USERAGENT, client.user_agent_.c_str());
  if (!cainfo.empty()) {
    a.easy_setopt(e, CURLOPT_CAINFO, cainfo.c_str());
    // The file alone is the trust store unless a directory is named too.
    a.easy_setopt(e, CURLOPT_CAPATH, capath.empty() ? nullptr : capath.c_str());
  } else if (!capath.empty()) {
    a.easy_setopt(e, CURLOPT_CAPATH, capath.c_str());
  }

  // Headers: this request's own replace defaults of the same name.
  std::set<std::string> own;
  for (const auto& [name, value] : request.headers) own.insert(_lower(name));
  for (const auto& [name, value] : defaults) {
    // Names are compared in lower case, so a request's "accept" replaces a default "Accept".
    // Repeats within the request's own list are all sent.
    if (own.count(_lower(name)) == 0) lease.add_header(_header_line(name, value));
  }
  for (const auto& [name, value] : request.headers) lease.add_header(_header_line(name, value));
  bool has_body = request.body.has_value() || !request.multipart.empty();
  // A multipart body is left out because curl writes that header itself, with the boundary it
  // chose. A Content-Type among the request's own headers wins over content_type.
  if (request.multipart.empty() && own.count("content-type") == 0) {
    if (!request.content_type.empty()) {
      lease.add_header("Content-Type: " + request.content_type);
    } else if (has_body) {
      lease.add_header("Content-Type:");  // not curl's form-urlencoded default
    }
  }
  // Removes the header with which curl would ask for a 100 reply and hold back a larger body while
  // waiting for it.
  lease.add_header("Expect:");
  a.easy_setopt(e, CURLOPT_HTTPHEADER, lease.headers());

  const std::string& method = request.method;
  // Multipart parts take precedence: if both are given, request.body is not sent.
  if (!request.multipart.empty()) {
    curl_mime* mime = lease.mime();
    for (const FormPart& part : request.multipart) {
      curl_mimepart* p = a.mime_addpart(mime);
      if (p == nullptr) throw std::bad_alloc();
      a.mime_name(p, part.name.c_str());
      if (!part.path.empty()) {
        a.mime_filedata(p, part.path.c_str());
        // filedata names the part after the file; the caller decides.
        a.mime_filename(p, part.filename.empty() ? nullptr : part.filename.c_str());
      } else {
        a.mime_data(p, part.data.data(), part.data.size());
        if (!part.filename.empty()) a.mime_filename(p, part.filename.c_str());
      }
      if (!part.content_type.empty()) a.mime_type(p, part.content_type.c_str());
    }
    a.easy_setopt(e, CURLOPT_MIMEPOST, mime);
    // Replaces only the method word; the body is still sent the way a POST sends it.
    if (method != "POST") a.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH") {
    // A bodiless POST/PUT/PATCH still says Content-Length: 0.
    static const char empty[] = "";
    const std::string* body = request.body ? &*request.body : nullptr;
    // The explicit size lets the body contain NUL bytes, which would otherwise end it.
    a.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                  static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    // curl keeps this pointer without copying, so the request must stay unchanged until run
    // returns. A null pointer would make curl ask its read callback for the body, hence the static
    // empty string.
    a.easy_setopt(e, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : empty);
    if (method != "POST") a.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Also tells curl to expect no body; with the method word alone it would wait for the
    // announced bytes.
    a.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    a.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    a.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Called before the clock starts, so the hook's own time does not count in elapsed_ms or towards
  // the read limit.
  if (t.hook) t.hook(HttpEvent{HttpEvent::Start, t.method, t.url, 0, 0});
  t.started = Clock::now();
  t.last_activity = t.started;
  lease.add();

  // Our own loop over the multi handle rather than curl_easy_perform: the read
  // limit is the longest silence since the last byte moved either way, which
  // curl's low-speed check (an average over whole seconds) cannot express,
  // and Ctrl-C is noticed within POLL_MS whatever the transfer is doing.
  enum class Stop { None, Interrupt, Silence } stop = Stop::None;
  int running = 1;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    mc = a.multi_perform(lease.multi(), &running);
    // Tested before the token and the clock, so a transfer that finished in this round counts as
    // finished even if it was cancelled at the same moment.
    if (mc != CURLM_OK || running == 0) break;
    if (t.cancel.cancelled()) {
      stop = Stop::Interrupt;
      break;
    }
    Clock::time_point now = Clock::now();
    if (!t.connected && !has_prereq) {
      curl_off_t pre = 0;
      // A pre-transfer time above zero means the connection phase is over.
      if (a.easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
        t.connected = true;
        t.last_activity = now;
      }
    }
    long wait = POLL_MS;
    if (t.connected && read_ms > 0) {
      curl_off_t up = 0;
      // Uploads trigger no callback that records them, so progress is found by comparing the count
      // on each round.
      if (a.easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != t.uploaded) {
        t.uploaded = up;
        t.last_activity = now;
      }
      long quiet = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_activity).count());
      if (quiet >= read_ms) {
        stop = Stop::Silence;
        break;
      }
      // Wakes when the limit falls due rather than a full interval later: with a limit of 250 ms
      // and 200 ms of silence, it waits 50 ms.
      wait = std::min(wait, read_ms - quiet);
    }
    // Unlike curl_multi_wait, this also waits when there is no socket to watch, for instance
    // during a name lookup, so the loop does not spin.
    mc = a.multi_poll(lease.multi(), nullptr, 0, static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) break;
  }
  if (mc != CURLM_OK) throw TransportError("TransportError", a.multi_strerror(mc));

  if (stop == Stop::Interrupt) throw Interrupted();
  if (stop == Stop::Silence) {
    curl_off_t total = -1;
    a.easy_getinfo(e, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    // Blames the upload only if its size is known, part of it is still unsent and no head has
    // arrived: 400 of 1000 bytes sent is a WriteTimeout, 1000 of 1000 a ReadTimeout.
    if (!t.head_done && total > 0 && t.uploaded < total) {
      throw TransportError("WriteTimeout",
                           "the server took no bytes for " + _seconds_text(read_ms) + " s");
    }
    throw TransportError("ReadTimeout", "no bytes received for " + _seconds_text(read_ms) + " s");
  }

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = a.multi_info_read(lease.multi(), &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  // Our own reasons come before curl's code, since a callback that stops the transfer leaves only
  // a generic error in rc. A stored exception goes first, then cancellation, then a broken limit;
  // a reader that had enough is a normal return.
  if (t.error) std::rethrow_exception(t.error);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancel.cancelled()) throw Interrupted();
  if (!t.fail_kind.empty()) throw TransportError(t.fail_kind, t.fail_message);
  if (t.stopped) return std::move(t.response);
  if (rc != CURLE_OK) {
    // The buffer holds details such as the host or the certificate problem; the general text
    // serves when curl wrote nothing there.
    std::string message = errbuf[0] != '\0' ? errbuf : a.easy_strerror(rc);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      // Gives curl's early refusal by announced length the same wording as the check in _on_body.
      message = "the response body is larger than " + std::to_string(t.max_body) + " bytes";
    }
    throw TransportError(_kind(rc, t.connected), message);
  }
  if (t.response.status == 0) {
    long code = 0;
    a.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  // With on_data pending stays empty, so on_line, which is null then, is not called. The result of
  // deliver does not matter, as nothing is left to stop, but the line can still be too long.
  if (t.streams_body() && !t.pending.empty()) {
    t.deliver();  // the last line had no line end
    if (!t.fail_kind.empty()) throw TransportError(t.fail_kind, t.fail_message);
  }
  return std::move(t.response);
}

HttpClient::HttpClient(std::string base_url, double timeout, std::string user_agent)
    : impl_(std::make_unique<Impl>()),
      base_url_(std::move(base_url)),
      timeout_(timeout),
      user_agent_(std::move(user_agent)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Checked here because the value goes to curl through its own option and does not pass
  // _check_header.
  if (!_is_clean_value(user_agent_))
    throw std::invalid_argument("the User-Agent holds a line break");
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

void HttpClient::set_header(const std::string& name, const std::string& value) {
  _check_header(name, value);
  std::lock_guard<std::mutex> g(mu_);
  // Keyed by the lower-case name, so setting "accept" after "Accept" replaces both the value and
  // the spelling that is sent.
  headers_[_lower(name)] = {name, value};
}

void HttpClient::remove_header(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  headers_.erase(_lower(name));
}

std::optional<std::string> HttpClient::header(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = headers_.find(_lower(name));
  if (it == headers_.end()) return std::nullopt;
  // Returns a copy made under the lock, so it stays valid if another thread changes the header.
  return it->second.second;
}

void HttpClient::set_max_body(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  max_body_ = bytes;
}

size_t HttpClient::max_body() const {
  std::lock_guard<std::mutex> g(mu_);
  return max_body_;
}

void HttpClient::set_hook(std::function<void(const HttpEvent&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  // Requests already running keep the hook they copied at their start.
  hook_ = std::move(hook);
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  Transfer t;
  // The same limit serves connecting and each silence afterwards. There is no limit on the total
  // time, so a slow but steady response may take longer than timeout_.
  long ms = _millis(timeout_);
  return impl_->run(*this, request, t, ms, ms);
}

HttpResponse HttpClient::stream(const HttpRequest& request,
                                const std::function<bool(std::string_view line)>& on_line,
                                double connect_timeout, double read_timeout,
                                const std::function<void(const HttpResponse& head)>& on_head,
                                size_t max_line) {
  Transfer t;
  t.streaming = true;
  // Taking addresses of the parameters, even of the default empty on_head, is fine because run
  // returns before they go away.
  t.on_line = &on_line;
  t.on_head = &on_head;
  t.max_line = max_line;
  return impl_->run(*this, request, t, _millis(connect_timeout), _millis(read_timeout));
}

HttpResponse HttpClient::stream_data(const HttpRequest& request,
                                     const std::function<bool(std::string_view data)>& on_data,
                                     double connect_timeout, double read_timeout,
                                     const std::function<void(const HttpResponse& head)>& on_head) {
  Transfer t;
  t.streaming = true;
  // Makes feed bypass line splitting, so max_line keeps its 0 and is not consulted.
  t.on_data = &on_data;
  t.on_head = &on_head;
  return impl_->run(*this, request, t, _millis(connect_timeout), _millis(read_timeout));
}

std::string HttpClient::url_for(const std::string& path, const QueryParams& query) const {
  // The path is joined as it stands, without encoding; only the query is encoded. Path "/a" with q
  // = "x y" adds "/a?q=x+y" to the base.
  std::string url = base_url_ + path;
  if (!query.empty()) url += "?" + form_encode(query);
  return url;
}

std::string curl_version_text() {
  const CurlApi* a = curl_api();
  return a != nullptr ? a->version() : "";
}

}  // namespace zarn::support
