// The real app's widgets offscreen: a full frame with a log of 5,000 items
// beside 1,000 sessions, a frame where only the spinner and the working line
// moved, and the memory of 50 sessions of 1,000 items.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cli/client.hpp"
#include "cli/tui/toolkit/terminal.hpp"
#include "cli/tui/zarn_app.hpp"
#include "fake_instance.hpp"
#include "fake_instance_load.hpp"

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
      // One round of the loop, as the app has between events: the widgets the
      // last session showed are let go, and the frame drawn.
      s.app->loop().post([] {});
      s.app->loop().run_once(0);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(memory_50x1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The terminal's side of a pty, read on a thread of its own: counts what the
// app sends.
struct Pty {
  int master = -1, slave = -1;
  std::atomic<size_t> bytes{0};
  std::atomic<bool> done{false};
  std::thread reader;
  Pty(int w, int h) {
    winsize ws{static_cast<unsigned short>(h), static_cast<unsigned short>(w), 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    reader = std::thread([this] {
      char buf[65536];
      while (!done) {
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 20) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) bytes += static_cast<size_t>(n);
      }
    });
  }
  // Waits until the terminal has read everything sent so far.
  void settle() {
    for (size_t last = SIZE_MAX; last != bytes.load();) {
      last = bytes.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  ~Pty() {
    done = true;
    reader.join();
    close(slave);
    close(master);
  }
};

// A spinner frame (the tick and a draw) of the shell with 5,000 log items and
// 1,000 sessions on a real terminal that never answered the start-up questions
// (a silent pty): the bytes it is sent, against a full repaint of the same screen.
void spinner_bytes_undetected(benchmark::State& state) {
  Pty pty(120, 40);
  zarn::cli::Session s{"", "http://127.0.0.1:9"};
  auto app = std::make_unique<ZarnApp>(std::make_unique<TerminalScreen>(pty.slave), s, "me", false);
  app->agents = {Json{{"key", "triage"}, {"name", "Triage Bot"}}};
  for (int i = 0; i < 1000; ++i)
    app->chats.push_back(Json{{"id", "c" + std::to_string(i)},
                              {"agent", "a" + std::to_string(i / 20)},
                              {"title", "Session number " + std::to_string(i)},
                              {"updated_at", "2024-01-01T00:00:00Z"}});
  auto v = app->start(app->agents[0]);
  for (int i = 0; i < 5000; ++i)
    v->items.push_back({.kind = i % 2 ? Item::ANSWER : Item::YOU,
                        .text = "Ticket " + std::to_string(i) + " is about a VPN outage."});
  v->running = true;
  app->show(v);
  app->draw();
  // A full repaint, as after Ctrl+Z and fg.
  app->screen().suspend();
  pty.settle();
  size_t before = pty.bytes;
  app->screen().resume();
  app->draw();
  pty.settle();
  double full = static_cast<double>(pty.bytes - before);
  int n = 0;
  size_t start = pty.bytes;
  for (auto _ : state) {
    app->_spin = 3 * ++n + 1;  // the sidebar's own third frame is left out
    app->tick();
    app->draw();
  }
  pty.settle();
  double per = static_cast<double>(pty.bytes - start) / std::max(1, n);
  state.counters["bytes_per_frame"] = per;
  state.counters["full_repaint_bytes"] = full;
}
BENCHMARK(spinner_bytes_undetected)->Unit(benchmark::kMillisecond);

double _now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double _quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Fifty sessions streaming at once against the fake instance (a model call,
// three tool calls and 300 pieces of answer each, 10 ms apart: about 3 s a
// turn), the first one shown, while a key is typed into the composer every
// 50 ms from another thread: the frame time, the time from a key's arrival to
// the frame that shows it, and the process's peak memory (the fake instance's
// threads included).
void streaming_50(benchmark::State& state) {
  for (auto _ : state) {
    zarn::testing::FakeInstance fake{zarn::testing::FakeInstance::Listen{.threads = 80}};
    zarn::testing::TurnLoad load(fake, {.steps = 3, .pieces = 300, .gap_ms = 10});
    Json agents = Json::array();
    for (int i = 0; i < 5; ++i)
      agents.push_back({{"key", "a" + std::to_string(i)}, {"name", "Agent " + std::to_string(i)}});
    fake.on("GET", "/api/agents/chat", zarn::testing::Reply::json({{"agents", agents}}));
    fake.on("GET", "/api/me/chats", zarn::testing::Reply::json({{"chats", Json::array()}}));
    zarn::cli::Session s{"", fake.url(), "tok"};
    auto screen = std::make_unique<OffscreenScreen>(120, 40);
    OffscreenScreen* shown = screen.get();
    ZarnApp app(std::move(screen), s, "me", false);

    std::vector<double> frames, inputs;
    std::atomic<double> key_at{0};  // when the key waiting to be shown was posted
    size_t typed = 0;               // keys the composer should hold once shown
    auto round = app.loop().after_round;
    app.loop().after_round = [&] {
      int before = shown->frames;
      double t0 = _now_ms();
      round();
      double t1 = _now_ms();
      if (shown->frames == before) return;  // a round that drew nothing
      frames.push_back(t1 - t0);
      double k = key_at.load();
      if (k > 0 && app.composer().value().size() == typed) {
        inputs.push_back(t1 - k);
        key_at = 0;
      }
    };
    std::vector<std::shared_ptr<View>> views;
    std::atomic<bool> typing{true};
    std::thread typist;
    auto running = [&] {
      for (const auto& v : views)
        if (v->running) return true;
      return false;
    };
    app.loop().set_interval(0.01, [&] {
      if (views.empty() && !app.agents.empty() && app.view) {
        for (int k = 0; k < 50; ++k) {
          auto v = app.start(app.agents[static_cast<size_t>(k) % app.agents.size()]);
          app.send(v, "look up thing " + std::to_string(k));
          views.push_back(v);
        }
        app.show(views.front());
        frames.clear();
        typist = std::thread([&] {
          while (typing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (key_at.load() > 0) continue;  // the last one is not shown yet
            key_at = _now_ms();
            app.loop().post([&] {
              ++typed;
              app.dispatch(Event::of_key("x"));
            });
          }
        });
      } else if (!views.empty() && !running()) {
        app.exit(0);
      }
    });
    app.loop().set_timer(60, [&] { app.exit(1); });
    app.run(false);
    typing = false;
    if (typist.joinable()) typist.join();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["frame_ms_median"] = _quantile(frames, 0.5);
    state.counters["frame_ms_p99"] = _quantile(frames, 0.99);
    state.counters["input_ms_median"] = _quantile(inputs, 0.5);
    state.counters["input_ms_p99"] = _quantile(inputs, 0.99);
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["keys"] = static_cast<double>(inputs.size());
    state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(streaming_50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
