/*
 * Prepares and starts Claude Code so that its calls go through the gateway. The checking half
 * reads settings files and gathers refusals and warnings; the launching half builds the child's
 * environment, finds the executable and runs it. The two halves share only the constant tables of
 * variable names, so results travel through the caller. launch does not look at the refusals: a
 * caller has to act on them before calling it.
 */
#include "cli/runclaude.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/client.hpp"
#include "cli/json_text.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace zarn::cli {

const std::vector<CloudMode> CLOUD_MODES = {
    {"CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_VERTEX_BASE_URL"},
    {"CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_BEDROCK_BASE_URL"},
    {"CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_FOUNDRY_BASE_URL"},
};

// Repeats each name in CLOUD_MODES: a provider added there but not here would reach the child from
// the user's shell. child_env reports names in this order.
const std::vector<std::string> CLEARED = {
    "CLAUDE_CODE_USE_VERTEX",    "CLAUDE_CODE_USE_BEDROCK",    "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_VERTEX_BASE_URL", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_FOUNDRY_BASE_URL",
    "ANTHROPIC_API_KEY",         "ANTHROPIC_BASE_URL",         "ANTHROPIC_AUTH_TOKEN",
};

namespace {

// Settings files are a few hundred bytes; anything past this is refused rather than read.
constexpr size_t MAX_SETTINGS_BYTES = 4u << 20;

#ifdef __APPLE__
const char* MANAGED_SETTINGS = "/Library/Application Support/ClaudeCode/managed-settings.json";
#else
const char* MANAGED_SETTINGS = "/etc/claude-code/managed-settings.json";
#endif

const char* UNREADABLE =
    " — Claude Code would read it, so whether it routes around the gateway is unknown";

// Lower-cases the first letter because the text lands inside parentheses, as in "cannot be read
// (permission denied)".
std::string _reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A settings file's text: nullopt when it does not exist; `why` set when it exists but
// cannot be read. Opened without blocking, so a FIFO planted there cannot hang the check.
std::optional<std::string> _read_settings(const std::string& path, std::string& why) {
  std::string text;
  int e = support::read_bounded(path, MAX_SETTINGS_BYTES, text, /*regular_only=*/true);
  // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either and
  // counts as absent.
  if (e == ENOENT || e == ENOTDIR) return std::nullopt;
  if (e == 0) return text;
  // The wording repeats MAX_SETTINGS_BYTES (4 << 20 bytes is 4 MiB), so the two change together.
  why = e == EFBIG ? "larger than 4 MiB" : e == ENODEV ? "not a regular file" : _reason(e);
  // An empty string, not nullopt: the caller must go on to report `why` instead of passing the
  // file over.
  return std::string();
}

// A missing key and an empty value both give "", so callers need only one test.
std::string _entry(const Json& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? "" : text_of(*it);  // as Claude Code would see it in its environment
}

// An absent file adds nothing and an unreadable one adds a single refusal. Otherwise the checks
// are independent, so one file can add several refusals and warnings.
void _check_one(const std::string& file, const std::string& gw, SettingsCheck& out) {
  std::string why;
  std::optional<std::string> text = _read_settings(file, why);
  if (!text) return;
  Json doc;
  // Sanitizing changes the text only if it held invalid bytes. Tested before parsing, so the user
  // is told about the encoding rather than the JSON.
  if (why.empty() && support::sanitize_utf8(*text) != *text) why = "not UTF-8";
  if (why.empty()) {
    try {
      doc = support::parse_json(*text);
    } catch (const support::JsonError&) {
      why = "invalid JSON";
    } catch (const Json::exception&) {
      why = "invalid JSON";
    }
  }
  if (!why.empty()) {
    out.refusals.push_back(file + ": cannot be read (" + why + ")" + UNREADABLE);
    return;
  }

  // Stays an empty object when the document or its "env" is not a map; every lookup below then
  // yields "" and finds nothing.
  Json env = Json::object();
  if (doc.is_object()) {
    auto it = doc.find("env");
    if (it != doc.end() && it->is_object()) env = *it;
  }
  // With mode "1" and no base the file is refused, since the provider's own address would be used;
  // mode "0" is skipped whatever the base says.
  for (const auto& m : CLOUD_MODES) {
    if (!_truthy(_entry(env, m.mode))) continue;
    std::string base = _entry(env, m.base);
    if (base.empty() || !base.starts_with(gw)) {
      out.refusals.push_back(
          fmt::format("{}: env.{} sends Claude Code's calls to the cloud provider directly, "
                      "around the gateway — remove it, or route it ({}) through {}",
                      file, m.mode, m.base, gw));
    }
  }
  std::string base = _entry(env, "ANTHROPIC_BASE_URL");
  // Unlike a cloud mode, a missing base is fine here, because child_env supplies the gateway's.
  if (!base.empty() && !base.starts_with(gw)) {
    out.refusals.push_back(file + ": env.ANTHROPIC_BASE_URL sends Claude Code's calls to " + base +
                           ", around the gateway — remove it");
  }
  // Only warnings: these keys change who is calling, not where the calls go.
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (!_entry(env, key).empty()) {
      out.warnings.push_back(file + ": env." + key +
                             " replaces the agent's gateway token — the gateway will refuse it "
                             "(401)");
    }
  }
  // apiKeyHelper sits at the top level of the settings, not under "env".
  if (doc.is_object() && !_entry(doc, "apiKeyHelper").empty()) {
    out.warnings.push_back(file +
                           ": apiKeyHelper's key replaces the agent's gateway token — the gateway "
                           "will refuse it (401)");
  }
}

// An entry without "=" is its own name, and only the first "=" splits: "A=b=c" gives "A".
std::string _name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Any word outside the list counts as true, so " Off " is false but "2" and "disabled" are true.
bool _truthy(std::string_view value) {
  size_t b = 0, e = value.size();
  while (b < e && std::isspace(static_cast<unsigned char>(value[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1]))) --e;
  std::string v(value.substr(b, e - b));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off" || v == "none");
}

std::vector<std::string> settings_files(const std::string& cwd, const std::string& home) {
  return {MANAGED_SETTINGS, home + "/.claude/settings.json", cwd + "/.claude/settings.json",
          cwd + "/.claude/settings.local.json"};
}

SettingsCheck check_settings(const std::vector<std::string>& paths,
                             const std::string& gateway_url) {
  SettingsCheck out;
  for (const auto& p : paths) _check_one(p, gateway_url, out);
  return out;
}

ChildEnv child_env(const std::vector<std::string>& environment, const std::string& gateway_url,
                   const std::string& token) {
  auto cleared = [](const std::string& name) {
    for (const auto& c : CLEARED)
      if (c == name) return true;
    return false;
  };
  ChildEnv out;
  for (const auto& c : CLEARED) {
    // These two are replaced below rather than taken away, so the user is not told they were
    // cleared.
    if (c == "ANTHROPIC_BASE_URL" || c == "ANTHROPIC_AUTH_TOKEN") continue;
    for (const auto& e : environment) {
      size_t eq = e.find('=');
      // Needs at least one character after "=": "ANTHROPIC_API_KEY=" is dropped from the
      // environment but not reported.
      if (eq != std::string::npos && e.compare(0, eq, c) == 0 && eq + 1 < e.size()) {
        out.cleared.push_back(c);
        break;
      }
    }
  }
  // Old entries go before the new ones are added, which leaves one entry for each of the two
  // variables set below.
  for (const auto& e : environment) {
    if (!cleared(_name_of(e))) out.env.push_back(e);
  }
  out.env.push_back("ANTHROPIC_BASE_URL=" + gateway_url);
  out.env.push_back("ANTHROPIC_AUTH_TOKEN=" + token);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string find_claude(const std::string& claude_bin) {
  if (!claude_bin.empty()) {
    if (support::is_file(claude_bin)) return claude_bin;
    // A name given explicitly never falls back to another claude: if it is not found, the result
    // is "".
    return support::find_executable(claude_bin);
  }
  std::string on_path = support::find_executable("claude");
  if (!on_path.empty()) return on_path;
  std::string local = support::home_dir() + "/.claude/local/claude";
  return support::is_file(local) ? local : "";
}

// Takes the environment by rvalue, so the caller gives up its copy, which holds the token. A
// SpawnError becomes a CliError; other exceptions pass through.
int launch(const std::vector<std::string>& argv, std::vector<std::string>&& env) {
  try {
    return support::run_foreground(argv, std::move(env));
  } catch (const support::SpawnError& e) {
    throw CliError(e.what(), EXIT_ERROR);
  }
}

}  // namespace zarn::cli
