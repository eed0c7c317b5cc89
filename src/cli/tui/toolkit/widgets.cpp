/*
 * Builds the concrete widgets on the box tree: wrapped text, a one-line editor, a button, a list,
 * a folding section and a row of key hints. Setters store new content and call refresh; the base
 * then asks content_width and content_height for sizes and calls render with the content area.
 * Input reaches on_key, on_click, on_paste or on_wheel, which change the state and run the
 * callbacks, if set. Positions kept for drawing, such as the first visible cell or row, are
 * settled in render, where the size is known, and reused by later clicks.
 */
#include "cli/tui/toolkit/widgets.hpp"

#include <algorithm>

#include "cli/tui/toolkit/app.hpp"

namespace zarn::tui {
namespace {

// Byte index of the character boundary before / after i.
size_t _prev(const std::string& s, size_t i) {
  // Walks from the start because clusters can only be read forwards. For "abc" and i = 2 it passes
  // 0 and 1 and returns 1; for i = 0 it returns 0.
  size_t j = 0, last = 0;
  while (j < i && j < s.size()) {
    last = j;
    next_cluster(s, j);
  }
  return last;
}

size_t _next(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  next_cluster(s, i);
  return i;
}

int _lines(const Text& t) {
  // Starts at one, so an empty text still takes a row and a trailing line feed opens another.
  int n = 1;
  for (const auto& sp : t.spans) n += int(std::count(sp.text.begin(), sp.text.end(), '\n'));
  return n;
}

// The lines of a text split at line feeds (no wrapping).
std::vector<Text> _split(const Text& t) {
  // Begins with one open line that spans keep adding to; only a line feed opens the next. A style
  // change in mid-line therefore does not split it, and the number of lines agrees with _lines.
  std::vector<Text> out(1);
  for (const auto& sp : t.spans) {
    size_t a = 0;
    while (true) {
      size_t b = sp.text.find('\n', a);
      std::string_view part =
          std::string_view(sp.text).substr(a, b == std::string::npos ? b : b - a);
      if (!part.empty()) out.back().spans.push_back({std::string(part), sp.style});
      if (b == std::string::npos) break;
      out.emplace_back();
      a = b + 1;
    }
  }
  return out;
}

}  // namespace

// ---- Static

Static::Static(Text text, std::string_view id, std::vector<std::string> classes)
    : Widget(id, std::move(classes)), text_(std::move(text)) {}

void Static::update(Text text) {
  text_ = std::move(text);
  // Matches no real width, so the next call to lines wraps the new text.
  lines_w_ = -1;
  refresh();
}

// Remembers the wrapping for one width, which measuring and drawing can share. The reference holds
// only until the text or the width changes.
const std::vector<Text>& Static::lines(int width) {
  if (lines_w_ != width) {
    lines_ = wrap(text_, width);
    lines_w_ = width;
  }
  return lines_;
}

int Static::content_width() { return text_.width(); }

int Static::content_height(int width) {
  if (text_.empty()) return 1;
  return int(lines(width).size());
}

void Static::render(Canvas& canvas, const Rect& inner, const Style& style) {
  const auto& ls = lines(inner.w);
  Rect clip = canvas.clip();
  int first = std::max(0, clip.y - inner.y);
  int last = std::min(int(ls.size()), clip.y + clip.h - inner.y);
  for (int i = first; i < last; ++i)
    canvas.text(inner.x, inner.y + i, ls[size_t(i)], inner.w, style);
}

// ---- Input

Input::Input(std::string placeholder, std::string_view id, std::vector<std::string> classes)
    : Widget(id, std::move(classes)), placeholder_(std::move(placeholder)) {
  set_focusable(true);
}

void Input::changed() {
  // The redraw is requested before the callback, so the callback can change the input again as its
  // last word.
  refresh();
  if (on_change) on_change(value_);
}

// Cleans the text, puts the cursor at the end and reports the change even if the value is the
// same. An on_change handler that calls this without a condition would recurse.
void Input::set_value(std::string value) {
  value_ = Text::plain(value).str();
  cursor_ = value_.size();
  changed();
}

// Takes a byte offset and moves it back to the start of the character it falls in. With a two-byte
// character at the front, position 1 becomes 0; positions past the end become the end.
void Input::set_cursor(size_t pos) {
  pos = std::min(pos, value_.size());
  size_t i = 0;
  while (i < pos) {
    size_t j = _next(value_, i);
    if (j > pos) break;
    i = j;
  }
  cursor_ = i;
  refresh();
}

void Input::set_placeholder(std::string text) {
  placeholder_ = std::move(text);
  refresh();
}

void Input::insert(std::string_view text) {
  std::string clean = Text::plain(text).str();
  value_.insert(cursor_, clean);
  // Advances by the cleaned length, which can be shorter than what was passed in.
  cursor_ += clean.size();
  changed();
}

bool Input::on_paste(std::string_view text) {
  if (disabled()) return false;
  std::string t(text);
  // A pasted CR LF or CR is one line end.
  std::string norm;
  // "a\r\nb\rc" becomes "a\nb\nc". The result goes in with a single insert, so a paste reports one
  // change however long it is.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      norm += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      norm += t[i];
    }
  }
  insert(norm);
  return true;
}

bool Input::on_key(const Key& key) {
  if (disabled()) return false;
  std::string s = key.spec();
  // Text carried by the key is tried before the names, so ordinary typing ends up in insert.
  if (!key.text.empty()) {
    insert(key.text);
  } else if (s == "space") {
    insert(" ");
  } else if (s == "backspace" || s == "ctrl+h") {
    // Nothing to delete, but the key counts as used and no change is reported; delete at the end
    // does the same.
    if (cursor_ == 0) return true;
    size_t p = _prev(value_, cursor_);
    value_.erase(p, cursor_ - p);
    cursor_ = p;
    changed();
  } else if (s == "delete" || s == "ctrl+d") {
    if (cursor_ >= value_.size()) return true;
    size_t n = _next(value_, cursor_);
    value_.erase(cursor_, n - cursor_);
    changed();
  } else if (s == "left") {
    set_cursor(_prev(value_, cursor_));
  } else if (s == "right") {
    set_cursor(_next(value_, cursor_));
  } else if (s == "home" || s == "ctrl+a") {
    set_cursor(0);
  } else if (s == "end" || s == "ctrl+e") {
    set_cursor(value_.size());
  } else if (s == "ctrl+u") {
    value_.erase(0, cursor_);
    cursor_ = 0;
    changed();
  } else if (s == "ctrl+w") {
    // Skips the spaces before the cursor, then the word before them: "foo bar  " becomes "foo ".
    // Stepping by bytes is enough, as a space byte does not occur inside a longer UTF-8 character.
    size_t p = cursor_;
    while (p > 0 && value_[p - 1] == ' ') --p;
    while (p > 0 && value_[p - 1] != ' ') --p;
    value_.erase(p, cursor_ - p);
    cursor_ = p;
    changed();
  } else if (s == "enter") {
    if (on_submit) on_submit(value_);
  } else if ((s == "up" || s == "down") && history) {
    std::optional<std::string> line = history(s == "up" ? -1 : 1);
    // With no line to offer, the key is left unused and can go on to an ancestor.
    if (!line) return false;
    value_ = Text::plain(*line).str();
    cursor_ = value_.size();
    changed();
  } else {
    return false;
  }
  return true;
}

bool Input::on_click(int x, int y) {
  // The character under the click, counted from the first cell in view.
  int want = view_ + x, col = 0;
  size_t i = 0;
  while (i < value_.size()) {
    size_t j = i;
    Cluster c = next_cluster(value_, j);
    // Stops before the character that covers the clicked cell, so a click on either half of a wide
    // one puts the cursor in front of it. A click past the text leaves the cursor at the end.
    if (col + c.width > want) break;
    col += c.width;
    i = j;
  }
  set_cursor(i);
  return true;
}

void Input::render(Canvas& canvas, const Rect& inner, const Style& style) {
  if (inner.w <= 0) return;
  if (value_.empty()) {
    if (!placeholder_.empty()) {
      // Outside an app there is no sheet to ask, and a default look stands in.
      Look ph = app() ? app()->styles().resolve_part(*this, "InputPlaceholder", {}) : Look{};
      canvas.text(inner.x, inner.y, Text::plain(placeholder_), inner.w, style.over(ph.style));
    }
    // An emptied input starts again from its first cell.
    view_ = 0;
    if (focused()) {
      canvas.cursor_x = inner.x;
      canvas.cursor_y = inner.y;
      canvas.cursor_visible = true;
    }
    return;
  }
  // Cells of each character, line ends shown as a mark.
  std::string shown;
  int cur_col = 0, col = 0;
  // Runs one step past the last byte so that a cursor at the end gets its column too.
  for (size_t i = 0; i <= value_.size();) {
    if (i == cursor_) cur_col = col;
    if (i == value_.size()) break;
    if (value_[i] == '\n') {
      // Takes one cell in place of the line feed, which keeps a multi-line value on a single row.
      shown += "↵";
      ++col;
      ++i;
      continue;
    }
    size_t j = i;
    Cluster c = next_cluster(value_, j);
    shown.append(c.bytes);
    col += c.width;
    i = j;
  }
  // Moves the view only as far as needed to keep the cursor inside. With a width of 10, a view at
  // 0 and the cursor in column 12, the view becomes 3 and the cursor lands in the last cell, 9.
  if (cur_col < view_) view_ = cur_col;
  if (cur_col >= view_ + inner.w) view_ = cur_col - inner.w + 1;
  // Skip the cells scrolled off to the left.
  int skip = 0;
  size_t start = 0;
  while (start < shown.size() && skip < view_) {
    size_t j = start;
    Cluster c = next_cluster(shown, j);
    skip += c.width;
    start = j;
  }
  canvas.text(inner.x, inner.y, std::string_view(shown).substr(start), inner.w, style);
  // The canvas has one cursor position, so only the focused input sets it.
  if (focused()) {
    canvas.cursor_x = inner.x + cur_col - view_;
    canvas.cursor_y = inner.y;
    canvas.cursor_visible = true;
  }
}

// ---- Button

Button::Button(std::string label, std::string_view id, std::string variant,
               std::vector<std::string> classes)
    : Widget(id, std::move(classes)), label_(Text::plain(label).str()) {
  set_focusable(true);
  // The variant becomes a class with a leading dash, which rules can match like any other.
  if (!variant.empty()) add_class("-" + variant);
}

void Button::set_label(std::string label) {
  label_ = Text::plain(label).str();
  refresh();
}

void Button::press() {
  // Keys and clicks both come through here, so one test covers them; on a disabled button they
  // still count as used.
  if (disabled()) return;
  if (on_press) on_press(*this);
}

int Button::content_width() { return text_width(label_); }

void Button::render(Canvas& canvas, const Rect& inner, const Style& style) {
  int w = text_width(label_);
  // Centres the label: 4 cells in 10 start at offset 3, and in a height of 3 it sits on row 1. A
  // label wider than the box starts at the left edge.
  int x = inner.x + std::max(0, (inner.w - w) / 2);
  canvas.text(x, inner.y + std::max(0, (inner.h - 1) / 2), label_, inner.w, style);
}

bool Button::on_key(const Key& key) {
  std::string s = key.spec();
  // A space may arrive as a named key or as typed text.
  if (s == "enter" || s == "space" || key.text == " ") {
    press();
    return true;
  }
  return false;
}

bool Button::on_click(int, int) {
  press();
  return true;
}

// ---- ListView

ListView::ListView(std::string_view id, std::vector<std::string> classes)
    : Widget(id, std::move(classes)) {
  set_focusable(true);
}

void ListView::set_items(std::vector<ListItem> items) {
  items_ = std::move(items);
  heights_w_ = -1;
  // Keeps the old position where it can; highlight brings it within the new list and onto a
  // selectable row.
  if (highlight_)
    highlight(*highlight_);
  else
    highlight(0);
  refresh();
}

void ListView::append(ListItem item) {
  items_.push_back(std::move(item));
  if (heights_w_ >= 0) heights_w_ = -1;
  // Without a highlight so far, the new item gets it if it can be chosen.
  if (!highlight_) highlight(items_.size() - 1);
  refresh();
}

void ListView::set_item(size_t index, ListItem item) {
  if (index >= items_.size()) return;
  items_[index] = std::move(item);
  heights_w_ = -1;
  refresh();
}

// Rows are not wrapped, so the width serves only as the key of the cache. The highlight's own
// class is left out of the look, so moving the highlight does not change any height.
const std::vector<int>& ListView::heights(int width) {
  if (heights_w_ == width && heights_.size() == items_.size()) return heights_;
  heights_.resize(items_.size());
  // Looks differ by classes only; a handful of distinct sets covers a long list.
  std::vector<std::pair<std::vector<std::string>, int>> pads;
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& cls = items_[i].classes;
    int pad = 0;
    auto it = std::find_if(pads.begin(), pads.end(), [&](const auto& p) { return p.first == cls; });
    if (it != pads.end()) {
      pad = it->second;
    } else {
      Look l = app() ? app()->styles().resolve_part(*this, "ListItem", cls) : Look{};
      pad = l.padding.top + l.padding.bottom;
      pads.emplace_back(cls, pad);
    }
    heights_[i] = _lines(items_[i].text) + pad;
  }
  heights_w_ = width;
  return heights_;
}

int ListView::content_width() {
  int best = 0;
  for (const auto& it : items_) best = std::max(best, it.text.width() + 2);
  return best;
}

int ListView::content_height(int width) {
  int sum = 0;
  for (int h : heights(width)) sum += h;
  return sum;
}

void ListView::highlight(size_t index) {
  // An empty list has no highlight, and on_highlight is not told.
  if (items_.empty()) {
    highlight_.reset();
    return;
  }
  index = std::min(index, items_.size() - 1);
  // The nearest row that can be chosen, looking down first, then up.
  std::optional<size_t> found;
  for (size_t i = index; i < items_.size() && !found; ++i)
    if (items_[i].selectable) found = i;
  // Counting down from index + 1 lets the unsigned index reach 0 without wrapping. If rows 1 and 2
  // cannot be chosen and row 0 can, asking for 1 in a list of three finds 0.
  for (size_t i = index + 1; i-- > 0 && !found;)
    if (items_[i].selectable) found = i;
  bool moved = found != highlight_;
  highlight_ = found;
  keep_in_view();
  refresh();
  // Runs last, when highlight and view are settled, and only if the index really changed.
  if (moved && highlight_ && on_highlight) on_highlight(*highlight_);
}

void ListView::keep_in_view() {
  // Until the list has been drawn its height is unknown: the next frame does it.
  reveal_ = true;
  if (!highlight_ || view_h_ <= 0 || heights_.size() != items_.size()) return;
  reveal_ = false;
  int h = int(*highlight_);
  // top_ counts items, not screen rows, so it can be compared with the highlight directly.
  if (h < top_) top_ = h;
  // Walk down until the highlighted row's bottom fits.
  while (top_ < h) {
    int rows = 0;
    // With items of 2 rows, a view of 5 and item 3 highlighted, the rows from item 0 come to 8,
    // from 1 to 6 and from 2 to 4, so top_ stops at 2. An item taller than the view ends up first.
    for (int i = top_; i <= h; ++i) rows += heights_[size_t(i)];
    if (rows <= view_h_) break;
    ++top_;
  }
}

void ListView::move(int delta) {
  if (items_.empty()) return;
  if (!highlight_) {
    highlight(0);
    return;
  }
  long i = long(*highlight_);
  long step = delta > 0 ? 1 : -1;
  long remaining = std::labs(delta);
  // The last selectable row passed. If the list ends before delta is used up, the highlight stays
  // there, so a page move near the end goes as far as it can.
  long last_ok = i;
  while (remaining > 0) {
    i += step;
    if (i < 0 || i >= long(items_.size())) break;
    // Only selectable rows use up the distance: with row 1 not selectable, a step of 1 from row 0
    // lands on row 2.
    if (items_[size_t(i)].selectable) {
      last_ok = i;
      --remaining;
    }
  }
  if (size_t(last_ok) != *highlight_) {
    highlight_ = size_t(last_ok);
    keep_in_view();
    refresh();
    if (on_highlight) on_highlight(*highlight_);
  }
}

void ListView::select() {
  if (highlight_ && *highlight_ < items_.size() && on_select) {
    size_t i = *highlight_;
    ListItem item = items_[i];  // the callback may replace the list
    on_select(i, item);
  }
}

bool ListView::on_key(const Key& key) {
  std::string s = key.spec();
  int page = std::max(1, view_h_ - 1);
  if (s == "up")
    move(-1);
  else if (s == "down")
    move(1);
  else if (s == "pageup")
    move(-page);
  else if (s == "pagedown")
    move(page);
  else if (s == "home")
    highlight(0);
  else if (s == "end") {
    if (!items_.empty()) {
      // The last row that can be chosen.
      for (size_t i = items_.size(); i-- > 0;)
        if (items_[i].selectable) {
          highlight(i);
          break;
        }
    }
  } else if (s == "enter")
    select();
  else
    return false;
  return true;
}

// Expects y counted from the top of the content and adds up heights from the first visible item.
// With top_ at 2 and heights 1 and 3, y = 2 falls in item 3. Below the last item the result is -1.
int ListView::item_at(int y) const {
  int row = 0;
  for (size_t i = size_t(std::max(0, top_)); i < items_.size() && i < heights_.size(); ++i) {
    if (y < row + heights_[i]) return int(i);
    row += heights_[i];
  }
  return -1;
}

bool ListView::on_click(int, int y) {
  int i = item_at(y);
  // Clicks on empty space or on rows that cannot be chosen are used up without effect.
  if (i < 0 || !items_[size_t(i)].selectable) return true;
  highlight(size_t(i));
  select();
  return true;
}

bool ListView::on_wheel(int lines) {
  int n = int(items_.size());
  // Scrolls by items and leaves the highlight where it is, even if that goes out of view; render
  // corrects a position too near the end.
  top_ = std::clamp(top_ + lines, 0, std::max(0, n - 1));
  refresh();
  return true;
}

void ListView::render(Canvas& canvas, const Rect& inner, const Style& style) {
  const auto& hs = heights(inner.w);
  // Has to be known before keep_in_view, which puts its work off while the height is zero.
  view_h_ = inner.h;
  if (reveal_) keep_in_view();
  reveal_ = false;
  // Never leave empty rows below while rows above are hidden.
  while (top_ > 0) {
    // Moves top_ up while one more item still fits. Ten one-row items in a height of 4 with top_
    // at 9 end with top_ at 6.
    int rows = 0;
    for (size_t i = size_t(top_ - 1); i < hs.size(); ++i) rows += hs[i];
    if (rows > inner.h) break;
    --top_;
  }
  top_ = std::clamp(top_, 0, std::max(0, int(items_.size()) - 1));
  StyleSheet* sheet = app() ? &app()->styles() : nullptr;
  int y = inner.y;
  for (size_t i = size_t(top_); i < items_.size() && y < inner.y + inner.h; ++i) {
    const ListItem& it = items_[i];
    bool hl = highlight_ && *highlight_ == i;
    Look l;
    if (sheet) {
      if (hl) {
        // A copy, so the highlight's class does not stay on the item.
        std::vector<std::string> cls = it.classes;
        cls.push_back("-highlight");
        l = sheet->resolve_part(*this, "ListItem", cls);
      } else {
        l = sheet->resolve_part(*this, "ListItem", it.classes);
      }
    }
    Style st = style.over(l.style);
    if (!l.style.bg.set) st.bg = style.bg;
    Rect row{inner.x, y, inner.w, hs[i]};
    // Covers the full row including its padding, not just the text.
    if (l.style.bg.set) canvas.fill(row, Style{st.fg, st.bg, 0});
    int ty = y + l.padding.top;
    for (const Text& line : _split(it.text)) {
      if (ty >= inner.y + inner.h) break;
      canvas.text(inner.x + l.padding.left, ty, line, inner.w - l.padding.left - l.padding.right,
                  st);
      ++ty;
    }
    y += hs[i];
  }
}

// ---- Collapsible

Collapsible::Collapsible(Text title, std::unique_ptr<Widget> body, std::string_view id,
                         std::vector<std::string> classes)
    : Widget(id, std::move(classes)), title_(std::move(title)) {
  set_focusable(true);
  // A section without a body is allowed and shows just its title.
  if (body) mount(std::move(body));
}

void Collapsible::set_expanded(bool on) {
  if (expanded_ == on) return;
  expanded_ = on;
  refresh();
}

// Only the title and its two-cell marker count; the body does not widen the box.
int Collapsible::content_width() { return title_.width() + 2; }

int Collapsible::content_height(int width) {
  // One row for the title. The open body is measured at the same width as in layout_children, so
  // the height asked for is the height used.
  int h = 1;
  if (expanded_ && !children().empty()) {
    Widget& b = *children()[0];
    const Look& l = b.look();
    h += b.box_height(std::max(0, width - l.margin.left - l.margin.right)) + l.margin.top +
         l.margin.bottom;
  }
  return h;
}

void Collapsible::layout_children(const Rect& inner) {
  if (children().empty()) return;
  Widget& b = *children()[0];
  if (!expanded_) {
    // The folded body gets an empty, hidden box, so it is neither painted nor hit.
    b.arrange({inner.x, inner.y + 1, 0, 0}, false);
    return;
  }
  const Look& l = b.look();
  int bw = std::max(0, inner.w - l.margin.left - l.margin.right);
  int h = b.box_height(bw) + l.margin.top + l.margin.bottom;
  // Starts below the title row. The margins are part of this rectangle and are taken off by
  // arrange.
  b.arrange({inner.x, inner.y + 1, inner.w, h}, shown());
}

void Collapsible::render(Canvas& canvas, const Rect& inner, const Style& style) {
  Look l = app() ? app()->styles().resolve_part(*this, "CollapsibleTitle", {}) : Look{};
  Style st = style.over(l.style);
  // The title begins after the cells the marker took.
  int x = inner.x + canvas.text(inner.x, inner.y, expanded_ ? "▾ " : "▸ ", inner.w, st);
  canvas.text(x, inner.y, title_, inner.w - (x - inner.x), st);
}

bool Collapsible::on_key(const Key& key) {
  std::string s = key.spec();
  if (s == "enter" || s == "space" || key.text == " ") {
    toggle();
    return true;
  }
  return false;
}

bool Collapsible::on_click(int, int y) {
  // Only the title row folds; clicks further down are used without effect.
  if (y == 0) toggle();
  return true;
}

// ---- Footer

Footer::Footer(std::string_view id) : Widget(id) {}

void Footer::set_keys(std::vector<FooterKey> keys) {
  keys_ = std::move(keys);
  refresh();
}

std::string Footer::key_label(std::string_view spec) {
  std::string s(spec);
  // The length limits this to a single character after the prefix: "ctrl+s" becomes "^S", while
  // "ctrl+enter" stays as it is. The cast matters because toupper is undefined for negative char
  // values.
  if (s.rfind("ctrl+", 0) == 0 && s.size() == 6)
    return std::string("^") + char(std::toupper(static_cast<unsigned char>(s[5])));
  // At most three characters, so "f5" and "f12" get a capital and longer names starting with f do
  // not.
  if (!s.empty() && s[0] == 'f' && s.size() <= 3) {
    s[0] = 'F';
    return s;
  }
  return s;
}

void Footer::render(Canvas& canvas, const Rect& inner, const Style& style) {
  Look k = app() ? app()->styles().resolve_part(*this, "FooterKey", {}) : Look{};
  int x = inner.x + 1;
  int end = inner.x + inner.w;
  for (const auto& fk : keys_) {
    std::string key = key_label(fk.key);
    int need = text_width(key) + 1 + text_width(fk.label) + 2;
    // Draws whole entries only and stops at the first that does not fit, so earlier keys take
    // precedence. "^S" with "Save" needs 2 + 1 + 4 and a gap of 2, so 9 cells.
    if (x + need > end) break;
    x += canvas.text(x, inner.y, key, end - x, style.over(k.style));
    x += canvas.text(x, inner.y, " " + fk.label, end - x, style);
    x += 2;
  }
}

}  // namespace zarn::tui
