/*
 * Ranks command titles against a typed query and shows the result in a dialog. Each change of the
 * input runs filter(), which scores the entries through palette_matches() and fuzzy_match(), marks
 * the matched characters and refills the list. shown_ is rebuilt with the list and maps a row back
 * to its entry, so a submit in the input and a selection in the list both end in choose(), which
 * closes the dialog before it runs the command.
 */
#include "cli/tui/toolkit/palette.hpp"

#include <algorithm>

namespace zarn::tui {
namespace {

char32_t _fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Any code point from 0x80 up counts as part of a word, so an accented letter does not make the
// one after it a word start.
bool _word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Bounds the tables in fuzzy_match() to 64 by 256 cells; characters past either limit are ignored.
constexpr size_t MAX_TEXT = 256, MAX_QUERY = 64;

}  // namespace

FuzzyMatch fuzzy_match(std::string_view query, std::string_view text) {
  std::vector<char32_t> q, t;
  for (size_t i = 0; i < query.size();) {
    char32_t c = next_code_point(query, i);
    if (c != ' ' && q.size() < MAX_QUERY) q.push_back(_fold(c));
  }
  for (size_t i = 0; i < text.size() && t.size() < MAX_TEXT;) t.push_back(next_code_point(text, i));
  if (q.empty() || q.size() > t.size()) return {};
  size_t n = t.size(), m = q.size();
  // Bonus for a character: the text's first, a word's first, or inside a word.
  std::vector<double> bonus(n);
  for (size_t j = 0; j < n; ++j) {
    // In "openFile" the F counts as a word start, as does the f in "open file".
    bool start = j == 0 || !_word_char(t[j - 1]) ||
                 (t[j] >= 'A' && t[j] <= 'Z' && t[j - 1] >= 'a' && t[j - 1] <= 'z');
    bonus[j] = j == 0 ? 3.0 : start ? 2.0 : 0.0;
  }
  const double NONE = -1e18;
  // best[i][j]: the best score with query[i] placed at text[j].
  std::vector<std::vector<double>> best(m, std::vector<double>(n, NONE));
  std::vector<std::vector<int>> from(m, std::vector<int>(n, -1));
  for (size_t j = 0; j < n; ++j)
    if (_fold(t[j]) == q[0]) best[0][j] = 1.0 + bonus[j] - 0.05 * double(j);
  for (size_t i = 1; i < m; ++i) {
    double run_best = NONE;  // best of best[i-1][k] - gap cost for k < j-1
    int run_at = -1;
    for (size_t j = i; j < n; ++j) {
      // Carry the row before: each step of distance costs 0.1.
      if (j >= 2 && best[i - 1][j - 2] > NONE) {
        // Adding 0.1 * k here and taking off 0.1 * j below charges 0.1 * (j - k), so one running
        // maximum serves each j without a scan over earlier k.
        double cand = best[i - 1][j - 2] + 0.1 * double(j - 2);
        if (cand > run_best) {
          run_best = cand;
          run_at = int(j - 2);
        }
      }
      if (_fold(t[j]) != q[i]) continue;
      double v = NONE;
      int at = -1;
      if (best[i - 1][j - 1] > NONE) {
        v = best[i - 1][j - 1] + 1.0 + bonus[j] + 1.5;  // right after the previous match
        at = int(j - 1);
      }
      if (run_best > NONE) {
        // For "of" in "open file", o scores 1 + 3 and f at index 5 gives 4 - 0.5 + 1 + 2 = 6.5.
        double g = run_best - 0.1 * double(j) + 1.0 + bonus[j];
        if (g > v) {
          v = g;
          at = run_at;
        }
      }
      best[i][j] = v;
      from[i][j] = at;
    }
  }
  double top = NONE;
  int end = -1;
  for (size_t j = 0; j < n; ++j)
    if (best[m - 1][j] > top) {
      top = best[m - 1][j];
      end = int(j);
    }
  // No cell of the last row was reached: the query's characters do not occur in this order.
  if (end < 0) return {};
  FuzzyMatch r;
  r.positions.resize(m);
  for (size_t i = m; i-- > 0;) {
    r.positions[i] = size_t(end);
    // Row 0 holds -1, which is stored on the last pass and not used as an index.
    end = from[i][size_t(end)];
  }
  // Shorter texts win among equal placements; the score stays above zero.
  r.score = std::max(0.01, top - 0.01 * double(n));
  return r;
}

Text highlight_match(std::string_view text, const std::vector<size_t>& positions, const Style& base,
                     const Style& hit) {
  Text out;
  size_t idx = 0, k = 0;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    next_code_point(text, j);
    // Positions count code points, not bytes, and must ascend, because k moves on only at a hit.
    bool on = k < positions.size() && positions[k] == idx;
    if (on) ++k;
    out.add(text.substr(i, j - i), on ? base.over(hit) : base);
    i = j;
    ++idx;
  }
  return out;
}

std::vector<std::pair<size_t, FuzzyMatch>> palette_matches(const std::vector<PaletteEntry>& entries,
                                                           std::string_view query, size_t first) {
  std::vector<std::pair<size_t, FuzzyMatch>> out;
  bool blank = query.find_first_not_of(' ') == std::string_view::npos;
  // first limits only the blank query; a typed one returns each entry that matches.
  if (blank) {
    for (size_t i = 0; i < entries.size() && i < first; ++i) out.push_back({i, {}});
    return out;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    FuzzyMatch m = fuzzy_match(query, entries[i].title);
    if (m.score > 0) out.push_back({i, std::move(m)});
  }
  // Equal scores keep the order of entries.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
  return out;
}

CommandPalette::CommandPalette(std::vector<PaletteEntry> entries) : entries_(std::move(entries)) {
  input_ = &add<Input>("Search for commands…", "palette-input");
  list_ = &add<OptionList>("palette-list");
  list_->set_focusable(false);  // the input keeps the keys; Up and Down reach the list
  input_->on_change = [this](const std::string&) { filter(); };
  input_->on_submit = [this](const std::string&) {
    if (auto h = list_->highlighted()) choose(*h);
  };
  list_->on_select = [this](size_t row, const ListItem&) { choose(row); };
  initial_focus = input_;
  filter();
}

void CommandPalette::filter() {
  auto ms = palette_matches(entries_, input_->value());
  bool blank = input_->value().find_first_not_of(' ') == std::string::npos;
  Look hit = app() ? app()->styles().resolve_part(*this, "PaletteMatch", {}) : Look{};
  Look help = app() ? app()->styles().resolve_part(*this, "PaletteHelp", {}) : Look{};
  // Without an app there are no styles to look up, so the hits are made bold.
  if (!app()) hit.style.attrs = BOLD;
  std::vector<ListItem> items;
  shown_.clear();
  for (auto& [i, m] : ms) {
    const PaletteEntry& e = entries_[i];
    Text t = highlight_match(e.title, m.positions, {}, hit.style);
    if (blank && !e.help.empty()) {
      t.add("\n");
      t.add(e.help, help.style);
    }
    items.push_back({std::move(t), true, {}, {}});
    shown_.push_back(i);
  }
  list_->set_items(std::move(items));
  list_->highlight(0);
}

void CommandPalette::choose(size_t row) {
  if (row >= shown_.size()) return;
  // Copied out, as entries_ goes away with the dialog.
  std::function<void()> run = entries_[shown_[row]].run;
  dismiss();  // this dialog is gone after this line
  if (run) run();
}

bool CommandPalette::on_key(const Key& key) {
  std::string s = key.spec();
  if (s == "up" || s == "down" || s == "pageup" || s == "pagedown") return list_->on_key(key);
  return ModalScreen::on_key(key);
}

}  // namespace zarn::tui
