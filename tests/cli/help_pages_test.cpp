// Help pages the executable carries: each must be the page the parser prints for
// the same words, and any other words must still reach the parser.
#include "cli/help_pages.hpp"

#include <gtest/gtest.h>

#include "cli/completion.hpp"
#include "cli/fields.hpp"
#include "cli/frame.hpp"
#include "cli/usage.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

std::vector<std::string> with_help(std::vector<std::string> words) {
  words.push_back("--help");
  return words;
}

TEST(HelpPages, EachCarriedPageIsTheParsersPage) {
  // This program links the pages the build wrote into zarn.
  auto paths = cli::command_paths();
  ASSERT_GT(paths.size(), 50u);
  for (const auto& path : paths) {
    auto page = cli::parsed_help_page(path);
    ASSERT_TRUE(page) << cli::join(path, " ");
    auto carried = cli::built_help_page(with_help(path));
    ASSERT_TRUE(carried) << cli::join(path, " ");
    EXPECT_EQ(*carried, *page) << cli::join(path, " ");
  }
}

TEST(HelpPages, ATreeBuiltForTheTypedWordsGivesTheWholeTreesPage) {
  // The command line builds only the commands whose words were typed with their
  // options: each page must not see the difference.
  for (const auto& path : cli::command_paths()) {
    if (path.empty()) continue;
    std::vector<std::string> words = with_help(path);
    auto tree = cli::build_parser(path[0], &words);
    EXPECT_EQ(cli::help_request(tree->root(), cli::PROG, words), cli::parsed_help_page(path))
        << cli::join(path, " ");
  }
}

TEST(HelpPages, ZarnPrintsTheCarriedPage) {
  const std::vector<std::string> paths[] = {
      {}, {"env"}, {"env", "list"}, {"agents", "list"}, {"tenant", "solutions", "show"}, {"qorv"}};
  CliEnv env;
  for (const auto& path : paths) {
    auto r = env.run(with_help(path));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, cli::built_help_page(with_help(path)).value_or("?")) << r;
    EXPECT_EQ(r.err, "") << r;
  }
}

TEST(HelpPages, OnlyCommandWordsAndThenHelpAreLookedUp) {
  const std::vector<std::string> words[] = {
      {"env", "list"},          {"env", "list", "-h"},     {"--no-color", "env", "--help"},
      {"env", "lst", "--help"}, {"env", "--help", "list"}, {"env list", "--help"},
      {"--help", "--help"},     {"env", "--", "--help"},
  };
  for (const auto& w : words) EXPECT_FALSE(cli::built_help_page(w)) << cli::join(w, " ");
}

TEST(HelpPages, OtherWordsAskingForHelpGetTheSamePageFromTheParser) {
  // None of these is a carried page's exact words: the parser answers them.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {.argv = {"--no-color", "env", "list", "--help"}, .path = {"env", "list"}},
      {.argv = {"--env", "agents", "agents", "list", "--help"}, .path = {"agents", "list"}},
      {.argv = {"env", "list", "-h"}, .path = {"env", "list"}},
      {.argv = {"help", "agents", "list"}, .path = {"agents", "list"}},
      {.argv = {"-v", "tenant", "solutions", "--help"}, .path = {"tenant", "solutions"}},
      {.argv = {"--help", "--no-color"}, .path = {}},
      {.argv = {"env", "lst", "--help"}, .path = {"env"}},  // the parser stops at the group
  };
  CliEnv env;
  for (const auto& c : cases) {
    auto r = env.run(c.argv);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, cli::parsed_help_page(c.path).value_or("?")) << cli::join(c.argv, " ");
  }
}

}  // namespace
}  // namespace zarn::testing
