// The legacy verb set's frame: parser, entry, output, and `audit verify`.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/audit_verify.hpp"
#include "cli/cli11.hpp"
#include "cli/json_text.hpp"
#include "cli/option_checks.hpp"
#include "cli/output.hpp"
#include "cli/qorv/frame.hpp"
#include "cli/registry.hpp"
#include "cli/usage.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/interrupt.hpp"
#include "support/yaml.hpp"

namespace zarn::cli {

// Builds the command tree, parses the arguments, runs the chosen verb's handler and turns its
// result or exception into an exit status. While the tree is built, Verbs records the options in
// meta_ and the handlers in handlers_; after a successful parse, collect() walks the chosen words
// and moves the matching values and handler into Args. Handlers print through _emit, which picks
// between JSON and a ruled table. The outer main has the last say on the status, because a failure
// to write output can surface after the verb has returned.
int qorv_main(const std::vector<std::string>& argv, const std::string& hint) {
  return qorv::main(argv, hint);
}

namespace qorv {
namespace {

// Follows the subcommands that were actually parsed: `qorv policy get X` gives root, policy, get.
// Before a parse it holds the root alone. Taking the front one is enough, since the root and the
// groups accept exactly one subcommand.
std::vector<CLI::App*> _chain(CLI::App* root) {
  std::vector<CLI::App*> chain{root};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  return chain;
}

// The usage line of the deepest word the parser reached.
std::string _usage_of(CLI::App* root) {
  // The fixed text stands in when the command's help yields no usage line.
  return usage_line(help_of(deepest_command(*root))).value_or("Usage: qorv [OPTIONS] VERB");
}

// An empty HALVORY_URL counts as unset. The result is the fallback of --url, so the option still
// wins over the variable.
std::string _default_url() {
  const char* v = std::getenv("HALVORY_URL");
  return v && *v ? v : DEFAULT_URL;
}

// Does not go through _session, so this verb needs no credentials.
int cmd_audit_verify(Args& args) {
  return run_audit_verify(verify_options(args, args.flag("json")));
}

void _add_audit(Verbs& v) {
  CLI::App* audit = v.group("audit", "the audit log's evidence");
  CLI::App* c = v.verb("verify", cmd_audit_verify,
                       "check an evidence bundle offline (no server, no network)", audit);
  v.positional(c, "BUNDLE", "the zip from Audit Log → Evidence bundle");
  v.flag(c, "--local-key", "also check signatures, with this host's vault key");
  v.flag(c, "--require-signatures",
         "fail if any signature cannot be checked (always the case with --local-key)");
  v.opt(c, "--audit-keys",
        "the instance's published audit signing keys (GET /api/audit/signing-key, saved as "
        "JSON): the manifest's Ed25519 attestation must verify under one of them",
        Kind::Str, "")
      ->type_name("FILE");
}

}  // namespace

// ---- the parser --------------------------------------------------------------------

Verbs::Verbs() {
  // The root's settings come before the first group or verb is added: CLI11 copies fallthrough to
  // a subcommand when it is created, so setting it later would leave the existing ones without it.
  root_ = std::make_unique<CLI::App>("Command line for a Halvory instance.", "qorv");
  root_->require_subcommand(1);
  // Pipelines put the global options after the verb too (`zarn agents --json`).
  root_->fallthrough();
  CLI::App* r = root_.get();
  opt(r, "--url", std::string("instance base URL (default ") + DEFAULT_URL + ")", Kind::Str,
      _default_url());
  opt(r, "--user", "username; else HALVORY_CLI_USER", Kind::Str, "");
  opt(r, "--password", "password; else HALVORY_CLI_PASSWORD", Kind::Str, "");
  opt(r, "--token",
      "a service account's svc/<name>:<secret> (or a session it minted); else HALVORY_TOKEN. "
      "For CI, and SSO-only instances",
      Kind::Str, "");
  // The check applies to a value that is typed in; the fallback of 120 is stored by collect()
  // without passing through it.
  opt(r, "--timeout", "", Kind::Float, 120.0)->check(positive_seconds());
  flag(r, "--json", "machine-readable output");
}

// Without a parent the group hangs under the root. Naming the group alone, as in `qorv policy`, is
// a parse error.
CLI::App* Verbs::group(const std::string& name, const std::string& help, CLI::App* parent) {
  CLI::App* g = (parent ? parent : root_.get())->add_subcommand(name, help);
  g->require_subcommand(1);
  return g;
}

CLI::App* Verbs::verb(const std::string& name, Handler handler, const std::string& help,
                      CLI::App* parent) {
  CLI::App* a = (parent ? parent : root_.get())->add_subcommand(name, help);
  // The handler is filed under the subcommand's pointer, which CLI11 keeps valid as long as root_
  // lives; collect() finds it again by comparing pointers.
  handlers_.emplace_back(a, std::move(handler));
  return a;
}

// Registers the option with CLI11 and notes in meta_ how collect() should store it. The returned
// pointer lets the caller add rules of its own, such as required() or a membership check.
CLI::Option* Verbs::opt(CLI::App* app, const std::string& flags, const std::string& help, Kind kind,
                        Json fallback, const std::string& dest) {
  std::string d = dest.empty() ? option_dest(flags) : dest;
  CLI::Option* o = app->add_option(flags, help);
  if (kind == Kind::Int) o->check(number_check(kind))->type_name("INT");
  if (kind == Kind::Float) o->check(number_check(kind))->type_name("NUMBER");
  if (kind == Kind::List) {
    // One value per occurrence, with all occurrences kept: `--evaluator a --evaluator b` gives
    // both. Without expected(1) a list could swallow the words that follow it.
    o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    // A repeated option takes its last value, so `--days 7 --days 30` means 30; CLI11 would
    // otherwise report an error.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  meta_.push_back({app, o, d, kind, std::move(fallback)});
  return o;
}

CLI::Option* Verbs::flag(CLI::App* app, const std::string& flags, const std::string& help) {
  CLI::Option* o = app->add_flag(flags, help);
  meta_.push_back({app, o, option_dest(flags), Kind::Flag, false});
  return o;
}

// A name without leading dashes is what makes CLI11 treat the option as positional.
CLI::Option* Verbs::positional(CLI::App* app, const std::string& name, const std::string& help,
                               bool required, Json fallback) {
  CLI::Option* o = app->add_option(name, help);
  if (required) o->required();
  // Shown as written (AGENT), kept under its lower-case name (agent).
  std::string d = lowered(name);
  std::replace(d.begin(), d.end(), '-', '_');
  // Clears the type label, so the help shows the bare name.
  o->type_name("");
  meta_.push_back({app, o, d, Kind::Str, std::move(fallback)});
  return o;
}

Args Verbs::collect() {
  Args args;
  std::vector<CLI::App*> chain = _chain(root_.get());
  for (const Meta& m : meta_) {
    // Verbs share names such as "days", so options of verbs that were not chosen are skipped;
    // their fallbacks would otherwise overwrite the chosen verb's values. The root's options are
    // stored first, which matters for `trigger fire`: its TOKEN goes under "token" just like the
    // root's --token, and is stored after it.
    if (std::find(chain.begin(), chain.end(), m.app) == chain.end()) continue;
    store_option(args, m.option, m.dest, m.kind, m.fallback, false);
  }
  if (chain.size() > 1) args.set("command", chain[1]->get_name());
  // For `policy get` the chain is root, policy, get: "command" becomes "policy" and
  // "policy_command" becomes "get". A verb directly under the root sets "command" alone.
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    args.set(chain[i]->get_name() + "_command", chain[i + 1]->get_name());
  }
  // The handler belongs to the last word of the chain; if none is registered there, args.fn stays
  // empty and _main returns an error.
  for (auto& [app, h] : handlers_)
    if (app == chain.back()) args.fn = h;
  return args;
}

// Each group is created once and handed to the functions that fill it, because CLI11 rejects a
// second subcommand of the same name. The order here is also the order in the help.
std::unique_ptr<Verbs> build_parser() {
  auto v = std::make_unique<Verbs>();
  add_agents(*v);
  add_ask(*v);
  add_usage(*v);
  add_policies(*v);
  CLI::App* policy = v->group("policy", "one Cedar policy");
  add_policy_get(*v, policy);
  add_policy_validate(*v, policy);
  add_network(*v);
  CLI::App* trigger = v->group("trigger", "inbound trigger endpoints");
  add_trigger_fire(*v, trigger);
  add_trigger_toggles(*v, trigger);
  add_eval_run(*v, v->group("eval", "offline evaluation runs"));
  add_export(*v);
  add_plan_apply(*v);
  add_delete(*v);
  add_agent_verbs(*v, v->group("agent", "one agent's lifecycle"));
  add_replay(*v);
  _add_audit(*v);
  return v;
}

// ---- output ------------------------------------------------------------------------

std::string _cell(const Json& value) {
  // Null is handled before the text conversion, so it shows as "-" while an empty string stays an
  // empty cell.
  if (value.is_null()) return "-";
  return safe_text(text_of(value), false);
}

namespace {

// The table text: columns as wide as their longest cell, two spaces apart, trailing blanks
// removed from each row, a rule of "-" under the header; "(nothing to show)" without rows.
std::string _table_text(const Table& table) {
  if (table.size() <= 1) return "(nothing to show)";
  // The header fixes the number of columns: surplus cells in a longer row are dropped, and a
  // shorter row is filled with blanks.
  size_t cols = table.front().size();
  std::vector<size_t> widths(cols, 0);
  for (const auto& row : table)
    for (size_t i = 0; i < cols && i < row.size(); ++i)
      widths[i] = std::max(widths[i], visible_len(row[i]));
  auto line = [&](const std::vector<std::string>& row) {
    std::string out;
    for (size_t i = 0; i < cols; ++i) {
      const std::string& c = i < row.size() ? row[i] : std::string();
      if (i) out += "  ";
      out += c;
      // Padding counts visible length, not bytes. The min keeps the unsigned subtraction from
      // wrapping below zero.
      out.append(widths[i] - std::min(widths[i], visible_len(c)), ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::string out = line(table.front()) + "\n";
  // The rule spans the full widths. METRIC and VALUE over the row calls, 12 give widths 6 and 5,
  // so the rule is "------  -----" and the row "calls   12".
  for (size_t i = 0; i < cols; ++i) {
    if (i) out += "  ";
    out.append(widths[i], '-');
  }
  for (size_t r = 1; r < table.size(); ++r) out += "\n" + line(table[r]);
  return out;
}

}  // namespace

void _emit(const Args& args, const Json& payload, const std::optional<Table>& table) {
  // --json wins over a table, so a handler can pass both and leave the choice to this line.
  if (args.flag("json") || !table) {
    print(support::json_pretty(payload) + "\n");
    return;
  }
  print(_table_text(*table) + "\n");
}

// ---- the entry ---------------------------------------------------------------------

namespace {

int _main(const std::vector<std::string>& argv, const std::string& hint) {
  support::install_interrupt_handler();
  std::unique_ptr<Verbs> verbs = build_parser();
  CLI::App& root = verbs->root();
  // A value here means the command line has already been answered, so no verb runs. The callback
  // prints the usage line and the error, with the hint appended if there is one.
  std::optional<int> answered = parse_command_line(root, "qorv", argv, [&](const auto& e) {
    std::string what = e.what();
    if (!hint.empty()) what += " — " + hint;
    std::fprintf(stderr, "%s\nqorv: error: %s\n", _usage_of(&root).c_str(), what.c_str());
    return EXIT_ERROR;
  });
  if (answered) return *answered;
  // Must follow the parse: before it, the chain holds the root alone and no handler would be
  // found.
  Args args = verbs->collect();
  try {
    if (!args.fn) return EXIT_ERROR;  // unreachable: a verb is required
    // A handler's own status passes through unchanged. The handlers below are tried in order, so
    // the one for std::exception stays last; those that do not return fall through to EXIT_ERROR.
    return args.fn(args);
  } catch (const OutputFailed&) {
    // reported by main
  } catch (const CliError& e) {
    note("qorv: " + safe_text(e.what(), false));
  } catch (const support::Interrupted&) {
    note("qorv: interrupted");
    return EXIT_INTERRUPTED;
  } catch (const std::exception& e) {
    // Errors that are not worded for the user get their kind in front of the message.
    note("qorv: " + failure_kind(e) + ": " + safe_text(e.what(), false));
  }
  return EXIT_ERROR;
}

}  // namespace

// Catches an OutputFailed raised outside the verb's own try block, for instance while the command
// line is being answered.
int main(const std::vector<std::string>& argv, const std::string& hint) {
  int status;
  try {
    status = _main(argv, hint);
  } catch (const OutputFailed&) {
    status = EXIT_ERROR;
  }
  // Checked even after a verb returned success, so output that was cut short is not reported as 0.
  // It replaces any other status as well, including EXIT_PENDING.
  if (auto failure = output_failure()) {
    note("qorv: " + *failure);
    status = EXIT_ERROR;
  }
  return status;
}

}  // namespace qorv
}  // namespace zarn::cli
