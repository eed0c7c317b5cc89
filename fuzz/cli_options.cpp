// libFuzzer target for the option parser: arbitrary argument vectors (words split at NUL
// bytes) parsed against the command tree in process, with usage errors and help texts
// built as the entry builds them; no handler runs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli/frame.hpp"
#include "cli/usage.hpp"

using namespace zarn::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  if (words.size() > 24) return 0;
  std::string word;
  for (const auto& w : words)
    if (!w.empty() && w[0] != '-') {
      word = w;
      break;
    }
  // Building the tree is most of the cost: keep one per top-level word (CLI11 clears an
  // app's parsed state when it parses again). An unknown word gets the whole tree.
  static std::map<std::string, std::unique_ptr<Parser>> parsers;
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    std::unique_ptr<Parser> whole = build_parser();
    for (CLI::App* sub : whole->root().get_subcommands({})) names.push_back(sub->get_name());
    return names;
  }();
  if (std::find(known.begin(), known.end(), word) == known.end()) word.clear();
  std::unique_ptr<Parser>& parser = parsers[word];
  if (!parser) parser = build_parser(word);
  CLI::App& root = parser->root();
  std::vector<const char*> argv{"zarn"};
  for (const auto& w : words) argv.push_back(w.c_str());
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    usage_error_text(root, e, "usage: zarn", "zarn");
    return 0;
  }
  Args args = parser->collect();
  (void)args;
  return 0;
}
