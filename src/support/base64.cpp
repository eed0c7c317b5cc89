/*
 * Turns bytes into base64 text and back, in one call for whole strings and piece by piece for a
 * stream. The whole-text functions pick an alphabet and a padding rule and share one encoder and
 * one decoder. Base64Decoder keeps the unfinished group, the output buffer and its verdict between
 * feed calls, so a text may be cut at any character. Its caller feeds the pieces, then calls
 * finish, which hands over the last bytes and gives the final answer; reset makes it ready for
 * another text.
 */
#include "support/base64.hpp"

#include <cstring>
#include <utility>

namespace zarn::support {
namespace {

const char* STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make a 24-bit number that is cut into four 6-bit indexes, high bits first: "Man" is
// 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
std::string _encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    // The absent bytes count as zero bits: before padding, "M" gives "TQ" and "Ma" gives "TWE".
    unsigned v = (unsigned char)in[i] << 16;
    if (rest == 2) v |= (unsigned char)in[i + 1] << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

constexpr int _value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded data; with strict, rejects non-zero trailing bits (non-canonical text).
std::optional<std::string> _decode(std::string_view in, bool url, bool strict) {
  // One left-over character holds 6 bits, too few for a byte, so no whole number of bytes encodes
  // to this length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = _value(c, url);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, since at most 12 are still wanted: bits is 0, 2, 4 or 6
    // before each character.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "TR" leaves the four bits 0001 and is refused; "TQ" leaves 0000 and gives "M".
  if (strict && bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return _encode(bytes, STD, true); }
std::string base64url_encode(std::string_view bytes) { return _encode(bytes, URL, false); }

// At most two "=" are taken off; a further one, or one inside the text, fails in _value. Empty
// text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return _decode(text.substr(0, text.size() - pad), false, true);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Padding is looked for only at a multiple of four; at other lengths an "=" stays in and makes
  // the decoding fail.
  if (text.size() % 4 == 0) {
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  return _decode(text, true, false);
}

namespace {

// Large enough that a buffered writer takes each piece straight out, uncopied.
constexpr std::size_t DECODE_BUFFER = std::size_t{1} << 18;
// Room past DECODE_BUFFER: the most one step of the decoding loop writes before flushing.
constexpr std::size_t DECODE_SLACK = 8;

// Bytes outside the alphabet hold -1, which lets feed test several lookups with a single sign
// check.
struct Table {
  int v[256]{};
  constexpr Table() {
    for (int c = 0; c < 256; ++c) v[c] = _value(static_cast<char>(c), false);
  }
};
// Built by the compiler: no start-up pays for it.
constexpr Table TABLE;

}  // namespace

Base64Decoder::Base64Decoder(Sink sink) : sink_(std::move(sink)) {
  out_.resize(DECODE_BUFFER + DECODE_SLACK);
}

// quad_ may keep old values, as each place is written again before it is read.
void Base64Decoder::reset() {
  len_ = 0;
  have_ = pad_ = 0;
  done_ = bad_ = false;
  decoded_ = 0;
}

// The view given to sink points into out_, which the next groups overwrite, so sink must use or
// copy the bytes before it returns.
void Base64Decoder::_flush() {
  if (len_ == 0) return;
  std::string_view bytes(out_.data(), len_);
  decoded_ += bytes.size();
  sink_(bytes);
  len_ = 0;
}

bool Base64Decoder::feed(std::string_view text) {
  if (bad_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (done_) return !(bad_ = true);  // nothing may follow the padded group
    // Whole groups straight from the text: the common case.
    if (have_ == 0 && pad_ == 0) {
      char* o = out_.data();
      // Two groups at a time, written in place.
      while (end - p >= 8) {
        int a = TABLE.v[p[0]], b = TABLE.v[p[1]], c = TABLE.v[p[2]], d = TABLE.v[p[3]];
        int e = TABLE.v[p[4]], f = TABLE.v[p[5]], g = TABLE.v[p[6]], h = TABLE.v[p[7]];
        // A -1 among them makes the OR negative. p has not moved, so the code below looks at the
        // same characters again.
        if ((a | b | c | d | e | f | g | h) < 0) break;
        unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                     static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
        unsigned w = static_cast<unsigned>(e) << 18 | static_cast<unsigned>(f) << 12 |
                     static_cast<unsigned>(g) << 6 | static_cast<unsigned>(h);
        o[len_] = static_cast<char>(v >> 16);
        o[len_ + 1] = static_cast<char>(v >> 8);
        o[len_ + 2] = static_cast<char>(v);
        o[len_ + 3] = static_cast<char>(w >> 16);
        o[len_ + 4] = static_cast<char>(w >> 8);
        o[len_ + 5] = static_cast<char>(w);
        len_ += 6;
        p += 8;
        // len_ is below DECODE_BUFFER when a step starts, so its six bytes stay inside the slack.
        if (len_ >= DECODE_BUFFER) _flush();
      }
      while (end - p >= 4) {
        int a = TABLE.v[p[0]], b = TABLE.v[p[1]], c = TABLE.v[p[2]], d = TABLE.v[p[3]];
        if ((a | b | c | d) < 0) break;
        unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                     static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
        o[len_] = static_cast<char>(v >> 16);
        o[len_ + 1] = static_cast<char>(v >> 8);
        o[len_ + 2] = static_cast<char>(v);
        len_ += 3;
        p += 4;
        if (len_ >= DECODE_BUFFER) _flush();
      }
      if (p == end) break;
    }
    unsigned char ch = *p++;
    if (ch == '=') {
      // Padding fills the third and fourth places, or the fourth alone.
      if (have_ < 2) return !(bad_ = true);
      ++pad_;
      ++have_;
    } else {
      int v = TABLE.v[ch];
      // Refuses a character outside the alphabet, and data after padding within a group, as in
      // "TQ=A".
      if (v < 0 || pad_ > 0) return !(bad_ = true);
      quad_[have_++] = static_cast<unsigned>(v);
    }
    if (have_ < 4) continue;
    // Places taken by "=" were not written in quad_ and may hold an earlier group's values, so
    // they count as zero.
    unsigned v = quad_[0] << 18 | quad_[1] << 12 | (pad_ < 2 ? quad_[2] << 6 : 0) |
                 (pad_ < 1 ? quad_[3] : 0);
    // Bits past the last whole byte must be zero, as in the whole-text reader.
    if ((pad_ == 2 && (quad_[1] & 15) != 0) || (pad_ == 1 && (quad_[2] & 3) != 0)) {
      return !(bad_ = true);
    }
    char three[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    auto n = static_cast<std::size_t>(3 - pad_);
    std::memcpy(out_.data() + len_, three, n);
    len_ += n;
    have_ = 0;
    if (pad_ > 0) done_ = true;
    if (len_ >= DECODE_BUFFER) _flush();
  }
  return true;
}

bool Base64Decoder::finish() {
  // have_ above zero means a group cut short. Bytes still buffered are dropped, but those already
  // given to sink cannot be called back.
  if (bad_ || have_ != 0) {
    bad_ = true;
    len_ = 0;
    return false;
  }
  _flush();
  return true;
}

}  // namespace zarn::support
