// The main of the grouped test programs. Each program holds the tests of several
// files; `--test-file=NAME` runs only those defined in NAME.cpp, so each file
// still gets its own process (and its own ctest entry), as it would as a program
// of its own. A --gtest_filter given beside it narrows that set further.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// gtest's pattern form: '*' any run, '?' any one character.
bool glob_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
  while (true) {
    auto colon = patterns.find(':');
    if (glob_match(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

std::string_view stem(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string file;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--test-file=";
    if (std::strncmp(argv[i], flag.data(), flag.size()) == 0) {
      file = argv[i] + flag.size();
    } else {
      std::cerr << argv[0] << ": unknown argument " << argv[i] << "\n";
      return 2;
    }
  }
  if (file.empty()) return RUN_ALL_TESTS();

  std::string filter = GTEST_FLAG_GET(filter);
  auto minus = filter.find('-');
  std::string positive = filter.substr(0, minus);
  std::string negative = minus == std::string::npos ? "" : filter.substr(minus + 1);
  if (positive.empty()) positive = "*";

  const auto& unit = *::testing::UnitTest::GetInstance();
  std::string selected;
  bool any_in_file = false;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& test = *suite.GetTestInfo(t);
      if (stem(test.file()) != file) continue;
      any_in_file = true;
      std::string name = std::string(suite.name()) + "." + test.name();
      if (!matches_any(positive, name) || (!negative.empty() && matches_any(negative, name))) {
        continue;
      }
      if (!selected.empty()) selected += ':';
      selected += name;
    }
  }
  // A file with no tests here is a wiring mistake, not a pass.
  if (!any_in_file) {
    std::cerr << argv[0] << ": no tests from " << file << ".cpp in this program\n";
    return 1;
  }
  GTEST_FLAG_SET(filter, selected.empty() ? "-*" : selected);
  return RUN_ALL_TESTS();
}
