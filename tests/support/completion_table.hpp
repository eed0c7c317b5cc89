#pragma once
/// Reading the table of command paths in the bash completion script, for tests that check
/// every command of the tree.
#include <sstream>
#include <string>
#include <vector>

namespace zarn::testing {

/// One row of the table: `    "agents list") words="--env --help …";;`.
struct CompletionRow {
  std::string path;                ///< the command words ("agents list"); never the root's ""
  std::vector<std::string> words;  ///< what it completes: subcommand words and options
  /// Whether it takes no further command word (it offers options only).
  bool leaf() const {
    for (const auto& w : words) {
      if (w[0] != '-') return false;
    }
    return true;
  }
};

/// The rows of the table in a `zarn completion bash` script, in its order.
inline std::vector<CompletionRow> completion_rows(const std::string& script) {
  std::vector<CompletionRow> out;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    size_t q1 = line.find("    \"");
    size_t q2 = line.find("\") words=\"");
    if (q1 != 0 || q2 == std::string::npos || q2 <= 5) continue;
    CompletionRow row{line.substr(5, q2 - 5), {}};
    std::string words = line.substr(q2 + 10);
    std::istringstream ws(words.substr(0, words.find('"')));
    for (std::string w; ws >> w;) row.words.push_back(w);
    out.push_back(row);
  }
  return out;
}

}  // namespace zarn::testing
