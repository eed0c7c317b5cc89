// A FIFO given where a file is read waits for its writer; Ctrl-C during that wait ends
// the command as every other interrupt does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

// Opens the FIFO for writing once the program has it open for reading (a writer's
// non-blocking open fails while there is no reader), and keeps it open without writing.
int writer_once_read(const std::string& fifo, pid_t pid) {
  for (int i = 0; i < 1000; ++i) {  // a hang guard, not a timing assertion
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    siginfo_t info{};  // looked at, not reaped: the runner reaps it
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

struct FifoCase {
  std::string name;
  std::string fifo;  // relative to home
  std::vector<std::string> argv;
  std::string said = "zarn: interrupted\n";
};
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class BlockingInput : public ::testing::TestWithParam<FifoCase> {};

TEST_P(BlockingInput, CtrlCWhileWaitingForTheWriter) {
  const FifoCase& c = GetParam();
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  env.write(".zarn/.keep", "");
  std::string fifo = env.path(c.fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  bool had_reader = false;
  RunSpec spec;
  spec.argv = c.argv;
  spec.during = [&](pid_t pid) {
    int w = writer_once_read(fifo, pid);
    had_reader = w >= 0;
    kill(pid, SIGINT);
    // Held open until the program has ended, so its read has a writer that never writes.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (w >= 0) close(w);
  };
  RunResult r = env.run_zarn(spec);
  EXPECT_TRUE(had_reader) << r;
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_EQ(r.err, c.said);
  EXPECT_TRUE(fake.received().empty()) << "nothing is sent";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BlockingInput,
    ::testing::Values(
        FifoCase{.name = "config_file", .fifo = ".zarn/config", .argv = {"env", "list"}},
        FifoCase{.name = "credentials_file", .fifo = ".zarn/credentials", .argv = {"logout"}},
        FifoCase{.name = "apply_file", .fifo = "in.yaml", .argv = {"apply", "-f", "in.yaml"}},
        FifoCase{
            .name = "policy_file", .fifo = "p.yaml", .argv = {"policies", "apply", "-f", "p.yaml"}},
        FifoCase{.name = "identity",
                 .fifo = "id.txt",
                 .argv = {"archive", "open", "m1", "--approval", "a1", "--identity", "id.txt"}},
        FifoCase{.name = "audit_keys",
                 .fifo = "keys.json",
                 .argv = {"audit", "verify", "bundle.zip", "--audit-keys", "keys.json"}},
        FifoCase{.name = "legacy_bundle",
                 .fifo = "b.json",
                 .argv = {"plan", "-f", "b.json"},
                 .said = "qorv: interrupted\n"}),
    [](const auto& info) { return info.param.name; });

TEST(BlockingInputBundle, AFifoBundleIsRefusedWithoutWaiting) {
  CliEnv env;
  std::string fifo = env.path("bundle.zip");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody ever writes: a wait here would hang the run to its time limit.
  RunResult r = env.run({"audit", "verify", "bundle.zip"});
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("bundle.zip")) << r;
}

}  // namespace
}  // namespace zarn::testing
