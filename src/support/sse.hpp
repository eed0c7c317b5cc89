#pragma once
/// A bounded reader of server-sent events (the text/event-stream format), fed the bytes
/// of a response as they arrive.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zarn::support {

/// One event as the stream dispatched it.
struct SseEvent {
  std::string type;  ///< the "event" field; "message" when none was given (standard reading)
  std::string data;  ///< the "data" lines joined
  std::string id;    ///< the stream's last event ID when the event was dispatched
};

/// How a stream is read, and its bounds.
struct SseOptions {
  size_t max_line = 1 << 20;   ///< the longest line, its end not counted
  size_t max_event = 4 << 20;  ///< the largest event: its type and data together
  /// Put between successive data lines of one event ("\n" in the standard reading).
  std::string data_separator = "\n";
  /// Only "name: value" (with the space) is a field; "name:value" is ignored. In the
  /// standard reading the space is optional and one is removed.
  bool space_after_colon = false;
  /// An event is a block that named one, with or without data, and a block that named
  /// none is dropped. In the standard reading an event is a block with data, named
  /// "message" when it named none.
  bool named_only = false;
};

/// Splits the stream into lines (CRLF, LF or a lone CR end one; a leading byte order mark
/// is skipped), reads the fields (comments ignored; "event", "data", "id" and "retry"
/// understood; any other field ignored) and hands each event to the handler when a blank
/// line closes it. An event still open when the stream ends is dropped. Memory is bounded
/// by max_line plus max_event.
class SseReader {
 public:
  /// The handler returns false to stop reading.
  using Handler = std::function<bool(const SseEvent&)>;

  explicit SseReader(Handler on_event, SseOptions options = {});

  /// Reads the next bytes; false once the handler asked to stop (the rest is not read).
  /// A line or an event past its bound throws TransportError of kind
  /// "RemoteProtocolError".
  bool feed(std::string_view bytes);
  /// The stream ended: drops an event no blank line closed.
  void finish();

  /// The last event ID the stream set ("" when none).
  const std::string& last_id() const { return last_id_; }
  /// The reconnection time the stream asked for, in milliseconds; -1 when none.
  long retry_ms() const { return retry_ms_; }

 private:
  bool line_done();
  bool dispatch();
  void field(std::string_view name, std::string_view value);

  Handler on_event_;
  SseOptions opt_;
  std::string line_;
  bool after_cr_ = false;
  bool at_start_ = true;  // before the first byte that is not part of a byte order mark
  size_t bom_ = 0;        // bytes of a byte order mark seen
  bool stopped_ = false;
  std::string type_;
  std::string data_;
  bool has_type_ = false;
  bool has_data_ = false;
  std::string last_id_;
  long retry_ms_ = -1;
};

}  // namespace zarn::support
