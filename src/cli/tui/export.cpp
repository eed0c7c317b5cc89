/*
 * Turns a session into Markdown text and makes the name of the file it goes into. The title is
 * reduced to a short name, which is then joined with a local time; the document is built
 * separately from the view's items in their order. These functions just return strings and leave
 * the writing to the caller. Text from the session passes through _plain on its way into the
 * document.
 */
#include "cli/tui/export.hpp"

#include <cstdio>
#include <vector>

#include "cli/chat_items.hpp"
#include "cli/fields.hpp"
#include "cli/json_text.hpp"
#include "cli/tui/toolkit/text.hpp"
#include "cli/tui/zarn_app.hpp"

namespace zarn::tui {
namespace {

// Text for a file people open in a terminal too: no escape sequences.
std::string _plain(std::string_view s) { return Text::plain(s).str(); }

std::string _two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// "Q3 Report: Äpfel" gives "q3-report-pfel": the colon, the space and both bytes of "Ä" form one
// run and so one "-". Letters are tested as ASCII ranges, so the locale has no say.
std::string export_name(std::string_view title) {
  std::string out;
  bool run = false;
  for (char c : title) {
    char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      out += l;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // Covers an empty title and one with no ASCII letter or digit.
  if (b == std::string::npos) return "session";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string export_file_name(std::string_view name, const std::tm& t) {
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  return "zarn-" + std::string(name) + "-" + std::to_string(t.tm_year + 1900) + _two(t.tm_mon + 1) +
         _two(t.tm_mday) + "-" + _two(t.tm_hour) + _two(t.tm_min) + _two(t.tm_sec) + ".md";
}

std::string export_document(const View& v, std::string_view url, const std::tm& t) {
  std::vector<std::string> lines;
  std::string title = v.title.empty() ? "Session" : _plain(v.title);
  lines.push_back("# " + title + " with " + _plain(v.name()));
  lines.push_back("");
  lines.push_back(std::string(url) + " · " + std::to_string(t.tm_year + 1900) + "-" +
                  _two(t.tm_mon + 1) + "-" + _two(t.tm_mday) + " " + _two(t.tm_hour) + ":" +
                  _two(t.tm_min));
  lines.push_back("");
  for (const Item& item : v.items) {
    switch (item.kind) {
      case Item::YOU:
        lines.push_back("**You:** " + _plain(item.text));
        break;
      case Item::ANSWER:
        lines.push_back("**" + _plain(v.name()) + ":** " + _plain(item.text));
        break;
      case Item::STEPS:
        for (const auto& st : item.steps) {
          std::string line = cli::trimmed(_plain(cli::plain_text(st.spans)));
          // The bullet takes several bytes in UTF-8, so its length comes from the string, not from
          // a count of one.
          if (line.rfind("●", 0) == 0) line = cli::trimmed(line.substr(std::string("●").size()));
          lines.push_back("- " + line);
        }
        break;
      case Item::DECIDED:
      case Item::LINE:
        lines.push_back("_" + cli::trimmed(_plain(item.text)) + "_");
        break;
      case Item::NOTE:
      case Item::CHOICE:
        // Goes straight to the next item, so a skipped one leaves no empty line behind.
        continue;
    }
    lines.push_back("");
  }
  return cli::join(lines, "\n");
}

}  // namespace zarn::tui
