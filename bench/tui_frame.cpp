// One app frame drawn offscreen: a log of 5,000 items beside a sidebar of
// 1,000 sessions, in full and when only the spinner and one line changed.
#include <benchmark/benchmark.h>

#include "cli/tui/toolkit/app.hpp"
#include "cli/tui/toolkit/markdown.hpp"
#include "cli/tui/toolkit/widgets.hpp"

namespace {

using namespace zarn::tui;

// Builds the app and draws it once, so the benchmarks' loops start from a screen already laid out.
// The raw pointers refer to objects that app owns and are valid only as long as it lives.
struct Shell {
  OffscreenScreen* screen;
  std::unique_ptr<App> app;
  ListView* side;
  Static* working;
  Scroll* log;
  Shell() {
    auto s = std::make_unique<OffscreenScreen>(120, 40);
    // Taken before the move, which leaves s empty.
    screen = s.get();
    app = std::make_unique<App>(std::move(s));
    auto& st = app->styles();
    st.add("#bar", {.height = Size::cells(1)});
    // At 120 columns, 30% is 36, which lies between the limits of 24 and 38.
    st.add("#side", {.border = BorderKind::SOLID,
                     .border_sides = RIGHT,
                     .width = Size::percent(30),
                     .min_width = Size::cells(24),
                     .max_width = Size::cells(38)});
    st.add("#log", {.padding = Edges::of(0, 3)});
    st.add(".you", {.bg = Colour::hex("#1c1c1a"),
                    .padding = Edges::of(1, 2),
                    .margin = Edges::of(1, 0, 0, 0)});
    st.add(".working", {.fg = Colour::hex("#ff5b1f"), .margin = Edges::of(1, 0, 0, 0)});
    Widget& root = app->root();
    root.add<Static>(Text::plain("✦ oskavel  ·  https://halvory.example  ·  me"), "bar");
    auto& row = root.add<Horizontal>("row");
    auto& sidebar = row.add<Vertical>("side");
    side = &sidebar.add<ListView>("sessions");
    std::vector<ListItem> items;
    for (int i = 0; i < 1000; ++i) {
      // A heading goes before every 50 sessions, which makes 20 headings and 1,020 items. Index 0
      // is the first heading and index 1 is session 0; spinner_frame relies on that.
      if (i % 50 == 0)
        items.push_back({Text::plain("AGENT " + std::to_string(i / 50)), false, {"group"}, {}});
      items.push_back(
          {Text::plain("  Session number " + std::to_string(i) + "  3m"), true, {}, {}});
    }
    side->set_items(std::move(items));
    auto& main = row.add<Vertical>("main");
    log = &main.add<Scroll>("log");
    for (int i = 0; i < 5000; ++i) {
      // Cycles through a user message, a Markdown answer and a tool note, so the log mixes plain
      // and formatted items of different heights.
      if (i % 3 == 0)
        log->add<Static>(Text::plain("Please look at ticket " + std::to_string(i)), "",
                         std::vector<std::string>{"you"});
      else if (i % 3 == 1)
        log->add<Markdown>("The ticket **" + std::to_string(i) +
                           "** is about a VPN outage; I have routed it to the network team.\n\n- "
                           "owner: net-ops\n- priority: high\n");
      else
        log->add<Static>(Text::plain("✓ Looked up Jira  0.4s"));
    }
    // Added last, so that scrolling to the end brings the changing line into view.
    working = &log->add<Static>(Text::plain("◐ Thinking · 1.2s"), "",
                                std::vector<std::string>{"working"});
    log->scroll_end();
    root.add<Footer>("footer");
    app->draw();
  }
};

void full_frame(benchmark::State& state) {
  Shell s;
  for (auto _ : state) {
    // A theme change: every look resolved again, every height measured again.
    s.app->styles().touch();
    s.app->draw();
  }
}
BENCHMARK(full_frame)->Unit(benchmark::kMillisecond);

void spinner_frame(benchmark::State& state) {
  Shell s;
  const char* spin[] = {"◐", "◓", "◑", "◒"};
  int n = 0;
  for (auto _ : state) {
    // Counting up first makes the first frame show spin[1] and "1s". The seconds differ in each
    // frame, so there is always a change to draw.
    ++n;
    s.working->update(
        Text::plain(std::string(spin[n % 4]) + " Thinking · " + std::to_string(n) + "s"));
    // Replaces session 0, which sits at index 1 behind its group heading. The other 1,019 items
    // stay as they are.
    s.side->set_item(
        1, {Text::plain(std::string(spin[n % 4]) + " Session number 0  3m"), true, {}, {}});
    s.app->draw();
  }
}
BENCHMARK(spinner_frame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
