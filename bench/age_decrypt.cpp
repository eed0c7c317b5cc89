// Decrypts an age file with agecrypt's streaming decrypt, plaintext to /dev/null; the
// figure bench/age_decrypt.sh sets against `age -d` on the same file.
//
//   bench_age_decrypt decrypt FILE.age IDENTITY_FILE
//   bench_age_decrypt generate MIB FILE.age IDENTITY_FILE   (random plaintext, new key)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "agecrypt/age.hpp"

namespace {

using namespace zarn::agecrypt;

int usage() {
  std::cerr << "usage: bench_age_decrypt decrypt FILE.age IDENTITY_FILE\n"
               "       bench_age_decrypt generate MIB FILE.age IDENTITY_FILE\n";
  return 2;
}

// Copies the whole file into memory through its stream buffer. A file that can't be opened throws,
// and main turns that into exit code 1.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(path) + ": cannot open");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int cmd_decrypt(const char* file, const char* identity_file) {
  std::string keys = read_all(identity_file);
  // The identity file may hold other lines too, such as the public key comment that cmd_generate
  // writes above the key.
  auto identity = find_identity_line(keys);
  if (!identity) throw std::runtime_error(std::string(identity_file) + ": no identity line");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(file) + ": cannot open");
  int out = ::open("/dev/null", O_WRONLY);
  std::size_t total = 0;
  // Plaintext arrives in pieces and is dropped after each write, so this function never holds it
  // whole; total adds up the piece sizes.
  decrypt(in, *identity, [&](std::string_view chunk) {
    if (::write(out, chunk.data(), chunk.size()) < 0) throw std::runtime_error("write failed");
    total += chunk.size();
  });
  ::close(out);
  std::cerr << total << " bytes decrypted\n";
  return 0;
}

int cmd_generate(const char* mib, const char* file, const char* identity_file) {
  // Shifting by 20 turns MiB into bytes: 3 becomes 3,145,728.
  std::size_t size = std::strtoull(mib, nullptr, 10) << 20;
  std::string plaintext(size, '\0');
  std::mt19937_64 rng(std::random_device{}());
  // Fills eight bytes per step. The size is a multiple of 1 MiB, so no tail is left over.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(plaintext.data() + i, &v, 8);
  }
  KeyPair kp = generate_identity();
  {
    // Mode 0600 because the file holds the secret key.
    int fd = ::open(identity_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error(std::string(identity_file) + ": cannot create");
    std::string text = "# public key: " + kp.recipient + "\n" + kp.identity + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("write failed");
  }
  // The plaintext and the sealed file are both in memory here, so a run needs at least twice MIB.
  std::string sealed = encrypt(plaintext, {kp.recipient});
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(sealed.data(), sealed.size());
  std::cout << kp.recipient << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string cmd = argc > 1 ? argv[1] : "";
    // argc counts the program name and the command, so two paths make 4. A wrong count falls
    // through to usage and exit code 2.
    if (cmd == "decrypt" && argc == 4) return cmd_decrypt(argv[2], argv[3]);
    if (cmd == "generate" && argc == 5) return cmd_generate(argv[2], argv[3], argv[4]);
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "bench_age_decrypt: " << e.what() << "\n";
    return 1;
  }
}
