// `zarn run claude`: Claude Code with every model call through the instance's AI gateway.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/cli11.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"
#include "cli/runclaude.hpp"
#include "support/files.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// A token held for the command; its bytes are wiped when it goes.
struct HeldToken {
  std::string value;
  std::string source;
  HeldToken() = default;
  HeldToken(const HeldToken&) = delete;
  HeldToken& operator=(const HeldToken&) = delete;
  ~HeldToken() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
};

std::string _hours_text(const Json& v) {
  if (v.is_number_float()) return support::float_repr(v.get<double>());
  if (support::is_number(v)) return support::json_wire(v);
  if (v.is_string()) return v.get<std::string>();
  return "";
}

std::string _cwd() {
  std::string buf(PATH_MAX, '\0');
  if (!getcwd(buf.data(), buf.size())) {
    // Without it the project's settings cannot be checked, so nothing starts.
    throw CliError(std::string("cannot read the current directory: ") + std::strerror(errno),
                   EXIT_ERROR);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The gateway token and where it came from. A dry run mints nothing: minting would end
// the agent's live token just to show what would run.
void _gateway_token(Args& args, Session& s, bool dry_run, HeldToken& out) {
  const char* env = std::getenv("ZARN_GATEWAY_TOKEN");
  if (env && *env) {
    out.value = env;
    out.source = "ZARN_GATEWAY_TOKEN";
    return;
  }
  if (args.flag("token_stdin")) {
    out.value = _read_secret("", true);
    out.source = "stdin";
    return;
  }
  std::string agent = args.str("agent");
  if (agent.empty()) {
    throw CliError(
        "no gateway token — set ZARN_GATEWAY_TOKEN, pass --token-stdin, or --agent NAME to mint "
        "one",
        EXIT_INVALID);
  }
  Json hours = args.get("ttl_hours");
  if (dry_run) {
    out.source = "a new " + _hours_text(hours) + "h token that would be minted for " + agent;
    return;
  }
  if (!args.flag("yes")) {
    if (!support::term::stdin_tty()) {
      throw CliError("minting a token replaces " + agent +
                         "'s current one — pass --yes to confirm, or use ZARN_GATEWAY_TOKEN",
                     EXIT_INVALID);
    }
    _confirm(args, "Mint a new gateway token for " + agent + " (its current token stops working)");
  }
  Req req;
  req.not_found = "no such agent '" + agent + "'";
  Json resp = s.post("/api/gateway/agents/" + q(agent) + "/token", Json{{"ttl_hours", hours}}, req);
  if (!resp.is_object() || !resp.contains("token") || !resp["token"].is_string() ||
      resp["token"].get_ref<const std::string&>().empty()) {
    throw CliError("the server minted no gateway token for " + agent, EXIT_ERROR);
  }
  out.value = resp["token"].get<std::string>();
  OPENSSL_cleanse(resp["token"].get_ref<std::string&>().data(), out.value.size());
  if (resp.contains("ttl_hours") && !_hours_text(resp["ttl_hours"]).empty()) {
    hours = resp["ttl_hours"];
  }
  out.source = "a new " + _hours_text(hours) + "h token for " + agent;
}

std::string _join(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

int cmd_run_claude(Args& args) {
  return _run(args, [&](Session& s) {
    const std::string gw = s.url + GATEWAY_PATH;
    SettingsCheck check = check_settings(settings_files(_cwd(), support::home_dir()), gw);
    for (const auto& w : check.warnings) note_own(paint("! " + safe_text(w, false), "yellow"));
    if (!check.refusals.empty()) {
      for (const auto& r : check.refusals) note_own(paint("x " + safe_text(r, false), "red"));
      throw CliError("not started: Claude Code would call its model around the gateway",
                     EXIT_INVALID);
    }

    std::string exe = find_claude(args.str("claude_bin"));
    if (exe.empty()) {
      throw CliError(
          "Claude Code not found — install it (npm install -g @anthropic-ai/claude-code), or pass "
          "--claude-bin PATH",
          EXIT_NOT_FOUND);
    }

    const bool dry_run = args.flag("dry_run");
    HeldToken token;
    _gateway_token(args, s, dry_run, token);

    // The parser has already taken the "--" that ends zarn's own options; what follows
    // reaches Claude Code word for word.
    std::vector<std::string> argv{exe};
    for (const auto& w : args.list("args")) argv.push_back(w);
    ChildEnv child = child_env(current_environment(), gw, token.value);

    if (!child.cleared.empty()) {
      note("started without " + _join(child.cleared, ", ") +
           " from this shell: its calls go through the gateway instead");
    }
    note("Claude Code → " + gw + " as agent token from " + token.source);

    if (dry_run) {
      for (auto& e : child.env) OPENSSL_cleanse(e.data(), e.size());
      std::string fmt = _fmt(args);
      if (fmt == "json" || fmt == "yaml") {
        Json env = Json::object();
        env["ANTHROPIC_BASE_URL"] = gw;
        env["ANTHROPIC_AUTH_TOKEN"] = "***";
        Json payload = Json::object();
        payload["command"] = argv;
        payload["env"] = env;
        payload["cleared"] = child.cleared;
        emit(fmt, payload);
      } else {
        emit(fmt, Json(nullptr), {"variable", "value"},
             {{"ANTHROPIC_BASE_URL", gw},
              {"ANTHROPIC_AUTH_TOKEN", "***"},
              {"command", _join(argv)}});
      }
      return EXIT_OK;
    }

    OPENSSL_cleanse(token.value.data(), token.value.size());
    token.value.clear();
    s.close();  // Claude Code may run for hours; no connection is held meanwhile
    return launch(argv, std::move(child.env));
  });
}

}  // namespace

void register_run(Parser& p) {
  CLI::App* g = p.group("run", "run a coding agent with its model calls through the AI gateway");
  CLI::App* c =
      p.cmd(g, "claude", cmd_run_claude, "start Claude Code routed through the AI gateway");
  p.opt(c, "--agent", "mint a gateway token for this agent", Kind::Str, "")->type_name("NAME");
  p.opt(c, "--ttl-hours", "lifetime of a minted token (default 8)", Kind::Float, 8)->type_name("H");
  p.flag(c, "--token-stdin", "read the agent's gateway token from stdin");
  p.opt(c, "--claude-bin", "the Claude Code executable (default: claude on PATH)", Kind::Str, "")
      ->type_name("PATH");
  p.flag(c, "--dry-run", "show what would run, the token masked, and start nothing");
  p.flag(c, "-y,--yes", "mint without asking");
  CLI::Option* rest =
      p.positional(c, "args", "arguments for Claude Code, after --", false, Kind::List);
  // CLI11 2.1 hands a "--" back to the parent command once a positional has its minimum
  // count, so the words after it would be parsed as options of `run` (or `zarn`). A
  // minimum that is never reached keeps "--" and everything after it here; TakeAll keeps
  // that minimum from being enforced.
  rest->expected(CLI::detail::expected_max_vector_size, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace zarn::cli
