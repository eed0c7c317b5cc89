// `zarn try`: Zarn on a public sample system, no sign-up, no credential.
#include <cstdlib>
#include <map>

#include "cli/config.hpp"
#include "cli/explore.hpp"
#include "cli/frame.hpp"
#include "cli/json_text.hpp"
#include "cli/registry.hpp"
#include "support/interrupt.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

using explore::Sample;
using explore::SampleError;
using explore::WORLDS;

// Picks the trial server's address in falling priority: the --try-url option, then ZARN_TRY_URL,
// then the built-in public URL. An empty value at one stage counts as unset and falls through to
// the next. Trailing slashes are dropped from whichever source won, because the request paths used
// with it begin with a slash.
std::string _base_url(const Args& args) {
  std::string url = args.str("try_url");
  if (url.empty()) {
    const char* env = std::getenv("ZARN_TRY_URL");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    url = env ? env : "";
  }
  if (url.empty()) url = config::PUBLIC_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// id → world entry; empty when the list cannot be had, whatever the reason.
std::map<std::string, Json> _worlds(support::HttpClient& client) {
  std::map<std::string, Json> out;
  try {
    support::HttpRequest r;
    r.path = "/api/public/try/worlds";
    auto resp = client.send(r);
    Json body;
    // A failed status and a body that is not JSON both end in an empty map, which cmd_try handles
    // by offering its built-in ids.
    if (resp.status >= 400 || !support::try_parse_json(resp.body, body)) return out;
    const Json& list = member(body, "worlds");
    if (!list.is_array()) return out;
    for (const auto& w : list) {
      // emplace keeps the first entry when an id appears twice. Entries without a string id are
      // skipped, since the id is the map key.
      if (w.is_object() && member(w, "id").is_string()) out.emplace(w["id"].get<std::string>(), w);
    }
  } catch (const support::Interrupted&) {
    // Rethrown ahead of the general handler, which turns what it catches into a missing list; an
    // interrupt has to leave this function instead.
    throw;
  } catch (const std::exception&) {
    // Drops entries gathered before the exception, so a caller never sees a half-read list.
    out.clear();
  }
  return out;
}

// 1-based pick from an answer: empty or end of input is 1, a number in range
// picks it, anything else the first.
size_t _pick(const std::optional<std::string>& answer, size_t count) {
  if (!answer) return 0;
  std::string a = trimmed(*answer);
  // The nine-character limit keeps stoul in range: 999999999 fits even a 32-bit unsigned long. The
  // result is zero-based, so with five choices "3" gives 2, while "0", "9" and "crm" all give 0.
  if (a.empty() || a.find_first_not_of("0123456789") != std::string::npos || a.size() > 9) return 0;
  size_t n = std::stoul(a);
  return n >= 1 && n <= count ? n - 1 : 0;
}

int cmd_try(Args& args) {
  // Three states: unset means ask at each proposal, true and false decide without asking. The
  // parser makes the two flags exclusive, so their order here does not matter.
  std::optional<bool> approve;
  if (args.flag("yes")) approve = true;
  if (args.flag("no")) approve = false;
  std::string message;
  for (const auto& w : args.list("message")) message += (message.empty() ? "" : " ") + w;
  std::string world = args.str("world");

  auto client = make_client(_base_url(args), args.num("timeout", 120));
  // The list serves the menu and the suggestions, so a run given both a system and a message skips
  // this request.
  bool fetched = world.empty() || message.empty();
  std::map<std::string, Json> worlds;
  if (fetched) worlds = _worlds(*client);

  if (world.empty()) {
    print("Zarn on a sample system of invented companies. Nothing real is touched.\n\n");
    std::vector<std::string> choices;
    // Walking WORLDS rather than the map keeps the fixed order and leaves out ids the server lists
    // but this client does not know. If nothing matches, all built-in ids are offered, so the
    // choices are never empty and the index from _pick stays valid.
    for (const char* id : WORLDS)
      if (worlds.count(id)) choices.push_back(id);
    if (choices.empty()) choices.assign(WORLDS.begin(), WORLDS.end());
    for (size_t i = 0; i < choices.size(); ++i) {
      auto it = worlds.find(choices[i]);
      std::string system = it != worlds.end() ? text_at(it->second, "system") : "";
      print("  " + std::to_string(i + 1) + ". " +
            safe_text(system.empty() ? choices[i] : system, false) + "\n");
    }
    world = choices[_pick(support::term::read_line("\nWhich system? [1] "), choices.size())];
  }

  std::vector<std::string> suggestions;
  if (auto it = worlds.find(world); it != worlds.end()) {
    const Json& list = member(it->second, "suggestions");
    if (list.is_array()) {
      for (const auto& s : list) {
        if (suggestions.size() == 5) break;
        suggestions.push_back(text_of(s.is_object() ? member(s, "text") : s));
      }
    }
  }

  // Takes over the client, so the world list has to be fetched before this line. The one Sample
  // lives through the whole prompt loop, which is how state and history carry from one message to
  // the next.
  Sample sample(std::move(client), world);
  if (!message.empty()) {
    // A SampleError is not caught here and ends the command, unlike in the prompt loop below.
    explore::run_one(sample, message, approve);
    return EXIT_OK;
  }
  if (!suggestions.empty()) {
    print("\nTry one of these, or ask your own:\n");
    for (size_t i = 0; i < suggestions.size(); ++i)
      print("  " + std::to_string(i + 1) + ". " + safe_text(suggestions[i], false) + "\n");
  }
  print(paint("Empty line or Ctrl-D to quit.", "dim") + "\n");
  for (;;) {
    auto line = support::term::read_line(paint("\nyou › ", "bold"));
    if (!line || trimmed(*line).empty()) return EXIT_OK;
    std::string text = trimmed(*line);
    // A short all-digit line selects a suggestion, so "2" sends the second one. A number outside
    // the list is sent as typed.
    if (text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10) {
      size_t n = std::stoul(text);
      if (n >= 1 && n <= suggestions.size()) text = suggestions[n - 1];
    }
    try {
      explore::run_one(sample, text, approve);
    } catch (const SampleError& e) {
      print(paint("  " + std::string(e.what()), "red") + "\n");
    }
  }
}

}  // namespace

// The empty group name keeps --try-url out of the help text while it still parses; cmd_try reads
// it as "try_url".
void register_try(Parser& p) {
  CLI::App* c = p.top(
      "try", cmd_try, "try Zarn on a sample system, no sign-up",
      "Zarn, the assistant, works in one of the public sample systems of invented companies on "
      "the trial of the default public instance (" +
          std::string(config::PUBLIC_URL) +
          "). Changes are proposed, applied when you approve them, and signed into the sample's "
          "audit trail. No sign-up; nothing real is touched.",
      OptionSet::None);
  p.positional(c, "message", "what to ask; omit for a prompt", false, Kind::List);
  Parser::choices(p.opt(c, "--world", "the sample system (default: ask)"),
                  {WORLDS.begin(), WORLDS.end()});
  CLI::Option* yes = p.flag(c, "-y,--yes", "approve a proposed change without asking");
  CLI::Option* no = p.flag(c, "-n,--no", "reject a proposed change without asking");
  Parser::excludes(yes, no);
  p.opt(c, "--try-url", "the trial server's base URL")->group("");
}

}  // namespace zarn::cli
