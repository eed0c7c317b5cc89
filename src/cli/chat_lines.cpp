/*
 * Renders the chat items as terminal lines for one output stream. item_lines picks the layout by
 * the item's type: steps and notes become one line of spans, cards a block, hints a muted
 * sentence. Style classes become colours through style_colour, and paint applies them for the
 * stream given. Those functions only build strings; put_lines is where text is written, after
 * passing each line through safe_line.
 */
#include "cli/chat_lines.hpp"

#include <type_traits>

#include "cli/output.hpp"

namespace zarn::cli {
namespace {

// A line of spans after an indent. A line in one style is painted whole, its
// indent included; a line of several styles paints each span.
std::string _indented(std::string_view indent, const Styled& spans, std::FILE* stream) {
  // Steps from make_step have at least two spans, so they take the path below, where the indent
  // stays unpainted.
  if (spans.size() == 1 && !spans[0].style.empty()) {
    return paint(std::string(indent) + spans[0].text, style_colour(spans[0].style), stream);
  }
  return std::string(indent) + paint_spans(spans, stream);
}

// A fact prints as "label: value". A change paints its value, and puts the old one in front when
// there is one, as in "state: open → closed".
std::string _field_line(const CardField& f, std::FILE* stream) {
  std::string line = "    " + f.label + ": ";
  if (!f.change) return line + f.value;
  std::string now = paint(f.value, style_colour("change.new"), stream);
  if (!f.before) return line + now;
  return line + paint(*f.before, style_colour("change.old"), stream) + " → " + now;
}

// The card's risk, inputs, question and choices are not printed here, so a caller that needs a
// decision has to ask for it separately.
std::vector<std::string> _card_lines(const Card& card, std::FILE* stream) {
  std::vector<std::string> lines;
  std::string_view title = style_colour("card.title");
  std::string_view detail = style_colour("card.detail");
  if (card.kind == CardKind::form) {
    lines.push_back("  " + paint(card.title, title, stream));
  } else {
    lines.push_back(paint("  " + card.title, title, stream));
  }
  // The summary is one line under the title, whatever line feeds the server's text had.
  if (!card.summary.empty() || card.kind == CardKind::sap)
    lines.push_back("  " + safe_text(card.summary, false));
  if (!card.subject.empty()) lines.push_back(paint("  " + card.subject, detail, stream));
  for (const auto& f : card.fields) lines.push_back(_field_line(f, stream));
  if (!card.footnote.empty()) lines.push_back(paint("  " + card.footnote, detail, stream));
  if (!card.link.empty()) lines.push_back("  Open " + card.link);
  return lines;
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run. An unknown or
// empty style gives "", and a new style class needs a row here to get a colour.
std::string_view style_colour(std::string_view style) {
  static constexpr std::pair<std::string_view, std::string_view> COLOURS[] = {
      {"step.ok", "green"},   {"step.held", "yellow"},  {"step.failed", "yellow"},
      {"step.result", "dim"}, {"card.title", "yellow"}, {"card.detail", "dim"},
      {"change.old", "red"},  {"change.new", "green"},  {"warn", "yellow"},
      {"ok", "green"},        {"muted", "dim"},
  };
  for (const auto& [s, c] : COLOURS)
    if (s == style) return c;
  return "";
}

std::string paint_spans(const Styled& spans, std::FILE* stream) {
  std::string out;
  for (const auto& s : spans) out += paint(s.text, style_colour(s.style), stream);
  return out;
}

std::string hint_text(const Hint& hint) {
  switch (hint.kind) {
    case HintKind::steps:
      return "● " + std::to_string(hint.count) + (hint.count == 1 ? " step" : " steps");
    case HintKind::undecided:
      return "Left waiting: run with --yes or --no to decide without a prompt.";
    case HintKind::left_waiting:
      return "Left waiting: run " + hint.run_id;
    case HintKind::left_for_input:
      return "Left waiting: answer it in a chat with a prompt, run " + hint.run_id;
    case HintKind::watching:
      return "Waiting. Ctrl-C stops watching, the run keeps waiting.";
    case HintKind::stopped_watching:
      return "Stopped watching. Run " + hint.run_id + " still waits.";
    case HintKind::gone_on:
      return "The run has gone on. Its answer will be in this chat (zarn chat --resume).";
  }
  return "";
}

std::vector<std::string> item_lines(const Item& item, std::FILE* stream) {
  return std::visit(
      [&](const auto& it) -> std::vector<std::string> {
        using T = std::decay_t<decltype(it)>;
        // Both types carry ready spans and give exactly one line, which step_line relies on when
        // it takes the front.
        if constexpr (std::is_same_v<T, Step> || std::is_same_v<T, Note>) {
          return {_indented("  ", it.spans, stream)};
        } else if constexpr (std::is_same_v<T, Card>) {
          // The empty first line sets the card off from what came before; approval_card and
          // sap_card call _card_lines directly and so return the block without it.
          std::vector<std::string> lines{""};
          for (auto& l : _card_lines(it, stream)) lines.push_back(std::move(l));
          return lines;
        } else {
          // Hint is the only type left for this branch. A type added to Item needs a branch of its
          // own above, since this one reads `kind` and calls hint_text.
          std::string line = paint("  " + hint_text(it), style_colour("muted"), stream);
          if (it.kind == HintKind::stopped_watching) return {"", line};
          return {line};
        }
      },
      item);
}

std::vector<std::string> reply_lines(const std::string& name, const Reply& reply,
                                     std::FILE* stream) {
  std::string text = reply.warning ? paint(reply.text, style_colour("warn"), stream) : reply.text;
  // The answer stays one entry even when it holds line ends, so the number of entries is not the
  // number of printed rows.
  std::vector<std::string> lines{"",
                                 paint(safe_text(name, false) + " ›", "cyan", stream) + " " + text};
  if (!reply.meta.empty()) lines.push_back("  " + paint(reply.meta, style_colour("muted"), stream));
  return lines;
}

// The text has no line end, which keeps the cursor on the question's line for the answer. A
// required field titled "Priority" with choices low and high gives "  Priority (low | high)
// (needed): ".
std::string prompt_text(const Prompt& prompt) {
  switch (prompt.kind) {
    case PromptKind::yes_no:
      return "  " + prompt.text + " [y/N] ";
    case PromptKind::proceed:
      return "  " + prompt.text + " (Ctrl-D leaves it waiting) ";
    case PromptKind::field:
      break;
  }
  std::string line = "  " + prompt.text;
  const auto& choices = prompt.field.choices;
  if (!choices.empty()) {
    line += " (";
    for (size_t i = 0; i < choices.size(); ++i) line += (i ? " | " : "") + choices[i];
    line += ")";
  }
  if (prompt.field.required) line += " (needed)";
  return line + ": ";
}

// The lines are joined first and handed to write_out in one call; an empty entry prints as a blank
// line.
void put_lines(std::FILE* out, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += safe_line(l, true) + "\n";
  write_out(out, text);
}

// A step that make_step hides gives nullopt rather than an empty line, so callers can skip it.
std::optional<std::string> step_line(const Json& step) {
  auto s = make_step(step);
  if (!s) return std::nullopt;
  return item_lines(*s).front();
}

std::vector<std::string> approval_card(const Json& record, bool mine) {
  return _card_lines(make_approval_card(record, mine), stdout);
}

std::vector<std::string> sap_card(const Json& item) {
  return _card_lines(make_sap_card(item), stdout);
}

}  // namespace zarn::cli
