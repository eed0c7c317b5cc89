// `zarn archive`: Zarn Meeting's encrypted raw archive. Opening spends a single-use
// four-eyes approval, so whatever ciphertext arrives is never thrown away.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agecrypt/age.hpp"
#include "cli/archive_events.hpp"
#include "cli/frame.hpp"
#include "cli/json_text.hpp"
#include "cli/registry.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"

namespace zarn::cli {
namespace {

// age-keygen writes a few hundred bytes; this only bounds a wrong path (a log, a device).
constexpr std::size_t MAX_IDENTITY_FILE = 1u << 20;
constexpr mode_t PRIVATE = 0600;
constexpr int KEEP_TRIES = 1000;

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

bool _utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned long cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const unsigned long MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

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
  if (!_utf8(file.text())) throw CliError(path + ": not UTF-8 text", EXIT_INVALID);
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

// Written in place, through whatever the user named (a link, /dev/stdout): replacing the
// name instead would swap a link or device for a plain file. A file is narrowed to 0600
// while still empty, so no byte is ever readable at wider permissions.
void _write_private(const std::string& path, const std::string& data) {
  auto fail = [&path]() {
    throw support::FileError("cannot write " + path + ": " + std::strerror(errno));
  };
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, PRIVATE);
  if (fd < 0) fail();
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && fchmod(fd, PRIVATE) != 0)) fail();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    done += static_cast<std::size_t>(n);
  }
  closer.fd = -1;
  if (close(fd) != 0) fail();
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

// A new private file that never replaces an existing one; its name.
std::string _keep_ciphertext(const std::string& ciphertext, const std::string& meeting,
                             const std::string& out) {
  std::string stem = _keep_stem(meeting, out);
  for (int n = 0; n < KEEP_TRIES; ++n) {
    std::string name = n == 0 ? stem + ".age" : stem + "." + std::to_string(n) + ".age";
    if (support::create_exclusive(name, ciphertext, PRIVATE)) return name;
  }
  throw CliError("could not find a free file name to keep the age ciphertext", EXIT_ERROR);
}

void _emit_events(const Args& args, const std::string& meeting, const Json& events) {
  std::string out = args.str("out");
  if (!out.empty()) {
    std::string lines;
    for (const auto& e : events) {
      lines += support::json_line(e);
      lines += '\n';
    }
    _write_private(out, lines);
    note("meeting " + meeting + ": " + std::to_string(events.size()) + " events written to " + out);
    return;
  }
  Json payload = {{"meeting", meeting}, {"events", events}};
  emit(_fmt(args) == "yaml" ? "yaml" : "json", payload);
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

int cmd_archive_open(Args& args) {
  std::string meeting = args.str("meeting");
  std::string identity_path = args.str("identity");
  std::string out = args.str("out");
  IdentityFile identity;
  if (!identity_path.empty()) _read_identity(identity_path, identity);

  return _run(args, [&](Session& s) {
    Json resp = s.post("/api/archive/meetings/" + q(meeting) + "/open",
                       Json{{"approval", args.str("approval")}});
    // From here on the approval is spent.
    const Json& mode = member(resp, "mode");
    if (!(mode.is_string() && mode.get<std::string>() == "recipient")) {
      const Json& events = member(resp, "events");
      if (!events.is_null() && !events.is_array()) {
        throw std::invalid_argument("the instance's answer holds no list of events");
      }
      _emit_events(args, meeting, events.is_null() ? Json::array() : events);
      return EXIT_OK;
    }

    const Json& text = member(resp, "ciphertext");
    std::string ciphertext;
    if (!text.is_null()) {
      std::optional<std::string> bytes;
      if (text.is_string()) bytes = support::base64_decode(text.get<std::string>());
      if (!bytes) throw std::invalid_argument("the archive's ciphertext is not base64");
      ciphertext = std::move(*bytes);
    }

    if (identity_path.empty()) {
      if (out.empty()) {
        std::string kept = _keep_ciphertext(ciphertext, meeting, "");
        throw CliError(
            "recipient-mode archives are encrypted to your age keys: pass --identity FILE or "
            "--out FILE; the age ciphertext was kept in " +
                kept + " (decrypt with age -d -i <identity>)",
            EXIT_INVALID);
      }
      _write_private(out, ciphertext);
      note("meeting " + meeting + ": age ciphertext written to " + out +
           " (decrypt with age -d -i <identity>)");
      return EXIT_OK;
    }

    // The whole payload authenticates before any of it is inflated, so a tampered file is
    // always reported as the age failure it is.
    std::string plaintext;
    try {
      plaintext = agecrypt::decrypt(ciphertext, identity.identity);
    } catch (const agecrypt::AgeError& e) {
      std::string kept = _keep_ciphertext(ciphertext, meeting, out);
      throw CliError("cannot decrypt the archive with " + identity_path + ": " + e.what() +
                         "; the age ciphertext was kept in " + kept,
                     EXIT_INVALID);
    }
    Json events;
    try {
      events = archive_events(plaintext);
    } catch (const std::exception&) {
      std::string kept = _keep_ciphertext(ciphertext, meeting, out);
      note("The age ciphertext was kept in " + kept + ".");
      throw;
    }
    _emit_events(args, meeting, events);
    return EXIT_OK;
  });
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
}

}  // namespace zarn::cli
