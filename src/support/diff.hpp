#pragma once
/// Line diffs: a Myers shortest edit script and unified-diff hunks over it.
#include <cstddef>
#include <string>
#include <vector>

namespace zarn::support {

/// One step of an edit script: keep a[a_index] (== b[b_index]), delete
/// a[a_index], or insert b[b_index].
struct Edit {
  enum Op { Keep, Delete, Insert } op;
  size_t a_index;  ///< for Keep and Delete
  size_t b_index;  ///< for Keep and Insert
};

/// An edit script turning a into b, in order; within each run of changes the
/// deletions come before the insertions. Minimal (Myers, linear space) unless
/// a sub-problem is too costly, where it falls back to replacing that part whole.
std::vector<Edit> diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b);

/// A unified diff: "--- {from}" and "+++ {to}", then hunks "@@ -l,s +l,s @@"
/// with `context` lines around each change (hunks closer than 2 × context
/// merge), lines prefixed " ", "-" or "+". No line terminators. Empty when
/// a and b are equal.
std::vector<std::string> unified_diff(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b, const std::string& from,
                                      const std::string& to, size_t context = 3);

/// Text split at line feeds, without them; "" gives no lines, a final line
/// feed adds no empty line.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace zarn::support
