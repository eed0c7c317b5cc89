/*
 * Turns Markdown text into MdBlocks and draws them as terminal lines. parse_markdown() runs md4c,
 * whose callbacks fill one Builder: block callbacks open and close the current block, span
 * callbacks count the styles in force, and text goes to that block or to a table cell.
 * MdBlock::lines() lays a block out for a width. The widget cuts its source at stable_: the blocks
 * before it stay in done_ with their laid-out lines, while those after it, in tail_, are parsed
 * anew on each change. A reparse() must invalidate all_, which points into both.
 */
#include "cli/tui/toolkit/markdown.hpp"

#include <md4c.h>

#include <algorithm>

#include "support/dynlib.hpp"
#include "support/term_text.hpp"

namespace zarn::tui {
namespace {

const Colour CODE_FG = Colour::hex("#d7a45a");
const Colour RULE_FG = Colour::hex("#5a5a54");

// Builds blocks from md4c's callbacks.
struct Builder {
  std::vector<MdBlock> out;
  struct List {
    bool ordered;
    unsigned next;
  };
  std::vector<List> lists;
  int quote = 0;
  bool in_item_first = false;  // the next block of a list item carries its marker
  std::string marker;
  MdBlock cur;
  bool open = false;
  Style span;
  // Counters, not flags: with strong inside strong, closing the inner one must leave the outer one
  // in force.
  int strong = 0, em = 0, code = 0, link = 0, del = 0;
  int heading = 0;
  bool in_table = false, in_head = false;
  std::vector<std::vector<Text>> rows;
  Text cell;
  bool list_gap = true;     // tight lists keep their items together
  bool first_item = false;  // the next item opens its list

  int indent() const { return int(lists.size()) * 2 + quote * 2; }

  Style style() const {
    Style s;
    if (strong || heading) s.attrs |= BOLD;
    if (em) s.attrs |= ITALIC;
    if (link) s.attrs |= UNDERLINE;
    if (del) s.attrs |= STRIKE;
    if (heading == 1) s.attrs |= UNDERLINE;
    if (code) s.fg = CODE_FG;
    return s;
  }

  // Closes any open block, then places the new one. In a list one level deep the item's first
  // block has indent 0 and carries the marker; later blocks of that item have indent 2, which puts
  // them under the text after "• ".
  void begin(MdBlock::Kind kind) {
    flush();
    cur = MdBlock{};
    cur.kind = kind;
    cur.quoted = quote > 0;
    cur.indent = std::max(0, indent() - (lists.empty() ? 0 : 2));
    if (in_item_first) {
      cur.marker = marker;
      cur.gap_before = list_gap || first_item;
      first_item = false;
      in_item_first = false;
    } else if (!lists.empty()) {
      cur.indent = indent();
      cur.gap_before = list_gap;
    }
    open = true;
  }

  void flush() {
    if (!open) return;
    open = false;
    out.push_back(std::move(cur));
    cur = MdBlock{};
  }

  void add(std::string_view t) {
    if (in_table) {
      cell.add(t, style());
      return;
    }
    if (!open) begin(MdBlock::PARAGRAPH);  // text straight in a tight list item
    cur.text.add(t, style());
  }
};

std::string _entity(std::string_view e) {
  if (e == "&amp;") return "&";
  if (e == "&lt;") return "<";
  if (e == "&gt;") return ">";
  if (e == "&quot;") return "\"";
  if (e == "&apos;" || e == "&#39;") return "'";
  if (e == "&nbsp;") return " ";
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    // strtoul stops at the closing semicolon by itself, and a number too large for it comes back
    // as its maximum, which the range check below turns into "?".
    unsigned long v =
        std::strtoul(std::string(e.substr(hex ? 3 : 2)).c_str(), nullptr, hex ? 16 : 10);
    // Control characters, which could disturb the terminal, and surrogates, which UTF-8 cannot
    // carry, become "?".
    if (v < 0x20 || v > 0x10FFFF || (v >= 0x7f && v < 0xa0) || (v >= 0xD800 && v <= 0xDFFF))
      return "?";
    std::string o;
    if (v < 0x80) {
      o += char(v);
    } else if (v < 0x800) {
      o += char(0xC0 | (v >> 6));
      o += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      // For 0x20AC the three bytes are E2, 82 and AC: the top 4 bits, then two groups of 6.
      o += char(0xE0 | (v >> 12));
      o += char(0x80 | ((v >> 6) & 0x3F));
      o += char(0x80 | (v & 0x3F));
    } else {
      o += char(0xF0 | (v >> 18));
      o += char(0x80 | ((v >> 12) & 0x3F));
      o += char(0x80 | ((v >> 6) & 0x3F));
      o += char(0x80 | (v & 0x3F));
    }
    return o;
  }
  return std::string(e);
}

int _enter_block(MD_BLOCKTYPE t, void* detail, void* u) {
  auto& b = *static_cast<Builder*>(u);
  switch (t) {
    case MD_BLOCK_QUOTE:
      b.flush();
      ++b.quote;
      break;
    case MD_BLOCK_UL:
      b.flush();
      b.lists.push_back({false, 0});
      b.first_item = true;
      b.list_gap = !static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight;
      break;
    case MD_BLOCK_OL: {
      b.flush();
      auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
      b.lists.push_back({true, d->start});
      b.first_item = true;
      b.list_gap = !d->is_tight;
      break;
    }
    case MD_BLOCK_LI: {
      b.flush();
      auto& l = b.lists.back();
      // The number is kept per list, so a nested list does not disturb the outer one: a start of 3
      // gives "3. " and then "4. ".
      b.marker = l.ordered ? std::to_string(l.next++) + ". " : "• ";
      auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      if (d && d->is_task) b.marker += (d->task_mark == ' ' ? "☐ " : "☑ ");
      b.in_item_first = true;
      break;
    }
    case MD_BLOCK_HR:
      b.begin(MdBlock::RULE);
      b.flush();
      break;
    case MD_BLOCK_H:
      b.heading = int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
      b.begin(MdBlock::HEADING);
      break;
    case MD_BLOCK_CODE:
      b.code++;
      b.begin(MdBlock::CODE);
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_HTML:
      b.begin(MdBlock::PARAGRAPH);
      break;
    case MD_BLOCK_TABLE:
      b.flush();
      // No block is open while the table is read; add() fills cell, and the TABLE block is made
      // only when the table ends.
      b.in_table = true;
      b.rows.clear();
      break;
    case MD_BLOCK_THEAD:
      b.in_head = true;
      break;
    case MD_BLOCK_TR:
      b.rows.emplace_back();
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      b.cell = Text{};
      if (t == MD_BLOCK_TH) b.strong++;
      break;
    default:
      break;
  }
  // A value other than 0 would make md4c stop parsing.
  return 0;
}

int _leave_block(MD_BLOCKTYPE t, void*, void* u) {
  auto& b = *static_cast<Builder*>(u);
  switch (t) {
    case MD_BLOCK_QUOTE:
      b.flush();
      --b.quote;
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      b.flush();
      b.lists.pop_back();
      b.list_gap = true;
      break;
    case MD_BLOCK_LI:
      if (b.in_item_first) {  // an empty item still shows its marker
        b.begin(MdBlock::PARAGRAPH);
      }
      b.flush();
      break;
    case MD_BLOCK_H:
      b.flush();
      b.heading = 0;
      break;
    case MD_BLOCK_CODE: {
      b.code--;
      // The last line end of a code block is the block's end, not an empty line.
      auto& sp = b.cur.text.spans;
      if (!sp.empty() && !sp.back().text.empty() && sp.back().text.back() == '\n')
        sp.back().text.pop_back();
      b.flush();
      break;
    }
    case MD_BLOCK_P:
    case MD_BLOCK_HTML:
      b.flush();
      break;
    case MD_BLOCK_THEAD:
      b.in_head = false;
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      if (t == MD_BLOCK_TH) b.strong--;
      if (!b.rows.empty()) b.rows.back().push_back(std::move(b.cell));
      b.cell = Text{};
      break;
    case MD_BLOCK_TABLE: {
      b.in_table = false;
      b.begin(MdBlock::TABLE);
      b.cur.rows = std::move(b.rows);
      b.rows.clear();
      b.flush();
      break;
    }
    default:
      break;
  }
  return 0;
}

int _enter_span(MD_SPANTYPE t, void*, void* u) {
  auto& b = *static_cast<Builder*>(u);
  if (t == MD_SPAN_STRONG) b.strong++;
  if (t == MD_SPAN_EM) b.em++;
  if (t == MD_SPAN_CODE) b.code++;
  if (t == MD_SPAN_A || t == MD_SPAN_WIKILINK) b.link++;
  if (t == MD_SPAN_DEL) b.del++;
  return 0;
}

int _leave_span(MD_SPANTYPE t, void*, void* u) {
  auto& b = *static_cast<Builder*>(u);
  if (t == MD_SPAN_STRONG) b.strong--;
  if (t == MD_SPAN_EM) b.em--;
  if (t == MD_SPAN_CODE) b.code--;
  if (t == MD_SPAN_A || t == MD_SPAN_WIKILINK) b.link--;
  if (t == MD_SPAN_DEL) b.del--;
  return 0;
}

int _text(MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
  auto& b = *static_cast<Builder*>(u);
  std::string_view v(s, n);
  switch (t) {
    case MD_TEXT_NULLCHAR:
      b.add("\xEF\xBF\xBD");
      break;
    case MD_TEXT_BR:
      b.add("\n");
      break;
    case MD_TEXT_SOFTBR:
      // A plain line end in the source is only a space, so the paragraph can be wrapped to the
      // widget's width.
      b.add(" ");
      break;
    case MD_TEXT_ENTITY:
      b.add(_entity(v));
      break;
    default:
      b.add(v);
  }
  return 0;
}

// Where the finished part of a streaming document ends: the start of the
// last line that opens a new top-level block after an empty line, outside
// any fenced code. Text from there on may still change meaning.
size_t _stable_end(std::string_view s, size_t from) {
  size_t best = from;
  bool fenced = false;
  std::string fence;
  bool blank_before = false;
  size_t i = from;
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    bool partial = nl == std::string_view::npos;
    std::string_view line = s.substr(i, partial ? std::string_view::npos : nl - i);
    // An indented line may continue a list item, so only one at column 0 can move the cut.
    size_t lead = line.find_first_not_of(' ');
    std::string_view body = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
    bool blank = body.empty() || body == "\r";
    // An unfinished last line already shows whether it starts a new block.
    if (!fenced && blank_before && !blank && lead == 0) best = i;
    if (partial) break;
    if (lead < 4 && (body.rfind("```", 0) == 0 || body.rfind("~~~", 0) == 0)) {
      // Only the same kind of mark closes a fence, so a ~~~ line inside a block opened with
      // backticks is plain code; four or more leading spaces make no fence at all.
      std::string mark(body.substr(0, 3));
      if (!fenced) {
        fenced = true;
        fence = mark;
      } else if (mark == fence) {
        fenced = false;
      }
    }
    blank_before = blank;
    i = nl + 1;
  }
  return best;
}

// md4c, loaded with dlopen on the first parse: linked, it would be mapped at
// every start of every command. nullptr when it cannot be loaded.
decltype(&::md_parse) _md_parse() {
  // Initialised once, even with several threads; a failed load is remembered too, so it is not
  // tried again on each parse.
  static const auto parse = [] {
    constexpr const char* SONAME = "libmd4c.so.0";
    decltype(&::md_parse) fn = nullptr;
    std::string error;
    if (void* lib = support::open_library(SONAME, error))
      support::resolve_function(lib, SONAME, "md_parse", fn, error);
    return fn;
  }();
  return parse;
}

// Without md4c the text is shown as it stands: a paragraph for each run of
// non-empty lines, its line ends kept.
void _plain_blocks(std::string_view source, Builder& b) {
  size_t i = 0;
  while (i < source.size()) {
    size_t nl = source.find('\n', i);
    std::string_view line = source.substr(i, nl == std::string_view::npos ? nl : nl - i);
    i = nl == std::string_view::npos ? source.size() : nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      b.flush();
      continue;
    }
    // The open block itself is the state: a further line joins it after a line end, and an empty
    // line closes it. The last one is closed by parse_markdown().
    if (b.open) {
      b.add("\n");
    } else {
      b.begin(MdBlock::PARAGRAPH);
    }
    b.add(line);
  }
}

}  // namespace

std::vector<MdBlock> parse_markdown(std::string_view source) {
  Builder b;
  MD_PARSER p{};
  p.abi_version = 0;
  p.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  p.enter_block = _enter_block;
  p.leave_block = _leave_block;
  p.enter_span = _enter_span;
  p.leave_span = _leave_span;
  p.text = _text;
  if (auto parse = _md_parse()) {
    parse(source.data(), MD_SIZE(source.size()), &p, &b);
  } else {
    _plain_blocks(source, b);
  }
  b.flush();
  return std::move(b.out);
}

std::vector<Text> MdBlock::lines(int width) const {
  std::vector<Text> out;
  std::string lead = quoted ? "▌ " : "";
  Style quote_st{RULE_FG, {}, 0};
  // Puts the bar, the indent and the marker before a line. The marker appears once; later lines
  // get spaces of its width, so wrapped text lines up under the first. A quote's bar takes two of
  // the indent's cells.
  auto prefix = [&](Text line, bool first) {
    Text t;
    if (!lead.empty()) t.add(lead, quote_st);
    int pad = indent - (quoted ? 2 : 0);
    if (pad > 0) t.add(std::string(size_t(pad), ' '));
    if (!marker.empty()) t.add(first ? marker : std::string(size_t(text_width(marker)), ' '));
    t.append(line);
    return t;
  };
  // At width 40, indent 2 and marker "3. " leave 35 cells; a very narrow widget still gets 1, so
  // the wrapping has a width to work with.
  int room = std::max(1, width - indent - text_width(marker));
  switch (kind) {
    case RULE:
      out.push_back(Text::plain(std::string(""), {}));
      {
        std::string r;
        for (int i = 0; i < std::max(1, width - indent); ++i) r += "─";
        out.back().add(r, quote_st);
      }
      break;
    case CODE: {
      // Code keeps its lines; what does not fit is cut, not wrapped.
      Text all = text;
      // Starts with one line so that spans can join on it; each line end opens another, and an
      // empty line in the code stays an empty entry.
      std::vector<Text> ls(1);
      for (const auto& sp : all.spans) {
        size_t a = 0;
        while (true) {
          size_t nl = sp.text.find('\n', a);
          std::string part = sp.text.substr(a, nl == std::string::npos ? nl : nl - a);
          if (!part.empty())
            ls.back().spans.push_back({std::string(fit_width(part, room)), sp.style});
          if (nl == std::string::npos) break;
          ls.emplace_back();
          a = nl + 1;
        }
      }
      for (size_t i = 0; i < ls.size(); ++i)
        out.push_back(prefix(Text().add("  ").append(ls[i]), i == 0));
      break;
    }
    case TABLE: {
      size_t cols = 0;
      for (const auto& r : rows) cols = std::max(cols, r.size());
      std::vector<int> w(cols, 0);
      for (const auto& r : rows)
        for (size_t c = 0; c < r.size(); ++c) w[c] = std::max(w[c], r[c].width());
      int sep = 2, total = 0;
      for (int x : w) total += x;
      total += sep * int(cols ? cols - 1 : 0);
      // Too wide: the widest columns give up room first.
      while (total > room && cols) {
        // Columns of 30 and 10 make 42 with the separator, so with room 32 the first drops to 20.
        // Shrinking ends once the widest is down to 3, and the table may then stay wider than
        // room.
        auto it = std::max_element(w.begin(), w.end());
        if (*it <= 3) break;
        --*it;
        --total;
      }
      for (size_t ri = 0; ri < rows.size(); ++ri) {
        // Each cell wrapped to its column; the row is as tall as its tallest cell.
        std::vector<std::vector<Text>> cells(cols);
        size_t h = 1;
        for (size_t c = 0; c < cols; ++c) {
          cells[c] =
              c < rows[ri].size() ? wrap(rows[ri][c], std::max(1, w[c])) : std::vector<Text>{};
          h = std::max(h, cells[c].size());
        }
        for (size_t li = 0; li < h; ++li) {
          Text line;
          for (size_t c = 0; c < cols; ++c) {
            Text part = li < cells[c].size() ? cells[c][li] : Text{};
            int pw = part.width();
            line.append(part);
            if (c + 1 < cols) line.add(std::string(size_t(std::max(0, w[c] - pw + sep)), ' '));
          }
          out.push_back(prefix(line, ri == 0 && li == 0));
        }
        if (ri == 0) {
          std::string r;
          for (int i = 0; i < std::min(total, room); ++i) r += "─";
          out.push_back(prefix(Text().add(r, quote_st), false));
        }
      }
      break;
    }
    default: {
      std::vector<Text> ls = wrap(text, room);
      for (size_t i = 0; i < ls.size(); ++i) out.push_back(prefix(ls[i], i == 0));
    }
  }
  return out;
}

Markdown::Markdown(std::string_view source, std::string_view id, std::vector<std::string> classes)
    : Widget(id, std::move(classes)) {
  set(source);
}

void Markdown::set(std::string_view source) {
  std::string clean = Text::plain(source).str();
  // Compares cleaned text with cleaned text, since source_ holds what Text::plain() left. A caller
  // can thus pass the whole grown document each time, and only what follows the cut is parsed
  // again.
  if (clean.size() >= source_.size() && clean.compare(0, source_.size(), source_) == 0) {
    append(std::string_view(clean).substr(source_.size()));
    return;
  }
  source_ = std::move(clean);
  stable_ = 0;
  done_.clear();
  reparse();
}

void Markdown::append(std::string_view more) {
  if (more.empty() && !source_.empty()) return;
  source_ += Text::plain(more).str();
  reparse();
}

// Moves the blocks before the new cut into done_, then parses the rest as the tail. For "a\n\nb"
// the paragraph a goes to done_ and b to the tail; a later append parses from b on.
void Markdown::reparse() {
  size_t end = _stable_end(source_, stable_);
  if (end > stable_) {
    std::string_view part = std::string_view(source_).substr(stable_, end - stable_);
    parsed_bytes_ += part.size();
    for (auto& b : parse_markdown(part)) done_.push_back({std::move(b), -1, {}});
    stable_ = end;
  }
  tail_.clear();
  std::string_view rest = std::string_view(source_).substr(stable_);
  parsed_bytes_ += rest.size();
  for (auto& b : parse_markdown(rest)) tail_.push_back({std::move(b), -1, {}});
  // all_ may now point at lines that were destroyed, so the next lines() call must rebuild it.
  lines_w_ = -1;
  refresh();
}

// Returns pointers into the cached blocks, valid until the next change of text or a call with
// another width. A block is laid out again only when its own width differs, so an append leaves
// the lines of done_ as they are.
const std::vector<const Text*>& Markdown::lines(int width) {
  if (lines_w_ == width) return all_;
  all_.clear();
  static const Text EMPTY;
  bool first = true;
  for (auto* part : {&done_, &tail_}) {
    for (auto& c : *part) {
      if (c.width != width) {
        c.lines = c.block.lines(width);
        c.width = width;
      }
      if (!first && c.block.gap_before) all_.push_back(&EMPTY);
      first = false;
      for (const auto& l : c.lines) all_.push_back(&l);
    }
  }
  lines_w_ = width;
  return all_;
}

int Markdown::content_width() {
  int best = 0;
  // At 65536 cells ordinary paragraphs do not wrap. This replaces the cached layout, so the next
  // call at another width lays out each block again.
  for (const Text* t : lines(1 << 16)) best = std::max(best, t->width());
  return best;
}

int Markdown::content_height(int width) { return std::max(1, int(lines(width).size())); }

void Markdown::render(Canvas& canvas, const Rect& inner, const Style& style) {
  const auto& ls = lines(inner.w);
  Rect clip = canvas.clip();
  int first = std::max(0, clip.y - inner.y);
  int last = std::min(int(ls.size()), clip.y + clip.h - inner.y);
  for (int i = first; i < last; ++i)
    canvas.text(inner.x, inner.y + i, *ls[size_t(i)], inner.w, style);
}

}  // namespace zarn::tui
