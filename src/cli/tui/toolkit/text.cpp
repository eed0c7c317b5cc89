/*
 * Turns strings into styled spans, and measures, cuts and wraps them by terminal cells. Text::add
 * and Text::ansi both feed _add, which drops escape sequences, expands tabs and merges
 * neighbouring spans of equal style; ansi also lets colour sequences change the running style.
 * Measuring rests on next_cluster, which reads through next_code_point, so Text::width,
 * text_width, fit_width and wrap agree on the cells a character takes.
 */
#include "cli/tui/toolkit/text.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/term_text.hpp"

namespace zarn::tui {
namespace {

// Gives -1 for any other character; Colour::hex tests for that before it builds a channel.
int _hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both ends are included. The tables below must stay sorted and free of overlaps within
// themselves, because _in searches them by halving.
struct Range {
  char32_t lo, hi;
};

// Code points drawn on the cell before them.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters and the emoji shown two cells wide.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0},
    {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool _in(const Range (&table)[N], char32_t cp) {
  // upper_bound finds the first range that starts after cp, so only the range before it can hold
  // cp. In WIDE, 0x2616 lands on 0x2648; the range before ends at 0x2615, so the answer is no. r
  // == table means cp lies below the whole table.
  const Range* end = table + N;
  const Range* r =
      std::upper_bound(table, end, cp, [](char32_t v, const Range& x) { return v < x.lo; });
  return r != table && cp <= (r - 1)->hi;
}

bool _regional(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Applies one SGR parameter list to a style (the 16 named colours, 256 and rgb forms).
void _apply_sgr(std::string_view params, Style& st, const Style& base) {
  std::vector<int> p;
  int cur = 0;
  bool any = false;
  for (char c : params) {
    if (c == ';') {
      // An empty parameter counts as 0: an empty list is a reset, and "1;" is bold followed by a
      // reset.
      p.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    } else {
      // Capped at every digit, so a long run of digits cannot overflow int.
      cur = std::min(cur * 10 + (c - '0'), 100000);
      any = true;
    }
  }
  p.push_back(any ? cur : 0);
  static const uint32_t BASIC[16] = {0x000000, 0xcd3131, 0x0dbc79, 0xe5e510, 0x2472c8, 0xbc3fbc,
                                     0x11a8cd, 0xe5e5e5, 0x666666, 0xf14c4c, 0x23d18b, 0xf5f543,
                                     0x3b8eea, 0xd670d6, 0x29b8db, 0xffffff};
  // 0-15 come from BASIC, 16-231 from a 6x6x6 cube with levels 0, 95, 135, 175, 215 and 255, and
  // 232-255 are greys from 8 to 238. For example 208 leaves 192 after the subtraction, so the
  // levels are 5, 2 and 0: rgb 255, 135, 0.
  auto indexed = [](int n) -> Colour {
    if (n < 16) return {BASIC[n], true};
    if (n < 232) {
      n -= 16;
      auto lvl = [](int v) { return uint8_t(v == 0 ? 0 : 55 + v * 40); };
      return Colour::of(lvl(n / 36), lvl(n / 6 % 6), lvl(n % 6));
    }
    uint8_t g = uint8_t(8 + (n - 232) * 10);
    return Colour::of(g, g, g);
  };
  for (size_t i = 0; i < p.size(); ++i) {
    int v = p[i];
    // A reset goes back to the caller's base style, not to a bare one; 39 and 49 do the same for
    // one colour each.
    if (v == 0) {
      st = base;
    } else if (v == 1) {
      st.attrs |= BOLD;
    } else if (v == 2) {
      st.attrs |= DIM;
    } else if (v == 3) {
      st.attrs |= ITALIC;
    } else if (v == 4) {
      st.attrs |= UNDERLINE;
    } else if (v == 7) {
      st.attrs |= REVERSE;
    } else if (v == 9) {
      st.attrs |= STRIKE;
    } else if (v == 22) {
      // SGR has a single code to end both bold and dim.
      st.attrs &= ~(BOLD | DIM);
    } else if (v == 23) {
      st.attrs &= ~ITALIC;
    } else if (v == 24) {
      st.attrs &= ~UNDERLINE;
    } else if (v == 27) {
      st.attrs &= ~REVERSE;
    } else if (v == 29) {
      st.attrs &= ~STRIKE;
    } else if (v >= 30 && v <= 37) {
      st.fg = indexed(v - 30);
    } else if (v >= 90 && v <= 97) {
      st.fg = indexed(v - 90 + 8);
    } else if (v >= 40 && v <= 47) {
      st.bg = indexed(v - 40);
    } else if (v >= 100 && v <= 107) {
      st.bg = indexed(v - 100 + 8);
    } else if (v == 39) {
      st.fg = base.fg;
    } else if (v == 49) {
      st.bg = base.bg;
    } else if (v == 38 || v == 48) {
      Colour c;
      // The extra parameters are skipped once used; otherwise the 5 and the 1 of "38;5;1" would be
      // read as codes of their own.
      if (i + 2 < p.size() && p[i + 1] == 5) {
        c = indexed(std::clamp(p[i + 2], 0, 255));
        i += 2;
      } else if (i + 4 < p.size() && p[i + 1] == 2) {
        c = Colour::of(uint8_t(std::clamp(p[i + 2], 0, 255)), uint8_t(std::clamp(p[i + 3], 0, 255)),
                       uint8_t(std::clamp(p[i + 4], 0, 255)));
        i += 4;
      } else {
        // A cut-off or unknown colour form does not tell how many parameters belong to it, so the
        // rest of the list is ignored. Codes already applied stay in force.
        break;
      }
      (v == 38 ? st.fg : st.bg) = c;
    }
  }
}

// Length of an escape sequence other than SGR at s[i] (CSI, OSC, DCS and the
// two-byte forms), so it can be dropped whole; 0 when s[i] is no ESC.
size_t _escape_len(std::string_view s, size_t i) {
  if (s[i] != '\x1b') return 0;
  if (i + 1 >= s.size()) return 1;
  char k = s[i + 1];
  size_t j = i + 2;
  // CSI runs to its final byte, from @ to ~. For ESC [ 2 J the loop stops at J and the length is
  // 4. Without a final byte, the rest of the string counts as the sequence.
  if (k == '[') {
    while (j < s.size() && (static_cast<unsigned char>(s[j]) < 0x40 || s[j] > 0x7e)) {
      if (static_cast<unsigned char>(s[j]) < 0x20) return j - i;  // broken: stop at the control
      ++j;
    }
    return j < s.size() ? j + 1 - i : j - i;
  }
  // These carry a string that ends at BEL or at ESC \, and the terminator is dropped too. When
  // neither comes, everything up to the end of the text is swallowed.
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    while (j < s.size()) {
      if (s[j] == '\x07') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 2;
}

// Appends server text: escape sequences dropped (SGR applied to `st` when
// `colours`), the rest made safe by the output layer's rule.
void _add(Text& out, std::string_view s, Style& st, const Style& base, bool colours) {
  // Start of the plain text not yet written out; flush(end) writes s[run, end) in the current
  // style, and each caller that goes on then moves run past the sequence.
  size_t run = 0;
  auto flush = [&](size_t end) {
    if (end > run) {
      std::string safe = support::safe_text(s.substr(run, end - run), true);
      std::string clean;
      clean.reserve(safe.size());
      // A tab becomes four spaces whatever its column, because next_cluster would count it as one
      // cell while a terminal moves further.
      for (char c : safe) {
        if (c == '\t')
          clean += "    ";
        else
          clean += c;
      }
      if (!out.spans.empty() && out.spans.back().style == st)
        out.spans.back().text += clean;
      else
        out.spans.push_back({std::move(clean), st});
    }
  };
  for (size_t i = 0; i < s.size();) {
    // SGR is tested first, since _escape_len would match it too and drop it without a style
    // change. The flush has to come before _apply_sgr so that the text already read keeps the old
    // style.
    if (size_t k = support::sgr_length(s, i)) {
      flush(i);
      // Cuts off ESC [ in front and the m behind: ESC [1;31m has length 7, which leaves the 4
      // characters "1;31".
      if (colours) _apply_sgr(s.substr(i + 2, k - 3), st, base);
      i += k;
      run = i;
    } else if (size_t e = _escape_len(s, i)) {
      flush(i);
      i += e;
      run = i;
    } else {
      ++i;
    }
  }
  flush(s.size());
}

}  // namespace

// Takes #rgb and #rrggbb in either letter case; anything else gives a default Colour.
Colour Colour::hex(std::string_view t) {
  if (t.empty() || t[0] != '#') return {};
  t.remove_prefix(1);
  if (t.size() == 3) {
    int r = _hex_digit(t[0]), g = _hex_digit(t[1]), b = _hex_digit(t[2]);
    if (r < 0 || g < 0 || b < 0) return {};
    // Times 17 doubles the digit, as in the long form: 8 becomes 0x88 and f becomes 0xff.
    return of(uint8_t(r * 17), uint8_t(g * 17), uint8_t(b * 17));
  }
  if (t.size() != 6) return {};
  uint32_t v = 0;
  for (char c : t) {
    int d = _hex_digit(c);
    if (d < 0) return {};
    v = v << 4 | uint32_t(d);
  }
  return {v, true};
}

// Finds the nearest cube colour and the nearest grey, and takes the grey only when it is strictly
// closer. For rgb 128, 128, 128 the cube offers 135 in each channel (index 102, distance 147),
// while grey step 12 is exactly 128, so the result is 244.
int to_256(Colour c) {
  // The limits lie halfway between neighbouring cube levels: 48 between 0 and 95, 115 between 95
  // and 135, then every 40.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  auto value = [](int l) { return l == 0 ? 0 : 55 + l * 40; };
  int r = level(c.r()), g = level(c.g()), b = level(c.b());
  int cube = 16 + 36 * r + 6 * g + b;
  auto dist = [&](int rr, int gg, int bb) {
    return (rr - c.r()) * (rr - c.r()) + (gg - c.g()) * (gg - c.g()) + (bb - c.b()) * (bb - c.b());
  };
  int cube_d = dist(value(r), value(g), value(b));
  int avg = (c.r() + c.g() + c.b()) / 3;
  // Without the upper limit an average of 255 would give step 25 and index 257, past the palette.
  int grey = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
  int gv = 8 + grey * 10;
  return dist(gv, gv, gv) < cube_d ? 232 + grey : cube;
}

// Unset colours of `top` let this style show through. Attributes only add up, so `top` cannot
// switch off bold.
Style Style::over(const Style& top) const {
  Style s = *this;
  if (top.fg.set) s.fg = top.fg;
  if (top.bg.set) s.bg = top.bg;
  s.attrs |= top.attrs;
  return s;
}

Text Text::plain(std::string_view text, Style style) {
  Text t;
  t.add(text, style);
  return t;
}

Text Text::ansi(std::string_view text, Style base) {
  Text t;
  Style st = base;
  _add(t, text, st, base, true);
  return t;
}

// Colour sequences in the text are dropped here as well, so the whole text gets the one style.
Text& Text::add(std::string_view text, Style style) {
  _add(*this, text, style, style, false);
  return *this;
}

Text& Text::append(const Text& other) {
  for (const auto& s : other.spans) {
    if (!spans.empty() && spans.back().style == s.style)
      spans.back().text += s.text;
    else
      spans.push_back(s);
  }
  return *this;
}

std::string Text::str() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

// Width of the widest line, not the sum: "ab\ncde" gives 3. A line goes on across spans, but a
// cluster does not, so a combining mark that opens a span counts as a cell of its own.
int Text::width() const {
  int best = 0, cur = 0;
  for (const auto& s : spans) {
    for (size_t i = 0; i < s.text.size();) {
      if (s.text[i] == '\n') {
        best = std::max(best, cur);
        cur = 0;
        ++i;
        continue;
      }
      cur += next_cluster(s.text, i).width;
    }
  }
  return std::max(best, cur);
}

bool Text::empty() const {
  for (const auto& s : spans)
    if (!s.text.empty()) return false;
  return true;
}

// Needs i < s.size(). Malformed input gives U+FFFD and moves on by a single byte, so callers'
// loops always advance and decoding can pick up again at the next byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  int n = c < 0x80             ? 0
          : (c & 0xE0) == 0xC0 ? 1
          : (c & 0xF0) == 0xE0 ? 2
          : (c & 0xF8) == 0xF0 ? 3
                               : -1;
  if (n < 0) {
    ++i;
    return 0xFFFD;
  }
  if (n == 0) {
    ++i;
    return c;
  }
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // bytes to follow. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (d & 0x3F);
  }
  // Smallest value allowed for each length. Overlong forms such as C0 80, surrogates and values
  // above 0x10FFFF are refused.
  static const char32_t MIN[] = {0, 0x80, 0x800, 0x10000};
  if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

int code_point_width(char32_t cp) {
  if (cp < 0x300) return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) ? 0 : 1;
  // Must come before WIDE: the skin tones 0x1F3FB-0x1F3FF lie in both tables and have to count as
  // zero.
  if (_in(ZERO_WIDTH, cp)) return 0;
  return _in(WIDE, cp) ? 2 : 1;
}

// The cluster takes the width of its first code point; marks and joined characters add bytes but
// no cells.
Cluster next_cluster(std::string_view s, size_t& i) {
  size_t start = i;
  char32_t base = next_code_point(s, i);
  int width = code_point_width(base);
  bool joined = false;
  while (i < s.size()) {
    size_t j = i;
    char32_t cp = next_code_point(s, j);
    if (cp == 0x200D) {  // a joiner takes the next character into this one
      joined = true;
      i = j;
      continue;
    }
    if (cp < 0x20) break;  // a line end is never part of a character
    // Regional indicators take 4 bytes each, so the offset test admits only the second one. Three
    // in a row give one flag and then a new cluster.
    if (joined || code_point_width(cp) == 0 ||
        (_regional(base) && _regional(cp) && i == start + 4)) {
      // U+2764 grows from 1 cell to 2 this way, while a digit followed by the same selector stays
      // at 1.
      if (cp == 0xFE0F && width == 1 && base >= 0x2000) width = 2;  // emoji presentation
      joined = false;
      i = j;
      continue;
    }
    break;
  }
  if (width == 0) width = 1;  // a lone mark still takes its cell
  return {s.substr(start, i - start), width};
}

// For single lines: unlike Text::width, this counts a newline as one cell.
int text_width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) w += next_cluster(s, i).width;
  return w;
}

// Gives the longest prefix of whole clusters, as a view into `s`. A wide character that would
// straddle the limit is left out, so the result may be one cell short.
std::string_view fit_width(std::string_view s, int cells) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    Cluster c = next_cluster(s, j);
    if (w + c.width > cells) break;
    w += c.width;
    i = j;
  }
  return s.substr(0, i);
}

std::vector<Text> wrap(const Text& text, int width) {
  width = std::max(width, 1);
  // Starts with one line, so an empty text still gives one.
  std::vector<Text> lines(1);
  int col = 0;
  // The current word, kept apart until it is known to fit.
  Text word;
  int word_w = 0;
  auto put = [](Text& t, std::string_view bytes, const Style& st) {
    if (!t.spans.empty() && t.spans.back().style == st)
      t.spans.back().text.append(bytes);
    else
      t.spans.push_back({std::string(bytes), st});
  };
  // Moves the pending word to the lines. With width 10, "hello world" stands at column 6 when
  // "world" arrives; 6 + 5 is too much, so the blank is trimmed and the word opens a new line.
  auto place_word = [&]() {
    if (word.spans.empty()) return;
    if (col + word_w > width && col > 0) {
      // Trailing blanks of the full line are not kept.
      auto& last = lines.back();
      while (!last.spans.empty()) {
        auto& tx = last.spans.back().text;
        while (!tx.empty() && tx.back() == ' ') tx.pop_back();
        if (!tx.empty()) break;
        // A span left empty by the trimming goes, and the trimming carries on into the span before
        // it.
        last.spans.pop_back();
      }
      lines.emplace_back();
      col = 0;
    }
    if (word_w <= width - col) {
      lines.back().append(word);
      col += word_w;
    } else {  // longer than a line: cut
      // A word wider than the line gets here only at column 0, because the step above has already
      // broken a line in use. It is cut between clusters, and each piece keeps the style of its
      // span.
      for (const auto& sp : word.spans) {
        for (size_t i = 0; i < sp.text.size();) {
          size_t j = i;
          Cluster c = next_cluster(sp.text, j);
          if (col + c.width > width) {
            lines.emplace_back();
            col = 0;
          }
          put(lines.back(), c.bytes, sp.style);
          col += c.width;
          i = j;
        }
      }
    }
    word.spans.clear();
    word_w = 0;
  };
  // A word is ended by a blank or a newline, not by a span's end, so a word in two styles stays
  // together.
  for (const auto& sp : text.spans) {
    for (size_t i = 0; i < sp.text.size();) {
      char ch = sp.text[i];
      if (ch == '\n') {
        place_word();
        lines.emplace_back();
        col = 0;
        ++i;
        continue;
      }
      size_t j = i;
      Cluster c = next_cluster(sp.text, j);
      if (ch == ' ') {
        place_word();
        // A blank that no longer fits is dropped; the column is then at the limit and the next
        // word breaks the line.
        if (col < width) {
          put(lines.back(), " ", sp.style);
          col += 1;
        }
      } else {
        put(word, c.bytes, sp.style);
        word_w += c.width;
      }
      i = j;
    }
  }
  // The last word has no blank or newline after it to place it.
  place_word();
  return lines;
}

}  // namespace zarn::tui
