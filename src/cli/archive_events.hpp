#pragma once
/// The events of a meeting archive: zstd-compressed JSON Lines inflated under a hard output
/// cap, read line by line and written out one event at a time in the command's output form.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd_out.hpp"
#include "support/json.hpp"

namespace zarn::cli {

/// Most bytes an archive's events may inflate to: 256 MiB.
inline constexpr std::size_t MAX_EVENTS_BYTES = 268435456;

/// Compressed data that is not zstd, is cut short or corrupt, or inflates past the cap.
struct InflateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Room an inflater writing in place needs past its cap: the byte that shows the cap was
/// passed, and one whole block.
inline constexpr std::size_t INFLATE_ROOM = (std::size_t{1} << 17) + 1;

/// Takes inflated bytes in place: the inflater writes straight into one fixed region of the
/// target's, so nothing is copied between inflating and reading.
class InflateTarget {
 public:
  virtual ~InflateTarget() = default;
  /// The region inflated bytes go to, the same for the target's life, written in order
  /// from its start.
  virtual std::span<char> region() = 0;
  /// The next n bytes of the region (right after those committed before) hold inflated data.
  virtual void commit(std::size_t n) = 0;
  /// The inflater reads no byte of the region before offset again (its window is past
  /// them): the target may reuse their memory once it is done with them.
  virtual void keep_from(std::size_t offset) = 0;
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
  /// Inflates into target's region instead, from its start: it must hold cap +
  /// INFLATE_ROOM bytes and outlive the stream.
  ZstdStream(std::size_t cap, InflateTarget& target);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;
  /// Takes the next compressed bytes.
  void feed(std::string_view compressed);
  /// Ends the input: empty input, or input that ends inside a frame, is an InflateError.
  void finish();

 private:
  void _consume(std::string_view& src);  // headers and frames until src is used up
  void _header(std::string_view& src);
  void _inflate(std::string_view& src);
  void _inflate_in_place(std::string_view& src);
  struct Decoder;
  std::unique_ptr<Decoder> d_;
  std::size_t cap_;
  Sink sink_;
  InflateTarget* target_ = nullptr;
  std::string head_;  // the start of a frame, until its header is whole
  bool at_start_ = true;
  std::size_t offset_ = 0;  // compressed bytes taken by finished headers and frames
  std::size_t fed_ = 0;
  std::size_t total_ = 0;
  unsigned long long declared_ = 0;
  std::size_t frame_at_ = 0;       // where the frame's output starts
  unsigned long long window_ = 0;  // how far back the frame's blocks may refer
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

/// Events of a run of lines, formatted apart from the document they go into.
struct EventBatch {
  std::string text;       ///< the events in the document's form, with what goes between them
  std::string tail;       ///< YAML: the last event's item, held back (its end may be trimmed)
  std::size_t count = 0;  ///< events
  std::size_t lines = 0;  ///< lines read, blank ones included
  /// The first line that is no JSON: its number within the run (from 1) and the reason.
  std::optional<std::pair<std::size_t, std::string>> bad;
};

/// Formats event lines for a form, on any one thread: an object of its own per thread.
class EventFormat {
 public:
  explicit EventFormat(EventForm form);
  ~EventFormat();
  EventFormat(const EventFormat&) = delete;
  EventFormat& operator=(const EventFormat&) = delete;
  /// One event, as it stands in the document (no separator). Throws support::JsonError
  /// with the reader's reason when the text is no JSON.
  void append(std::string_view text, std::string& out);
  /// An event value, as it stands in the document.
  void append(const Json& e, std::string& out);
  /// Every line of text (lines ending at LF, CR LF or CR; a last one without its end
  /// counts) into batch, which is cleared first; stops at the first line that is no JSON.
  void batch(std::string_view text, EventBatch& batch);

 private:
  EventForm form_;
  struct Fast;
  std::unique_ptr<Fast> fast_;
  std::string item_;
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
  /// Writes the events of a batch that EventFormat::batch filled (the bad line, if any,
  /// is the caller's). Throws WriteError.
  void batch(EventBatch& batch);
  /// Closes the document and flushes; gives the number of events. Throws WriteError.
  std::size_t finish();

 private:
  void _open();
  void _held();
  support::FdOut& out_;
  EventForm form_;
  std::optional<std::string> meeting_;
  std::size_t count_ = 0;
  std::string scratch_;  // YAML: the last item, held back
  std::string item_;
  std::unique_ptr<EventFormat> format_;
};

/// JSON Lines text written as events through an EventWriter: what EventLines handing each
/// line to EventWriter::line writes, byte for byte, with the same first failure, but read
/// in batches of about batch_bytes that worker threads format while the text still
/// arrives, written in order. The text is taken in place (InflateTarget, space()) or as
/// copies (feed) into one region of max_text bytes of address space, and is never copied
/// again. Memory is the inflater's window and a few batches per worker, whatever the text's
/// size (a single line longer than a batch is held whole): the region's memory is reused in
/// pieces of piece_bytes (whole pages; the default is the span of one page table, which
/// the system moves cheaply). With no workers, or text of one batch, everything runs on the
/// calling thread.
class EventPipeline : public InflateTarget {
 public:
  /// Most worker threads worth starting on this machine.
  static unsigned default_workers();
  EventPipeline(EventWriter& writer, EventForm form, unsigned workers = default_workers(),
                std::size_t batch_bytes = std::size_t{1} << 18,
                std::size_t max_text = MAX_EVENTS_BYTES + INFLATE_ROOM,
                std::size_t piece_bytes = std::size_t{2} << 20);
  /// Stops the workers; what they had not written is dropped.
  ~EventPipeline() override;
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;
  std::span<char> region() override;
  /// Throws std::length_error past max_text.
  void commit(std::size_t n) override;
  void keep_from(std::size_t offset) override;
  /// The region's room for the next bytes, to commit() them.
  std::span<char> space();
  /// Takes the next text by copying it. Throws std::length_error past max_text.
  void feed(std::string_view text);
  /// Writes every whole line taken so far and waits for it: throws the first failure in
  /// the text's order (a support::JsonError naming the line, a support::WriteError).
  void drain();
  /// Ends the text (a last line without its end counts) and writes the rest, as drain().
  void finish();

 private:
  struct Arena;
  struct Job;
  void _cut(bool all);
  std::string_view _text(const Job& job) const;
  void _submit(std::unique_ptr<Job> job, bool last);
  void _work();
  void _write_ready(std::unique_lock<std::mutex>& lock);
  void _wait_idle();
  std::unique_ptr<Job> _job();

  EventWriter& writer_;
  EventForm form_;
  unsigned max_workers_;
  std::size_t batch_bytes_;
  std::unique_ptr<Arena> arena_;
  std::size_t cur_begin_ = 0;  // the text not yet handed on starts here
  std::size_t searched_ = 0;   // of it, the bytes known to hold no place to cut
  std::unique_ptr<EventFormat> inline_format_;
  std::size_t line_base_ = 0;  // lines written so far (by whoever holds the writing turn)

  std::mutex mu_;
  std::condition_variable work_cv_;         // a job to format, or stopping
  std::condition_variable done_cv_;         // a job formatted or written
  std::deque<std::unique_ptr<Job>> order_;  // jobs under way, in the text's order
  std::deque<Job*> todo_;                   // of those, the ones no worker took yet
  std::vector<std::unique_ptr<Job>> free_;  // finished jobs, their buffers kept
  std::vector<std::thread> workers_;
  bool writing_ = false;  // a thread holds the writing turn
  bool stop_ = false;
  std::exception_ptr failure_;
};

}  // namespace zarn::cli
