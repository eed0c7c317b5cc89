/*
 * Keeps a tree of boxes and takes it from style rules to screen cells. arrange cuts an outer
 * rectangle down to region_ and content_ and hands the content to layout_children, which measures
 * the children and arranges them in turn. paint and hit then walk the tree using those stored
 * rectangles, so they depend on an earlier arrange. Looks and heights are cached in the widgets;
 * refresh drops the heights up to the root and asks the app for a redraw. Horizontal and Scroll
 * replace the base's stacking with a row and with a movable window.
 */
#include "cli/tui/toolkit/widget.hpp"

#include <algorithm>

#include "cli/tui/toolkit/app.hpp"

namespace zarn::tui {
namespace {

const Look& _default_look() {
  static const Look l;
  return l;
}

// A limit that resolves below zero does not apply. The minimum is applied last and so beats a
// smaller maximum: 50 with a maximum of 30 and a minimum of 40 gives 40.
int _clamp_size(int v, const Look& l, bool width, int whole) {
  const Size& lo = width ? l.min_width : l.min_height;
  const Size& hi = width ? l.max_width : l.max_height;
  int a = lo.resolve(whole), b = hi.resolve(whole);
  if (b >= 0) v = std::min(v, b);
  if (a >= 0) v = std::max(v, a);
  return v;
}

void _set_app(Widget& w, App* app);

}  // namespace

// The app pointer is copied down the tree on mount, so a look-up is one load.
struct WidgetAccess {
  // Drops the cached look and height along with the old app, because both were worked out from
  // that app's style sheet.
  static void set_app(Widget& w, App* app) {
    w.app_ = app;
    w.look_gen_ = 0;
    w.cache_w_ = -1;
    for (auto& c : w.children_) set_app(*c, app);
  }
};

namespace {
void _set_app(Widget& w, App* app) { WidgetAccess::set_app(w, app); }
}  // namespace

void adopt(Widget& root, App* app) { WidgetAccess::set_app(root, app); }

Widget::Widget(std::string_view id_, std::vector<std::string> classes)
    : id(id_), classes_(std::move(classes)) {}

Widget::~Widget() = default;

bool Widget::has_class(std::string_view name) const {
  return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

void Widget::set_class(std::string_view name, bool on) {
  // Without a real change the sheet is left alone, since touching it makes looks stale across the
  // whole app.
  if (has_class(name) == on) return;
  if (on)
    classes_.emplace_back(name);
  else
    classes_.erase(std::find(classes_.begin(), classes_.end(), name));
  // Rules may name the class on any ancestor: every look is looked up again.
  if (app_) {
    app_->styles().touch();
    app_->request_redraw();
  }
  look_gen_ = 0;
}

// An index at or past the end appends. The child gets its parent and app before it enters the
// list, and the reference is taken before the pointer is moved away.
Widget& Widget::mount(std::unique_ptr<Widget> child, size_t at) {
  child->parent_ = this;
  _set_app(*child, app_);
  Widget& ref = *child;
  if (at >= children_.size())
    children_.push_back(std::move(child));
  else
    children_.insert(children_.begin() + long(at), std::move(child));
  refresh();
  return ref;
}

// Looks at direct children only and returns null for anything else. The app forgets the child
// while it still has its parent and app pointer; only afterwards are those links cut.
std::unique_ptr<Widget> Widget::unmount(Widget* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return nullptr;
  if (app_) app_->forget(*child);
  std::unique_ptr<Widget> out = std::move(*it);
  children_.erase(it);
  out->parent_ = nullptr;
  _set_app(*out, nullptr);
  refresh();
  return out;
}

void Widget::remove(Widget* child) {
  App* a = app_;
  std::unique_ptr<Widget> gone = unmount(child);
  // Without an app there is nobody to hand the child to, so it is destroyed when this returns.
  if (gone && a) a->retire(std::move(gone));
}

void Widget::clear() {
  if (app_) {
    for (auto& c : children_) {
      app_->forget(*c);
      c->parent_ = nullptr;
      _set_app(*c, nullptr);
      // Ownership moves to the app and leaves an empty pointer in the list, which is emptied right
      // after the loop.
      app_->retire(std::move(c));
    }
  }
  children_.clear();
  refresh();
}

// Depth first, a widget before its children, so with duplicate ids the first in tree order wins.
Widget* Widget::find(std::string_view want) {
  if (id == want) return this;
  for (auto& c : children_)
    if (Widget* w = c->find(want)) return w;
  return nullptr;
}

App* Widget::app() const { return app_; }

void Widget::set_disabled(bool on) {
  if (disabled_ == on) return;
  disabled_ = on;
  if (on && focused_ && app_) app_->forget(*this);
  refresh();
}

void Widget::invalidate_measure() {
  // Goes up to the root because a parent's height may be the sum of its children's: one stale
  // ancestor would hide the change.
  for (Widget* w = this; w; w = w->parent_) w->cache_w_ = -1;
}

void Widget::refresh() {
  invalidate_measure();
  if (app_) app_->request_redraw();
}

// Resolves again only when the sheet's generation or the focus differs from what the cached look
// was made with. The reference points into this widget, so a later call can change what it shows.
const Look& Widget::look() const {
  if (!app_) return _default_look();
  uint64_t gen = app_->styles().generation();
  if (look_gen_ != gen || look_focus_ != focused_) {
    look_ = app_->styles().resolve(*this, focused_);
    look_gen_ = gen;
    look_focus_ = focused_;
  }
  return look_;
}

// The cache holds one height, valid for one box width and one sheet generation. A height in cells
// already includes the frame; otherwise the frame is added to the content. With a border and one
// cell of padding on both sides, a box 20 wide measures its content at 16.
int Widget::box_height(int bw) {
  const Look& l = look();
  if (!l.display) return 0;
  uint64_t gen = app_ ? app_->styles().generation() : 0;
  if (cache_w_ == bw && cache_gen_ == gen) return cache_h_;
  Edges b = l.border_edges();
  int frame_w = l.padding.left + l.padding.right + b.left + b.right;
  int frame_h = l.padding.top + l.padding.bottom + b.top + b.bottom;
  int h;
  if (l.height.kind == Size::CELLS)
    h = l.height.value;
  else
    h = content_height(std::max(0, bw - frame_w)) + frame_h;
  // The parent's height is not known here, so a very large whole is passed for resolving the
  // limits.
  h = std::max(0, _clamp_size(h, l, false, 1 << 20));
  cache_w_ = bw;
  cache_h_ = h;
  cache_gen_ = gen;
  return h;
}

// A width in cells is returned as it stands; other kinds are measured from the content, then
// limited.
int Widget::box_width() {
  const Look& l = look();
  if (!l.display) return 0;
  if (l.width.kind == Size::CELLS) return l.width.value;
  Edges b = l.border_edges();
  return _clamp_size(content_width() + l.padding.left + l.padding.right + b.left + b.right, l, true,
                     1 << 20);
}

namespace {

// The box width of a child in a parent whose content is `inner_w` wide.
int _child_width(Widget& c, int inner_w) {
  const Look& l = c.look();
  int room = std::max(0, inner_w - l.margin.left - l.margin.right);
  int w;
  switch (l.width.kind) {
    case Size::CELLS:
      w = l.width.value;
      break;
    case Size::PERCENT:
      w = inner_w * l.width.value / 100;
      break;
    case Size::CONTENT:
      w = c.box_width();
      break;
    default:
      w = room;
  }
  return std::clamp(_clamp_size(w, l, true, inner_w), 0, room);
}

}  // namespace

int Widget::content_width() {
  int best = 0;
  for (auto& c : children_) {
    const Look& l = c->look();
    if (!l.display) continue;
    best = std::max(best, c->box_width() + l.margin.left + l.margin.right);
  }
  return best;
}

// The sum of the children's boxes and margins. There is no height to share out yet, so a filling
// child counts with the height of its content.
int Widget::content_height(int width) {
  int sum = 0;
  for (auto& c : children_) {
    const Look& l = c->look();
    if (!l.display) continue;
    int h = l.height.kind == Size::CELLS ? l.height.value : c->box_height(_child_width(*c, width));
    sum += h + l.margin.top + l.margin.bottom;
  }
  return sum;
}

// Works in three passes: fixed heights first, then the rest shared among filling children by
// weight, then placement from the top. When unbounded there is no rest to share, so filling
// children are measured by content instead.
void Widget::stack_vertically(const Rect& inner, bool unbounded) {
  size_t n = children_.size();
  std::vector<int> hs(n, 0), ws(n, 0);
  int used = 0, fills = 0;
  for (size_t i = 0; i < n; ++i) {
    Widget& c = *children_[i];
    const Look& l = c.look();
    if (!l.display) continue;
    ws[i] = _child_width(c, inner.w);
    used += l.margin.top + l.margin.bottom;
    if (l.height.kind == Size::FILL && !unbounded) {
      fills += std::max(1, l.height.value);
      // Marks the height as still open for the second pass.
      hs[i] = -1;
      continue;
    }
    int h = l.height.kind == Size::CELLS     ? l.height.value
            : l.height.kind == Size::PERCENT ? inner.h * l.height.value / 100
                                             : c.box_height(ws[i]);
    hs[i] = _clamp_size(h, l, false, inner.h);
    used += hs[i];
  }
  int left = std::max(0, inner.h - used);
  for (size_t i = 0; i < n && fills; ++i) {
    if (hs[i] != -1) continue;
    const Look& l = children_[i]->look();
    // Both the rest and the remaining weight shrink with each share, so rounding leaves no row
    // over. Ten rows among three children of weight 1 give 10/3 = 3, 7/2 = 3 and 4/1 = 4.
    int share = left * std::max(1, l.height.value) / fills;
    hs[i] = _clamp_size(share, l, false, inner.h);
    left -= share;
    fills -= std::max(1, l.height.value);
  }
  int y = inner.y;
  for (size_t i = 0; i < n; ++i) {
    Widget& c = *children_[i];
    const Look& l = c.look();
    if (!l.display) {
      c.shown_ = false;
      continue;
    }
    int oh = hs[i] + l.margin.top + l.margin.bottom;
    int ow = ws[i] + l.margin.left + l.margin.right;
    // Children starting below the content area are still placed, but marked as not shown.
    bool vis = unbounded || y < inner.y + inner.h;
    c.arrange({inner.x, y, ow, oh}, vis && shown_);
    y += oh;
  }
}

void Widget::layout_children(const Rect& inner) { stack_vertically(inner, unbounded_); }

// Margins come off first to give the region, then border and padding to give the content. An outer
// box of 20 by 5 with margin 1, a full border and no padding leaves a region of 18 by 3 and a
// content of 16 by 1. Sizes stop at zero when the frame is larger than the box.
void Widget::arrange(const Rect& outer, bool shown) {
  const Look& l = look();
  shown_ = shown && l.display;
  region_ = {outer.x + l.margin.left, outer.y + l.margin.top,
             std::max(0, outer.w - l.margin.left - l.margin.right),
             std::max(0, outer.h - l.margin.top - l.margin.bottom)};
  Edges b = l.border_edges();
  content_ = {region_.x + b.left + l.padding.left, region_.y + b.top + l.padding.top,
              std::max(0, region_.w - b.left - b.right - l.padding.left - l.padding.right),
              std::max(0, region_.h - b.top - b.bottom - l.padding.top - l.padding.bottom)};
  // Flagging the direct children is enough for paint and hit, as neither goes below a widget that
  // is not shown.
  if (!shown_) {
    for (auto& c : children_) c->shown_ = false;
    return;
  }
  layout_children(content_);
}

void Widget::paint_children(Canvas& canvas, const Rect& clip, const Style& style) {
  for (auto& c : children_) c->paint(canvas, clip, style);
}

// Draws from back to front: background, border, own content, children. Unset colours come from the
// parent's style and attributes add up on the way down.
void Widget::paint(Canvas& canvas, const Rect& clip, const Style& base) {
  if (!shown_ || region_.empty()) return;
  Rect vis = region_.intersect(clip);
  if (vis.empty()) return;
  const Look& l = look();
  Style st = base;
  if (l.style.fg.set) st.fg = l.style.fg;
  if (l.style.bg.set) st.bg = l.style.bg;
  st.attrs = uint8_t(base.attrs | l.style.attrs);
  canvas.set_clip(vis);
  // The fill carries no attributes, so an underline or reverse meant for text does not spread over
  // blank cells.
  if (l.style.bg.set) canvas.fill(region_, Style{st.fg, st.bg, 0});
  if (l.border != BorderKind::NONE) {
    Style bs{l.border_colour.set ? l.border_colour : st.fg, {}, 0};
    bool round = l.border == BorderKind::ROUND;
    uint8_t s = l.border_sides;
    int x0 = region_.x, y0 = region_.y, x1 = region_.x + region_.w - 1,
        y1 = region_.y + region_.h - 1;
    for (int x = x0; x <= x1; ++x) {
      if (s & TOP) canvas.put(x, y0, "─", 1, bs);
      if (s & BOTTOM) canvas.put(x, y1, "─", 1, bs);
    }
    for (int y = y0; y <= y1; ++y) {
      if (s & LEFT) canvas.put(x0, y, "│", 1, bs);
      if (s & RIGHT) canvas.put(x1, y, "│", 1, bs);
    }
    // Corners come after the lines because they overwrite the line ends. A corner is drawn only
    // where both of its sides are on.
    if ((s & TOP) && (s & LEFT)) canvas.put(x0, y0, round ? "╭" : "┌", 1, bs);
    if ((s & TOP) && (s & RIGHT)) canvas.put(x1, y0, round ? "╮" : "┐", 1, bs);
    if ((s & BOTTOM) && (s & LEFT)) canvas.put(x0, y1, round ? "╰" : "└", 1, bs);
    if ((s & BOTTOM) && (s & RIGHT)) canvas.put(x1, y1, round ? "╯" : "┘", 1, bs);
  }
  Rect inner = content_.intersect(vis);
  if (!inner.empty()) {
    // The narrower clip keeps content and children off the border and padding, even where a
    // child's region sticks out.
    canvas.set_clip(inner);
    render(canvas, content_, st);
    paint_children(canvas, inner, st);
  }
  // Gives the caller its own clip back.
  canvas.set_clip(clip);
}

// Searches children from last to first, the reverse of painting, so where boxes overlap the one
// drawn on top gets the hit.
Widget* Widget::hit(int x, int y) {
  if (!shown_ || !region_.contains(x, y)) return nullptr;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it)
    if (Widget* w = (*it)->hit(x, y)) return w;
  return this;
}

// ---- Horizontal

std::vector<int> Horizontal::widths(int inner_w) {
  const auto& kids = children();
  std::vector<int> ws(kids.size(), 0);
  int used = 0, fills = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    Widget& c = *kids[i];
    const Look& l = c.look();
    if (!l.display) continue;
    used += l.margin.left + l.margin.right;
    switch (l.width.kind) {
      case Size::FILL:
        fills += std::max(1, l.width.value);
        ws[i] = -1;
        // Continues the loop over the children, not just the switch, so the open mark is neither
        // limited nor added to the used width.
        continue;
      case Size::CELLS:
        ws[i] = l.width.value;
        break;
      case Size::PERCENT:
        ws[i] = inner_w * l.width.value / 100;
        break;
      default:
        ws[i] = c.box_width();
    }
    ws[i] = std::max(0, _clamp_size(ws[i], l, true, inner_w));
    used += ws[i];
  }
  int left = std::max(0, inner_w - used);
  for (size_t i = 0; i < kids.size() && fills; ++i) {
    if (ws[i] != -1) continue;
    const Look& l = kids[i]->look();
    int share = left * std::max(1, l.width.value) / fills;
    ws[i] = std::max(0, _clamp_size(share, l, true, inner_w));
    left -= share;
    fills -= std::max(1, l.width.value);
  }
  for (auto& w : ws) w = std::max(0, w);
  return ws;
}

int Horizontal::content_width() {
  int sum = 0;
  for (auto& c : children()) {
    const Look& l = c->look();
    if (!l.display) continue;
    sum += c->box_width() + l.margin.left + l.margin.right;
  }
  return sum;
}

int Horizontal::content_height(int width) {
  // Widths have to be settled first, since the height of wrapped text depends on them.
  std::vector<int> ws = widths(width);
  int best = 0;
  const auto& kids = children();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Look& l = kids[i]->look();
    if (!l.display) continue;
    int h = l.height.kind == Size::CELLS ? l.height.value : kids[i]->box_height(ws[i]);
    best = std::max(best, h + l.margin.top + l.margin.bottom);
  }
  return best;
}

void Horizontal::layout_children(const Rect& inner) {
  std::vector<int> ws = widths(inner.w);
  int x = inner.x;
  const auto& kids = children();
  for (size_t i = 0; i < kids.size(); ++i) {
    Widget& c = *kids[i];
    const Look& l = c.look();
    if (!l.display) {
      c.arrange({x, inner.y, 0, 0}, false);
      continue;
    }
    int room = std::max(0, inner.h - l.margin.top - l.margin.bottom);
    int h = l.height.kind == Size::CELLS     ? l.height.value
            : l.height.kind == Size::PERCENT ? inner.h * l.height.value / 100
            : l.height.kind == Size::FILL    ? room
                                             : c.box_height(ws[i]);
    // Cut to the room between the margins even if the minimum height asks for more.
    h = std::min(_clamp_size(h, l, false, inner.h), room);
    int ow = ws[i] + l.margin.left + l.margin.right;
    c.arrange({x, inner.y, ow, h + l.margin.top + l.margin.bottom}, shown());
    x += ow;
  }
}

// ---- Scroll

void Scroll::layout_children(const Rect& inner) {
  const auto& kids = children();
  view_h_ = inner.h;
  tops_.assign(kids.size(), 0);
  std::vector<int> hs(kids.size(), 0), ws(kids.size(), 0);
  int total = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    Widget& c = *kids[i];
    const Look& l = c.look();
    // Recorded for hidden children too, so tops_ keeps the same indexes as the children.
    tops_[i] = total;
    if (!l.display) continue;
    ws[i] = _child_width(c, inner.w);
    hs[i] = l.height.kind == Size::CELLS ? l.height.value : c.box_height(ws[i]);
    total += l.margin.top + hs[i] + l.margin.bottom;
  }
  total_ = total;
  int max_off = std::max(0, total - view_h_);
  // The pin to the end comes before the clamp, which also pulls the offset back when content has
  // shrunk.
  if (follow_) offset_ = max_off;
  offset_ = std::clamp(offset_, 0, max_off);
  for (size_t i = 0; i < kids.size(); ++i) {
    Widget& c = *kids[i];
    const Look& l = c.look();
    int oh = l.margin.top + hs[i] + l.margin.bottom;
    int y = inner.y + tops_[i] - offset_;
    // One visible row is enough: at offset 20, a child with top 18 and height 5 starts two rows
    // above the window and still shows three.
    bool vis = l.display && y < inner.y + inner.h && y + oh > inner.y;
    if (vis)
      c.arrange({inner.x, y, ws[i] + l.margin.left + l.margin.right, oh}, true);
    else
      c.arrange({inner.x, y, 0, 0}, false);
  }
}

void Scroll::paint_children(Canvas& canvas, const Rect& clip, const Style& style) {
  for (auto& c : children())
    if (c->shown()) c->paint(canvas, clip, style);
}

// Works with the sizes of the last layout. Reaching the end turns following on and leaving it
// turns it off; content that fits the window counts as being at its end. Before a layout has found
// any content, the zero total keeps following off.
void Scroll::scroll_to(int y) {
  int max_off = std::max(0, total_ - view_h_);
  offset_ = std::clamp(y, 0, max_off);
  follow_ = offset_ >= max_off && total_ > 0;
  refresh();
}

void Scroll::scroll_end() {
  // Only the flag is set, as the true end is known once the next layout has measured the content.
  follow_ = true;
  refresh();
}

bool Scroll::on_wheel(int lines) {
  scroll_to(offset_ + lines);
  return true;
}

bool Scroll::on_key(const Key& key) {
  std::string s = key.spec();
  // One row less than the window, so a line of context stays; at least 1 when the window has no
  // height yet.
  int page = std::max(1, view_h_ - 1);
  if (s == "up")
    scroll_to(offset_ - 1);
  else if (s == "down")
    scroll_to(offset_ + 1);
  else if (s == "pageup")
    scroll_to(offset_ - page);
  else if (s == "pagedown")
    scroll_to(offset_ + page);
  else if (s == "home")
    scroll_home();
  else if (s == "end")
    scroll_end();
  else
    return false;
  return true;
}

void Scroll::reveal(Widget& d) {
  // Climbs to the direct child that holds the target, because tops_ knows only direct children.
  const Widget* top = &d;
  while (top->parent() && top->parent() != this) top = top->parent();
  const auto& kids = children();
  // The second bound covers children mounted since the last layout, which have no recorded top.
  for (size_t i = 0; i < kids.size() && i < tops_.size(); ++i) {
    if (kids[i].get() != top) continue;
    int h = kids[i]->region().h;
    if (tops_[i] < offset_)
      scroll_to(tops_[i]);
    else if (tops_[i] + h > offset_ + view_h_)
      scroll_to(tops_[i] + h - view_h_);
    return;
  }
}

}  // namespace zarn::tui
