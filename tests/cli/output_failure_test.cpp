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
    env.point_legacy_at(fake.url(), "tok");
    env.env["NO_COLOR"] = "1";
    Json agents = Json::array();
    for (int i = 0; i < 3000; ++i) agents.push_back({{"key", "agent-" + std::to_string(i)}});
    fake.on("GET", "/api/agents", Reply::json({{"agents", agents}}));
    fake.on("GET", "/api/agents/chat", Reply::json({{"agents", {{{"key", "copilot"}}}}}));
    fake.on("POST", "/api/agents/copilot/playground",
            Reply::json({{"reply", "hello"}, {"steps", Json::array()}}));
  }
  // zarn with standard output on `out_fd`, SIGPIPE ignored as a shell pipeline under
  // `trap '' PIPE` leaves it.
  RunResult run_into(int out_fd) {
    RunSpec spec;
    spec.argv = GetParam().argv;
    spec.stdout_fd = out_fd;
    spec.sigpipe_ignored = true;
    return env.run_zarn(spec);
  }
  FakeInstance fake;
  CliEnv env;
};

TEST_P(OutputFailure, FullDeviceFailsWithTheReason) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  RunResult r = run_into(full);
  close(full);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, GetParam().prefix + "cannot write the output: No space left on device\n");
}

TEST_P(OutputFailure, ClosedPipeIsQuiet) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // the reader is gone before the first byte
  RunResult r = run_into(p[1]);
  close(p[1]);
  EXPECT_EQ(r.status, 0) << r;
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
