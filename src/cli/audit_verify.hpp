#pragma once
/// `audit verify` as both command lines run it: one mapping of the parsed options, the
/// verification and its report on standard output. Also the vault interface behind
/// --local-key.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn::cli {

struct Args;

/// What the command was asked.
struct VerifyOptions {
  std::string bundle;
  bool local_key = false;
  bool require_signatures = false;
  std::string audit_keys;  ///< a file; empty: none
  bool json = false;
  bool colour = false;  ///< paint the text report's result word as states are painted
};

/// The options of either command's parsed arguments; json as the command decides it.
VerifyOptions verify_options(const Args& args, bool json);

/// A vault failure; its message is shown after "--local-key: ".
struct VaultError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The instance's store holding the vault's derivation root. Opaque to the client.
class VaultStore {
 public:
  virtual ~VaultStore() = default;
};

/// The instance's vault, present only in a build that runs beside the server's modules.
class EvidenceVault {
 public:
  virtual ~EvidenceVault() = default;
  /// "local" or the name of another provider.
  virtual std::string provider() const = 0;
  /// The key for purpose, without creating one; nullopt when there is none.
  /// Throws VaultError.
  virtual std::optional<std::string> derive(std::string_view purpose, VaultStore* store) = 0;
  /// The database URL the instance's settings name, if any.
  virtual std::optional<std::string> settings_db_url() const = 0;
  /// Opens the instance's store. Throws std::runtime_error whose what() names the kind of
  /// failure only.
  virtual std::unique_ptr<VaultStore> open_store(const std::string& url) = 0;
};

/// Installs the vault (nullptr: none, the standalone client's case).
void set_evidence_vault(EvidenceVault* vault);
/// The installed vault, or nullptr.
EvidenceVault* evidence_vault();

/// The evidence key from the vault. Throws CliError (exit 1) with the command's message.
std::string obtain_evidence_key();

/// Runs the verification and prints its report: returns 0 when intact, 2 when the check
/// ran and failed. Throws CliError (exit 1): "{bundle}: …" for an unreadable bundle.
int run_audit_verify(const VerifyOptions& options);

}  // namespace zarn::cli
