/*
 * Builds the entries of the command palette: fixed actions first, then agents, then sessions, each
 * with a title, a help text and the call that runs when it is picked. The lists are read from the
 * app at the moment of the call, so an entry shows what the app knew then.
 */
#include "cli/tui/palette_commands.hpp"

#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/tui/zarn_app.hpp"
#include "support/clock.hpp"

namespace zarn::tui {

using cli::text_at;

std::vector<PaletteEntry> ZarnCommands::entries() {
  // The handlers capture this reference to the app itself, so they stay valid after the function
  // has returned, as long as the app lives.
  ZarnApp& a = app_;
  std::vector<PaletteEntry> out = {
      {"New session", "with the agent you are talking to", [&a] { a.action_new(); }},
      {"Switch agent", "talk to another agent", [&a] { a.action_agents(); }},
      {"Needs you", "approvals waiting on you", [&a] { a.action_inbox(); }},
      {"Copy the last answer", "to the clipboard", [&a] { a.action_copy(); }},
      {"Export this session", "as a Markdown file in Downloads", [&a] { a.action_export(); }},
      {"Open in the web workspace", "in your browser", [&a] { a.action_open(); }},
      {"Light or dark", "switch the theme", [&a] { a.action_theme(); }},
      {"Help", "keys and commands", [&a] { a.action_help(); }},
      {"Quit", "leave zarn", [&a] { a.action_quit(); }},
  };
  // Titles and help come from the server: the palette draws them as plain text.
  for (const auto& agent : a.agents) {
    std::string name = text_at(agent, "name");
    if (name.empty()) name = text_at(agent, "key");
    // The agent is captured by value, as the row is below: the app's lists may change before the
    // entry is picked.
    out.push_back({"Talk to " + Text::plain(name).str(),
                   Text::plain(cli::cut_chars(text_at(agent, "about"), 80)).str(),
                   [&a, agent] { a.start(agent); }});
  }
  double now = support::wall_time();
  // Stops after 60 sessions, in the order the app holds them.
  for (size_t i = 0; i < a.chats.size() && i < 60; ++i) {
    const Json& row = a.chats[i];
    std::string title = text_at(row, "title");
    if (title.empty()) title = "untitled";
    out.push_back({"Open " + Text::plain(title).str(),
                   Text::plain(a.name_of(text_at(row, "agent"))).str() + " · " +
                       _ago(text_at(row, "updated_at"), now),
                   [&a, row] { a.open_chat(row); }});
  }
  return out;
}

}  // namespace zarn::tui
