#pragma once
/// The bundle report as the verifier prints it: JSON (two-space indent, sorted keys,
/// ASCII) and the aligned text report.
#include <string>
#include <string_view>

#include "auditchain/bundle.hpp"
#include "auditchain/value.hpp"

namespace zarn::auditchain {

/// The bundle report as a JSON value.
Value report_value(const BundleReport& report);
/// A value indented by two spaces, keys sorted, non-ASCII escaped (no final line end).
std::string pretty_json(const Value& v);
/// The text report, one line per item, each ending in a line end. key_used and
/// keys_given say whether an evidence key and published keys were given.
std::string report_text(const BundleReport& report, std::string_view bundle, bool key_used,
                        bool keys_given);

}  // namespace zarn::auditchain
