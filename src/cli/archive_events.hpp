#pragma once
/// The events of a meeting archive: zstd-compressed JSON Lines inflated under a hard output
/// cap, read line by line and written out one event at a time in the command's output form.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/fd_out.hpp"
#include "support/json.hpp"

namespace zarn::cli {

/// Most bytes an archive's events may inflate to: 256 MiB.
inline constexpr std::size_t MAX_EVENTS_BYTES = 268435456;

/// Compressed data that is not zstd, is cut short or corrupt, or inflates past the cap.
struct InflateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Inflates zstd data fed in pieces of any size: one or more concatenated frames
/// (skippable frames ignored), output handed to sink piece by piece. A frame whose declared
/// size would take the declared total past cap is refused from its header; inflation stops
/// as soon as the output would pass cap. Memory is the decoder's window and one output
/// buffer, whatever the input. Throws InflateError; sink's own exceptions pass unchanged.
class ZstdStream {
 public:
  using Sink = std::function<void(std::string_view)>;
  ZstdStream(std::size_t cap, Sink sink);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;
  /// Takes the next compressed bytes.
  void feed(std::string_view compressed);
  /// Ends the input: empty input, or input that ends inside a frame, is an InflateError.
  void finish();

 private:
  void _header(std::string_view& src);
  void _inflate(std::string_view& src);
  struct Decoder;
  std::unique_ptr<Decoder> d_;
  std::size_t cap_;
  Sink sink_;
  std::string head_;  // the start of a frame, until its header is whole
  bool at_start_ = true;
  std::size_t offset_ = 0;  // compressed bytes taken by finished headers and frames
  std::size_t fed_ = 0;
  std::size_t total_ = 0;
  unsigned long long declared_ = 0;
};

/// Inflates a whole buffer as ZstdStream does, but walks every frame's header first, so
/// frames that together declare more than cap are refused before any byte is inflated.
void zstd_inflate(std::string_view compressed, std::size_t cap,
                  const std::function<void(std::string_view)>& sink);

/// One event line's text as a JSON value; the error names the line.
Json parse_event(std::string_view text, std::size_t line_no);

/// JSON Lines text, fed in pieces: lines end at LF, CR LF or CR; lines blank after trimming
/// are skipped; every other line, trimmed, goes to the handler with its line number (from 1).
/// Only a line that spans pieces is copied.
class EventLines {
 public:
  using Handler = std::function<void(std::string_view text, std::size_t line_no)>;
  /// Collects the lines' values for finish() to give.
  EventLines();
  /// Hands each line to handler instead.
  explicit EventLines(Handler handler);
  /// Takes the next piece of text; the handler's exceptions pass unchanged (when
  /// collecting, a support::JsonError naming the line).
  void feed(std::string_view piece);
  /// Ends the text (a last line without a line end counts) and gives the collected values
  /// in order (an empty list with a handler of one's own).
  Json finish();

 private:
  void _line(std::string_view text);
  Handler handler_;
  std::string partial_;
  Json events_ = Json::array();
  std::size_t line_no_ = 0;
  bool after_cr_ = false;
};

/// The events of a decrypted archive: inflated under cap, then read as JSON Lines.
Json archive_events(std::string_view compressed, std::size_t cap = MAX_EVENTS_BYTES);

/// How events are written out.
enum class EventForm {
  Lines,  ///< each event as compact JSON (keys sorted, ASCII, no blanks) and LF
  Json,   ///< one indented JSON document: {"events": [...], "meeting": ...}
  Yaml,   ///< one YAML document: meeting, then events
};

/// Writes events one at a time, byte for byte as the whole document would print: the
/// JSON form as `emit` prints it as json, the YAML form as `emit` prints it as yaml, the
/// lines form as a JSON Lines file. Memory is one event's.
class EventWriter {
 public:
  /// meeting: the document's `meeting` member; none leaves the member out.
  EventWriter(support::FdOut& out, EventForm form, std::optional<std::string> meeting);
  ~EventWriter();
  /// Writes one event. Throws support::WriteError.
  void event(const Json& e);
  /// Writes the event one line of JSON text holds, as event(parse_event(text, line_no))
  /// would (the common shapes rewritten straight from the text). Throws support::JsonError
  /// naming the line, or WriteError.
  void line(std::string_view text, std::size_t line_no);
  /// Closes the document and flushes; gives the number of events. Throws WriteError.
  std::size_t finish();

 private:
  void _open();
  support::FdOut& out_;
  EventForm form_;
  std::optional<std::string> meeting_;
  std::size_t count_ = 0;
  std::string scratch_;
  struct FastText;
  std::unique_ptr<FastText> fast_;
};

}  // namespace zarn::cli
