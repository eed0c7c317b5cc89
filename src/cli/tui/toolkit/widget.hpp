#pragma once
/// Widgets: a tree of boxes laid out by the style sheet, drawn into a canvas.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/toolkit/canvas.hpp"
#include "cli/tui/toolkit/event.hpp"
#include "cli/tui/toolkit/style.hpp"

namespace zarn::tui {

class App;

/// A box in the tree: margin, border, padding and content, styled by the
/// sheet through its type, id and classes. The base lays children out top
/// to bottom; subclasses draw content of their own and handle input.
class Widget {
 public:
  explicit Widget(std::string_view id = {}, std::vector<std::string> classes = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  /// The type name rules match ("Static", "Button", ...).
  virtual const char* type() const { return "Widget"; }

  std::string id;
  const std::vector<std::string>& classes() const { return classes_; }
  bool has_class(std::string_view name) const;
  /// Adds or removes a class; the sheet's looks are looked up again.
  void set_class(std::string_view name, bool on);
  void add_class(std::string_view name) { set_class(name, true); }
  void remove_class(std::string_view name) { set_class(name, false); }

  Widget* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  /// Adds a child at the end (or before index `at`) and returns it.
  Widget& mount(std::unique_ptr<Widget> child, size_t at = SIZE_MAX);
  template <class W, class... A>
  W& add(A&&... args) {
    return static_cast<W&>(mount(std::make_unique<W>(std::forward<A>(args)...)));
  }
  /// Removes a child (the focus moves away from it first); returns it.
  std::unique_ptr<Widget> unmount(Widget* child);
  /// Removes a child for good. In an app it lives on until the current event and
  /// round are over, so a handler may remove the widget it runs in.
  void remove(Widget* child);
  /// Removes every child (kept alive like remove()).
  void clear();
  /// The first widget at or below this one with the id.
  Widget* find(std::string_view id);
  template <class W>
  W* find_as(std::string_view id) {
    return dynamic_cast<W*>(find(id));
  }
  /// The app this widget is mounted in, or none.
  App* app() const;

  /// Whether the widget takes the focus (and keys); disabled ones do not.
  bool focusable() const { return focusable_ && !disabled_; }
  void set_focusable(bool on) { focusable_ = on; }
  bool disabled() const { return disabled_; }
  void set_disabled(bool on);
  bool focused() const { return focused_; }

  /// The content changed: measure again and redraw.
  void refresh();
  /// The resolved look (cached until the sheet, the classes or the focus change).
  const Look& look() const;
  /// The box (border included, margin excluded) as last laid out, in screen cells.
  const Rect& region() const { return region_; }
  /// The content area inside border and padding.
  const Rect& content() const { return content_; }
  /// Drawn in the last frame.
  bool shown() const { return shown_; }

  // Layout. Sizes are of the box: border and padding included, margin not.
  /// The box height for a box width (cached).
  int box_height(int box_width);
  /// The box width the content asks for when its width is "to content".
  int box_width();
  /// Places the box at `outer` (margin included) and lays the children out.
  void arrange(const Rect& outer, bool shown);
  /// Draws the box and its children within the clip; `base` is the inherited style.
  void paint(Canvas& canvas, const Rect& clip, const Style& base);

  /// The innermost shown widget at a screen cell.
  Widget* hit(int x, int y);

  // Hooks for subclasses.
  /// Width of the content when not constrained.
  virtual int content_width();
  /// Height of the content for a content width.
  virtual int content_height(int width);
  /// Places the children in the content area (default: top to bottom).
  virtual void layout_children(const Rect& inner);
  /// Draws the content (children are drawn after it by paint).
  virtual void render(Canvas& canvas, const Rect& inner, const Style& style) {}
  /// Draws the children; a scrolling box draws only what shows.
  virtual void paint_children(Canvas& canvas, const Rect& clip, const Style& style);
  /// A key for the focused widget or one of its ancestors; true when used.
  virtual bool on_key(const Key& key) { return false; }
  /// A bracketed paste, whole; true when used.
  virtual bool on_paste(std::string_view text) { return false; }
  /// A click at a cell relative to the content area; true when used.
  virtual bool on_click(int x, int y) { return false; }
  /// The wheel: lines to scroll (negative: up); true when used.
  virtual bool on_wheel(int lines) { return false; }
  /// The focus arrived or left.
  virtual void on_focus(bool gained) {}
  /// Called after the box moved to show a descendant: scrolls it into view.
  virtual void reveal(Widget& descendant) {}

 protected:
  /// Whether heights below are unbounded (children of a scrolling box).
  bool unbounded_ = false;
  void invalidate_measure();
  void stack_vertically(const Rect& inner, bool unbounded);

 private:
  friend class App;
  friend struct WidgetAccess;
  std::vector<std::string> classes_;
  Widget* parent_ = nullptr;
  App* app_ = nullptr;  // set on the root only
  std::vector<std::unique_ptr<Widget>> children_;
  bool focusable_ = false, disabled_ = false, focused_ = false, shown_ = false;
  Rect region_, content_;
  mutable Look look_;
  mutable uint64_t look_gen_ = 0;
  mutable bool look_focus_ = false;
  int cache_w_ = -1, cache_h_ = 0;
  uint64_t cache_gen_ = 0;
};

/// Makes `root` and everything below it belong to the app (or to none): for
/// trees the app draws as layers of its own (the base screen, dialogs, toasts).
void adopt(Widget& root, App* app);

/// Children top to bottom (the base layout), named for style sheets.
class Vertical : public Widget {
 public:
  using Widget::Widget;
  const char* type() const override { return "Vertical"; }
};

/// Children left to right: fixed, percent and content widths first, the
/// rest shared by the children that fill.
class Horizontal : public Widget {
 public:
  using Widget::Widget;
  const char* type() const override { return "Horizontal"; }
  int content_width() override;
  int content_height(int width) override;
  void layout_children(const Rect& inner) override;

 private:
  std::vector<int> widths(int inner_w);
};

/// A box taller inside than out: children stacked, a window of them shown.
/// It follows the end while it is scrolled to the end.
class Scroll : public Widget {
 public:
  using Widget::Widget;
  const char* type() const override { return "Scroll"; }
  void layout_children(const Rect& inner) override;
  void paint_children(Canvas& canvas, const Rect& clip, const Style& style) override;
  bool on_key(const Key& key) override;
  bool on_wheel(int lines) override;
  void reveal(Widget& descendant) override;
  /// Rows scrolled off the top.
  int offset() const { return offset_; }
  void scroll_to(int y);
  void scroll_home() { scroll_to(0); }
  /// To the end, and keep following it as content grows.
  void scroll_end();
  /// Height of everything inside, at the last layout.
  int total() const { return total_; }

 private:
  int offset_ = 0, total_ = 0, view_h_ = 0;
  bool follow_ = false;
  std::vector<int> tops_;  // each child's top within the content
};

}  // namespace zarn::tui
