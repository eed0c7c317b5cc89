/*
 * Decides which YAML 1.1 type a plain scalar's text has, and turns int, float and bool texts into
 * values. The resolver switches on the first character and passes number-like texts to matchers
 * that walk a Cursor over them. The reading functions do not call the resolver: they parse the
 * text themselves, are looser in places, and report a bad text by returning false. Integers are
 * summed in 128 bits and fall back to decimal digits, or to the text itself, when 64 bits cannot
 * hold them.
 */
#include "support/yaml_resolve.hpp"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zarn::support {
namespace {

// Hand-written matchers for PyYAML's resolver expressions: std::regex is slow
// and recurses per character, which a long scalar would turn into a crash.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  bool eat(char c) {
    // peek() also gives '\0' at the end, so without the end() test eat('\0') would match there and
    // step past the text.
    if (peek() != c || end()) return false;
    ++i;
    return true;
  }
  bool sign() { return eat('-') || eat('+'); }
  template <class Pred>
  size_t run(Pred p) {
    // The count may be zero; callers that need at least one character test the result.
    size_t n = 0;
    while (!end() && p(s[i])) ++i, ++n;
    return n;
  }
};

bool _digit(char c) { return c >= '0' && c <= '9'; }
bool _digit_(char c) { return _digit(c) || c == '_'; }

// (?::[0-5]?[0-9])+ : one or more base-60 groups.
bool _sexagesimal_groups(Cursor& c) {
  int groups = 0;
  while (c.eat(':')) {
    // The start is kept because the limit on a two-digit group lies in its first digit: ":5" and
    // ":59" pass, ":60" and ":123" do not. A failed group leaves the cursor moved, so callers must
    // drop it.
    size_t start = c.i;
    size_t n = c.run(_digit);
    if (n == 1 || (n == 2 && c.s[start] <= '5')) {
      ++groups;
      continue;
    }
    return false;
  }
  return groups > 0;
}

// (?:[eE][-+][0-9]+)? then the end of the text.
bool _exponent_end(Cursor& c) {
  if (c.eat('e') || c.eat('E')) {
    // The sign is mandatory once there is an e, so 1.5e+3 is a float while 1.5e3 stays a string.
    if (!c.sign()) return false;
    if (c.run(_digit) == 0) return false;
  }
  return c.end();
}

// Tries the patterns one by one, each on a fresh Cursor because a failed match leaves the old one
// part way through. An underscore counts as a digit here, so 0b_ matches although yaml_read_int
// returns false for it; callers still have to check that result.
bool _is_int(std::string_view s) {
  {  // [-+]?0b[0-1_]+
    Cursor c{s};
    c.sign();
    if (c.eat('0') && c.eat('b') &&
        c.run([](char ch) { return ch == '0' || ch == '1' || ch == '_'; }) && c.end())
      return true;
  }
  {  // [-+]?0x[0-9a-fA-F_]+
    Cursor c{s};
    c.sign();
    if (c.eat('0') && c.eat('x') &&
        c.run([](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) || ch == '_'; }) &&
        c.end())
      return true;
  }
  {  // [-+]?0[0-7_]+
    Cursor c{s};
    c.sign();
    if (c.eat('0') && c.run([](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; }) &&
        c.end())
      return true;
  }
  {  // [-+]?(?:0|[1-9][0-9_]*) and [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
    Cursor c{s};
    c.sign();
    // The binary, hex and octal forms were tried above, so a leading 0 is good here only when it
    // stands alone: 0 is an int, 08 is not.
    if (c.eat('0')) return c.end();
    if (c.end() || c.peek() < '1' || c.peek() > '9') return false;
    c.run(_digit_);
    if (c.end()) return true;
    return _sexagesimal_groups(c) && c.end();
  }
}

// A decimal point is required in each numeric form, which is what keeps plain integers such as 12
// out. Digits after the point are optional, so "1." is a float.
bool _is_float(std::string_view s) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    Cursor c{s};
    c.sign();
    if (_digit(c.peek())) {
      c.run(_digit_);
      if (c.eat('.')) {
        c.run(_digit_);
        if (_exponent_end(c)) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    // This form takes no sign: .5 is a float but -.5 resolves to a string, though yaml_read_float
    // would read it.
    Cursor c{s};
    if (c.eat('.') && _digit(c.peek())) {
      c.run(_digit_);
      if (_exponent_end(c)) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    Cursor c{s};
    c.sign();
    if (_digit(c.peek())) {
      c.run(_digit_);
      // The point after the groups separates the two base-60 kinds: 190:20:30 is left for _is_int,
      // 190:20:30.15 is a float.
      if (_sexagesimal_groups(c) && c.eat('.')) {
        c.run(_digit_);
        if (c.end()) return true;
      }
    }
  }
  // A sign may precede infinity but not NaN, hence the stripped copy for one and the whole text
  // for the other.
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// Checks the shape and the number of digits, not the calendar: 2024-99-99 passes.
bool _is_timestamp(std::string_view s) {
  Cursor c{s};
  auto digits = [&](size_t lo, size_t hi) {
    // Takes the whole run of digits before judging its length, so a run that is too long fails
    // instead of being split.
    size_t n = c.run(_digit);
    return n >= lo && n <= hi;
  };
  if (!digits(4, 4) || !c.eat('-')) return false;
  // Remembers where the month starts, so that the looser date-and-time form can begin again there.
  // 2024-1-2 fails on its own but is accepted in "2024-1-2 3:04:05".
  size_t mark = c.i;
  // The date alone takes exactly two-digit month and day.
  if (digits(2, 2) && c.eat('-') && digits(2, 2) && c.end()) return true;
  c.i = mark;
  if (!digits(1, 2) || !c.eat('-') || !digits(1, 2)) return false;
  // Either one T or at least one blank must part the date from the time.
  if (!(c.eat('T') || c.eat('t')) && c.run([](char ch) { return ch == ' ' || ch == '\t'; }) == 0)
    return false;
  if (!digits(1, 2) || !c.eat(':') || !digits(2, 2) || !c.eat(':') || !digits(2, 2)) return false;
  if (c.eat('.')) c.run(_digit);
  c.run([](char ch) { return ch == ' ' || ch == '\t'; });
  if (c.end()) return true;
  if (c.eat('Z')) return c.end();
  // What remains must be an offset of one or two hour digits, with optional two-digit minutes: +5,
  // -03 or +05:30.
  if (!c.sign() || !digits(1, 2)) return false;
  if (c.eat(':') && !digits(2, 2)) return false;
  return c.end();
}

std::string _strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

int _digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above each base used here, so the caller's single test against the base rejects foreign
  // characters as well as digits that are too high.
  return 99;
}

// Accumulates digits of a base into a 128-bit magnitude; `big` once it passes
// 64 bits (the caller keeps the text then).
bool _accumulate(std::string_view digits, unsigned base, unsigned __int128& mag, bool& big) {
  // A bare prefix such as 0x leaves no digits and is no number.
  if (digits.empty()) return false;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(_digit_value(c));
    if (d >= base) return false;
    // Once big is set, mag stops growing, but the loop goes on so that a bad character later in
    // the text is still found. Before that mag fits 64 bits, so one more step in base 16 cannot
    // overflow 128.
    if (!big) {
      mag = mag * base + d;
      if (mag > std::numeric_limits<uint64_t>::max()) big = true;
    }
  }
  return true;
}

// The decimal text of an integer's digits (after the sign and underscores are
// gone), in their base (0b, 0x, leading-0 octal or decimal); nullopt for base 60
// and for texts too long to convert in reasonable time.
std::optional<std::string> _decimal_text(std::string_view d, bool neg) {
  // The conversion below walks all decimal digits so far for each input digit, so its cost grows
  // with the square of the length. The limit is compared after the prefix is gone.
  constexpr size_t MAX_DIGITS = 4096;
  unsigned base = 10;
  if (d.substr(0, 2) == "0b") {
    base = 2, d.remove_prefix(2);
  } else if (d.substr(0, 2) == "0x") {
    base = 16, d.remove_prefix(2);
  } else if (d.find(':') != std::string_view::npos) {
    return std::nullopt;
  } else if (d[0] == '0') {
    base = 8;
  }
  if (d.size() > MAX_DIGITS) return std::nullopt;
  std::string out;
  if (base == 10) {
    out = std::string(d);
  } else {
    // Each new digit multiplies the number by the base and is added as the first carry. For 1f: 1
    // gives [1]; then 1 * 16 + 15 = 31 leaves 1 and carries 3, giving [1, 3], read backwards as
    // 31.
    std::vector<unsigned char> dec;  // decimal digits, least significant first
    for (char c : d) {
      unsigned carry = static_cast<unsigned>(_digit_value(c));
      for (auto& digit : dec) {
        unsigned v = digit * base + carry;
        digit = static_cast<unsigned char>(v % 10);
        carry = v / 10;
      }
      for (; carry; carry /= 10) dec.push_back(static_cast<unsigned char>(carry % 10));
    }
    for (auto it = dec.rbegin(); it != dec.rend(); ++it) out += static_cast<char>('0' + *it);
  }
  size_t nz = out.find_first_not_of('0');
  out = nz == std::string::npos ? "0" : out.substr(nz);
  return neg ? "-" + out : out;
}

// Python's float() of a decimal text, without the locale's decimal point.
bool _parse_double(const std::string& t, double& out) {
  if (t.empty()) return false;
  auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be used up, so 1.5x fails. The pointer also passes the number when it is
  // out of range, so this test can come before the error code's.
  if (res.ptr != t.data() + t.size()) return false;
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // from_chars leaves overflow and underflow to us; strtod in the C locale
  // gives inf or the nearest subnormal/zero, as Python does.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  out = strtod_l(t.c_str(), nullptr, c_locale);
  return true;
}

}  // namespace

// Text is matched exactly as given, with no trimming or case folding. The first character limits
// which patterns can apply, and what fits none of them is a string.
YamlImplicit yaml_resolve_plain(std::string_view s) {
  if (s.empty()) return YamlImplicit::Null;
  switch (s[0]) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O': {
      if (s.size() > 5) return YamlImplicit::Str;  // longer than any of the words
      // Case-exact, as PyYAML's expression: yes, Yes and YES but not yEs.
      static constexpr std::string_view words[] = {
          "yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
          "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
      for (std::string_view w : words)
        if (s == w) return YamlImplicit::Bool;
      if (s == "null" || s == "Null" || s == "NULL") return YamlImplicit::Null;
      return YamlImplicit::Str;
    }
    case '~':
      return s.size() == 1 ? YamlImplicit::Null : YamlImplicit::Str;
    case '<':
      return s == "<<" ? YamlImplicit::Merge : YamlImplicit::Str;
    case '=':
      return s.size() == 1 ? YamlImplicit::Value : YamlImplicit::Str;
    case '-':
    case '+':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // PyYAML tries float, then int, then timestamp.
      if (_is_float(s)) return YamlImplicit::Float;
      // An integer cannot start with a point, nor a timestamp with a sign, so those matchers are
      // skipped.
      if (s[0] != '.' && _is_int(s)) return YamlImplicit::Int;
      if (_digit(s[0]) && _is_timestamp(s)) return YamlImplicit::Timestamp;
      return YamlImplicit::Str;
    default:
      return YamlImplicit::Str;
  }
}

bool yaml_read_bool(std::string_view text, bool& out) {
  std::string low(text);
  // Folding the case makes this wider than the resolver, which calls yEs a string. out is left
  // alone when no word matches.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "yes" || low == "true" || low == "on") return out = true, true;
  if (low == "no" || low == "false" || low == "off") return out = false, true;
  return false;
}

bool yaml_read_int(std::string_view text, Json& out) {
  std::string v = _strip_underscores(text);
  if (v.empty()) return false;
  bool neg = v[0] == '-';
  std::string_view d(v);
  // d is a view into v, so v has to stay unchanged from here on.
  if (d[0] == '-' || d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return false;
  unsigned __int128 mag = 0;
  bool big = false;
  if (d == "0") {
    mag = 0;
  } else if (d.substr(0, 2) == "0b") {
    if (!_accumulate(d.substr(2), 2, mag, big)) return false;
  } else if (d.substr(0, 2) == "0x") {
    if (!_accumulate(d.substr(2), 16, mag, big)) return false;
  } else if (d[0] == '0') {
    // A leading 0 means octal: 017 is 15, and 08 is refused. The 0b and 0x tests must come first
    // because those texts start with 0 too.
    if (!_accumulate(d, 8, mag, big)) return false;
  } else if (d.find(':') != std::string_view::npos) {
    // Base 60: each group a decimal number.
    size_t start = 0;
    // Each step multiplies the total by 60 and adds the group: 1:30 gives 1, then 1 * 60 + 30 =
    // 90. An empty group fails, and groups above 59 are accepted here.
    while (true) {
      size_t colon = d.find(':', start);
      std::string_view part =
          d.substr(start, colon == std::string_view::npos ? d.npos : colon - start);
      unsigned __int128 group = 0;
      bool group_big = false;
      if (!_accumulate(part, 10, group, group_big)) return false;
      if (!big) {
        unsigned __int128 next = mag * 60 + group;
        if (group_big || mag > std::numeric_limits<uint64_t>::max() / 60 ||
            next > std::numeric_limits<uint64_t>::max())
          big = true;
        else
          mag = next;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    if (!_accumulate(d, 10, mag, big)) return false;
  }
  // The negative range reaches one further than the positive. A magnitude of 2^63 is assigned as
  // the minimum directly, since int64_t has no positive 2^63 to negate. A larger negative goes to
  // _decimal_text even if big is not set.
  constexpr unsigned __int128 int64_max = std::numeric_limits<int64_t>::max();
  if (!big && neg && mag <= int64_max + 1) {
    out = mag == int64_max + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(static_cast<uint64_t>(mag));
  } else if (!big && !neg && mag <= int64_max) {
    out = static_cast<int64_t>(mag);
  } else if (!big && !neg) {
    out = static_cast<uint64_t>(mag);
  } else if (auto exact = _decimal_text(d, neg)) {
    out = exact_number(*exact);  // beyond 64 bits: exact, in decimal
  } else {
    out = std::string(text);  // too long to convert, or base 60: the text as written
  }
  return true;
}

bool yaml_read_float(std::string_view text, double& out) {
  std::string v = _strip_underscores(text);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty()) return false;
  // The sign is taken off because from_chars refuses a plus, and multiplied back in at the end,
  // which also keeps -0.0 negative.
  double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return out = sign * std::numeric_limits<double>::infinity(), true;
  if (v == ".nan") return out = std::numeric_limits<double>::quiet_NaN(), true;
  if (v.find(':') != std::string::npos) {
    // Python sums the groups from the last one up, each times a power of 60.
    std::vector<double> groups;
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      std::string part = v.substr(start, colon == std::string::npos ? v.npos : colon - start);
      double g;
      if (!_parse_double(part, g)) return false;
      groups.push_back(g);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // For 1:30.5 this adds 30.5 * 1 and then 1 * 60, giving 90.5. Another order of adding could
    // round differently.
    double value = 0.0, base = 1.0;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    out = sign * value;
    return true;
  }
  // One sign is already gone; from_chars would take a second minus, and --5 would read as 5. After
  // a lone sign v is empty, v[0] is '\0', and _parse_double refuses it.
  if (v[0] == '+' || v[0] == '-') return false;
  double value;
  if (!_parse_double(v, value)) return false;
  out = sign * value;
  return true;
}

}  // namespace zarn::support
