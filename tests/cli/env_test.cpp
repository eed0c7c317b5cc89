// `zarn env` and the state files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// The rows come out sorted by name, the star marks the current environment, and with no state on
// disk `oskavel` is current.
TEST(Env, ListWithoutADirectoryShowsBuiltInsAndCreatesNothing) {
  CliEnv env;
  auto r = env.run({"env", "list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "   NAME     URL                      LOGGED IN\n"
            "   demo     https://app.oskavel.com  no\n"
            "   local    http://127.0.0.1:8787    no\n"
            "*  oskavel  https://app.oskavel.com  no\n");
  // Nothing before this check writes state, so a `.zarn` found here could only come from the
  // listing itself.
  EXPECT_FALSE(env.exists(".zarn"));
  auto j = env.run({"env", "list", "-o", "json"});
  Json list = Json::parse(j.out);
  ASSERT_EQ(list.size(), 3u);
  // Objects in an ordered_json are stored as a sequence, so `==` compares key order as well: the
  // printed keys must run current, logged_in, name, url.
  EXPECT_EQ(list[2], Json::parse(R"({"current": true, "logged_in": false, "name": "oskavel",
                                     "url": "https://app.oskavel.com"})"));
}

TEST(Env, AddStripsSlashesSwitchesAndNotesAsTyped) {
  CliEnv env;
  auto r = env.run({"env", "add", "prod", "--url", "https://10.1.2.3///", "--use"});
  EXPECT_EQ(r.status, 0) << r;
  // The message repeats the URL as typed, with its three slashes, while the stored value checked
  // below has lost them.
  EXPECT_EQ(r.err, "Added prod (https://10.1.2.3///) and switched to it.\n");
  Json cfg = Json::parse(env.read(".zarn/config"));
  EXPECT_EQ(cfg["current"], "prod");
  EXPECT_EQ(cfg["environments"]["prod"], Json::parse(R"({"url": "https://10.1.2.3"})"));
  // The 0700 directory keeps other users out, so the 0644 config inside it is still not readable
  // by them.
  EXPECT_EQ(env.mode(".zarn"), 0700u);
  EXPECT_EQ(env.mode(".zarn/config"), 0644u);
  // Without `--use` the message stops after the URL and says nothing of a switch.
  auto plain = env.run({"env", "add", "qa", "--url", "http://qa"});
  EXPECT_EQ(plain.err, "Added qa (http://qa).\n");
}

TEST(Env, AddRefusesABadUrlAndChangesNothing) {
  CliEnv env;
  // The first add creates a config to compare with, and the second reuses the name prod, so a
  // half-done overwrite would show as a changed file.
  env.run({"env", "add", "prod", "--url", "https://p"});
  std::string before = env.read(".zarn/config");
  auto r = env.run({"env", "add", "prod", "--url", "10.1.2.3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zarn: error: --url must start with http:// or https://\n");
  EXPECT_EQ(env.read(".zarn/config"), before);
}

TEST(Env, UseAndRemove) {
  CliEnv env;
  auto nope = env.run({"env", "use", "nope"});
  // Status 4 stands for an unknown environment, as it does for `remove` below. Here the message
  // also names the command that would create it.
  EXPECT_EQ(nope.status, 4);
  EXPECT_EQ(nope.err,
            "zarn: error: unknown environment 'nope' — `zarn env add nope --url URL` first\n");
  auto use = env.run({"env", "use", "local"});
  EXPECT_EQ(use.status, 0);
  EXPECT_EQ(use.err, "Now using local (http://127.0.0.1:8787).\n");

  // The credential is written by hand, keyed by environment name, so that `remove` has one to
  // delete and its message can mention it.
  env.write(".zarn/credentials", R"({"local": {"token": "t", "kind": "session"}})", 0600);
  auto rm = env.run({"env", "remove", "local"});
  EXPECT_EQ(rm.status, 0) << rm;
  EXPECT_EQ(rm.err, "Removed local and its stored credential.\n");
  Json cfg = Json::parse(env.read(".zarn/config"));
  // `use local` above made local the current one, so removing it has to move `current` back to the
  // default instead of leaving it on a removed name.
  EXPECT_EQ(cfg["current"], "oskavel");
  EXPECT_FALSE(Json::parse(env.read(".zarn/credentials")).contains("local"));
  // A built-in comes back with its own URL.
  auto list = env.run({"env", "list"});
  EXPECT_NE(list.out.find("local    http://127.0.0.1:8787    no"), std::string::npos) << list;
  auto unknown = env.run({"env", "remove", "ghost"});
  EXPECT_EQ(unknown.status, 4);
  EXPECT_EQ(unknown.err, "zarn: error: unknown environment 'ghost'\n");
}

TEST(Env, HandWrittenYamlIsReadAndRewrittenAsJson) {
  CliEnv env;
  // The file mixes a YAML comment, an unknown key inside an environment (`owner`) and an unknown
  // top-level key (`extra`). The checks below expect the first unknown key to survive a rewrite
  // and the second to go.
  env.write(".zarn/config",
            "# mine\ncurrent: staging\nenvironments:\n  staging:\n    url: https://s.example\n"
            "    owner: me\nextra: dropped\n");
  auto r = env.run({"env", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("\"name\": \"staging\""), std::string::npos);
  // Listing leaves the file alone, so this add is what makes the program write the whole config
  // again, now as JSON.
  env.run({"env", "add", "qa", "--url", "http://qa"});
  Json cfg = Json::parse(env.read(".zarn/config"));
  EXPECT_EQ(cfg["environments"]["staging"]["owner"], "me");
  EXPECT_FALSE(cfg.contains("extra"));
  // The 14 characters are the brace, the newline, two spaces and `"current":`, which pins both the
  // indentation and the first key.
  EXPECT_EQ(env.read(".zarn/config").substr(0, 14), "{\n  \"current\":");
}

TEST(Env, DamagedFiles) {
  CliEnv env;
  env.write(".zarn/credentials", "[1, 2]", 0600);
  auto list = env.run({"env", "list"});
  EXPECT_EQ(list.status, 0) << list;  // a list reads as no credentials
  env.write(".zarn/config", "current: [unclosed\n");
  auto bad = env.run({"env", "list"});
  EXPECT_EQ(bad.status, 1) << bad;
  // `rfind` with position 0 can match at the very start or not at all, so this is a starts-with
  // test.
  EXPECT_EQ(bad.err.rfind("zarn: error: YAMLError: ", 0), 0u) << bad;
  EXPECT_NE(bad.err.find("(ZARN_DEBUG=1 for a traceback)"), std::string::npos);
  // A YAML stream of several documents is no record either.
  env.write(".zarn/credentials", "{}", 0600);
  // The credentials were made valid again just before, so this failure can come from the config
  // alone.
  env.write(".zarn/config", "---\ncurrent: demo\n---\ncurrent: local\n");
  auto two = env.run({"env", "list"});
  EXPECT_EQ(two.status, 1) << two;
  EXPECT_EQ(two.err.rfind("zarn: error: YAMLError: expected a single document", 0), 0u) << two;
  env.write(".zarn/config", "current: [unclosed\n");
  // A failed command leaves the damaged file as it was.
  auto add = env.run({"env", "add", "x", "--url", "http://x"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(env.read(".zarn/config"), "current: [unclosed\n");
}

// Twelve processes each read, change and write the same config. Without a lock round that whole
// sequence a later writer would drop an entry an earlier one had just added.
TEST(Env, ConcurrentWritersKeepEachOthersEntries) {
  CliEnv env;
  std::vector<std::string> script;
  std::string cmd;
  for (int i = 0; i < 12; ++i) {
    cmd += std::string(ZARN_BINARY) + " env add e" + std::to_string(i) + " --url http://h" +
           std::to_string(i) + " & ";
  }
  // A plain `wait` returns 0 whatever its children returned, so lost entries are caught by the
  // loop over the config, not by the status.
  cmd += "wait";
  auto r = env.run_program({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 0) << r;
  Json cfg = Json::parse(env.read(".zarn/config"));
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(cfg["environments"].contains("e" + std::to_string(i))) << i;
  // The name `config` does not contain `.config.`, so a match means a writer left another file
  // behind.
  for (const auto& f : env.list(".zarn")) EXPECT_EQ(f.find(".config."), std::string::npos) << f;
}

}  // namespace
}  // namespace zarn::testing
