#pragma once
/// A session written out as a Markdown document, and the name of its file.
#include <ctime>
#include <string>
#include <string_view>

namespace zarn::tui {

struct View;

/// The session's name part of an export file: the title lower-cased, each run
/// of characters other than a-z and 0-9 one "-", "-" trimmed from both ends,
/// cut to 40 characters; "session" when nothing is left.
std::string export_name(std::string_view title);

/// "zarn-{name}-{YYYYMMDD}-{HHMMSS}.md" for a local time.
std::string export_file_name(std::string_view name, const std::tm& local);

/// The session as Markdown: its heading, the instance and the local time, then
/// what the user said, the answers, the steps and the decisions, each followed
/// by an empty line. Notes, cards and working lines are left out.
std::string export_document(const View& v, std::string_view url, const std::tm& local);

}  // namespace zarn::tui
