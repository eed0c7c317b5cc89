// `zarn env`: the known environments and the current one.
#include <algorithm>

#include "cli/config.hpp"
#include "cli/frame.hpp"
#include "cli/registry.hpp"

namespace zarn::cli {
namespace {

// Lists, switches, adds and removes the named environments kept in the configuration. The list
// joins two stores by name, the environments and the credentials. The other commands make their
// change through config and then confirm it with a note. Switching loads the configuration again
// afterwards to show the URL, and removing drops the environment before its credential.
int cmd_env_list(Args& args) {
  Json cfg = config::load_config();
  Json creds = config::load_credentials();
  std::vector<std::string> names;
  // A missing "environments" reads as null here, and iterating over null yields nothing, so the
  // list comes out empty.
  for (auto it = cfg["environments"].begin(); it != cfg["environments"].end(); ++it)
    names.push_back(it.key());
  // Byte order, so capitals come before lower-case letters.
  std::sort(names.begin(), names.end());
  Json records = Json::array();
  std::vector<Row> rows;
  for (const auto& name : names) {
    const Json& e = cfg["environments"][name];
    Json url = e.is_object() && e.contains("url") ? e["url"] : Json("");
    bool current = cfg["current"] == name;
    // Means that a non-empty token string is stored under this name. Neither the server nor an
    // expiry is consulted.
    bool logged_in = creds.contains(name) && creds[name].is_object() &&
                     creds[name].contains("token") && creds[name]["token"].is_string() &&
                     !creds[name]["token"].get<std::string>().empty();
    // Records keep real booleans for scripts, while the table row turns them into marks and words.
    // The token itself goes into neither.
    records.push_back({{"name", name}, {"url", url}, {"current", current}, {"logged_in", logged_in}});
    rows.push_back({current ? "*" : " ", name, url, logged_in ? "yes" : "no"});
  }
  std::string fmt = _fmt(args);
  if (fmt == "json" || fmt == "yaml") {
    emit(fmt, records);
  } else {
    emit(fmt, records, {"", "name", "url", "logged in"}, rows);
  }
  return EXIT_OK;
}

int cmd_env_use(Args& args) {
  std::string name = args.str("name");
  config::use_env(name);
  Json cfg = config::load_config();
  const Json& e = cfg["environments"][name];
  // An entry without a text URL still switches; the note then shows empty brackets.
  std::string url = e.is_object() && e.contains("url") && e["url"].is_string()
                        ? e["url"].get<std::string>()
                        : "";
  note("Now using " + name + " (" + url + ").");
  return EXIT_OK;
}

int cmd_env_add(Args& args) {
  std::string name = args.str("name");
  std::string url = args.str("url");
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    throw CliError("--url must start with http:// or https://", EXIT_INVALID);
  }
  if (args.flag("use")) {
    config::add_and_use_env(name, url);
  } else {
    config::add_env(name, url);
  }
  note("Added " + name + " (" + url + ")" + (args.flag("use") ? " and switched to it." : "."));
  return EXIT_OK;
}

int cmd_env_remove(Args& args) {
  std::string name = args.str("name");
  // A false result means nothing was removed, and the throw keeps the credential deletion below
  // from running for an unknown name.
  if (!config::remove_env(name)) {
    throw CliError("unknown environment '" + name + "'", EXIT_NOT_FOUND);
  }
  config::delete_credential(name);
  note("Removed " + name + " and its stored credential.");
  return EXIT_OK;
}

}  // namespace

void register_env(Parser& p) {
  CLI::App* g = p.group("env", "manage environments (instances)");
  p.cmd(g, "list", cmd_env_list, "list environments; * marks the current one");
  CLI::App* use = p.cmd(g, "use", cmd_env_use, "switch the current environment");
  p.positional(use, "name", "the environment's name");
  CLI::App* add = p.cmd(g, "add", cmd_env_add, "add or update an environment", "", OptionSet::Out);
  p.positional(add, "name", "the environment's name");
  // This --url is the value to be stored for the environment, and cmd_env_add checks its scheme.
  p.opt(add, "--url", "the instance's base URL")->required();
  p.flag(add, "--use", "also switch to it");
  CLI::App* rm = p.cmd(g, "remove", cmd_env_remove, "remove an environment and its credential");
  p.positional(rm, "name", "the environment's name");
}

}  // namespace zarn::cli
