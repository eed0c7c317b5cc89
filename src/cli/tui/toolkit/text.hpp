#pragma once
/// Styled text for the terminal toolkit: colours, styles, spans, cell widths and wrapping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tui {

/// A 24-bit colour, or none (the terminal's default / the parent's colour).
struct Colour {
  uint32_t rgb = 0;
  bool set = false;
  /// "#rrggbb" or "#rgb"; anything else is none.
  static Colour hex(std::string_view text);
  static Colour of(uint8_t r, uint8_t g, uint8_t b) {
    return {(uint32_t(r) << 16) | (g << 8) | b, true};
  }
  uint8_t r() const { return (rgb >> 16) & 0xff; }
  uint8_t g() const { return (rgb >> 8) & 0xff; }
  uint8_t b() const { return rgb & 0xff; }
  bool operator==(const Colour&) const = default;
};

/// The xterm 256-colour index closest to a colour (cube or grey ramp), for
/// terminals without truecolor.
int to_256(Colour c);

enum Attr : uint8_t { BOLD = 1, DIM = 2, ITALIC = 4, UNDERLINE = 8, REVERSE = 16, STRIKE = 32 };

/// Colours and attributes of a run of text; unset colours inherit.
struct Style {
  Colour fg, bg;
  uint8_t attrs = 0;
  /// This style with `top` laid over it: top's set colours win, attributes add up.
  Style over(const Style& top) const;
  bool operator==(const Style&) const = default;
};

/// A run of text in one style. Its text is already safe for a terminal.
struct Span {
  std::string text;
  Style style;
};

/// Styled text: a list of spans. Every way in strips control sequences, so a
/// server's text cannot move the cursor or restyle the screen.
class Text {
 public:
  Text() = default;
  /// Text in one style; escape sequences (colour codes included) removed.
  static Text plain(std::string_view text, Style style = {});
  /// Text whose SGR colour codes become styles over `base`; every other
  /// escape sequence and control character is stripped.
  static Text ansi(std::string_view text, Style base = {});
  /// Appends a run (stripped like plain).
  Text& add(std::string_view text, Style style = {});
  Text& append(const Text& other);
  /// The characters without styles.
  std::string str() const;
  /// Width in terminal cells of the longest line.
  int width() const;
  bool empty() const;
  std::vector<Span> spans;
};

/// One code point from UTF-8 at s[i] (advancing i); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i);
/// Cells a code point takes: 0 (combining, joiners, selectors), 1 or 2 (wide: CJK, emoji).
int code_point_width(char32_t cp);

/// One user-perceived character: a base with its combining marks and joined parts.
struct Cluster {
  std::string_view bytes;
  int width;
};
/// The cluster at s[i] (advancing i).
Cluster next_cluster(std::string_view s, size_t& i);
/// Width in cells of one line of plain text.
int text_width(std::string_view s);
/// The leading part of s that fits in `cells` columns.
std::string_view fit_width(std::string_view s, int cells);

/// The text broken into lines no wider than `width` cells: at line feeds, then
/// between words, a word longer than the line cut where it must.
std::vector<Text> wrap(const Text& text, int width);

}  // namespace zarn::tui
