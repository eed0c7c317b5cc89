// `zarn run claude` through the built binary, with a stand-in Claude Code that records
// its argument vector, environment and working directory and exits as told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// The record is written before the mode is looked at, so it exists even when the script is then
// ended by a signal. The argv file is always emptied, but printf runs only if there are arguments:
// with none it would still write one empty string, and no arguments would look like one empty
// argument. In trap mode "stub-ready" comes after the trap is set, so a key sent on seeing it
// cannot arrive too early. In wait mode exec puts sleep in the shell's own process, so a signal
// ends the child directly.
const char* STUB = R"(#!/bin/sh
rec="$HOME/rec"
: > "$rec.argv"
[ $# -gt 0 ] && printf '%s\0' "$@" > "$rec.argv"
env -0 > "$rec.env"
pwd > "$rec.cwd"
case "$STUB_MODE" in
  term) kill -TERM $$ ;;
  trap) trap 'echo got-interrupt; exit 42' INT; echo stub-ready; while :; do sleep 1; done ;;
  wait) echo stub-ready; exec sleep 60 ;;
esac
exit "${STUB_EXIT:-0}"
)";

// This closes every refusal, after one line beginning with "x" for each setting that caused it.
const char* REFUSED =
    "zarn: error: not started: Claude Code would call its model around the gateway\n";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The stand-in records its argv and environment as NUL-ended strings.
std::vector<std::string> split0(const std::string& text) { return ended_pieces(text, '\0'); }

class RunClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    env.point_at(fake.url(), "zarn-credential");
    env.write("bin/claude", STUB, 0755);
    env.write("proj/README", "");
    gw = fake.url() + "/api/gateway/anthropic";
    // The star stands for any agent name, so tests can mint for names of their own. A test that
    // needs another answer registers it after this one.
    fake.on("POST", "/api/gateway/agents/*/token",
            Reply::json({{"token", "minted-secret"}, {"ttl_hours", 8}}));
  }

  // zarn run claude with the stand-in and these words after the command, in the project
  // directory "proj" under home (so home's settings and the project's are apart).
  RunResult run(std::vector<std::string> words, std::map<std::string, std::string> extra = {},
                const std::string& input = "") {
    RunSpec spec;
    // The explicit --claude-bin keeps the search on PATH out of most tests. The given words follow
    // it, so they may hold options for zarn, a "--" and words for the child.
    spec.argv = {"run", "claude", "--claude-bin", env.path("bin/claude")};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.env = std::move(extra);
    spec.input = input;
    spec.cwd = "proj";
    return env.run_zarn(spec);
  }

  bool started() const { return env.exists("rec.argv"); }
  std::vector<std::string> child_argv() const { return split0(env.read("rec.argv")); }
  // Each entry is cut at its first "=", so a value may contain more of them, and an entry without
  // one gets an empty value. The record is NUL-separated, which keeps values with line breaks
  // whole.
  std::map<std::string, std::string> child_env() const {
    std::map<std::string, std::string> out;
    for (const auto& e : split0(env.read("rec.env"))) {
      size_t eq = e.find('=');
      out[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    return out;
  }
  // Counts the requests for all agents together, whatever the answer to them was.
  size_t mints() const { return fake.count("POST", "/api/gateway/agents/*/token"); }

  FakeInstance fake;
  CliEnv env;
  // The exact base address the child must receive. It also appears in the start message and in the
  // refusals, so the tests build their expected text from it.
  std::string gw;
};

// ---- starting Claude Code ---------------------------------------------------------------

TEST_F(RunClaude, StartsWithTheGatewayAndTokenAndReturnsItsStatus) {
  auto r = run({"--", "--help", "-v", "a b", ""},
               {{"ZARN_GATEWAY_TOKEN", "gw-secret"}, {"STUB_EXIT", "7"}, {"KEEP_ME", "yes"}});
  EXPECT_EQ(r.status, 7) << r;
  EXPECT_EQ(child_argv(), (std::vector<std::string>{"--help", "-v", "a b", ""}));
  auto e = child_env();
  EXPECT_EQ(e["ANTHROPIC_BASE_URL"], gw);
  EXPECT_EQ(e["ANTHROPIC_AUTH_TOKEN"], "gw-secret");
  EXPECT_EQ(e["KEEP_ME"], "yes");
  EXPECT_EQ(e["HOME"], env.home);
  // The child runs in the caller's directory and not in home; the line break is the one pwd adds.
  EXPECT_EQ(env.read("rec.cwd"), env.path("proj") + "\n");
  // The start message names where the token came from, never its value, and goes to standard
  // error. Standard output belongs to the child.
  EXPECT_EQ(r.err, "Claude Code → " + gw + " as agent token from ZARN_GATEWAY_TOKEN\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fake.received().size(), 0u) << "nothing but a mint may be sent";
}

TEST_F(RunClaude, ExitStatusPassesThrough) {
  // Status 1 is also what zarn uses for errors of its own, so the status cannot tell whose failure
  // it was. The absence of "zarn: error" does.
  for (std::string code : {"0", "1", "3", "255"}) {
    auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}, {"STUB_EXIT", code}});
    EXPECT_EQ(r.status, std::stoi(code)) << r;
    EXPECT_FALSE(contains(r.err, "zarn: error")) << r;
  }
}

TEST_F(RunClaude, OnlyTheWordsAfterTheFirstDashDashReachTheChild) {
  // Only the first "--" is taken away: "-- -- x" arrives as "-- x". After it, even zarn's own
  // options such as --agent and --dry-run go to the child. Plain words pass without a "--", and a
  // lone "--" gives no arguments at all.
  struct Case {
    std::vector<std::string> words, argv;
  } cases[] = {
      {{"--", "--help"}, {"--help"}},
      {{"--", "--", "x"}, {"--", "x"}},
      {{"--", "--agent", "y", "--dry-run"}, {"--agent", "y", "--dry-run"}},
      {{"--", "run", "claude"}, {"run", "claude"}},
      {{"plain", "words"}, {"plain", "words"}},
      {{"--"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Emptying the record keeps the arguments of the previous case from being read as those of
    // this one.
    env.write("rec.argv", "");
    auto r = run(c.words, {{"ZARN_GATEWAY_TOKEN", "t"}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(child_argv(), c.argv) << r;
  }
}

// The same -v means two things: before "--" it makes zarn log its requests, after it the child
// gets it. Both runs mint a token, so there is a request that could be logged each time.
TEST_F(RunClaude, DashVAfterDashDashGoesToTheChildAndLogsNothing) {
  auto quiet = run({"--agent", "bot", "--yes", "--", "-v"});
  EXPECT_EQ(quiet.status, 0) << quiet;
  EXPECT_EQ(child_argv(), std::vector<std::string>{"-v"});
  EXPECT_FALSE(contains(quiet.err, "zarn: POST")) << quiet;

  auto loud = run({"-v", "--agent", "bot", "--yes"});
  EXPECT_EQ(loud.status, 0) << loud;
  // The first run left "-v" in the record, so an empty list here shows that a new child started
  // and that zarn kept the option to itself.
  EXPECT_EQ(child_argv(), std::vector<std::string>{});
  EXPECT_TRUE(
      contains(loud.err, "zarn: POST " + fake.url() + "/api/gateway/agents/bot/token -> 200"))
      << loud;
}

TEST_F(RunClaude, ShellRoutingVariablesAreClearedAndNamed) {
  // The variables fall into three groups: those that choose another provider or key, those that
  // zarn sets itself, and one that has nothing to do with routing.
  auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"},
                    {"CLAUDE_CODE_USE_VERTEX", "1"},
                    {"CLAUDE_CODE_USE_BEDROCK", ""},
                    {"ANTHROPIC_FOUNDRY_BASE_URL", "https://foundry.example"},
                    {"ANTHROPIC_API_KEY", "sk-shell"},
                    {"ANTHROPIC_BASE_URL", "https://elsewhere.example"},
                    {"ANTHROPIC_AUTH_TOKEN", "old-bearer"},
                    {"OTHER", "kept"}});
  EXPECT_EQ(r.status, 0) << r;
  // The message leaves out CLAUDE_CODE_USE_BEDROCK, which is set but empty, although it is cleared
  // as well. The base address and the bearer token are not named either, because they are replaced
  // and not removed.
  EXPECT_EQ(r.err,
            "started without CLAUDE_CODE_USE_VERTEX, ANTHROPIC_FOUNDRY_BASE_URL, ANTHROPIC_API_KEY "
            "from this shell: its calls go through the gateway instead\n"
            "Claude Code → " +
                gw + " as agent token from ZARN_GATEWAY_TOKEN\n");
  auto e = child_env();
  for (const char* gone : {"CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_BEDROCK",
                           "ANTHROPIC_FOUNDRY_BASE_URL", "ANTHROPIC_API_KEY"}) {
    // The check uses count because reading with [] would add the missing name and return an empty
    // string, the same as for a variable that is present but empty.
    EXPECT_EQ(e.count(gone), 0u) << gone;
  }
  EXPECT_EQ(e["ANTHROPIC_BASE_URL"], gw);
  EXPECT_EQ(e["ANTHROPIC_AUTH_TOKEN"], "t");
  EXPECT_EQ(e["OTHER"], "kept");
}

// ---- the settings files ---------------------------------------------------------------

TEST_F(RunClaude, SettingsThatRouteAroundTheGatewayRefuseBeforeAnyToken) {
  const std::string user = ".claude/settings.json";
  // The cases cover the user's file and the project's local one. "1", true and 1 all switch a
  // provider on. A provider address does not help if it points elsewhere, as in the Bedrock case.
  // A file that is not valid JSON or not UTF-8 is refused as a whole: what it would do is unknown,
  // and unknown counts as a refusal.
  struct Case {
    std::string file, content, refusal;
  } cases[] = {
      {user, R"({"env": {"CLAUDE_CODE_USE_VERTEX": "1"}})",
       "env.CLAUDE_CODE_USE_VERTEX sends Claude Code's calls to the cloud provider directly, "
       "around the gateway — remove it, or route it (ANTHROPIC_VERTEX_BASE_URL) through " +
           gw},
      {"proj/.claude/settings.local.json",
       R"({"env": {"CLAUDE_CODE_USE_BEDROCK": true,
                   "ANTHROPIC_BEDROCK_BASE_URL": "https://bedrock.example"}})",
       "env.CLAUDE_CODE_USE_BEDROCK sends Claude Code's calls to the cloud provider directly, "
       "around the gateway — remove it, or route it (ANTHROPIC_BEDROCK_BASE_URL) through " +
           gw},
      {user, R"({"env": {"ANTHROPIC_BASE_URL": "https://proxy.example/v1"}})",
       "env.ANTHROPIC_BASE_URL sends Claude Code's calls to https://proxy.example/v1, around the "
       "gateway — remove it"},
      {user, R"({"env": {"CLAUDE_CODE_USE_FOUNDRY": 1}, "model": "x",)",
       "cannot be read (invalid JSON) — Claude Code would read it, so whether it routes around "
       "the gateway is unknown"},
      {user, "{\"env\": {\"X\": \"\xff\"}}",
       "cannot be read (not UTF-8) — Claude Code would read it, so whether it routes around the "
       "gateway is unknown"},
  };
  for (const auto& c : cases) {
    // A separate home for each case keeps the settings file of the one before from adding its own
    // refusal. Only the fake instance is shared, so its list of requests is cleared below.
    CliEnv fresh;
    fresh.point_at(fake.url(), "zarn-credential");
    fresh.write("bin/claude", STUB, 0755);
    fresh.write("proj/README", "");
    fresh.write(c.file, c.content);
    fake.clear_received();
    RunSpec spec;
    // With --agent and --yes this command would mint at once if the settings allowed it. An empty
    // request list therefore proves that the settings are checked first, which matters because
    // minting ends the agent's current token.
    spec.argv = {"run",     "claude", "--claude-bin", fresh.path("bin/claude"),
                 "--agent", "bot",    "--yes"};
    spec.cwd = "proj";
    auto r = fresh.run_zarn(spec);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.err, "x " + fresh.path(c.file) + ": " + c.refusal + "\n" + REFUSED) << r;
    EXPECT_EQ(fake.received().size(), 0u) << "a refused launch must not mint";
    EXPECT_FALSE(fresh.exists("rec.argv"));
  }
}

// A provider may be switched on if its address lies under the gateway, as with gw + "/bedrock".
// "off", false and " No " count as off, so case and surrounding blanks do not matter, and an
// address beside a provider that is off is ignored. An "env" that is a list, or a file whose top
// level is not a map, sets nothing and is accepted.
TEST_F(RunClaude, RoutesThroughTheGatewayOrSwitchedOffAreAccepted) {
  const std::string cases[] = {
      R"({"env": {"CLAUDE_CODE_USE_BEDROCK": "1", "ANTHROPIC_BEDROCK_BASE_URL": ")" + gw +
          R"(/bedrock"}})",
      R"({"env": {"CLAUDE_CODE_USE_BEDROCK": "off", "ANTHROPIC_BEDROCK_BASE_URL": "https://b.example"}})",
      R"({"env": {"CLAUDE_CODE_USE_VERTEX": " No ", "CLAUDE_CODE_USE_FOUNDRY": false}})",
      R"({"env": {"ANTHROPIC_BASE_URL": ")" + gw + R"("}})",
      R"({"env": ["CLAUDE_CODE_USE_VERTEX=1"], "permissions": {}})",
      R"(["not", "a", "map"])",
  };
  for (const auto& content : cases) {
    env.write(".claude/settings.json", content);
    env.write("rec.argv", "");
    auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}});
    EXPECT_EQ(r.status, 0) << content << "\n" << r;
    // The whole of standard error is compared, so a warning about any of these files would fail
    // the test too.
    EXPECT_EQ(r.err, "Claude Code → " + gw + " as agent token from ZARN_GATEWAY_TOKEN\n") << r;
  }
}

// A key in the settings does not route calls elsewhere; it only makes the gateway turn them away.
// So the launch goes on with status 0, and these lines begin with "!" where a refusal begins with
// "x".
TEST_F(RunClaude, KeysInSettingsOnlyWarn) {
  env.write(".claude/settings.json",
            R"({"env": {"ANTHROPIC_API_KEY": "sk-file"}, "apiKeyHelper": "/bin/keyhelper"})");
  env.write("proj/.claude/settings.local.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "bearer"}})");
  auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(r.status, 0) << r;
  std::string user = env.path(".claude/settings.json");
  std::string local = env.path("proj/.claude/settings.local.json");
  // The order is fixed: the user's file before the project's, and within a file the env entries
  // before apiKeyHelper.
  EXPECT_EQ(r.err,
            "! " + user +
                ": env.ANTHROPIC_API_KEY replaces the agent's gateway token — the gateway will "
                "refuse it (401)\n"
                "! " +
                user +
                ": apiKeyHelper's key replaces the agent's gateway token — the gateway will "
                "refuse it (401)\n"
                "! " +
                local +
                ": env.ANTHROPIC_AUTH_TOKEN replaces the agent's gateway token — the gateway "
                "will refuse it (401)\n"
                "Claude Code → " +
                gw + " as agent token from ZARN_GATEWAY_TOKEN\n");
  EXPECT_TRUE(started());
}

// The user's file causes both a warning and a refusal, and the project's file a second refusal.
// The check must not stop at the first refusal, so that the user sees all that needs to change in
// one run.
TEST_F(RunClaude, WarningsComeFirstThenEveryRefusalInFileOrder) {
  env.write(".claude/settings.json",
            R"({"env": {"ANTHROPIC_API_KEY": "k", "CLAUDE_CODE_USE_VERTEX": "yes"}})");
  env.write("proj/.claude/settings.json", "not json");
  auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(r.status, 2) << r;
  std::string user = env.path(".claude/settings.json");
  // Here this is the project's shared settings.json, not the settings.local.json used in the test
  // above.
  std::string local = env.path("proj/.claude/settings.json");
  EXPECT_EQ(r.err,
            "! " + user +
                ": env.ANTHROPIC_API_KEY replaces the agent's gateway token — the gateway will "
                "refuse it (401)\n"
                "x " +
                user +
                ": env.CLAUDE_CODE_USE_VERTEX sends Claude Code's calls to the cloud provider "
                "directly, around the gateway — remove it, or route it (ANTHROPIC_VERTEX_BASE_URL) "
                "through " +
                gw +
                "\n"
                "x " +
                local +
                ": cannot be read (invalid JSON) — Claude Code would read it, so whether it "
                "routes around the gateway is unknown\n" +
                REFUSED);
  EXPECT_FALSE(started());
}

TEST_F(RunClaude, AnUnreadableSettingsFileRefuses) {
  // A directory where the file should be cannot be read by anyone, root included.
  env.write(".claude/settings.json/inner", "{}");
  // Writing "inner" has made settings.json a directory. The reason in brackets comes from the
  // failed read, and the rest of the line is the same as for invalid JSON.
  auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err, "x " + env.path(".claude/settings.json") +
                       ": cannot be read (is a directory) — Claude Code would read it, so whether "
                       "it routes around the gateway is unknown\n" +
                       REFUSED);
  // Root can read a file whatever its mode, so the permission case has no meaning for root and is
  // left out.
  if (geteuid() != 0) {
    // A second home is needed because the first still has the directory in place of its settings
    // file, which would be refused as well.
    CliEnv other;
    other.write("bin/claude", STUB, 0755);
    other.write(".claude/settings.local.json", "{}", 0000);
    auto p = other.run_with_env(
        {"run", "claude", "--url", fake.url(), "--claude-bin", other.path("bin/claude")},
        {{"ZARN_GATEWAY_TOKEN", "t"}});
    EXPECT_EQ(p.status, 2) << p;
    EXPECT_TRUE(contains(p.err, ": cannot be read (permission denied) — ")) << p;
  }
}

TEST_F(RunClaude, RefusalsComeBeforeTheTokenIsRead) {
  env.write(".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://x"}})");
  // Standard input would give an empty token ("no value given"): the refusal wins.
  auto r = run({"--token-stdin"}, {}, "");
  // An empty token gives status 2 too, so only the text below tells which of the two checks came
  // first.
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_TRUE(contains(r.err, REFUSED)) << r;
  EXPECT_FALSE(contains(r.err, "no value given")) << r;
}

// ---- the token --------------------------------------------------------------------------

TEST_F(RunClaude, WithoutAnyTokenSourceItFails) {
  auto r = run({});
  EXPECT_EQ(r.status, 2) << r;
  // The message names the three ways to supply a token. Without any of them the run must end
  // before the child starts, because the child would have nothing to show the gateway.
  EXPECT_EQ(r.err,
            "zarn: error: no gateway token — set ZARN_GATEWAY_TOKEN, pass --token-stdin, or "
            "--agent NAME to mint one\n");
  EXPECT_FALSE(started());
}

TEST_F(RunClaude, TokenFromStandardInputKeepsItsBlanks) {
  // Only the line ends at the end are cut, here "\r\n\n". The blanks at the front, in the middle
  // and just before the "\r" belong to the token and must reach the child.
  auto r = run({"--token-stdin"}, {}, "  tok en \r\n\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(child_env()["ANTHROPIC_AUTH_TOKEN"], "  tok en ");
  EXPECT_EQ(r.err, "Claude Code → " + gw + " as agent token from stdin\n");

  // Once its line end is cut nothing is left, and that counts as no value; an empty token is not
  // passed on.
  auto empty = run({"--token-stdin"}, {}, "\r\n");
  EXPECT_EQ(empty.status, 2) << empty;
  EXPECT_EQ(empty.err, "zarn: error: no value given\n");
}

// The variable wins even when --agent and --yes ask for a new token. Minting here would stop the
// agent's current token for nothing.
TEST_F(RunClaude, EnvironmentTokenWinsAndNothingIsMinted) {
  auto r = run({"--agent", "bot", "--yes", "--", "--help"}, {{"ZARN_GATEWAY_TOKEN", "env-tok"}},
               "stdin-tok");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(mints(), 0u);
  EXPECT_EQ(child_argv(), std::vector<std::string>{"--help"});
  EXPECT_EQ(child_env()["ANTHROPIC_AUTH_TOKEN"], "env-tok");
}

TEST_F(RunClaude, MintsWithYesForTheNamedAgent) {
  auto r = run({"--agent", "ops bot", "--yes"});
  EXPECT_EQ(r.status, 0) << r;
  // This is an ASSERT because the lines below read the request it counts.
  ASSERT_EQ(mints(), 1u);
  Received m = fake.last("POST", "/api/gateway/agents/*/token");
  // The blank in the name is escaped in the path, while the start message shows the name as it was
  // typed.
  EXPECT_EQ(m.path, "/api/gateway/agents/ops%20bot/token");
  EXPECT_EQ(m.json(), Json::parse(R"({"ttl_hours": 8})"));
  // The mint is authorised with the user's own zarn credential; the token it returns is for the
  // child alone.
  EXPECT_EQ(m.header("authorization"), "Bearer zarn-credential");
  EXPECT_EQ(child_env()["ANTHROPIC_AUTH_TOKEN"], "minted-secret");
  EXPECT_EQ(r.err, "Claude Code → " + gw + " as agent token from a new 8h token for ops bot\n");
  EXPECT_FALSE(contains(r.out + r.err, "minted-secret"));
}

// The lifetime shown is the one the instance grants. Only when the answer has no "ttl_hours" does
// the message fall back to the requested number, here 2.5.
TEST_F(RunClaude, MintedLifetimeComesFromTheAnswerElseTheRequest) {
  fake.on("POST", "/api/gateway/agents/*/token", Reply::json({{"token", "m"}}));
  auto r = run({"--agent", "bot", "--yes", "--ttl-hours", "2.5"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fake.last("POST", "/api/gateway/agents/*/token").json(),
            Json::parse(R"({"ttl_hours": 2.5})"));
  EXPECT_TRUE(contains(r.err, "from a new 2.5h token for bot\n")) << r;

  // The answer says 24 although 1 was asked for, and the message must follow the answer.
  fake.on("POST", "/api/gateway/agents/*/token", Reply::json({{"token", "m"}, {"ttl_hours", 24}}));
  auto s = run({"--agent", "bot", "--yes", "--ttl-hours", "1"});
  EXPECT_TRUE(contains(s.err, "from a new 24h token for bot\n")) << s;
}

TEST_F(RunClaude, MintFailures) {
  // This exact path is registered after the general one from SetUp, and its 404 has to win for the
  // agent "ghost".
  fake.on("POST", "/api/gateway/agents/ghost/token", Reply::error(404, "Not Found"));
  auto r = run({"--agent", "ghost", "--yes"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, "zarn: error: no such agent 'ghost'\n");
  EXPECT_FALSE(started());

  // A successful answer without a "token" is still a failure, with status 1. Starting the child
  // without a token is not an option.
  fake.on("POST", "/api/gateway/agents/empty/token", Reply::json(Json::object()));
  auto e = run({"--agent", "empty", "--yes"});
  EXPECT_EQ(e.status, 1) << e;
  EXPECT_FALSE(started());
}

// run() does not give the command a terminal, so there is nobody to ask. Since a new token ends
// the old one, the command refuses with 2 instead of assuming consent.
TEST_F(RunClaude, MintingWithoutYesNeedsATerminal) {
  auto r = run({"--agent", "bot"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err,
            "zarn: error: minting a token replaces bot's current one — pass --yes to confirm, or "
            "use ZARN_GATEWAY_TOKEN\n");
  EXPECT_EQ(mints(), 0u);
}

TEST_F(RunClaude, MintingAsksOnATerminal) {
  // The arguments are written out because run() cannot supply a terminal with scripted answers.
  std::vector<std::string> args{"run",     "claude", "--claude-bin", env.path("bin/claude"),
                                "--agent", "bot"};
  const std::string prompt =
      "Mint a new gateway token for bot (its current token stops working)? [y/N] ";
  // Declining gives status 1, as a cancelled deletion of a trigger does, and not the 2 of a
  // missing --yes. The checks for no mint and no child must stand before the second run, which
  // does both.
  auto no = env.run_tty_stdin(args, {{prompt, "n\r"}});
  EXPECT_EQ(no.status, 1) << no;
  EXPECT_TRUE(contains(no.err, "zarn: error: cancelled\n")) << no;
  EXPECT_EQ(mints(), 0u);
  EXPECT_FALSE(started());

  // The answer is taken without its surrounding blanks and in any case, so " YES " is a yes.
  auto yes = env.run_tty_stdin(args, {{prompt, " YES \r"}});
  EXPECT_EQ(yes.status, 0) << yes;
  EXPECT_EQ(mints(), 1u);
  EXPECT_EQ(child_env()["ANTHROPIC_AUTH_TOKEN"], "minted-secret");
}

// ---- dry run ----------------------------------------------------------------------------

TEST_F(RunClaude, DryRunShowsTheTableAndStartsNothing) {
  env.write("bin/claude", STUB, 0755);
  // The program is given as a relative path, and the command row must show it just as typed,
  // followed by the child's arguments.
  auto r = env.run_with_env(
      {"run", "claude", "--claude-bin", "bin/claude", "--dry-run", "--", "--model", "opus"},
      {{"ZARN_GATEWAY_TOKEN", "dry-secret"}, {"ANTHROPIC_API_KEY", "k"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_FALSE(started());
  // The token is always shown as "***", so the output can be shared. The longest name,
  // ANTHROPIC_AUTH_TOKEN, has 20 characters, which puts the second column after 22.
  EXPECT_EQ(r.out,
            "VARIABLE              VALUE\n"
            "ANTHROPIC_BASE_URL    " +
                gw +
                "\n"
                "ANTHROPIC_AUTH_TOKEN  ***\n"
                "command               bin/claude --model opus\n");
  // The messages on standard error are those of a real start, including the names of the cleared
  // variables.
  EXPECT_EQ(r.err,
            "started without ANTHROPIC_API_KEY from this shell: its calls go through the gateway "
            "instead\n"
            "Claude Code → " +
                gw + " as agent token from ZARN_GATEWAY_TOKEN\n");
  EXPECT_FALSE(contains(r.out + r.err, "dry-secret"));
}

TEST_F(RunClaude, DryRunAsJsonAndYaml) {
  auto j = run({"--dry-run", "-o", "json", "--", "-p", "hi"},
               {{"ZARN_GATEWAY_TOKEN", "s3cret"}, {"CLAUDE_CODE_USE_BEDROCK", "1"}});
  EXPECT_EQ(j.status, 0) << j;
  Json doc = Json::parse(j.out);
  // An ordered_json comparison takes the order of keys into account, so the expected object is
  // written with its keys sorted, as the command prints them.
  EXPECT_EQ(doc, Json({{"cleared", {"CLAUDE_CODE_USE_BEDROCK"}},
                       {"command", {env.path("bin/claude"), "-p", "hi"}},
                       {"env", {{"ANTHROPIC_AUTH_TOKEN", "***"}, {"ANTHROPIC_BASE_URL", gw}}}}));
  // The opening brace, the line break and two blanks of indent take positions 0 to 3, so the first
  // key starts at 4.
  EXPECT_EQ(j.out.find("\"cleared\""), 4u) << "keys sorted";

  auto y = run({"--dry-run", "-o", "yaml"}, {{"ZARN_GATEWAY_TOKEN", "s3cret"}});
  // YAML keeps the order command, env, cleared, where JSON sorts. The mask needs quotes because a
  // plain "*" starts an alias in YAML, and an empty list is printed as "[]".
  EXPECT_EQ(y.out, "command:\n- " + env.path("bin/claude") + "\nenv:\n  ANTHROPIC_BASE_URL: " + gw +
                       "\n  ANTHROPIC_AUTH_TOKEN: '***'\ncleared: []\n");
  EXPECT_FALSE(contains(j.out + j.err + y.out + y.err, "s3cret"));
  EXPECT_FALSE(started());
}

TEST_F(RunClaude, DryRunWithAnAgentMintsNothing) {
  // Neither --yes nor a terminal is needed, as nothing will be replaced. The message says "would
  // be minted", and the table shows the mask although no token exists.
  auto r = run({"--dry-run", "--agent", "bot"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(mints(), 0u) << "a dry run must leave the agent's live token working";
  EXPECT_EQ(fake.received().size(), 0u);
  EXPECT_EQ(r.err, "Claude Code → " + gw +
                       " as agent token from a new 8h token that would be minted for bot\n");
  EXPECT_TRUE(contains(r.out, "ANTHROPIC_AUTH_TOKEN  ***\n")) << r;
  EXPECT_FALSE(started());
}

// ---- finding Claude Code ----------------------------------------------------------------

TEST_F(RunClaude, NotFound) {
  // One text serves both an explicit path that does not exist and a search that finds nothing.
  const std::string msg =
      "zarn: error: Claude Code not found — install it (npm install -g "
      "@anthropic-ai/claude-code), or pass --claude-bin PATH\n";
  auto r = env.run_with_env({"run", "claude", "--claude-bin", env.path("nope")},
                            {{"ZARN_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err, msg);
  // Writing a file below it makes adir/claude a directory. A directory is no program, so it counts
  // as not found, with status 4.
  env.write("adir/claude/x", "");
  auto dir = env.run_with_env({"run", "claude", "--claude-bin", env.path("adir/claude")},
                              {{"ZARN_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(dir.status, 4) << dir;
  auto none =
      env.run_with_env({"run", "claude"}, {{"ZARN_GATEWAY_TOKEN", "t"}, {"PATH", "/nonexistent"}});
  EXPECT_EQ(none.status, 4) << none;
  EXPECT_EQ(none.err, msg);
}

TEST_F(RunClaude, FoundOnPathOrInTheLocalInstall) {
  auto on_path =
      env.run_with_env({"run", "claude", "--", "x"},
                       {{"ZARN_GATEWAY_TOKEN", "t"}, {"PATH", env.path("bin") + ":/usr/bin:/bin"}});
  EXPECT_EQ(on_path.status, 0) << on_path;
  EXPECT_EQ(child_argv(), std::vector<std::string>{"x"});

  env.write("tools/my-claude", STUB, 0755);
  // A --claude-bin without a slash is looked up on PATH like any command name, and the dry run
  // shows the full path that was found.
  auto named = env.run_with_env(
      {"run", "claude", "--claude-bin", "my-claude", "--dry-run", "-o", "json"},
      {{"ZARN_GATEWAY_TOKEN", "t"}, {"PATH", env.path("tools") + ":/usr/bin:/bin"}});
  EXPECT_EQ(named.status, 0) << named;
  EXPECT_EQ(Json::parse(named.out)["command"][0], env.path("tools") + "/my-claude");

  // With no claude on PATH, the copy under .claude/local in home is the last place tried. Status 0
  // instead of 4 shows that it was used.
  env.write(".claude/local/claude", STUB, 0755);
  auto local =
      env.run_with_env({"run", "claude"}, {{"ZARN_GATEWAY_TOKEN", "t"}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(local.status, 0) << local;
  EXPECT_TRUE(started());
}

TEST_F(RunClaude, AFileThatCannotBeRunIsAnError) {
  // Without any execute bit not even root may run it.
  env.write("bin/not-exec", "#!/bin/sh\nexit 0\n", 0644);
  // The file exists, so this is not the "not found" case with status 4: the start itself fails,
  // with status 1 and the system's reason.
  auto n = env.run_with_env({"run", "claude", "--claude-bin", env.path("bin/not-exec")},
                            {{"ZARN_GATEWAY_TOKEN", "secret-t"}});
  EXPECT_EQ(n.status, 1) << n;
  EXPECT_TRUE(contains(
      n.err, "zarn: error: cannot start " + env.path("bin/not-exec") + ": Permission denied\n"))
      << n;
  // The token is already in hand when the start fails, so the error text must not carry it.
  EXPECT_FALSE(contains(n.err, "secret-t"));
}

// ---- signals ----------------------------------------------------------------------------

TEST_F(RunClaude, AChildEndedByASignalGives128PlusIt) {
  auto r = run({}, {{"ZARN_GATEWAY_TOKEN", "t"}, {"STUB_MODE", "term"}});
  // A child ended by a signal has no exit status of its own, so the shell's convention is used:
  // SIGTERM is 15, which gives 143.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r;
  EXPECT_FALSE(contains(r.err, "zarn: error")) << r;
}

// On a terminal Ctrl-C goes to the whole foreground process group, so zarn gets the interrupt as
// well as the child. It must outlast it and wait, or the child's own status would be lost.
TEST_F(RunClaude, CtrlCGoesToTheChildAndTheLauncherWaits) {
  std::vector<std::string> args{"run", "claude", "--claude-bin", env.path("bin/claude")};
  // The child catches the interrupt and exits on its own terms: its status is zarn's.
  auto caught = env.run_pty(args, {{"stub-ready", "\x03"}},
                            {{"ZARN_GATEWAY_TOKEN", "t"}, {"STUB_MODE", "trap"}});
  EXPECT_EQ(caught.status, 42) << caught;
  EXPECT_TRUE(contains(caught.out, "got-interrupt")) << caught;
  EXPECT_FALSE(contains(caught.out, "zarn: interrupted")) << caught;

  // A child that the interrupt ends: 128 + SIGINT, and zarn says nothing of its own.
  auto killed = env.run_pty(args, {{"stub-ready", "\x03"}},
                            {{"ZARN_GATEWAY_TOKEN", "t"}, {"STUB_MODE", "wait"}});
  // SIGINT is 2, so the status is 130. The sleep in this mode does not catch the interrupt and
  // ends by it.
  EXPECT_EQ(killed.status, 128 + SIGINT) << killed;
  EXPECT_FALSE(contains(killed.out, "zarn: interrupted")) << killed;
}

}  // namespace
}  // namespace zarn::testing
