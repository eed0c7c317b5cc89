#pragma once
/// Runs the built zarn (or any program) as a child process in a temporary home, with
/// pipes or a pseudo-terminal, a clean environment and a hard time limit.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/testbench.hpp"

namespace zarn::testing {

/// As a value in an environment map: remove the variable rather than set it.
inline const std::string UNSET = "\x01unset";

/// What a run gave.
struct RunResult {
  int status = -1;         ///< the exit status; 128 + the signal when a signal ended it
  std::string out;         ///< standard output; when it is the terminal, what the terminal showed
                           ///< (input echo included) with "\r\n" read as "\n"
  std::string err;         ///< standard error; empty when it is the terminal
  std::string tty;         ///< the terminal's output as raw bytes, when there is a terminal
  bool timed_out = false;  ///< the run was killed at its time limit (the test has failed)

  /// Status, stdout, stderr and terminal output, for a failure message.
  std::string describe() const;
};

/// Prints describe(), so `EXPECT_EQ(r.status, 0) << r;` shows what happened.
std::ostream& operator<<(std::ostream& os, const RunResult& r);

/// Which standard streams are on the pseudo-terminal (which is also the controlling
/// terminal, 120x40, so /dev/tty works). The others are pipes.
enum class Terminal { kNone, kStdin, kStdinStdout, kAll };

/// One exchange with a running program: wait until `expect` shows up in its output (any
/// stream, after where the previous step matched; "" matches at once), then write `send`
/// to its standard input and, when `signal` is non-zero, send it that signal (to its
/// process group). On a terminal "\x03" is Ctrl-C and "\x04" at a line's start end of input.
struct Step {
  std::string expect;
  std::string send;
  int signal = 0;
};

/// Everything about one run. Standard input gets `input`, then each step's `send`; a pipe
/// is closed after the last step, a terminal stays open.
struct RunSpec {
  std::vector<std::string> argv;  ///< argv[0] is looked up on the child's PATH unless it has a "/"
  std::map<std::string, std::string> env;  ///< over the CliEnv's (UNSET removes)
  std::string input;
  std::vector<Step> steps;
  Terminal terminal = Terminal::kNone;
  std::string cwd;                       ///< relative to home; "" is home itself
  std::chrono::milliseconds timeout{0};  ///< 0: the CliEnv's
  /// Standard output on this descriptor of the test's own instead of a pipe (`out` stays
  /// empty); the test keeps and closes it. -1: a pipe.
  int stdout_fd = -1;
  /// The program starts with SIGPIPE ignored, as a shell under `trap '' PIPE` leaves it;
  /// otherwise every signal is at its default.
  bool sigpipe_ignored = false;
  /// Called once the program has started, given its process id, before any step; when
  /// there is no input and no step, standard input is already at its end. The run's time
  /// limit counts from its return.
  std::function<void(pid_t)> during;
};

/// One temporary home per test and the runs made in it.
///
/// The child's environment is built from scratch: PATH (the test's own), HOME, ZARN_HOME,
/// LANG=C.UTF-8, TERM (xterm-256color with a terminal, else dumb), BROWSER=true (so no
/// test opens a real browser), the sanitizer option variables when set, then `env`, then
/// the run's extra variables. Nothing else of the
/// developer's environment (ZARN_*, HALVORY_*, NO_COLOR, proxies, BROWSER) leaks in.
/// A run past its time limit, or a step whose text never comes, is killed with its whole
/// process group and fails the test with what was captured.
class CliEnv {
 private:
  TempDir dir_;    // first: home is made from it
  TempDir tools_;  // the bench's own files (stubs, logs), kept out of home

 public:
  CliEnv();
  ~CliEnv();
  CliEnv(const CliEnv&) = delete;
  CliEnv& operator=(const CliEnv&) = delete;

  const std::string home;       ///< the temporary directory, HOME and the working directory
  const std::string zarn_home;  ///< home + "/.zarn" (ZARN_HOME); not created
  std::map<std::string, std::string> env;         ///< extra variables for every run
  std::chrono::milliseconds timeout{30000};       ///< limit of a whole run
  std::chrono::milliseconds step_timeout{10000};  ///< limit of the wait for one step's text

  /// Sets ZARN_URL (and ZARN_TOKEN when a token is given) for every run, so the built-in
  /// environment talks to that instance.
  void point_at(const std::string& url, const std::string& token = "");
  /// The same for the legacy verb set: HALVORY_URL (and HALVORY_TOKEN when a token is
  /// given) for every run.
  void point_legacy_at(const std::string& url, const std::string& token = "");

  /// Sets BROWSER to a stub that records every address it is asked to open.
  void record_browser();
  /// The addresses the stub recorded, in order. The program starts a browser detached, so
  /// this waits (up to step_timeout) until at least `at_least` are there.
  std::vector<std::string> browsed(size_t at_least = 1) const;

  /// zarn with these arguments; standard input from `input` through a pipe.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;
  /// The same with extra variables for this run.
  RunResult run_with_env(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra,
                         const std::string& input = "") const;
  /// zarn on a terminal (standard input, output and error), driven by steps.
  RunResult run_pty(const std::vector<std::string>& args, const std::vector<Step>& steps,
                    const std::map<std::string, std::string>& extra = {}) const;
  /// zarn with a terminal on standard input only (and on standard output when
  /// `stdout_too`); the other streams are pipes, read apart.
  RunResult run_tty_stdin(const std::vector<std::string>& args, const std::vector<Step>& steps,
                          const std::map<std::string, std::string>& extra = {},
                          bool stdout_too = false) const;
  /// zarn with pipes, its standard input held open while the steps run.
  RunResult run_steps(const std::vector<std::string>& args, const std::vector<Step>& steps,
                      const std::map<std::string, std::string>& extra = {}) const;

  /// Any program, in this home and environment, with pipes.
  RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "") const;
  /// Any program, every detail given.
  RunResult run_program(const RunSpec& spec) const;
  /// zarn, every detail given (spec.argv holds the arguments after the program name).
  RunResult run_zarn(RunSpec spec) const;

  /// Exactly the environment a run's child gets (UNSET entries removed).
  std::map<std::string, std::string> child_env(const std::map<std::string, std::string>& extra,
                                               bool terminal) const;

  /// The absolute path of a path under home (an absolute path is kept).
  std::string path(const std::string& relpath) const;
  /// A file's content; throws std::runtime_error when it cannot be read.
  std::string read(const std::string& relpath) const;
  /// Writes a file with exactly this mode, making missing parent directories (0700).
  void write(const std::string& relpath, const std::string& content, mode_t mode = 0644) const;
  /// Whether the path exists (a dangling symbolic link counts).
  bool exists(const std::string& relpath) const;
  /// The permission bits; throws std::runtime_error when the path does not exist.
  mode_t mode(const std::string& relpath) const;
  /// The regular files under a directory, recursively, as sorted paths relative to it.
  std::vector<std::string> list(const std::string& reldir = "") const;
};

}  // namespace zarn::testing
