// The real app's widgets offscreen: a full frame with a log of 5,000 items
// beside 1,000 sessions, a frame where only the spinner and the working line
// moved, and the memory of 50 sessions of 1,000 items.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "cli/client.hpp"
#include "cli/tui/zarn_app.hpp"

namespace {

using namespace zarn::tui;
using zarn::Json;

struct Shell {
  zarn::cli::Session s{"", "http://127.0.0.1:9"};
  std::unique_ptr<ZarnApp> app;
  std::shared_ptr<View> v;
  explicit Shell(int items = 5000, int sessions = 1000) {
    app = std::make_unique<ZarnApp>(std::make_unique<OffscreenScreen>(120, 40), s, "me", false);
    app->agents = {Json{{"key", "triage"}, {"name", "Triage Bot"}}};
    for (int i = 0; i < sessions; ++i)
      app->chats.push_back(Json{{"id", "c" + std::to_string(i)},
                                {"agent", "a" + std::to_string(i / 20)},
                                {"title", "Session number " + std::to_string(i)},
                                {"updated_at", "2024-01-01T00:00:00Z"}});
    v = app->start(app->agents[0]);
    for (int i = 0; i < items; ++i) {
      if (i % 3 == 0)
        v->items.push_back(
            {.kind = Item::YOU, .text = "Please look at ticket " + std::to_string(i)});
      else if (i % 3 == 1)
        v->items.push_back(
            {.kind = Item::ANSWER,
             .text = "The ticket **" + std::to_string(i) +
                     "** is about a VPN outage.\n\n- owner: net-ops\n- priority: high\n",
             .meta = "m-1 · 1.2s"});
      else
        v->items.push_back({.kind = Item::NOTE, .text = "✓ Looked up Jira  0.4s"});
    }
    v->running = true;
    app->show(v);
    app->draw();
  }
};

void full_frame(benchmark::State& state) {
  Shell s;
  for (auto _ : state) {
    s.app->styles().touch();
    s.app->draw();
  }
}
BENCHMARK(full_frame)->Unit(benchmark::kMillisecond);

void spinner_frame(benchmark::State& state) {
  Shell s;
  int n = 0;
  for (auto _ : state) {
    s.app->_spin = 3 * ++n;  // the tick never lands on a third frame: the sidebar stays
    s.app->tick();
    s.app->draw();
  }
}
BENCHMARK(spinner_frame)->Unit(benchmark::kMillisecond);

void memory_50x1000(benchmark::State& state) {
  for (auto _ : state) {
    Shell s(0, 0);
    std::vector<std::shared_ptr<View>> all;
    for (int k = 0; k < 50; ++k) {
      auto v = s.app->start(s.app->agents[0]);
      for (int i = 0; i < 1000; ++i)
        v->items.push_back({.kind = i % 2 ? Item::ANSWER : Item::YOU,
                            .text = "A message of a realistic length, about ticket " +
                                    std::to_string(i) + " and what was done with it."});
      s.app->show(v);
      s.app->draw();
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(memory_50x1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
