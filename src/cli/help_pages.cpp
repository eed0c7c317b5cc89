#include "cli/help_pages.hpp"

#include <CLI/App.hpp>
#include <cstring>

#include "cli/completion.hpp"
#include "cli/frame.hpp"
#include "cli/usage.hpp"

namespace zarn::cli {

// The pages written into the executable at build time (see help_pages_source);
// programs that link the library without them always parse.
const BuiltHelp* built_help() __attribute__((weak));

namespace {

void _paths(CLI::App* app, std::vector<std::string>& path,
            std::vector<std::vector<std::string>>& out) {
  out.push_back(path);
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name().empty()) continue;  // an option group, no command
    path.push_back(sub->get_name());
    _paths(sub, path, out);
    path.pop_back();
  }
}

}  // namespace

std::optional<std::string_view> built_help_page(const std::vector<std::string>& words) {
  if (!built_help || words.empty() || words.back() != "--help") return std::nullopt;
  std::string key;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // Command words only: an option, or a word with a space, may mean anything.
    if (words[i].empty() || words[i][0] == '-' || words[i].find(' ') != std::string::npos)
      return std::nullopt;
    if (i > 0) key += ' ';
    key += words[i];
  }
  const BuiltHelp* h = built_help();
  for (unsigned i = 0; i < h->count; ++i) {
    const unsigned* e = h->index + 3 * size_t(i);
    if (std::strcmp(h->keys + e[0], key.c_str()) == 0) {
      return std::string_view(h->pages + e[1], e[2]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> parsed_help_page(const std::vector<std::string>& path) {
  // The command word's whole registration (the whole tree for the root): what
  // the command line builds for these words, less nothing.
  std::unique_ptr<Parser> parser = build_parser(path.empty() ? "" : path[0]);
  std::vector<std::string> words = path;
  words.push_back("--help");
  return help_request(parser->root(), PROG, words);
}

std::vector<std::vector<std::string>> command_paths() {
  std::unique_ptr<Parser> parser = build_parser();
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> out;
  _paths(&parser->root(), path, out);
  return out;
}

std::string help_pages_source(const std::vector<std::pair<std::string, std::string>>& pages) {
  std::string keys, text, index;
  for (const auto& [key, page] : pages) {
    index += "    " + std::to_string(keys.size()) + ", " + std::to_string(text.size()) + ", " +
             std::to_string(page.size()) + ",\n";
    keys += key;
    keys += '\0';
    text += page;
  }
  return "// Written at build time from the command tree: each command's help page.\n"
         "#include \"cli/help_pages.hpp\"\n"
         "namespace zarn::cli {\n"
         "namespace {\n"
         "constexpr char KEYS[] =\n" +
         cpp_literal(keys, "    ") +
         ";\n"
         "constexpr unsigned INDEX[] = {\n" +
         index +
         "};\n"
         "constexpr char PAGES[] =\n" +
         cpp_literal(text, "    ") +
         ";\n"
         "constexpr BuiltHelp HELP{KEYS, INDEX, " +
         std::to_string(pages.size()) +
         ", PAGES};\n"
         "}  // namespace\n"
         "const BuiltHelp* built_help() { return &HELP; }\n"
         "}  // namespace zarn::cli\n";
}

}  // namespace zarn::cli
