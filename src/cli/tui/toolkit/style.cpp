/*
 * Parses selectors into weighted rules and works out from them how a widget, or a part it draws
 * itself, should look. add() splits a selector list into rules; resolve() and resolve_part()
 * collect the rules that match, sort them by weight, merge their Props in that order and let
 * _look() fill the gaps with defaults. resolve() keeps its results in memo_, keyed by what a rule
 * can see of a widget and dropped when generation_ moves, while resolve_part() works afresh on
 * each call. add_default_styles() goes through the same add(), so the order of its rules matters
 * where weights are equal.
 */
#include "cli/tui/toolkit/style.hpp"

#include <algorithm>

#include "cli/tui/toolkit/widget.hpp"

namespace zarn::tui {
namespace {

// Tests whether a value is set, not whether it is true: a later rule with bold = false switches
// off the bold of an earlier one.
template <class T>
void _over(std::optional<T>& a, const std::optional<T>& b) {
  if (b) a = b;
}

std::string_view _trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Properties no rule has set keep the defaults of Look. For the attributes, false and unset come
// out the same: the bit stays clear.
Look _look(const Props& p) {
  Look l;
  if (p.fg) l.style.fg = *p.fg;
  if (p.bg) l.style.bg = *p.bg;
  auto attr = [&](const std::optional<bool>& on, uint8_t bit) {
    if (on && *on) l.style.attrs |= bit;
  };
  attr(p.bold, BOLD);
  attr(p.dim, DIM);
  attr(p.italic, ITALIC);
  attr(p.underline, UNDERLINE);
  attr(p.reverse, REVERSE);
  if (p.padding) l.padding = *p.padding;
  if (p.margin) l.margin = *p.margin;
  if (p.border) l.border = *p.border;
  if (p.border_colour) l.border_colour = *p.border_colour;
  if (p.border_sides) l.border_sides = *p.border_sides;
  if (p.width) l.width = *p.width;
  if (p.height) l.height = *p.height;
  if (p.min_width) l.min_width = *p.min_width;
  if (p.max_width) l.max_width = *p.max_width;
  if (p.min_height) l.min_height = *p.min_height;
  if (p.max_height) l.max_height = *p.max_height;
  if (p.display) l.display = *p.display;
  return l;
}

const Widget* _root(const Widget& w) {
  const Widget* r = &w;
  while (r->parent()) r = r->parent();
  return r;
}

}  // namespace

int Size::resolve(int whole) const {
  switch (kind) {
    case CELLS:
      return value;
    case PERCENT:
      // Integer division rounds down: 60 percent of 81 cells is 48.
      return whole * value / 100;
    default:
      return -1;
  }
}

Props& Props::merge(const Props& t) {
  _over(fg, t.fg);
  _over(bg, t.bg);
  _over(bold, t.bold);
  _over(dim, t.dim);
  _over(italic, t.italic);
  _over(underline, t.underline);
  _over(reverse, t.reverse);
  _over(padding, t.padding);
  _over(margin, t.margin);
  _over(border, t.border);
  _over(border_colour, t.border_colour);
  _over(border_sides, t.border_sides);
  _over(width, t.width);
  _over(height, t.height);
  _over(min_width, t.min_width);
  _over(max_width, t.max_width);
  _over(min_height, t.min_height);
  _over(max_height, t.max_height);
  _over(display, t.display);
  return *this;
}

// Sides count only once a border kind is set, so border_sides alone takes no room.
Edges Look::border_edges() const {
  if (border == BorderKind::NONE) return {};
  return {border_sides & TOP ? 1 : 0, border_sides & RIGHT ? 1 : 0, border_sides & BOTTOM ? 1 : 0,
          border_sides & LEFT ? 1 : 0};
}

// Each selector of the list becomes a rule of its own with a copy of the same props. The weight
// sums over the whole chain, 10000 per id, 100 per class and 1 per type: "Input.-focus" weighs
// 101, "ListView ListItem.-highlight" 102.
void StyleSheet::add(std::string_view selectors, Props dark, Props light) {
  while (!selectors.empty()) {
    size_t comma = selectors.find(',');
    std::string_view one = _trim(selectors.substr(0, comma));
    selectors = comma == std::string_view::npos ? std::string_view{} : selectors.substr(comma + 1);
    // Skips the empty piece a doubled comma leaves; a rule with an empty chain must not get in,
    // since matching reads its last compound.
    if (one.empty()) continue;
    Rule r{{}, 0, rules_.size(), dark, light};
    while (!one.empty()) {
      size_t sp = one.find(' ');
      std::string_view part = one.substr(0, sp);
      one = sp == std::string_view::npos ? std::string_view{} : _trim(one.substr(sp));
      if (part.empty()) continue;
      Compound c;
      size_t i = 0;
      // Reads up to the next '.' or '#' and leaves i on that character, which the loop below takes
      // as the kind of the following name.
      auto word = [&]() {
        size_t j = i;
        while (j < part.size() && part[j] != '.' && part[j] != '#') ++j;
        std::string w(part.substr(i, j - i));
        i = j;
        return w;
      };
      if (part[0] != '.' && part[0] != '#') c.type = word();
      while (i < part.size()) {
        char k = part[i++];
        if (k == '#') {
          c.id = word();
          r.weight += 10000;
        } else {
          c.classes.push_back(word());
          r.weight += 100;
        }
      }
      if (!c.type.empty()) r.weight += 1;
      r.chain.push_back(std::move(c));
    }
    rules_.push_back(std::move(r));
  }
  // Moves once per call, which makes resolve() drop its remembered looks.
  ++generation_;
}

// An empty type or id in the compound matches any widget. "-focus" is checked against the flag
// passed in, not against the widget's classes.
bool StyleSheet::match_compound(const Compound& c, const Widget& w, bool focused) {
  if (!c.type.empty() && c.type != w.type()) return false;
  if (!c.id.empty() && c.id != w.id) return false;
  for (const auto& k : c.classes) {
    if (k == "-focus") {
      if (!focused) return false;
    } else if (!w.has_class(k)) {
      return false;
    }
  }
  return true;
}

bool StyleSheet::match_chain(const Rule& r, size_t last, const Widget* w, bool focused) {
  // `last` compounds remain, the last of which must match w itself.
  if (!match_compound(r.chain[last - 1], *w, focused)) return false;
  // Each earlier compound takes the nearest ancestor that matches, skipping those that don't.
  // Taking the nearest leaves the most ancestors for the compounds still to place, so no going
  // back is needed.
  const Widget* at = w->parent();
  for (size_t i = last - 1; i-- > 0;) {
    while (at && !match_compound(r.chain[i], *at, at->focused())) at = at->parent();
    if (!at) return false;
    at = at->parent();
  }
  return true;
}

// What a rule can see of a widget: its own and its ancestors' types, ids,
// classes and focus. Widgets alike in all of these share one resolved look.
static std::string _signature(const Widget& w, bool focused) {
  // A focused Input with id "q" and no classes inside a plain Screen gives "Input#q! Screen# ".
  std::string key;
  for (const Widget* at = &w; at; at = at->parent()) {
    key += at->type();
    key += '#';
    key += at->id;
    for (const auto& c : at->classes()) {
      key += '.';
      key += c;
    }
    // For w itself the caller's flag counts, as it does in match_chain(); ancestors report their
    // own focus.
    if (at == &w ? focused : at->focused()) key += '!';
    key += ' ';
  }
  return key;
}

// The key covers the root's classes too, so switching "-light" leads to other entries without
// clearing the memo. memo_gen_ starts at 0 and generation_ at 1, so the two differ on the first
// call.
Look StyleSheet::resolve(const Widget& w, bool focused) const {
  if (memo_gen_ != generation_) {
    memo_.clear();
    memo_gen_ = generation_;
  }
  std::string key = _signature(w, focused);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  Look l = resolve_uncached(w, focused);
  memo_.emplace(std::move(key), l);
  return l;
}

Look StyleSheet::resolve_uncached(const Widget& w, bool focused) const {
  bool light = _root(w)->has_class("-light");
  std::vector<const Rule*> hits;
  for (const auto& r : rules_)
    if (match_chain(r, r.chain.size(), &w, focused)) hits.push_back(&r);
  // The sort must be stable: among equal weights the rule added later stays later, is merged later
  // and so wins.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Rule* a, const Rule* b) { return a->weight < b->weight; });
  Props p;
  for (const Rule* r : hits) {
    // Light values go on right after the dark ones of the same rule, not after all rules. A
    // heavier rule's dark value therefore beats a lighter rule's light value.
    p.merge(r->dark);
    if (light) p.merge(r->light);
  }
  return _look(p);
}

// A part is no widget, so its type and classes come as arguments and only the rest of the chain is
// matched against real widgets. A single compound such as "PaletteMatch" applies under any widget.
Look StyleSheet::resolve_part(const Widget& w, std::string_view part_type,
                              const std::vector<std::string>& part_classes) const {
  bool light = _root(w)->has_class("-light");
  std::vector<const Rule*> hits;
  for (const auto& r : rules_) {
    const Compound& c = r.chain.back();
    // The last compound must name the part's type exactly; one without a type, or with an id,
    // never applies to a part.
    if (c.type != part_type || !c.id.empty()) continue;
    bool ok = true;
    // Classes the rule names must all be present; further classes of the part do no harm.
    for (const auto& k : c.classes)
      if (std::find(part_classes.begin(), part_classes.end(), k) == part_classes.end()) ok = false;
    if (!ok) continue;
    if (r.chain.size() > 1) {
      // The rest of the chain ends at the widget itself or one of its ancestors.
      const Widget* at = &w;
      while (at && !match_chain(r, r.chain.size() - 1, at, at->focused())) at = at->parent();
      if (!at) continue;
    }
    hits.push_back(&r);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Rule* a, const Rule* b) { return a->weight < b->weight; });
  Props p;
  p.width = Size::fill();
  for (const Rule* r : hits) {
    p.merge(r->dark);
    if (light) p.merge(r->light);
  }
  return _look(p);
}

void add_default_styles(StyleSheet& s) {
  Colour accent = Colour::hex(ACCENT);
  auto hex = Colour::hex;
  s.add("Vertical, Horizontal, Scroll, ListView, Screen, ModalScreen",
        {.width = Size::fill(), .height = Size::fill()});
  s.add("Label, Button", {.width = Size::content()});
  s.add("Input", {.fg = hex("#f1f1ec"), .bg = hex("#161615"), .padding = Edges::of(0, 1)},
        {.fg = hex("#111111"), .bg = hex("#ffffff")});
  s.add("Input.-focus", {.border_colour = accent});
  s.add("Input InputPlaceholder", {.fg = hex("#6f6f68")}, {.fg = hex("#8d8d84")});
  s.add("Button",
        {.fg = hex("#f1f1ec"),
         .bg = hex("#2a2a27"),
         .bold = true,
         .padding = Edges::of(0, 1),
         .min_width = Size::cells(8)},
        {.fg = hex("#111111"), .bg = hex("#dcdcd5")});
  s.add("Button.-success", {.bg = hex("#1f6f4a")}, {.fg = hex("#ffffff"), .bg = hex("#2e8b57")});
  s.add("Button.-error", {.bg = hex("#8c2f2a")}, {.fg = hex("#ffffff"), .bg = hex("#c0392b")});
  s.add("Button.-focus", {.reverse = true});
  s.add("ListView ListItem, OptionList ListItem", {.padding = Edges::of(0, 1)});
  s.add("ListView ListItem.-highlight, OptionList ListItem.-highlight", {.bg = hex("#1f1f1c")},
        {.bg = hex("#e3e3dc")});
  // Weighs 202 against 102 for the plain highlight above, so the highlight of a focused list wins.
  s.add("ListView.-focus ListItem.-highlight, OptionList.-focus ListItem.-highlight",
        {.bg = hex("#2b2b27")}, {.bg = hex("#d9d9d0")});
  s.add("Collapsible CollapsibleTitle", {});
  s.add("Collapsible.-focus CollapsibleTitle", {.underline = true});
  s.add("Footer", {.fg = hex("#8d8d84"), .bg = hex("#0a0a09"), .height = Size::cells(1)},
        {.fg = hex("#555555"), .bg = hex("#ebebe6")});
  s.add("Footer FooterKey", {.fg = accent, .bold = true});
  s.add("Toast",
        {.fg = hex("#f1f1ec"),
         .bg = hex(PANEL_DARK),
         .padding = Edges::of(0, 1),
         .border = BorderKind::ROUND,
         .border_colour = hex("#4a4a44"),
         .width = Size::cells(50)},
        {.fg = hex("#111111"), .bg = hex(PANEL_LIGHT), .border_colour = hex("#c9c9c0")});
  // Merged after "Toast" (101 against 1), so this colour also replaces the light border colour set
  // there, though no light value is given here.
  s.add("Toast.-warning", {.border_colour = hex("#d9a441")});
  s.add("Toast.-error", {.border_colour = hex("#e5534b")});
  s.add("Toast ToastTitle", {.bold = true});
  // Same weight as the first rule, which also names ModalScreen; being added later, this one
  // replaces the fill sizes given there.
  s.add("ModalScreen",
        {.bg = hex(PANEL_DARK),
         .padding = Edges::of(1, 2),
         .border = BorderKind::ROUND,
         .border_colour = accent,
         .width = Size::percent(60),
         .height = Size::content(),
         .max_height = Size::percent(85)},
        {.bg = hex(PANEL_LIGHT)});
  s.add("CommandPalette", {.padding = Edges::of(0, 1), .width = Size::cells(72)});
  s.add("CommandPalette OptionList", {.max_height = Size::cells(14)});
  s.add("PaletteMatch", {.fg = accent, .bold = true});
  s.add("PaletteHelp", {.dim = true});
}

}  // namespace zarn::tui
