#pragma once
/// The parsed-arguments record handed to every handler.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace zarn::cli {

struct Args;
/// A command handler: takes the arguments, returns the exit status.
using Handler = std::function<int(Args&)>;

/// Every option and positional under its name (dashes as underscores), plus
/// `command`, `<group>_command` and the handler. Values are JSON: text,
/// numbers, booleans, lists of text; an option left out without a default is
/// absent.
struct Args {
  std::map<std::string, Json> values;
  Handler fn;

  /// Present and not null.
  bool has(const std::string& name) const;
  /// Text of a value ("" when absent; numbers as their text).
  std::string str(const std::string& name, const std::string& fallback = "") const;
  /// A flag's state (false when absent).
  bool flag(const std::string& name) const;
  /// A number (fallback when absent).
  double num(const std::string& name, double fallback = 0) const;
  /// An integer (fallback when absent).
  long long integer(const std::string& name, long long fallback = 0) const;
  /// A list of texts (empty when absent; a single text gives one element).
  std::vector<std::string> list(const std::string& name) const;
  /// The value, or null.
  const Json& get(const std::string& name) const;
  void set(const std::string& name, Json value) { values[name] = std::move(value); }
  void erase(const std::string& name) { values.erase(name); }
};

}  // namespace zarn::cli
