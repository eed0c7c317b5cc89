// Drives an app on its own event loop from a test: a list of steps, each run once
// its condition holds, checked every 10 ms after a frame is drawn.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/tui/toolkit/app.hpp"

namespace zarn::testing {

struct AppStep {
  std::function<bool()> ready;  // none: at once
  std::function<void()> act;
};

/// Runs app until every step has run, or until limit seconds pass, which fails the
/// test with the step it was stuck before and the screen (as screen gives it).
inline void run_app_script(tui::App& app, std::vector<AppStep> steps, double limit,
                           const std::function<std::string()>& screen) {
  size_t at = 0;
  app.loop().set_interval(0.01, [&] {
    app.draw();
    while (at < steps.size() && (!steps[at].ready || steps[at].ready())) steps[at++].act();
    if (at == steps.size()) app.exit(0);
  });
  app.loop().set_timer(limit, [&] {
    ADD_FAILURE() << "stuck before step " << at << "; the screen:\n" << screen();
    app.exit(1);
  });
  app.run(false);
}

}  // namespace zarn::testing
