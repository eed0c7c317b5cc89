/*
 * Walks the top-level object of a JSON answer one state at a time, while pieces arrive cut at any
 * byte, so half-read names, escapes and nesting depth stay in members between calls. Text other
 * than the ciphertext string gathers in rest_, and the string's characters go through the base64
 * decoder to the caller's sink. The walk checks only what it needs to find where members end;
 * finish() runs the full parser over rest_, which judges the nested values. Feed every piece in
 * order, then call finish() before asking for the ciphertext's kind.
 */
#include "cli/archive_answer.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstring>
#include <utility>

#include "support/http.hpp"

namespace zarn::cli {
namespace {

bool _blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Past the characters from s[i] on that a string holds as they are: up to a quote, a
// backslash or a control character (sixteen at a time where it can).
std::size_t _plain_end(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F);
  // i never exceeds s.size(), so the subtraction cannot wrap; the plain loop below takes the last
  // bytes, fewer than sixteen.
  while (s.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Unsigned: a byte is a control character when it is its own minimum with 0x1F.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first special byte: a
    // mask of 0b1000 gives i + 3.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

[[noreturn]] void _too_large(const char* what, std::size_t max) {
  throw support::TransportError(
      "ResponseTooLarge", std::string(what) + " is larger than " + std::to_string(max) + " bytes");
}

}  // namespace

// The decoder's callback holds this, so the object must stay at its address while it is fed.
ArchiveAnswer::ArchiveAnswer(std::function<void()> restart,
                             std::function<void(std::string_view)> bytes,
                             std::size_t max_ciphertext, std::size_t max_rest)
    : restart_(std::move(restart)),
      bytes_(std::move(bytes)),
      decoder_([this](std::string_view b) { bytes_(b); }),
      max_ciphertext_(max_ciphertext),
      max_rest_(max_rest) {}

void ArchiveAnswer::_not_json(const char* what) const {
  throw support::JsonError(std::string("the instance's answer is not JSON: ") + what);
}

void ArchiveAnswer::_keep(std::string_view text) {
  // Compares with the room left instead of adding sizes, which could overflow; with a bound of 100
  // and 90 bytes kept, 10 more fit and 11 throw.
  if (text.size() > max_rest_ - std::min(max_rest_, rest_.size())) {
    _too_large("the response body", max_rest_);
  }
  rest_.append(text);
}

void ArchiveAnswer::_decode(std::string_view text) {
  // Once the string has proved not to be base64, its remaining characters are skipped and not
  // counted, but reading goes on for the other members.
  if (cipher_bad_) return;
  // Four characters give three bytes, so the decoded size is known before decoding.
  cipher_chars_ += text.size();
  // Dividing first counts whole groups only: 10 characters count as 6 bytes. A piece that passes
  // the bound throws before any of it is decoded.
  if (cipher_chars_ / 4 * 3 > max_ciphertext_)
    _too_large("the archive's ciphertext", max_ciphertext_);
  if (!decoder_.feed(text)) cipher_bad_ = true;
}

// A member name is whole: a repeated `ciphertext` is told apart however its name is escaped.
void ArchiveAnswer::_key_done() {
  std::string_view inner(key_.data() + 1, key_.size() - 2);
  if (key_.find('\\') == std::string::npos) {
    is_cipher_ = inner == "ciphertext";
  } else {
    Json name;
    is_cipher_ = support::try_parse_json(key_, name) && name.is_string() &&
                 name.get_ref<const std::string&>() == "ciphertext";
  }
  _keep(key_);
  key_.clear();
}

// Decodes the ciphertext string from s[i]; gives where it stopped (past the closing quote
// when the string ended).
std::size_t ArchiveAnswer::_cipher(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (in_hex_) {
      while (i < s.size() && hex_.size() < 4) hex_ += s[i++];
      // The piece ended inside the escape: in_hex_ and the digits so far wait for the next one.
      if (hex_.size() < 4) return i;
      int v = 0;
      for (char h : hex_) {
        int d = _hex(h);
        if (d < 0) _not_json("a bad \\u escape");
        v = v * 16 + d;
      }
      in_hex_ = false;
      hex_.clear();
      // Whatever is not ASCII cannot be base64.
      char c = v < 0x80 ? static_cast<char>(v) : '\x80';
      _decode(std::string_view(&c, 1));
      continue;
    }
    if (escape_) {
      escape_ = false;
      char e = s[i++];
      static const char FROM[] = "\"\\/bfnrt";
      static const char TO[] = "\"\\/\b\f\n\r\t";
      if (e == 'u') {
        in_hex_ = true;
        continue;
      }
      const char* at = std::strchr(FROM, e);
      // strchr also matches the terminating zero, so a NUL character needs its own test or it
      // would pass as an escape.
      if (e == '\0' || at == nullptr) _not_json("a bad escape");
      _decode(std::string_view(&TO[at - FROM], 1));
      continue;
    }
    std::size_t run = i;
    i = _plain_end(s, i);
    if (i > run) _decode(s.substr(run, i - run));
    // The piece ran out inside the string; the state stays Cipher, so the next piece carries on
    // here.
    if (i == s.size()) return i;
    char c = s[i++];
    if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      state_ = State::Next;
      return i;
    } else {
      _not_json("a control character in a string");
    }
  }
  return i;
}

// Keeps a value other than the ciphertext string from s[i]: up to the "," or "}" that ends
// it at the object's own level, not taken.
std::size_t ArchiveAnswer::_other(std::string_view s, std::size_t i) {
  std::size_t start = i;
  while (i < s.size()) {
    char c = s[i];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 is not part of this value. Bracket kinds are not matched
      // here: a stray "]" is refused in state Next, and a mismatch inside the value is left to the
      // parser.
      if (depth_ == 0) break;
      --depth_;
    } else if (c == ',' && depth_ == 0) {
      break;
    }
    ++i;
  }
  _keep(s.substr(start, i - start));
  // Stopping before the end of the piece means the ending character was found. Otherwise the state
  // stays Other, and depth and string flags carry over.
  if (i < s.size()) state_ = State::Next;
  return i;
}

void ArchiveAnswer::feed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (state_) {
      case State::Start:
        if (_blank(c)) {
          ++i;
        } else if (c == '{') {
          _keep(c);
          ++i;
          state_ = State::Open;
        } else {
          state_ = State::Whole;  // not an object: read whole, as any answer is
        }
        break;
      case State::Whole:
        _keep(s.substr(i));
        return;
      case State::Open:
        if (_blank(c)) {
          ++i;
        } else if (c == '"') {
          key_ = '"';
          ++i;
          state_ = State::Key;
        } else if (c == '}' && !after_comma_) {
          // after_comma_ refuses {"a":1,} while still accepting {}.
          _keep(c);
          ++i;
          state_ = State::End;
        } else {
          _not_json("a member name was expected");
        }
        break;
      case State::Key: {
        std::size_t start = i;
        while (i < s.size()) {
          char k = s[i++];
          if (escape_) {
            escape_ = false;
          } else if (k == '\\') {
            escape_ = true;
          } else if (k == '"') {
            state_ = State::Colon;
            break;
          }
        }
        // Checked before appending, so a name that never closes cannot grow past the bound.
        if (key_.size() + (i - start) > max_rest_) _too_large("the response body", max_rest_);
        key_.append(s.substr(start, i - start));
        if (state_ == State::Colon) _key_done();
        break;
      }
      case State::Colon:
        if (_blank(c)) {
          ++i;
        } else if (c == ':') {
          _keep(c);
          ++i;
          state_ = State::Value;
        } else {
          _not_json("\":\" was expected");
        }
        break;
      case State::Value:
        if (_blank(c)) {
          ++i;
        } else if (is_cipher_ && c == '"') {
          ++i;
          // Keeps rest_ valid JSON: {"ciphertext":"QUJD","id":1} is kept as
          // {"ciphertext":null,"id":1}, while the sink receives ABC.
          _keep("null");  // the string itself goes to the sink
          restart_();
          decoder_.reset();
          // A repeated member starts afresh, so an earlier bad string or non-string value does not
          // count against this one.
          cipher_bad_ = cipher_value_ = false;
          cipher_chars_ = 0;
          kind_ = CiphertextKind::Decoded;
          state_ = State::Cipher;
        } else {
          if (is_cipher_) {
            kind_ = CiphertextKind::NotBase64;
            cipher_value_ = true;  // unless it is null: settled by finish()
          }
          depth_ = 0;
          in_string_ = escape_ = false;
          state_ = State::Other;
        }
        break;
      case State::Cipher:
        i = _cipher(s, i);
        break;
      case State::Other:
        i = _other(s, i);
        break;
      case State::Next:
        if (_blank(c)) {
          ++i;
        } else if (c == ',' || c == '}') {
          _keep(c);
          ++i;
          after_comma_ = c == ',';
          state_ = c == ',' ? State::Open : State::End;
        } else {
          _not_json("\",\" or \"}\" was expected");
        }
        break;
      case State::End:
        if (!_blank(c)) _not_json("text follows the answer");
        ++i;
        break;
    }
  }
}

Json ArchiveAnswer::finish() {
  if (state_ == State::Start) return Json::object();
  // Only Whole may end anywhere, as the parser judges its completeness; an object must have
  // reached its closing brace.
  if (state_ != State::Whole && state_ != State::End) {
    throw support::JsonError("the instance's answer is cut short");
  }
  Json answer = support::parse_json(rest_);
  // The decoder is asked to finish only when a string was the last ciphertext and no piece of it
  // was refused.
  if (kind_ == CiphertextKind::Decoded && (cipher_bad_ || !decoder_.finish())) {
    kind_ = CiphertextKind::NotBase64;
  }
  // cipher_value_ tells a null written in the answer from the null put in place of a string, which
  // must not become Absent.
  if (cipher_value_ && answer.is_object()) {
    auto it = answer.find("ciphertext");
    if (it != answer.end() && it->is_null()) kind_ = CiphertextKind::Absent;
  }
  return answer;
}

}  // namespace zarn::cli
