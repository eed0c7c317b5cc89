/*
 * Gives tests their file, program and port helpers on plain POSIX calls. remove_tree hands its
 * path to _remove_at, which works down the tree relative to open directory descriptors, and
 * TempDir ties a fresh directory's life to an object by calling remove_tree from its destructor.
 * have_program picks the search path and leaves the search to find_program, as unreachable_url
 * leaves the port to free_port.
 */
#include "support/testbench.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::testing {

namespace {

// Works depth first, because a directory can be removed only once it is empty. A symbolic link is
// looked up as itself, so it takes the unlink branch and its target is left alone.
void _remove_at(int parent, const char* name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  // A test may have taken the owner's rights away to provoke a failure.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(parent, name, st.st_mode | S_IRWXU, 0);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir) {
      // The names are collected before anything is deleted, since removing entries during a
      // readdir scan can disturb what the scan returns.
      std::vector<std::string> names;
      while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.emplace_back(e->d_name);
        }
      }
      for (const auto& n : names) _remove_at(dirfd(dir), n.c_str());
      // fdopendir took over fd, so closedir closes it too; only the failed branch closes fd
      // directly.
      closedir(dir);
    } else {
      close(fd);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::string zarn_binary() { return ZARN_BINARY; }

std::string source_dir() { return ZARN_SOURCE_DIR; }

std::string testdata_dir() { return ZARN_TESTDATA_DIR; }

std::string find_program(const std::string& name, const std::string& path_value) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry, searched as the current directory:
  // with "/bin:" the second round starts at 5, the length, and dir becomes ".".
  while (start <= path_value.size()) {
    size_t colon = path_value.find(':', start);
    if (colon == std::string::npos) colon = path_value.size();
    std::string dir = path_value.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) {
      return full;
    }
    start = colon + 1;
  }
  return "";
}

bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  return !find_program(name, path ? path : "/usr/local/bin:/usr/bin:/bin").empty();
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Stays 0 unless both bind and getsockname succeed, which is how a failure is noticed after the
  // close.
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);  // bound but never listening: connecting is refused even before this
  if (port == 0) throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  return port;
}

std::string unreachable_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  _remove_at(AT_FDCWD, path.c_str());
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string templ = base + "/zarn-test-XXXXXX";
  // mkdtemp fills in the X's inside templ, so afterwards templ names the new directory.
  if (!mkdtemp(templ.data())) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  // Absolute and free of symlinks, so paths a program prints compare equal.
  char* real = realpath(templ.c_str(), nullptr);
  path_ = real ? real : templ;
  std::free(real);
}

TempDir::~TempDir() { remove_tree(path_); }

std::vector<std::string> ended_pieces(const std::string& text, char end) {
  std::vector<std::string> out;
  size_t at = 0;
  // Adjacent ends give empty pieces: "a,,b" cut by ',' moves at through 0, 2 and 3 and yields "a"
  // and "".
  for (size_t z; (z = text.find(end, at)) != std::string::npos; at = z + 1) {
    out.push_back(text.substr(at, z - at));
  }
  return out;
}

}  // namespace zarn::testing
