// libFuzzer target for `--since`: since_timestamp and the ISO 8601 reader behind it. Any
// text either reads as an instant inside the calendar or fails with the usage message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/client.hpp"
#include "support/timeutil.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto inst = support::parse_iso8601(text)) {
    if (!(inst->fraction >= 0 && inst->fraction < 1)) std::abort();
  }
  for (int64_t now : {int64_t{0}, int64_t{1766300000}, int64_t{253402300799}}) {
    try {
      std::string at = cli::since_timestamp(text, now);
      // The instant given back is one the reader takes again, unchanged.
      auto again = support::parse_iso8601(at);
      if (!again || support::format_utc_offset(again->seconds) != at) std::abort();
    } catch (const cli::CliError& e) {
      if (e.code != cli::EXIT_INVALID) std::abort();
    }
  }
  return 0;
}
