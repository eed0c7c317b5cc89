#pragma once
/// The command-line frame: the entry, the command tree and the helpers every command shares.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/client.hpp"
#include "cli/output.hpp"

// CLI11 stays out of this header and of the command files: each file that includes
// it parses it, and constructs CLI11's validators at every start-up.
namespace CLI {
class App;
class Option;
class Formatter;
}  // namespace CLI

namespace zarn::cli {

inline constexpr const char* PROG = "zarn";
inline constexpr const char* VERSION = ZARN_VERSION;

/// The option sets a command takes after its word.
enum class OptionSet { None, Out, Conn };

/// How an option's value is kept in Args.
enum class Kind { Str, Int, Float, Flag, List };

/// An option being registered, refined in place:
/// `p.opt(c, "--in", "…")->required()->type_name("FILE")`. It converts to the CLI11
/// option for the few registrations that need more.
class OptionRef {
 public:
  OptionRef(CLI::Option* o) : o_(o) {}  // NOLINT: converts where a CLI::Option* was returned
  operator CLI::Option*() const { return o_; }
  OptionRef* operator->() { return this; }
  /// The option must be given.
  OptionRef& required();
  /// The value's name in help ("FILE").
  OptionRef& type_name(const std::string& name);
  /// The option's help group; "" hides it from help.
  OptionRef& group(const std::string& name);

 private:
  CLI::Option* o_;
};

/// The command tree under construction. Command files register their words
/// through it; `build_parser` calls the registrations in the tree's order.
class Parser {
 public:
  /// The root and its options. Given the command line's words (`typed`, which
  /// must outlive the parser), a command none of whose words is among them gets
  /// its name and help but no options, and no commands of its own: it cannot be
  /// parsed, and options cost most of a tree's building. When the words begin
  /// with the command word, nothing can set a root option either: the root's
  /// options keep only their defaults.
  explicit Parser(const std::vector<std::string>* typed = nullptr);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  CLI::App& root() { return *root_; }

  /// A top-level group: prints its help and exits 1 without a subcommand.
  CLI::App* group(const std::string& name, const std::string& help, CLI::App* parent = nullptr);
  /// A leaf command under a group (description defaults to the help text).
  CLI::App* cmd(CLI::App* group, const std::string& name, Handler handler, const std::string& help,
                const std::string& description = "", OptionSet set = OptionSet::Conn);
  /// A top-level command.
  CLI::App* top(const std::string& name, Handler handler, const std::string& help,
                const std::string& description = "", OptionSet set = OptionSet::Conn);

  /// An option ("--name,-n"); its value goes to Args under `dest` (default:
  /// the long name with dashes as underscores). A default makes it present
  /// even when not given.
  OptionRef opt(CLI::App* app, const std::string& flags, const std::string& help,
                Kind kind = Kind::Str, Json fallback = nullptr, const std::string& dest = "");
  /// A flag (false unless given).
  OptionRef flag(CLI::App* app, const std::string& flags, const std::string& help,
                 const std::string& dest = "");
  /// A positional argument (Kind::List for a trailing list of words).
  OptionRef positional(CLI::App* app, const std::string& name, const std::string& help,
                       bool required = true, Kind kind = Kind::Str, Json fallback = nullptr);
  /// Restricts an option's values.
  static void choices(CLI::Option* o, const std::vector<std::string>& values);
  /// Makes an option exclude another (and the other exclude it).
  static void excludes(CLI::Option* a, CLI::Option* b);

  /// Reads the parsed values into Args (after a successful parse).
  Args collect();
  /// The handler of an app, if any.
  Handler* handler_of(CLI::App* app);

 private:
  struct Meta {
    CLI::App* app;
    std::string dest;
    Kind kind;
    Json fallback;
  };
  void _option_set(CLI::App* app, OptionSet set);
  CLI::App* _add(CLI::App* parent, const std::string& name, const std::string& help);
  bool _untyped(const CLI::App* app) const;
  const std::vector<std::string>* typed_ = nullptr;
  bool root_defaults_only_ = false;
  std::map<const CLI::App*, std::string> helps_;  // listing text of each command word
  std::shared_ptr<CLI::Formatter> root_fmt_, fmt_;
  std::unique_ptr<CLI::App> root_;
  std::vector<std::pair<CLI::Option*, Meta>> meta_;
  std::vector<std::pair<CLI::App*, Handler>> handlers_;
  std::vector<std::pair<CLI::App*, std::string>> groups_;
};

/// The Args name of an option: its first long name, else its first name,
/// dashes as underscores ("-o,--output" → "output").
std::string option_dest(const std::string& flags);

/// The kind name of an unexpected failure, as users meet it in a message
/// ("JSONDecodeError", "OSError", a transport kind, …).
std::string failure_kind(const std::exception& e);

/// Stores one parsed option's value in args under dest; an option not given (or
/// not built: `o` null) stores its fallback (when it has one and, with keep_set,
/// dest is still unset).
void store_option(Args& args, const CLI::Option* o, const std::string& dest, Kind kind,
                  const Json& fallback, bool keep_set);

/// The command tree; with `only` naming a top-level word, just the part that
/// registers it (the whole tree when the word is unknown or empty). Given the
/// command line's `words` too, that part is built for them (see Parser::Parser).
std::unique_ptr<Parser> build_parser(const std::string& only = "",
                                     const std::vector<std::string>* words = nullptr);

/// The entry: returns the exit status.
int main(const std::vector<std::string>& argv);

/// The format word: `output`, else ZARN_OUTPUT when non-empty, else "table".
std::string _fmt(const Args& args);
/// A Session from the arguments' env, url, token, timeout and verbose.
std::unique_ptr<Session> _session(const Args& args);
/// Runs fn with a new Session, closing it on every path.
int _run(const Args& args, const std::function<int(Session&)>& fn);
/// A secret from standard input (flag on, or not a terminal) or a hidden
/// prompt; CliError "no value given" (2) when empty.
std::string _read_secret(const std::string& prompt, bool from_stdin = false);
/// Asks "{phrase}? [y/N] " on a terminal unless --yes; CliError "cancelled" otherwise.
void _confirm(const Args& args, const std::string& phrase);
/// Deletes one thing by name after _confirm("Delete {what} {name}"): DELETE
/// `{collection}/{name}` (the name quoted as a segment), a 404 as "no such {what}
/// '{name}'" (4), then notes "deleted {what} {name}".
int _delete_named(const Args& args, const std::string& what, const std::string& name,
                  const std::string& collection);
/// "-" is all of standard input; any other word is itself.
std::string _text_arg(const std::string& word);

}  // namespace zarn::cli
