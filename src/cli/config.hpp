#pragma once
/// The state directory and its two files: the environments and the credentials.
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/json.hpp"

namespace zarn::cli::config {

/// URL of the public instance behind the built-in "oskavel" and "demo".
inline constexpr const char* PUBLIC_URL = "https://app.oskavel.com";
/// URL of the built-in "local" environment.
inline constexpr const char* LOCAL_URL = "http://127.0.0.1:8787";

/// ZARN_HOME when non-empty, else ~/.zarn.
std::string home();
std::string config_path();
std::string credentials_path();

/// {"current": name, "environments": {name: {"url": …}}}: built-ins overlaid by the file.
Json load_config();
/// Writes "config" (0644).
void save_config(const Json& record);
/// Adds or replaces an environment as exactly {"url": url without trailing slashes}.
void add_env(const std::string& name, const std::string& url);
/// Removes an environment; false when unknown. The current one falls back to "oskavel".
bool remove_env(const std::string& name);
/// Makes an environment current; throws CliError (4) when unknown.
void use_env(const std::string& name);
/// Adds an environment and makes it current in one locked update.
void add_and_use_env(const std::string& name, const std::string& url);

/// The credentials record (a map from environment name to entry).
Json load_credentials();
/// Sets the entry for env (0600).
void save_credential(const std::string& env, const Json& entry);
/// Removes the entry for env; false (and nothing written) when there is none.
bool delete_credential(const std::string& env);
/// The credentials file's permission bits, or nullopt when it does not exist.
std::optional<mode_t> credentials_mode();
/// "service-account" for "svc/…:…", else "session".
std::string token_kind(const std::string& token);
/// The URL without trailing slashes.
std::string strip_slashes(std::string url);

}  // namespace zarn::cli::config
