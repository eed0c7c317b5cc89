// libFuzzer target for the server-sent events reader: the stream is fed in pieces whose
// sizes the input picks, in both readings; every event stays within the reader's bounds,
// and a stream cut into pieces reads as the same events as the stream fed whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/sse.hpp"

using namespace zarn::support;

namespace {

struct Run {
  std::vector<SseEvent> events;
  bool failed = false;
  std::string last_id;
  long retry = -1;
};

Run read(std::string_view stream, const std::vector<size_t>& cuts, bool standard) {
  SseOptions o;
  o.max_line = 256;
  o.max_event = 1024;
  if (standard) {
    o.space_after_colon = false;
  } else {
    o.space_after_colon = true;
    o.named_only = true;
    o.data_separator = "";
  }
  Run r;
  SseReader reader(
      [&](const SseEvent& e) {
        // An event with no name is handed over as "message": a name the stream did not
        // spend any of its bound on.
        size_t type = !standard || e.type != "message" ? e.type.size() : 0;
        if (type + e.data.size() > o.max_event) std::abort();
        r.events.push_back(e);
        return r.events.size() < 1000;
      },
      o);
  try {
    size_t at = 0;
    for (size_t c : cuts) {
      size_t n = std::min(c, stream.size() - at);
      if (!reader.feed(stream.substr(at, n))) return r;
      at += n;
    }
    if (!reader.feed(stream.substr(at))) return r;
    reader.finish();
  } catch (const TransportError&) {
    r.failed = true;
  }
  r.last_id = reader.last_id();
  r.retry = reader.retry_ms();
  return r;
}

bool same(const Run& a, const Run& b) {
  if (a.failed != b.failed || a.events.size() != b.events.size()) return false;
  for (size_t i = 0; i < a.events.size(); ++i) {
    const SseEvent &x = a.events[i], &y = b.events[i];
    if (x.type != y.type || x.data != y.data || x.id != y.id) return false;
  }
  return a.failed || (a.last_id == b.last_id && a.retry == b.retry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first bytes pick piece sizes (1..16), the rest is the stream.
  size_t ncuts = data[0] % 8;
  if (size < 1 + ncuts) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(1 + data[1 + i] % 16);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1 + ncuts, size - 1 - ncuts);
  for (bool standard : {true, false}) {
    Run whole = read(stream, {}, standard);
    Run pieces = read(stream, cuts, standard);
    // A bound may trip at a different event when pieces differ only if the whole stream
    // tripped it too; otherwise the two readings must agree event for event.
    if (!same(whole, pieces)) std::abort();
  }
  return 0;
}
