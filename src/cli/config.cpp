/*
 * Keeps the client's environments and credentials as two JSON files in one state directory. Reads
 * are forgiving about format and absence, and the built-in environments are merged in each time
 * the configuration is loaded. The functions that change an entry take the lock, load the current
 * record, edit it and write the whole record back. The plain load and save functions take no lock,
 * so a new read-modify-write has to hold it from before the load until after the save.
 */
#include "cli/config.hpp"

#include <cstdlib>

#include "cli/error.hpp"
#include "support/files.hpp"
#include "support/yaml.hpp"

namespace zarn::cli::config {
namespace {

// Reads one of the two files: JSON, else YAML; a missing, blank or non-map file is {}.
Json _read(const std::string& path) {
  // The size limit passed is 16 MiB, 16 shifted left by 20 bits being 16777216.
  auto text = support::read_file(path, 16u << 20);
  if (!text) return Json::object();
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json v;
  if (!support::try_parse_json(*text, v)) {
    // A hand-edited file holds one document; a stream of several is no record.
    auto docs = support::yaml_load_all(*text);
    if (docs.size() > 1) {
      throw support::YamlError(
          "expected a single document in the stream, but found another "
          "document (" +
          path + ")");
    }
    v = docs.empty() ? Json() : std::move(docs.front());
  }
  return v.is_object() ? v : Json::object();
}

void _write(const std::string& path, const Json& record, mode_t mode) {
  // The directory is created first, closed to other users, because either file may be the first
  // thing written. The mode differs per file: 0644 for the configuration, 0600 for the
  // credentials.
  support::make_dirs(home(), 0700);
  support::write_atomic(path, support::json_pretty(record) + "\n", mode);
}

// Read-modify-write of the state files is serialised with an advisory lock on
// a file beside them, so two clients writing at once keep each other's change.
support::FileLock _lock() {
  // The lock file lives in the state directory, so that has to exist first. The lock is returned
  // by value and held until the caller's variable leaves scope, early returns and exceptions
  // included.
  support::make_dirs(home(), 0700);
  return support::FileLock(home() + "/.lock");
}

}  // namespace

std::string home() {
  // An empty ZARN_HOME counts as unset.
  if (const char* h = std::getenv("ZARN_HOME"); h && *h) return h;
  return support::home_dir() + "/.zarn";
}

std::string config_path() { return home() + "/config"; }
std::string credentials_path() { return home() + "/credentials"; }

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Json load_config() {
  Json file = _read(config_path());
  Json envs = Json::object();
  envs["oskavel"] = {{"url", PUBLIC_URL}};
  envs["local"] = {{"url", LOCAL_URL}};
  envs["demo"] = {{"url", PUBLIC_URL}};
  // File entries replace built-ins of the same name whole, not key by key. A file entry "local"
  // with its own url therefore wins over LOCAL_URL.
  if (file.contains("environments") && file["environments"].is_object()) {
    for (auto& [name, entry] : file["environments"].items()) envs[name] = entry;
  }
  std::string current = "oskavel";
  if (file.contains("current") && file["current"].is_string() &&
      !file["current"].get<std::string>().empty()) {
    current = file["current"].get<std::string>();
  }
  return Json{{"current", current}, {"environments", envs}};
}

void save_config(const Json& record) { _write(config_path(), record, 0644); }

void add_env(const std::string& name, const std::string& url) {
  auto lock = _lock();
  // The loaded record already contains the built-ins, so saving it writes them to the file along
  // with the new entry.
  Json cfg = load_config();
  cfg["environments"][name] = {{"url", strip_slashes(url)}};
  save_config(cfg);
}

void add_and_use_env(const std::string& name, const std::string& url) {
  auto lock = _lock();
  Json cfg = load_config();
  cfg["environments"][name] = {{"url", strip_slashes(url)}};
  cfg["current"] = name;
  save_config(cfg);
}

bool remove_env(const std::string& name) {
  auto lock = _lock();
  Json cfg = load_config();
  if (!cfg["environments"].contains(name)) return false;
  cfg["environments"].erase(name);
  // Keeps "current" from naming the entry just erased.
  if (cfg["current"] == name) cfg["current"] = "oskavel";
  save_config(cfg);
  return true;
}

void use_env(const std::string& name) {
  auto lock = _lock();
  Json cfg = load_config();
  // Checked before anything is changed, so an unknown name leaves the file as it was.
  if (!cfg["environments"].contains(name)) {
    throw CliError(
        "unknown environment '" + name + "' — `zarn env add " + name + " --url URL` first",
        EXIT_NOT_FOUND);
  }
  cfg["current"] = name;
  save_config(cfg);
}

Json load_credentials() { return _read(credentials_path()); }

void save_credential(const std::string& env, const Json& entry) {
  auto lock = _lock();
  Json creds = load_credentials();
  creds[env] = entry;
  _write(credentials_path(), creds, 0600);
}

bool delete_credential(const std::string& env) {
  // Without a credentials file there is nothing to delete, and returning here avoids creating the
  // directory and lock file.
  if (!support::file_mode(credentials_path())) return false;
  auto lock = _lock();
  Json creds = load_credentials();
  if (!creds.contains(env)) return false;
  creds.erase(env);
  _write(credentials_path(), creds, 0600);
  return true;
}

std::optional<mode_t> credentials_mode() { return support::file_mode(credentials_path()); }

std::string token_kind(const std::string& token) {
  // rfind with position 0 is a prefix test. "svc/ci:abc" is a service account; "svc/ci", lacking
  // the colon, is a session.
  return token.rfind("svc/", 0) == 0 && token.find(':') != std::string::npos ? "service-account"
                                                                             : "session";
}

}  // namespace zarn::cli::config
