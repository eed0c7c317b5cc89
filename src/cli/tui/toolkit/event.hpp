#pragma once
/// What the screen reports: keys, pastes, mouse actions and resizes.
#include <string>

namespace zarn::tui {

/// A key press. Names: a printable character itself ("a", "@", "é"), or
/// "enter", "escape", "tab", "backspace", "delete", "insert", "home", "end",
/// "pageup", "pagedown", "up", "down", "left", "right", "f1".."f12", "space".
struct Key {
  std::string name;
  /// The character typed, for a printable key without Ctrl or Alt; else empty.
  std::string text;
  bool ctrl = false, alt = false, shift = false;
  /// "ctrl+q", "shift+tab", "f1", "a": modifiers in the order ctrl, alt, shift.
  std::string spec() const;
  /// A key from its spec ("ctrl+p"), for tests and bindings.
  static Key parse(std::string_view spec);
};

/// A mouse action in screen cells.
struct Mouse {
  enum Kind { PRESS, RELEASE, WHEEL_UP, WHEEL_DOWN };
  Kind kind = PRESS;
  int x = 0, y = 0;
  int button = 0;  // 0 left, 1 middle, 2 right
};

/// One input event. A bracketed paste arrives whole as one PASTE.
struct Event {
  enum Kind { KEY, PASTE, MOUSE, RESIZE };
  Kind kind = KEY;
  Key key;
  std::string text;  // PASTE
  Mouse mouse;
  int width = 0, height = 0;  // RESIZE
  static Event of_key(std::string_view spec) { return {KEY, Key::parse(spec), {}, {}, 0, 0}; }
  static Event of_paste(std::string text) { return {PASTE, {}, std::move(text), {}, 0, 0}; }
};

}  // namespace zarn::tui
