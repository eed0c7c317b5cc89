// What `cmake --install` puts on a machine: the binary, the completion scripts
// and zarn(1), generated from the command tree at build time.
#include <gtest/gtest.h>

#include <set>

#include "support/cli_runner.hpp"
#include "support/completion_table.hpp"

namespace zarn::testing {
namespace {

TEST(Package, InstallsBinaryCompletionAndManualPage) {
  CliEnv env;
  auto inst = env.run_program({"cmake", "--install", ZARN_BUILD_DIR, "--prefix", env.path("usr")});
  ASSERT_EQ(inst.status, 0) << inst;
  std::set<std::string> files;
  for (const auto& f : env.list("usr")) files.insert(f);
  for (const char* want :
       {"bin/zarn", "share/bash-completion/completions/zarn", "share/zsh/vendor-completions/_zarn",
        "share/man/man1/zarn.1.gz", "share/doc/zarn/README.md", "share/doc/zarn/copyright"}) {
    EXPECT_TRUE(files.count(want)) << want;
  }

  auto v = env.run_program({env.path("usr/bin/zarn"), "--version"});
  EXPECT_EQ(v.out, "zarn 2.5.0\n") << v;
  auto bash = env.run({"completion", "bash"});
  EXPECT_EQ(env.read("usr/share/bash-completion/completions/zarn"), bash.out);
  auto zsh = env.run({"completion", "zsh"});
  EXPECT_EQ(env.read("usr/share/zsh/vendor-completions/_zarn"), zsh.out);

  // The page renders without a warning and names every command, the environment
  // and the exit statuses.
  auto man = env.run_program(
      {"sh", "-c",
       "gzip -dc usr/share/man/man1/zarn.1.gz > zarn.1 && groff -man -Tutf8 -ww zarn.1"});
  ASSERT_EQ(man.status, 0) << man;
  EXPECT_EQ(man.err, "");
  std::string roff = env.read("zarn.1");
  auto rows = completion_rows(bash.out);
  ASSERT_GT(rows.size(), 50u);
  for (const auto& [p, words] : rows) {
    std::string escaped;
    for (char c : p) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(roff.find(".SS \"zarn " + escaped + "\""), std::string::npos) << p;
  }
  for (const char* text : {".SH ENVIRONMENT", ".SH EXIT STATUSES", "ZARN_HOME", "HALVORY_CLI_USER",
                           ".SH OPTIONS", "\\-\\-output"}) {
    EXPECT_NE(roff.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zarn::testing
