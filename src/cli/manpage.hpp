#pragma once
/// The zarn(1) manual page, written from the live command tree.
#include <string>

#include "cli/cli11.hpp"

namespace zarn::cli {

/// The page in roff (man macros): every command with its options and arguments,
/// in the tree's order, then the sections given as Markdown text (`## Title`
/// headings, paragraphs and `| a | b |` tables), as the README writes them.
std::string man_page(CLI::App& root, const std::string& version, const std::string& date,
                     const std::string& extra_markdown);

/// The named `## ` sections of a Markdown document, each with its heading.
std::string markdown_sections(const std::string& markdown, const std::vector<std::string>& titles);

}  // namespace zarn::cli
