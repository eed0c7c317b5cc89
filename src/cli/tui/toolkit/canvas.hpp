#pragma once
/// A grid of terminal cells that widgets draw into; the screen shows it.
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/toolkit/text.hpp"

namespace zarn::tui {

/// A rectangle in cells.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  Rect intersect(const Rect& o) const;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

/// One cell: a character cluster and its style. A wide character takes its
/// cell and the next one, which holds an empty cluster of width 0.
struct Cell {
  std::string ch = " ";
  Style style;
  int width = 1;
  bool operator==(const Cell&) const = default;
};

/// The cell grid with a clip rectangle; nothing is drawn outside the clip.
class Canvas {
 public:
  Canvas(int width = 0, int height = 0);
  void resize(int width, int height);
  int width() const { return w_; }
  int height() const { return h_; }
  const Cell& at(int x, int y) const { return cells_[size_t(y) * w_ + x]; }

  /// The clip in force; set_clip intersects with the whole grid.
  Rect clip() const { return clip_; }
  void set_clip(const Rect& r);

  /// Every cell of r (within the clip) blank in the style.
  void fill(const Rect& r, const Style& style);
  /// Lays `style` over the cells of r: colours and attributes, characters kept.
  void tint(const Rect& r, const Style& style);
  /// One cluster at (x, y); a wide one cut by the clip leaves a blank.
  void put(int x, int y, std::string_view cluster, int width, const Style& style);
  /// One line of text from (x, y), at most max_w cells, each span's style laid
  /// over the cell's own background and `base`. Returns the cells used.
  int text(int x, int y, const Text& line, int max_w, const Style& base = {});
  /// Plain text in one style (for borders and marks).
  int text(int x, int y, std::string_view s, int max_w, const Style& style);

  /// Where the terminal cursor goes, when shown.
  int cursor_x = 0, cursor_y = 0;
  bool cursor_visible = false;

  /// A row's characters, trailing blanks removed.
  std::string row(int y) const;
  /// Every row, joined by line feeds, trailing blank rows kept so the size shows.
  std::string snapshot() const;

 private:
  int w_ = 0, h_ = 0;
  Rect clip_;
  std::vector<Cell> cells_;
  Cell& cell(int x, int y) { return cells_[size_t(y) * w_ + x]; }
};

}  // namespace zarn::tui
