/*
 * Turns JSON text into a Value by recursive descent over one string view and one moving offset,
 * p_. Both entry points run Parser::document, which recurses through value, object and array. A
 * syntax error is thrown as a Fail from whatever depth it occurs at, and becomes a JsonReadError
 * or a plain false at the entry point. Unfinished members wait on two per-thread stacks shared by
 * the nesting levels; each level owns the part above the base it noted on entry and must cut the
 * stack back to it before returning.
 */
#include "auditchain/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

// Integers longer than this are refused, as Python's own reader does by default.
constexpr size_t MAX_INT_DIGITS = 4300;

// Per thread, kept between parses so their capacity is reused; a parse leaves them empty
// (a failed one is cleared by the next).
std::vector<std::string>& _scratch_keys() {
  thread_local std::vector<std::string> keys;
  return keys;
}
std::vector<Value>& _scratch_values() {
  thread_local std::vector<Value> values;
  return values;
}

// Carries a pointer to a literal and an offset, so no message text is built unless parse_json
// needs one.
struct Fail {
  const char* why;
  size_t at;
};

class Parser {
 public:
  Parser(std::string_view s, const ReadOptions& o) : s_(s), o_(o) {}
  ~Parser() {
    // A big document's stacks are not kept for the rows that follow it.
    if (values_.capacity() > 4096) values_ = {};
    if (keys_.capacity() > 4096) keys_ = {};
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Value document() {
    keys_.clear();
    values_.clear();
    ws();
    Value v = value(0);
    ws();
    // Two values in one text are an error rather than a silent read of the first.
    if (p_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  // The reported offset is wherever p_ stands, so moving p_ before a check changes the position in
  // the message.
  [[noreturn]] void fail(const char* why) { throw Fail{why, p_}; }

  void ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    // p_ moves only on a match, which lets the '-' case try -Infinity and then number() from the
    // same place. What follows the word is not looked at: in "nullx" the x is refused by whoever
    // reads next.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Value value(int depth) {
    if (p_ >= s_.size()) fail("expecting value");
    char c = s_[p_];
    switch (c) {
      case '{':
        // depth counts the containers already open, so scalars add nothing. With max_depth 1, [1]
        // is read and [[1]] fails at its second bracket.
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        ++p_;
        std::string out;
        string(out);
        return Value(std::move(out));
      }
      case 'n':
        if (literal("null")) return Value();
        break;
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'N':
        if (literal("NaN")) return Value(std::nan(""));
        break;
      case 'I':
        if (literal("Infinity")) return Value(HUGE_VAL);
        break;
      case '-':
        if (literal("-Infinity")) return Value(-HUGE_VAL);
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
    }
    fail("expecting value");
  }

  // Members are gathered on stacks shared by every object of the parse and then moved into
  // vectors of their final size: one allocation each instead of one per doubling.
  Value object(int depth) {
    if (depth > o_.max_depth) fail("nesting too deep");
    ++p_;
    ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return Value::object();
    }
    // Everything below these bases belongs to enclosing containers. In {"a":1,"b":{"c":2}} the
    // inner object starts with key_base 2 but value_base 1, since b's value is pushed only once it
    // is complete.
    size_t key_base = keys_.size(), value_base = values_.size();
    while (true) {
      ws();
      if (p_ >= s_.size() || s_[p_] != '"') fail("expecting property name in double quotes");
      ++p_;
      keys_.emplace_back();
      // The reference stays valid because string() does not touch keys_. The call to value() below
      // may grow that stack, but by then the key is finished.
      string(keys_.back());
      ws();
      if (p_ >= s_.size() || s_[p_] != ':') fail("expecting ':' delimiter");
      ++p_;
      ws();
      // A nested container has cut both stacks back by the time its value is pushed, so keys and
      // values of this level stay in step.
      values_.push_back(value(depth));
      ws();
      // After a comma the loop demands another quoted key, so a trailing comma is an error.
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        break;
      }
      fail("expecting ',' delimiter");
    }
    // Moves this level's tail into a vector of exact size, then erases the moved-from entries.
    // Without the erase, the enclosing level would take them for its own members.
    auto from = [](auto& stack, size_t base) {
      auto first = stack.begin() + ptrdiff_t(base);
      std::vector<typename std::decay_t<decltype(stack)>::value_type> out(
          std::make_move_iterator(first), std::make_move_iterator(stack.end()));
      stack.erase(first, stack.end());
      return out;
    };
    std::vector<std::string> keys = from(keys_, key_base);
    // Repeated keys have not been merged here; they are handed over in the order of the text.
    return Value::object_from(std::move(keys), from(values_, value_base));
  }

  Value array(int depth) {
    if (depth > o_.max_depth) fail("nesting too deep");
    ++p_;
    ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return Value::array();
    }
    size_t base = values_.size();
    while (true) {
      ws();
      // A closing bracket right after a comma lands here and fails as a missing value, so [1,] is
      // refused.
      values_.push_back(value(depth));
      ws();
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        break;
      }
      fail("expecting ',' delimiter");
    }
    auto first = values_.begin() + ptrdiff_t(base);
    std::vector<Value> items(std::make_move_iterator(first),
                             std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    return Value::array(std::move(items));
  }

  int hex4() {
    // p_ is never past the end here, so the unsigned subtraction cannot wrap.
    if (s_.size() - p_ < 4) fail("invalid \\uXXXX escape");
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[p_ + size_t(k)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) fail("invalid \\uXXXX escape");
      v = v * 16 + d;
    }
    // Moved only after all four digits are good, so a bad escape is reported at its first digit.
    p_ += 4;
    return v;
  }

  // After the opening quote; leaves p_ after the closing one.
  void string(std::string& out) {
    while (true) {
      size_t start = p_;
      // Plain text is copied in runs, not byte by byte. The code below relies on the run stopping
      // at a quote, a control byte, a non-ASCII byte or a backslash; anything else would be taken
      // for a backslash.
      p_ = plain_run_end(s_, p_, false);
      out.append(s_.data() + start, p_ - start);
      if (p_ >= s_.size()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("invalid control character in string");
      if (c >= 0x80) {
        // Zero means no valid sequence starts here; otherwise it is the length to copy unchanged.
        size_t n = utf8_sequence(s_, p_, o_.allow_raw_surrogates);
        if (!n) fail("invalid UTF-8");
        out.append(s_.data() + p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // backslash
      if (p_ >= s_.size()) fail("unterminated string");
      char e = s_[p_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = uint32_t(hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.size() - p_ >= 6 && s_[p_] == '\\' &&
              s_[p_ + 1] == 'u') {
            size_t save = p_;
            p_ += 2;
            uint32_t lo = uint32_t(hex4());
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;  // a lone high surrogate; the next escape stands alone
            }
          }
          append_code_point(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  Value number() {
    size_t start = p_;
    bool neg = false;
    if (s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("expecting value");
    // A leading zero ends the integer part, so 012 reads as 0 and the remaining 12 is refused by
    // the caller.
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    size_t int_end = p_;
    bool is_double = false;
    // The dot is taken only with a digit after it; in "1." it is left over and fails later as
    // stray text.
    if (p_ + 1 < s_.size() && s_[p_] == '.' && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') {
      is_double = true;
      p_ += 1;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      // Looks ahead with q so that p_ stays before the e when no exponent digits follow.
      size_t q = p_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') {
        is_double = true;
        while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
        p_ = q;
      }
    }
    std::string_view text = s_.substr(start, p_ - start);
    if (!is_double) {
      int64_t i = 0;
      // Integers that fit stay exact int64 values: 9223372036854775807 does, while one more goes
      // to big_int as text. -0 has no fraction, so it becomes the integer 0.
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(i);
      // The sign does not count towards the limit.
      size_t digits = int_end - start - (neg ? 1 : 0);
      if (digits > MAX_INT_DIGITS) fail("integer too long");
      return Value::big_int(std::string(text));
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity, underflow as a (signed) zero or subnormal.
      std::string copy(text);
      // strtod needs a terminated string, which a view into the input is not.
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      fail("bad number");
    }
    return Value(d);
  }

  std::string_view s_;
  // Held by reference, which is enough because a Parser lives only within one call of the
  // functions below.
  const ReadOptions& o_;
  size_t p_ = 0;
  std::vector<std::string>& keys_ = _scratch_keys();
  std::vector<Value>& values_ = _scratch_values();
};

}  // namespace

Value parse_json(std::string_view text, const ReadOptions& options) {
  try {
    return Parser(text, options).document();
  } catch (const Fail& f) {
    throw JsonReadError(std::string(f.why) + " at offset " + std::to_string(f.at));
  }
}

bool try_parse_json(std::string_view text, Value& out, const ReadOptions& options) {
  try {
    // Assigned only after a full parse, so a failed one leaves out as it was. Exceptions other
    // than Fail, such as a failed allocation, still reach the caller.
    out = Parser(text, options).document();
    return true;
  } catch (const Fail&) {
    return false;
  }
}

}  // namespace zarn::auditchain
