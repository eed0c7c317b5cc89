/*
 * Runs the line-mode chat: an agent is chosen, then a loop reads lines and either carries out a
 * slash command or hands the text to the Chat as a turn. The agent list is fetched anew whenever
 * it is needed, and one lookup, by key and then by name, serves both the choice at the start and
 * /switch. The loop owns the current Chat and replaces it on a switch, carrying over its approve
 * setting. A CliError from a command or a turn is printed and the loop goes on, while other
 * exceptions leave it.
 */
#include "cli/chat_repl.hpp"

#include <algorithm>

#include "cli/chat_lines.hpp"
#include "cli/json_text.hpp"
#include "cli/output.hpp"
#include "support/interrupt.hpp"
#include "support/line_edit.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

std::string _agent_name(const Json& agent) {
  std::string name = text_at(agent, "name");
  if (member(agent, "paused") == true) name += " (paused)";
  return name;
}

// Server or typed text inside a line of the REPL's own: no escapes, no line breaks.
std::string _safe(const std::string& s) { return safe_text(s, false); }

}  // namespace

void print_line(Chat& chat, const std::string& line) {
  if (!chat.as_json) put_lines(chat.out, {line});
}

const char* const HELP =
    "Commands:\n"
    "  /new             start a new chat with this agent\n"
    "  /agents          list the agents you may chat with\n"
    "  /switch AGENT    talk to another agent (a new chat)\n"
    "  /help            this list\n"
    "  /quit            leave (Ctrl-D too)";

std::vector<Json> chat_agents(Session& s) {
  Json body = s.get("/api/agents/chat");
  std::vector<Json> out;
  const Json& list = member(body, "agents");
  if (list.is_array()) {
    for (const auto& a : list)
      if (a.is_object()) out.push_back(a);
  }
  return out;
}

// Keys are tried over the whole list before names, so an agent whose key is the word wins over an
// earlier one that merely has it as a name. Case and blanks around the word do not count. The
// result is null when nothing matches.
Json _find(const std::vector<Json>& agents, const std::string& word) {
  std::string w = lowered(trimmed(word));
  for (const auto& a : agents)
    if (lowered(text_at(a, "key")) == w) return a;
  for (const auto& a : agents)
    if (lowered(text_at(a, "name")) == w) return a;
  return nullptr;
}

std::string _agents_table(const std::vector<Json>& agents) {
  std::vector<Row> rows;
  for (size_t i = 0; i < agents.size(); ++i) {
    // Numbers start at 1 because pick_agent takes one off the number typed at its prompt.
    rows.push_back({static_cast<long long>(i + 1), member(agents[i], "key"), _agent_name(agents[i]),
                    member(agents[i], "about")});
  }
  return render_table({"#", "agent", "name", "about"}, rows);
}

Json pick_agent(Session& s, const std::string& word) {
  std::vector<Json> agents = chat_agents(s);
  if (!trimmed(word).empty()) {
    Json found = _find(agents, word);
    return found.is_null() ? Json{{"key", word}, {"name", word}} : found;
  }
  if (agents.empty()) {
    throw CliError("there are no agents you may chat with on this instance", EXIT_NOT_FOUND);
  }
  if (agents.size() == 1) return agents.front();
  // Without a terminal nobody can answer the prompt, so a choice between several agents is an
  // error here, not a silent pick of the first.
  if (!support::term::stdin_tty()) {
    throw CliError("name the agent: zarn chat AGENT (zarn chat --agents lists them)", EXIT_INVALID);
  }
  print("Agents you may chat with:\n\n" + _agents_table(agents) + "\n");
  auto answer = support::term::read_line("\nWhich agent? [1] ");
  std::string a = answer ? trimmed(*answer) : "";
  // End of input and an empty line both take the first agent, the default shown in the prompt's
  // brackets.
  if (a.empty()) return agents.front();
  // Nine digits at most, so stoul cannot overflow. A longer number, 0 or one past the end of the
  // list falls through to the lookup, since an agent may have digits as its key or name.
  if (a.size() < 10 && a.find_first_not_of("0123456789") == std::string::npos) {
    size_t n = std::stoul(a);
    if (n >= 1 && n <= agents.size()) return agents[n - 1];
  }
  Json found = _find(agents, a);
  return found.is_null() ? agents.front() : found;
}

std::vector<Json> my_chats(Session& s, const std::string& key) {
  std::vector<std::string> keys;
  if (!key.empty()) {
    keys.push_back(key);
  } else {
    for (const auto& a : chat_agents(s)) keys.push_back(text_at(a, "key"));
  }
  std::vector<Json> rows;
  for (const auto& k : keys) {
    Json body;
    try {
      Req req;
      req.not_found = "no agent '" + k + "'";
      body = s.get("/api/agents/" + q(k) + "/chats", req);
    } catch (const support::Interrupted&) {
      // An interrupt has to end the whole listing, so it passes here before the handler below can
      // turn it into one skipped agent.
      throw;
    } catch (const std::exception&) {
      if (!key.empty()) throw;
      continue;  // listing them all skips an agent whose chats cannot be read
    }
    const Json& chats = member(body, "chats");
    if (!chats.is_array()) continue;
    for (const auto& c : chats) {
      if (!c.is_object()) continue;
      Json row = Json{{"agent", k}};
      for (auto it = c.begin(); it != c.end(); ++it) row[it.key()] = it.value();
      rows.push_back(std::move(row));
    }
  }
  // Newest first by comparing the texts of updated_at, which follows time as long as the stamps
  // share one format. Rows without a stamp go last, and the stable sort leaves equal rows in the
  // order they were fetched.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const Json& ua = member(a, "updated_at");
    const Json& ub = member(b, "updated_at");
    if (ua.is_null() || ub.is_null()) return !ua.is_null() && ub.is_null();
    return text_of(ua) > text_of(ub);
  });
  return rows;
}

void _show_history(Chat& chat, const Json& messages, size_t keep) {
  std::vector<Json> said;
  if (messages.is_array()) {
    for (const auto& m : messages) {
      std::string role = text_at(m, "role");
      if (m.is_object() && (role == "user" || role == "assistant")) said.push_back(m);
    }
  }
  if (said.size() > keep) said.erase(said.begin(), said.end() - static_cast<long>(keep));
  // Counts messages of every role, not just those shown: of 10 messages with 8 from user and
  // assistant and keep at 6, the line says 4 earlier messages.
  size_t total = messages.is_array() ? messages.size() : 0;
  if (total > said.size()) {
    print_line(chat,
               paint("  … " + std::to_string(total - said.size()) + " earlier messages", "dim"));
  }
  for (const auto& m : said) {
    std::string content = text_at(m, "content");
    if (text_at(m, "role") == "user") {
      print_line(chat, "");
      print_line(chat, paint("you › " + safe_text(content, true), "bold"));
    } else {
      chat.reply(Reply{safe_text(content, true), "", false, ""});
    }
  }
}

int repl(Session& s, std::unique_ptr<Chat> chat) {
  Json history = member(chat->record(), "history");
  if (!(history.is_array() && !history.empty())) {
    print_line(*chat,
               "Chatting with " + _safe(chat->name) + ". /help lists commands, /quit leaves.");
  }
  for (;;) {
    auto got = support::term::read_edited(paint("\nyou › ", "bold"));
    if (!got) {
      print("\n");
      return EXIT_OK;
    }
    std::string line = trimmed(*got);
    if (line.empty()) continue;
    if (line[0] == '/') {
      size_t space = line.find(' ');
      // For "/switch Ada" the space is at 7, so the word is the 6 characters after the slash and
      // the rest is "Ada". Without a space npos takes the whole tail. A lone "/" gives an empty
      // word and ends as an unknown command.
      std::string word = lowered(line.substr(1, space == std::string::npos ? space : space - 1));
      std::string rest = space == std::string::npos ? "" : trimmed(line.substr(space + 1));
      if (word == "quit" || word == "exit" || word == "q") return EXIT_OK;
      try {
        if (word == "help") {
          print_line(*chat, HELP);
        } else if (word == "new") {
          chat->set_session(new_session_id());
          print_line(*chat, paint("  A new chat with " + _safe(chat->name) + ".", "dim"));
        } else if (word == "agents") {
          print_line(*chat, _agents_table(chat_agents(s)));
        } else if (word == "switch") {
          if (rest.empty()) {
            print_line(*chat, "  Which one? /switch AGENT (/agents lists them)");
          } else {
            Json found = _find(chat_agents(s), rest);
            if (found.is_null()) {
              print_line(*chat, paint("  No agent '" + _safe(rest) +
                                          "' you may chat with. /agents lists them.",
                                      "yellow"));
            } else {
              std::string key = text_at(found, "key");
              std::string name = text_at(found, "name");
              // The new chat is built, reading approve from the old one, before the assignment
              // destroys the old one. If building it throws, the old chat stays in use.
              chat = std::make_unique<Chat>(s, key, name.empty() ? key : name, "", chat->approve);
              print_line(*chat, paint("  Now chatting with " + _safe(chat->name) + ".", "dim"));
            }
          }
        } else {
          print_line(*chat, "  Unknown command /" + _safe(word) + ".");
          print_line(*chat, HELP);
        }
      } catch (const CliError& e) {
        print_line(*chat, paint("  " + _safe(e.what()), "red"));
      }
      // A line starting with a slash is never sent to the agent, not even an unknown command.
      continue;
    }
    // Piped input is not echoed by a terminal, so the line is repeated to keep questions and
    // answers together in the output.
    if (!support::term::stdin_tty()) print_line(*chat, paint("you › " + _safe(line), "bold"));
    try {
      chat->send(line);
    } catch (const CliError& e) {
      print_line(*chat, paint("  " + _safe(e.what()), "red"));
    }
  }
}

}  // namespace zarn::cli
