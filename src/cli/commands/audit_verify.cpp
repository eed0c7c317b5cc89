// `zarn audit verify`: the offline evidence bundle check, as cli/audit_verify runs it for
// both command lines.
#include "cli/audit_verify.hpp"

#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

int cmd_audit_verify(Args& args) {
  // Any format but the table prints the JSON report (yaml included).
  return run_audit_verify(verify_options(args, _fmt(args) != "table"));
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
