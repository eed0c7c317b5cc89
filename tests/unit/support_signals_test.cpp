#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/interrupt.hpp"
#include "support/signals.hpp"

namespace zarn::support {
namespace {

std::atomic<int> g_before{0};
void _before(int) { ++g_before; }

bool _readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(SignalPipe, SignalsWakeThePollAndAreReadOnce) {
  struct sigaction old;
  struct sigaction sa {};
  sa.sa_handler = _before;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, &old);

  int fd = install_signal_pipe();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(install_signal_pipe({SIGUSR1}), fd) << "a second install adds to the same pipe";
  EXPECT_EQ(signal_pipe_fd(), fd);
  EXPECT_FALSE(_readable(fd));

  // raise() delivers to this thread before it returns; a signal sent to the process may
  // land on any thread, and the pipe still wakes the loop.
  ::raise(SIGWINCH);
  ::raise(SIGHUP);
  ::raise(SIGHUP);
  std::thread([] { ::raise(SIGUSR1); }).join();
  ::raise(SIGINT);
  EXPECT_TRUE(_readable(fd));
  EXPECT_EQ(take_signals(), (std::vector<int>{SIGHUP, SIGINT, SIGUSR1, SIGWINCH}));
  EXPECT_FALSE(_readable(fd));
  EXPECT_TRUE(take_signals().empty());
  EXPECT_FALSE(sigint_token().cancelled()) << "the loop decides what SIGINT means";
  EXPECT_EQ(g_before.load(), 0);

  uninstall_signal_pipe();
  EXPECT_EQ(signal_pipe_fd(), -1);
  ::raise(SIGHUP);
  EXPECT_EQ(g_before.load(), 1) << "the handler from before is back";
  sigaction(SIGHUP, &old, nullptr);
}

TEST(SignalPipe, AFullPipeStillReportsEverySignal) {
  install_signal_pipe({SIGWINCH, SIGUSR2});
  for (int i = 0; i < 70000; ++i) ::raise(SIGWINCH);  // far more bytes than a pipe holds
  ::raise(SIGUSR2);
  EXPECT_EQ(take_signals(), (std::vector<int>{SIGUSR2, SIGWINCH}));
  uninstall_signal_pipe();
}

TEST(SignalPipe, SuspendStopsTheProcessAndComesBackToThePipe) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, its parent outside it: not orphaned, so a stop is not discarded
    // however the tests were started.
    ::setpgid(0, 0);
    install_signal_pipe({SIGTSTP, SIGCONT});
    ::raise(SIGTSTP);  // only recorded: the process goes on
    bool recorded = take_signals() == std::vector<int>{SIGTSTP};
    suspend_self();  // stopped here until the parent continues it
    bool continued = take_signals() == std::vector<int>{SIGCONT};
    ::raise(SIGTSTP);
    bool back = take_signals() == std::vector<int>{SIGTSTP};
    ::_exit(recorded && continued && back ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks of the pipe failed";
}

}  // namespace
}  // namespace zarn::support
