/*
 * Parses a command line with CLI11 and turns the outcome into a help page, an exit code or
 * nullopt, and builds the text shown for a parse failure. Both parsing entry points share one
 * wrapper and one choice of page; they differ in returning or printing it. Help pages and error
 * text read the state the parse leaves in the root app, so they must be built after it, from the
 * same object.
 */
#include "cli/usage.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/error.hpp"
#include "cli/output.hpp"

namespace zarn::cli {
namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of adjacent characters each cost one.
size_t _distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j of b. "stauts" to
  // "status" costs 1 through the swap below, where substitutions alone would cost 2.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

std::vector<std::string> _option_names(CLI::App* app, CLI::App& root) {
  std::vector<std::string> out;
  for (CLI::App* a : {app, &root}) {
    for (const CLI::Option* o : a->get_options()) {
      if (o->get_group().empty()) continue;  // hidden options are never suggested
      for (const auto& l : o->get_lnames()) out.push_back("--" + l);
    }
  }
  return out;
}

std::vector<std::string> _command_words(CLI::App* app) {
  std::vector<std::string> out;
  // The filter makes CLI11 list every defined subcommand; without one it gives just those parsed,
  // as deepest_command needs.
  for (CLI::App* s : app->get_subcommands([](CLI::App*) { return true; })) {
    out.push_back(s->get_name());
  }
  return out;
}

}  // namespace

CLI::App* deepest_command(CLI::App& root) {
  CLI::App* cur = &root;
  for (;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

std::string help_of(CLI::App* app) {
  std::string prefix;
  // The prefix holds the ancestors alone, since help() appends the command's own name: for "zarn
  // env add" it is "zarn env".
  for (CLI::App* p = app->get_parent(); p; p = p->get_parent()) {
    if (!prefix.empty()) prefix.insert(0, " ");
    prefix.insert(0, p->get_name());
  }
  return app->help(prefix);
}

std::optional<std::string> usage_line(const std::string& help) {
  size_t pos = 0;
  while (pos < help.size()) {
    size_t end = help.find('\n', pos);
    std::string line = help.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.starts_with("Usage:")) return line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::string nearest_word(const std::string& typed, const std::vector<std::string>& candidates) {
  if (typed.empty()) return "";
  std::string best;
  size_t best_d = std::string::npos;
  for (const auto& c : candidates) {
    size_t d = _distance(typed, c);
    // Strictly less, so the earlier candidate wins a tie.
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  // A slip, not another word: at most two edits, and fewer than half the word.
  size_t len = std::max(typed.size(), best.size());
  // "ad" for "add" passes (1 edit, 2 < 3), but two edits need a word of at least five bytes. An
  // exact match gives "", as there is nothing to correct.
  if (best.empty() || best_d == 0 || best_d > 2 || best_d * 2 >= len) return "";
  return best;
}

std::string usage_error_text(CLI::App& root, const CLI::ParseError& e, const std::string& usage,
                             const std::string& path) {
  std::string what = e.what();
  std::string hint;
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    CLI::App* cur = deepest_command(root);
    std::vector<std::string> words = cur->remaining(false);
    // With no words left over at this command, CLI11's own message stands.
    if (!words.empty()) {
      std::string list;
      for (const auto& w : words) list += (list.empty() ? "" : " ") + w;
      what = std::string(words.size() == 1 ? "The following argument was not expected: "
                                           : "The following arguments were not expected: ") +
             list;
      for (const auto& w : words) {
        std::string near;
        if (w.rfind("--", 0) == 0) {
          // Drops an attached value so that "--nmae=x" is compared as "--nmae". Words with a
          // single dash get no suggestion, and the first word with a close match supplies the
          // hint.
          std::string name = w.substr(0, w.find('='));
          near = nearest_word(name, _option_names(cur, root));
        } else if (w.empty() || w[0] != '-') {
          near = nearest_word(w, _command_words(cur));
        }
        if (!near.empty()) {
          hint = " — did you mean `" + near + "`?";
          break;
        }
      }
    }
  }
  return usage + "\n" + path + ": error: " + what + hint + "\nRun `" + path +
         " --help` for usage.\n";
}

namespace {

void _parse(CLI::App& root, const char* prog, const std::vector<std::string>& words) {
  // The pointers borrow from words, which must stay unchanged until parse returns.
  std::vector<const char*> cargv{prog};
  for (const auto& w : words) cargv.push_back(w.c_str());
  root.parse(static_cast<int>(cargv.size()), cargv.data());
}

std::string _help_page(CLI::App& root, bool all) {
  return all ? root.help("", CLI::AppFormatMode::All) : help_of(deepest_command(root));
}

}  // namespace

std::optional<std::string> help_request(CLI::App& root, const char* prog,
                                        const std::vector<std::string>& words) {
  try {
    _parse(root, prog, words);
  } catch (const CLI::CallForHelp&) {
    return _help_page(root, false);
  } catch (const CLI::CallForAllHelp&) {
    return _help_page(root, true);
  } catch (const CLI::ParseError&) {
  }
  return std::nullopt;
}

std::optional<int> parse_command_line(CLI::App& root, const char* prog,
                                      const std::vector<std::string>& words,
                                      const std::function<int(const CLI::ParseError&)>& on_error) {
  // Help requests derive from ParseError in CLI11, so their handlers must come first or they would
  // be reported as usage errors.
  try {
    _parse(root, prog, words);
  } catch (const CLI::CallForHelp&) {
    print(_help_page(root, false));
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp&) {
    print(_help_page(root, true));
    return EXIT_OK;
  } catch (const CLI::ParseError& e) {
    std::fflush(stdout);
    return on_error(e);
  }
  return std::nullopt;
}

}  // namespace zarn::cli
