#pragma once
/// The style sheet: rules by type, id and class, each with dark and light values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/tui/toolkit/text.hpp"

namespace zarn::tui {

class Widget;

/// Four sides in cells: top, right, bottom, left.
struct Edges {
  int top = 0, right = 0, bottom = 0, left = 0;
  /// One value for all sides, two for vertical and horizontal, or four.
  static Edges of(int all) { return {all, all, all, all}; }
  static Edges of(int v, int h) { return {v, h, v, h}; }
  static Edges of(int t, int r, int b, int l) { return {t, r, b, l}; }
  bool operator==(const Edges&) const = default;
};

/// A length: to content, a number of cells, a share of the parent, or all that remains.
struct Size {
  enum Kind : uint8_t { CONTENT, CELLS, PERCENT, FILL };
  Kind kind = CONTENT;
  int value = 0;
  static Size content() { return {CONTENT, 0}; }
  static Size cells(int n) { return {CELLS, n}; }
  static Size percent(int p) { return {PERCENT, p}; }
  static Size fill() { return {FILL, 1}; }
  /// The length in cells for a parent of `whole` cells (content and fill give -1).
  int resolve(int whole) const;
  bool operator==(const Size&) const = default;
};

enum class BorderKind : uint8_t { NONE, SOLID, ROUND };
enum Side : uint8_t { TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL_SIDES = 15 };

/// Every property a rule may set; a rule sets only what it names.
struct Props {
  std::optional<Colour> fg, bg;
  std::optional<bool> bold, dim, italic, underline, reverse;
  std::optional<Edges> padding, margin;
  std::optional<BorderKind> border;
  std::optional<Colour> border_colour;
  std::optional<uint8_t> border_sides;  // Side bits; all four by default
  std::optional<Size> width, height;
  std::optional<Size> min_width, max_width, min_height, max_height;
  std::optional<bool> display;  // false: not shown and takes no room
  /// The props of `top` laid over these.
  Props& merge(const Props& top);
};

/// Resolved values for one widget (every field decided).
struct Look {
  Style style;  // fg, bg (unset bg: transparent) and attributes
  Edges padding, margin;
  BorderKind border = BorderKind::NONE;
  Colour border_colour;
  uint8_t border_sides = ALL_SIDES;
  Size width = Size::fill(), height = Size::content();
  Size min_width{Size::CELLS, 0}, max_width{Size::CELLS, 1 << 20};
  Size min_height{Size::CELLS, 0}, max_height{Size::CELLS, 1 << 20};
  bool display = true;
  /// Cells the border takes on each side.
  Edges border_edges() const;
};

/// Rules in the order added; a later rule of equal weight wins, ids outweigh
/// classes, classes outweigh types. A selector is a chain of compounds
/// ("Type#id.class") separated by spaces, each one an ancestor of the next.
/// The light values apply over the dark ones while the root has class "-light".
class StyleSheet {
 public:
  /// Adds a rule (selectors may be a comma-separated list).
  void add(std::string_view selector, Props dark, Props light = {});
  /// The widget's look: its type's defaults, then every matching rule.
  Look resolve(const Widget& w, bool focused) const;
  /// The look of a part a widget draws itself (a list item, a detail line):
  /// rules whose last compound names `part_type` and `part_classes`, the rest
  /// of the chain matched against the widget and its ancestors.
  Look resolve_part(const Widget& w, std::string_view part_type,
                    const std::vector<std::string>& part_classes) const;
  /// Changes with every rule added; widgets keep their looks until it moves.
  uint64_t generation() const { return generation_; }
  void touch() { ++generation_; }

 private:
  struct Compound {
    std::string type, id;
    std::vector<std::string> classes;
  };
  struct Rule {
    std::vector<Compound> chain;
    int weight;
    size_t order;
    Props dark, light;
  };
  std::vector<Rule> rules_;
  uint64_t generation_ = 1;
  mutable std::unordered_map<std::string, Look> memo_;
  mutable uint64_t memo_gen_ = 0;
  Look resolve_uncached(const Widget& w, bool focused) const;
  static bool match_compound(const Compound& c, const Widget& w, bool focused);
  static bool match_chain(const Rule& r, size_t last, const Widget* w, bool focused);
};

/// The toolkit's own rules: inputs, buttons and their looks, lists, the
/// footer, toasts, modal dialogs and the palette, dark and light.
void add_default_styles(StyleSheet& sheet);

/// The toolkit's accent colour and panel backgrounds.
inline constexpr const char* ACCENT = "#ff5b1f";
inline constexpr const char* PANEL_DARK = "#1a1a18";
inline constexpr const char* PANEL_LIGHT = "#ffffff";

}  // namespace zarn::tui
