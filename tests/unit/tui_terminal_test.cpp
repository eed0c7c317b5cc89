// The real terminal path: the toolkit's bytes rendered by libvterm into a
// grid, through a pseudo-terminal, and the terminal's state after it is done.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "cli/tui/toolkit/terminal.hpp"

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
  void feed_from(int master) {
    char buf[8192];
    while (true) {
      pollfd pf{master, POLLIN, 0};
      if (poll(&pf, 1, 200) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      vterm_input_write(vt, buf, size_t(n));
    }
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

}  // namespace
}  // namespace zarn::tui
#else
TEST(TuiTerminal, NeedsLibvterm) { GTEST_SKIP() << "libvterm-dev is not installed"; }
#endif
