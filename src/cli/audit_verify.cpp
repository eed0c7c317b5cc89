/*
 * Checks an audit bundle, optionally with a key from the vault and a file of audit keys, and
 * prints the report as JSON or text. run_audit_verify() gathers those inputs first, so a missing
 * key or unreadable keys file ends the command as a CliError before the bundle is opened. The
 * vault is a process-wide pointer that set_evidence_vault() must fill before a local key is asked
 * for; nothing here deletes it.
 */
#include "cli/audit_verify.hpp"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <typeinfo>

#include "auditchain/bundle.hpp"
#include "auditchain/json_read.hpp"
#include "auditchain/report.hpp"
#include "cli/args.hpp"
#include "cli/client.hpp"
#include "cli/output.hpp"
#include "support/files.hpp"

namespace zarn::cli {
namespace {

using auditchain::Value;

// Failures of the command: the frame prints them, exit status 1.
CliError _fail(std::string message) { return CliError(std::move(message), EXIT_ERROR); }

// The failure's type name without its namespaces ("OSError", "runtime_error").
std::string _kind_name(const std::exception& e) {
  // __cxa_demangle returns a malloc'ed buffer, hence std::free once the name is copied. If
  // demangling fails, the mangled name is used, and freeing the null pointer does nothing.
  int status = 0;
  char* raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(e).name();
  std::free(raw);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

EvidenceVault* g_vault = nullptr;

// A published keys document is small; anything near this is not one.
constexpr size_t MAX_KEYS_FILE = 16u << 20;

Value _read_audit_keys(const std::string& file) {
  auto fail = [&](const char* kind) {
    return _fail("--audit-keys: " + file + " cannot be read as JSON (" + kind + ")");
  };
  int fd = support::open_read(file);
  if (fd < 0) throw fail("unreadable file");
  // Closes the descriptor on the normal return and on each throw below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = support::read_some(fd, buf, sizeof buf);
    if (n < 0) throw fail("unreadable file");
    if (n == 0) break;
    text.append(buf, size_t(n));
    // Checked after each chunk, so the text held never passes the limit by more than one 64 KiB
    // buffer.
    if (text.size() > MAX_KEYS_FILE) throw fail("file too large");
  }
  Value v;
  if (!auditchain::try_parse_json(text, v)) throw fail("not JSON");
  return v;
}

}  // namespace

void set_evidence_vault(EvidenceVault* vault) { g_vault = vault; }
EvidenceVault* evidence_vault() { return g_vault; }

std::string obtain_evidence_key() {
  EvidenceVault* vault = g_vault;
  if (!vault)
    throw _fail(
        "--local-key reads the instance's vault: run it on the Oskavel server, or check the "
        "bundle without it");
  std::unique_ptr<VaultStore> store;
  const char* root = std::getenv("HALVORY_VAULT_DERIVE_ROOT");
  // Unset, empty and all-whitespace values count alike as no root. The cast matters because
  // isspace is undefined for negative char values.
  bool root_blank = true;
  for (const char* p = root; p && *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) root_blank = false;
  // The database is opened only for a provider other than "local" with no root in the environment.
  // Otherwise, or when the settings name no URL, store stays null and derive() is called with
  // nullptr.
  if (vault->provider() != "local" && root_blank) {
    if (auto url = vault->settings_db_url(); url && !url->empty()) {
      try {
        store = vault->open_store(*url);
      } catch (const std::exception& e) {
        // Only the kind: the reason may quote the database URL and its password.
        throw _fail(
            std::string("--local-key: the database holding the vault's derivation root cannot be "
                        "opened (") +
            _kind_name(e) + ")");
      }
    }
  }
  std::optional<std::string> key;
  try {
    key = vault->derive("audit-evidence", store.get());
  } catch (const VaultError& e) {
    throw _fail(std::string("--local-key: ") + e.what());
  }
  if (!key || key->empty())
    throw _fail(
        "--local-key: no vault key here (HALVORY_VAULT_KEY or <data dir>/vault.key; with a KMS "
        "provider, HALVORY_DB_URL for the database that holds the derivation root, or "
        "HALVORY_VAULT_DERIVE_ROOT) — run this on the Halvory host");
  return std::move(*key);
}

// The colour option is not taken from the arguments: it stays false unless the caller sets it
// afterwards.
VerifyOptions verify_options(const Args& args, bool json) {
  VerifyOptions o;
  o.bundle = args.str("bundle");
  o.local_key = args.flag("local_key");
  o.require_signatures = args.flag("require_signatures");
  o.audit_keys = args.str("audit_keys");
  o.json = json;
  return o;
}

namespace {

// The text report's result word (INTACT, FAILED) painted green or red; unchanged when
// colour is off for standard output, so piped reports stay byte for byte.
std::string _coloured_result(std::string text, bool colour) {
  if (!colour) return text;
  // The leading newline ties the match to the start of a line, and the padding must equal the
  // report's own layout; if it differs, the text is returned unpainted.
  const std::string label = "\nresult       ";
  size_t at = text.find(label);
  if (at == std::string::npos) return text;
  size_t word = at + label.size();
  for (const char* w : {"INTACT", "FAILED"}) {
    if (text.compare(word, std::strlen(w), w) == 0) {
      std::string painted = paint(w, std::string_view(w) == "INTACT" ? "green" : "red");
      text.replace(word, std::strlen(w), painted);
      break;
    }
  }
  return text;
}

}  // namespace

int run_audit_verify(const VerifyOptions& options) {
  auditchain::BundleOptions bo;
  if (options.local_key) bo.key = obtain_evidence_key();
  // Declared after bo, so it is destroyed first, while the key it refers to still exists. It
  // overwrites this copy of the key on return and when a later step throws.
  struct Wipe {
    std::optional<std::string>& k;
    ~Wipe() {
      if (k) OPENSSL_cleanse(k->data(), k->size());
    }
  } wipe{bo.key};
  if (options.require_signatures) bo.require_signatures = true;
  if (!options.audit_keys.empty()) {
    Value keys = _read_audit_keys(options.audit_keys);
    // A keys file holding just JSON null leaves audit_keys unset, as if no file had been named.
    if (!keys.is_null()) bo.audit_keys = std::move(keys);
  }
  auditchain::BundleReport report;
  try {
    report = auditchain::verify_bundle(options.bundle, bo);
  } catch (const auditchain::BundleError& e) {
    throw _fail(options.bundle + ": " + e.what());
  }
  if (options.json)
    print(auditchain::pretty_json(auditchain::report_value(report)) + "\n");
  else
    print(_coloured_result(auditchain::report_text(report, options.bundle, bo.key.has_value(),
                                                   bo.audit_keys.has_value()),
                           options.colour));
  return report.ok() ? EXIT_OK : EXIT_INVALID;
}

}  // namespace zarn::cli
