#pragma once
/// Buffered output to a file descriptor, an unnamed private spool file, and copying one
/// descriptor to another; every failure of the writing side carries its errno.
#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn::support {

/// A write that failed; code is the errno, what() the system's description of it.
struct WriteError : std::runtime_error {
  WriteError(int code_, const std::string& what) : std::runtime_error(what), code(code_) {}
  int code;
};

/// Writes to a descriptor it does not own, through a buffer of a fixed size.
class FdOut {
 public:
  explicit FdOut(int fd, std::size_t buffer = std::size_t{1} << 20);
  FdOut(const FdOut&) = delete;
  FdOut& operator=(const FdOut&) = delete;
  /// Appends text; writes the buffer out when it fills. Throws WriteError.
  void write(std::string_view text);
  /// Writes out what is buffered. Throws WriteError.
  void flush();
  /// Drops what is buffered, unwritten (for a descriptor about to start over).
  void discard();
  /// Bytes taken so far.
  std::size_t written() const { return total_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t cap_;
  std::size_t total_ = 0;
};

/// Writes all of text to fd (retrying short writes and EINTR). Throws WriteError.
void write_all(int fd, std::string_view text);

/// A new unnamed file, readable by its owner only, in dir, for the life of the returned
/// descriptor (O_TMPFILE where the file system has it, else a random name unlinked at
/// once). Throws FileError.
int private_spool(const std::string& dir);

/// Gives a private_spool made in path's directory the name path, in place of whatever file
/// or link is there (the name is unlinked, nothing is written through it). False when the
/// system cannot (a spool without O_TMPFILE, no /proc, another file system); path is then
/// as it was, or gone when another file took the name in between.
bool link_spool_as(int spool, const std::string& path);

/// Copies everything of `from`, from its start, to `to`, inside the kernel where it can
/// (copy_file_range, sendfile). A failure to read `from` is a FileError; a failure to
/// write `to` is a WriteError.
void copy_fd(int from, int to);

/// Creates path exclusively (O_EXCL) with mode and copies everything of `from` into it;
/// false when it already exists. Throws FileError on other failures, removing what it
/// made.
bool copy_to_new_file(int from, const std::string& path, mode_t mode);

}  // namespace zarn::support
