/*
 * Reads and writes files through raw descriptors, reporting failures through errno or as a
 * FileError built from it. Reading opens without blocking and then polls in short slices, so an
 * interrupt can end a wait. Both writers create a file exclusively, set its mode, write and close
 * it, and unlink it if a step fails. Clean-up calls may change errno, so the writers save it first
 * and restore it before building the message.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/interrupt.hpp"

namespace zarn::support {
namespace {

// Reads errno, so it must be called before anything else that could change it.
std::string _why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string _random_suffix() {
  static const char* A = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 8; ++i) s += A[rd() % 36];
  return s;
}

// write() may take just part of the data: if 4 of 10 bytes go out, off becomes 4 and the next call
// sends the other 6.
bool _write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int open_read(const std::string& path) {
  for (;;) {
    // O_NONBLOCK stays set on the descriptor, so a later read may give EAGAIN; read_some retries
    // on that.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
    check_interrupted();
  }
}

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    // Ctrl-C that lands outside a system call interrupts nothing: look at the flag between
    // short waits rather than block in read().
    check_interrupted();
    // Polling comes before read() because a FIFO without a writer reads as 0 bytes, which would
    // look like the end of the file.
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    check_interrupted();  // Ctrl-C and the data may come together: Ctrl-C wins
    ssize_t got = read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

std::optional<std::string> read_file(const std::string& path, size_t max) {
  int fd = open_read(path);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(_why("cannot read", path));
  }
  // Closes the descriptor on the throwing paths too, including an interrupt thrown from read_some.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) throw FileError(_why("cannot read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) throw FileError("cannot read " + path + ": the file is too large");
  }
  return out;
}

void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" creates "/a", then "/a/b", where
    // npos ends the loop.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) {
      throw FileError(_why("cannot create directory", cur));
    }
  }
  // mkdir's mode is cut by the umask and an existing directory keeps its old one, so the mode is
  // set explicitly.
  chmod(path.c_str(), mode);
}

void write_atomic(const std::string& path, const std::string& data, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  // Only a name collision leads to another attempt; other open errors throw at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + name + "." + _random_suffix();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw FileError(_why("cannot write", path));
  }
  if (fd < 0) throw FileError(_why("cannot write", path));
  // The mode is set before any byte is written, whatever the umask.
  bool ok = fchmod(fd, mode) == 0 && _write_all(fd, data) && fsync(fd) == 0;
  int e = errno;
  // close() stands first so that it runs even when an earlier step has failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = e;
    throw FileError(_why("cannot write", path));
  }
  chmod(path.c_str(), mode);
}

bool create_exclusive(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw FileError(_why("cannot create", path));
  }
  bool ok = fchmod(fd, mode) == 0 && _write_all(fd, data);
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    errno = e;
    throw FileError(_why("cannot write", path));
  }
  return true;
}

std::optional<mode_t> file_mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Keeps the setuid, setgid and sticky bits with the permissions and drops the file type.
  return st.st_mode & 07777;
}

std::string home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

FileLock::FileLock(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // a read-only home still works, just without the lock
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock; the lock file itself stays.
  if (fd_ >= 0) close(fd_);
}

}  // namespace zarn::support
