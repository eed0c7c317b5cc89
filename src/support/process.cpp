/*
 * Looks up programs and runs one as a foreground child, giving back its exit code. run_foreground
 * starts argv[0] as a path, with no search of PATH, so a bare name has to go through
 * find_executable first. It also uses up the caller's environment strings, overwriting them once
 * the spawn call returns or when an earlier step throws. From just before the spawn until the wait
 * ends, this process ignores SIGINT and SIGQUIT.
 */
#include "support/process.hpp"

#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarn::support {
namespace {

bool _executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string _default_path() {
  size_t n = confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string p(n, '\0');
  confstr(_CS_PATH, p.data(), n);
  // confstr counts the terminating NUL in n, so the last byte is dropped.
  p.resize(n - 1);
  return p;
}

// Overwrites each string before its memory is released; a plain clear() would leave the bytes in
// the heap. On an empty vector it does nothing, so calling it twice is fine.
void _wipe(std::vector<std::string>& env) {
  for (auto& e : env) {
    if (!e.empty()) OPENSSL_cleanse(e.data(), e.size());
    e.clear();
    e.shrink_to_fit();
  }
  env.clear();
}

// Ignores SIGINT and SIGQUIT for its lifetime: the terminal sends them to the whole
// foreground group, and the child is the one to act on them.
class IgnoredTerminalSignals {
 public:
  IgnoredTerminalSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int_);
    sigaction(SIGQUIT, &ign, &old_quit_);
  }
  ~IgnoredTerminalSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoredTerminalSignals(const IgnoredTerminalSignals&) = delete;
  IgnoredTerminalSignals& operator=(const IgnoredTerminalSignals&) = delete;

 private:
  struct sigaction old_int_ {
  }, old_quit_{};
};

}  // namespace

std::string find_executable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return _executable_file(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : _default_path();
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: with PATH "/bin:" the name "x" is tried as
    // "/bin/x", then "./x".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int run_foreground(const std::vector<std::string>& argv, std::vector<std::string>&& env) {
  // Covers the exits by exception before the explicit wipe below.
  struct Wiper {
    std::vector<std::string>& env;
    ~Wiper() { _wipe(env); }
  } wiper{env};
  if (argv.empty() || argv[0].empty()) throw SpawnError("cannot start: no program given", EINVAL);

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    throw SpawnError("cannot start " + argv[0] + ": " + std::strerror(err), err);
  }
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // Ignored signals stay ignored across exec, and this process ignores two of them by the time it
  // spawns. The child therefore gets default actions and an empty signal mask, or Ctrl-C would not
  // stop it.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::fflush(nullptr);  // our own output first, then the child's
  IgnoredTerminalSignals ignoring;
  pid_t pid = -1;
  // glibc's posix_spawn returns once the child has exec'd, or with exec's error.
  int err = posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, cargv.data(), cenv.data());
  // These pointers lead into the strings of env, so they go before the strings do.
  cenv.clear();
  _wipe(env);
  if (err != 0) throw SpawnError("cannot start " + argv[0] + ": " + std::strerror(err), err);

  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    throw SpawnError("cannot wait for " + argv[0] + ": " + std::strerror(errno), errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by SIGINT (2) gives 130.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace zarn::support
