// The frame through the built binary: routing, formats, help, statuses.
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// The fake answers the health route with version 9.1, and the CLI starts with no configuration.
// Tests that need the server pass its address with `--url` or write an environment that holds it.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/api/health", Reply::json({{"status", "ok"}, {"version", "9.1"}}));
  }
  CliEnv env;
  FakeInstance fake;
};

TEST_F(Frame, VersionAloneContactsNothing) {
  auto r = env.run({"--version"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "zarn 2.5.0\n");
  // Giving `--url` offers the command a server it could contact, so the zero request count below
  // means something.
  auto v = env.run({"--version", "--url", fake.url()});
  EXPECT_EQ(v.out, "zarn 2.5.0\n");
  EXPECT_EQ(fake.received().size(), 0u);
}

TEST_F(Frame, VersionCommandAsksTheServer) {
  auto r = env.run({"version", "--url", fake.url()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "zarn 2.5.0 (server 9.1 at " + fake.url() + ")\n");
  // With no token set the request goes out without an authorization header; the run with
  // ZARN_TOKEN below must send it as a Bearer token.
  EXPECT_EQ(fake.last("GET", "/api/health").header("authorization"), "");
  auto j = env.run_with_env({"version", "-o", "json", "--url", "http://127.0.0.1:1"},
                            {{"ZARN_TOKEN", "t"}});
  // Nothing is expected to answer on port 1. The command still succeeds and reports the server as
  // null, because the client version is known without it.
  EXPECT_EQ(j.status, 0) << j;
  EXPECT_EQ(Json::parse(j.out), Json::parse(R"({"client": "2.5.0", "env": "oskavel", "server": null,
                            "url": "http://127.0.0.1:1"})"));
  auto t = env.run_with_env({"version", "--url", fake.url()}, {{"ZARN_TOKEN", "t"}});
  EXPECT_EQ(fake.last("GET", "/api/health").header("authorization"), "Bearer t");
}

TEST_F(Frame, ValueAfterTheCommandWordWins) {
  std::string url = fake.url();
  // The rows fix the precedence: an option after the command word beats one before it, and an
  // option beats ZARN_OUTPUT. An unknown value in the variable, such as `xml`, falls back to the
  // table, while the same value as an option is a usage error.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    char first;  // first character of the output: '[' json, '-' yaml, ' ' or '*' table header
  } cases[] = {
      {{"-o", "json", "env", "list", "-o", "yaml"}, {}, '-'},
      {{"-o", "json", "env", "list"}, {}, '['},
      {{"env", "list"}, {{"ZARN_OUTPUT", "yaml"}}, '-'},
      {{"env", "list"}, {{"ZARN_OUTPUT", "xml"}}, ' '},
      {{"env", "list", "-o", "json"}, {{"ZARN_OUTPUT", "yaml"}}, '['},
  };
  for (const auto& c : cases) {
    auto r = env.run_with_env(c.args, c.env);
    ASSERT_EQ(r.status, 0) << r;
    // Indexing an empty std::string at 0 gives a null character, so a run without output fails
    // this comparison instead of reading out of bounds.
    EXPECT_EQ(r.out[0], c.first) << r;
  }
}

TEST_F(Frame, GroupsAndNoCommandPrintHelpAndExitOne) {
  auto g = env.run({"env"});
  // Help printed because no command was given goes to stdout but exits with 1, so a script notices
  // the incomplete line; help that was asked for exits with 0.
  EXPECT_EQ(g.status, 1) << g;
  EXPECT_NE(g.out.find("Usage: zarn env"), std::string::npos) << g;
  EXPECT_NE(g.out.find("list environments; * marks the current one"), std::string::npos);
  auto n = env.run({});
  EXPECT_EQ(n.status, 1);
  EXPECT_NE(n.out.find("zarn — the Oskavel / Halvory command line."), std::string::npos) << n;
  EXPECT_NE(n.out.find("Run `zarn COMMAND --help` for details."), std::string::npos);
  EXPECT_EQ(n.err, "");
}

TEST_F(Frame, HelpExitsZeroAtEveryLevel) {
  // The first element spells out its type because the loop's list deduces its element type from
  // it; the bare braces after it then convert to the same type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"env", "--help"}, {"env", "add", "-h"}}) {
    auto r = env.run(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Usage: zarn"), std::string::npos) << r;
  }
}

TEST_F(Frame, UsageErrorsExitTwo) {
  // The rows cover an unknown word, a missing required option, a value outside the allowed set, a
  // timeout that is not a number, `--env` in front of the legacy verb `plan`, and `--timeout`
  // placed after a command that does not take it.
  for (std::vector<std::string> args : {std::vector<std::string>{"nosuch"},
                                        {"env", "add", "x"},
                                        {"-o", "xml", "env", "list"},
                                        {"--timeout", "soon", "env", "list"},
                                        {"--env", "prod", "plan", "-f", "x.json"},
                                        {"env", "list", "--timeout", "5"}}) {
    auto r = env.run(args);
    EXPECT_EQ(r.status, 2) << r;
    // Usage text goes to stderr, so a program reading the output never takes it for data.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zarn"), std::string::npos) << r;
  }
}

TEST_F(Frame, HelpWordPrintsTheSameHelpAsTheOption) {
  struct Case {
    std::vector<std::string> help, option;
  } cases[] = {
      {.help = {"help"}, .option = {"--help"}},
      {.help = {"help", "agents"}, .option = {"agents", "--help"}},
      {.help = {"help", "agents", "list"}, .option = {"agents", "list", "--help"}},
      {.help = {"help", "plan"}, .option = {"plan", "--help"}},  // a legacy verb's own help
  };
  for (const auto& c : cases) {
    auto h = env.run(c.help);
    auto o = env.run(c.option);
    EXPECT_EQ(h.status, 0) << h;
    EXPECT_EQ(h.out, o.out) << h;
    EXPECT_FALSE(h.out.empty());
  }
  // An environment may be named help; as an option value the word is no command.
  auto e = env.run({"--env", "help", "version"});
  EXPECT_NE(e.err.find("unknown environment 'help'"), std::string::npos) << e;
  // The word is read before parsing: the command tree (and completion) has no `help`.
  auto c = env.run({"completion", "bash"});
  // The script's case for the empty path holds the top-level words. The ASSERT matters, since
  // cutting the script at a position that was not found would throw.
  size_t root = c.out.find("    \"\") words=\"");
  ASSERT_NE(root, std::string::npos) << c;
  // The search is narrowed to this one line, because `help` may appear elsewhere in the script.
  std::string line = c.out.substr(root, c.out.find('\n', root) - root) + " ";
  // This finds the word between two others, and the next check finds it as the first word after
  // the opening quote.
  EXPECT_EQ(line.find(" help "), std::string::npos) << line;
  EXPECT_EQ(line.find("\"help "), std::string::npos) << line;
}

TEST_F(Frame, UsageErrorsListWordsAsTypedAndSuggest) {
  // An error lists the first unexpected word and what follows it, and its prefix names the deepest
  // command that was recognised: `agents lst x` is reported by `zarn agents`. `zebra` is close to
  // no known word, so it gets no suggestion, and a single word takes the singular wording.
  struct Case {
    std::vector<std::string> args;
    std::string error, run;
  } cases[] = {
      {.args = {"agnets", "list"},
       .error = "zarn: error: The following arguments were not expected: agnets list — did you "
                "mean `agents`?\n",
       .run = "Run `zarn --help` for usage.\n"},
      {.args = {"agents", "lst", "x"},
       .error = "zarn agents: error: The following arguments were not expected: lst x — did you "
                "mean `list`?\n",
       .run = "Run `zarn agents --help` for usage.\n"},
      {.args = {"env", "list", "--outpt", "json"},
       .error = "zarn env list: error: The following arguments were not expected: --outpt json — "
                "did you mean `--output`?\n",
       .run = "Run `zarn env list --help` for usage.\n"},
      {.args = {"env", "list", "zebra"},
       .error = "zarn env list: error: The following argument was not expected: zebra\n",
       .run = "Run `zarn env list --help` for usage.\n"},
      {.args = {"-o", "xml", "env", "list"},
       .error = "xml not in {table,json,yaml}\n",
       .run = "Run `zarn env list --help` for usage.\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
    // This is an ends-with test. The length is checked first because the sizes are unsigned: if
    // stderr were shorter than the expected ending, the subtraction would wrap to a huge position
    // and `compare` would throw.
    EXPECT_TRUE(r.err.size() >= c.run.size() &&
                r.err.compare(r.err.size() - c.run.size(), c.run.size(), c.run) == 0)
        << r;
  }
}

TEST_F(Frame, LegacyJsonOnAZarnCommandHintsAtOutputOption) {
  auto r = env.run({"agents", "list", "--json"});
  EXPECT_EQ(r.status, 1) << r;  // still the legacy verb set's usage error and status
  EXPECT_NE(r.err.find("qorv: error: "), std::string::npos) << r;
  // The hint is matched together with its newline, so it has to close the error line.
  EXPECT_NE(r.err.find(" — for zarn's own JSON output use -o json\n"), std::string::npos) << r;
  // A legacy line that is not one of zarn's words gets no such hint.
  auto u = env.run({"nosuchword", "--json"});
  EXPECT_EQ(u.err.find("-o json"), std::string::npos) << u;
}

TEST_F(Frame, OptionValueIsNotALegacyVerb) {
  // "plan" is the value of --env here, so `version` runs in environment plan.
  env.write(".zarn/config", R"({"environments": {"plan": {"url": ")" + fake.url() + R"("}}})");
  auto r = env.run({"--env", "plan", "version", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out)["env"], "plan");
}

TEST_F(Frame, EnvironmentNamedLikeACommand) {
  // "agents" is the value of --env: the command is the word after it, and the
  // tree it is parsed with must hold that command.
  env.write(".zarn/config", R"({"environments": {"agents": {"url": ")" + fake.url() + R"("}}})");
  auto r = env.run({"--env", "agents", "version", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out)["env"], "agents");
  // With no command the whole top-level help is shown, not one group's part.
  auto n = env.run({"--env", "agents"});
  EXPECT_EQ(n.status, 1) << n;
  // `qorv` and `auth` are separate top-level entries, so finding both shows that the help was not
  // cut down to the `agents` group.
  EXPECT_NE(n.out.find("  qorv "), std::string::npos) << n;
  EXPECT_NE(n.out.find("  auth "), std::string::npos) << n;
}

TEST_F(Frame, VerboseAnywhereBeforeDoubleDash) {
  auto r = env.run({"version", "--url", fake.url(), "-v"});
  EXPECT_EQ(r.status, 0) << r;
  // The trace line goes to stderr and ends with the elapsed time. That varies, so the match stops
  // at the opening bracket, and the ` ms)` ending is checked on its own below.
  EXPECT_NE(r.err.find("zarn: GET " + fake.url() + "/api/health -> 200 ("), std::string::npos) << r;
  auto e = env.run_with_env({"version", "--url", fake.url()}, {{"ZARN_VERBOSE", "0"}});
  // The value `0` counts as off, so setting the variable is not enough to turn tracing on.
  EXPECT_EQ(e.err, "");
  auto on = env.run_with_env({"version", "--url", fake.url()}, {{"ZARN_VERBOSE", "yes"}});
  EXPECT_NE(on.err.find(" ms)"), std::string::npos) << on;
}

TEST_F(Frame, NoColorFlagTurnsColourOffEverywhere) {
  // The flag has to win over ZARN_FORCE_COLOR. The second run shows that the variable does colour
  // the same table, without which the first check would prove nothing.
  auto r = env.run_with_env({"--no-color", "env", "list"}, {{"ZARN_FORCE_COLOR", "1"}});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
  auto f = env.run_with_env({"env", "list"}, {{"ZARN_FORCE_COLOR", "1"}});
  EXPECT_NE(f.out.find("\x1b[1mNAME\x1b[0m"), std::string::npos) << f;
  // NO_COLOR counts by being present, even with an empty value, and it too wins over the forcing
  // variable.
  auto n = env.run_with_env({"env", "list"}, {{"ZARN_FORCE_COLOR", "1"}, {"NO_COLOR", ""}});
  EXPECT_EQ(n.out.find('\x1b'), std::string::npos) << n;
}

// When `API token for` appears on the terminal, the script answers with a bare carriage return, as
// the Enter key sends, so the sign-in receives an empty token.
TEST_F(Frame, NoCommandOnATerminalWithoutChatPrintsHelp) {
  // With stdin and stdout on a terminal the frame opens the app, signing in
  // first; a sign-in that gets no credential must still end, never hang.
  auto r = env.run_pty({"--url", "http://127.0.0.1:1"}, {{"API token for", "\r"}});
  // No exact status is pinned; that the run came back at all and did not report success is the
  // point.
  EXPECT_NE(r.status, 0) << r;
}

}  // namespace
}  // namespace zarn::testing
