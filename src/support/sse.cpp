/*
 * Cuts a byte stream into lines and lines into events, keeping whatever is unfinished in members
 * so that a piece may end anywhere. feed() gathers a line in line_, line_done() splits it into
 * name and value, field() adds these to the open event, and dispatch() hands the event over at a
 * blank line. A false from the handler travels back the same way to feed(), which then refuses
 * further bytes.
 */
#include "support/sse.hpp"

#include <utility>

#include "support/http.hpp"

namespace zarn::support {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr long MAX_RETRY_MS = 24L * 3600 * 1000;  // a day; a longer ask is no ask

[[noreturn]] void _too_long(const char* what, size_t cap) {
  throw TransportError(
      "RemoteProtocolError",
      std::string("an event stream ") + what + " is longer than " + std::to_string(cap) + " bytes");
}

}  // namespace

SseReader::SseReader(Handler on_event, SseOptions options)
    : on_event_(std::move(on_event)), opt_(std::move(options)) {}

bool SseReader::feed(std::string_view bytes) {
  if (stopped_) return false;
  size_t i = 0;
  // A byte order mark may come split over several pieces; a partial one is text.
  while (at_start_ && i < bytes.size()) {
    if (bytes[i] == BOM[bom_]) {
      ++i;
      if (++bom_ == BOM.size()) at_start_ = false;
    } else {
      // The bytes matched so far were text after all: EF BB followed by "d" starts the line with
      // EF BB. i stays put, so the loop below reads the "d".
      line_.assign(BOM.substr(0, bom_));
      at_start_ = false;
    }
  }
  while (i < bytes.size()) {
    // A CR ends its line at once, without waiting for an LF that may only come in the next piece.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {  // the LF of a CRLF
        ++i;
        continue;
      }
    }
    size_t end = bytes.find_first_of("\r\n", i);
    std::string_view piece = bytes.substr(i, end == std::string_view::npos ? end : end - i);
    if (line_.size() + piece.size() > opt_.max_line) _too_long("line", opt_.max_line);
    line_.append(piece);
    if (end == std::string_view::npos) break;
    after_cr_ = bytes[end] == '\r';
    i = end + 1;
    if (!line_done()) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

void SseReader::finish() {
  // A last line without its end can only add to an event no blank line closed.
  line_.clear();
  type_.clear();
  data_.clear();
  has_type_ = has_data_ = false;
  after_cr_ = false;
}

bool SseReader::line_done() {
  std::string line = std::move(line_);
  line_.clear();
  std::string_view view = line;
  if (view.empty()) return dispatch();
  if (view.front() == ':') return true;  // a comment
  size_t colon = view.find(':');
  std::string_view name = view.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = view.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    } else if (opt_.space_after_colon) {
      return true;
    }
  } else if (opt_.space_after_colon) {
    return true;
  }
  field(name, value);
  return true;
}

void SseReader::field(std::string_view name, std::string_view value) {
  if (name == "event") {
    if (value.size() + data_.size() > opt_.max_event) _too_long("event", opt_.max_event);
    type_.assign(value);
    has_type_ = true;
  } else if (name == "data") {
    // has_data_ decides, not data_.empty(): an empty first data line still gets a separator after
    // it.
    size_t sep = has_data_ ? opt_.data_separator.size() : 0;
    if (type_.size() + data_.size() + sep + value.size() > opt_.max_event) {
      _too_long("event", opt_.max_event);
    }
    if (has_data_) data_ += opt_.data_separator;
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    // dispatch() leaves last_id_ alone, so later events carry it until another id replaces it.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    long ms = 0;
    for (char c : value) {
      ms = ms * 10 + (c - '0');
      // Checked after each digit so that ms cannot overflow: at most 86400000 enters the next
      // multiplication. A refused value leaves the earlier retry_ms_.
      if (ms > MAX_RETRY_MS) return;
    }
    retry_ms_ = ms;
  }
}

bool SseReader::dispatch() {
  bool deliver = opt_.named_only ? has_type_ : has_data_;
  SseEvent ev;
  if (deliver) {
    // Named only: the name as given, even an empty one.
    ev.type = type_.empty() && !opt_.named_only ? "message" : std::move(type_);
    ev.data = std::move(data_);
    ev.id = last_id_;
  }
  // Cleared before the handler runs, so neither a dropped block nor a handler that throws leaves
  // anything for the next event.
  type_.clear();
  data_.clear();
  has_type_ = has_data_ = false;
  return deliver ? on_event_(ev) : true;
}

}  // namespace zarn::support
