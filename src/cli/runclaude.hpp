#pragma once
/// The Claude Code launcher's machinery: its settings files and their check, the child's
/// environment, finding the executable and starting it.
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli {

/// Appended to the instance URL: the Anthropic-compatible AI gateway.
inline constexpr const char* GATEWAY_PATH = "/api/gateway/anthropic";

/// A cloud-provider switch of Claude Code and the variable holding that provider's base URL.
struct CloudMode {
  const char* mode;
  const char* base;
};
/// Vertex, Bedrock and Foundry, in that order.
extern const std::vector<CloudMode> CLOUD_MODES;
/// The variables removed from Claude Code's environment, in order: the mode variables,
/// the base URL variables, ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL, ANTHROPIC_AUTH_TOKEN.
extern const std::vector<std::string> CLEARED;

/// False for "", "0", "false", "no", "off" and "none" (blanks trimmed, case ignored).
bool _truthy(std::string_view value);

/// The managed, user, project and project-local settings files, in that order.
std::vector<std::string> settings_files(const std::string& cwd, const std::string& home);

/// What the settings files say about routing: refusals stop the launch, warnings do not.
struct SettingsCheck {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
};
/// Checks each existing file. A file that exists but cannot be read, or is not UTF-8
/// JSON, is a refusal: Claude Code would read it, so it cannot be passed over.
SettingsCheck check_settings(const std::vector<std::string>& paths, const std::string& gateway_url);

/// Claude Code's environment and the names the user is told were left out.
struct ChildEnv {
  std::vector<std::string> env;      ///< "NAME=value" entries
  std::vector<std::string> cleared;  ///< cleared names that had a value, minus the two set
};
/// `environment` ("NAME=value" entries) without the cleared set, then ANTHROPIC_BASE_URL
/// set to the gateway URL and ANTHROPIC_AUTH_TOKEN to the token.
ChildEnv child_env(const std::vector<std::string>& environment, const std::string& gateway_url,
                   const std::string& token);

/// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

/// The executable: `claude_bin` when it names an existing file or an executable on PATH;
/// without it, claude on PATH, else ~/.claude/local/claude when it exists. "" when none.
/// A file here is a regular file: a directory of that name is not Claude Code.
std::string find_claude(const std::string& claude_bin);

/// Runs Claude Code in the foreground (argv[0] its path); its exit status, 128 + the
/// signal when a signal ended it. The environment is wiped once the child has started.
/// CliError (1) when it cannot be started.
int launch(const std::vector<std::string>& argv, std::vector<std::string>&& env);

}  // namespace zarn::cli
