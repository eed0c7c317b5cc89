#pragma once
/// A small local instance with an in-memory sample tenant, for trying zarn and for demos:
/// the REST routes every command uses, sign-in by password, token, service account and
/// device code, an evidence bundle and meeting archives. Sample data, not a server.
#include <memory>
#include <string>

namespace zarn::sandbox {

/// How the sandbox starts.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;        ///< 0: a free port
  std::string files_dir;  ///< where the sample bundle files go; empty: a new temporary directory
  std::string identity;   ///< the age identity file whose recipient the archive is sealed to
  std::string password;   ///< the sample user's password; empty: one made for this run
  int device_approve_ms = 3000;  ///< a device-code sign-in approves itself after this long
  int open_approve_ms = 2000;    ///< an archive open request is approved after this long
};

/// What a person needs to sign in, printed at start-up.
struct Credentials {
  std::string username;         ///< the sample user
  std::string password;         ///< its password (made per run unless given)
  std::string token;            ///< a session token for that user, for token sign-in
  std::string service_account;  ///< "svc/NAME:SECRET"
  std::string hook_token;       ///< the sample webhook trigger's inbound token
};

/// Paths of the files written at start-up.
struct Files {
  std::string dir;
  std::string bundle;    ///< an intact, attested evidence bundle
  std::string tampered;  ///< the same bundle with one row altered
  std::string keys;      ///< the published audit signing keys document
};

/// A running sandbox; stops when destroyed.
class Sandbox {
 public:
  /// Writes the sample files and starts serving; throws std::runtime_error when the
  /// address is taken or a file cannot be written.
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// "http://HOST:PORT".
  std::string url() const;
  const Credentials& credentials() const;
  const Files& files() const;
  /// The start-up text: where it listens, how to sign in, where the files are.
  std::string banner() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::sandbox
