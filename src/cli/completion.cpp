// `zarn completion bash|zsh`: scripts generated from the live command tree.
#include "cli/completion.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/cli11.hpp"
#include "cli/frame.hpp"
#include "cli/help_pages.hpp"
#include "cli/registry.hpp"
#include "cli/usage.hpp"

namespace zarn::cli {

// The script written into the executable at build time (see completion_source and
// zarn-carried-source); programs that link the library without it walk the tree.
const char* built_bash_completion() __attribute__((weak));

namespace {

// Collects paths depth first, parent before children. One path vector is shared by the whole
// recursion: each name is pushed before the descent and popped after it, and `out` receives
// copies. The root adds an empty path.
void _paths(CLI::App* app, std::vector<std::string>& path,
            std::vector<std::vector<std::string>>& out) {
  out.push_back(path);
  // CLI11 returns just the subcommands that were parsed when no filter is passed; the always-true
  // filter asks for all registered ones.
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name().empty()) continue;  // an option group, no command
    path.push_back(sub->get_name());
    _paths(sub, path, out);
    path.pop_back();
  }
}

// Sorting comes first because std::unique removes only neighbouring duplicates. It also makes the
// generated script independent of registration order for options.
std::vector<std::string> _long_opts(CLI::App* app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app->get_options()) {
    for (const auto& l : o->get_lnames()) out.push_back("--" + l);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Writes one arm of the script's `case`, offering a command's subcommands followed by its long
// options, then recurses. Below path "env", a child "add" gets the arm "env add"; the root's arm
// has the empty string. These keys must match the path the script itself assembles from the typed
// words.
void _walk(CLI::App* app, const std::string& path, std::string& out) {
  std::string words;
  auto subs = app->get_subcommands([](CLI::App*) { return true; });
  for (CLI::App* s : subs) words += (words.empty() ? "" : " ") + s->get_name();
  for (const auto& o : _long_opts(app)) words += (words.empty() ? "" : " ") + o;
  out += "    \"" + path + "\") words=\"" + words + "\";;\n";
  for (CLI::App* s : subs) _walk(s, path.empty() ? s->get_name() : path + " " + s->get_name(), out);
}

/// The bash completion script for the command tree.
std::string _bash_completion(CLI::App& root) {
  // At completion time the script joins the words before the cursor that do not start with a dash,
  // then strips the leading space. With the cursor on the last word of `zarn env add --u`, the
  // path is "env add", and compgen filters that arm's words by "--u".
  std::string out =
      "# bash completion for zarn\n"
      "_zarn() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\"\n"
      "  local i; for ((i=1; i<COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in -*) ;; *) path=\"$path ${COMP_WORDS[i]}\";; esac\n"
      "  done\n"
      "  path=${path# }\n"
      "  local words=\"\"\n"
      "  case \"$path\" in\n";
  _walk(&root, "", out);
  out +=
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _zarn zarn";
  return out;
}

/// What the zsh script puts before the bash one: bash completion through bashcompinit.
std::string _zsh_prefix() { return "#compdef zarn\nautoload -U +X bashcompinit && bashcompinit\n"; }

}  // namespace

std::string bash_completion_from_tree() { return _bash_completion(build_parser()->root()); }

std::string bash_completion() {
  // The function is declared weak, so its address is null when no definition was linked in. This
  // test must come before the call.
  if (built_bash_completion) return built_bash_completion();
  return bash_completion_from_tree();
}

// Each newline closes the current quoted piece and opens another, and the compiler joins adjacent
// pieces into one string. Text ending in a newline therefore finishes with an empty piece, and
// empty text still gives a valid "" literal.
std::string cpp_literal(std::string_view text, std::string_view indent) {
  std::string out;
  std::string line = std::string(indent) + "\"";
  for (char c : text) {
    if (c == '\n') {
      out += line + "\\n\"\n";
      // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
      // escaped, whereas UTF-8 text is meant to pass through unchanged.
      line = std::string(indent) + "\"";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      // Always three octal digits, so a digit that follows in the text cannot be absorbed into the
      // escape. A tab becomes \011 and a zero byte \000.
      std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(c));
      line += esc;
    } else {
      if (c == '\\' || c == '"') line += '\\';
      line += c;
    }
  }
  return out + line + "\"";
}

// The generated definition must keep the namespace, name and signature of the weak declaration
// above, or bash_completion would go on walking the tree.
std::string completion_source(const std::string& script) {
  return "// Written at build time from the command tree: the script `zarn completion` prints.\n"
         "namespace zarn::cli {\n"
         "const char* built_bash_completion() {\n"
         "  return\n" +
         cpp_literal(script, "      ") + ";\n}\n}  // namespace zarn::cli\n";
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

// Packs the pages into two long strings and an index of three numbers per page: key offset, page
// offset, page length. Keys end in a zero byte, while pages run together and need their length.
// For pages "" of 10 bytes and "env" of 20, the index holds 0, 0, 10 and then 1, 10, 20.
std::string help_pages_source(const std::vector<std::pair<std::string, std::string>>& pages) {
  std::string keys, text, index;
  for (const auto& [key, page] : pages) {
    // Offsets are taken before the key and page are appended, so they point at the start of each.
    // They count unescaped bytes, which are the positions in the compiled arrays.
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

void register_completion(Parser& p) {
  CLI::App* c = p.top(
      "completion",
      [](Args& args) {
        std::string bash = bash_completion();
        std::string shell = args.str("shell");
        // Zsh gets the same bash script behind a prefix that loads bashcompinit. The script ends
        // without a newline, so one is added here.
        print((shell == "zsh" ? _zsh_prefix() + bash : bash) + "\n");
        return EXIT_OK;
      },
      "print a shell completion script",
      "eval \"$(zarn completion zsh)\" in ~/.zshrc, or source <(zarn completion bash).",
      OptionSet::None);
  Parser::choices(p.positional(c, "shell", "the shell: bash or zsh"), {"bash", "zsh"});
}

}  // namespace zarn::cli
