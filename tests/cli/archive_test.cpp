// `zarn archive verify | request | open` through the built binary against the fake instance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "agecrypt/age.hpp"
#include "fake_instance.hpp"
#include "support/base64.hpp"
#include "support/cli_runner.hpp"
#include "support/json.hpp"
#include "support/yaml.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// The `*` stands for the meeting id. The same pattern registers the fake's reply and later looks
// up the request that matched it, so both uses must stay the same text.
const char* OPEN = "/api/archive/meetings/*/open";
// A character's index here is its 6-bit value, so tests can flip one chosen bit of an encoded
// character: `B64[B64.find(c) ^ 1]` turns A (0) into B (1), and `^ 32` flips the highest bit
// instead.
const std::string B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Walks the PATH entries by hand and asks for execute permission on `dir/name`. An unset PATH
// counts as empty, and empty entries are skipped rather than read as the current directory.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t at = 0;
  // `<=` with `end + 1` lets the last entry, which has no colon after it, take its turn and then
  // ends the loop. For `/bin:/usr/bin` (13 characters) `at` goes 0, 5, 14, and 14 is past the
  // size.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// One-shot compression, which records the content size in the frame header. That is the opposite
// of `zst_undeclared`, so pick between them by whether the reader should learn the size before it
// inflates.
std::string zst(const std::string& data) {
  // The bound is the worst case for this input length, so the single call cannot run out of room;
  // the buffer is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// `times` copies of `piece`, then `tail`, as one frame that does not declare its size.
std::string zst_undeclared(const std::string& piece, size_t times, const std::string& tail = "") {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  // Feeds one piece and drains the output buffer as often as needed. `in` keeps its position
  // between rounds, so a piece larger than one round is continued and not sent again.
  auto push = [&](std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(c, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buf.data(), o.pos);
      // The two modes finish differently. While continuing, it is enough that the input was taken,
      // since zstd may hold output back; when ending, only a return of 0 means the frame's last
      // bytes have been flushed.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  };
  // At least one piece must go in this way before the end. If the very first call ended the frame,
  // zstd would know the whole size and write it into the header.
  for (size_t i = 0; i < times; ++i) push(piece, ZSTD_e_continue);
  push(tail, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  // Checks the helper's own premise: a frame that declared its size would be judged by its header,
  // and the tests of the running output count would pass without exercising it.
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// A frame whose header declares `declared` bytes and holds one 16-byte RLE block.
std::string zst_declaring(unsigned long long declared) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += '\xc0';  // 8-byte content size, window descriptor, no checksum, no dictionary
  f += '\x00';  // 1 KiB window
  // Little-endian, lowest byte first: 268435457 (0x10000001) becomes 01 00 00 10 00 00 00 00.
  for (int i = 0; i < 8; ++i) f += static_cast<char>((declared >> (8 * i)) & 0xff);
  // 1 | 2 | 128 = 131, stored as the three bytes 83 00 00. With the single `x` to repeat, the
  // frame is 18 bytes long and yields 16, whatever size it declares, so a test can announce a
  // terabyte at no cost.
  unsigned header = 1 | (1 << 1) | (16 << 3);  // last block, RLE, 16 bytes
  for (int i = 0; i < 3; ++i) f += static_cast<char>((header >> (8 * i)) & 0xff);
  f += 'x';
  EXPECT_EQ(ZSTD_getFrameContentSize(f.data(), f.size()), declared);
  return f;
}

// Equality regardless of member order.
::testing::AssertionResult same(const Json& a, const Json& b) {
  // `ordered_json` compares objects as sequences, so the same members in another order would
  // differ. Parsing the dumps again as plain `json` sorts the keys at every depth; array order
  // still counts.
  if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a.dump() << "\n  vs " << b.dump();
}

// Base64 as the age header writes it, without the trailing `=`. 32 bytes give 43 characters, and
// 31 bytes give 42.
std::string unpadded(std::string_view bytes) {
  std::string s = support::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Three events in deliberately untidy JSON Lines: a CRLF ending, an empty line, a line of blanks,
// a lone CR as a line end, and a last line with blanks around it and no line end. A reader that
// splits at LF only would join events 2 and 3 and fail to parse them.
const std::string EVENTS_JSONL =
    "{\"seq\": 1, \"type\": \"joined\", \"who\": \"Zo\xc3\xab\"}\r\n"
    "\n"
    "   \t\n"
    "{\"type\": \"said\", \"seq\": 2, \"text\": \"hi\"}\r"
    "  {\"type\": \"left\", \"seq\": 3}  ";
// The same three events as values, with each event's members in the order of the input. Compare
// through `same` where the program may have reordered them.
const Json EVENTS = Json::parse(R"([{"seq": 1, "type": "joined", "who": "Zoë"},
                                    {"type": "said", "seq": 2, "text": "hi"},
                                    {"type": "left", "seq": 3}])");
// The exact bytes `--out` must produce for those events: compact, one per line, keys sorted,
// non-ASCII escaped. Event 2 shows the sorting: it arrives as type, seq, text and is written as
// seq, text, type.
const std::string EVENTS_FILE =
    "{\"seq\":1,\"type\":\"joined\",\"who\":\"Zo\\u00eb\"}\n"
    "{\"seq\":2,\"text\":\"hi\",\"type\":\"said\"}\n"
    "{\"seq\":3,\"type\":\"left\"}\n";

// Gives each test its own home directory, fake instance and fresh age key pair. A test sets the
// instance's reply with one of the `serve_` helpers, runs the binary through `open`, `env.run` or
// `run_to`, and then inspects status, output and the files left in the home. Relative names given
// to the program and to `env` mean the same files.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    env.point_at(fake.url(), "tok");
    keys = agecrypt::generate_identity();
    // Laid out as age-keygen writes it, with the secret on the third line, so each use of
    // `key.txt` also makes the program skip comment lines. The recipient on the second line is
    // public.
    env.write("key.txt",
              "# created: 2024-05-01T10:00:00Z\n# public key: " + keys.recipient + "\n" +
                  keys.identity + "\n",
              0600);
  }
  // Only the age layer. Callers compress first with one of the `zst` helpers, or pass plain text
  // on purpose to get an archive that decrypts but does not inflate.
  std::string encrypt(const std::string& plaintext) {
    return agecrypt::encrypt(plaintext, {keys.recipient});
  }
  // Takes the raw age bytes and does the base64 step itself. The reply stays in force until the
  // route is registered again, so several `open` calls can share one.
  void serve_recipient(const std::string& ciphertext) {
    fake.on(
        "POST", OPEN,
        Reply::json({{"mode", "recipient"}, {"ciphertext", support::base64_encode(ciphertext)}}));
  }
  void serve_sealed(const Json& events) {
    fake.on("POST", OPEN, Reply::json({{"mode", "sealed"}, {"events", events}}));
  }
  // The approval is the same on each call. The fake answers with whatever reply is registered and
  // does not spend it, so a test may open repeatedly.
  RunResult open(std::vector<std::string> extra, const std::string& meeting = "mtg_1") {
    std::vector<std::string> args = {"archive", "open", meeting, "--approval", "apr_7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return env.run(args);
  }
  // zarn with its standard output sent by the shell to `target` (a device, a pipe command
  // when it starts with "|").
  RunResult run_to(const std::string& target, const std::vector<std::string>& args) {
    // After the `-c` script the shell takes the next argument as `$0`, here the binary, and the
    // rest as `$@`, so arguments with spaces survive unsplit. With a redirection `exec` makes the
    // exit status zarn's own; with a pipe the status is that of the last command in it.
    std::vector<std::string> argv = {
        "sh", "-c", target[0] == '|' ? "\"$0\" \"$@\" " + target : "exec \"$0\" \"$@\" >" + target,
        zarn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return env.run_program(argv);
  }
  // JSON Lines of n events whose pads do not compress, so the ciphertext fills many age
  // chunks.
  static std::string many_events(int n) {
    std::string text;
    // A fixed seed for a xorshift generator: each call with the same `n` returns the same text.
    // `TheAnswerIsReadWhateverItsShape` calls this twice and relies on getting equal events.
    unsigned long long x = 88172645463325252ull;
    for (int i = 0; i < n; ++i) {
      std::string pad;
      for (int k = 0; k < 24; ++k) {
        // One generator step, its three updates run left to right by the comma operator. The low
        // four bits then choose a hex digit, and `x` carries on into the next event so the pads
        // differ.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        pad += "0123456789abcdef"[x & 15];
      }
      text += "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}\n";
    }
    return text;
  }
  // Every *.age file under home.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (const auto& f : env.list()) {
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".age") == 0) out.push_back(f);
    }
    return out;
  }
  // Loops over several cases need this between runs: with `mtg_1.age` still there, the next kept
  // file would be `mtg_1.1.age` and the expected message would not match.
  void remove_kept() {
    for (const auto& f : kept()) unlink(env.path(f).c_str());
  }

  CliEnv env;
  FakeInstance fake;
  // Tests for a mismatch generate another pair and leave this one alone, since `key.txt` already
  // holds this identity.
  agecrypt::KeyPair keys;
};

// ---- verify -------------------------------------------------------------------------------

TEST_F(Archive, VerifyNotesTheResultInATableAndSetsTheStatus) {
  // With the default format a good result leaves standard output empty and puts the note on
  // standard error.
  fake.on("GET", "/api/archive/verify", Reply::json({{"ok", true}, {"entries", 12}}));
  auto r = env.run({"archive", "verify"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "manifest verifies: 12 entries\n");
  EXPECT_EQ(fake.last("GET", "/api/archive/verify").header("authorization"), "Bearer tok");

  // Errors form a one-column table on standard output. The second one carries the terminal
  // sequence ESC `[2J`, which must be dropped whole: `signature \x1b[2Jbad` prints as `signature
  // bad`, with no stray `[2J` left.
  fake.on("GET", "/api/archive/verify",
          Reply::json({{"ok", false},
                       {"entries", 3},
                       {"errors", {"chain broken at entry 2", "signature \x1b[2Jbad"}}}));
  r = env.run({"archive", "verify"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "ERROR\nchain broken at entry 2\nsignature bad\n");
  EXPECT_EQ(r.err, "manifest does NOT verify (3 entries)\n");

  // An answer without `entries` counts as 0 and still succeeds.
  fake.on("GET", "/api/archive/verify", Reply::json({{"ok", true}}));
  r = env.run({"archive", "verify"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "manifest verifies: 0 entries\n");
}

TEST_F(Archive, VerifyPrintsTheAnswerWholeInJsonAndYamlWithTheSameStatus) {
  struct Case {
    Json answer;
    const char* format;
    int status;
  };
  // `extra` is a member the table never shows; it is here to prove that the structured formats
  // pass the whole answer through and not a selection of known fields.
  const Json bad = {{"ok", false}, {"entries", 4}, {"errors", {"object missing"}}, {"extra", "x"}};
  const Json good = {{"ok", true}, {"entries", 4}};
  for (const Case& c : std::vector<Case>{
           {bad, "json", 1}, {bad, "yaml", 1}, {good, "json", 0}, {good, "yaml", 0}}) {
    fake.on("GET", "/api/archive/verify", Reply::json(c.answer));
    auto r = env.run({"archive", "verify", "-o", c.format});
    EXPECT_EQ(r.status, c.status) << c.format << r;
    // The human note is left out in these formats, even for a failed verification; the exit status
    // alone tells the result apart.
    EXPECT_EQ(r.err, "") << r;
    // The YAML branch goes through a dump and a second parse so that both branches end in the same
    // JSON type for `same`.
    Json got = std::string(c.format) == "json" ? Json::parse(r.out)
                                               : Json::parse(support::yaml_load(r.out).dump());
    EXPECT_TRUE(same(got, c.answer)) << r;
  }
}

// ---- request ------------------------------------------------------------------------------

TEST_F(Archive, RequestSendsTheReasonAndSaysWhatComesNext) {
  // The id contains a slash and a space on purpose. It must be percent-encoded as one path segment
  // in the request (`mtg%2F1%20x`) but shown as typed in the advice. Standard output holds the
  // approval id and nothing else.
  fake.on("POST", "/api/archive/meetings/*/open-requests",
          Reply::json({{"approval", "apr_7"}, {"status", "pending"}}));
  auto r = env.run({"archive", "request", "mtg/1 x", "--reason", "legal hold — case 12"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "apr_7\n");
  EXPECT_EQ(r.err,
            "open request apr_7 is pending: someone else must approve it in Approvals, then run "
            "`zarn archive open mtg/1 x --approval apr_7`\n");
  auto sent = fake.last("POST", "/api/archive/meetings/*/open-requests");
  EXPECT_EQ(sent.path, "/api/archive/meetings/mtg%2F1%20x/open-requests");
  EXPECT_EQ(sent.json(), Json({{"reason", "legal hold — case 12"}}));
}

TEST_F(Archive, RequestStatusDefaultsToPendingAndStructuredFormatsPrintTheAnswer) {
  // A missing status and an empty one must both read as pending.
  for (const Json& answer :
       {Json{{"approval", "apr_8"}}, Json{{"approval", "apr_8"}, {"status", ""}}}) {
    fake.on("POST", "/api/archive/meetings/*/open-requests", Reply::json(answer));
    auto r = env.run({"archive", "request", "mtg_2", "--reason", "r"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.err, "open request apr_8 is pending: ")) << r;
  }
  fake.on("POST", "/api/archive/meetings/*/open-requests",
          Reply::json({{"status", "approved"}, {"approval", "apr_9"}}));
  auto r = env.run({"archive", "request", "mtg_2", "--reason", "r", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json({{"approval", "apr_9"}, {"status", "approved"}}));
  // The note goes to standard error even with `-o json`, so the output stays parseable. Its
  // wording after the status is the same for an approved request.
  EXPECT_TRUE(contains(r.err, "open request apr_9 is approved: someone else must approve it")) << r;

  // Without an id the line is empty and the note still comes.
  fake.on("POST", "/api/archive/meetings/*/open-requests", Reply::json(Json::object()));
  r = env.run({"archive", "request", "mtg_2", "--reason", "r"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "\n");
}

// The missing option is a usage error, status 2, found before any request is made.
TEST_F(Archive, RequestNeedsAReason) {
  auto r = env.run({"archive", "request", "mtg_2"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(fake.received().size(), 0u);
}

// ---- open: sealed -------------------------------------------------------------------------

TEST_F(Archive, SealedPrintsItsEventsAsJsonUnlessYaml) {
  serve_sealed(EVENTS);
  // Events have no table form, so the default format falls back to the same JSON as `-o json`.
  for (const char* format : {"table", "json"}) {
    auto r = open({"-o", format});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(same(Json::parse(r.out), Json({{"events", EVENTS}, {"meeting", "mtg_1"}}))) << r;
    // The literal start fixes the two-space indent and puts `events` ahead of `meeting`. YAML
    // below has them the other way round, so each format needs its own check of the beginning.
    EXPECT_TRUE(contains(r.out, "{\n  \"events\": [\n    {\n      \"seq\": 1,")) << r;
    EXPECT_TRUE(contains(r.out, "\"Zo\\u00eb\"")) << r;
  }
  auto r = open({"-o", "yaml"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.rfind("meeting: mtg_1\nevents:\n", 0), 0u) << r;
  // The approval travels in the body and is the body's only member; the meeting id travels in the
  // path.
  EXPECT_EQ(fake.last("POST", OPEN).json(), Json({{"approval", "apr_7"}}));
  EXPECT_EQ(fake.last("POST", OPEN).path, "/api/archive/meetings/mtg_1/open");

  // A sealed answer without `events` is an empty meeting, not an error, and prints an empty array.
  fake.on("POST", OPEN, Reply::json({{"mode", "sealed"}}));
  r = open({});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Json::parse(r.out), Json({{"events", Json::array()}, {"meeting", "mtg_1"}}));
}

TEST_F(Archive, SealedWithOutWritesJsonLinesToAPrivateFile) {
  // The events arrive with `ë` as a character and with their own key order; the comparison with
  // `EVENTS_FILE` shows that sealed events get the same sorted, escaped form as decrypted ones.
  serve_sealed(EVENTS);
  auto r = open({"--out", "ev.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "meeting mtg_1: 3 events written to ev.jsonl\n");
  EXPECT_EQ(env.read("ev.jsonl"), EVENTS_FILE);
  EXPECT_EQ(env.mode("ev.jsonl"), 0600u);
}

TEST_F(Archive, OutNarrowsAnExistingFileAndLeavesOnlyTheNewContent) {
  // The old content is far longer than the new line, so a write without truncation would leave a
  // tail of `o`, and the mode starts at 0644 so that narrowing to 0600 can be seen.
  env.write("ev.jsonl", std::string(5000, 'o'), 0644);
  serve_sealed(Json::array({{{"a", 1}}}));
  auto r = open({"--out", "ev.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(env.read("ev.jsonl"), "{\"a\":1}\n");
  EXPECT_EQ(env.mode("ev.jsonl"), 0600u);
}

// A link named by --out is written through, not replaced by a plain file.
TEST_F(Archive, OutWritesThroughALinkToItsTarget) {
  env.write("real.jsonl", std::string(5000, 'o'), 0644);
  // The target is relative and therefore resolves in the link's own directory, whatever the
  // process's working directory is.
  ASSERT_EQ(symlink("real.jsonl", env.path("link.jsonl").c_str()), 0);
  serve_sealed(Json::array({{{"a", 1}}}));
  auto r = open({"--out", "link.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  struct stat st {};
  // `lstat` looks at the link itself; `stat` would follow it and report a plain file in either
  // case.
  ASSERT_EQ(lstat(env.path("link.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(env.read("real.jsonl"), "{\"a\":1}\n");
  EXPECT_EQ(env.mode("real.jsonl"), 0600u);

  // The same link again, now for a recipient archive opened without an identity: the raw
  // ciphertext must take the same way through the link.
  std::string ct = encrypt(zst("{}\n"));
  serve_recipient(ct);
  r = open({"--out", "link.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  ASSERT_EQ(lstat(env.path("link.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(env.read("real.jsonl"), ct);
}

// Decrypted events take the place of a plain file of the user's, and go through every other
// kind of name (a second hard link, a symbolic link) into the file it names; nothing of the
// work is left beside them.
TEST_F(Archive, DecryptedEventsReachTheFileTheOutNameNames) {
  std::string ct = encrypt(zst(EVENTS_JSONL));
  env.write("events.age", ct);
  ASSERT_EQ(mkdir(env.path("sub").c_str(), 0700), 0);
  // One shape of the `--out` name. `out` is what the command is given and `file` is where the
  // bytes must end up; they differ only for the symbolic link.
  struct Case {
    const char* what;
    std::string out;       // the --out name
    std::string file;      // the file that must hold the events
    std::string other;     // a second name of that file, or none
    bool symlink = false;  // out is a symbolic link to file
  };
  const std::vector<Case> cases = {
      {.what = "a new file", .out = "ev.jsonl", .file = "ev.jsonl"},
      {.what = "a new file in a directory", .out = "sub/ev.jsonl", .file = "sub/ev.jsonl"},
      {.what = "an existing file", .out = "ev.jsonl", .file = "ev.jsonl"},
      {.what = "a file with a second name",
       .out = "ev.jsonl",
       .file = "ev.jsonl",
       .other = "hard.jsonl"},
      {.what = "a symbolic link", .out = "link.jsonl", .file = "real.jsonl", .symlink = true},
  };
  // Both commands run through the same table, since each ends by writing decrypted events to
  // `--out`.
  for (const char* command : {"open", "decrypt"}) {
    for (const Case& c : cases) {
      // Clears the names of the previous case, links included. A leftover `link.jsonl` would make
      // `symlink` fail, and a leftover `hard.jsonl` would make `link` fail.
      for (const char* f : {"ev.jsonl", "sub/ev.jsonl", "hard.jsonl", "link.jsonl", "real.jsonl"})
        unlink(env.path(f).c_str());
      // Cases other than the two new files start with old content, 5000 bytes at 0644. The
      // comparison goes through `std::string` because `what` is a `const char*`, and `!=` on two
      // of those would compare addresses.
      if (c.what != std::string("a new file") && c.what != std::string("a new file in a directory"))
        env.write(c.file, std::string(5000, 'o'), 0644);
      if (!c.other.empty()) {
        ASSERT_EQ(link(env.path(c.file).c_str(), env.path(c.other).c_str()), 0);
      }
      if (c.symlink) ASSERT_EQ(symlink(c.file.c_str(), env.path(c.out).c_str()), 0);
      serve_recipient(ct);
      auto r = std::string(command) == "open" ? open({"--identity", "key.txt", "--out", c.out})
                                              : env.run({"archive", "decrypt", "events.age",
                                                         "--identity", "key.txt", "--out", c.out});
      std::string what = std::string(command) + ": " + c.what;
      EXPECT_EQ(r.status, 0) << what << r;
      EXPECT_EQ(env.read(c.file), EVENTS_FILE) << what;
      EXPECT_EQ(env.mode(c.file), 0600u) << what;
      // Both names must show the new events. Renaming a finished file over `ev.jsonl` would give
      // that name a new inode and leave the old content under `hard.jsonl`.
      if (!c.other.empty()) EXPECT_EQ(env.read(c.other), EVENTS_FILE) << what;
      struct stat st {};
      ASSERT_EQ(lstat(env.path(c.out).c_str(), &st), 0) << what;
      EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink) << what;
      // Work files are recognised by `zarn` in their names, so the expected files must not contain
      // that word.
      for (const std::string& f : env.list()) {
        EXPECT_EQ(f.find("zarn"), std::string::npos) << what << ": left " << f;
      }
    }
  }
}

// A missing directory is a failure of the output, status 1, unlike an unreadable identity file,
// which gives 2.
TEST_F(Archive, OutThatCannotBeWrittenFailsWithTheGeneralStatus) {
  serve_sealed(Json::array({{{"a", 1}}}));
  auto r = open({"--out", "no/such/dir/ev.jsonl"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(contains(r.err, "cannot write no/such/dir/ev.jsonl: No such file or directory")) << r;
}

// ---- open: recipient mode -----------------------------------------------------------------

TEST_F(Archive, RecipientDecryptsLocallyAndPrintsTheEvents) {
  serve_recipient(encrypt(zst(EVENTS_JSONL)));
  auto r = open({"--identity", "key.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(same(Json::parse(r.out), Json({{"events", EVENTS}, {"meeting", "mtg_1"}}))) << r;
  // Neither stream may contain the secret key line, whatever else the command reports.
  EXPECT_FALSE(contains(r.out + r.err, keys.identity));
  // After a successful decryption no copy of the ciphertext stays behind.
  EXPECT_TRUE(kept().empty());

  r = open({"--identity", env.path("key.txt"), "-o", "yaml"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.rfind("meeting: mtg_1\nevents:\n", 0), 0u) << r;
}

TEST_F(Archive, RecipientWithOutWritesTheDecryptedEventsAsJsonLines) {
  // More than one age chunk, and two zstd frames, to cross both boundaries.
  std::string many;
  for (int i = 0; i < 5000; ++i) {
    many += "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(20, 'p') + "\"}\n";
  }
  std::string half = many.substr(0, many.size() / 2);
  // One past the last newline in the first half, so the cut falls between events and each of the
  // two frames holds whole lines. The reader has to go on after the first frame ends; stopping
  // there would lose about half of the 5000 events.
  size_t cut = half.rfind('\n') + 1;
  serve_recipient(encrypt(zst(many.substr(0, cut)) + zst(many.substr(cut))));
  auto r = open({"--identity", "key.txt", "--out", "ev.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "meeting mtg_1: 5000 events written to ev.jsonl\n");
  std::string file = env.read("ev.jsonl");
  // 44 characters are the first line with its newline (37) plus the 7 of `{"n":1,`. The 40 taken
  // at the end are exactly the last line, which is three digits longer than the first. Together
  // with the newline count they show that nothing is lost or doubled where the frames meet.
  EXPECT_EQ(file.substr(0, 44), "{\"n\":0,\"pad\":\"pppppppppppppppppppp\"}\n{\"n\":1,");
  EXPECT_EQ(file.substr(file.size() - 40), "{\"n\":4999,\"pad\":\"pppppppppppppppppppp\"}\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5000);
  EXPECT_EQ(env.mode("ev.jsonl"), 0600u);
}

TEST_F(Archive, TheIdentityLineIsFoundAmongOtherLinesAndTrimmed) {
  // The key line has blanks before it and blanks, a tab and a CR after it, and it sits between
  // lines of other kinds. The reader has to pick it by its prefix after trimming and ignore the
  // rest, the plugin line included.
  env.write(
      "id.txt",
      "# my keys\n\nAGE-PLUGIN-YUBIKEY-1XYZ\n   " + keys.identity + "  \t\r\nsomething else\n",
      0600);
  serve_recipient(encrypt(zst(EVENTS_JSONL)));
  auto r = open({"--identity", "id.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(same(Json::parse(r.out)["events"], EVENTS));
}

TEST_F(Archive, ABadIdentityFileFailsBeforeAnythingIsSent) {
  std::string lower = keys.identity;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string broken = keys.identity;
  // Swaps the last character for another one of the bech32 alphabet, so the line still looks like
  // a key and only its checksum is wrong. The choice between P and Q guarantees a real change.
  broken.back() = broken.back() == 'Q' ? 'P' : 'Q';
  env.write("lower.txt", "# lower case\n" + lower + "\n", 0600);
  env.write("comments.txt", "# public key: " + keys.recipient + "\n", 0600);
  env.write("broken.txt", broken + "\n", 0600);
  // The byte E9 followed by a newline is not valid UTF-8. The good key on the next line does not
  // help: the file is refused as a whole.
  env.write("latin1.txt", "# caf\xe9\n" + keys.identity + "\n", 0600);
  // 2 MiB of `#`, a single endless comment line, which must be refused for its size and not
  // searched for a key.
  env.write("big.txt", std::string(2u << 20, '#'), 0600);
  // Writing a file inside it is a short way to create `dir`, which is then named as if it were an
  // identity file.
  env.write("dir/x", "", 0600);
  struct Case {
    const char* path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing.txt", "missing.txt: No such file or directory"},
      {"dir", "dir: Is a directory"},
      {"comments.txt", "comments.txt: no AGE-SECRET-KEY- line found"},
      {"lower.txt", "lower.txt: no AGE-SECRET-KEY- line found"},
      {"broken.txt", "broken.txt: bad bech32 checksum"},
      {"latin1.txt", "latin1.txt: not UTF-8 text"},
      {"big.txt", "big.txt: the file is too large for an identity file"},
  };
  // The instance is ready with a good answer, so the empty request list at the end proves that the
  // identity is read first. An approval works once, and a typing error in a path must not use it
  // up.
  serve_recipient(encrypt(zst(EVENTS_JSONL)));
  for (const auto& c : cases) {
    auto r = open({"--identity", c.path});
    EXPECT_EQ(r.status, 2) << c.path << r;
    EXPECT_EQ(r.err, "zarn: error: " + c.message + "\n") << r;
  }
  EXPECT_EQ(fake.received().size(), 0u);
  EXPECT_TRUE(kept().empty());
}

TEST_F(Archive, WithoutIdentityOrOutTheCiphertextIsKeptUnderAFreshName) {
  // Status 2 because the command line lacks an option, yet the answer has already been fetched by
  // then. The ciphertext is therefore saved and the message says where, byte for byte as it was
  // received.
  std::string ct = encrypt(zst(EVENTS_JSONL));
  serve_recipient(ct);
  auto r = open({});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err,
            "zarn: error: recipient-mode archives are encrypted to your age keys: pass --identity "
            "FILE or --out FILE; the age ciphertext was kept in mtg_1.age (decrypt with age -d -i "
            "<identity> mtg_1.age | zstd -d)\n");
  EXPECT_EQ(env.read("mtg_1.age"), ct);
  EXPECT_EQ(env.mode("mtg_1.age"), 0600u);

  // The next open never overwrites what is there.
  std::string ct2 = encrypt(zst("{}\n"));
  serve_recipient(ct2);
  r = open({});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_TRUE(contains(r.err, "the age ciphertext was kept in mtg_1.1.age (decrypt")) << r;
  EXPECT_EQ(env.read("mtg_1.age"), ct);
  EXPECT_EQ(env.read("mtg_1.1.age"), ct2);
  // Nor a file someone else put under the next name, nor a dangling link.
  env.write("mtg_1.2.age", "mine", 0644);
  // A check that follows links would take this name for free, and a plain create would then write
  // to `nowhere`. The name counts as taken, so the search moves on to `mtg_1.4.age`.
  ASSERT_EQ(symlink("nowhere", env.path("mtg_1.3.age").c_str()), 0);
  r = open({});
  EXPECT_TRUE(contains(r.err, "kept in mtg_1.4.age (decrypt")) << r;
  EXPECT_EQ(env.read("mtg_1.2.age"), "mine");
  EXPECT_EQ(env.mode("mtg_1.2.age"), 0644u);
  EXPECT_FALSE(env.exists("nowhere"));
}

TEST_F(Archive, TheKeptNameIsMadeSafeFromTheMeetingId) {
  serve_recipient(encrypt(zst("{}\n")));
  struct Case {
    const char* meeting;
    const char* name;
  };
  // Bytes other than letters, digits, dot, hyphen and underscore become `_`, one for each byte:
  // the two-byte `é` gives two, hence three in a row in `mtg___.v-1`. With the slashes replaced,
  // `../../etc/x` stays a plain name in the working directory.
  for (const Case& c : std::vector<Case>{{"team/mtg 9", "team_mtg_9.age"},
                                         {"../../etc/x", ".._.._etc_x.age"},
                                         {"mtg_\xc3\xa9.v-1", "mtg___.v-1.age"}}) {
    auto r = open({}, c.meeting);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_TRUE(contains(r.err, std::string("kept in ") + c.name + " (decrypt")) << r;
    EXPECT_TRUE(env.exists(c.name)) << c.name;
  }
  EXPECT_EQ(kept().size(), 3u);
}

TEST_F(Archive, NoFreeNameForTheKeptCiphertext) {
  env.write("mtg_1.age", "x");
  // Fills `mtg_1.1.age` to `mtg_1.999.age`, which with `mtg_1.age` makes 1000 taken names. The
  // search must give up there with status 1 and neither overwrite the last one nor try
  // `mtg_1.1000.age`.
  for (int n = 1; n < 1000; ++n) env.write("mtg_1." + std::to_string(n) + ".age", "x");
  serve_recipient(encrypt(zst("{}\n")));
  auto r = open({});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "zarn: error: could not find a free file name to keep the age ciphertext\n");
  EXPECT_EQ(env.read("mtg_1.999.age"), "x");
  EXPECT_FALSE(env.exists("mtg_1.1000.age"));
}

TEST_F(Archive, OutWithoutIdentityWritesTheCiphertextPrivately) {
  // Without an identity, `--out` asks for the ciphertext itself. That counts as success, status 0,
  // and the note tells how to decrypt it later.
  std::string ct = encrypt(zst(EVENTS_JSONL));
  serve_recipient(ct);
  env.write("ct.age", "old content that is longer than nothing", 0644);
  auto r = open({"--out", "ct.age"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(
      r.err,
      "meeting mtg_1: age ciphertext written to ct.age (decrypt with age -d -i <identity> ct.age | "
      "zstd -d)\n");
  EXPECT_EQ(env.read("ct.age"), ct);
  EXPECT_EQ(env.mode("ct.age"), 0600u);
}

// Each hostile or foreign file: exit 2 with the age message, the ciphertext kept beside --out,
// no events file.
TEST_F(Archive, UndecryptableCiphertextIsReportedAndKept) {
  // One well-formed file from which most cases below are cut or altered. The offsets that follow
  // find the parts of its header by position, so they hold for a file with a single X25519
  // recipient.
  std::string good = encrypt(zst(EVENTS_JSONL));
  const size_t SHARE = agecrypt::INTRO.size() + 10;  // after "-> X25519 "
  // Start of the `--- ` line; the MAC's first character is at `dashes + 4`. `mac_end` is the
  // newline after it, and the 16-byte nonce and then the encrypted chunks follow.
  size_t dashes = good.find("\n---") + 1;
  size_t mac_end = good.find('\n', dashes);
  std::string stanza_line = good.substr(
      agecrypt::INTRO.size(), good.find('\n', agecrypt::INTRO.size()) - agecrypt::INTRO.size());
  // 43 characters are 32 bytes in unpadded base64: 43 × 6 = 258 bits for 256, which leaves the
  // last character two unused low bits.
  std::string share = good.substr(SHARE, 43);
  // The replacement may have another length, as the 42 characters of a 31-byte share do; the rest
  // of the file moves up accordingly.
  auto with_share = [&](const std::string& s) {
    std::string f = good;
    f.replace(SHARE, 43, s);
    return f;
  };
  // `how` gets a reference to the byte in the copy, so it edits in place and `good` stays intact
  // for the next case.
  auto changed = [&](size_t at, auto how) {
    std::string f = good;
    how(f[at]);
    return f;
  };
  // Large enough for more than three 64 KiB chunks even when compressed, because the pads look
  // random. The assertion guards that: in a single chunk there would be no authentic events ahead
  // of the damage.
  std::string multi = encrypt(zst_undeclared(many_events(1), 1, many_events(20000)));
  ASSERT_GT(multi.size(), 3u * 65536);
  std::string late_tamper = multi;
  // Five bytes from the end lies in the last chunk's 16-byte tag. The chunks before it
  // authenticate and inflate to real events, which must nevertheless not reach the user.
  late_tamper[late_tamper.size() - 5] ^= 1;

  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  // Positions worth knowing when changing a case: `SHARE + 42` is the share's last character,
  // where `^ 1` alters an unused bit. `mac_end + 9` keeps 8 of the nonce's 16 bytes. `mac_end +
  // 20` lies just past the nonce, in the first chunk.
  const std::vector<Case> cases = {
      {"wrong identity",
       agecrypt::encrypt(zst(EVENTS_JSONL), {agecrypt::generate_identity().recipient}),
       "no identity matched any of the file's recipients"},
      // The share's unused low bits: the same key, another header text.
      {"changed header byte", changed(SHARE + 42, [](char& c) { c = B64[B64.find(c) ^ 1]; }),
       "header MAC mismatch"},
      {"changed MAC", changed(dashes + 4, [](char& c) { c = B64[B64.find(c) ^ 32]; }),
       "header MAC mismatch"},
      {"truncated payload", good.substr(0, good.size() - 1), "payload failed authentication"},
      {"nonce cut short", good.substr(0, mac_end + 9), "payload failed authentication"},
      {"changed payload byte", changed(mac_end + 20, [](char& c) { c ^= 1; }),
       "payload failed authentication"},
      {"garbage after the header",
       good.substr(0, mac_end + 1) + "garbage" + good.substr(mac_end + 1),
       "payload failed authentication"},
      {"padded share", with_share(share.substr(0, 42) + "="), "non-canonical base64"},
      {"share outside the alphabet", with_share("-" + share.substr(1)),
       "invalid base64 in the header"},
      {"share of 31 bytes", with_share(unpadded(std::string(31, 'k'))), "malformed age file"},
      {"all-zero share", with_share(unpadded(std::string(32, '\0'))), "malformed age file"},
      {"not an age file", "hello", "not an age file"},
      {"no MAC line", std::string(agecrypt::INTRO) + stanza_line + "\n", "no header MAC"},
      // Every chunk but the last authentic and full of events.
      {"a late chunk changed", late_tamper, "payload failed authentication"},
      {"the last chunk cut off",
       multi.substr(0, multi.size() - (multi.size() - mac_end) % 65552 + 1),
       "payload failed authentication"},
  };
  for (const auto& c : cases) {
    serve_recipient(c.file);
    auto s = open({"--identity", "key.txt"});
    EXPECT_EQ(s.status, 2) << c.what << s;
    // Output must wait until the whole payload is authenticated. With the late change, a program
    // that printed while decrypting would already have shown most of the events.
    EXPECT_EQ(s.out, "") << c.what;
    EXPECT_TRUE(contains(s.err, ": " + c.message + "; the age ciphertext was kept in mtg_1.age\n"))
        << c.what << s;
    remove_kept();
    auto r = open({"--identity", "key.txt", "--out", "ev.jsonl"});
    EXPECT_EQ(r.status, 2) << c.what << r;
    EXPECT_EQ(r.err, "zarn: error: cannot decrypt the archive with key.txt: " + c.message +
                         "; the age ciphertext was kept in ev.jsonl.age\n")
        << c.what;
    // The file is kept exactly as received, even when it is just `hello`, and the name is the
    // `--out` name with `.age` added.
    EXPECT_EQ(env.read("ev.jsonl.age"), c.file) << c.what;
    EXPECT_EQ(env.mode("ev.jsonl.age"), 0600u);
    EXPECT_FALSE(env.exists("ev.jsonl")) << c.what;
    remove_kept();
  }

  // Without --out it is kept in the working directory; an absent ciphertext is an empty file.
  fake.on("POST", OPEN, Reply::json({{"mode", "recipient"}}));
  auto r = open({"--identity", "key.txt"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err,
            "zarn: error: cannot decrypt the archive with key.txt: not an age file; the "
            "age ciphertext was kept in mtg_1.age\n");
  EXPECT_EQ(env.read("mtg_1.age"), "");
}

// The age failure is the answer even when the first chunks already hold a zstd bomb.
TEST_F(Archive, AnAgeFailureWinsOverADecompressionFailure) {
  // The payload is the 18-byte frame declaring a terabyte plus 196608 filler bytes, so it spans
  // three full chunks and a short fourth. The frame sits in the first, authentic chunk and the
  // flipped byte in the last tag. Both errors are there; the age one, with status 2, has to be
  // reported although the other is met first.
  std::string f = encrypt(zst_declaring(1ull << 40) + std::string(3 * 65536, 'z'));
  f.back() ^= 1;
  serve_recipient(f);
  auto r = open({"--identity", "key.txt"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err,
            "zarn: error: cannot decrypt the archive with key.txt: payload failed "
            "authentication; the age ciphertext was kept in mtg_1.age\n");
}

// Decrypted but unreadable: the general failure (exit 1) after the approval is spent, so the
// ciphertext is kept too.
TEST_F(Archive, EventsThatDoNotInflateOrParseEndTheCommandAndKeepTheCiphertext) {
  // 256 MiB, the limit on inflated events. The terabyte case and the `CAP + 1` case are judged
  // from the header alone.
  const size_t CAP = 268435456;
  struct Case {
    const char* what;
    std::string plaintext;
    std::string message;
  };
  // One MiB of zeros compresses to almost nothing. 256 copies reach the limit exactly, and the
  // extra `!` goes one byte over it, which can only be noticed while inflating.
  std::string mib(1u << 20, '\0');
  const std::vector<Case> cases = {
      {"a frame declaring a terabyte", zst_declaring(1ull << 40),
       "the archive's events declare 1099511627776 bytes, more than the limit of 268435456 bytes"},
      {"a frame declaring one byte over", zst_declaring(CAP + 1),
       "the archive's events declare 268435457 bytes"},
      {"an undeclared frame inflating past the cap", zst_undeclared(mib, 256, "!"),
       "the archive's events decompress to more than the limit of 268435456 bytes"},
      {"not zstd", EVENTS_JSONL, "the archive's events are not zstd-compressed"},
      {"garbage after the frame", zst(EVENTS_JSONL) + "junk", "no zstd frame at offset"},
      {"a line that is not JSON", zst("{\"a\": 1}\n{\"b\":\n"),
       "line 2 of the archive's events is not JSON"},
  };
  for (const auto& c : cases) {
    std::string ct = encrypt(c.plaintext);
    serve_recipient(ct);
    auto r = open({"--identity", "key.txt", "--out", "ev.jsonl"});
    // Decryption worked and the content is at fault, hence 1 and not the 2 of an age failure.
    EXPECT_EQ(r.status, 1) << c.what << r;
    EXPECT_TRUE(contains(r.err, "zarn: error: ")) << r;
    EXPECT_TRUE(contains(r.err, c.message)) << c.what << r;
    EXPECT_TRUE(contains(r.err, "The age ciphertext was kept in ev.jsonl.age.\n")) << r;
    EXPECT_EQ(env.read("ev.jsonl.age"), ct) << c.what;
    EXPECT_FALSE(env.exists("ev.jsonl")) << c.what;
    remove_kept();
  }
}

TEST_F(Archive, UndeclaredOutputOfExactlyTheCapIsAccepted) {
  // 256 MiB of blanks and line ends: no events, but every byte inflated and scanned.
  std::string mib(1u << 20, ' ');
  // Each MiB becomes one very long blank line, which the reader skips.
  mib.back() = '\n';
  // 256 pieces and an empty tail are exactly 268435456 bytes. This is the counterpart of the case
  // with one byte more: the limit itself is still allowed.
  serve_recipient(encrypt(zst_undeclared(mib, 256)));
  auto r = open({"--identity", "key.txt", "--out", "ev.jsonl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "meeting mtg_1: 0 events written to ev.jsonl\n");
  EXPECT_EQ(env.read("ev.jsonl"), "");
}

TEST_F(Archive, CiphertextThatIsNotBase64FailsWithoutKeepingAnything) {
  // Characters outside the alphabet, a length that lacks its padding, and a value that is not a
  // string. Since no bytes can be recovered from these, there is nothing to keep and the status is
  // 1.
  for (const Json& ct : {Json("not base64!"), Json("YWJ"), Json(12)}) {
    fake.on("POST", OPEN, Reply::json({{"mode", "recipient"}, {"ciphertext", ct}}));
    auto r = open({"--identity", "key.txt"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(contains(r.err, "zarn: error: ValueError: the archive's ciphertext is not base64"))
        << r;
  }
  EXPECT_TRUE(kept().empty());
}

// The answer is read as it arrives, so its shape is the reader's own to get right: members
// in any order, escapes JSON allows, an answer cut short or no JSON at all.
TEST_F(Archive, TheAnswerIsReadWhateverItsShape) {
  std::string ct =
      support::base64_encode(encrypt(zst(many_events(3000))));  // several age chunks, a long string
  std::string slashed;
  // JSON allows `\/` for a slash, and base64 text contains slashes, so the reader has to undo
  // escapes within the long string before decoding it.
  for (char c : ct) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
  std::string want;  // the events as JSON Lines
  std::string text = many_events(3000);
  // `nl` is set by the loop condition before it is used, and `at` moves to just past it. Each line
  // is parsed and written again, because `--out` holds the normalised form and not the text that
  // was encrypted.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    want += support::json_line(support::parse_json(text.substr(at, nl - at))) + "\n";
  }
  struct Case {
    std::string what;
    Reply reply;
    int status;
    std::string err;  // a part of standard error
  };
  // In the repeated case the first value, `QUJD`, decodes to `ABC`, which is no age file, so
  // taking the first one would fail. The cut answer ends inside the string after 5000 characters:
  // what did arrive is incomplete and must not be kept as if it were the archive.
  const std::vector<Case> cases = {
      {"ciphertext first, escaped slashes",
       Reply::text("{\"ciphertext\": \"" + slashed +
                       "\", \"meeting\": {\"x\": [1]}, "
                       "\"mode\": \"recipient\"}",
                   200, "application/json"),
       0, "meeting mtg_1: 3000 events written to ev.jsonl"},
      {"a repeated ciphertext, the last counts",
       Reply::text(
           "{\"ciphertext\": \"QUJD\", \"mode\": \"recipient\", \"ciphertext\": \"" + ct + "\"}",
           200, "application/json"),
       0, "meeting mtg_1: 3000 events written to ev.jsonl"},
      {"no JSON", Reply::text("<html>bad gateway</html>", 200, "text/html"), 1,
       "zarn: error: JSONDecodeError: "},
      {"cut in the ciphertext",
       Reply::stream({"{\"mode\": \"recipient\", \"ciphertext\": \"" + ct.substr(0, 5000)}), 1,
       "zarn: error: JSONDecodeError: the instance's answer is cut short"},
  };
  for (const Case& c : cases) {
    // Otherwise the file of an earlier successful case could satisfy the check after a failing
    // one.
    unlink(env.path("ev.jsonl").c_str());
    fake.on("POST", OPEN, c.reply);
    auto r = open({"--identity", "key.txt", "--out", "ev.jsonl"});
    EXPECT_EQ(r.status, c.status) << c.what << r;
    EXPECT_TRUE(contains(r.err, c.err)) << c.what << r;
    if (c.status == 0) {
      EXPECT_EQ(env.read("ev.jsonl"), want) << c.what;
    } else {
      EXPECT_FALSE(env.exists("ev.jsonl")) << c.what;
    }
  }
  EXPECT_TRUE(kept().empty());
}

TEST_F(Archive, ARefusedOpenTakesTheSessionsStatus) {
  // HTTP status to exit status. The body is the same for the three, so the exit status must come
  // from the HTTP status and not from the message.
  for (auto [status, code] : std::vector<std::pair<int, int>>{{403, 3}, {404, 4}, {400, 2}}) {
    fake.on("POST", OPEN, Reply::error(status, "approval already used"));
    auto r = open({"--identity", "key.txt"});
    EXPECT_EQ(r.status, code) << r;
    EXPECT_TRUE(contains(r.err, "zarn: error: ")) << r;
  }
  EXPECT_TRUE(kept().empty());
}

// Events that cannot be written are not lost with the spent approval: the ciphertext is kept
// and the failure named.
TEST_F(Archive, OutputThatCannotBeWrittenKeepsTheCiphertextAndFails) {
  // Writes to `/dev/full` fail with "No space left on device". Reaching it through a link in the
  // home lets the kept file land beside the `--out` name, as `full.jsonl.age`, and not in `/dev`.
  ASSERT_EQ(symlink("/dev/full", env.path("full.jsonl").c_str()), 0);
  std::string ct = encrypt(zst(EVENTS_JSONL));
  const std::string NOSPC = "No space left on device";
  struct Case {
    const char* what;
    bool sealed;
    std::string stdout_to;  // "" for the pipe the test reads
    std::vector<std::string> extra;
    std::string kept;  // "" when nothing is to be kept
    std::string error;
  };
  // The kept name follows `--out` where its directory exists. For `no/such/dir/ev.jsonl` nothing
  // can be put beside it, so the file falls back to the meeting's name in the working directory.
  // Sealed answers carry no ciphertext, so `kept` is empty for them.
  const std::vector<Case> cases = {
      {"events to a full standard output",
       false,
       "/dev/full",
       {"--identity", "key.txt"},
       "mtg_1.age",
       "cannot write the output: " + NOSPC},
      {"yaml events to a full standard output",
       false,
       "/dev/full",
       {"--identity", "key.txt", "-o", "yaml"},
       "mtg_1.age",
       "cannot write the output: " + NOSPC},
      {"events to a full --out",
       false,
       "",
       {"--identity", "key.txt", "--out", "full.jsonl"},
       "full.jsonl.age",
       "cannot write full.jsonl: " + NOSPC},
      {"events to an --out in no directory",
       false,
       "",
       {"--identity", "key.txt", "--out", "no/such/dir/ev.jsonl"},
       "mtg_1.age",
       "cannot write no/such/dir/ev.jsonl: No such file or directory"},
      {"the ciphertext to a full --out",
       false,
       "",
       {"--out", "full.jsonl"},
       "full.jsonl.age",
       "cannot write full.jsonl: " + NOSPC},
      {"sealed events to a full standard output",
       true,
       "/dev/full",
       {},
       "",
       "cannot write the output: " + NOSPC},
      {"sealed events to a full --out",
       true,
       "",
       {"--out", "full.jsonl"},
       "",
       "cannot write full.jsonl: " + NOSPC},
  };
  for (const auto& c : cases) {
    if (c.sealed) {
      serve_sealed(EVENTS);
    } else {
      serve_recipient(ct);
    }
    std::vector<std::string> args = {"archive", "open", "mtg_1", "--approval", "apr_7"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = c.stdout_to.empty() ? env.run(args) : run_to(c.stdout_to, args);
    EXPECT_EQ(r.status, 1) << c.what << r;
    // The note about the kept file comes ahead of the error line. The whole of standard error is
    // compared, so the order and the absence of any other message are both fixed.
    std::string said = c.kept.empty() ? "" : "The age ciphertext was kept in " + c.kept + ".\n";
    EXPECT_EQ(r.err, said + "zarn: error: " + c.error + "\n") << c.what;
    if (!c.kept.empty()) {
      EXPECT_EQ(env.read(c.kept), ct) << c.what;
      EXPECT_EQ(env.mode(c.kept), 0600u) << c.what;
    }
    // Exactly one copy, or none for sealed events: a second one under another name would show up
    // here.
    EXPECT_EQ(kept().size(), c.kept.empty() ? 0u : 1u) << c.what;
    remove_kept();
  }
}

// A reader that stops early ends the command as quietly as a closed pipe always has.
TEST_F(Archive, AClosedPipeStaysQuiet) {
  // Enough events to overfill a pipe's buffer, so the program is still writing when `head` has
  // gone.
  serve_recipient(encrypt(zst(many_events(20000))));
  auto r = run_to("| head -c 10",
                  {"archive", "open", "mtg_1", "--approval", "apr_7", "--identity", "key.txt"});
  // These are the first 10 bytes of the JSON. The exit status is not checked, because through the
  // pipe it would be that of `head`.
  EXPECT_EQ(r.out, "{\n  \"event");
  EXPECT_EQ(r.err, "") << r;
}

// ---- decrypt ------------------------------------------------------------------------------

TEST_F(Archive, DecryptOpensWhatOpenKeptOrWroteWithoutTheInstance) {
  serve_recipient(encrypt(zst(EVENTS_JSONL)));
  // Sets up both ways a ciphertext reaches the disk: kept as `mtg_1.age` by a run that ends with
  // 2, and written on request by a run that ends with 0.
  ASSERT_EQ(open({}).status, 2);
  ASSERT_EQ(open({"--out", "written.age"}).status, 0);
  // Taken after the two opens; the same count at the end proves that decrypting contacts nobody.
  size_t sent = fake.received().size();
  for (const char* file : {"mtg_1.age", "written.age"}) {
    auto r = env.run({"archive", "decrypt", file, "--identity", "key.txt"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // There is no `meeting` member here, unlike the output of `open`: the command is given only a
    // file. For the same reason the note below names the file and not a meeting.
    EXPECT_TRUE(same(Json::parse(r.out), Json({{"events", EVENTS}}))) << r;
    EXPECT_TRUE(contains(r.out, "{\n  \"events\": [\n    {\n      \"seq\": 1,")) << r;

    r = env.run({"archive", "decrypt", file, "--identity", "key.txt", "-o", "yaml"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.rfind("events:\n- seq: 1\n  type: joined\n", 0), 0u) << r;

    env.write("ev.jsonl", std::string(5000, 'o'), 0644);
    r = env.run({"archive", "decrypt", file, "--identity", "key.txt", "--out", "ev.jsonl"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(file) + ": 3 events written to ev.jsonl\n");
    EXPECT_EQ(env.read("ev.jsonl"), EVENTS_FILE);
    EXPECT_EQ(env.mode("ev.jsonl"), 0600u);
  }
  EXPECT_EQ(fake.received().size(), sent);
}

TEST_F(Archive, DecryptFailuresWriteNothing) {
  std::string multi = encrypt(zst(many_events(20000)));
  // Damages the tag of the last chunk, so the earlier chunks are authentic and full of events that
  // must not be written.
  multi[multi.size() - 5] ^= 1;
  env.write("tampered.age", multi, 0600);
  env.write("good.age", encrypt(zst(EVENTS_JSONL)), 0600);
  // Encrypted but never compressed: the age step succeeds and the zstd step fails, so this one
  // ends with 1 where the others end with 2.
  env.write("raw.age", encrypt(EVENTS_JSONL), 0600);
  env.write("other.txt", agecrypt::generate_identity().identity + "\n", 0600);
  env.write("dir/x", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error; a part of it when `part`
    bool part = false;
  };
  const std::vector<Case> cases = {
      {{"nope.age", "--identity", "key.txt"},
       2,
       "zarn: error: nope.age: No such file or directory\n"},
      {{"dir", "--identity", "key.txt"}, 2, "zarn: error: dir: Is a directory\n"},
      {{"good.age", "--identity", "missing.txt"},
       2,
       "zarn: error: missing.txt: No such file or directory\n"},
      {{"good.age", "--identity", "other.txt"},
       2,
       "zarn: error: cannot decrypt good.age with other.txt: no identity matched any of the "
       "file's recipients\n"},
      {{"tampered.age", "--identity", "key.txt"},
       2,
       "zarn: error: cannot decrypt tampered.age with key.txt: payload failed authentication\n"},
      {{"raw.age", "--identity", "key.txt"},
       1,
       "the archive's events are not zstd-compressed",
       true},
      {{"good.age"}, 2, "--identity is required", true},
  };
  for (const auto& c : cases) {
    // Each case runs once to standard output and once to a file. The expected error is the same,
    // and in neither run may output or `ev.jsonl` appear. No copy is announced either, since the
    // ciphertext is already a file of the user's.
    for (bool to_file : {false, true}) {
      std::vector<std::string> args = {"archive", "decrypt"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (to_file) args.insert(args.end(), {"--out", "ev.jsonl"});
      auto r = env.run(args);
      EXPECT_EQ(r.status, c.status) << c.args[0] << r;
      EXPECT_EQ(r.out, "") << c.args[0];
      if (c.part) {
        EXPECT_TRUE(contains(r.err, c.err)) << c.args[0] << r;
      } else {
        EXPECT_EQ(r.err, c.err) << c.args[0];
      }
      EXPECT_FALSE(env.exists("ev.jsonl")) << c.args[0];
    }
  }
  auto r = run_to("/dev/full", {"archive", "decrypt", "good.age", "--identity", "key.txt"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "zarn: error: cannot write the output: No space left on device\n");
  // Covers the whole test, failures and the full device alike: no step of `decrypt` needs the
  // instance.
  EXPECT_TRUE(fake.received().empty());
}

// ---- interoperability ---------------------------------------------------------------------

TEST_F(Archive, OpensAnArchiveEncryptedByTheAgeTool) {
  // The tools are optional on a build machine, so their absence skips the test and does not fail
  // it.
  if (!on_path("age") || !on_path("age-keygen")) GTEST_SKIP() << "age is not installed";
  auto g = env.run_program({"age-keygen", "-o", env.path("age-key.txt")});
  ASSERT_EQ(g.status, 0) << g;
  std::string keyfile = env.read("age-key.txt");
  size_t at = keyfile.find("# public key: ");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of `# public key: `; the recipient runs from there to the end of the line.
  std::string recipient = keyfile.substr(at + 14, keyfile.find('\n', at) - at - 14);

  std::string compressed = zst(EVENTS_JSONL);
  env.write("events.zst", compressed);
  auto e = env.run_program(
      {"age", "-e", "-r", recipient, "-o", env.path("ct.age"), env.path("events.zst")});
  ASSERT_EQ(e.status, 0) << e;
  serve_recipient(env.read("ct.age"));

  // Uses the file from age-keygen as it is, with its comment lines, so the identity reader is
  // tested on the tool's real format.
  auto r = open({"--identity", "age-key.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(same(Json::parse(r.out)["events"], EVENTS)) << r;

  // What zarn keeps, age opens with the hint's command.
  r = open({});
  EXPECT_EQ(r.status, 2) << r;
  auto d = env.run_program({"age", "-d", "-i", env.path("age-key.txt"), env.path("mtg_1.age")});
  ASSERT_EQ(d.status, 0) << d;
  // Removing the age layer yields the zstd frame, not the events; that is why the hint pipes the
  // result on to `zstd -d`.
  EXPECT_EQ(d.out, compressed);
  if (on_path("zstd")) {
    // The whole hint, as a shell runs it, gives the events' text.
    std::string hint = r.err.substr(r.err.find("(decrypt with ") + 14);
    // The text was cut just after `(decrypt with `, 14 characters. Dropping everything from the
    // last `)` leaves the bare command, and the 10 characters of `<identity>` are then replaced by
    // the real key file.
    hint = hint.substr(0, hint.rfind(')'));
    size_t at_id = hint.find("<identity>");
    hint.replace(at_id, 10, env.path("age-key.txt"));
    auto p = env.run_program({"sh", "-c", hint});
    ASSERT_EQ(p.status, 0) << hint << p;
    // The original text to the byte, with its blank lines and mixed line ends: only zarn's own
    // output normalises events, the archive itself keeps them as they were.
    EXPECT_EQ(p.out, EVENTS_JSONL);
  }
}

}  // namespace
}  // namespace zarn::testing
