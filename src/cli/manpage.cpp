/*
 * Builds the zarn man page as roff text from the CLI11 command tree plus extra Markdown. man_page
 * writes the fixed sections and the root options, _command walks the subcommands depth first, and
 * _markdown turns the extra sections into headings, paragraphs and tagged lists. Plain text passes
 * through _roff on its way in, while font and request markup is added around the result, because
 * _roff would escape its backslashes. markdown_sections is a separate helper that cuts chosen
 * sections out of a larger Markdown text.
 */
#include "cli/manpage.hpp"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

namespace zarn::cli {
namespace {

// Text safe inside roff: backslashes and hyphens escaped, no line starting a request.
std::string _roff(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Non-ASCII as groff's \[uXXXX], so the page reads the same in any locale.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The lead byte gives the length and the top bits, and each continuation byte adds six more:
      // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, written \[u00E9]. A byte that cannot lead a
      // sequence becomes U+FFFD.
      uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : len == 2 ? c & 0x1F : 0xFFFD;
      for (size_t k = 1; k < len && i + 1 < text.size(); ++k) cp = (cp << 6) | (text[++i] & 0x3F);
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  // This pass runs after the escaping, so the backslash of the inserted \& is not escaped itself.
  // \& prints nothing but keeps a leading dot or quote from being read as a request.
  std::string safe;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line.insert(0, "\\&");
    safe += line;
    if (nl == std::string::npos) break;
    safe += '\n';
    pos = nl + 1;
  }
  return safe;
}

// Markdown inline code and bold become roff bold.
std::string _inline(const std::string& text) {
  std::string out;
  bool code = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else {
      out += _roff(std::string(1, text[i]));
    }
  }
  // Closes an unpaired backtick, so bold does not run on into the text that follows.
  if (code) out += "\\fR";
  return out;
}

std::string _option_line(const CLI::Option* o) {
  std::string names;
  for (const auto& s : o->get_snames())
    names += (names.empty() ? "" : ", ") + ("\\fB\\-" + s + "\\fR");
  for (const auto& l : o->get_lnames()) {
    names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + _roff(l) + "\\fR");
  }
  // A type size of 0 marks a flag, which takes no value and so gets no value name.
  if (o->get_type_size() != 0 && !o->get_type_name().empty()) {
    names += " \\fI" + _roff(o->get_type_name()) + "\\fR";
  }
  return names;
}

// Writes a command's own entry before those of its children, extending the path by one word a
// level ("agents", then "agents list"). An empty path means the root, which gets no entry here
// because man_page writes its options itself.
void _command(CLI::App* app, const std::string& path, std::string& out) {
  // With a filter, CLI11 returns the defined subcommands that pass it; without one it would return
  // only those parsed on the command line.
  auto subs = app->get_subcommands([](CLI::App*) { return true; });
  if (!path.empty()) {
    std::string synopsis;
    bool has_opts = false;
    std::vector<const CLI::Option*> positionals, options;
    for (const CLI::Option* o : app->get_options()) {
      if (o == app->get_help_ptr() || o == app->get_help_all_ptr()) continue;
      if (o->get_group().empty()) continue;  // hidden
      // An option that has a positional name as well as flags is listed only as a positional.
      if (o->get_positional()) {
        positionals.push_back(o);
      } else {
        options.push_back(o);
        has_opts = true;
      }
    }
    synopsis = "\\fBzarn " + _roff(path) + "\\fR";
    if (has_opts) synopsis += " [\\fIOPTIONS\\fR]";
    if (!subs.empty()) synopsis += " \\fISUBCOMMAND\\fR";
    for (const CLI::Option* p : positionals) {
      std::string name = _roff(p->get_name());
      bool many = p->get_expected_max() > 1;
      // A required positional shows as FILE and an optional one as [FILE]; one that takes several
      // values gets "..." after it, outside the brackets.
      synopsis += p->get_required() ? " \\fI" + name + "\\fR" : " [\\fI" + name + "\\fR]";
      if (many) synopsis += "...";
    }
    out += ".SS \"zarn " + _roff(path) + "\"\n" + synopsis + "\n.PP\n" +
           _roff(app->get_description()) + "\n";
    for (const CLI::Option* p : positionals) {
      out += ".TP\n\\fI" + _roff(p->get_name()) + "\\fR\n" + _roff(p->get_description()) + "\n";
    }
    for (const CLI::Option* o : options) {
      out += ".TP\n" + _option_line(o) + "\n" + _roff(o->get_description()) + "\n";
    }
  }
  for (CLI::App* s : subs)
    _command(s, path.empty() ? s->get_name() : path + " " + s->get_name(), out);
}

// A cell is the text between two pipes, and each closing pipe also opens the next cell. "| a | b
// |" gives "a" and "b", while "| a | b" gives only "a".
std::vector<std::string> _cells(const std::string& row) {
  std::vector<std::string> cells;
  size_t pos = row.find('|');
  while (pos != std::string::npos) {
    size_t next = row.find('|', pos + 1);
    if (next == std::string::npos) break;
    std::string cell = row.substr(pos + 1, next - pos - 1);
    size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    pos = next;
  }
  return cells;
}

// Markdown sections to roff: headings, paragraphs, tables as tagged paragraphs.
std::string _markdown(const std::string& md) {
  std::string out;
  std::istringstream in(md);
  std::string line, para;
  bool header_row = false;
  // Runs before each heading or table row so that collected paragraph text is written ahead of it.
  auto flush = [&] {
    if (!para.empty()) out += ".PP\n" + _inline(para) + "\n";
    para.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      flush();
      std::string title = line.substr(3);
      for (auto& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ".SH " + _roff(title) + "\n";
      // Only a heading raises this flag, so just the first table row after each heading is dropped
      // as column names.
      header_row = true;
    } else if (line.starts_with('|')) {
      flush();
      auto cells = _cells(line);
      // The dashed line under the column names is recognised by its first cell alone; a row with
      // an empty first cell passes the same test and is skipped too.
      bool rule = !cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos;
      if (rule) continue;
      if (header_row) {  // the column names add nothing to a tagged list
        header_row = false;
        continue;
      }
      // The first cell becomes the tag and the second its text, with later cells in parentheses:
      // a, b, c gives tag a and text "b (c)". Rows with fewer than two cells are left out.
      if (cells.size() >= 2) {
        std::string rest;
        for (size_t i = 1; i < cells.size(); ++i)
          rest += (i > 1 ? " (" : "") + cells[i] + (i > 1 ? ")" : "");
        out += ".TP\n" + _inline(cells[0]) + "\n" + _inline(rest) + "\n";
      }
    } else if (line.find_first_not_of(' ') == std::string::npos) {
      flush();
    } else {
      para += (para.empty() ? "" : " ") + line;
    }
  }
  // Writes a last paragraph that no blank line follows.
  flush();
  return out;
}

}  // namespace

// Sections come out in the order of the Markdown, not of titles, each with its heading line. A "#
// " or "## " line ends the current section, while deeper headings stay part of it.
std::string markdown_sections(const std::string& markdown, const std::vector<std::string>& titles) {
  std::string out;
  std::istringstream in(markdown);
  std::string line;
  bool keep = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0 || line.rfind("# ", 0) == 0) {
      keep = false;
      // The whole line has to match, so trailing blanks or a longer title leave the section out.
      for (const auto& t : titles) keep = keep || line == "## " + t;
    }
    if (keep) out += line + "\n";
  }
  return out;
}

// The extra Markdown lands between COMMANDS and SEE ALSO, where its "## " headings become sections
// of their own.
std::string man_page(CLI::App& root, const std::string& version, const std::string& date,
                     const std::string& extra_markdown) {
  std::string out = ".TH ZARN 1 \"" + date + "\" \"zarn " + version + "\" \"User Commands\"\n";
  out += ".SH NAME\nzarn \\- the Halvory command line\n";
  out +=
      ".SH SYNOPSIS\n\\fBzarn\\fR [\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n.br\n"
      "\\fBzarn help\\fR [\\fICOMMAND\\fR...]\n";
  out += ".SH DESCRIPTION\n" + _roff(root.get_description()) + "\n.PP\n" +
         _roff(root.get_footer()) + "\n";
  out += ".SH OPTIONS\n";
  for (const CLI::Option* o : root.get_options()) {
    if (o == root.get_help_ptr() || o->get_group().empty()) continue;
    out += ".TP\n" + _option_line(o) + "\n" + _roff(o->get_description()) + "\n";
  }
  out += ".SH COMMANDS\n";
  _command(&root, "", out);
  out += _markdown(extra_markdown);
  out += ".SH SEE ALSO\n\\fBage\\fR(1), \\fBzstd\\fR(1)\n";
  return out;
}

}  // namespace zarn::cli
