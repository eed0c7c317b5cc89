#pragma once
/// The events of a recipient-mode meeting archive: zstd-compressed JSON Lines, inflated
/// under a hard output cap.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace zarn::cli {

/// Most bytes an archive's events may inflate to: 256 MiB.
inline constexpr std::size_t MAX_EVENTS_BYTES = 268435456;

/// Compressed data that is not zstd, is cut short or corrupt, or inflates past the cap.
struct InflateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Inflates one or more concatenated zstd frames (skippable frames ignored), handing the
/// output to sink piece by piece. Frames whose declared sizes add up to more than cap are
/// refused before any byte is inflated; otherwise inflation stops as soon as the output
/// would pass cap. Throws InflateError; sink's own exceptions pass unchanged.
void zstd_inflate(std::string_view compressed, std::size_t cap,
                  const std::function<void(std::string_view)>& sink);

/// JSON Lines text, fed in pieces, to a list of values: lines end at LF, CR LF or CR; lines
/// blank after trimming are skipped; every other line must be one JSON value.
class EventLines {
 public:
  /// Takes the next piece of text; throws support::JsonError naming the line.
  void feed(std::string_view piece);
  /// Ends the text (a last line without a line end counts) and gives the values in order.
  Json finish();

 private:
  void _line();
  std::string partial_;
  Json events_ = Json::array();
  std::size_t line_no_ = 0;
  bool after_cr_ = false;
};

/// The events of a decrypted archive: inflated under cap, then read as JSON Lines.
Json archive_events(std::string_view compressed, std::size_t cap = MAX_EVENTS_BYTES);

}  // namespace zarn::cli
