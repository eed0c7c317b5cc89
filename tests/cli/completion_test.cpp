// `zarn completion`: scripts generated from the command tree.
#include <gtest/gtest.h>

#include <sstream>

#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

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
  EXPECT_EQ(root.find(" -o "), std::string::npos);
  EXPECT_NE(r.out.find("    \"env add\") words=\"--help --output --url --use\";;\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    \"env list\") words=\"--env --help --output --url\";;\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    \"completion\") words=\"--help\";;\n"), std::string::npos);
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
  env.write("c.sh", script +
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
