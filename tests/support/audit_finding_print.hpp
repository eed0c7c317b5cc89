#pragma once
/// How a failed expectation shows an audit finding.
#include <ostream>
#include <string>

#include "auditchain/checker.hpp"

namespace zarn::auditchain {

/// GoogleTest's printer for a finding: {kind, row or null, sentence}.
inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.kind << ", " << (f.id ? std::to_string(*f.id) : "null") << ", " << f.message
      << "}";
}

}  // namespace zarn::auditchain
