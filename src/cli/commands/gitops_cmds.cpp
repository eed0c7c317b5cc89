// `zarn apply` and `zarn export`.
#include "cli/frame.hpp"
#include "cli/gitops.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {

// Declares the top-level apply and export commands and binds them to their handlers in gitops; the
// work itself happens there.
void register_gitops(Parser& p) {
  CLI::App* apply = p.top("apply", gitops::cmd_apply, "apply YAML resources from a file or dir",
                          "Declarative apply of agents, providers, guardrails, policies and "
                          "triggers. --dry-run prints a diff and exits 5 if changes are pending.");
  p.opt(apply, "-f,--file", "a YAML/JSON file or a directory")->required();
  p.flag(apply, "--dry-run", "show the diff, change nothing");
  // Optional with an empty default, so an ordinary apply need not give one.
  p.opt(apply, "--reason", "why, for changes that weaken a control", Kind::Str, "");

  // -o is the directory here; --env/--url are taken before the command word.
  CLI::App* exp = p.top("export", gitops::cmd_export, "export resources as YAML files (no secrets)",
                        "Write agents, providers (without secrets), guardrails, policies and "
                        "triggers as YAML under DIR.",
                        OptionSet::None);
  p.opt(exp, "-o,--output-dir", "target directory")->required()->type_name("DIR");
  // Each repeated value is checked against this list, and the spelling is the capitalised one used
  // for kind in the YAML.
  Parser::choices(p.opt(exp, "--kind", "only these kinds (repeatable); default all", Kind::List),
                  {"Agent", "Provider", "Guardrail", "Policy", "Trigger"});
  // A separate option, because -o already names the target directory for this command and cannot
  // choose the output format as well.
  Parser::choices(p.opt(exp, "--format", "format of the printed summary: table, json or yaml"),
                  {"table", "json", "yaml"});
}

}  // namespace zarn::cli
