#pragma once
/// The audit chain's JSON value: exactly what the canonical form distinguishes.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::auditchain {

/// A JSON value. Integers are exact (beyond 64 bits as decimal text), doubles stay apart
/// from integers, strings are code points held as generalized UTF-8 (so an unpaired
/// surrogate survives), objects keep unique keys sorted by code point.
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, BigInt, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Value(int v) : Value(int64_t(v)) {}
  Value(long v) : kind_(Kind::Int) { u_.i = int64_t(v); }
  Value(long long v) : kind_(Kind::Int) { u_.i = int64_t(v); }
  Value(unsigned v) : Value(int64_t(v)) {}
  Value(unsigned long v) : Value(int64_t(v)) {}
  Value(double d) : kind_(Kind::Double) { u_.d = d; }
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}
  Value(const char* s) : kind_(Kind::String), str_(s) {}

  /// An integer beyond 64 bits from its decimal text ("-" and digits, no leading zeros).
  static Value big_int(std::string digits);
  static Value array(std::vector<Value> items = {});
  static Value object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
  }
  /// An object from key/value pairs (a repeated key keeps its last value).
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_double() const { return kind_ == Kind::Double; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return u_.b; }
  int64_t as_int() const { return u_.i; }
  double as_double() const { return u_.d; }
  /// The text of a string, or the decimal digits of a big integer.
  const std::string& str() const { return str_; }

  /// Array items, or an object's values (in key order).
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  void push_back(Value v) { items_.push_back(std::move(v)); }
  size_t size() const { return items_.size(); }

  /// Object keys, sorted by code point.
  const std::vector<std::string>& keys() const { return keys_; }
  /// The member of that key, or nullptr (also for a value that is not an object).
  const Value* get(std::string_view key) const;
  /// The member, or null when absent or not an object.
  const Value& operator[](std::string_view key) const;
  /// Sets a member (inserting in key order, replacing an existing one).
  void set(std::string_view key, Value v);
  /// Removes a member; true when it was there.
  bool erase(std::string_view key);

  /// Python's truth: false for null, false, zero, and empty text, list and object.
  bool truthy() const;

  /// Builds an object from parallel key/value vectors in any order; a repeated key keeps
  /// its last value. For the reader.
  static Value object_from(std::vector<std::string> keys, std::vector<Value> values);

 private:
  Kind kind_ = Kind::Null;
  union {
    bool b;
    int64_t i;
    double d;
  } u_{};
  std::string str_;
  std::vector<std::string> keys_;
  std::vector<Value> items_;
};

/// Equality as the checker compares stated values: numbers compare by value across
/// integers, doubles and booleans; other values by kind and content.
bool operator==(const Value& a, const Value& b);
inline bool operator!=(const Value& a, const Value& b) { return !(a == b); }

/// The null value, for references to absent members.
const Value& null_value();

/// The value as an id: an integer in 64 bits, a finite double cut toward zero, or a text
/// holding a decimal integer (sign and surrounding whitespace allowed). Booleans and other
/// values are not ids.
std::optional<int64_t> to_id(const Value& v);

/// For messages: a text as it is (an unpaired surrogate shown as U+FFFD), null as "?",
/// any other value in canonical form.
std::string show(const Value& v);

}  // namespace zarn::auditchain
