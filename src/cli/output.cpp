/*
 * Turns results into text for standard output and messages into notes on standard error. Values
 * become cell texts through cell, a table packs those texts into one string, and the emit
 * functions pick JSON, YAML or a table and add the final line end. Text bound for standard output
 * passes through write_out, which writes, flushes and throws OutputFailed when that fails. The
 * first such errno stays in one shared variable until output_failure reports and clears it, so
 * that call belongs at the end of a command.
 */
#include "cli/output.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/term.hpp"
#include "support/term_text.hpp"
#include "support/yaml.hpp"

namespace zarn::cli {
namespace {

const char* _colour_code(std::string_view name) {
  if (name == "green") return "32";
  if (name == "red") return "31";
  if (name == "yellow") return "33";
  if (name == "dim") return "2";
  if (name == "bold") return "1";
  if (name == "cyan") return "36";
  return nullptr;
}

// The length of the SGR sequence that starts at byte i, 0 when none does; callers use it both as a
// test and as a step.
size_t _sgr_len(std::string_view s, size_t i) { return support::sgr_length(s, i); }

// Continuation bytes have the form 10xxxxxx, so counting the others counts code points: é is C3
// A9, and only C3 passes the test.
bool _utf8_start(unsigned char c) { return (c & 0xC0) != 0x80; }

// Cuts text to its first n visible characters, keeping SGR sequences.
std::string _cut(std::string_view s, size_t n) {
  std::string out;
  size_t seen = 0;
  bool painted = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t k = _sgr_len(s, i)) {
      out.append(s.substr(i, k));
      painted = true;
      i += k;
      continue;
    }
    if (_utf8_start(static_cast<unsigned char>(s[i]))) {
      // Stopping at the start of character n + 1, not at the first byte of character n, keeps the
      // last character's continuation bytes whole.
      if (seen == n) break;
      ++seen;
    }
    out += s[i++];
  }
  // The sequence that ends a colour may lie past the cut, so a reset follows whenever a sequence
  // was copied; otherwise the colour would run into the next cells.
  if (painted) out += "\x1b[0m";
  return out;
}

// Pads by visible length, since SGR and continuation bytes take no column; text at the width or
// beyond it comes back unchanged.
std::string _pad(const std::string& s, size_t width) {
  size_t v = visible_len(s);
  return v >= width ? s : s + std::string(width - v, ' ');
}

std::string _rstrip(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string _upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The subtype that marks a binary Json cell as text the client painted.
constexpr std::uint8_t PAINTED = 0x50;

// The errno of the first write to standard output that failed and is not reported yet.
int g_stdout_errno = 0;

// Flushes a stream; false when standard output could not be written (a closed pipe aside).
bool _flushed(std::FILE* out) {
  // ferror is asked too, because fwrite may have flushed a full buffer and failed before this
  // fflush, which can then succeed with nothing left to write.
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  // Read before the calls below can change errno. Callers set it to 0 beforehand, so a 0 here
  // means the failure gave no reason, and EIO stands in.
  int e = errno ? errno : EIO;
  // What could not be written is dropped, so later writes and flushes start clean.
  __fpurge(out);
  std::clearerr(out);
  if (out != stdout || e == EPIPE) return true;
  if (!g_stdout_errno) g_stdout_errno = e;
  return false;
}

// Clears errno first so that _flushed, called next, sees this write's error and not one left over;
// a failed fwrite shows there through the stream's error flag.
void _write(std::FILE* out, std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), out);
}

// Output written in pieces: they gather into blocks of 64 KiB, each written and checked
// (write_out) as it fills, so a failing stream stops the command with its own errno.
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* out) : out_(out) {}
  // A piece is never split: a block of 65535 bytes that receives 10000 more goes out as 75535
  // bytes in one write.
  void operator()(std::string_view piece) {
    block_ += piece;
    if (block_.size() >= (64u << 10)) {
      write_out(out_, block_);
      block_.clear();
    }
  }
  /// Writes what is left, with a final line end.
  void finish() {
    // Must be called last, since no destructor writes the rest: without it up to 65535 bytes would
    // be lost.
    block_ += '\n';
    write_out(out_, block_);
    block_.clear();
  }

 private:
  std::FILE* out_;
  std::string block_;
};

}  // namespace

size_t visible_len(std::string_view s) {
  size_t n = 0;
  // Without an escape, every byte that starts a character counts.
  if (s.find('\x1b') == std::string_view::npos) {
    for (char c : s) n += _utf8_start(static_cast<unsigned char>(c));
    return n;
  }
  for (size_t i = 0; i < s.size();) {
    if (size_t k = _sgr_len(s, i)) {
      i += k;
      continue;
    }
    if (_utf8_start(static_cast<unsigned char>(s[i]))) ++n;
    ++i;
  }
  return n;
}

std::string safe_text(std::string_view s, bool keep_newlines) {
  return support::safe_text(s, keep_newlines);
}

std::string safe_line(std::string_view s, bool keep_newlines) {
  return support::safe_line(s, keep_newlines);
}

bool color_enabled(std::FILE* stream) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (const char* f = std::getenv("ZARN_FORCE_COLOR"); f && *f) return true;
  return support::term::is_tty(fileno(stream ? stream : stdout));
}

std::string paint(std::string_view text, std::string_view colour, std::FILE* stream) {
  const char* code = _colour_code(colour);
  if (!code || !color_enabled(stream)) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

std::string state(std::string_view word) {
  static const char* GREEN[] = {"ok",     "pass",    "passed", "healthy", "up",        "enabled",
                                "active", "running", "yes",    "allowed", "completed", "closed"};
  static const char* YELLOW[] = {"degraded",  "warn",    "warning",   "paused",  "stopped",
                                 "open-half", "pending", "half_open", "monitor", "skipped"};
  static const char* RED[] = {"error",   "fail",     "failed", "down",        "denied",   "open",
                              "blocked", "disabled", "no",     "unreachable", "regressed"};
  // The word may be the server's: it is shown as text, the colour is ours.
  std::string shown = safe_text(word, false);
  // The view is moved onto the local copy, which lives until the return, so the lookup and the
  // result both use the cleaned text.
  word = shown;
  std::string low(word);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : GREEN)
    if (low == w) return paint(word, "green");
  for (const char* w : YELLOW)
    if (low == w) return paint(word, "yellow");
  for (const char* w : RED)
    if (low == w) return paint(word, "red");
  return std::string(word);
}

// JSON text has no binary kind, so a binary value can carry ready-made text with its SGR codes
// past the cleaning that cell gives strings.
Json painted(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), PAINTED);
}

std::string cell(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return "-";
    return safe_text(s, false);
  }
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_array()) {
    if (v.empty()) return "-";
    // Elements go through cell again, so nested lists flatten into one comma list: [true, [null,
    // false]] gives "yes,-,no".
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      out += cell(v[i]);
    }
    return out;
  }
  if (v.is_object()) return safe_text(support::json_compact(v), false);
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  return support::json_wire(v);
}

Table::Table(std::vector<std::string> header, size_t max_width)
    : header_(std::move(header)), max_width_(max_width), widths_(header_.size()) {
  for (size_t c = 0; c < header_.size(); ++c) widths_[c] = visible_len(header_[c]);
}

void Table::add(const Row& row) {
  for (size_t c = 0; c < header_.size(); ++c) {
    std::string t = c < row.size() ? cell(row[c]) : "-";
    size_t v = visible_len(t);
    // Room for the ellipsis comes out of the limit: at 60, a cell of 61 characters keeps 59 and
    // gets "…", 60 in all. A limit of 0 means no cutting.
    if (max_width_ > 0 && v > max_width_) {
      t = _cut(t, max_width_ - 1) + "…";
      v = visible_len(t);
    }
    // Sizes are stored in 32 bits; a longer cell would wrap and shift every cell after it in
    // write.
    if (t.size() > UINT32_MAX) throw std::length_error("a table cell is larger than 4 GiB");
    widths_[c] = std::max(widths_[c], v);
    text_ += t;
    sizes_.push_back(static_cast<uint32_t>(t.size()));
  }
  ++rows_;
}

void Table::clear() {
  // Widths go back to the header's own, or the dropped rows would still set the columns.
  for (size_t c = 0; c < header_.size(); ++c) widths_[c] = visible_len(header_[c]);
  text_.clear();
  sizes_.clear();
  rows_ = 0;
}

void Table::reserve(size_t rows) { sizes_.reserve(rows * header_.size()); }

void Table::write(const support::JsonSink& sink) const {
  if (rows_ == 0) {
    sink("(nothing to show)");
    return;
  }
  size_t cols = header_.size();
  std::string out;
  std::string head;
  for (size_t c = 0; c < cols; ++c) {
    if (c) head += "  ";
    // Painted before it is padded: _pad ignores the SGR codes, and _rstrip can then drop the last
    // column's spaces, which a reset after them would shield.
    head += _pad(paint(_upper(header_[c]), "bold"), widths_[c]);
  }
  out += _rstrip(head);
  // No offsets are kept: start moves on by each cell's size, so cells must be read in the order
  // add stored them, row by row.
  size_t start = 0;
  for (size_t r = 0; r < rows_; ++r) {
    out += '\n';
    // Marks the row's first byte so that trimming stops there; a row of blank cells would
    // otherwise lose its line end and vanish.
    size_t line = out.size();
    for (size_t c = 0; c < cols; ++c) {
      // Visible lengths are counted again rather than kept: the table stays small.
      std::string_view t(text_.data() + start, sizes_[r * cols + c]);
      start += t.size();
      if (c) out += "  ";
      out += t;
      if (size_t v = visible_len(t); v < widths_[c]) out.append(widths_[c] - v, ' ');
    }
    // Trailing spaces of the row go; the line end before it stays.
    while (out.size() > line &&
           (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r'))
      out.pop_back();
    if (out.size() >= (64u << 10)) {
      sink(out);
      out.clear();
    }
  }
  if (!out.empty()) sink(out);
}

std::string Table::str() const {
  std::string text;
  write([&](std::string_view piece) { text += piece; });
  return text;
}

std::string render_table(const std::vector<std::string>& header, const std::vector<Row>& rows,
                         size_t max_width) {
  Table t(header, max_width);
  t.reserve(rows.size());
  for (const auto& row : rows) t.add(row);
  return t.str();
}

std::string to_yaml(const Json& data) { return _rstrip(support::yaml_dump(data)); }

bool tabular(const std::string& format) { return format != "json" && format != "yaml"; }

void emit(const std::string& format, const Json& payload, const std::vector<std::string>& header,
          const std::vector<Row>& rows, std::FILE* out) {
  if (!out) out = stdout;
  std::string text;
  if (format == "json") {
    // Written in pieces: a large list is never held twice, as values and as text.
    support::json_pretty(payload, [&](std::string_view piece) { write_out(out, piece); });
    write_out(out, "\n");
    return;
  } else if (format == "yaml") {
    text = to_yaml(payload);
  } else if (!header.empty()) {
    Table t(header);
    t.reserve(rows.size());
    for (const auto& row : rows) t.add(row);
    BlockWriter write(out);
    t.write([&](std::string_view piece) { write(piece); });
    write.finish();
    return;
  } else if (payload.is_object()) {
    std::vector<Row> kv;
    for (auto it = payload.begin(); it != payload.end(); ++it) kv.push_back({it.key(), it.value()});
    text = render_table({"field", "value"}, kv);
  } else if (payload.is_array()) {
    if (payload.empty()) {
      text = "(nothing to show)";
    } else {
      for (size_t i = 0; i < payload.size(); ++i) {
        if (i) text += '\n';
        text += cell(payload[i]);
      }
    }
  } else {
    text = cell(payload);
  }
  text += '\n';
  write_out(out, text);
}

void emit(const std::string& format, const std::vector<support::JsonMember>& payload,
          const Table& table, std::FILE* out) {
  if (!out) out = stdout;
  BlockWriter block(out);
  auto write = [&](std::string_view piece) { block(piece); };
  if (format == "json") {
    support::json_pretty(payload, write);
  } else if (format == "yaml") {
    // to_yaml's form: the trailing blanks and line ends go, held back until
    // it is known that nothing else follows them.
    std::string held;
    // A piece's trailing blanks wait in held until a later piece has text. With the pieces "a:
    // 1\n", "  " and "b: 2\n", the writes are "a: 1", "\n  " and "b: 2"; the last line end stays
    // in held and is dropped, and finish adds the only one.
    support::yaml_dump(payload, [&](std::string_view piece) {
      size_t keep = piece.find_last_not_of(" \n\t\r");
      if (keep == std::string_view::npos) {
        held += piece;
        return;
      }
      if (!held.empty()) write(held);
      held.clear();
      write(piece.substr(0, keep + 1));
      held.assign(piece.substr(keep + 1));
    });
  } else {
    table.write(write);
  }
  block.finish();
}

namespace {

void _note(std::string line) {
  // Standard output is flushed before the note is written, so results printed earlier also appear
  // earlier when both streams reach one terminal.
  errno = 0;
  _flushed(stdout);  // a failure is kept for output_failure; a note never throws
  line += '\n';
  _write(stderr, line);
  std::fflush(stderr);
}

}  // namespace

void note(std::string_view message) { _note(safe_text(message, true)); }

void note_own(std::string_view message) { _note(safe_line(message, true)); }

void print(std::string_view text) { write_out(stdout, text); }

void write_out(std::FILE* out, std::string_view text) {
  _write(out, text);
  if (!_flushed(out)) throw OutputFailed();
}

std::optional<std::string> output_failure() {
  // Text still in the buffer may fail only now, so a flush comes before the check.
  errno = 0;
  _flushed(stdout);
  if (!g_stdout_errno) return std::nullopt;
  std::string reason = std::strerror(g_stdout_errno);
  // Cleared once strerror has used it; a second call then returns nothing unless a new write
  // fails.
  g_stdout_errno = 0;
  return "cannot write the output: " + reason;
}

}  // namespace zarn::cli
