/*
 * Implements the JSON value type: building, lookup, change, comparison and conversion to ids and
 * display text. An object is two parallel vectors, keys_ sorted bytewise and without duplicates,
 * and items_ with the value for each key at the same index. The building and changing methods keep
 * that order, and the binary searches and object equality depend on it. Arrays use items_ alone.
 */
#include "auditchain/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "auditchain/canonical.hpp"
#include "auditchain/text.hpp"

namespace zarn::auditchain {
namespace {

bool _numeric(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::Bool || k == Value::Kind::Int || k == Value::Kind::BigInt ||
         k == Value::Kind::Double;
}

bool _int_equals_double(int64_t i, double d) {
  // NaN, infinities and fractions equal no integer.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The cast below is defined only within the int64 range. The upper bound is excluded because
  // 2^63 itself does not fit.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return int64_t(d) == i;
}

bool _numbers_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // A bool counts as 0 or 1, so true equals 1 and also 1.0.
  auto as_i = [](const Value& v) { return v.is_bool() ? int64_t(v.as_bool()) : v.as_int(); };
  bool ai = a.kind() == K::Bool || a.kind() == K::Int;
  bool bi = b.kind() == K::Bool || b.kind() == K::Int;
  if (ai && bi) return as_i(a) == as_i(b);
  if (a.kind() == K::BigInt && b.kind() == K::BigInt) return a.str() == b.str();
  if (a.kind() == K::Double && b.kind() == K::Double) return a.as_double() == b.as_double();
  if (ai && b.kind() == K::Double) return _int_equals_double(as_i(a), b.as_double());
  if (bi && a.kind() == K::Double) return _int_equals_double(as_i(b), a.as_double());
  if (a.kind() == K::BigInt && b.kind() == K::Double)
    return std::strtod(a.str().c_str(), nullptr) == b.as_double() &&
           std::trunc(b.as_double()) == b.as_double();
  if (b.kind() == K::BigInt && a.kind() == K::Double) return _numbers_equal(b, a);
  return false;  // a big integer never equals a 64-bit one
}

}  // namespace

// The digits are stored unchecked. Equality takes a BigInt as different from every Int, and truthy
// takes it as non-zero, so it must be used only for numbers outside the int64 range, written in
// one uniform way.
Value Value::big_int(std::string digits) {
  Value v;
  v.kind_ = Kind::BigInt;
  v.str_ = std::move(digits);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = object();
  // Goes through set, so members may come in any order and a repeated key keeps its last value.
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// keys and values must have the same length, values[i] belonging to keys[i].
Value Value::object_from(std::vector<std::string> keys, std::vector<Value> values) {
  Value v = object();
  bool sorted = true;
  // The test is strict, so equal neighbours count as unsorted and take the slower path, which
  // removes duplicates.
  for (size_t i = 1; i < keys.size() && sorted; ++i) sorted = keys[i - 1] < keys[i];
  if (sorted) {
    v.keys_ = std::move(keys);
    v.items_ = std::move(values);
    return v;
  }
  // Generalized UTF-8 compares bytewise in code point order.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  v.keys_.reserve(keys.size());
  v.items_.reserve(keys.size());
  // Keys b, a, b with values 1, 2, 3 are visited as a, b, b: a gets 2, b gets 1 and then 3
  // replaces it.
  for (size_t n = 0; n < order.size(); ++n) {
    size_t i = order[n];
    if (!v.keys_.empty() && v.keys_.back() == keys[i]) {
      v.items_.back() = std::move(values[i]);  // stable: the later one wins
    } else {
      v.keys_.push_back(std::move(keys[i]));
      v.items_.push_back(std::move(values[i]));
    }
  }
  return v;
}

// The pointer leads into items_, so it holds only until the object is changed. A null pointer
// means a missing key or a value that is no object, whereas a key stored with null gives a pointer
// to that null.
const Value* Value::get(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // A row has seven members: comparing lengths first beats a binary search of memcmp calls.
  if (keys_.size() <= 8) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      const std::string& k = keys_[i];
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0)
        return &items_[i];
    }
    return nullptr;
  }
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == keys_.end() || *it != key) return nullptr;
  return &items_[size_t(it - keys_.begin())];
}

// A missing key reads as null, so lookups can be chained without tests; use get where absent and
// null must differ.
const Value& Value::operator[](std::string_view key) const {
  const Value* v = get(key);
  return v ? *v : null_value();
}

void Value::set(std::string_view key, Value v) {
  // Any other kind of value is discarded and becomes an empty object first.
  if (kind_ != Kind::Object) *this = object();
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // Taken as an index before the insertion, which makes the iterator invalid; the same index then
  // places the value beside its key.
  size_t at = size_t(it - keys_.begin());
  if (it != keys_.end() && *it == key) {
    items_[at] = std::move(v);
    return;
  }
  keys_.insert(it, std::string(key));
  items_.insert(items_.begin() + ptrdiff_t(at), std::move(v));
}

bool Value::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == keys_.end() || *it != key) return false;
  // Worked out before the key goes, since the iterator cannot be used after the erase.
  size_t at = size_t(it - keys_.begin());
  keys_.erase(it);
  items_.erase(items_.begin() + ptrdiff_t(at));
  return true;
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i != 0;
    case Kind::BigInt:
      return true;
    case Kind::Double:
      // Both zeros are false, and NaN is true because it differs from 0.0.
      return u_.d != 0.0;
    case Kind::String:
      return !str_.empty();
    case Kind::Array:
    case Kind::Object:
      return !items_.empty();
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // Numbers are compared across kinds before the kinds must match, so 1 equals 1.0, but the string
  // "1" equals neither.
  if (_numeric(a) && _numeric(b)) return _numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::String:
      return a.str() == b.str();
    case Value::Kind::Array:
      return a.items() == b.items();
    case Value::Kind::Object:
      // Both key lists are sorted, so the order in which members were added does not matter.
      return a.keys() == b.keys() && a.items() == b.items();
    default:
      return false;
  }
}

// One shared constant that lives until the program ends, so operator[] can return a reference to
// it.
const Value& null_value() {
  static const Value v;
  return v;
}

std::optional<int64_t> to_id(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Double: {
      // The fraction is cut off toward zero: 12.9 gives 12 and -0.5 gives 0.
      double d = std::trunc(v.as_double());
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
      return int64_t(d);
    }
    case Value::Kind::String: {
      std::string_view s = v.str();
      auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      };
      while (!s.empty() && ws(s.front())) s.remove_prefix(1);
      while (!s.empty() && ws(s.back())) s.remove_suffix(1);
      bool neg = false;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
      }
      // Rejects empty text, blanks and a lone sign.
      if (s.empty()) return std::nullopt;
      // Leading zeros are still a decimal integer; only the significant digits count.
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      // Nineteen digits reach at most 9999999999999999999, which fits in uint64, so the sum below
      // cannot wrap.
      if (s.size() > 19) return std::nullopt;
      uint64_t n = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
      }
      // The negative side reaches one further: "-9223372036854775808" is accepted, and the same
      // digits without the sign are not.
      if (neg ? n > 9223372036854775808ull : n > 9223372036854775807ull) return std::nullopt;
      return neg ? int64_t(0 - n) : int64_t(n);
    }
    // Bools and big integers are no ids, and neither are null, arrays and objects.
    default:
      return std::nullopt;
  }
}

// Strings come out without quotes, so the text is for messages and cannot be parsed back: null and
// the string "?" look the same.
std::string show(const Value& v) {
  if (v.is_null()) return "?";
  if (v.is_string()) return to_utf8(v.str());
  return canonical(v);
}

}  // namespace zarn::auditchain
