#pragma once
/// Files: bounded reads, private atomic writes, directories.
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace zarn::support {

/// A file failure, with the path and the system's reason in what().
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Opens a file for reading without ever blocking in open() (a FIFO does not wait for its
/// writer there; read_some waits instead). -1 with errno set on failure.
int open_read(const std::string& path);

/// Reads up to n bytes from fd: 0 at the end, -1 with errno on failure. A wait for data
/// (a FIFO, a pipe) goes in short slices that notice Ctrl-C and throw Interrupted.
ssize_t read_some(int fd, char* buf, size_t n);

/// The whole file; nullopt when it does not exist. Throws FileError on other
/// failures or when it is larger than max bytes.
std::optional<std::string> read_file(const std::string& path, size_t max = 64u << 20);

/// Creates the directory and its parents; sets `mode` on the last one
/// (a failure to change the mode is ignored).
void make_dirs(const std::string& path, mode_t mode);

/// Replaces path atomically: a ".NAME.XXXXXX" temporary in the same
/// directory, created exclusively with `mode` before any byte is written,
/// fsynced, renamed over the target, then the mode set again. On failure the
/// temporary is removed and the target is untouched. Throws FileError.
void write_atomic(const std::string& path, const std::string& data, mode_t mode);

/// Creates a new file exclusively (O_EXCL) with mode and writes data; false
/// when it already exists. Throws FileError on other failures.
bool create_exclusive(const std::string& path, const std::string& data, mode_t mode);

/// The permission bits of a path, nullopt when it does not exist.
std::optional<mode_t> file_mode(const std::string& path);

/// The user's home directory ($HOME, else the password database).
std::string home_dir();

/// An advisory exclusive lock on a file (created 0600 when missing), held
/// for the object's life.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zarn::support
