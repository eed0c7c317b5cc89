// The launcher's settings check and child environment, called directly on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/runclaude.hpp"
#include "support/testbench.hpp"

namespace zarn::cli {
namespace {

using zarn::testing::TempDir;

const std::string GW = "http://gw.test:8787/api/gateway/anthropic";

// The stream is a temporary, so it is closed at the end of its statement and the content is on
// disk before the path is returned. Binary mode keeps odd bytes, such as the broken UTF-8 below,
// as given.
std::string write(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(Truthy, FalseWordsOnly) {
  // Case and surrounding whitespace don't count, so "\tNone\n" reads as none. The whole word is
  // compared: "0.0" and "nope" are true although each begins like a false word.
  for (const char* v : {"", "0", "false", "no", "off", "none", "  OFF ", "False", "\tNone\n"}) {
    EXPECT_FALSE(_truthy(v)) << '"' << v << '"';
  }
  for (const char* v : {"1", "true", "yes", "on", "2", "0.0", "nope", "y"}) {
    EXPECT_TRUE(_truthy(v)) << '"' << v << '"';
  }
}

// The working directory is passed first and the home directory second, yet the home file comes
// before the two workspace files in the result.
TEST(SettingsFiles, TheFourInOrder) {
  EXPECT_EQ(settings_files("/w", "/h"),
            (std::vector<std::string>{"/etc/claude-code/managed-settings.json",
                                      "/h/.claude/settings.json", "/w/.claude/settings.json",
                                      "/w/.claude/settings.local.json"}));
}

// One settings file's verdict.
struct Verdict {
  std::string content;
  // Counts only; the wording of refusals is checked in the two tests after this one.
  size_t refusals;
  size_t warnings;
};

TEST(CheckSettings, Verdicts) {
  // Valid JSON of an unexpected shape passes, while text that doesn't parse is refused, as is the
  // balanced nesting 600 levels deep. Each provider switch that is on needs its own base URL on
  // the gateway, so three switches on without one give three refusals. Credentials only warn: a
  // filled API key plus a filled helper give two warnings, and an empty key adds none.
  const Verdict cases[] = {
      {"{}", 0, 0},
      {R"({"env": {}})", 0, 0},
      {R"({"env": null, "apiKeyHelper": ""})", 0, 0},
      {R"({"env": "CLAUDE_CODE_USE_VERTEX=1"})", 0, 0},
      {R"([{"env": {"CLAUDE_CODE_USE_VERTEX": "1"}}])", 0, 0},
      {R"("text")", 0, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": 1}})", 1, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": true}})", 1, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": 0}})", 0, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": false}})", 0, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": null}})", 0, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": "1", "ANTHROPIC_VERTEX_BASE_URL": ""}})", 1, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": "1", "ANTHROPIC_VERTEX_BASE_URL": ")" + GW + R"("}})",
       0, 0},
      // The wrong provider's base URL does not route this one.
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": "1", "ANTHROPIC_BEDROCK_BASE_URL": ")" + GW + R"("}})",
       1, 0},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": "1", "CLAUDE_CODE_USE_BEDROCK": "on",
                   "CLAUDE_CODE_USE_FOUNDRY": "yes"}})",
       3, 0},
      // A prefix of the gateway URL is not the gateway.
      {R"({"env": {"ANTHROPIC_BASE_URL": "http://gw.test:8787/api"}})", 1, 0},
      {R"({"env": {"ANTHROPIC_BASE_URL": "http://gw.test:8787/api/gateway/anthropic/v1"}})", 0, 0},
      {R"({"env": {"ANTHROPIC_BASE_URL": ""}})", 0, 0},
      {R"({"env": {"ANTHROPIC_BASE_URL": 8080}})", 1, 0},
      {R"({"env": {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_AUTH_TOKEN": "t"}})", 0, 2},
      {R"({"env": {"ANTHROPIC_API_KEY": ""}, "apiKeyHelper": "helper.sh"})", 0, 1},
      {R"({"env": {"ANTHROPIC_API_KEY": "k"}, "apiKeyHelper": "h",
           "CLAUDE_CODE_USE_VERTEX": "1"})",
       0, 2},
      // Keys at the top level are not Claude Code's environment.
      {R"({"ANTHROPIC_BASE_URL": "https://elsewhere"})", 0, 0},
      // Duplicate keys: the last one is what a JSON reader keeps.
      {R"({"env": {"ANTHROPIC_BASE_URL": "https://elsewhere", "ANTHROPIC_BASE_URL": ")" + GW +
           R"("}})",
       0, 0},
      {"", 1, 0},
      {"{", 1, 0},
      {"{} trailing", 1, 0},
      {R"({"env": {"A": 1},})", 1, 0},
      {"// comment\n{}", 1, 0},
      {"{\"env\": {\"A\": \"\xc3\x28\"}}", 1, 0},
      {"{\"env\": {\"A\": \"caf\xc3\xa9\"}}", 0, 0},
      {std::string(600, '[') + std::string(600, ']'), 1, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = write(dir, "settings.json", c.content);
    SettingsCheck r = check_settings({path}, GW);
    EXPECT_EQ(r.refusals.size(), c.refusals) << c.content;
    EXPECT_EQ(r.warnings.size(), c.warnings) << c.content;
  }
}

TEST(CheckSettings, MissingFilesArePassedOverAndOrderIsKept) {
  TempDir dir;
  // a is written first but passed last below, so the refusals can match only if they follow the
  // order of the argument.
  std::string a = write(dir, "a.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://a"}})");
  std::string b = write(dir, "b.json", R"({"env": {"CLAUDE_CODE_USE_FOUNDRY": "1"}})");
  // The link itself exists, but opening it leads nowhere, so it has to count as a missing file and
  // not as an unreadable one.
  symlink((dir / "nowhere").c_str(), (dir / "dangling.json").c_str());
  SettingsCheck r = check_settings(
      {dir / "missing.json", dir / "dangling.json", dir / "no/such/dir.json", b, a}, GW);
  ASSERT_EQ(r.refusals.size(), 2u);
  EXPECT_EQ(r.refusals[0],
            b +
                ": env.CLAUDE_CODE_USE_FOUNDRY sends Claude Code's calls to the cloud provider "
                "directly, around the gateway — remove it, or route it "
                "(ANTHROPIC_FOUNDRY_BASE_URL) through " +
                GW);
  EXPECT_EQ(r.refusals[1], a + ": env.ANTHROPIC_BASE_URL sends Claude Code's calls to http://a, "
                               "around the gateway — remove it");
}

TEST(CheckSettings, WhatCannotBeReadIsRefusedWithItsReason) {
  TempDir dir;
  mkdir((dir / "adir").c_str(), 0755);
  mkfifo((dir / "fifo").c_str(), 0644);  // opening it must not wait for a writer
  // 5u << 20 is 5,242,880 bytes, above the limit of 4,194,304. The text is valid JSON, so size is
  // the only ground for refusing it.
  std::string big = write(dir, "big.json", "{\"x\": \"" + std::string(5u << 20, 'a') + "\"}");
  // Its content doesn't matter: the path serves further down as a directory component, which a
  // plain file can't be.
  std::string notdir = write(dir, "plain", "{}");
  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir / "adir", "is a directory"},
      {dir / "fifo", "not a regular file"},
      {big, "larger than 4 MiB"},
      {write(dir, "bad.json", "{"), "invalid JSON"},
      {write(dir, "latin1.json", "{\"k\": \"\xe9\"}"), "not UTF-8"},
  };
  for (const auto& c : cases) {
    SettingsCheck r = check_settings({c.path}, GW);
    ASSERT_EQ(r.refusals.size(), 1u) << c.path;
    EXPECT_EQ(r.refusals[0], c.path + ": cannot be read (" + c.reason +
                                 ") — Claude Code would read it, so whether it routes around the "
                                 "gateway is unknown");
  }
  // A path through a plain file is no file at all.
  EXPECT_TRUE(check_settings({notdir + "/settings.json"}, GW).refusals.empty());
  // Root reads files whatever their mode, so as root the locked file would open and the expected
  // refusal would not come.
  if (geteuid() != 0) {
    std::string locked = write(dir, "locked.json", "{}");
    chmod(locked.c_str(), 0);
    SettingsCheck r = check_settings({locked}, GW);
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_NE(r.refusals[0].find("(permission denied)"), std::string::npos) << r.refusals[0];
  }
}

TEST(ChildEnv, ClearsTheSetSetsTheTwoAndNamesWhatHadAValue) {
  // Names have to match whole: ANTHROPIC_API_KEY_HELPER and XCLAUDE_CODE_USE_VERTEX contain
  // cleared names and still pass through. CLAUDE_CODE_USE_VERTEX is removed too, but being empty
  // it is not reported as cleared.
  std::vector<std::string> shell = {
      "PATH=/usr/bin",
      "ANTHROPIC_AUTH_TOKEN=old",
      "CLAUDE_CODE_USE_FOUNDRY=1",
      "ANTHROPIC_API_KEY=sk",
      "ANTHROPIC_BASE_URL=http://elsewhere",
      "CLAUDE_CODE_USE_VERTEX=",
      "ANTHROPIC_VERTEX_BASE_URL=https://v",
      "ANTHROPIC_API_KEY_HELPER=kept",
      "XCLAUDE_CODE_USE_VERTEX=1",
      "EMPTY=",
  };
  // The equals sign in the token must survive, since only the first one in an entry separates name
  // from value.
  ChildEnv c = child_env(shell, GW, "tok=en");
  // Kept entries stay in the shell's order, and the two new ones are appended. The old base URL
  // and token must be gone, as a second entry of the same name would leave it open which one the
  // child reads. Neither is reported as cleared, since both are replaced.
  EXPECT_EQ(c.env,
            (std::vector<std::string>{
                "PATH=/usr/bin", "ANTHROPIC_API_KEY_HELPER=kept", "XCLAUDE_CODE_USE_VERTEX=1",
                "EMPTY=", "ANTHROPIC_BASE_URL=" + GW, "ANTHROPIC_AUTH_TOKEN=tok=en"}));
  // The cleared set's order, not the shell's.
  EXPECT_EQ(c.cleared,
            (std::vector<std::string>{"CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_VERTEX_BASE_URL",
                                      "ANTHROPIC_API_KEY"}));
  EXPECT_TRUE(child_env({}, GW, "t").cleared.empty());
}

}  // namespace
}  // namespace zarn::cli
