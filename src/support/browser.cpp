/*
 * Hands a web address to a browser as a separate program and reports whether that program started.
 * open_url first refuses addresses that are not http or https, then walks the command lines from
 * browser_commands and stops at the first one _spawn gets running. The arguments go to exec as a
 * list, so _spawn itself puts no shell between the address and the program.
 */
#include "support/browser.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarn::support {
namespace {

bool _openable(const std::string& url) {
  auto starts = [&](const char* p) { return strncasecmp(url.c_str(), p, std::strlen(p)) == 0; };
  if (!starts("http://") && !starts("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Runs of blanks count as one and quotes have no special meaning, so a path with a space in it
// comes out as two words.
std::vector<std::string> _words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Starts argv detached and reports whether exec succeeded. The grandchild
// reports a failed exec through a close-on-exec pipe; EOF means it is running.
bool _spawn(const std::vector<std::string>& argv) {
  // Built before the fork, so the child need not allocate; the pointers borrow the strings in
  // argv.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& w : argv) cargv.push_back(const_cast<char*>(w.c_str()));
  cargv.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(devnull);
    return false;
  }
  pid_t mid = fork();
  if (mid < 0) {
    close(devnull);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (mid == 0) {
    setsid();
    pid_t pid = fork();
    // The middle process leaves at once, so the parent's waitpid is short and the browser is not
    // the parent's child to reap.
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Nothing else of ours (sockets, the terminal) may leak into the browser.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // The descriptors were marked close-on-exec, not closed, so fds[1] can still carry errno if
    // exec fails.
    execvp(cargv[0], cargv.data());
    int err = errno;
    (void)!write(fds[1], &err, sizeof err);
    _exit(127);
  }
  // If the parent kept its own write end open, the read below would never see the end of the pipe.
  close(fds[1]);
  close(devnull);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  return ok && n == 0;
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
  std::vector<std::vector<std::string>> out;
  const char* browser = std::getenv("BROWSER");
  if (browser && *browser) {
    std::string all = browser;
    size_t start = 0;
    for (;;) {
      size_t colon = all.find(':', start);
      std::vector<std::string> words =
          _words(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (!words.empty()) {
        bool placed = false;
        for (auto& w : words) {
          // The search resumes after the inserted address, so a "%s" inside the address is not
          // replaced in turn.
          for (size_t p = w.find("%s"); p != std::string::npos; p = w.find("%s", p + url.size())) {
            w.replace(p, 2, url);
            placed = true;
          }
        }
        if (!placed) words.push_back(url);
        out.push_back(std::move(words));
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Also reached when $BROWSER holds nothing but colons and blanks.
  if (out.empty()) out.push_back({"xdg-open", url});
  return out;
}

bool open_url(const std::string& url) {
  if (!_openable(url)) return false;
  for (const auto& argv : browser_commands(url)) {
    if (_spawn(argv)) return true;
  }
  return false;
}

}  // namespace zarn::support
