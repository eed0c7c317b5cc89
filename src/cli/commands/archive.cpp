// `zarn archive`: Zarn Meeting's encrypted raw archive. Opening spends a single-use
// four-eyes approval, so whatever ciphertext arrives is never thrown away.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "agecrypt/age.hpp"
#include "cli/archive_answer.hpp"
#include "cli/archive_events.hpp"
#include "cli/frame.hpp"
#include "cli/json_text.hpp"
#include "cli/registry.hpp"
#include "support/base64.hpp"
#include "support/byte_pipe.hpp"
#include "support/fd_out.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/utf8.hpp"

namespace zarn::cli {
namespace {

// age-keygen writes a few hundred bytes; this only bounds a wrong path (a log, a device).
constexpr std::size_t MAX_IDENTITY_FILE = 1u << 20;
constexpr mode_t PRIVATE = 0600;
constexpr int KEEP_TRIES = 1000;
// The largest ciphertext taken: room for the events' 256 MiB cap however poorly they
// compress, with zstd's and age's framing.
constexpr std::size_t MAX_CIPHERTEXT_BYTES = std::size_t{320} << 20;
// The largest answer apart from its ciphertext (a sealed archive's events are in it).
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

// An identity file's text in one buffer that is never reallocated and is wiped when it
// goes, so no stray copy of the key is left in freed memory.
class IdentityFile {
 public:
  IdentityFile() = default;
  IdentityFile(const IdentityFile&) = delete;
  IdentityFile& operator=(const IdentityFile&) = delete;
  ~IdentityFile() {
    if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
  }
  std::string& buffer() { return buf_; }
  std::string_view text() const { return std::string_view(buf_.data(), len_); }
  void set_len(std::size_t n) { len_ = n; }
  std::string_view identity;  // a view into the buffer

 private:
  std::string buf_;
  std::size_t len_ = 0;
};

// Reads the identity file and checks its key, before anything is sent: a bad file must
// not spend the approval.
void _read_identity(const std::string& path, IdentityFile& file) {
  int fd = support::open_read(path);
  if (fd < 0) throw CliError(path + ": " + std::strerror(errno), EXIT_INVALID);
  std::string& buf = file.buffer();
  buf.assign(MAX_IDENTITY_FILE + 1, '\0');
  std::size_t len = 0;
  while (len < buf.size()) {
    ssize_t n;
    try {
      n = support::read_some(fd, buf.data() + len, buf.size() - len);
    } catch (...) {
      close(fd);
      throw;
    }
    if (n < 0) {
      int e = errno;
      close(fd);
      throw CliError(path + ": " + std::strerror(e), EXIT_INVALID);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  close(fd);
  if (len > MAX_IDENTITY_FILE) {
    throw CliError(path + ": the file is too large for an identity file", EXIT_INVALID);
  }
  file.set_len(len);
  if (!support::valid_utf8(file.text())) throw CliError(path + ": not UTF-8 text", EXIT_INVALID);
  auto line = agecrypt::find_identity_line(file.text());
  if (!line) {
    throw CliError(path + ": no " + agecrypt::identity_prefix() + " line found", EXIT_INVALID);
  }
  try {
    agecrypt::parse_identity(*line);  // the key is wiped as the result goes
  } catch (const agecrypt::AgeError& e) {
    throw CliError(path + ": " + e.what(), EXIT_INVALID);
  }
  file.identity = *line;
}

// Opened in place, through whatever the user named (a link, /dev/stdout): replacing the
// name instead would swap a link or device for a plain file. A file is narrowed to 0600
// while still empty, so no byte is ever readable at wider permissions.
int _open_private(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, PRIVATE);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && fchmod(fd, PRIVATE) != 0))) {
    int e = errno;
    close(fd);
    errno = e;
    fd = -1;
  }
  if (fd < 0) throw support::WriteError(errno, std::strerror(errno));
  return fd;
}

// Where results go: standard output, or the --out file, opened only when there is
// something to write, so a failure before then leaves an existing file as it was.
class Target {
 public:
  explicit Target(std::string out) : out_(std::move(out)) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (fd_ > 2) ::close(fd_);
  }
  const std::string& out() const { return out_; }
  int open() {
    if (out_.empty()) {
      std::fflush(stdout);  // anything the output layer holds goes first
      fd_ = STDOUT_FILENO;
    } else {
      fd_ = _open_private(out_);
    }
    return fd_;
  }
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (fd > 2 && ::close(fd) != 0) throw support::WriteError(errno, std::strerror(errno));
  }
  // The failure of a write to it, as the user reads it. A reader that went away (`| head`)
  // ends the command as quietly as the closed pipe always has.
  std::string failure(const support::WriteError& e) const {
    if (out_.empty() && e.code == EPIPE) {
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
    }
    return out_.empty() ? "cannot write the output: " + std::string(e.what())
                        : "cannot write " + out_ + ": " + e.what();
  }

 private:
  std::string out_;
  int fd_ = -1;
};

// A write to the target failed; the message is the whole error text.
struct WriteFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void _write_private(const std::string& path, int from) {
  Target target(path);
  try {
    support::copy_fd(from, target.open());
    target.close();
  } catch (const support::WriteError& e) {
    throw WriteFailed(target.failure(e));
  }
}

std::string _keep_stem(const std::string& meeting, const std::string& out) {
  if (!out.empty()) return out;
  std::string stem = meeting;
  for (char& c : stem) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return stem.empty() ? "archive" : stem;
}

std::string _keep_under(const std::string& stem, int ciphertext) {
  for (int n = 0; n < KEEP_TRIES; ++n) {
    std::string name = n == 0 ? stem + ".age" : stem + "." + std::to_string(n) + ".age";
    if (support::copy_to_new_file(ciphertext, name, PRIVATE)) return name;
  }
  throw CliError("could not find a free file name to keep the age ciphertext", EXIT_ERROR);
}

// A new private file that never replaces an existing one, with the ciphertext the spool
// holds; its name. Beside --out when it was given; when nothing can be created there (a
// missing directory, a device's), the working directory still saves the spent approval's
// ciphertext.
std::string _keep_ciphertext(int ciphertext, const std::string& meeting, const std::string& out) {
  try {
    return _keep_under(_keep_stem(meeting, out), ciphertext);
  } catch (const support::FileError&) {
    if (out.empty()) throw;
    return _keep_under(_keep_stem(meeting, ""), ciphertext);
  }
}

EventForm _form(const Args& args) {
  if (!args.str("out").empty()) return EventForm::Lines;
  return _fmt(args) == "yaml" ? EventForm::Yaml : EventForm::Json;
}

void _note_written(const std::string& what, std::size_t count, const std::string& out) {
  note(what + ": " + std::to_string(count) + " events written to " + out);
}

// Events the instance sent in the clear, written as they are walked.
void _emit_events(const Args& args, const std::string& meeting, const Json& events) {
  Target target(args.str("out"));
  std::size_t count = 0;
  try {
    support::FdOut out(target.open());
    EventWriter writer(out, _form(args), meeting);
    for (const auto& e : events) writer.event(e);
    count = writer.finish();
    target.close();
  } catch (const support::WriteError& e) {
    throw CliError(target.failure(e), EXIT_ERROR);
  }
  if (!target.out().empty()) _note_written("meeting " + meeting, count, target.out());
}

// Decrypting: hands an age file's plaintext to the sink.
using Decrypting = std::function<void(const agecrypt::PlaintextSink&)>;

// The directory for the private spool of decrypted events.
std::string _spool_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A private spool file, closed when it goes.
class Spool {
 public:
  explicit Spool(std::string dir = _spool_dir())
      : dir_(std::move(dir)), fd_(support::private_spool(dir_)) {}
  ~Spool() { ::close(fd_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }
  // Empties it, to be written from its start again.
  void clear() {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) < 0) _failed(errno);
  }
  [[noreturn]] void failed(int e) const { _failed(e, dir_); }
  [[noreturn]] static void _failed(int e, const std::string& dir = _spool_dir()) {
    throw support::FileError("cannot write a temporary file in " + dir + ": " + std::strerror(e));
  }

 private:
  std::string dir_;
  int fd_;
};

// A spool for the events meant for out: beside it when out names a plain file of ours with
// no other name, or nothing yet, so the finished spool takes its place by a rename instead
// of a copy of every byte; elsewhere, and for anything else (a link, a device), in the
// temporary directory, to be copied through the name.
std::unique_ptr<Spool> _events_spool(const std::string& out, bool& beside) {
  beside = false;
  if (!out.empty()) {
    struct stat st {};
    bool fresh = lstat(out.c_str(), &st) != 0 && errno == ENOENT;
    if (fresh || (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid())) {
      std::size_t slash = out.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
      try {
        auto spool = std::make_unique<Spool>(dir);
        beside = true;
        return spool;
      } catch (const support::FileError&) {
        // an unwritable directory: the copy may still be allowed
      }
    }
  }
  return std::make_unique<Spool>();
}

// Events read into a private spool, not yet copied to the target.
struct SpooledEvents {
  std::unique_ptr<Spool> spool;
  bool beside = false;  // made beside the --out file, to take its place
  std::size_t count = 0;
};

// Decrypts, inflates and reads the events into a private spool: memory stays a few age
// chunks and batches of events whatever the archive holds. An age failure is AgeError even
// when inflating failed first (the file's own failure is the one to report); a failure to
// inflate, read or spool the events passes as it is.
SpooledEvents _spool_events(EventForm form, const Decrypting& decrypt,
                            std::optional<std::string> meeting, const std::string& out) {
  SpooledEvents spooled;
  spooled.spool = _events_spool(out, spooled.beside);
  support::FdOut spool(spooled.spool->fd());
  EventWriter writer(spool, form, std::move(meeting));
  // A thread of its own decrypts, this one inflates, worker threads format the events.
  EventPipeline events(writer, form);
  ZstdStream inflate(MAX_EVENTS_BYTES, events);
  support::BytePipe plaintext(std::size_t{1} << 20);
  std::exception_ptr age_failure;
  std::thread decrypting([&] {
    try {
      decrypt([&](std::string_view chunk) {
        if (support::interrupted()) throw support::Interrupted();
        plaintext.write(chunk);  // after a failure to inflate, only authenticated
      });
      plaintext.close();
    } catch (...) {
      age_failure = std::current_exception();
      plaintext.abandon();
    }
  });
  std::exception_ptr failed;
  try {
    auto buf = std::make_unique_for_overwrite<char[]>(agecrypt::CHUNK);
    while (std::size_t n = plaintext.read(buf.get(), agecrypt::CHUNK)) {
      inflate.feed(std::string_view(buf.get(), n));
    }
  } catch (const support::BytePipe::Abandoned&) {
    // the decryption failed: its failure is the one to report
  } catch (...) {
    failed = std::current_exception();
  }
  plaintext.reader_gone();
  decrypting.join();
  if (age_failure) std::rethrow_exception(age_failure);
  try {
    if (failed) {
      events.drain();  // a bad line before the failure is the first failure
      std::rethrow_exception(failed);
    }
    inflate.finish();
    events.finish();
    spooled.count = writer.finish();
  } catch (const support::WriteError& e) {
    spooled.spool->failed(e.code);
  }
  return spooled;
}

// Copies spooled events to the target; a failure to write it is WriteFailed.
std::size_t _copy_out(const SpooledEvents& events, Target& target) {
  const std::string& out = target.out();
  if (events.beside && support::link_spool_as(events.spool->fd(), out)) {
    return events.count;
  }
  try {
    support::copy_fd(events.spool->fd(), target.open());
    target.close();
  } catch (const support::WriteError& e) {
    throw WriteFailed(target.failure(e));
  }
  return events.count;
}

// The events, spooled, then copied to the target: nothing reaches it before the whole file
// has authenticated and every event has been read. Gives the count.
std::size_t _decrypt_events(EventForm form, const Decrypting& decrypt,
                            std::optional<std::string> meeting, Target& target) {
  return _copy_out(_spool_events(form, decrypt, std::move(meeting), target.out()), target);
}

// Decrypts the ciphertext on a thread of its own while the answer still arrives, as
// _spool_events does from the whole spool, so receiving overlaps decrypting and inflating.
// It follows the answer's first ciphertext string only; when the answer holds another (the
// last one counts) its work is dropped and the caller starts over from the spool.
class EarlyDecrypt {
 public:
  EarlyDecrypt(EventForm form, std::string_view identity, std::string meeting, std::string out)
      : thread_([this, form, identity, meeting = std::move(meeting),
                 out = std::move(out)]() mutable {
          try {
            result_ = _spool_events(
                form,
                [&](const agecrypt::PlaintextSink& sink) {
                  agecrypt::decrypt([this](char* dst, std::size_t n) { return pipe_.read(dst, n); },
                                    identity, sink);
                },
                std::move(meeting), out);
          } catch (...) {
            failure_ = std::current_exception();
          }
          pipe_.reader_gone();
        }) {}
  EarlyDecrypt(const EarlyDecrypt&) = delete;
  EarlyDecrypt& operator=(const EarlyDecrypt&) = delete;
  ~EarlyDecrypt() { _end(false); }

  // A ciphertext string begins.
  void restart() {
    if (++strings_ > 1) pipe_.abandon();
  }
  void bytes(std::string_view b) {
    if (strings_ == 1) pipe_.write(b);
  }
  // The answer is whole and its ciphertext a string of base64: waits for the events; false
  // when this followed another string than the answer's last.
  bool finish() {
    _end(strings_ == 1);
    return strings_ == 1;
  }
  // The events, or the decryption's failure.
  SpooledEvents take() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  void _end(bool whole) {
    if (!thread_.joinable()) return;
    if (whole) {
      pipe_.close();
    } else {
      pipe_.abandon();
    }
    thread_.join();
  }
  support::BytePipe pipe_{std::size_t{1} << 20};
  int strings_ = 0;
  SpooledEvents result_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once everything it uses is made
};

// Reads a spool from its start, whatever its descriptor's offset.
agecrypt::Reader _spool_reader(int fd) {
  return [fd, at = off_t{0}](char* dst, std::size_t n) mutable -> std::size_t {
    for (;;) {
      ssize_t k = pread(fd, dst, n, at);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        throw support::FileError(std::string("cannot read a temporary file: ") +
                                 std::strerror(errno));
      }
      at += k;
      return static_cast<std::size_t>(k);
    }
  };
}

int cmd_archive_verify(Args& args) {
  return _run(args, [&](Session& s) {
    Json resp = s.get("/api/archive/verify");
    bool ok = truthy(member(resp, "ok"));
    const Json& n = member(resp, "entries");
    std::string entries = n.is_null() ? "0" : text_of(n);
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
    } else if (ok) {
      note("manifest verifies: " + entries + " entries");
    } else {
      Json errors = member(resp, "errors");
      std::vector<Row> rows;
      if (errors.is_array()) {
        for (const auto& e : errors) rows.push_back({e});
      }
      emit(fmt, errors, {"error"}, rows);
      note("manifest does NOT verify (" + entries + " entries)");
    }
    return ok ? EXIT_OK : EXIT_ERROR;
  });
}

int cmd_archive_request(Args& args) {
  std::string meeting = args.str("meeting");
  return _run(args, [&](Session& s) {
    Json resp = s.post("/api/archive/meetings/" + q(meeting) + "/open-requests",
                       Json{{"reason", args.str("reason")}});
    std::string approval = text_at(resp, "approval");
    std::string status = text_at(resp, "status");
    if (status.empty()) status = "pending";
    std::string fmt = _fmt(args);
    if (fmt == "json" || fmt == "yaml") {
      emit(fmt, resp);
    } else {
      print(safe_text(approval, false) + "\n");
    }
    note("open request " + approval + " is " + status +
         ": someone else must approve it in Approvals, then run `zarn archive open " + meeting +
         " --approval " + approval + "`");
    return EXIT_OK;
  });
}

const char* const AGE_HINT_1 = " (decrypt with age -d -i <identity> ";
const char* const AGE_HINT_2 = " | zstd -d)";

int cmd_archive_open(Args& args) {
  std::string meeting = args.str("meeting");
  std::string identity_path = args.str("identity");
  std::string out = args.str("out");
  IdentityFile identity;
  if (!identity_path.empty()) _read_identity(identity_path, identity);

  return _run(args, [&](Session& s) {
    // The ciphertext goes to a private spool as it arrives, never held in memory.
    Spool ciphertext;
    support::FdOut spooled(ciphertext.fd());
    EventForm form = _form(args);
    std::optional<EarlyDecrypt> early;
    if (!identity_path.empty()) early.emplace(form, identity.identity, meeting, out);
    ArchiveAnswer answer(
        [&] {
          spooled.discard();
          ciphertext.clear();
          if (early) early->restart();
        },
        [&](std::string_view bytes) {
          spooled.write(bytes);
          if (early) early->bytes(bytes);
        },
        MAX_CIPHERTEXT_BYTES, MAX_ANSWER_BYTES);
    Req req;
    req.body = Json{{"approval", args.str("approval")}};
    Json resp;
    try {
      s.receive("POST", "/api/archive/meetings/" + q(meeting) + "/open", req,
                [&](std::string_view data) {
                  answer.feed(data);
                  return true;
                });
      // From here on the approval is spent.
      resp = answer.finish();
      if (answer.ciphertext() != CiphertextKind::Decoded) {
        spooled.discard();
        ciphertext.clear();
      }
      spooled.flush();
    } catch (const support::WriteError& e) {
      Spool::_failed(e.code);
    }
    const Json& mode = member(resp, "mode");
    bool recipient = mode.is_string() && mode.get<std::string>() == "recipient";
    // The early decryption counts only for the answer's one ciphertext, whole.
    bool early_whole = early && recipient && answer.ciphertext() == CiphertextKind::Decoded;
    if (early && !early_whole) early.reset();
    if (!recipient) {
      const Json& events = member(resp, "events");
      if (!events.is_null() && !events.is_array()) {
        throw std::invalid_argument("the instance's answer holds no list of events");
      }
      _emit_events(args, meeting, events.is_null() ? Json::array() : events);
      return EXIT_OK;
    }
    if (answer.ciphertext() == CiphertextKind::NotBase64) {
      throw std::invalid_argument("the archive's ciphertext is not base64");
    }
    resp = Json();

    if (identity_path.empty()) {
      if (out.empty()) {
        std::string kept = _keep_ciphertext(ciphertext.fd(), meeting, "");
        throw CliError(
            "recipient-mode archives are encrypted to your age keys: pass --identity FILE or "
            "--out FILE; the age ciphertext was kept in " +
                kept + AGE_HINT_1 + kept + AGE_HINT_2,
            EXIT_INVALID);
      }
      try {
        _write_private(out, ciphertext.fd());
      } catch (const WriteFailed& e) {
        note("The age ciphertext was kept in " + _keep_ciphertext(ciphertext.fd(), meeting, out) +
             ".");
        throw CliError(e.what(), EXIT_ERROR);
      }
      note("meeting " + meeting + ": age ciphertext written to " + out + AGE_HINT_1 + out +
           AGE_HINT_2);
      return EXIT_OK;
    }

    Target target(out);
    std::size_t count = 0;
    try {
      if (early && early->finish()) {
        count = _copy_out(early->take(), target);
      } else {
        early.reset();
        count = _decrypt_events(
            form,
            [&](const agecrypt::PlaintextSink& sink) {
              agecrypt::decrypt(_spool_reader(ciphertext.fd()), identity.identity, sink);
            },
            meeting, target);
      }
    } catch (const agecrypt::AgeError& e) {
      std::string kept = _keep_ciphertext(ciphertext.fd(), meeting, out);
      throw CliError("cannot decrypt the archive with " + identity_path + ": " + e.what() +
                         "; the age ciphertext was kept in " + kept,
                     EXIT_INVALID);
    } catch (const WriteFailed& e) {
      note("The age ciphertext was kept in " + _keep_ciphertext(ciphertext.fd(), meeting, out) +
           ".");
      throw CliError(e.what(), EXIT_ERROR);
    } catch (const support::Interrupted&) {
      throw;
    } catch (const std::exception&) {
      note("The age ciphertext was kept in " + _keep_ciphertext(ciphertext.fd(), meeting, out) +
           ".");
      throw;
    }
    if (!out.empty()) _note_written("meeting " + meeting, count, out);
    return EXIT_OK;
  });
}

// Opens an age file that `archive open` kept or wrote, offline, the way `archive open`
// would have with --identity.
int cmd_archive_decrypt(Args& args) {
  std::string path = args.str("file");
  std::string identity_path = args.str("identity");
  std::string out = args.str("out");
  IdentityFile identity;
  _read_identity(identity_path, identity);

  std::ifstream in;
  {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    int e = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (fd >= 0) close(fd);
    if (e != 0) throw CliError(path + ": " + std::strerror(e), EXIT_INVALID);
    in.open(path, std::ios::binary);
    if (!in) throw CliError(path + ": " + std::strerror(errno), EXIT_INVALID);
  }

  Target target(out);
  std::size_t count = 0;
  try {
    count = _decrypt_events(
        _form(args),
        [&](const agecrypt::PlaintextSink& sink) {
          agecrypt::decrypt(in, identity.identity, sink);
        },
        std::nullopt, target);
  } catch (const agecrypt::AgeError& e) {
    throw CliError("cannot decrypt " + path + " with " + identity_path + ": " + e.what(),
                   EXIT_INVALID);
  } catch (const WriteFailed& e) {
    throw CliError(e.what(), EXIT_ERROR);
  }
  if (!out.empty()) _note_written(path, count, out);
  return EXIT_OK;
}

}  // namespace

void register_archive(Parser& p) {
  CLI::App* g = p.group("archive", "Zarn Meeting's encrypted raw archive");
  p.cmd(g, "verify", cmd_archive_verify,
        "check the archive manifest's chain, signatures and objects (exit 1 if not)");

  CLI::App* req = p.cmd(g, "request", cmd_archive_request,
                        "ask to open one meeting's raw archive (someone else approves it)");
  p.positional(req, "meeting", "meeting id (mtg_...)");
  p.opt(req, "--reason", "why you need the raw archive")->required()->type_name("TEXT");

  CLI::App* opn = p.cmd(
      g, "open", cmd_archive_open, "open one meeting's raw archive with an approved request",
      "Open one meeting's raw archive with an approved four-eyes request (single use). A sealed "
      "archive prints its events. A recipient-mode archive is encrypted to your age keys: "
      "--identity FILE decrypts it locally (the identity never leaves this machine), --out FILE "
      "writes the events, or with no --identity the ciphertext, to a 0600 file.");
  p.positional(opn, "meeting", "meeting id (mtg_...)");
  p.opt(opn, "--approval", "the approved request's id")->required()->type_name("ID");
  p.opt(opn, "--identity", "age identity file to decrypt a recipient-mode archive locally",
        Kind::Str, "")
      ->type_name("FILE");
  p.opt(opn, "--out", "write JSON lines (or the ciphertext, without --identity) here", Kind::Str,
        "")
      ->type_name("FILE");

  CLI::App* dec = p.cmd(
      g, "decrypt", cmd_archive_decrypt,
      "decrypt an archive file that `archive open` kept or wrote, offline",
      "Decrypt a recipient-mode archive file (the age ciphertext `zarn archive open` kept or "
      "wrote) with your age identity, on this machine alone: the events print as `archive open` "
      "prints them, or --out FILE writes them as JSON lines to a 0600 file. Nothing is sent "
      "anywhere.",
      OptionSet::Out);
  p.positional(dec, "file", "the age file (MEETING.age)");
  p.opt(dec, "--identity", "age identity file to decrypt it with")->required()->type_name("FILE");
  p.opt(dec, "--out", "write JSON lines here", Kind::Str, "")->type_name("FILE");
}

}  // namespace zarn::cli
