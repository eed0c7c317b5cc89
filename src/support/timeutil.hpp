#pragma once
/// ISO 8601 reading and UTC formatting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::support {

/// An instant: whole seconds since the Unix epoch (UTC) and a fraction.
struct Instant {
  int64_t seconds = 0;
  double fraction = 0;
};

/// Reads an ISO 8601 date or date and time in the shapes Python's
/// datetime.fromisoformat (3.11) takes: YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D],
/// YYYYWww[D]; then any one separator and HH[:MM[:SS]] or HHMM[SS], a fraction
/// after "." or ","; an offset "Z", "+HH", "+HH:MM", "+HHMM", "+HH:MM:SS[.f]".
/// Without an offset the time is UTC. nullopt when it is not such a text.
std::optional<Instant> parse_iso8601(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS+00:00" for whole seconds since the epoch.
std::string format_utc_offset(int64_t seconds);
/// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_z(int64_t seconds);

}  // namespace zarn::support
