#pragma once
/// The legacy verb set's frame: its parser, entry and output. Verbs print a plain ruled
/// table or, with --json, the server's JSON whole; every failure is "qorv: {message}", 1.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/cli11.hpp"
#include "cli/frame.hpp"
#include "support/json.hpp"

namespace zarn::cli::qorv {

/// The instance on this machine over plain HTTP.
inline constexpr const char* DEFAULT_URL = "http://127.0.0.1:8787";
/// The legacy statuses: success; any failure; something pending or invalid, or a declined answer.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_PENDING = 2;

/// A table: rows of cells, the first row the header.
using Table = std::vector<std::vector<std::string>>;

/// The legacy command tree under construction (CLI11 underneath). Values land in Args
/// under the long name with dashes as underscores.
class Verbs {
 public:
  Verbs();
  CLI::App& root() { return *root_; }

  /// A verb group: a second word is required.
  CLI::App* group(const std::string& name, const std::string& help, CLI::App* parent = nullptr);
  /// A verb with its handler, under a group or the root.
  CLI::App* verb(const std::string& name, Handler handler, const std::string& help,
                 CLI::App* parent = nullptr);
  /// An option; a fallback makes it present when not given. Kind::List repeats.
  CLI::Option* opt(CLI::App* app, const std::string& flags, const std::string& help,
                   Kind kind = Kind::Str, Json fallback = nullptr, const std::string& dest = "");
  /// A flag (false unless given).
  CLI::Option* flag(CLI::App* app, const std::string& flags, const std::string& help);
  /// A positional argument; an optional one takes its fallback when left out.
  CLI::Option* positional(CLI::App* app, const std::string& name, const std::string& help,
                          bool required = true, Json fallback = nullptr);

  /// The parsed values and the chosen verb's handler (after a successful parse).
  Args collect();

 private:
  struct Meta {
    CLI::App* app;
    CLI::Option* option;
    std::string dest;
    Kind kind;
    Json fallback;
  };
  std::unique_ptr<CLI::App> root_;
  std::vector<Meta> meta_;
  std::vector<std::pair<CLI::App*, Handler>> handlers_;
};

/// The legacy command tree.
std::unique_ptr<Verbs> build_parser();
/// Parses, runs the verb, maps failures: the legacy exit status.
int main(const std::vector<std::string>& argv, const std::string& hint = "");

/// Prints the payload as indented sorted ASCII JSON with --json or without a table, else
/// the table.
void _emit(const Args& args, const Json& payload, const std::optional<Table>& table = std::nullopt);

/// A value as a table cell: text as is, null as "-", numbers in their shortest form,
/// containers as compact sorted JSON; control characters made safe, line feeds as spaces.
std::string _cell(const Json& value);

// Verb registrations, in the tree's order (read verbs, bundle verbs, gates).
void add_agents(Verbs& v);
void add_ask(Verbs& v);
void add_usage(Verbs& v);
void add_policies(Verbs& v);
void add_policy_get(Verbs& v, CLI::App* policy);
void add_policy_validate(Verbs& v, CLI::App* policy);
void add_network(Verbs& v);
void add_trigger_fire(Verbs& v, CLI::App* trigger);
void add_trigger_toggles(Verbs& v, CLI::App* trigger);
void add_eval_run(Verbs& v, CLI::App* eval);
void add_export(Verbs& v);
void add_plan_apply(Verbs& v);
void add_delete(Verbs& v);
void add_agent_verbs(Verbs& v, CLI::App* agent);
void add_replay(Verbs& v);

}  // namespace zarn::cli::qorv
