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

/// Reads an ISO 8601 date ("2024-05-01") or date and time ("T" or a space
/// between), with optional fractional seconds and optional offset ("Z",
/// "+02:00", "+0200"); without an offset the time is UTC. nullopt when it is
/// not such a text.
std::optional<Instant> parse_iso8601(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS+00:00" for whole seconds since the epoch.
std::string format_utc_offset(int64_t seconds);
/// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_z(int64_t seconds);

}  // namespace zarn::support
