// Files, identities and recipients pass both ways between this module and the age tools
// (age, age-keygen), run as child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agecrypt/age.hpp"
#include "support/testbench.hpp"

namespace zarn::agecrypt {
namespace {

namespace fs = std::filesystem;

using zarn::testing::slurp;
using zarn::testing::spit;

// Gives each test a private temporary directory and helpers to run the age tools in it. Key files,
// messages and captured output all live under dir_, so a helper that names a fixed file such as
// pub.out overwrites what its previous call left there.
class AgeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zarn::testing::have_program("age") || !zarn::testing::have_program("age-keygen")) {
      // A skip in SetUp keeps the test body from running, but TearDown still runs, with dir_
      // empty.
      GTEST_SKIP() << "age and age-keygen are not on PATH; interoperability not checked";
    }
    char tmpl[] = "/tmp/agecrypt-interop-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be a writable array and holds the real path
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or failed before the directory existed, and then there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs argv with stdin from in_file (or /dev/null) and stdout to out_file; exit status.
  int run(const std::vector<std::string>& argv, const fs::path& out_file,
          const fs::path& in_file = "/dev/null") {
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open(in_file.c_str(), O_RDONLY);
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Opened for appending, unlike the output file, so the messages of successive runs in one
      // test collect here and tool_stderr returns them all.
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // The child leaves through _exit, so it neither runs the test program's exit handlers nor
      // flushes stdio buffers copied from the parent. Status 126 means a redirection could not be
      // opened, 127 that the program could not be started.
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // execvp wants an array of pointers ended by a null. The pointers borrow from argv, which
      // stays alive until the process image is replaced.
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no normal exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string tool_stderr() { return slurp(dir_ / "stderr"); }

  // A key made by age-keygen: the key file's path and its recipient.
  std::pair<fs::path, std::string> keygen(const std::string& name) {
    fs::path key = dir_ / name;
    // The first run writes the key file, the second reads it back and prints the recipient derived
    // from it, so this order matters. The printed line is trimmed because callers compare it and
    // pass it on as an argument.
    EXPECT_EQ(run({"age-keygen", "-o", key.string()}, dir_ / "keygen.out"), 0) << tool_stderr();
    EXPECT_EQ(run({"age-keygen", "-y", key.string()}, dir_ / "pub.out"), 0) << tool_stderr();
    return {key, std::string(trim_ascii(slurp(dir_ / "pub.out")))};
  }

  static std::string identity_of(const fs::path& key_file) {
    std::string text = slurp(key_file);
    auto line = find_identity_line(text);
    EXPECT_TRUE(line.has_value());
    // The line is copied into a string of its own, since text ends with this function. When no
    // line was found the test has already failed, and an empty string avoids reading an empty
    // optional.
    return line ? std::string(*line) : std::string();
  }

  fs::path dir_;
};

// Deterministic bytes, so a failing size can be repeated exactly: index 0 gives 13 >> 3 = 1, index
// 1 gives 7932 >> 3 = 991, stored as its low byte 0xDF.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + 13) >> 3);
  return s;
}

// Sizes around the chunk borders: an empty message, short ones, a final chunk that is exactly
// full, one byte spilling into a second chunk, and three full chunks with a 77-byte tail.
const std::size_t kSizes[] = {0, 1, 1000, CHUNK, CHUNK + 1, 3 * CHUNK + 77};

TEST_F(AgeInterop, KeysAgreeBothWays) {
  // age-keygen's file and recipient, read here.
  auto [key, recipient] = keygen("theirs.key");
  // The recipient is computed here from the tool's secret key and must match the one the tool
  // computed itself.
  EXPECT_EQ(recipient_of(parse_identity(identity_of(key))), recipient);
  EXPECT_NO_THROW(parse_recipient(recipient));
  // Our identity, in an identity file age-keygen reads.
  KeyPair ours = generate_identity();
  // The leading comment line makes age-keygen skip a line before it reaches the identity.
  spit(dir_ / "ours.key", "# created by agecrypt\n" + ours.identity + "\n");
  ASSERT_EQ(run({"age-keygen", "-y", (dir_ / "ours.key").string()}, dir_ / "y.out"), 0)
      << tool_stderr();
  EXPECT_EQ(trim_ascii(slurp(dir_ / "y.out")), ours.recipient);
  // ... and age decrypts with it.
  spit(dir_ / "ours.age", encrypt("for our own key", {ours.recipient}));
  // No -o is given, so the plaintext goes to stdout, which run sends to ours.out.
  ASSERT_EQ(run({"age", "-d", "-i", (dir_ / "ours.key").string(), (dir_ / "ours.age").string()},
                dir_ / "ours.out"),
            0)
      << tool_stderr();
  EXPECT_EQ(slurp(dir_ / "ours.out"), "for our own key");
}

TEST_F(AgeInterop, AgeDecryptsWhatWeEncrypt) {
  auto [key, recipient] = keygen("theirs.key");
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string plaintext = sample(n);
    spit(dir_ / "msg.age", encrypt(plaintext, {recipient}));
    // ASSERT ends the loop at the first failing size, because msg.out could still hold the
    // plaintext of the size before.
    ASSERT_EQ(run({"age", "-d", "-i", key.string(), "-o", (dir_ / "msg.out").string(),
                   (dir_ / "msg.age").string()},
                  dir_ / "stdout"),
              0)
        << tool_stderr();
    EXPECT_EQ(slurp(dir_ / "msg.out"), plaintext);
  }
}

TEST_F(AgeInterop, WeDecryptWhatAgeEncrypts) {
  KeyPair ours = generate_identity();
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string plaintext = sample(n);
    spit(dir_ / "msg.txt", plaintext);
    ASSERT_EQ(run({"age", "-e", "-r", ours.recipient, "-o", (dir_ / "msg.age").string(),
                   (dir_ / "msg.txt").string()},
                  dir_ / "stdout"),
              0)
        << tool_stderr();
    std::string file = slurp(dir_ / "msg.age");
    EXPECT_EQ(decrypt(file, ours.identity), plaintext);
    // The same file goes through the streaming form too. Its pieces, joined in the order they
    // arrive, must equal the whole plaintext.
    std::ifstream in(dir_ / "msg.age", std::ios::binary);
    std::string streamed;
    decrypt(in, ours.identity, [&](std::string_view c) { streamed.append(c); });
    EXPECT_EQ(streamed, plaintext);
  }
}

TEST_F(AgeInterop, TwoRecipientFilesOpenWithEitherIdentity) {
  auto [key, recipient] = keygen("theirs.key");
  KeyPair ours = generate_identity();
  std::string plaintext = sample(2 * CHUNK + 3);

  // Written here to both: age opens it with its key, we open it with ours.
  spit(dir_ / "ours.age", encrypt(plaintext, {ours.recipient, recipient}));
  ASSERT_EQ(run({"age", "-d", "-i", key.string(), (dir_ / "ours.age").string()}, dir_ / "ours.out"),
            0)
      << tool_stderr();
  EXPECT_EQ(slurp(dir_ / "ours.out"), plaintext);
  EXPECT_EQ(decrypt(slurp(dir_ / "ours.age"), ours.identity), plaintext);

  // Written by age to both: either identity opens it here.
  spit(dir_ / "msg.txt", plaintext);
  // The recipients are named in the opposite order from the file above, so our identity is tried
  // as the first recipient in one file and the second in the other.
  ASSERT_EQ(run({"age", "-e", "-r", recipient, "-r", ours.recipient, "-o",
                 (dir_ / "theirs.age").string(), (dir_ / "msg.txt").string()},
                dir_ / "stdout"),
            0)
      << tool_stderr();
  std::string file = slurp(dir_ / "theirs.age");
  EXPECT_EQ(decrypt(file, ours.identity), plaintext);
  EXPECT_EQ(decrypt(file, identity_of(key)), plaintext);
  // A third identity matches neither stanza.
  EXPECT_THROW(decrypt(file, generate_identity().identity), AgeError);
}

TEST_F(AgeInterop, AgeRejectsWhatWeWouldReject) {
  // A flipped payload byte in a file we wrote is refused by age too: both sides
  // authenticate the same bytes.
  auto [key, recipient] = keygen("theirs.key");
  std::string file = encrypt(sample(100), {recipient});
  // The 100 bytes are sealed as 100 bytes of ciphertext and a 16-byte tag at the end of the file.
  // Counting back 20 therefore hits ciphertext byte 96, leaving header, nonce and tag as they
  // were, so the refusal must come from the payload check.
  file[file.size() - 20] ^= 1;
  spit(dir_ / "bad.age", file);
  EXPECT_NE(run({"age", "-d", "-i", key.string(), (dir_ / "bad.age").string()}, dir_ / "bad.out"),
            0);
  EXPECT_THROW(decrypt(file, identity_of(key)), AgeError);
}

}  // namespace
}  // namespace zarn::agecrypt
