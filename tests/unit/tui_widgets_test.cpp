/*
 * Drives the widgets and the app around them on an offscreen screen, with a fake clock in place of
 * real time. Each test builds a tree under the app's root or in a dialog, sends keys, pastes and
 * clicks through dispatch, and compares the drawn text, the focus or what the callbacks recorded.
 * Tests that click draw a frame first, and the coordinates they use are cells of that frame.
 * Widgets belong to their parents and screens to the app, so the references and raw pointers held
 * here are only borrowed.
 */
#include <gtest/gtest.h>

#include "cli/tui/toolkit/app.hpp"
#include "cli/tui/toolkit/markdown.hpp"
#include "cli/tui/toolkit/palette.hpp"
#include "cli/tui/toolkit/widgets.hpp"

namespace zarn::tui {
namespace {

// The app owns the screen, so the raw pointer is good only while the app lives. The clock is
// declared before the app, which reads it, and is therefore destroyed after it.
struct Fixture {
  support::FakeClock clock;
  OffscreenScreen* screen;
  std::unique_ptr<App> app;
  explicit Fixture(int w = 40, int h = 10) {
    auto s = std::make_unique<OffscreenScreen>(w, h);
    screen = s.get();
    app = std::make_unique<App>(std::move(s), clock);
  }
  // Draws before it reads, so the result shows the tree as it is now. Rows are joined by line
  // breaks with trailing spaces dropped: a frame of 4 rows has three breaks, even when rows are
  // empty.
  std::string frame() {
    app->draw();
    return screen->shown.snapshot();
  }
  void key(const char* spec) { app->dispatch(Event::of_key(spec)); }
  // Sends one key for each byte, so the text must be ASCII; a longer character would arrive in
  // pieces.
  void type(std::string_view text) {
    for (char c : text) app->dispatch(Event::of_key(std::string(1, c)));
  }
};

TEST(TuiScreen, ShellLayoutWithSidebarLogAndFooter) {
  Fixture f(40, 8);
  auto& s = f.app->styles();
  s.add("#bar", {.height = Size::cells(1)});
  // The width includes the border: the list gets columns 0 to 10, the border stands in 11 and the
  // log starts at 12.
  s.add("#side", {.border = BorderKind::SOLID, .border_sides = RIGHT, .width = Size::cells(12)});
  s.add("#side.-hidden", {.display = false});
  // The top margin and the side padding put "Hello there" on row 2 at column 13, while the
  // Markdown below it starts at column 12.
  s.add(".you", {.padding = Edges::of(0, 1), .margin = Edges::of(1, 0, 0, 0)});
  Widget& root = f.app->root();
  root.add<Static>(Text::plain("✦ oskavel  ·  me"), "bar");
  auto& row = root.add<Horizontal>("row");
  auto& side = row.add<Vertical>("side");
  auto& list = side.add<ListView>("sessions");
  // The false makes NOVA a heading, which the highlight passes over.
  list.set_items({{Text::plain("NOVA"), false, {"group"}, {}},
                  {Text::plain("● 日本語 chat"), true, {}, {}},
                  {Text::plain("  second"), true, {}, {}}});
  auto& main = row.add<Vertical>("main");
  auto& log = main.add<Scroll>("log");
  log.add<Static>(Text::plain("Hello there"), "", std::vector<std::string>{"you"});
  log.add<Markdown>("**Answer** with `code`");
  auto& foot = root.add<Footer>("footer");
  f.app->bind(
      "ctrl+n", "New", [] {}, true);
  f.app->bind(
      "ctrl+q", "Quit", [] {}, true, true);
  // Asked for after both binds, so that both keys are in the footer.
  foot.set_keys(f.app->footer_keys());
  EXPECT_EQ(f.frame(),
            "✦ oskavel  ·  me\n"
            " NOVA      │\n"
            " ● 日本語  │ Hello there\n"
            "   second  │Answer with code\n"
            "           │\n"
            "           │\n"
            "           │\n"
            " ^N New  ^Q Quit");
  // A hidden widget gives up its columns as well: the log moves to column 0, with its rows
  // unchanged.
  side.add_class("-hidden");
  EXPECT_EQ(f.frame(),
            "✦ oskavel  ·  me\n"
            "\n"
            " Hello there\n"
            "Answer with code\n"
            "\n"
            "\n"
            "\n"
            " ^N New  ^Q Quit");
  // Colours come through: the border in its colour, the answer's bold run.
  f.app->styles().add("#side", {.border_colour = Colour::hex("#262624")});
  // A second rule for a selector adds to the first. The width and border still hold, so the border
  // is found in column 11 and the bold answer starts in column 12.
  side.remove_class("-hidden");
  f.app->draw();
  EXPECT_EQ(f.screen->shown.at(11, 1).style.fg, Colour::hex("#262624"));
  EXPECT_TRUE(f.screen->shown.at(12, 3).style.attrs & BOLD);
}

TEST(TuiScreen, LightClassOnTheRootSwitchesToTheLightValues) {
  Fixture f(10, 2);
  // The second set of values takes over while the root has the class -light; no other rule has to
  // change.
  f.app->styles().add("Screen", {.bg = Colour::hex("#0e0e0d")}, {.bg = Colour::hex("#f6f6f2")});
  f.app->draw();
  EXPECT_EQ(f.screen->shown.at(0, 0).style.bg, Colour::hex("#0e0e0d"));
  f.app->root().add_class("-light");
  f.app->draw();
  EXPECT_EQ(f.screen->shown.at(0, 0).style.bg, Colour::hex("#f6f6f2"));
}

TEST(TuiInput, EditingKeys) {
  struct Case {
    std::vector<const char*> keys;
    std::string value;
    size_t cursor;
  };
  // ctrl+w removes the word before the cursor but keeps the space ahead of it, "a bc" becoming "a
  // ". ctrl+u removes only what is left of the cursor. The last case shows that left and backspace
  // take a whole character, not one of its bytes.
  const std::vector<Case> cases = {
      {.keys = {"h", "i"}, .value = "hi", .cursor = 2},
      {.keys = {"a", "b", "left", "x"}, .value = "axb", .cursor = 2},
      {.keys = {"a", "b", "backspace"}, .value = "a", .cursor = 1},
      {.keys = {"a", "b", "home", "delete"}, .value = "b", .cursor = 0},
      {.keys = {"a", "space", "b", "c", "ctrl+w"}, .value = "a ", .cursor = 2},
      {.keys = {"a", "b", "left", "ctrl+u"}, .value = "b", .cursor = 0},
      {.keys = {"a", "home", "end", "z"}, .value = "az", .cursor = 2},
      {.keys = {"é", "日", "left", "backspace"}, .value = "日", .cursor = 0},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, so no text or cursor carries over.
    Fixture f;
    auto& in = f.app->root().add<Input>("say something");
    f.app->set_focus(&in);
    for (const char* k : c.keys) f.key(k);
    EXPECT_EQ(in.value(), c.value) << c.keys.size() << " keys";
    EXPECT_EQ(in.cursor(), c.cursor) << c.value;
  }
}

TEST(TuiInput, PasteIsOneChangeAndSubmitAndHistoryHooksWork) {
  Fixture f(20, 3);
  auto& in = f.app->root().add<Input>("Ask your agent…");
  f.app->set_focus(&in);
  f.frame();
  EXPECT_EQ(f.screen->shown.row(0), " Ask your agent…");
  int changes = 0;
  in.on_change = [&](const std::string&) { ++changes; };
  // The pasted text is cleaned on its way in: the \r\n becomes one \n and the colour escape goes.
  // The line break stays in the value and does not submit it.
  f.app->dispatch(Event::of_paste("line one\r\nline \x1b[31mtwo"));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(in.value(), "line one\nline two");
  std::string sent;
  in.on_submit = [&](const std::string& v) { sent = v; };
  f.key("enter");
  EXPECT_EQ(sent, "line one\nline two");
  std::vector<std::string> hist = {"first", "second"};
  int pos = 2;
  // Up passes -1 and down +1. Position 2 stands for the empty line after the newest entry. From
  // there the keys give 1 "second", 0 "first", 0 again because of the clamp, then 1 and 2, which
  // is empty.
  in.history = [&](int d) -> std::optional<std::string> {
    pos = std::clamp(pos + d, 0, 2);
    return pos == 2 ? std::string() : hist[size_t(pos)];
  };
  f.key("up");
  EXPECT_EQ(in.value(), "second");
  f.key("up");
  f.key("up");
  EXPECT_EQ(in.value(), "first");
  // A recalled entry puts the cursor at its end, ready for more typing.
  EXPECT_EQ(in.cursor(), 5u);
  f.key("down");
  f.key("down");
  EXPECT_EQ(in.value(), "");
  // A long value scrolls so the cursor stays in view.
  in.set_value("abcdefghijklmnopqrstuvwxyz");
  f.frame();
  // Of 20 columns, one at each side is kept free and the cursor needs one, which leaves 17 for the
  // letters j to z. The cursor then stands at 1 + 17 = 18.
  EXPECT_EQ(f.screen->shown.row(0), " jklmnopqrstuvwxyz");
  EXPECT_TRUE(f.screen->shown.cursor_visible);
  EXPECT_EQ(f.screen->shown.cursor_x, 18);
}

TEST(TuiList, HighlightSkipsHeadingsAndClicksPickRows) {
  Fixture f(20, 4);
  auto& list = f.app->root().add<ListView>();
  std::vector<ListItem> items;
  items.push_back({Text::plain("+  New session"), true, {}, "new"});
  items.push_back({Text::plain("HEAD"), false, {"group"}, {}});
  // With two items ahead of them, rows 0 to 5 have the indexes 2 to 7; the tag holds the row's own
  // number.
  for (int i = 0; i < 6; ++i)
    items.push_back({Text::plain("row " + std::to_string(i)), true, {}, std::to_string(i)});
  list.set_items(items);
  f.app->set_focus(&list);
  std::string picked;
  list.on_select = [&](size_t, const ListItem& it) { picked = it.tag; };
  EXPECT_EQ(list.highlighted(), 0u);
  f.key("down");
  // Down from index 0 steps over the heading at 1.
  EXPECT_EQ(list.highlighted(), 2u);
  f.key("end");
  f.frame();
  EXPECT_EQ(list.highlighted(), 7u);
  // Eight items in four rows: showing the last one puts index 4 at the top.
  EXPECT_EQ(f.screen->shown.snapshot(), " row 2\n row 3\n row 4\n row 5");
  f.key("enter");
  EXPECT_EQ(picked, "5");
  // Screen row 1 with index 4 at the top is index 5, whose tag is "3". A click both highlights and
  // selects.
  f.app->dispatch({Event::MOUSE, {}, {}, {Mouse::PRESS, 3, 1, 0}, 0, 0});
  EXPECT_EQ(picked, "3");
  EXPECT_EQ(list.highlighted(), 5u);
  // One notch moves three rows, from index 4 at the top to index 1, the heading.
  f.app->dispatch({Event::MOUSE, {}, {}, {Mouse::WHEEL_UP, 3, 1, 0}, 0, 0});
  f.frame();
  EXPECT_EQ(f.screen->shown.row(0), " HEAD");  // the wheel scrolls, the highlight stays
  // Rebuilding the list keeps the position, held to the last row.
  items.resize(4);
  list.set_items(items);
  EXPECT_EQ(list.highlighted(), 3u);
}

TEST(TuiButton, ClickFocusesAndPressesAndTabMovesTheFocus) {
  Fixture f(30, 3);
  f.app->styles().add("Button", {.margin = Edges::of(0, 1, 0, 0)});
  auto& row = f.app->root().add<Horizontal>();
  auto& ok = row.add<Button>("Approve", "", "success");
  auto& no = row.add<Button>("Reject", "", "error");
  std::vector<std::string> pressed;
  ok.on_press = [&](Button& b) { pressed.push_back(b.label()); };
  no.on_press = [&](Button& b) { pressed.push_back(b.label()); };
  f.frame();
  EXPECT_EQ(f.screen->shown.row(0), " Approve   Reject");
  // Approve takes columns 0 to 8 with its padding and the margin is column 9, so column 12 falls
  // in Reject.
  f.app->dispatch({Event::MOUSE, {}, {}, {Mouse::PRESS, 12, 0, 0}, 0, 0});
  EXPECT_EQ(f.app->focused(), &no);
  // Reject is the last widget that takes the focus, so tab wraps round to the first.
  f.key("tab");
  EXPECT_EQ(f.app->focused(), &ok);
  f.key("enter");
  EXPECT_EQ(pressed, (std::vector<std::string>{"Reject", "Approve"}));
  EXPECT_NE(f.screen->shown.at(1, 0).style.bg, f.screen->shown.at(12, 0).style.bg);
}

// A button that takes its own row (and so itself) out of the tree while the
// key or click that pressed it is still being handled; a parent that also
// handles the event must not get it, and nothing freed is read.
TEST(TuiButton, APressMayRemoveTheButtonItself) {
  struct Case {
    const char* what;
    bool clear;  // the whole container cleared instead of one row removed
    Event event;
  };
  // The clicks aim at row 1, as the line "before" takes row 0.
  for (const auto& c : std::vector<Case>{
           {"enter, row removed", false, Event::of_key("enter")},
           {"enter, log cleared", true, Event::of_key("enter")},
           {"click, row removed", false, {Event::MOUSE, {}, {}, {Mouse::PRESS, 1, 1, 0}, 0, 0}},
           {"click, log cleared", true, {Event::MOUSE, {}, {}, {Mouse::PRESS, 1, 1, 0}, 0, 0}},
       }) {
    Fixture f(30, 4);
    struct Log : Vertical {
      using Vertical::Vertical;
      int keys = 0;
      // Returns false for a key it did not handle. The button has already taken enter, so the
      // count must stay 0 even when the button has left the tree by then.
      bool on_key(const Key&) override { return ++keys, false; }
    };
    auto& log = f.app->root().add<Log>("log");
    log.add<Static>(Text::plain("before"));
    auto& row = log.add<Horizontal>();
    auto& b = row.add<Button>("Go");
    int pressed = 0;
    // Runs inside the button's own handler, so the button, and this function which it holds, must
    // outlive the removal until the event is done.
    b.on_press = [&, clear = c.clear, r = &row](Button&) {
      ++pressed;
      if (clear)
        log.clear();
      else
        log.remove(r);
    };
    f.frame();
    f.app->set_focus(&b);
    f.app->dispatch(c.event);
    EXPECT_EQ(pressed, 1) << c.what;
    EXPECT_EQ(log.keys, 0) << c.what;
    // The focus must be let go with the button, or the next key would go to a removed widget.
    EXPECT_EQ(f.app->focused(), nullptr) << c.what;
    EXPECT_EQ(f.frame().find("Go"), std::string::npos) << c.what;
    f.key("x");  // the next event frees what was removed
  }
}

TEST(TuiCollapsible, OpensToShowItsBody) {
  Fixture f(30, 4);
  auto body = std::make_unique<Static>(Text::plain("arguments\n{}"));
  // The row takes over the body, which uses no rows while closed. Opened, its two lines follow the
  // title.
  auto& row = f.app->root().add<Collapsible>(Text::plain("✓ Looked up Jira"), std::move(body));
  EXPECT_EQ(f.frame(), "▸ ✓ Looked up Jira\n\n\n");
  f.app->set_focus(&row);
  f.key("enter");
  EXPECT_EQ(f.frame(), "▾ ✓ Looked up Jira\narguments\n{}\n");
  // A click on the title toggles just as enter does, so this one closes it.
  f.app->dispatch({Event::MOUSE, {}, {}, {Mouse::PRESS, 0, 0, 0}, 0, 0});
  EXPECT_FALSE(row.expanded());
}

TEST(TuiModal, OpensFocusedClosesOnEscapeAndGivesTheFocusBack) {
  Fixture f(30, 10);
  auto& base = f.app->root().add<Input>();
  f.app->set_focus(&base);
  auto dlg = std::make_unique<ModalScreen>();
  f.app->styles().add("ModalScreen", {.width = Size::cells(20)});
  dlg->add<Static>(Text::plain("Talk to which agent?"));
  // Still valid after push_screen takes the dialog: the unique_ptr moves, the widgets stay where
  // they are.
  auto& opts = dlg->add<OptionList>();
  opts.set_items({{Text::plain("Nova\n  triage"), true, {}, "nova"}});
  bool closed = false;
  dlg->on_dismiss = [&] { closed = true; };
  f.app->push_screen(std::move(dlg));
  // The Static cannot take the focus, so it goes to the list after it.
  EXPECT_EQ(f.app->focused(), &opts);
  // The box is centred: (30 - 20) / 2 = 5 cells at the left and, with 8 rows, (10 - 8) / 2 = 1 row
  // above. The question is 20 cells long, too wide for the inside, and wraps.
  EXPECT_EQ(f.frame(),
            "\n"
            "     ╭──────────────────╮\n"
            "     │                  │\n"
            "     │  Talk to which   │\n"
            "     │  agent?          │\n"
            "     │   Nova           │\n"
            "     │     triage       │\n"
            "     │                  │\n"
            "     ╰──────────────────╯\n");
  f.key("escape");
  EXPECT_TRUE(closed);
  EXPECT_EQ(f.app->dialogs(), 0u);
  EXPECT_EQ(f.app->focused(), &base);
}

// A widget under an open dialog that asks for the focus (a worker's result
// showing a session) gets it once the dialog closes; the keys meanwhile stay
// with the dialog.
TEST(TuiModal, FocusAskedForUnderADialogWaitsUntilItCloses) {
  Fixture f(30, 10);
  auto& base = f.app->root().add<Input>();
  auto& other = f.app->root().add<Input>();
  f.app->set_focus(&base);
  auto dlg = std::make_unique<ModalScreen>();
  auto& ok = dlg->add<Button>("OK");
  bool pressed = false;
  ok.on_press = [&](Button&) { pressed = true; };
  f.app->push_screen(std::move(dlg));
  EXPECT_EQ(f.app->focused(), &ok);
  f.app->set_focus(&other);
  EXPECT_EQ(f.app->focused(), &ok);
  f.key("enter");
  EXPECT_TRUE(pressed);
  f.key("escape");
  EXPECT_EQ(f.app->dialogs(), 0u);
  // The request made meanwhile replaces base, which had the focus when the dialog opened and would
  // otherwise get it back.
  EXPECT_EQ(f.app->focused(), &other);
}

TEST(TuiToast, ShowsForItsDurationThenGoes) {
  Fixture f(40, 6);
  f.app->notify("Nova needs your approval: close it", "Needs you  (Ctrl+I)", Severity::WARNING, 10);
  std::string shown = f.frame();
  EXPECT_NE(shown.find("Needs you  (Ctrl+I)"), std::string::npos);
  EXPECT_NE(shown.find("Nova needs your approval"), std::string::npos);
  // The loop is turned at 9.9 s, just short of the ten asked for, and then at 10.1 s, just past
  // them.
  f.clock.t_ += 9.9;
  f.app->loop().run_once(0);
  EXPECT_EQ(f.app->toasts().size(), 1u);
  f.clock.t_ += 0.2;
  f.app->loop().run_once(0);
  EXPECT_TRUE(f.app->toasts().empty());
  EXPECT_EQ(f.frame().find("Needs you"), std::string::npos);
}

TEST(TuiApp, PriorityBindingsComeBeforeTheFocusedWidgetAndTabAlsoReadsAsCtrlI) {
  Fixture f;
  auto& in = f.app->root().add<Input>();
  f.app->set_focus(&in);
  std::vector<std::string> ran;
  f.app->bind(
      "ctrl+q", "Quit", [&] { ran.push_back("quit"); }, true, true);
  f.app->bind(
      "ctrl+i", "Needs you", [&] { ran.push_back("inbox"); }, true, true);
  // Bound without the priority flag, so the focused input takes the q as text and this never runs.
  f.app->bind("q", "not a priority", [&] { ran.push_back("q"); });
  f.key("q");
  f.key("ctrl+q");
  // Terminals send the same byte for Tab and Ctrl+I, so a tab must also reach a binding for
  // ctrl+i, ahead of moving the focus.
  f.key("tab");
  EXPECT_EQ(in.value(), "q");
  EXPECT_EQ(ran, (std::vector<std::string>{"quit", "inbox"}));
  f.app->bell();
  EXPECT_EQ(f.screen->bells, 1);
  f.app->copy_to_clipboard("answer");
  EXPECT_EQ(f.screen->clipboard, "answer");
  // The sequence carries its text in base64, here "answer", and is ended by BEL.
  EXPECT_EQ(osc52("answer"), "\x1b]52;c;YW5zd2Vy\x07");
}

struct Commands : PaletteProvider {
  // Borrowed from the test; it must be set before an entry runs, as the actions use it unchecked.
  std::vector<std::string>* ran;
  std::vector<PaletteEntry> entries() override {
    return {{"New session", "with the agent you are talking to", [this] { ran->push_back("new"); }},
            {"Needs you", "approvals waiting on you", [this] { ran->push_back("needs"); }},
            {"Quit", "leave zarn", [this] { ran->push_back("quit"); }}};
  }
};

TEST(TuiPalette, TypingFiltersAndEnterRunsTheBestMatch) {
  Fixture f(60, 12);
  std::vector<std::string> ran;
  auto p = std::make_unique<Commands>();
  p->ran = &ran;
  f.app->set_palette(std::move(p));
  f.key("ctrl+p");
  auto* pal = dynamic_cast<CommandPalette*>(f.app->top_screen());
  ASSERT_NE(pal, nullptr);
  std::string first = f.frame();
  EXPECT_NE(first.find("approvals waiting on you"), std::string::npos);
  // The letters need not be adjacent, only in order, and case does not count: "qt" finds Quit.
  f.type("qt");
  ASSERT_EQ(pal->list().items().size(), 1u);
  EXPECT_EQ(pal->list().items()[0].text.str(), "Quit");
  f.key("enter");
  EXPECT_EQ(ran, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(f.app->dialogs(), 0u);
  f.key("ctrl+p");
  f.type("ne");
  // "ne" begins both Needs you and New session. One step down from the best match reaches New
  // session, so the order is by match and not that of entries().
  f.key("down");
  f.key("enter");
  EXPECT_EQ(ran, (std::vector<std::string>{"quit", "new"}));
}

TEST(TuiMarkdown, BlocksRenderAndAStreamParsesOnlyItsLastBlockAgain) {
  Fixture f(40, 12);
  auto& md = f.app->root().add<Markdown>();
  md.set(
      "# zarn\n\nTalk to **agents**.\n\n- one\n- two\n\n| Key | Does |\n|---|---|\n| `F1` | Help "
      "|\n");
  // Blocks are set apart by one blank row. The table's columns are as wide as their longest cell
  // with two spaces between, so the rule is 3 + 2 + 4 = 9 cells.
  EXPECT_EQ(f.frame(),
            "zarn\n"
            "\n"
            "Talk to agents.\n"
            "\n"
            "• one\n"
            "• two\n"
            "\n"
            "Key  Does\n"
            "─────────\n"
            "F1   Help\n"
            "\n"
            "");
  // Streaming: each piece appended; what is finished is not parsed again.
  Fixture g(40, 200);
  auto& live = g.app->root().add<Markdown>();
  std::string para = "A paragraph of the answer that goes on " + std::string(150, 'x');
  std::string doc;
  for (int i = 0; i < 20; ++i) doc += para + "\n\n- item " + std::to_string(i) + "\n\n";
  // The text is 4030 bytes and arrives in 81 pieces. With a paragraph of 189 bytes the limit is
  // 4030 + 81 * 241 = 23551, while parsing everything again for each piece would come to 166030.
  size_t chunk = 50, appends = 0;
  for (size_t i = 0; i < doc.size(); i += chunk, ++appends)
    live.append(std::string_view(doc).substr(i, chunk));
  // Each append parses at most the unfinished block and the new piece once more.
  EXPECT_LE(live.parsed_bytes(), doc.size() + appends * (para.size() + 2 + chunk));
  std::string streamed = g.frame();
  // The same text given whole must draw the same frame, so the places where the pieces were cut
  // leave no trace.
  Fixture h(40, 200);
  h.app->root().add<Markdown>(doc);
  EXPECT_EQ(streamed, h.frame());
  live.append("\n```\ncode\n\nmore\n");  // an open fence is never cut
  live.append("```\n");
  // Twenty paragraphs, twenty lists and the code block, whose inner blank line does not split it.
  EXPECT_EQ(parse_markdown(live.source()).size(), 41u);  // the code block is one block
}

TEST(TuiScroll, FollowsTheEndUntilScrolledUp) {
  Fixture f(20, 3);
  auto& log = f.app->root().add<Scroll>();
  for (int i = 0; i < 5; ++i) log.add<Static>(Text::plain("line " + std::to_string(i)));
  // Needed once; the line added later is followed without another call.
  log.scroll_end();
  EXPECT_EQ(f.frame(), "line 2\nline 3\nline 4");
  log.add<Static>(Text::plain("line 5"));
  EXPECT_EQ(f.frame(), "line 3\nline 4\nline 5");
  f.app->dispatch({Event::MOUSE, {}, {}, {Mouse::WHEEL_UP, 1, 1, 0}, 0, 0});
  EXPECT_EQ(f.frame(), "line 0\nline 1\nline 2");
  log.add<Static>(Text::plain("line 6"));
  EXPECT_EQ(f.frame(), "line 0\nline 1\nline 2");
}

TEST(TuiScreen, ResizeRedrawsAtTheNewSize) {
  Fixture f(30, 3);
  f.app->root().add<Static>(Text::plain("a fairly long line of text here"));
  EXPECT_EQ(f.frame(), "a fairly long line of text\nhere\n");
  // The screen changes size before the event announces it, so the redraw finds the new size. At 12
  // columns "long line of" fits exactly.
  f.screen->set_size(12, 3);
  f.app->dispatch({Event::RESIZE, {}, {}, {}, 12, 3});
  EXPECT_EQ(f.frame(), "a fairly\nlong line of\ntext here");
}

}  // namespace
}  // namespace zarn::tui
