// zarn-sandbox: a local sample instance for trying zarn and for demos.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sandbox/sandbox.hpp"

namespace {

// Goes to stdout for --help, and to stderr with exit code 2 for an unknown option or an option
// that lacks its value.
const char* USAGE =
    "usage: zarn-sandbox [--host HOST] [--port PORT] [--files DIR] [--identity FILE]\n"
    "                    [--device-delay SECONDS] [--open-delay SECONDS]\n"
    "\n"
    "A local instance with an in-memory sample tenant, for trying zarn and for demos.\n"
    "Listens on 127.0.0.1:8787 (zarn's environment \"local\") unless told otherwise; port 0\n"
    "picks a free one. Writes a sample evidence bundle, a tampered copy and the published\n"
    "audit keys to --files (default: a new temporary directory). The sample user's password\n"
    "is ZARN_SANDBOX_PASSWORD when set, else made for this run; it is printed at start.\n";

// Accepts text only when stol consumes all of it: for "80x" it stops after 2 of 3 characters, so
// the result is false. The catch covers stol's exceptions for text without digits and for values
// too large for a long. out is written on success only.
bool _number(const std::string& text, long lo, long hi, long& out) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used != text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  zarn::sandbox::Options o;
  // Joined to the path at compile time, so ZARN_SAMPLES_DIR must be defined as a string literal.
  o.identity = ZARN_SAMPLES_DIR "/demo-identity.txt";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, which is captured by reference, so the value just read is not
    // parsed as an option on the next pass.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "zarn-sandbox: " << a << " needs a value\n" << USAGE;
        std::exit(2);
      }
      out = argv[++i];
    };
    auto number = [&](long lo, long hi) {
      std::string v;
      value(v);
      long n = 0;
      if (!_number(v, lo, hi, n)) {
        std::cerr << "zarn-sandbox: " << a << ": '" << v << "' is not a number from " << lo
                  << " to " << hi << "\n";
        std::exit(2);
      }
      return n;
    };
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (a == "--host") {
      value(o.host);
    } else if (a == "--port") {
      o.port = int(number(0, 65535));
    } else if (a == "--files") {
      value(o.files_dir);
    } else if (a == "--identity") {
      value(o.identity);
    } else if (a == "--device-delay") {
      // Seconds become milliseconds; the upper bound of 600 gives 600000, which fits an int.
      o.device_approve_ms = int(number(0, 600) * 1000);
    } else if (a == "--open-delay") {
      o.open_approve_ms = int(number(0, 600) * 1000);
    } else {
      std::cerr << "zarn-sandbox: unknown option '" << a << "'\n" << USAGE;
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Without this, writing to a connection the client has closed would end the whole process
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  try {
    zarn::sandbox::Sandbox sandbox(o);
    std::cout << sandbox.banner() << std::flush;
    int sig = 0;
    // sigwait needs these signals blocked, as done above. The sandbox lives until the try block
    // ends, so it is destroyed after a signal arrives.
    sigwait(&stop, &sig);
    std::cerr << "zarn-sandbox: stopped\n";
  } catch (const std::exception& e) {
    std::cerr << "zarn-sandbox: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
