/*
 * Takes a command line from raw words to an exit status. The words are first rewritten or handed
 * whole to the legacy command line; otherwise a parser tree is built, often just the part the
 * command word needs, and parsed. The parsed options are then gathered into Args together with the
 * handler to run. Handlers work through _run, which opens a session and closes it again, and _call
 * turns their exceptions into messages and exit codes. The parser tree, the stub command and the
 * app entry are process-wide state, and the app entry has to be set before main if a bare call is
 * to open the app.
 */
#include "cli/frame.hpp"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <typeinfo>

#include "cli/app_entry.hpp"
#include "cli/cli11.hpp"
#include "cli/commands/auth.hpp"
#include "cli/config.hpp"
#include "cli/help_pages.hpp"
#include "cli/option_checks.hpp"
#include "cli/registry.hpp"
#include "cli/usage.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"
#include "support/yaml.hpp"

namespace zarn::cli {
namespace {

// A first word from this list sends the entire line to qorv_main before any zarn parsing, so a
// zarn command of the same name could not be reached as the first word.
const std::vector<std::string> QORV_VERBS = {"ask",    "eval",   "plan",   "agent",   "usage",
                                             "delete", "policy", "replay", "network", "trigger"};
const std::vector<std::string> ZARN_JSON_VERBS = {"chat", "sessions"};
const std::vector<std::string> FORMATS = {"table", "json", "yaml"};
const char* OUTPUT_HELP = "output format: table (default), json or yaml";

bool _in(const std::vector<std::string>& list, const std::string& w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// These options take the next word as their value. Every scan for the command word relies on this
// list: an option missing here would have its value taken for the command. The form --url=X needs
// no entry, being one word that starts with a dash.
bool _is_option_value(const std::string& word) {
  return _in({"--env", "--url", "--token", "--timeout", "-o", "--output", "--user", "--password"},
             word);
}

}  // namespace

std::string option_dest(const std::string& flags) {
  // The first long name, else the first name, dashes as underscores.
  std::string best;
  // Walks the comma-separated names and stops at the first long one. "-o,--output" first keeps
  // "o", then replaces it with "output"; "--token-stdin" ends as "token_stdin"; a name without
  // dashes is kept whole.
  size_t start = 0;
  while (start <= flags.size()) {
    size_t comma = flags.find(',', start);
    std::string name =
        flags.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name.rfind("--", 0) == 0) {
      best = name.substr(2);
      break;
    }
    if (best.empty()) best = name.starts_with('-') ? name.substr(1) : name;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::replace(best.begin(), best.end(), '-', '_');
  return best;
}

// Gives the name shown before an error's text, both in the plain message and in the trace. The
// first matching cast wins, so a narrower type has to be tested before a broader one it derives
// from; transport errors bring their own name.
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const support::JsonError*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const Json::exception*>(&e)) return "JSONError";
  if (dynamic_cast<const support::YamlError*>(&e)) return "YAMLError";
  if (dynamic_cast<const support::FileError*>(&e)) return "OSError";
  if (auto* t = dynamic_cast<const support::TransportError*>(&e)) return t->kind;
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
  return "RuntimeError";
}

namespace {

// A whole number in 64 bits: the whole text, an optional sign, digits.
std::optional<long long> _whole(const std::string& text) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;  // from_chars takes no plus sign
  auto [end, ec] = std::from_chars(b, e, v);
  // The whole text has to be used up: "12x" stops short of the end, an empty text or a lone "+"
  // has no digits, and a number beyond 64 bits sets ec. All of them give no value.
  if (ec != std::errc() || end != e || b == e) return std::nullopt;
  return v;
}

// A finite decimal number, the whole text.
std::optional<double> _decimal(const std::string& text) {
  // strtod would skip leading white space, so " 5" is refused here to keep to the rule that the
  // whole text is the number.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // otherwise be read as a failure.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  if (errno == ERANGE && v != 0) return std::nullopt;  // beyond the double range
  return v;
}

std::string _upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void _trace(const std::exception& e) {
  // Standard output is buffered and the trace is not, so flushing first keeps what the command
  // already printed ahead of it. The frames are written straight to descriptor 2.
  std::fflush(stdout);
  std::fprintf(stderr, "Traceback (most recent call last, at the point it was caught):\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  std::fprintf(stderr, "%s: %s\n", failure_kind(e).c_str(), e.what());
}

// One line: a server's reason inside a message cannot start a line of its own.
void _print_err(const std::string& message) { note("zarn: error: " + safe_text(message, false)); }

// The usage line of the deepest command the parser reached.
std::string _usage_of(CLI::App* app) {
  std::string help = help_of(deepest_command(*app));
  // CLI11 leads with the description; the usage line is the one naming the program.
  return usage_line(help).value_or(help.substr(0, help.find('\n')));
}

// Follows the subcommands that were parsed, not those that exist: for "zarn agents list" it
// returns that same text. Taking the front one is enough because the root and each group accept at
// most one.
std::string _command_path(CLI::App* app) {
  std::string path = PROG;
  for (CLI::App* cur = app;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) break;
    cur = subs.front();
    path += " " + cur->get_name();
  }
  return path;
}

int _version(Args& args) {
  return _run(args, [&](Session& s) {
    std::optional<std::string> server;
    try {
      // The request carries a credential only if one is found, so the server's version can also be
      // asked for before signing in.
      bool have = !s.token_source().first.empty();
      Req req;
      req.auth = have;
      auto resp = s.request_raw("GET", "/api/health", req);
      Json body;
      if (!resp.body.empty() && support::try_parse_json(resp.body, body) && body.is_object() &&
          body.contains("version") && !body["version"].is_null()) {
        server = body["version"].is_string() ? body["version"].get<std::string>()
                                             : support::json_wire(body["version"]);
      }
    } catch (const support::Interrupted&) {
      // Rethrown ahead of the catch-all below, which would otherwise swallow the interrupt and
      // print the version as if nothing had happened.
      throw;
    } catch (...) {
      // The server's version is a courtesy: any failure leaves it unknown.
    }
    // The guard in _run closes the session again on return, so close has to bear being called
    // twice.
    s.close();
    std::string fmt = _fmt(args);
    if (fmt == "table") {
      std::string line = std::string(PROG) + " " + VERSION;
      if (server) line += " (server " + safe_text(*server, false) + " at " + s.url + ")";
      print(line + "\n");
    } else {
      Json rec = Json::object();
      rec["client"] = VERSION;
      rec["server"] = server ? Json(*server) : Json(nullptr);
      rec["env"] = s.env;
      rec["url"] = s.url;
      emit(fmt, rec);
    }
    return EXIT_OK;
  });
}

// Passes the words on with zarn's own instance and credential filled in where the user gave none.
// What was typed, or set in the HALVORY variables, takes precedence; a variable that is set but
// empty counts as not set.
int _forward_qorv(const std::vector<std::string>& words_in, const Args& args) {
  std::vector<std::string> words = words_in;
  auto has_word = [&](const char* w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  const char* hurl = std::getenv("HALVORY_URL");
  if (!has_word("--url") && !(hurl && *hurl)) {
    try {
      Session s(args.str("env"), args.str("url"));
      // Put in front of the verb: "ask hi" becomes "--url <address> ask hi".
      words.insert(words.begin(), {"--url", s.url});
      const char* ht = std::getenv("HALVORY_TOKEN");
      const char* hu = std::getenv("HALVORY_CLI_USER");
      if (!has_word("--token") && !has_word("--user") && !(ht && *ht) && !(hu && *hu)) {
        auto [token, source] = s.token_source();
        // The token travels in the environment and not as a word, so it does not show up in the
        // argument list. It stays set for the rest of the process.
        if (!token.empty()) setenv("HALVORY_TOKEN", token.c_str(), 1);
      }
    } catch (const CliError&) {
      // An unknown environment: the legacy verb set gets the words as typed.
    }
  }
  return qorv_main(words);
}

// Command listings show each word's short help; its own help page shows the
// longer description.
class HelpFormatter : public CLI::Formatter {
 public:
  // Keeps only a pointer to the map. The map is still empty when the formatter is made and fills
  // as commands are added, so lookups wait until a help page is printed, and the map has to
  // outlive the formatter.
  explicit HelpFormatter(const std::map<const CLI::App*, std::string>* helps) : helps_(helps) {
    column_width(30);
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    // The map holds the short help even after cmd has given the command a longer description; the
    // description serves only for a command that is not in the map.
    auto it = helps_->find(sub);
    CLI::detail::format_help(out, sub->get_display_name(true),
                             it != helps_->end() ? it->second : sub->get_description(),
                             column_width_);
    return out.str();
  }

 private:
  const std::map<const CLI::App*, std::string>* helps_;
};

void _register_frame_commands(Parser& p) {
  p.top("version", _version, "client and server version");
}

}  // namespace

// ---- Parser --------------------------------------------------------------------

OptionRef& OptionRef::required() {
  // For an option that was not really built, o_ is the shared stub, so this and the setters below
  // change an object that is never parsed.
  o_->required();
  return *this;
}

OptionRef& OptionRef::type_name(const std::string& name) {
  o_->type_name(name);
  return *this;
}

OptionRef& OptionRef::group(const std::string& name) {
  o_->group(name);
  return *this;
}

Parser::~Parser() = default;

namespace {

// What the registration of a command nobody typed builds on: one command and one
// option outside the tree, shared by every such registration and never parsed.
CLI::App* _stub = nullptr;
// Set together with _stub on first use and null until then. Code that meets this pointer skips the
// option instead of linking or checking it.
CLI::Option* _stub_opt = nullptr;

CLI::App* _stub_app() {
  if (_stub == nullptr) {
    _stub = new CLI::App();
    _stub_opt = _stub->add_option("--untyped");
  }
  return _stub;
}

CLI::Option* _stub_option() {
  // Makes sure the pair exists before the pointer is read.
  _stub_app();
  return _stub_opt;
}

}  // namespace

void Parser::excludes(CLI::Option* a, CLI::Option* b) {
  // All unbuilt options are the same stub, so linking two of them would tie it to itself, and
  // linking a real option to it would serve no purpose.
  if (a == _stub_opt || b == _stub_opt) return;
  a->excludes(b);
}

// Tells whether a command can be left without options because its name, or that of a group above
// it, is not among the typed words. For "agents list", an "agents show" is untyped. Option values
// count as words too, so the test can keep a command that was not meant, but it does not drop one
// that was typed.
bool Parser::_untyped(const CLI::App* app) const {
  if (typed_ == nullptr) return false;
  if (app == _stub) return true;
  for (; app != nullptr && app != root_.get(); app = app->get_parent()) {
    if (std::find(typed_->begin(), typed_->end(), app->get_name()) == typed_->end()) return true;
  }
  return false;
}

// With a word list, commands outside it are registered in outline only. When the first word is no
// option, as in "agents list", nothing can have been given to the root, so its options are
// recorded as defaults without being built; "--url X agents" builds them.
Parser::Parser(const std::vector<std::string>* typed)
    : typed_(typed),
      root_defaults_only_(typed && !typed->empty() && !(*typed)[0].empty() &&
                          (*typed)[0][0] != '-') {
  root_ = std::make_unique<CLI::App>(
      "zarn — the Oskavel / Halvory command line. Every command calls the same REST API as the "
      "web console.",
      PROG);
  // The root has a formatter of its own because the label changed on the next line would otherwise
  // also appear on the help pages of groups.
  root_fmt_ = std::make_shared<HelpFormatter>(&helps_);
  root_fmt_->label("SUBCOMMAND", "COMMAND");
  fmt_ = std::make_shared<HelpFormatter>(&helps_);
  root_->formatter(root_fmt_);
  root_->footer(
      "Environment: ZARN_TOKEN, ZARN_ENV, ZARN_URL, ZARN_HOME (default ~/.zarn), ZARN_OUTPUT, "
      "NO_COLOR. Run `zarn COMMAND --help` for details.");
  // No command at all is allowed, since _main gives a bare call its own meaning.
  root_->require_subcommand(0, 1);
  CLI::App* r = root_.get();
  choices(opt(r, "-o,--output", OUTPUT_HELP), FORMATS);
  opt(r, "--env", "environment to use (default: the current one)");
  opt(r, "--url", "instance URL, overriding the environment's");
  // The empty group keeps the option out of the help page while it still parses.
  opt(r, "--token", "", Kind::Str)->group("");
  static_cast<CLI::Option*>(opt(r, "--timeout", "HTTP timeout in seconds", Kind::Float, 120.0))
      ->check(positive_seconds());
  flag(r, "--no-color", "disable colour (same as NO_COLOR)");
  flag(r, "-v,--verbose",
       "log each request's method, URL, status and latency to stderr (never headers or secrets); "
       "ZARN_VERBOSE=1 too");
  flag(r, "--version", "print the client version and exit");
}

void Parser::_option_set(CLI::App* app, OptionSet set) {
  // An untyped command stays in the tree so that its group's help lists it, but gets no options.
  if (set == OptionSet::None || _untyped(app)) return;
  choices(opt(app, "-o,--output", OUTPUT_HELP), FORMATS);
  // These repeat names the root also has, so they can be given on either side of the command word;
  // collect decides between the two.
  if (set == OptionSet::Conn) {
    opt(app, "--env", "environment to use");
    opt(app, "--url", "instance URL override");
  }
}

CLI::App* Parser::_add(CLI::App* parent, const std::string& name, const std::string& help) {
  CLI::App* a = parent->add_subcommand(name, help);
  a->group(parent == root_.get() ? "Commands" : "Subcommands");
  a->formatter(fmt_);
  // CLI11 starts a subcommand with its parent's footer, so it is cleared here to keep the root's
  // environment text off every page.
  a->footer("");
  // Recorded before cmd can replace the description, because listings show this short text.
  helps_[a] = help;
  return a;
}

CLI::App* Parser::group(const std::string& name, const std::string& help, CLI::App* parent) {
  if (parent && _untyped(parent)) return _stub_app();
  CLI::App* g = _add(parent ? parent : root_.get(), name, help);
  g->require_subcommand(0, 1);
  groups_.emplace_back(g, name);
  // Runs when the group is typed without a subcommand: it prints the group's help and reports an
  // error status, as nothing was done.
  handlers_.emplace_back(g, [g](Args&) {
    print(help_of(g));
    return EXIT_ERROR;
  });
  return g;
}

CLI::App* Parser::cmd(CLI::App* group, const std::string& name, Handler handler,
                      const std::string& help, const std::string& description, OptionSet set) {
  // Only the group is tested here. The command itself is added even when it was not typed, and the
  // later calls that add options to it return the stub.
  if (_untyped(group)) return _stub_app();
  CLI::App* c = _add(group, name, help);
  if (!description.empty() && description != help) {
    c->description(description);
  }
  _option_set(c, set);
  handlers_.emplace_back(c, std::move(handler));
  return c;
}

CLI::App* Parser::top(const std::string& name, Handler handler, const std::string& help,
                      const std::string& description, OptionSet set) {
  return cmd(root_.get(), name, std::move(handler), help, description, set);
}

OptionRef Parser::opt(CLI::App* app, const std::string& flags, const std::string& help, Kind kind,
                      Json fallback, const std::string& dest) {
  if (_untyped(app)) return _stub_option();
  std::string d = dest.empty() ? option_dest(flags) : dest;
  if (root_defaults_only_ && app == root_.get()) {
    // The null option makes store_option use the fallback, so the handler finds the same defaults
    // as with a built root.
    meta_.push_back({nullptr, {app, d, kind, std::move(fallback)}});
    return _stub_option();
  }
  CLI::Option* o = app->add_option(flags, help);
  switch (kind) {
    case Kind::Int:
      o->check(number_check(kind))->type_name("INT");
      break;
    case Kind::Float:
      o->check(number_check(kind))->type_name("NUMBER");
      break;
    case Kind::List:
      o->type_name(_upper(d));
      break;
    default:
      o->type_name(_upper(d));
  }
  if (kind == Kind::List) {
    // One value per occurrence, all of them kept: "--tag a --tag b" gives both a and b, and a word
    // after the value is not drawn into the list.
    o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    // A repeated option is no error; the last value counts.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  if (!fallback.is_null() && kind != Kind::List) {
    std::string def = fallback.is_string()         ? fallback.get<std::string>()
                      : fallback.is_number_float() ? support::float_repr(fallback.get<double>())
                                                   : support::json_wire(fallback);
    // This is only the text shown in help. The value itself comes from the meta_ entry when the
    // option is not given.
    o->default_str(def);
  }
  meta_.push_back({o, {app, d, kind, std::move(fallback)}});
  return o;
}

OptionRef Parser::flag(CLI::App* app, const std::string& flags, const std::string& help,
                       const std::string& dest) {
  if (_untyped(app)) return _stub_option();
  CLI::Option* o = root_defaults_only_ && app == root_.get() ? nullptr : app->add_flag(flags, help);
  // The fallback is false, so a flag that was not typed is still stored and reads as off.
  meta_.push_back({o, {app, dest.empty() ? option_dest(flags) : dest, Kind::Flag, false}});
  if (o == nullptr) return _stub_option();
  return o;
}

OptionRef Parser::positional(CLI::App* app, const std::string& name, const std::string& help,
                             bool required, Kind kind, Json fallback) {
  if (_untyped(app)) return _stub_option();
  CLI::Option* o = app->add_option(name, help);
  if (kind == Kind::List) {
    // CLI11 2.1 takes one value per positional unless extra arguments are allowed.
    o->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
  }
  if (kind == Kind::Int || kind == Kind::Float) o->check(number_check(kind));
  if (required) o->required();
  // The name is used as it stands apart from dashes, so "agent-id" is stored as "agent_id".
  std::string d = name;
  std::replace(d.begin(), d.end(), '-', '_');
  o->type_name("");
  meta_.push_back({o, {app, d, kind, std::move(fallback)}});
  return o;
}

void Parser::choices(CLI::Option* o, const std::vector<std::string>& values) {
  if (o == _stub_opt) return;
  // The validator's own description is emptied because the type name built below already lists the
  // values, as in {table,json,yaml}.
  o->check(CLI::IsMember(values).description(""));
  std::string names = "{";
  for (size_t i = 0; i < values.size(); ++i) names += (i ? "," : "") + values[i];
  o->type_name(names + "}");
}

// Returns a pointer into handlers_, which adding another command may invalidate, so use it at
// once. An app without a handler gives null.
Handler* Parser::handler_of(CLI::App* app) {
  for (auto& [a, h] : handlers_)
    if (a == app) return &h;
  return nullptr;
}

// A validator answers with an error text, and an empty text means accepted. It applies the same
// readers that store_option uses later, so what passes here can also be converted there.
CLI::Validator number_check(Kind kind) {
  return CLI::Validator(
      [kind](std::string& value) -> std::string {
        if (kind == Kind::Int && !_whole(value))
          return "'" + value + "' is not a whole number in range";
        if (kind == Kind::Float && !_decimal(value))
          return "'" + value + "' is not a finite number";
        return "";
      },
      "");
}

CLI::Validator positive_seconds() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto v = _decimal(value);
        if (v && *v > 0) return "";
        return "'" + value + "' is not a number of seconds above zero";
      },
      "");
}

void store_option(Args& args, const CLI::Option* o, const std::string& dest, Kind kind,
                  const Json& fallback, bool keep_set) {
  // Three cases count as not given: an option never built, one not typed, and one typed without a
  // value. The last does not apply to flags, which need none.
  if (o == nullptr || o->count() == 0 || (o->results().empty() && kind != Kind::Flag)) {
    // With keep_set a default does not replace a value already stored: the root's "--env prod"
    // survives a command whose own --env was not typed. A null fallback leaves the name unset.
    if (!fallback.is_null() && !(keep_set && args.has(dest))) args.set(dest, fallback);
    return;
  }
  const auto& res = o->results();
  switch (kind) {
    case Kind::Flag:
      args.set(dest, true);
      break;
    case Kind::Int:
      // The parser's number_check let only numbers in range through.
      args.set(dest, _whole(res.back()).value_or(0));
      break;
    case Kind::Float:
      args.set(dest, _decimal(res.back()).value_or(0.0));
      break;
    case Kind::List: {
      Json list = Json::array();
      for (const auto& r : res) list.push_back(r);
      args.set(dest, list);
      break;
    }
    default:
      args.set(dest, res.back());
  }
}

Args Parser::collect() {
  Args args;
  // The chain runs from the root to the deepest parsed command and is stored in that order, so a
  // typed value further down replaces an earlier one: "--env a agents list --env b" ends with b.
  std::vector<CLI::App*> chain{root_.get()};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  for (CLI::App* app : chain) {
    for (auto& [o, m] : meta_) {
      if (m.app == app) store_option(args, o, m.dest, m.kind, m.fallback, true);
    }
  }
  if (chain.size() > 1) args.set("command", chain[1]->get_name());
  // Records which subcommand each group was given: "agents list" sets command to agents and
  // agents_command to list.
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    args.set(chain[i]->get_name() + "_command", chain[i + 1]->get_name());
  }
  // A call without a command leaves fn empty, which is how _main recognises it.
  if (chain.size() > 1) {
    if (Handler* h = handler_of(chain.back())) args.fn = *h;
  }
  return args;
}

// ---- the command tree -----------------------------------------------------------

void register_completion_tree(Parser& p);

namespace {

void _register_audit(Parser& p) {
  CLI::App* audit = p.group("audit", "the audit log");
  register_audit_search(p, audit);
  register_audit_verify(p, audit);
}

void _register_qorv(Parser& p) {
  // Registered without a handler because the real one needs the app pointer returned here; it is
  // filled in just below.
  CLI::App* qorv = p.top("qorv", nullptr, "run a legacy `qorv` command (ask, plan, replay, …)",
                         "Forward to the legacy qorv CLI with zarn's environment and credential.",
                         OptionSet::None);
  // Makes CLI11 stop at the first word it does not know and keep the rest in remaining(), so the
  // legacy options arrive unparsed.
  qorv->prefix_command();
  *p.handler_of(qorv) = [qorv](Args& args) {
    std::vector<std::string> words = qorv->remaining();
    // Options before the verb belong to `zarn qorv` itself, which has only --help.
    if (!words.empty() && words[0].size() > 1 && words[0][0] == '-') {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\nzarn qorv: error: unrecognized arguments: %s\n",
                   _usage_of(qorv).c_str(), words[0].c_str());
      return EXIT_INVALID;
    }
    return _forward_qorv(words, args);
  };
}

// Each registration and the top-level words it adds, in the command tree's order.
struct Registration {
  void (*fn)(Parser&);
  // Has to match what fn registers. Both the partial tree and _is_command_word look words up here;
  // a word left out would build the whole tree.
  std::vector<std::string> words;
};

const std::vector<Registration>& _registrations() {
  static const std::vector<Registration> table = {
      {register_auth, {"auth", "login", "logout", "whoami"}},
      {register_env, {"env"}},
      {register_agents, {"agents"}},
      {register_tickets, {"tickets", "triggers"}},
      {register_providers, {"providers", "models", "guardrails", "secrets"}},
      {register_policies, {"policies"}},
      {_register_audit, {"audit"}},
      {register_budgets, {"budgets"}},
      {register_tenant, {"tenant"}},
      {register_connectors, {"connectors"}},
      {register_knowledge, {"kb", "recall"}},
      {register_archive, {"archive"}},
      {register_status, {"status", "doctor"}},
      {register_gitops, {"apply", "export"}},
      {register_run, {"run"}},
      {register_try, {"try"}},
      {register_chat, {"chat", "sessions"}},
      {_register_frame_commands, {"version"}},
      {register_completion, {"completion"}},
      {_register_qorv, {"qorv"}},
  };
  return table;
}

}  // namespace

std::unique_ptr<Parser> build_parser(const std::string& only,
                                     const std::vector<std::string>* words) {
  const auto& table = _registrations();
  // Building a hundred commands costs more than the rest of a quick command:
  // when the command word is known, only its own registration runs.
  if (!only.empty()) {
    for (const auto& r : table) {
      // A word found in no entry falls through to the full tree, so a mistyped command is judged
      // against all commands.
      if (std::find(r.words.begin(), r.words.end(), only) != r.words.end()) {
        // The parser holds the pointer and makes no copy, so the words have to stay alive through
        // registration.
        auto p = std::make_unique<Parser>(words);
        r.fn(*p);
        return p;
      }
    }
  }
  auto p = std::make_unique<Parser>();
  for (const auto& r : table) r.fn(*p);
  return p;
}

// ---- frame helpers -------------------------------------------------------------

std::string _fmt(const Args& args) {
  // An option on the command line wins over ZARN_OUTPUT, and an empty variable counts as not set.
  if (args.has("output")) return args.str("output");
  const char* env = std::getenv("ZARN_OUTPUT");
  if (env && *env) return env;
  return "table";
}

std::unique_ptr<Session> _session(const Args& args) {
  std::optional<double> timeout;
  if (args.has("timeout")) timeout = args.num("timeout");
  return std::make_unique<Session>(args.str("env"), args.str("url"), args.str("token"), timeout,
                                   args.flag("verbose"));
}

int _run(const Args& args, const std::function<int(Session&)>& fn) {
  auto s = _session(args);
  // Closes the session on a normal return and on an exception alike. Declared after the session
  // pointer, it is destroyed first, while the session still exists.
  struct Closer {
    Session& s;
    ~Closer() { s.close(); }
  } closer{*s};
  return fn(*s);
}

std::string _read_secret(const std::string& prompt, bool from_stdin) {
  std::string value;
  // Piped input is read even without the option, since there is no terminal to prompt on. Trailing
  // line ends are then dropped, so "abc\r\n" gives "abc", while spaces are kept.
  if (from_stdin || !support::term::stdin_tty()) {
    value = support::term::read_all_stdin(1u << 20);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  } else {
    auto v = support::term::read_hidden(prompt);
    if (v) {
      value = *v;
      OPENSSL_cleanse(v->data(), v->size());  // leave no second copy of the secret behind
    }
  }
  // Reached by an empty input and by a prompt that returned nothing.
  if (value.empty()) throw CliError("no value given", EXIT_INVALID);
  return value;
}

void _confirm(const Args& args, const std::string& phrase) {
  // Without a terminal nobody can answer, so a script goes ahead as if it had passed --yes.
  if (args.flag("yes") || !support::term::stdin_tty()) return;
  auto answer = support::term::read_line(phrase + "? [y/N] ");
  std::string a = answer ? *answer : "";
  size_t b = a.find_first_not_of(" \t\r\n");
  size_t e = a.find_last_not_of(" \t\r\n");
  // Trimmed and then lowercased, so " Yes " is accepted. An empty line or the end of input leaves
  // an empty answer, which cancels.
  a = b == std::string::npos ? "" : a.substr(b, e - b + 1);
  for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a != "y" && a != "yes") throw CliError("cancelled", EXIT_ERROR);
}

int _delete_named(const Args& args, const std::string& what, const std::string& name,
                  const std::string& collection) {
  // Asked before _run, so a refusal ends the command before a session is opened.
  _confirm(args, "Delete " + what + " " + name);
  return _run(args, [&](Session& s) {
    Req req;
    req.not_found = "no such " + what + " '" + name + "'";
    s.del(collection + "/" + q(name), std::nullopt, req);
    note("deleted " + what + " " + name);
    return EXIT_OK;
  });
}

std::string _text_arg(const std::string& word) {
  if (word == "-") return support::term::read_all_stdin();
  return word;
}

// ---- main -------------------------------------------------------------------------

namespace {
// Null until set_app_entry is called; _open_app then starts the line chat instead.
AppEntry _app = nullptr;
}  // namespace

void set_app_entry(AppEntry entry) { _app = entry; }
AppEntry app_entry() { return _app; }

namespace {

// The app on the current instance, signing in first when no credential is
// found; the line chat where the build or the terminal has no app.
int _open_app(Args& args) {
  if (!_app) return run_line_chat(args);
  bool signed_in = false;
  {
    // This session only serves to look for a credential and is closed before any login. An error
    // in creating it is not caught here and ends the command.
    auto s = _session(args);
    try {
      signed_in = !s->token_source().first.empty();
    } catch (const CliError&) {
      signed_in = false;
    }
    s->close();
  }
  if (!signed_in) {
    // The login works on a copy, so the names erased here are still in args for the app or the
    // chat.
    Args login = args;
    for (const char* k : {"username", "token_stdin", "password_stdin"}) login.erase(k);
    int status = cmd_login(login);
    if (status != EXIT_OK) return status;
  }
  // Held outside the call because _run can return only a number. If it is still empty afterwards
  // the app did not open, and the line chat starts once the session is closed.
  std::optional<int> shown;
  int status = _run(args, [&](Session& s) {
    shown = _app(s);
    return shown.value_or(EXIT_OK);
  });
  return shown ? status : run_line_chat(args);
}

// The one place where a handler's exceptions become an exit code. The specific clauses stand
// before the general one, which would otherwise take any of them that derives from std::exception.
int _call(const std::function<int()>& body) {
  try {
    return body();
  } catch (const OutputFailed&) {
    return EXIT_ERROR;  // reported once, by main, as every other unwritten output
  } catch (const CliError& e) {
    _print_err(e.what());
    // Codes 1 to 4 pass through; any other, such as 0 or 7, becomes EXIT_ERROR, so a failure
    // cannot end as success.
    return e.code >= 1 && e.code <= 4 ? e.code : EXIT_ERROR;
  } catch (const support::Interrupted&) {
    note("zarn: interrupted");
    return EXIT_INTERRUPTED;
  } catch (const std::exception& e) {
    const char* dbg = std::getenv("ZARN_DEBUG");
    if (dbg && *dbg) {
      _trace(e);
      return EXIT_ERROR;
    }
    _print_err(failure_kind(e) + ": " + e.what() + " (ZARN_DEBUG=1 for a traceback)");
    return EXIT_ERROR;
  }
}

bool _is_command_word(const std::string& word) {
  for (const auto& r : _registrations()) {
    if (std::find(r.words.begin(), r.words.end(), word) != r.words.end()) return true;
  }
  return false;
}

// `zarn help [COMMAND…]` is `zarn COMMAND… --help`: the word is read here, before
// the tree is parsed, so it is no command of the tree (nor of its completion).
std::vector<std::string> _help_words(const std::vector<std::string>& argv) {
  // Only the first word that is neither an option nor an option's value is judged. "--env x help
  // agents" becomes "--env x agents --help", while in "--env help status" the word help is a value
  // and the line stays as it is.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') {
      if (argv[i] == "--") return argv;
      continue;
    }
    if (i > 0 && _is_option_value(argv[i - 1])) continue;
    if (argv[i] != "help") return argv;
    std::vector<std::string> out(argv.begin(), argv.begin() + i);
    out.insert(out.end(), argv.begin() + i + 1, argv.end());
    out.push_back("--help");
    return out;
  }
  return argv;
}

}  // namespace

namespace {

int _main(const std::vector<std::string>& argv_in) {
  support::install_interrupt_handler();
  std::vector<std::string> argv = _help_words(argv_in);
  // Set before anything is printed, and accepted at any position on the line.
  if (std::find(argv.begin(), argv.end(), "--no-color") != argv.end()) setenv("NO_COLOR", "1", 1);

  // Words of the earlier command line go to it whole.
  size_t first = argv.size();
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].empty() || argv[i][0] != '-') {
      first = i;
      break;
    }
  }
  std::string FIRST = first < argv.size() ? argv[first] : "";
  // The first word without a dash may be an option's value: in "--env ask status", ask names an
  // environment and the line stays with zarn.
  if (first < argv.size() && _in(QORV_VERBS, FIRST) &&
      !(first > 0 && _is_option_value(argv[first - 1]))) {
    return qorv_main(argv);
  }
  // Commands with a --json of their own, and `zarn qorv`, which forwards its words itself,
  // keep their lines; the command word is looked for past option values (`--url X chat`).
  std::string word;
  for (size_t i = 0; i < argv.size(); ++i) {
    if ((argv[i].empty() || argv[i][0] != '-') && !(i > 0 && _is_option_value(argv[i - 1]))) {
      word = argv[i];
      break;
    }
  }
  if (!_in(ZARN_JSON_VERBS, word) && word != "qorv") {
    for (const auto& w : argv) {
      if (w == "--json" || w == "--user" || w == "--password") {
        // `zarn agents list --json` reads like zarn's own: if the legacy verb set
        // rejects it, say how zarn itself prints JSON.
        bool own = w == "--json" && _is_command_word(word);
        // The hint goes along only for --json after a word zarn knows; for the other two options
        // it is empty.
        return qorv_main(argv, own ? "for zarn's own JSON output use -o json" : "");
      }
    }
  }

  // -v anywhere before a lone "--" turns the request log on.
  size_t cut = std::find(argv.begin(), argv.end(), "--") - argv.begin();
  bool verbose = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i < cut && (argv[i] == "--verbose" || argv[i] == "-v")) {
      verbose = true;
      continue;
    }
    words.push_back(argv[i]);
  }
  // The option exists only on the root, so it has to stand before the command word. In front it
  // also makes the first word an option, which has the parser build the root's options in full.
  if (verbose) words.insert(words.begin(), "--verbose");

  // `zarn --version` alone answers before the command tree is built.
  if (words.size() == 1 && words[0] == "--version") {
    print(std::string(PROG) + " " + VERSION + "\n");
    return EXIT_OK;
  }

  // A help page the build wrote from this very tree answers without building it.
  if (auto page = built_help_page(words)) {
    print(*page);
    return EXIT_OK;
  }

  // The command word past option values: an environment may be named like a
  // command (`zarn --env agents status`), and must not pick the partial tree.
  // The tree is kept to the end of the process: taking it apart again costs
  // about as much as a quick command's own work.
  static Parser* tree = nullptr;
  // Frees the tree of an earlier call in the same process; on the first call the pointer is null
  // and nothing happens.
  delete tree;
  tree = build_parser(word, &words).release();
  CLI::App& root = tree->root();
  std::optional<int> answered = parse_command_line(root, PROG, words, [&](const auto& e) {
    std::string text = usage_error_text(root, e, _usage_of(&root), _command_path(&root));
    std::fputs(text.c_str(), stderr);
    return EXIT_INVALID;
  });
  // A value means the line is already dealt with, for instance by the usage error above, and no
  // handler runs.
  if (answered) return *answered;

  Args args = tree->collect();
  if (!args.fn) {
    if (args.flag("version")) {
      print(std::string(PROG) + " " + VERSION + "\n");
      return EXIT_OK;
    }
    // The app needs a terminal on both sides. With either one redirected, a bare call prints the
    // help and returns an error status.
    if (support::term::stdin_tty() && support::term::stdout_tty()) {
      return _call([&] { return _open_app(args); });
    }
    print(root.help());
    return EXIT_ERROR;
  }
  return _call([&] { return args.fn(args); });
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  int status;
  try {
    status = _main(argv);
  } catch (const OutputFailed&) {
    status = EXIT_ERROR;  // help or a usage text that could not be written
  }
  // Whatever the command printed must have reached standard output.
  if (auto failure = output_failure()) {
    _print_err(*failure);
    // Only a status that does not already tell of a failure is replaced, so a command's own error
    // code is kept.
    if (status == EXIT_OK || status == EXIT_PENDING) status = EXIT_ERROR;
  }
  return status;
}

}  // namespace zarn::cli
