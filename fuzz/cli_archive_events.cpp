// libFuzzer target for the archive events reader: zstd input inflated under a small cap,
// fed whole and in pieces (the two must agree); and JSON Lines text read line by line and
// written in every output form, where the fast rewrite of a line must give the very bytes
// the parsed event gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/archive_events.hpp"
#include "support/fd_out.hpp"

using namespace zarn;
using namespace zarn::cli;

namespace {

constexpr std::size_t CAP = 1 << 20;

struct Inflated {
  bool ok = true;
  std::string out;
};

Inflated whole(std::string_view z) {
  Inflated r;
  try {
    zstd_inflate(z, CAP, [&](std::string_view p) { r.out.append(p); });
  } catch (const InflateError&) {
    r.ok = false;
  }
  return r;
}

Inflated pieces(std::string_view z, size_t step) {
  Inflated r;
  try {
    ZstdStream s(CAP, [&](std::string_view p) {
      r.out.append(p);
      if (r.out.size() > CAP) std::abort();
    });
    for (size_t at = 0; at < z.size(); at += step) s.feed(z.substr(at, step));
    s.finish();
  } catch (const InflateError&) {
    r.ok = false;
  }
  return r;
}

// Everything the writer wrote to a memory file.
struct Capture {
  int fd = memfd_create("events", 0);
  ~Capture() { close(fd); }
  std::string text() const {
    std::string s(lseek(fd, 0, SEEK_END), '\0');
    if (pread(fd, s.data(), s.size(), 0) != ssize_t(s.size())) std::abort();
    return s;
  }
};

// Writes the text's events in one form, each line either as it stands (fast) or parsed
// first; gives the bytes, or "!" and the failing line number.
std::string write(std::string_view text, EventForm form, bool fast, size_t step) {
  Capture cap;
  support::FdOut out(cap.fd, 4096);
  EventWriter w(out, form, std::string("m-1"));
  try {
    EventLines lines([&](std::string_view t, std::size_t n) {
      if (fast) {
        w.line(t, n);
      } else {
        w.event(parse_event(t, n));
      }
    });
    for (size_t at = 0; at < text.size(); at += step) lines.feed(text.substr(at, step));
    lines.finish();
    w.finish();
  } catch (const support::JsonError& e) {
    return std::string("!") + e.what();
  }
  return cap.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t step = 1 + data[1] % 64;
  if (data[0] % 2 == 0) {
    Inflated a = whole(rest), b = pieces(rest, step);
    // The whole-buffer form refuses some inputs up front (declared sizes, trailing bytes);
    // whatever it inflates, the stream inflates the same.
    if (a.ok && (!b.ok || a.out != b.out)) std::abort();
    if (a.out.size() > CAP) std::abort();
    try {
      archive_events(rest, CAP);
    } catch (const InflateError&) {
    } catch (const support::JsonError&) {
    }
  } else {
    for (EventForm form : {EventForm::Lines, EventForm::Json, EventForm::Yaml}) {
      std::string fast = write(rest, form, true, step);
      std::string slow = write(rest, form, false, step);
      if (fast != slow) std::abort();
    }
  }
  return 0;
}
