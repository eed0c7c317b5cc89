#pragma once
/// Markdown drawn in the terminal: parsed (md4c) into styled blocks; while an
/// answer streams, the finished blocks are kept and only the last is parsed again.
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/toolkit/widget.hpp"

namespace zarn::tui {

/// One block of a document: a paragraph, heading, list item, code block,
/// quote line, rule or table, ready to be laid out at any width.
struct MdBlock {
  enum Kind { PARAGRAPH, HEADING, CODE, RULE, TABLE };
  Kind kind = PARAGRAPH;
  bool gap_before = true;  // an empty line separates it from the block before
  std::string marker;      // a list item's "• " or "3. " on its first line
  int indent = 0;          // cells before the text (list nesting, quotes)
  bool quoted = false;
  Text text;                            // PARAGRAPH, HEADING, CODE
  std::vector<std::vector<Text>> rows;  // TABLE: the header row first
  /// The block as lines `width` cells wide.
  std::vector<Text> lines(int width) const;
};

/// Parses a Markdown document (GitHub tables, no raw HTML) into blocks.
std::vector<MdBlock> parse_markdown(std::string_view source);

/// A Markdown viewer. set() replaces the document; append() adds to it, and
/// then only the unfinished last block is parsed and wrapped again.
class Markdown : public Widget {
 public:
  explicit Markdown(std::string_view source = {}, std::string_view id = {},
                    std::vector<std::string> classes = {});
  const char* type() const override { return "Markdown"; }
  /// Replaces the document (an extension of the current one is appended).
  void set(std::string_view source);
  /// Adds text at the end, as a streaming answer does.
  void append(std::string_view more);
  const std::string& source() const { return source_; }
  /// Bytes handed to the parser so far (finished blocks are parsed once).
  size_t parsed_bytes() const { return parsed_bytes_; }

  int content_width() override;
  int content_height(int width) override;
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;

 private:
  struct Cached {
    MdBlock block;
    int width = -1;
    std::vector<Text> lines;
  };
  std::string source_;
  size_t stable_ = 0;  // source_[0, stable_) is parsed into done_
  std::vector<Cached> done_, tail_;
  size_t parsed_bytes_ = 0;
  int lines_w_ = -1;
  std::vector<const Text*> all_;
  void reparse();
  const std::vector<const Text*>& lines(int width);
};

}  // namespace zarn::tui
