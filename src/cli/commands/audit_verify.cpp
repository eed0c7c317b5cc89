// `zarn audit verify`: the offline evidence bundle check. The verifier and its report live
// in auditchain; this file maps options in and failures out.
#include "auditchain/verify_command.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

int cmd_audit_verify(Args& args) {
  auditchain::VerifyOptions o;
  o.bundle = args.str("bundle");
  o.local_key = args.flag("local_key");
  o.require_signatures = args.flag("require_signatures");
  o.audit_keys = args.str("audit_keys");
  // Any format but the table prints the JSON report (yaml included).
  o.json = _fmt(args) != "table";
  std::string out;
  int status;
  try {
    status = auditchain::run_audit_verify(o, out);
  } catch (const auditchain::VerifyError& e) {
    throw CliError(e.what(), EXIT_ERROR);
  }
  print(out);
  return status;
}

}  // namespace

void register_audit_verify(Parser& p, CLI::App* audit) {
  CLI::App* c =
      p.cmd(audit, "verify", cmd_audit_verify, "verify an evidence bundle offline (no server)");
  p.positional(c, "bundle", "the zip from Audit Log → Evidence bundle");
  p.flag(c, "--local-key", "also check signatures, with this host's vault key");
  p.flag(c, "--require-signatures",
         "fail if any signature cannot be checked (always the case with --local-key)");
  p.opt(c, "--audit-keys", "the instance's published audit signing keys, as JSON", Kind::Str, "")
      ->type_name("FILE");
}

}  // namespace zarn::cli
