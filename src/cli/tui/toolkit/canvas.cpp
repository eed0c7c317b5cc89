/*
 * Stores the frame as a flat array of cells, row by row, and keeps every write inside the clip.
 * Both text() overloads split their input into clusters and hand them to put(), which maintains
 * the rule that a wide character's cell is followed by an empty one of width 0. fill() and tint()
 * work directly on cells, and row() and snapshot() read the characters back as strings.
 */
#include "cli/tui/toolkit/canvas.hpp"

#include <algorithm>

namespace zarn::tui {

// Rectangles that do not meet give a size of 0, never a negative one: columns 0-4 and 8-9 give x0
// = 8, x1 = 5 and so w = 0.
Rect Rect::intersect(const Rect& o) const {
  int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

Canvas::Canvas(int width, int height) { resize(width, height); }

void Canvas::resize(int width, int height) {
  w_ = std::max(0, width);
  h_ = std::max(0, height);
  // Drops the old contents and, with the next line, any narrower clip.
  cells_.assign(size_t(w_) * h_, Cell{});
  clip_ = {0, 0, w_, h_};
}

void Canvas::set_clip(const Rect& r) { clip_ = r.intersect({0, 0, w_, h_}); }

void Canvas::fill(const Rect& r, const Style& style) {
  Rect a = r.intersect(clip_);
  for (int y = a.y; y < a.y + a.h; ++y)
    for (int x = a.x; x < a.x + a.w; ++x) {
      Cell& c = cell(x, y);
      c.ch.assign(1, ' ');
      c.width = 1;
      c.style = style;
    }
}

void Canvas::tint(const Rect& r, const Style& style) {
  Rect a = r.intersect(clip_);
  for (int y = a.y; y < a.y + a.h; ++y)
    for (int x = a.x; x < a.x + a.w; ++x) {
      Cell& c = cell(x, y);
      c.style = c.style.over(style);
    }
}

void Canvas::put(int x, int y, std::string_view cluster, int width, const Style& style) {
  if (y < clip_.y || y >= clip_.y + clip_.h || x < clip_.x || x >= clip_.x + clip_.w) return;
  // A cell whose wide neighbour is overwritten by half is blanked, so no half
  // character is left for the terminal to misplace.
  auto unhook = [&](int cx) {
    Cell& c = cell(cx, y);
    if (c.width == 0 && cx > 0) {
      Cell& left = cell(cx - 1, y);
      left.ch.assign(1, ' ');
      left.width = 1;
    } else if (c.width == 2 && cx + 1 < w_) {
      Cell& right = cell(cx + 1, y);
      right.ch.assign(1, ' ');
      right.width = 1;
    }
  };
  Style st = style;
  // Colours left unset are taken from the cell, so text keeps the background already drawn there.
  if (!st.fg.set) st.fg = cell(x, y).style.fg;
  if (!st.bg.set) st.bg = cell(x, y).style.bg;
  if (width == 2 && x + 1 >= clip_.x + clip_.w) {
    unhook(x);
    Cell& c = cell(x, y);
    c.ch.assign(1, ' ');
    c.width = 1;
    c.style = st;
    return;
  }
  unhook(x);
  // The second half can cut another pair: writing at 4-5 over a wide character at 5-6 must blank
  // 6.
  if (width == 2) unhook(x + 1);
  Cell& c = cell(x, y);
  // Never hand the terminal a control character, whatever a caller passed.
  unsigned char b = cluster.empty() ? ' ' : static_cast<unsigned char>(cluster[0]);
  if (b < 0x20 || b == 0x7f)
    c.ch.assign(1, '?');
  else
    c.ch.assign(cluster);
  c.width = width;
  c.style = st;
  if (width == 2) {
    Cell& n = cell(x + 1, y);
    n.ch.clear();
    n.width = 0;
    n.style = st;
  }
}

int Canvas::text(int x, int y, const Text& line, int max_w, const Style& base) {
  int used = 0;
  for (const auto& sp : line.spans) {
    Style st = base.over(sp.style);
    for (size_t i = 0; i < sp.text.size();) {
      if (sp.text[i] == '\n') {
        ++i;
        continue;
      }
      Cluster c = next_cluster(sp.text, i);
      // Stops before a cluster that does not fit, so a wide one is not split at max_w. Clusters
      // that put() clips away still count as used.
      if (used + c.width > max_w) return used;
      put(x + used, y, c.bytes, c.width, st);
      used += c.width;
    }
  }
  return used;
}

int Canvas::text(int x, int y, std::string_view s, int max_w, const Style& style) {
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    Cluster c = next_cluster(s, i);
    if (used + c.width > max_w) break;
    put(x + used, y, c.bytes, c.width, style);
    used += c.width;
  }
  return used;
}

std::string Canvas::row(int y) const {
  std::string out;
  // The second cell of a wide character adds nothing, so string positions are not column numbers.
  for (int x = 0; x < w_; ++x) out += at(x, y).ch;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Canvas::snapshot() const {
  std::string out;
  for (int y = 0; y < h_; ++y) {
    if (y) out += '\n';
    out += row(y);
  }
  return out;
}

}  // namespace zarn::tui
