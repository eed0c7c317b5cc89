#pragma once
/// The toolkit's widgets: static text, labels, inputs, buttons, lists, option
/// lists, collapsible rows and the footer of key bindings.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/toolkit/widget.hpp"

namespace zarn::tui {

/// Text wrapped to its width (Text strips control sequences on the way in).
class Static : public Widget {
 public:
  explicit Static(Text text = {}, std::string_view id = {}, std::vector<std::string> classes = {});
  const char* type() const override { return "Static"; }
  /// Replaces the text and redraws.
  void update(Text text);
  const Text& text() const { return text_; }
  int content_width() override;
  int content_height(int width) override;
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;

 private:
  Text text_;
  int lines_w_ = -1;
  std::vector<Text> lines_;
  const std::vector<Text>& lines(int width);
};

/// One line of text, as wide as its content unless styled otherwise.
class Label : public Static {
 public:
  using Static::Static;
  const char* type() const override { return "Label"; }
};

/// A one-line text input with a cursor. Enter submits; Up and Down go to the
/// history hook when one is set; a paste is inserted whole in one change.
class Input : public Widget {
 public:
  explicit Input(std::string placeholder = {}, std::string_view id = {},
                 std::vector<std::string> classes = {});
  const char* type() const override { return "Input"; }
  const std::string& value() const { return value_; }
  /// Replaces the value; the cursor goes to its end.
  void set_value(std::string value);
  /// Cursor position in bytes, always at a character boundary.
  size_t cursor() const { return cursor_; }
  void set_cursor(size_t pos);
  void set_placeholder(std::string text);
  const std::string& placeholder() const { return placeholder_; }
  /// Inserts text at the cursor (controls stripped; line ends kept).
  void insert(std::string_view text);

  /// Enter: the value.
  std::function<void(const std::string&)> on_submit;
  /// After every change of the value.
  std::function<void(const std::string&)> on_change;
  /// Up (-1) and Down (+1): the line to show instead, or none to let the key go on.
  std::function<std::optional<std::string>(int)> history;

  int content_width() override { return 20; }
  int content_height(int width) override { return 1; }
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;
  bool on_key(const Key& key) override;
  bool on_paste(std::string_view text) override;
  bool on_click(int x, int y) override;

 private:
  std::string value_, placeholder_;
  size_t cursor_ = 0;
  int view_ = 0;  // first cell shown
  void changed();
};

/// A pressable label. Enter, space or a click presses it.
class Button : public Widget {
 public:
  /// `variant` "success" or "error" picks the look (classes "-success", "-error").
  explicit Button(std::string label, std::string_view id = {}, std::string variant = {},
                  std::vector<std::string> classes = {});
  const char* type() const override { return "Button"; }
  const std::string& label() const { return label_; }
  void set_label(std::string label);
  std::function<void(Button&)> on_press;
  /// Presses it as a user would.
  void press();
  int content_width() override;
  int content_height(int width) override { return 1; }
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;
  bool on_key(const Key& key) override;
  bool on_click(int x, int y) override;

 private:
  std::string label_;
};

/// A row of a list: its text (one line or more), whether it can be chosen,
/// its classes for the sheet (a part named "ListItem") and a tag for the caller.
struct ListItem {
  Text text;
  bool selectable = true;
  std::vector<std::string> classes;
  std::string tag;
};

/// Rows with one highlighted; Up, Down, Home, End and the pages move the
/// highlight over the rows that can be chosen; Enter or a click chooses.
/// Only the rows in view are drawn, so long lists cost what shows.
class ListView : public Widget {
 public:
  explicit ListView(std::string_view id = {}, std::vector<std::string> classes = {});
  const char* type() const override { return "ListView"; }
  void set_items(std::vector<ListItem> items);
  void append(ListItem item);
  /// Replaces one row in place (the highlight stays).
  void set_item(size_t index, ListItem item);
  const std::vector<ListItem>& items() const { return items_; }
  /// The highlighted row, none when the list has nothing to choose.
  std::optional<size_t> highlighted() const { return highlight_; }
  /// Highlights a row (the nearest that can be chosen, held to the last).
  void highlight(size_t index);
  std::function<void(size_t, const ListItem&)> on_select;
  std::function<void(size_t)> on_highlight;
  /// Chooses the highlighted row as Enter does.
  void select();

  int content_width() override;
  int content_height(int width) override;
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;
  bool on_key(const Key& key) override;
  bool on_click(int x, int y) override;
  bool on_wheel(int lines) override;

 protected:
  std::vector<ListItem> items_;
  std::optional<size_t> highlight_;
  int top_ = 0;          // first row in view
  bool reveal_ = false;  // bring the highlighted row into view at the next frame
  int view_h_ = 0;
  std::vector<int> heights_;  // rows each item takes at the last width
  int heights_w_ = -1;
  const std::vector<int>& heights(int width);
  void move(int delta);
  void keep_in_view();
  int item_at(int y) const;
};

/// A list of options as tall as its content (up to its maximum), for dialogs.
class OptionList : public ListView {
 public:
  using ListView::ListView;
  const char* type() const override { return "OptionList"; }
};

/// A title row that opens to show its body (its first child) and closes again.
/// Enter, space or a click on the title toggles it.
class Collapsible : public Widget {
 public:
  explicit Collapsible(Text title, std::unique_ptr<Widget> body, std::string_view id = {},
                       std::vector<std::string> classes = {});
  const char* type() const override { return "Collapsible"; }
  bool expanded() const { return expanded_; }
  void set_expanded(bool on);
  void toggle() { set_expanded(!expanded_); }
  const Text& title() const { return title_; }
  int content_width() override;
  int content_height(int width) override;
  void layout_children(const Rect& inner) override;
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;
  bool on_key(const Key& key) override;
  bool on_click(int x, int y) override;

 private:
  Text title_;
  bool expanded_ = false;
};

/// One key binding shown in the footer.
struct FooterKey {
  std::string key;  // a key spec: "ctrl+n", "f1"
  std::string label;
};

/// The keys of the app's bindings marked as shown, on one line.
class Footer : public Widget {
 public:
  explicit Footer(std::string_view id = {});
  const char* type() const override { return "Footer"; }
  void set_keys(std::vector<FooterKey> keys);
  /// How a key spec reads in the footer: "^N" for ctrl+n, "F1" for f1.
  static std::string key_label(std::string_view spec);
  int content_height(int width) override { return 1; }
  void render(Canvas& canvas, const Rect& inner, const Style& style) override;

 private:
  std::vector<FooterKey> keys_;
};

}  // namespace zarn::tui
