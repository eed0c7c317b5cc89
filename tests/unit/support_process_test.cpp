// Looking executables up and running a child in the foreground.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/process.hpp"
#include "support/testbench.hpp"

namespace zarn::support {
namespace {

using zarn::testing::slurp;
using zarn::testing::TempDir;

void write(const std::string& path, const std::string& content, mode_t mode) {
  zarn::testing::spit(path, content);
  chmod(path.c_str(), mode);
}

// PATH for one test, put back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FindExecutable, SearchesPathForExecutableRegularFiles) {
  TempDir a, b;
  write(a / "tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  mkdir((a / "dirtool").c_str(), 0755);    // a directory: passed over
  write(b / "tool", "#!/bin/sh\n", 0755);
  write(b / "dirtool", "#!/bin/sh\n", 0755);
  ScopedPath path(a.path() + "::" + b.path());
  EXPECT_EQ(find_executable("tool"), b / "tool");
  EXPECT_EQ(find_executable("dirtool"), b / "dirtool");
  EXPECT_EQ(find_executable("absent"), "");
  EXPECT_EQ(find_executable(""), "");
  // A name with a slash is checked as it is, never searched.
  EXPECT_EQ(find_executable(b / "tool"), b / "tool");
  EXPECT_EQ(find_executable(a / "tool"), "");
}

TEST(FindExecutable, AnEmptyPathEntryIsTheCurrentDirectory) {
  TempDir d;
  write(d / "here", "#!/bin/sh\n", 0755);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  {
    ScopedPath path("/nonexistent:");
    EXPECT_EQ(find_executable("here"), "./here");
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST(RunForeground, GivesTheExitStatusAndExactlyTheEnvironment) {
  TempDir d;
  std::string out = d / "env";
  std::vector<std::string> env = {"ONE=1", "SECRET=s3cret", "EMPTY="};
  int status = run_foreground(
      {"/bin/sh", "-c", "/usr/bin/env > \"$0\"; printf '%s|' \"$@\" >> \"$0\"; exit 9", out, "a b",
       ""},
      std::move(env));
  EXPECT_EQ(status, 9);
  std::string text = slurp(out);
  // sh may add PWD and the like; nothing of this process's environment may come through.
  EXPECT_NE(text.find("ONE=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SECRET=s3cret\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EMPTY=\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  EXPECT_NE(text.find("a b||"), std::string::npos) << text;
  EXPECT_TRUE(env.empty()) << "the environment is wiped once the child has started";
}

TEST(RunForeground, ASignalGives128PlusItsNumber) {
  EXPECT_EQ(run_foreground({"/bin/sh", "-c", "kill -TERM $$"}, {}), 128 + SIGTERM);
  EXPECT_EQ(run_foreground({"/bin/sh", "-c", "kill -KILL $$"}, {}), 128 + SIGKILL);
}

TEST(RunForeground, TheChildGetsInterruptsAtTheirDefaultsAndOursComeBack) {
  // Even with SIGINT ignored here, the child starts with it at its default: a SIGINT
  // to itself ends it.
  struct sigaction ign {
  }, before{}, after{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &before);
  EXPECT_EQ(run_foreground({"/bin/sh", "-c", "kill -INT $$; exit 3"}, {}), 128 + SIGINT);
  sigaction(SIGINT, &before, nullptr);

  // Whatever handler was in place is back afterwards.
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  sigaction(SIGQUIT, &mine, &before);
  EXPECT_EQ(run_foreground({"/bin/true"}, {}), 0);
  sigaction(SIGQUIT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
  sigaction(SIGQUIT, &before, nullptr);
}

TEST(RunForeground, WhileTheChildRunsInterruptsDoNotReachThisProcess) {
  // The child sends SIGINT to its parent (us): ignored while it runs, so we live on and
  // see its status.
  EXPECT_EQ(run_foreground({"/bin/sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; exit 4"}, {}), 4);
}

TEST(RunForeground, AProgramThatCannotStartThrows) {
  TempDir d;
  write(d / "plain", "#!/bin/sh\nexit 0\n", 0644);
  std::vector<std::string> env = {"SECRET=x"};
  try {
    run_foreground({d / "plain"}, std::move(env));
    FAIL() << "started a file without an execute bit";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.err, EACCES);
    EXPECT_EQ(std::string(e.what()), "cannot start " + (d / "plain") + ": Permission denied");
  }
  EXPECT_TRUE(env.empty());
  EXPECT_THROW(run_foreground({d / "missing"}, {}), SpawnError);
  EXPECT_THROW(run_foreground({}, {}), SpawnError);
}

}  // namespace
}  // namespace zarn::support
