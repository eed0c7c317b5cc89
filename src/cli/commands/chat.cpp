// `zarn chat` and `zarn sessions`: the agents' chats from the terminal.
#include "cli/chat.hpp"

#include "cli/app_entry.hpp"
#include "cli/chat_repl.hpp"
#include "cli/frame.hpp"
#include "cli/json_text.hpp"
#include "cli/registry.hpp"
#include "support/term.hpp"

namespace zarn::cli {
namespace {

// Answers the two chat commands by turning their arguments into a listing, one scripted turn, a
// line-by-line chat or the full-screen app. Control enters at cmd_chat_or_app, which tries the app
// first and otherwise falls through to cmd_chat. There the listings are settled first, then the
// message and agent are checked, and one _run callback finds the agent, builds the Chat and either
// sends the message or hands the Chat to repl. The approve choice has three states, so an unset
// value stays distinct from a yes and a no.
struct Flags {
  std::optional<bool> approve;
  std::string format;  // -o, else "json" with --json, else ""
  bool machine = false;
};

// An explicit -o wins over --json: "-o yaml --json" gives format "yaml" with machine true, while
// "-o table --json" gives machine false. With neither, the format stays empty so that each command
// can choose its own default.
Flags _flags(const Args& args) {
  Flags f;
  if (args.flag("yes")) f.approve = true;
  if (args.flag("no")) f.approve = false;
  f.format = args.has("output") ? args.str("output") : args.flag("json") ? "json" : "";
  f.machine = f.format == "json" || f.format == "yaml";
  return f;
}

int cmd_sessions(Args& args) {
  Flags f = _flags(args);
  return _run(args, [&](Session& s) {
    std::vector<Json> rows = my_chats(s, trimmed(args.str("agent")));
    std::string fmt = f.format.empty() ? "table" : f.format;
    if (fmt == "json" || fmt == "yaml") {
      // JSON and YAML carry the rows whole; the table below picks five members from each.
      emit(fmt, Json{{"chats", rows}});
      return EXIT_OK;
    }
    std::vector<Row> table;
    table.reserve(rows.size());
    for (const auto& r : rows) {
      table.push_back({member(r, "agent"), member(r, "id"), member(r, "title"),
                       member(r, "messages"), member(r, "updated_at")});
    }
    emit(fmt, Json(rows), {"agent", "id", "title", "messages", "updated"}, table);
    // The hint needs an ID from the table, so an empty list goes without it.
    if (!rows.empty()) note_own(paint("Pick one up again: zarn chat AGENT --resume ID", "dim"));
    return EXIT_OK;
  });
}

int cmd_chat(Args& args) {
  Flags f = _flags(args);
  // Checked before everything else, so --list wins over --agents and over a message. The agent
  // argument still counts: cmd_sessions reads it as the filter.
  if (args.flag("list")) return cmd_sessions(args);
  if (args.flag("agents")) {
    return _run(args, [&](Session& s) {
      std::vector<Json> agents = chat_agents(s);
      if (f.machine) {
        emit("json", Json{{"agents", agents}});
        return EXIT_OK;
      }
      std::vector<Row> rows;
      for (const auto& a : agents) {
        std::string name = text_at(a, "name");
        // Only a JSON true marks the agent as paused; a missing member or a string leaves the name
        // bare.
        if (member(a, "paused") == true) name += " (paused)";
        rows.push_back({member(a, "key"), name, member(a, "about")});
      }
      emit("table", Json(agents), {"agent", "name", "about"}, rows);
      return EXIT_OK;
    });
  }

  std::string message;
  // Unquoted words arrive as a list and are joined by single spaces: hello, there becomes "hello
  // there".
  for (const auto& w : args.list("message")) message += (message.empty() ? "" : " ") + w;
  message = trimmed(message);
  // Only a lone "-" reads stdin; "- hello" is sent as typed. Blank stdin leaves the message empty,
  // which then counts as no message at all.
  if (message == "-") message = trimmed(support::term::read_all_stdin());
  std::string word = trimmed(args.str("agent"));
  std::string resume_id = args.str("resume");
  bool has_message = !message.empty();
  // Both argument checks run before _run, so a wrong call fails before a session is involved. With
  // no message and no ID, an empty agent is allowed and goes to pick_agent.
  if (has_message && word.empty()) {
    throw CliError("name the agent before the message: zarn chat AGENT \"message\"", EXIT_INVALID);
  }
  if (!resume_id.empty() && word.empty()) {
    throw CliError("name the agent the chat is with: zarn chat AGENT --resume ID", EXIT_INVALID);
  }

  return _run(args, [&](Session& s) {
    Json agent = pick_agent(s, word);
    std::string key = text_at(agent, "key");
    std::string name = text_at(agent, "name");
    // Held by unique_ptr because repl takes ownership at the end. An agent without a name is shown
    // by its key.
    auto chat =
        std::make_unique<Chat>(s, key, name.empty() ? key : name, resume_id, f.approve, f.machine);
    // The old chat is fetched and its history set before a message is sent, so a scripted turn
    // continues that chat too.
    if (!resume_id.empty()) {
      Req req;
      req.not_found = "no chat '" + resume_id + "' of yours with " + key;
      Json detail = s.get("/api/agents/" + q(key) + "/chats/" + q(resume_id), req);
      const Json& messages = member(detail, "messages");
      // A reply whose messages are missing or not a list resumes with an empty history.
      Json history = messages.is_array() ? messages : Json::array();
      chat->set_history(history);
      // The title and earlier messages are for a person at the prompt; a scripted turn prints only
      // its own output.
      if (!has_message) {
        std::string title = text_at(detail, "title");
        print_line(*chat, paint(safe_text("Chat " + resume_id + ": " +
                                          (title.empty() ? "untitled" : title)),
                                "dim"));
        _show_history(*chat, history);
      }
    }
    if (has_message) {
      chat->send(message);
      if (f.machine) emit(f.format.empty() ? "json" : f.format, chat->record());
      // A turn left waiting for a decision returns a status of its own, so a script can tell it
      // from a finished one without parsing the output.
      return chat->pending() ? EXIT_PENDING : EXIT_OK;
    }
    // Reached only without a message: the record is printed after a single turn, and an
    // interactive chat never gets to that step.
    if (f.machine) {
      throw CliError("--json needs a message: zarn chat AGENT \"message\" --json", EXIT_INVALID);
    }
    return repl(s, std::move(chat));
  });
}

// Whether `zarn chat` would open the full-screen app: nothing but --env and
// --url given, on a terminal.
bool _app_wanted(const Args& args) {
  for (const char* k : {"agent", "resume", "output"})
    if (!args.str(k).empty()) return false;
  for (const char* k : {"list", "agents", "plain", "json"})
    if (args.flag(k)) return false;
  // Both ends must be terminals, so piping either the input or the output selects the line chat.
  return args.list("message").empty() && support::term::stdin_tty() && support::term::stdout_tty();
}

int cmd_chat_or_app(Args& args) {
  AppEntry app = app_entry();
  if (app && _app_wanted(args)) {
    // Stays empty when the app returns no status. The result of _run is then dropped and the
    // command goes on to the line chat below.
    std::optional<int> shown;
    int status = _run(args, [&](Session& s) {
      shown = app(s);
      return shown.value_or(EXIT_OK);
    });
    if (shown) return status;
  }
  // No app in this build or on this terminal: the line chat stands in for it.
  if (_app_wanted(args)) args.set("plain", true);
  return cmd_chat(args);
}

}  // namespace

// Clears each argument that cmd_chat reads, so values given for another command cannot act as an
// agent, a message or an approval here. Other arguments stay in place. The caller's Args is
// changed, and calling cmd_chat directly keeps the app from being opened.
int run_line_chat(Args& args) {
  for (const char* k :
       {"agent", "message", "list", "agents", "resume", "yes", "no", "json", "output"}) {
    args.erase(k);
  }
  args.set("plain", true);
  return cmd_chat(args);
}

void register_chat(Parser& p) {
  CLI::App* c = p.top(
      "chat", cmd_chat_or_app, "chat with your agents from the terminal",
      "Talk to the agents you may use on the signed-in instance (zarn auth login, or "
      "ZARN_TOKEN). Each answer shows the steps the agent took. A change held for approval is "
      "shown as a card: approve or reject it when it is yours to decide, or wait for the "
      "approver. With a message, one turn for a script: exit 0 done, 5 refused, rejected or left "
      "waiting.");
  // Optional for the parser, because whether an agent is needed depends on the message and on
  // --resume; cmd_chat checks that.
  p.positional(c, "agent", "the agent (default: pick from a list)", false);
  p.positional(c, "message", "one message for a script, or - to read it from stdin", false,
               Kind::List);
  p.flag(c, "--list", "list your chats (as zarn sessions)");
  p.flag(c, "--agents", "list the agents you may chat with");
  p.opt(c, "--resume", "pick up one of your chats")->type_name("ID");
  CLI::Option* yes = p.flag(c, "-y,--yes", "approve a held change or SAP call without asking");
  CLI::Option* no = p.flag(c, "-n,--no", "reject a held change or SAP call without asking");
  // Without this exclusion _flags would let --no win silently when both are given.
  Parser::excludes(yes, no);
  p.flag(c, "--json", "print every server answer of the turn as JSON (same as -o json)");
  p.flag(c, "--plain", "line by line, not the full-screen app");

  CLI::App* ss = p.top("sessions", cmd_sessions, "list your chats with your agents",
                       "Your own chats, newest first, across the agents you may chat with or with "
                       "one. zarn chat AGENT --resume ID picks one up.");
  p.positional(ss, "agent", "only chats with this agent", false);
  p.flag(ss, "--json", "same as -o json");
}

}  // namespace zarn::cli
