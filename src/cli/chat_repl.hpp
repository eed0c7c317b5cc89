#pragma once
/// The line-mode chat around the turn engine: the agents and chats the user
/// may pick from, the end of an earlier chat, and the REPL.
#include <memory>
#include <string>
#include <vector>

#include "cli/chat.hpp"
#include "cli/client.hpp"

namespace zarn::cli {

/// The agents the user may chat with (the map entries of GET /api/agents/chat).
std::vector<Json> chat_agents(Session& s);
/// The agent to talk to: the one the word names (or the word itself, for the
/// server to judge), the only one, or one picked at a prompt on a terminal.
Json pick_agent(Session& s, const std::string& word);
/// The user's chat rows with one agent (key) or with all, newest first; each
/// row starts with "agent".
std::vector<Json> my_chats(Session& s, const std::string& key = "");
/// Prints a line (painted for the chat's output) as the line chat does; nothing
/// for machine output.
void print_line(Chat& chat, const std::string& line);
/// Prints the last `keep` user and assistant messages of an earlier chat.
void _show_history(Chat& chat, const Json& messages, size_t keep = 6);
/// The REPL's command list.
extern const char* const HELP;
/// The line-mode loop on a chat; /switch replaces it. Returns the exit status.
int repl(Session& s, std::unique_ptr<Chat> chat);

}  // namespace zarn::cli
