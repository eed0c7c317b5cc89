// `zarn completion`: scripts generated from the command tree.
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

// Runs the completion command and checks the generated script in two ways: as text, line by line,
// and as a program that bash really executes. The text checks lean on fixed line positions, so a
// line added to or removed from the script's preamble or tail shifts the indexes used here. Other
// tests compare the output with a fresh walk of the command tree, with its zsh wrapping, and with
// the exit status for bad arguments. Splitting with getline drops the final newline, so the last
// element is the last real line and not an empty string.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Completion, BashScriptShape) {
  CliEnv env;
  auto r = env.run({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r;
  auto lines = lines_of(r.out);
  // Stops the test before the fixed indexes below, such as lines[9], could read past the end.
  ASSERT_GT(lines.size(), 14u);
  EXPECT_EQ(lines[0], "# bash completion for zarn");
  EXPECT_EQ(lines[8], "  case \"$path\" in");
  EXPECT_EQ(lines.back(), "complete -F _zarn zarn");
  EXPECT_EQ(lines[lines.size() - 2], "}");
  EXPECT_EQ(lines[lines.size() - 3], "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))");
  // The root line: commands in order, then the nine root options (hidden --token included).
  const std::string& root = lines[9];
  EXPECT_EQ(root.rfind("    \"\") words=\"", 0), 0u) << root;
  EXPECT_NE(root.find("--env --help --no-color --output --timeout --token --url --verbose "
                      "--version\";;"),
            std::string::npos)
      << root;
  EXPECT_EQ(root,
            "    \"\") words=\"auth login logout whoami env agents tickets triggers providers "
            "models guardrails secrets policies audit budgets tenant connectors kb recall archive "
            "status doctor apply export run try chat sessions version completion qorv --env "
            "--help --no-color --output --timeout --token --url --verbose --version\";;");
  // Each node once, depth first: the nested group sits before its children,
  // which come before the group's next word.
  std::vector<std::string> paths;
  // Case entries start at index 9, the root line. The bound leaves out the last four lines, which
  // close the script and would fail the prefix check.
  for (size_t i = 9; i + 4 < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.rfind("    \"", 0), 0u) << l;
    // Takes the text between the quotes: `    "env add") words=...` gives `env add`, and the root
    // line gives an empty path.
    paths.push_back(l.substr(5, l.find('"', 5) - 5));
  }
  for (size_t i = 0; i < paths.size(); ++i)
    for (size_t j = i + 1; j < paths.size(); ++j) EXPECT_NE(paths[i], paths[j]);
  // A path that is not found yields paths.size(), which is greater than any real position.
  auto at = [&](const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) - paths.begin();
  };
  EXPECT_LT(at("tenant"), at("tenant solutions"));
  EXPECT_LT(at("tenant solutions"), at("tenant solutions show"));
  EXPECT_LT(at("tenant solutions infer"), at("tenant adopt-legacy"));
  // Without this check a missing `tenant adopt-legacy` would still satisfy the comparison above,
  // as its position would be paths.size().
  EXPECT_LT(at("tenant adopt-legacy"), static_cast<long>(paths.size()));
  EXPECT_NE(r.out.find("    \"env add\") words=\"--help --output --url --use\";;\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    \"env list\") words=\"--env --help --output --url\";;\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    \"completion\") words=\"--help\";;\n"), std::string::npos);
}

TEST(Completion, TheScriptZarnCarriesIsTheWalkOfItsTree) {
  // The executable prints the script the build wrote into it: it must be what walking
  // this build's command tree gives, escapes and all.
  CliEnv env;
  auto r = env.run({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r;
  // The tree walk returns the script without its last newline, which the command adds when
  // printing.
  EXPECT_EQ(r.out, zarn::cli::bash_completion_from_tree() + "\n");
}

TEST(Completion, ZshWrapsTheBashScript) {
  CliEnv env;
  auto bash = env.run({"completion", "bash"});
  auto zsh = env.run({"completion", "zsh"});
  ASSERT_EQ(zsh.status, 0);
  EXPECT_EQ(zsh.out, "#compdef zarn\nautoload -U +X bashcompinit && bashcompinit\n" + bash.out);
}

TEST(Completion, TheScriptCompletesInBash) {
  CliEnv env;
  auto script = env.run({"completion", "bash"}).out;
  // Sets by hand the variables bash fills during completion, then calls the function directly.
  // COMP_CWORD=2 points at `a`, which must complete to `add` alone; the brackets in the second
  // call make an empty result visible.
  env.write("c.sh",
            script +
                "COMP_WORDS=(zarn env a); COMP_CWORD=2; _zarn; echo \"${COMPREPLY[@]}\"\n"
                "COMP_WORDS=(zarn -o json en); COMP_CWORD=3; _zarn; echo \"[${COMPREPLY[@]}]\"\n");
  auto r = env.run_program({"bash", env.path("c.sh")});
  EXPECT_EQ(r.out, "add\n[]\n") << r;
}

TEST(Completion, UnknownOrMissingShellIsAUsageError) {
  CliEnv env;
  EXPECT_EQ(env.run({"completion", "fish"}).status, 2);
  EXPECT_EQ(env.run({"completion"}).status, 2);
}

}  // namespace
}  // namespace zarn::testing
