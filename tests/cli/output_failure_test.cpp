// Standard output that cannot be written: every command, the legacy verbs included, fails
// with exit 1 and says why; a reader that went away (a closed pipe) stays quiet.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

struct Ran {
  int status = -1;
  std::string err;
};

// zarn with standard output on `out_fd` (standard input empty), SIGPIPE ignored as a
// shell pipeline under `trap '' PIPE` leaves it; standard error is captured.
Ran run_into(const CliEnv& env, int out_fd, const std::vector<std::string>& args) {
  std::vector<std::string> words{zarn_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> vars;
  for (const auto& [k, v] : env.child_env({}, false)) vars.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& v : vars) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_IGN);
    if (chdir(env.home.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(err[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

struct OutputCase {
  std::string name;
  std::vector<std::string> argv;
  std::string prefix = "zarn: error: ";  // the legacy verb set says "qorv: "
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputFailure : public ::testing::TestWithParam<OutputCase> {
 protected:
  void SetUp() override {
    env.point_at(fake.url(), "tok");
    env.env["HALVORY_URL"] = fake.url();
    env.env["HALVORY_TOKEN"] = "tok";
    env.env["NO_COLOR"] = "1";
    Json agents = Json::array();
    for (int i = 0; i < 3000; ++i) agents.push_back({{"key", "agent-" + std::to_string(i)}});
    fake.on("GET", "/api/agents", Reply::json({{"agents", agents}}));
    fake.on("GET", "/api/agents/chat", Reply::json({{"agents", {{{"key", "copilot"}}}}}));
    fake.on("POST", "/api/agents/copilot/playground",
            Reply::json({{"reply", "hello"}, {"steps", Json::array()}}));
  }
  FakeInstance fake;
  CliEnv env;
};

TEST_P(OutputFailure, FullDeviceFailsWithTheReason) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Ran r = run_into(env, full, GetParam().argv);
  close(full);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, GetParam().prefix + "cannot write the output: No space left on device\n");
}

TEST_P(OutputFailure, ClosedPipeIsQuiet) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // the reader is gone before the first byte
  Ran r = run_into(env, p[1], GetParam().argv);
  close(p[1]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OutputFailure,
    ::testing::Values(
        OutputCase{.name = "agents_list_json", .argv = {"agents", "list", "-o", "json"}},
        OutputCase{.name = "agents_table", .argv = {"agents", "list"}},
        OutputCase{.name = "env_list", .argv = {"env", "list"}},
        OutputCase{.name = "completion", .argv = {"completion", "bash"}},
        OutputCase{.name = "version", .argv = {"--version"}},
        OutputCase{.name = "help", .argv = {"agents", "--help"}},
        OutputCase{.name = "chat_lines", .argv = {"chat", "copilot", "hi"}},
        OutputCase{.name = "legacy_routed", .argv = {"agents", "--json"}, .prefix = "qorv: "},
        OutputCase{.name = "legacy_forwarded", .argv = {"qorv", "agents"}, .prefix = "qorv: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::testing
