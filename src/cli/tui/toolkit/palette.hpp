#pragma once
/// The command palette: entries from a provider, filtered by a fuzzy matcher.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/toolkit/app.hpp"
#include "cli/tui/toolkit/widgets.hpp"

namespace zarn::tui {

/// How well a query matches a text: a score (0: no match) and the indexes
/// of the matched characters (code points) in the text.
struct FuzzyMatch {
  double score = 0;
  std::vector<size_t> positions;
};

/// Every character of the query (blanks ignored, letters compared without
/// case) must appear in the text in order. Among the ways to place them the
/// best counts: a match at the start of a word or right after the previous
/// match scores more, the first character of the text most; gaps cost a
/// little. An empty query matches nothing.
FuzzyMatch fuzzy_match(std::string_view query, std::string_view text);

/// The text with the matched characters in `hit` over `base`.
Text highlight_match(std::string_view text, const std::vector<size_t>& positions, const Style& base,
                     const Style& hit);

/// One entry of the palette.
struct PaletteEntry {
  std::string title, help;
  std::function<void()> run;
};

/// Where the palette's entries come from; asked afresh each time it opens.
class PaletteProvider {
 public:
  virtual ~PaletteProvider() = default;
  virtual std::vector<PaletteEntry> entries() = 0;
};

/// The entries to offer for a query: with none typed, the first `first`
/// entries in order; else every entry whose title scores above zero, best
/// first (ties keep their order).
std::vector<std::pair<size_t, FuzzyMatch>> palette_matches(const std::vector<PaletteEntry>& entries,
                                                           std::string_view query,
                                                           size_t first = 12);

/// The palette dialog: an input over the matching entries; Up and Down move,
/// Enter closes it and runs the highlighted entry, Esc closes it.
class CommandPalette : public ModalScreen {
 public:
  explicit CommandPalette(std::vector<PaletteEntry> entries);
  const char* type() const override { return "CommandPalette"; }
  Input& input() { return *input_; }
  OptionList& list() { return *list_; }
  bool on_key(const Key& key) override;

 private:
  std::vector<PaletteEntry> entries_;
  std::vector<size_t> shown_;
  Input* input_;
  OptionList* list_;
  void filter();
  void choose(size_t row);
};

}  // namespace zarn::tui
