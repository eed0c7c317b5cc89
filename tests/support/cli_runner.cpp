/*
 * Starts programs for tests in a temporary home and captures what they print. The CliEnv methods
 * reduce each call to a RunSpec, build the child's environment in layers and hand both to one
 * function that forks, feeds and reads the child. A single loop there matches steps against the
 * output, writes standard input, enforces the limits and notices the exit, so no helper thread is
 * needed. The child leads its own process group, and its exit status is collected only after that
 * group has been killed. Failures to start, timeouts and unmatched steps are reported as test
 * failures, while the file helpers throw.
 */
#include "support/cli_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace zarn::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A child that outlives its pipes' readers is cut off beyond this.
constexpr size_t MAX_CAPTURE = 256u << 20;
// After the program exits, how long a leftover descendant may hold its output open.
constexpr milliseconds EXIT_GRACE{3000};

// child_env copies these from the test's own environment when they are set, so a sanitizer build
// behaves the same in the child although nearly everything else is rebuilt.
const char* const PASSED_THROUGH[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                      "TSAN_OPTIONS", "MSAN_OPTIONS"};

std::string _errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The disposition belongs to the whole process and stays after the first run; _exec_child undoes
// it for the program, because an ignored signal stays ignored across exec.
void _ignore_sigpipe() {
  // Writing to a child that stopped reading must give EPIPE, not kill the test.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// The current flags are read first so that adding O_NONBLOCK keeps the others.
void _nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Drops a "\r" only when "\n" follows directly: "a\r\nb" becomes "a\nb", while "50%\r60%" is kept.
// In "\r\r\n" only the second "\r" goes.
std::string _crlf_to_lf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// For failure messages only; the child gets the argument vector itself and no shell is involved.
// An empty argument is shown as '' so that it stays visible.
std::string _quote_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;") == std::string::npos;
    out += plain ? a : "'" + a + "'";
  }
  return out;
}

// One stream read from the child; fd points at the descriptor's only owner.
struct Channel {
  // Points at the variable in _run rather than holding a copy, so closing through it sets that
  // variable to -1 and the loop and the final cleanup both see it.
  int* fd = nullptr;
  std::string* sink = nullptr;
  bool pty = false;
};

// Setting the variable to -1 makes a second call do nothing. Without it, cleanup could close a
// number that the process has since reused for something else.
void _close(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void _exec_child(const char* program, char* const* argv, char* const* envp,
                              const char* cwd, int in, int out, int err, int pty_slave, int report,
                              bool sigpipe_ignored) {
  // Sends errno to the parent through the report pipe, saving it first because write may change
  // it. The exit code is 126 when the preparation fails and 127 when execve does.
  auto fail = [&](int code) {
    int e = errno;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    _exit(code);
  };
  // A session of its own: no controlling terminal unless we give it ours, and one
  // process group to kill, descendants included.
  if (setsid() < 0) fail(126);
  // Needs the setsid above: only a session leader without a controlling terminal can take one.
  // This is what makes /dev/tty work and Ctrl-C raise a signal.
  if (pty_slave >= 0 && ioctl(pty_slave, TIOCSCTTY, 0) < 0) fail(126);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(126);
  if (report <= 2) fail(126);
  // Exec resets handled signals but keeps ignored ones, so the parent's ignored SIGPIPE would
  // otherwise reach the program. The requested exception has to come after this loop, which would
  // undo it.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  if (sigpipe_ignored) signal(SIGPIPE, SIG_IGN);
  // The signal mask also survives exec; a signal blocked in the forking thread would stay blocked
  // in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Keeps the report pipe (close-on-exec) and nothing else of ours: the test's
  // sockets and the other runs' pipes must not leak into the program.
  if (report > 3) close_range(3, report - 1, 0);
  close_range(report + 1, ~0U, 0);
  if (chdir(cwd) < 0) fail(126);
  execve(program, argv, envp);
  fail(127);
  _exit(127);  // not reached; fail() exits
}

// Works in phases: prepare everything exec needs, open the pipes or terminal, fork, wait for exec
// to succeed or fail, loop until the output ends, then kill the group and collect the status. A
// run that cannot start returns early with a test failure already recorded.
RunResult _run(const RunSpec& spec, const std::map<std::string, std::string>& env,
               const std::string& cwd, milliseconds timeout, milliseconds step_timeout) {
  const std::vector<std::string>& argv = spec.argv;
  const std::vector<Step>& steps = spec.steps;
  const Terminal terminal = spec.terminal;
  _ignore_sigpipe();
  RunResult result;
  const std::string shown = _quote_argv(argv);
  if (argv.empty()) {
    ADD_FAILURE() << "run: no program given";
    return result;
  }
  auto path_it = env.find("PATH");
  std::string program = find_program(argv[0], path_it == env.end() ? "" : path_it->second);
  if (program.empty()) {
    ADD_FAILURE() << "run: no program '" << argv[0] << "' on the child's PATH";
    result.status = 127;
    return result;
  }

  // Everything exec needs, made before fork: the child may not allocate.
  std::vector<std::string> env_strings;
  // All strings are in place before any pointer is taken, since growing the vector could move
  // them. They must also live until the fork.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, because execve takes pointers to non-const char and spec.argv is const.
  std::vector<std::string> arg_strings(argv);
  std::vector<char*> args;
  for (auto& s : arg_strings) args.push_back(s.data());
  args.push_back(nullptr);

  // The terminal modes nest: kStdin sets only tty_in, kStdinStdout adds tty_out, and kAll adds
  // tty_err. A stdout_fd given by the test is ignored when standard output is on the terminal.
  const bool tty_in = terminal != Terminal::kNone;
  const bool tty_out = terminal == Terminal::kStdinStdout || terminal == Terminal::kAll;
  const bool own_out = !tty_out && spec.stdout_fd >= 0;
  const bool tty_err = terminal == Terminal::kAll;

  // -1 marks an end that was not opened or is already closed, so cleanup can run at any point,
  // whichever streams this run uses.
  int master = -1, slave = -1;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&master, &slave, &in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1],
                    &err_pipe[0], &err_pipe[1], &report[0], &report[1]}) {
      _close(*fd);
    }
  };
  // Close-on-exec is essential here: a successful exec closes the child's write end, and the
  // parent reads that end of file as success.
  bool ok = pipe2(report, O_CLOEXEC) == 0;
  if (ok && tty_in) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    ok = openpty(&master, &slave, nullptr, nullptr, &ws) == 0;
    // openpty takes no such flag, so it is set afterwards.
    if (ok) fcntl(master, F_SETFD, FD_CLOEXEC);
  }
  if (ok && !tty_in) ok = pipe2(in_pipe, O_CLOEXEC) == 0;
  if (ok && !tty_out && !own_out) ok = pipe2(out_pipe, O_CLOEXEC) == 0;
  if (ok && !tty_err) ok = pipe2(err_pipe, O_CLOEXEC) == 0;
  if (!ok) {
    ADD_FAILURE() << _errno_text("run: pipes/pty for " + shown);
    cleanup();
    return result;
  }

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << _errno_text("run: fork for " + shown);
    cleanup();
    return result;
  }
  if (pid == 0) {
    _exec_child(program.c_str(), args.data(), envp.data(), cwd.c_str(), tty_in ? slave : in_pipe[0],
                tty_out ? slave : (own_out ? spec.stdout_fd : out_pipe[1]),
                tty_err ? slave : err_pipe[1], tty_in ? slave : -1, report[1],
                spec.sigpipe_ignored);
  }
  // The parent must drop its copies of the child's ends. While it held a write end, the matching
  // read would never reach end of file, and the read on the report pipe below would block even
  // after a successful exec.
  _close(slave);
  _close(in_pipe[0]);
  _close(out_pipe[1]);
  _close(err_pipe[1]);
  _close(report[1]);

  // The report pipe closes at exec (after setsid, so the group exists) or carries errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  _close(report[0]);
  // Bytes on the report pipe mean the child failed before or at exec and is exiting, so the
  // blocking waitpid is short. A missing working directory gives status 126, for example.
  if (got > 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    cleanup();
    ADD_FAILURE() << "run: cannot start " << shown << ": " << std::strerror(child_errno);
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 127;
    return result;
  }

  if (spec.during) {
    // With nothing to send, standard input ends before the callback, so a program that reads to
    // the end can go on while the callback runs.
    if (!tty_in && spec.input.empty() && steps.empty()) _close(in_pipe[1]);
    // Nothing drains the output or writes input until this returns, so a program that fills a pipe
    // meanwhile blocks until then.
    spec.during(pid);
  }
  // A blocking write of a large input could deadlock: the child stuck on a full output pipe, this
  // process stuck on a full input pipe. The terminal's master gets the same treatment below, as a
  // channel.
  if (in_pipe[1] >= 0) _nonblocking(in_pipe[1]);
  // combined joins all streams for step matching. Within one pass standard output is added before
  // standard error, so the order between streams is not exactly the order of writing.
  std::string raw_tty, combined;
  bool held_cr = false;  // a terminal's "\r" whose "\n" may come in the next read
  std::vector<Channel> channels;
  if (master >= 0) channels.push_back({&master, &raw_tty, true});
  if (out_pipe[0] >= 0) channels.push_back({&out_pipe[0], &result.out, false});
  if (err_pipe[0] >= 0) channels.push_back({&err_pipe[0], &result.err, false});
  for (auto& c : channels) _nonblocking(*c.fd);

  std::string pending = spec.input;
  size_t step = 0, from = 0;
  const auto start = Clock::now();
  auto step_started = start;
  bool exited = false, killed = false, failed = false;
  Clock::time_point exited_at;
  std::string failure;
  auto kill_group = [&] {
    // setsid made the child's process id its group id as well, so the negative id reaches
    // descendants that stayed in the group.
    if (!killed) kill(-pid, SIGKILL);
    killed = true;
  };
  std::vector<char> buf(1 << 16);

  // Each pass matches steps, closes a finished input, checks the limits, polls, reads, writes and
  // looks for the exit. Text read in one pass is matched at the start of the next.
  while (true) {
    const auto now = Clock::now();
    int stdin_fd = tty_in ? master : in_pipe[1];
    // Runs ahead of the exit test below, so output that arrived just before the program ended can
    // still satisfy steps. Several steps may match in one pass; their text queues up in pending.
    while (!failed && step < steps.size()) {
      const Step& s = steps[step];
      size_t at = s.expect.empty() ? from : combined.find(s.expect, from);
      if (at == std::string::npos) break;
      // The next search starts behind this match, so one prompt cannot satisfy two steps. With
      // "Name: Name: " and two steps expecting "Name: ", the first matches at 0 and sets from to
      // 6, the second matches at 6.
      from = at + s.expect.size();
      pending += s.send;
      if (s.signal != 0) kill(-pid, s.signal);
      ++step;
      step_started = now;
    }
    // A pipe is closed once everything is written; a terminal stays as a user leaves it.
    if (!tty_in && stdin_fd >= 0 && step == steps.size() && pending.empty()) {
      _close(in_pipe[1]);
      stdin_fd = -1;
    }
    bool open = std::any_of(channels.begin(), channels.end(), [](auto& c) { return *c.fd >= 0; });
    // Exit alone is not enough: output may still sit in the pipes, or a descendant may still be
    // writing.
    if (exited && !open) break;
    if (!failed && now - start > timeout) {
      // After a kill the loop keeps running to collect the remaining output and the exit, so the
      // failure message can show them. Setting failed also stops further steps.
      failed = result.timed_out = true;
      failure = "timed out after " + std::to_string(timeout.count()) + " ms";
      kill_group();
    } else if (!failed && step < steps.size() && now - step_started > step_timeout) {
      failed = true;
      failure = "step " + std::to_string(step + 1) + ": '" + steps[step].expect +
                "' did not appear within " + std::to_string(step_timeout.count()) + " ms";
      kill_group();
    } else if (exited && now - exited_at > EXIT_GRACE) {
      kill_group();  // a leftover descendant holds the output open
    }
    // Gives up on the output 6 seconds after the exit. A descendant that moved to another process
    // group survives the kill and could otherwise hold a stream open forever.
    if (killed && exited && now - exited_at > EXIT_GRACE * 2) break;

    std::vector<pollfd> fds;
    for (auto& c : channels) {
      if (*c.fd >= 0) fds.push_back({*c.fd, POLLIN, 0});
    }
    // Write readiness is asked for only when there is something to write; an idle, writable
    // descriptor would make poll return at once and the loop spin.
    bool want_write = stdin_fd >= 0 && !pending.empty();
    if (want_write) fds.push_back({stdin_fd, POLLOUT, 0});
    // The 20 ms bound lets the loop notice the exit and the limits while the child is silent. The
    // result can be ignored because the reads below do not block and try every open channel.
    poll(fds.data(), fds.size(), 20);

    for (auto& c : channels) {
      while (*c.fd >= 0) {
        ssize_t n = read(*c.fd, buf.data(), buf.size());
        if (n > 0) {
          // Beyond the cap data is still read but dropped, so the child does not block on a full
          // pipe. The size is tested before appending, so the text can pass the cap by less than
          // one buffer.
          if (c.sink->size() < MAX_CAPTURE) c.sink->append(buf.data(), n);
          if (combined.size() >= MAX_CAPTURE) continue;
          if (!c.pty) {
            combined.append(buf.data(), n);
            continue;
          }
          // Steps match a terminal's output with its line ends read as "\n".
          for (ssize_t i = 0; i < n; ++i) {
            // A "\r" is held back until the next byte decides. For "a\r" and then "\nb" in two
            // reads, the "\r" is dropped and combined becomes "a\nb"; for "a\rb" it is added
            // before the "b".
            if (held_cr && buf[i] != '\n') combined += '\r';
            held_cr = buf[i] == '\r';
            if (!held_cr) combined += buf[i];
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        _close(*c.fd);  // end of file, or EIO once the terminal's last user is gone
      }
    }
    // Fetched again because the read loop may have closed the master, which serves both directions
    // on a terminal.
    stdin_fd = tty_in ? master : in_pipe[1];
    want_write = want_write && stdin_fd >= 0;
    if (want_write) {
      ssize_t n = write(stdin_fd, pending.data(), pending.size());
      if (n > 0) {
        // A write may take only part of the text; the rest waits for a later pass, as does
        // everything on EAGAIN.
        pending.erase(0, n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();  // the child stopped reading
        if (!tty_in) _close(in_pipe[1]);
      }
    }
    if (!exited) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie, which keeps its id from being reused before the last
      // group kill. With WNOHANG the call also succeeds when nothing has ended, so the zeroed
      // si_pid tells the two cases apart.
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        exited_at = Clock::now();
      }
    }
  }
  // The zombie still holds the group's id, so this reaches only what we started.
  kill(-pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  cleanup();

  if (WIFEXITED(st)) {
    result.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    // The shell's convention: a run killed with SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(st);
  }
  if (tty_in) {
    result.tty = raw_tty;
    // When only standard input is on the terminal, out already holds what came through the pipe or
    // stays empty for a stdout_fd, and must not be overwritten.
    if (tty_out) result.out = _crlf_to_lf(raw_tty);
  }
  if (!failed && step < steps.size()) {
    failed = true;
    failure = "the program ended before step " + std::to_string(step + 1) + ": '" +
              steps[step].expect + "' never appeared";
  }
  // Reported last, once status and streams are filled in, so that describe has everything to show.
  if (failed) ADD_FAILURE() << "run " << shown << ": " << failure << "\n" << result.describe();
  return result;
}

// A run driven by steps.
RunSpec _stepped(const std::vector<std::string>& args, const std::vector<Step>& steps,
                 const std::map<std::string, std::string>& extra, Terminal terminal) {
  RunSpec spec;
  spec.argv = args;
  spec.env = extra;
  spec.steps = steps;
  spec.terminal = terminal;
  return spec;
}

// An empty path gives home itself, "a/b" gives home/a/b, and an absolute path is returned as it
// is.
std::string _join(const std::string& home, const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return rel;
  return rel.empty() ? home : home + "/" + rel;
}

// Creates every directory before the last slash but not the last component: for "/t/h/a/f" it
// tries "/t", "/t/h" and "/t/h/a". The search starts at 1 to skip the root, and existing
// directories are accepted.
void _make_parents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error(_errno_text("mkdir " + dir));
    }
  }
}

// Uses lstat, so symbolic links are neither listed nor followed and a link to a parent cannot
// cause endless recursion. A directory that cannot be opened adds nothing, and entries come in
// directory order until list sorts them.
void _list(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      _list(full, prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(prefix + name);
    }
  }
  closedir(d);
}

}  // namespace

std::string RunResult::describe() const {
  std::ostringstream os;
  os << "exit status " << status << (timed_out ? " (killed at the time limit)" : "") << "\n";
  os << "--- stdout (" << out.size() << " bytes) ---\n" << out;
  if (!out.empty() && out.back() != '\n') os << "\n";
  os << "--- stderr (" << err.size() << " bytes) ---\n" << err;
  if (!err.empty() && err.back() != '\n') os << "\n";
  // When standard output is on the terminal, out is made from tty, and printing both would show
  // the same text twice.
  if (!tty.empty() && tty != out && _crlf_to_lf(tty) != out) {
    os << "--- terminal (" << tty.size() << " bytes) ---\n" << tty << "\n";
  }
  os << "---";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) { return os << r.describe(); }

CliEnv::CliEnv() : home(dir_.path()), zarn_home(dir_.path() + "/.zarn") {}

CliEnv::~CliEnv() = default;

// An empty token leaves an earlier ZARN_TOKEN in env untouched; it does not remove it.
void CliEnv::point_at(const std::string& url, const std::string& token) {
  env["ZARN_URL"] = url;
  if (!token.empty()) env["ZARN_TOKEN"] = token;
}

void CliEnv::point_legacy_at(const std::string& url, const std::string& token) {
  env["HALVORY_URL"] = url;
  if (!token.empty()) env["HALVORY_TOKEN"] = token;
}

// The stub appends one line per call with its arguments joined by spaces. Setting BROWSER in env
// overrides the harmless default from child_env.
void CliEnv::record_browser() {
  std::string log = tools_ / "browsed";
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n";
  write(tools_ / "browser", script, 0755);
  env["BROWSER"] = tools_ / "browser";
}

// Reads the whole log again every 20 ms until enough lines are there. At the time limit it returns
// what it has, perhaps fewer than asked for, so the caller must check the count; with 0 it returns
// after one look.
std::vector<std::string> CliEnv::browsed(size_t at_least) const {
  const std::string log = tools_ / "browsed";
  std::vector<std::string> lines;
  for (auto start = Clock::now();;) {
    lines.clear();
    std::string text = exists(log) ? read(log) : "";
    size_t at = 0;
    // Counts only lines that have their "\n", so an address still being written is left for the
    // next look.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    if (lines.size() >= at_least || Clock::now() - start > step_timeout) return lines;
    usleep(20000);
  }
}

std::map<std::string, std::string> CliEnv::child_env(
    const std::map<std::string, std::string>& extra, bool terminal) const {
  std::map<std::string, std::string> e;
  const char* path = std::getenv("PATH");
  e["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  e["HOME"] = home;
  e["ZARN_HOME"] = zarn_home;
  e["LANG"] = "C.UTF-8";
  e["TERM"] = terminal ? "xterm-256color" : "dumb";
  e["BROWSER"] = "true";
  for (const char* name : PASSED_THROUGH) {
    if (const char* v = std::getenv(name)) e[name] = v;
  }
  // Later layers win: env overrides the defaults above, and the run's extra variables override
  // env.
  for (const auto* layer : {&env, &extra}) {
    for (const auto& [k, v] : *layer) e[k] = v;
  }
  // Removal waits until all layers are merged, so UNSET can remove a default such as PATH, and a
  // run can give a value to a variable that env marks UNSET.
  for (auto it = e.begin(); it != e.end();) {
    it = it->second == UNSET ? e.erase(it) : std::next(it);
  }
  return e;
}

RunResult CliEnv::run_program(const RunSpec& spec) const {
  // A timeout of zero or less in the spec falls back to this object's limit.
  milliseconds limit = spec.timeout.count() > 0 ? spec.timeout : timeout;
  return _run(spec, child_env(spec.env, spec.terminal != Terminal::kNone), path(spec.cwd), limit,
              step_timeout);
}

RunResult CliEnv::run_program(const std::vector<std::string>& argv,
                              const std::string& input) const {
  RunSpec spec;
  spec.argv = argv;
  spec.input = input;
  return run_program(spec);
}

RunResult CliEnv::run_zarn(RunSpec spec) const {
  // The spec is taken by value, so putting the binary in front leaves the caller's copy unchanged.
  spec.argv.insert(spec.argv.begin(), zarn_binary());
  return run_program(spec);
}

RunResult CliEnv::run(const std::vector<std::string>& args, const std::string& input) const {
  return run_with_env(args, {}, input);
}

RunResult CliEnv::run_with_env(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra,
                               const std::string& input) const {
  RunSpec spec;
  spec.argv = args;
  spec.env = extra;
  spec.input = input;
  return run_zarn(std::move(spec));
}

RunResult CliEnv::run_pty(const std::vector<std::string>& args, const std::vector<Step>& steps,
                          const std::map<std::string, std::string>& extra) const {
  return run_zarn(_stepped(args, steps, extra, Terminal::kAll));
}

RunResult CliEnv::run_tty_stdin(const std::vector<std::string>& args,
                                const std::vector<Step>& steps,
                                const std::map<std::string, std::string>& extra,
                                bool stdout_too) const {
  return run_zarn(
      _stepped(args, steps, extra, stdout_too ? Terminal::kStdinStdout : Terminal::kStdin));
}

RunResult CliEnv::run_steps(const std::vector<std::string>& args, const std::vector<Step>& steps,
                            const std::map<std::string, std::string>& extra) const {
  return run_zarn(_stepped(args, steps, extra, Terminal::kNone));
}

std::string CliEnv::path(const std::string& relpath) const { return _join(home, relpath); }

std::string CliEnv::read(const std::string& relpath) const {
  std::string p = path(relpath);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(_errno_text("read " + p));
  std::string out;
  char buf[65536];
  ssize_t n;
  // Inside the class a plain read would name this method, hence the "::". Reading goes on until 0,
  // since one call may return less than the whole file.
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      throw std::runtime_error(_errno_text("read " + p));
    }
    out.append(buf, n);
  }
  close(fd);
  return out;
}

void CliEnv::write(const std::string& relpath, const std::string& content, mode_t mode) const {
  std::string p = path(relpath);
  _make_parents(p);
  // O_NOFOLLOW makes the write fail when the last component is a symbolic link, rather than change
  // its target. A new file starts private at 0600 until the mode is set below.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(_errno_text("write " + p));
  fchmod(fd, mode);  // exactly this mode, whatever the umask
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      throw std::runtime_error(_errno_text("write " + p));
    }
    done += n;
  }
  close(fd);
}

bool CliEnv::exists(const std::string& relpath) const {
  struct stat st;
  return lstat(path(relpath).c_str(), &st) == 0;
}

mode_t CliEnv::mode(const std::string& relpath) const {
  struct stat st;
  std::string p = path(relpath);
  if (lstat(p.c_str(), &st) != 0) throw std::runtime_error(_errno_text("stat " + p));
  // Masks off the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. For a symbolic link these are the link's own bits.
  return st.st_mode & 07777;
}

std::vector<std::string> CliEnv::list(const std::string& reldir) const {
  std::vector<std::string> out;
  _list(path(reldir), "", out);
  // Sorts whole paths by byte value, so "a-b" comes before "a/b". A missing directory gives an
  // empty list, not an error.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarn::testing
