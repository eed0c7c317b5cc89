#pragma once
/// Small helpers every test may use: where things are, a temporary directory.
#include <string>
#include <vector>

namespace zarn::testing {

/// The path of the built zarn executable.
std::string zarn_binary();
/// The repository's top directory.
std::string source_dir();
/// The shared test data directory (../shared/testdata); it may be absent.
std::string testdata_dir();

/// Whether an executable of this name is on PATH (or, with a "/", is that file).
bool have_program(const char* name);
/// The full path of an executable on the given PATH value, "" when none.
std::string find_program(const std::string& name, const std::string& path_value);

/// A loopback port nothing listens on (bound and released again).
int free_port();
/// "http://127.0.0.1:PORT" for a port nothing listens on (just released), for
/// connection-refused cases.
std::string unreachable_url();

/// The pieces of `text` that each end with `end`, without it ("a\nb\n" by '\n': "a", "b");
/// anything after the last `end` is left out.
std::vector<std::string> ended_pieces(const std::string& text, char end);

/// A whole file's bytes ("" when it cannot be opened).
std::string slurp(const std::string& path);
/// Writes a file (created or truncated) with exactly these bytes.
void spit(const std::string& path, const std::string& data);

/// Removes a file or a directory tree, making unreadable directories readable on the way;
/// never follows symbolic links. Missing paths are fine.
void remove_tree(const std::string& path);

/// A fresh directory under $TMPDIR (else /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path.
  const std::string& path() const { return path_; }
  /// path() + "/" + rel.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace zarn::testing
