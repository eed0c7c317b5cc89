// The real terminal path: the toolkit's bytes rendered by libvterm into a
// grid, through a pseudo-terminal, and the terminal's state after it is done.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "cli/client.hpp"
#include "cli/tui/toolkit/terminal.hpp"
#include "cli/tui/zarn_app.hpp"

#ifdef ZARN_HAVE_VTERM
#include <vterm.h>

namespace zarn::tui {
namespace {

struct Vt {
  VTerm* vt;
  VTermScreen* scr;
  bool altscreen = false, cursor_visible = true, mouse = false;
  Vt(int rows, int cols) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    scr = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(scr, 1);
    static VTermScreenCallbacks cbs{};
    cbs.settermprop = [](VTermProp prop, VTermValue* val, void* user) -> int {
      auto* self = static_cast<Vt*>(user);
      if (prop == VTERM_PROP_ALTSCREEN) self->altscreen = val->boolean;
      if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean;
      if (prop == VTERM_PROP_MOUSE) self->mouse = val->number != 0;
      return 1;
    };
    vterm_screen_set_callbacks(scr, &cbs, this);
    vterm_screen_reset(scr, 1);
  }
  ~Vt() { vterm_free(vt); }
  /// Renders what the terminal was sent; returns how many bytes that was.
  size_t feed_from(int master) {
    char buf[8192];
    std::string got;
    while (true) {
      pollfd pf{master, POLLIN, 0};
      if (poll(&pf, 1, 200) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    // In one piece: libvterm takes a character split between two writes for two.
    vterm_input_write(vt, got.data(), got.size());
    return got.size();
  }
  std::string row(int r, int cols) {
    std::string out;
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(scr, VTermPos{r, c}, &cell);
      if (cell.width == 0 || cell.chars[0] == 0xFFFFFFFF) continue;
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
        char b[8];
        uint32_t cp = cell.chars[i];
        size_t n = 0;
        if (cp < 0x80)
          b[n++] = char(cp);
        else if (cp < 0x800) {
          b[n++] = char(0xC0 | (cp >> 6));
          b[n++] = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          b[n++] = char(0xE0 | (cp >> 12));
          b[n++] = char(0x80 | ((cp >> 6) & 0x3F));
          b[n++] = char(0x80 | (cp & 0x3F));
        } else {
          b[n++] = char(0xF0 | (cp >> 18));
          b[n++] = char(0x80 | ((cp >> 12) & 0x3F));
          b[n++] = char(0x80 | ((cp >> 6) & 0x3F));
          b[n++] = char(0x80 | (cp & 0x3F));
        }
        out.append(b, n);
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
};

TEST(TuiTerminal, FramesReachTheTerminalAndItIsRestoredAfterwards) {
  int master, slave;
  winsize ws{6, 30, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  termios before;
  tcgetattr(slave, &before);
  Vt vt(6, 30);
  {
    TerminalScreen screen(slave);  // nobody answers its questions: it gives up and goes on
    EXPECT_EQ(screen.width(), 30);
    EXPECT_EQ(screen.height(), 6);
    termios raw;
    tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & IXON, 0u);  // Ctrl+Q and Ctrl+S reach the app
    Canvas c(30, 6);
    c.text(0, 0, "✦ oskavel · 日本語 e\u0301!", 30, Style{Colour::hex("#ff5b1f"), {}, BOLD});
    c.text(0, 2, "row two", 30, Style{});
    screen.present(c);
    vt.feed_from(master);
    EXPECT_TRUE(vt.altscreen);
    EXPECT_EQ(vt.row(0, 30), "✦ oskavel · 日本語 e\u0301!");
    EXPECT_EQ(vt.row(2, 30), "row two");
    // Only what changed is sent again.
    c.text(4, 2, "TWO", 30, Style{});
    screen.present(c);
    vt.feed_from(master);
    EXPECT_EQ(vt.row(2, 30), "row TWO");
    EXPECT_EQ(vt.row(0, 30), "✦ oskavel · 日本語 e\u0301!");
  }
  vt.feed_from(master);
  EXPECT_FALSE(vt.altscreen);
  EXPECT_TRUE(vt.cursor_visible);
  EXPECT_FALSE(vt.mouse);
  termios after;
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  close(slave);
  close(master);
}

// A terminal that never answered the start-up questions (its kind unknown)
// is sent only the cells that changed, once the first frame is up; a resize
// or a frame of another size repaints it whole.
TEST(TuiTerminal, AnUndetectedTerminalIsSentOnlyWhatChanged) {
  int master, slave;
  winsize ws{12, 60, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  Vt vt(12, 60);
  {
    TerminalScreen screen(slave);
    vt.feed_from(master);
    Canvas c(60, 12);
    auto fill = [&](const char* word) {
      for (int y = 0; y < 12; ++y)
        c.text(0, y, std::string(word) + " row " + std::to_string(y) + " 日本語 and some more text",
               60, Style{Colour::hex("#f1f1ec"), Colour::hex("#0e0e0d"), 0});
    };
    fill("first");
    screen.present(c);
    size_t whole = vt.feed_from(master);
    EXPECT_EQ(vt.row(5, 60), "first row 5 日本語 and some more text");
    struct Case {
      const char* what;
      std::function<void()> change;
      std::string row5;
    };
    for (const auto& k : std::vector<Case>{
             {"one cell", [&] { c.text(0, 5, "F", 60, Style{}); },
              "First row 5 日本語 and some more text"},
             {"nothing", [] {}, "First row 5 日本語 and some more text"},
             {"a spinner frame", [&] { c.text(10, 5, "◓", 60, Style{}); },
              "First row ◓ 日本語 and some more text"},
         }) {
      k.change();
      screen.present(c);
      size_t sent = vt.feed_from(master);
      EXPECT_LT(sent * 8, whole) << k.what << ": " << sent << " of " << whole << " bytes";
      EXPECT_EQ(vt.row(5, 60), k.row5) << k.what;
      EXPECT_EQ(vt.row(0, 60), "first row 0 日本語 and some more text") << k.what;
    }
  }
  vt.feed_from(master);
  close(slave);
  close(master);
}

// The terminal as the app sees it, keeping a copy of each frame it shows.
class Tee : public Screen {
 public:
  explicit Tee(int fd) : t_(fd) {}
  int width() const override { return t_.width(); }
  int height() const override { return t_.height(); }
  void present(const Canvas& c) override {
    t_.present(c);
    shown = c;
  }
  void bell() override {}
  void copy(std::string_view) override {}
  bool truecolor() const override { return t_.truecolor(); }
  Canvas shown;

 private:
  TerminalScreen t_;
};

// Wide characters (CJK, emoji) and combining accents in session titles, a
// message and an answer: the terminal shows every row as the app laid it out,
// and the sidebar's border stands in one column on every row. (Emoji whose
// width terminals disagree on, a VS16 sequence or a skin tone, are left out:
// libvterm counts them as xterm does, narrower than the newer terminals.)
TEST(TuiTerminal, WideCharactersKeepTheAppsColumns) {
  int master, slave;
  winsize ws{24, 100, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  Vt vt(24, 100);
  cli::Session s{"", "http://127.0.0.1:9"};
  {
    auto tee = std::make_unique<Tee>(slave);
    Tee* screen = tee.get();
    ZarnApp app(std::move(tee), s, "測試者", false);
    app.agents = {Json{{"key", "triage"}, {"name", "トリアージ"}},
                  Json{{"key", "vpn"}, {"name", "VPN 🔒"}}};
    app.chats = {Json{{"id", "c1"},
                      {"agent", "triage"},
                      {"title", "ノートパソコンが届かない件についての問い合わせです"}},
                 Json{{"id", "c2"}, {"agent", "vpn"}, {"title", "🚀🚀 launch día é ✅ done"}},
                 Json{{"id", "c3"}, {"agent", "vpn"}, {"title", "plain ascii title"}}};
    auto v = app.start(app.agents[0]);
    v->items.push_back({.kind = Item::YOU, .text = "我的笔记本电脑在哪里？😀 👍"});
    v->items.push_back(
        {.kind = Item::ANSWER, .text = "**配送中** です 📦: 月曜日に届きます。\n\n- 追跡 ✅"});
    app.show(v);
    // The sidebar is 30% of 100 columns: its border is the 30th cell.
    const int border = 29;
    auto check = [&](const char* when) {
      vt.feed_from(master);
      const Canvas& c = screen->shown;
      int rows_with_border = 0;
      for (int y = 0; y < c.height(); ++y) {
        std::string row = c.row(y);
        EXPECT_EQ(vt.row(y, 100), row) << when << ", row " << y;
        if (y == 0 || y >= c.height() - 1) continue;  // the bar and the footer span the width
        VTermScreenCell cell;
        vterm_screen_get_cell(vt.scr, VTermPos{y, border}, &cell);
        EXPECT_EQ(cell.chars[0], 0x2502u) << when << ", row " << y << ": " << row;
        std::string_view r(row);
        size_t at = r.find("│", fit_width(r, border).size());
        EXPECT_EQ(text_width(r.substr(0, at)), border) << when << ", row " << y << ": " << row;
        ++rows_with_border;
      }
      EXPECT_GT(rows_with_border, 15) << when;
    };
    app.draw();
    check("the first frame");
    // The next frames send only what changed: the log moves up under new items.
    app.push(v, {.kind = Item::YOU, .text = "新しい 🚀 メッセージ、e\u0301 ok"});
    app.draw();
    check("a pushed message");
    app.push(v, {.kind = Item::NOTE, .text = "短い"});
    app.draw();
    check("a pushed note");
    const Canvas& c = screen->shown;
    std::string all = c.snapshot();
    EXPECT_NE(all.find("ノートパソコン"), std::string::npos) << all;
    EXPECT_NE(all.find("配送中"), std::string::npos) << all;
  }
  vt.feed_from(master);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace zarn::tui
#else
TEST(TuiTerminal, NeedsLibvterm) { GTEST_SKIP() << "libvterm-dev is not installed"; }
#endif
