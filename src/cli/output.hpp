#pragma once
/// The output layer: results on standard output, notes on standard error.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace zarn::cli {

using Row = std::vector<Json>;

/// Prints a result: "json", "yaml", or a table (any other word). With a header,
/// the rows as a table; without one, a map as field/value rows, a list one cell
/// per line, anything else as one cell. `out` defaults to standard output.
void emit(const std::string& format, const Json& payload,
          const std::vector<std::string>& header = {}, const std::vector<Row>& rows = {},
          std::FILE* out = stdout);
/// A table built one row at a time: each row becomes its cell texts at once
/// (cells cut at the maximum width), so the rows need not be kept as values.
class Table {
 public:
  explicit Table(std::vector<std::string> header, size_t max_width = 60);
  /// Adds a row; cells beyond the header's count are left out, missing ones are "-".
  void add(const Row& row);
  /// Makes room for this many rows in all, so a long table's index never grows by copying.
  void reserve(size_t rows);
  /// Drops every row, keeping the header.
  void clear();
  /// The number of rows added.
  size_t size() const { return rows_; }
  /// render_table's text, handed to `sink` in pieces.
  void write(const support::JsonSink& sink) const;
  /// render_table's text.
  std::string str() const;

 private:
  std::vector<std::string> header_;
  size_t max_width_;
  size_t rows_ = 0;
  std::string text_;             // every cell's text, one after another
  std::vector<uint32_t> sizes_;  // each cell's length in text_, in bytes
  std::vector<size_t> widths_;   // each column's width
};

/// Prints an object given as members, whose lazy entries are read one at a
/// time: "json" and "yaml" as emit prints the object, any other format `table`.
void emit(const std::string& format, const std::vector<support::JsonMember>& payload,
          const Table& table, std::FILE* out = stdout);
/// Whether emit prints this format as a table: rows are worth building only then.
bool tabular(const std::string& format);
/// Flushes standard output, then writes the message and a line end on standard error. The
/// message is made safe as server text is (safe_text, line feeds kept): no colour.
void note(std::string_view message);
/// The same for a note the client painted itself: its own colours stay (safe_line); any
/// server text in it must have been through safe_text already.
void note_own(std::string_view message);
/// Writes text on standard output as is (a command's plain answer).
void print(std::string_view text);
/// Writes text on a stream and flushes it. Standard output that cannot be written ends the
/// command: the failure is kept for `output_failure` and OutputFailed is thrown, so a long
/// output stops at once. A reader that went away (EPIPE) is quiet: the text is dropped.
void write_out(std::FILE* out, std::string_view text);

/// Thrown when standard output cannot be written; the frame reports it once, at the end.
struct OutputFailed : std::runtime_error {
  OutputFailed() : std::runtime_error("cannot write the output") {}
};
/// Flushes standard output and gives "cannot write the output: {reason}" when any write to
/// it failed (a closed pipe aside), once: the failure counts as reported afterwards.
std::optional<std::string> output_failure();
/// The text wrapped in the colour's SGR code when colour is on for the stream
/// (standard output when none is named) and the name is known.
std::string paint(std::string_view text, std::string_view colour, std::FILE* stream = stdout);
/// Colour decision for a stream: NO_COLOR present → off; ZARN_FORCE_COLOR
/// non-empty → on; else whether the stream is a terminal.
bool color_enabled(std::FILE* stream = stdout);
/// A health word painted by its colour group (case ignored, own capitals kept).
std::string state(std::string_view word);
/// The table text: upper-cased bold header, cells cut at max_width, two spaces between.
std::string render_table(const std::vector<std::string>& header, const std::vector<Row>& rows,
                         size_t max_width = 60);
/// A value as one table cell.
std::string cell(const Json& value);
/// YAML text of the data, without a trailing line end.
std::string to_yaml(const Json& data);
/// Visible length: code points after removing SGR sequences.
size_t visible_len(std::string_view text);
/// Server text made safe for a terminal: every escape sequence (CSI including colour,
/// OSC, DCS, SOS, PM, APC, two-byte ESC sequences, their 8-bit and UTF-8 C1 forms) is
/// removed, every other control character (C0, DEL, C1) becomes "?"; line feeds and tabs
/// are kept when keep_newlines, else they become spaces (a carriage return always does).
std::string safe_text(std::string_view text, bool keep_newlines = true);
/// The same for a line the client composed: its own colours (as `paint` writes them) stay,
/// everything else goes as in safe_text. Server text in it must have been through safe_text.
std::string safe_line(std::string_view text, bool keep_newlines = true);
/// A table cell the client painted itself: shown as it is, never sanitised again.
Json painted(std::string text);

}  // namespace zarn::cli
