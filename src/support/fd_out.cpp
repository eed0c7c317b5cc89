#include "support/fd_out.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "support/files.hpp"

namespace zarn::support {
namespace {

[[noreturn]] void _write_failed(int e) { throw WriteError(e, std::strerror(e)); }

std::string _random_name() {
  static const char* A = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s = ".zarn-spool-";
  for (int i = 0; i < 12; ++i) s += A[rd() % 36];
  return s;
}

}  // namespace

FdOut::FdOut(int fd, std::size_t buffer) : fd_(fd), cap_(buffer) { buf_.reserve(cap_); }

void FdOut::write(std::string_view text) {
  total_ += text.size();
  if (text.size() >= cap_ / 4 && !text.empty()) {
    flush();
    write_all(fd_, text);  // a large piece goes straight out, uncopied
    return;
  }
  if (buf_.size() + text.size() > cap_) flush();
  buf_.append(text);
}

void FdOut::discard() {
  total_ -= buf_.size();
  buf_.clear();
}

void FdOut::flush() {
  if (buf_.empty()) return;
  write_all(fd_, buf_);
  buf_.clear();
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      _write_failed(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int private_spool(const std::string& dir) {
  std::string where = dir.empty() ? "." : dir;
  int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw FileError("cannot create a temporary file in " + where + ": " + std::strerror(errno));
  }
  for (int tries = 0; tries < 100; ++tries) {
    std::string path = where + "/" + _random_name();
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) break;
  }
  throw FileError("cannot create a temporary file in " + where + ": " + std::strerror(errno));
}

bool link_spool_as(int spool, const std::string& path) {
  std::string proc = "/proc/self/fd/" + std::to_string(spool);
  auto link_in = [&] {
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  if (link_in()) return true;
  if (errno != EEXIST) return false;
  // Unlinked first, not renamed over: ext4 writes out the whole new file at once on a
  // rename that replaces one (and on a truncation to nothing), which a fresh name avoids.
  return unlink(path.c_str()) == 0 && link_in();
}

void copy_fd(int from, int to) {
  if (lseek(from, 0, SEEK_SET) < 0) {
    throw FileError(std::string("cannot read a temporary file: ") + std::strerror(errno));
  }
  // copy_file_range shares or copies blocks between files inside the kernel; sendfile
  // also moves them into a pipe or device; some targets refuse both, and then a plain
  // loop does the same.
  for (bool first = true;; first = false) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    // Refused outright (another kind of target, another file system): try sendfile. Once
    // bytes have moved, a failure is the target's.
    if (!first || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                   errno != EBADF && errno != EPERM)) {
      _write_failed(errno);
    }
    break;
  }
  for (;;) {
    ssize_t n = sendfile(to, from, nullptr, std::size_t{1} << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    // The source is a plain file just written, so a failure here is the target's.
    _write_failed(errno);
  }
  std::string buf(std::size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw FileError(std::string("cannot read a temporary file: ") + std::strerror(errno));
    if (n == 0) return;
    write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

bool copy_to_new_file(int from, const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw FileError("cannot create " + path + ": " + std::strerror(errno));
  }
  std::string why;
  try {
    if (fchmod(fd, mode) != 0) _write_failed(errno);
    copy_fd(from, fd);
  } catch (const std::runtime_error& e) {
    why = e.what();
  }
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) {
    unlink(path.c_str());
    throw FileError("cannot write " + path + ": " + why);
  }
  return true;
}

}  // namespace zarn::support
