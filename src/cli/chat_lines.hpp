#pragma once
/// The line chat's view of the turn engine's items: the lines `zarn chat`
/// prints for steps, cards, notes, hints and answers, the prompts it asks
/// with, and the command-line wording of where a turn leaves the user.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_items.hpp"

namespace zarn::cli {

/// The colour a style class takes on a line ("" when it has none).
std::string_view style_colour(std::string_view style);
/// The spans, each painted in its style's colour for the stream.
std::string paint_spans(const Styled& spans, std::FILE* stream = stdout);

/// The command-line words of a hint ("Left waiting: run with --yes or --no …").
std::string hint_text(const Hint& hint);
/// The lines the line chat prints for an item, painted for the stream. A card
/// starts with an empty line.
std::vector<std::string> item_lines(const Item& item, std::FILE* stream = stdout);
/// The lines of an answer from the agent `name`: an empty line, "{name} ›"
/// and the text, then "  {meta}" when there is one.
std::vector<std::string> reply_lines(const std::string& name, const Reply& reply,
                                     std::FILE* stream = stdout);
/// A prompt as the line chat asks it: "  {question} [y/N] ", "  {what} (Ctrl-D
/// leaves it waiting) ", or "  {title} ({a | b}) (needed): ".
std::string prompt_text(const Prompt& prompt);
/// Writes each line and a line end to `out`, then flushes.
void put_lines(std::FILE* out, const std::vector<std::string>& lines);

/// One line for a turn step, or nullopt for a step a person need not see.
std::optional<std::string> step_line(const Json& step);
/// The lines of an approval card (without the empty line before it); `mine`
/// when it is the user's to decide.
std::vector<std::string> approval_card(const Json& record, bool mine);
/// The lines of an SAP confirmation card (without the empty line before it).
std::vector<std::string> sap_card(const Json& item);

}  // namespace zarn::cli
