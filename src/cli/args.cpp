/*
 * Typed reads over the parsed-arguments map. The readers go through get(), which yields one shared
 * null for a missing name, so an absent option and one set to null look alike. Where a reader
 * cannot use the value's type, it returns its fallback, false or an empty list.
 */
#include "cli/args.hpp"

#include "support/json.hpp"

namespace zarn::cli {
namespace {
// get() returns a reference, so the null it gives for a missing name has to outlive the call.
const Json NULL_JSON = nullptr;
}

const Json& Args::get(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? NULL_JSON : it->second;
}

bool Args::has(const std::string& name) const { return !get(name).is_null(); }

std::string Args::str(const std::string& name, const std::string& fallback) const {
  const Json& v = get(name);
  if (v.is_null()) return fallback;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  // A list of texts reads as its first element: ["a","b"] gives "a". An empty list goes on to its
  // JSON text.
  if (v.is_array() && !v.empty() && v.front().is_string()) return v.front().get<std::string>();
  return support::json_wire(v);
}

bool Args::flag(const std::string& name) const {
  const Json& v = get(name);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

double Args::num(const std::string& name, double fallback) const {
  const Json& v = get(name);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      // Text without a leading number, or with one out of range, makes stod throw and ends at the
      // fallback.
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

long long Args::integer(const std::string& name, long long fallback) const {
  const Json& v = get(name);
  if (v.is_number_integer()) return v.get<long long>();
  // A fraction is cut toward zero: 2.9 gives 2.
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

std::vector<std::string> Args::list(const std::string& name) const {
  const Json& v = get(name);
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      out.push_back(e.is_string() ? e.get<std::string>() : support::json_wire(e));
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace zarn::cli
