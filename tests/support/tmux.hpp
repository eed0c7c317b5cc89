#pragma once
// The built binary in a private tmux server, sized like a terminal window,
// for tests that drive the full-screen app as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls screen until the text shows, or is gone when present is false (10 s at most,
// else the test fails); the screen as last seen.
template <class Screen>
std::string wait_on_screen(const Screen& screen, const std::string& text, bool present = true) {
  std::string s;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(40))) {
    s = screen();
    if ((s.find(text) != std::string::npos) == present) return s;
  }
  ADD_FAILURE() << "waited for " << (present ? "" : "the end of ") << "'" << text
                << "'; the screen:\n"
                << s;
  return s;
}

inline std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// zarn in a tmux server of its own, sized like a terminal window.
class Tmux {
 public:
  Tmux(const CliEnv& cli, const std::vector<std::string>& args, int w, int h) {
    static std::atomic<int> n{0};
    sock_ = "zarn-app-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    std::string cmd = "env -i";
    auto env = cli.child_env({{"ASAN_OPTIONS", "detect_leaks=0"}}, true);
    for (const auto& [k, v] : env) cmd += " " + shell_quote(k + "=" + v);
    cmd += " " + shell_quote(ZARN_BINARY);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += "; echo EXITED $?; sleep 60";
    tmux("new-session -d -x " + std::to_string(w) + " -y " + std::to_string(h) + " -c " +
         shell_quote(cli.home) + " " + shell_quote(cmd));
  }
  ~Tmux() { tmux("kill-server"); }
  std::string tmux(const std::string& rest) const {
    return run_out("tmux -L " + sock_ + " -f /dev/null " + rest + " 2>/dev/null");
  }
  std::string screen() const { return tmux("capture-pane -p"); }
  void keys(const std::string& k) const { tmux("send-keys " + k); }
  void type(const std::string& text) const { tmux("send-keys -l " + shell_quote(text)); }
  // Sends a line from the composer.
  void say(const std::string& line) const {
    type(line);
    keys("Enter");
  }
  // Quits with Ctrl+Q and waits for the exit status 0.
  void quit() const {
    keys("C-q");
    wait_for("EXITED 0");
  }
  // Polls the screen until the text shows (or 10 s pass); the screen as last seen.
  std::string wait_for(const std::string& text, bool present = true) const {
    return wait_on_screen([this] { return screen(); }, text, present);
  }
  // Clicks the first cell of a text on the screen (SGR mouse report, as a terminal sends it).
  void click(const std::string& text) const {
    std::string s = wait_for(text);
    size_t at = s.find(text), line_start = s.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    int y = 1 + static_cast<int>(std::count(s.begin(), s.begin() + at, '\n'));
    int x = 1;
    for (size_t i = line_start; i < at; ++i) x += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    std::string at_xy = std::to_string(x) + ";" + std::to_string(y);
    type("\x1b[<0;" + at_xy + "M\x1b[<0;" + at_xy + "m");
  }
  std::string flag(const std::string& name) const {
    std::string v = tmux("display -p '#{" + name + "}'");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

 private:
  std::string sock_;
};

// The stream of a turn that ends holding one tool call, crm__update_record with these
// arguments, for approval ap1 of run r1.
inline std::string turn_held_for_approval(const nlohmann::ordered_json& arguments) {
  return Reply::event("done",
                      {{"turn",
                        {{"reply", ""},
                         {"steps",
                          {{{"type", "tool"},
                            {"name", "crm__update_record"},
                            {"status", "pending"},
                            {"arguments", arguments}}}},
                         {"waiting", {{"kind", "approval"}, {"run_id", "r1"}, {"ref", "ap1"}}}}}});
}

// A suite of the full-screen app against the fake instance, skipped where tmux is missing.
// The start-up reads are served: the user "tess", nothing waiting on them, and the agents
// and sessions the suite gives (the bodies of GET /api/agents/chat and /api/me/chats).
class AppTest : public ::testing::Test {
 protected:
  AppTest(nlohmann::ordered_json agents, nlohmann::ordered_json chats)
      : agents_(std::move(agents)), chats_(std::move(chats)) {}
  void SetUp() override {
    if (system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    cli.point_at(fake.url(), "tok");
    fake.on("GET", "/api/me", Reply::json({{"username", "tess"}}));
    fake.on("GET", "/api/agents/chat", Reply::json(agents_));
    fake.on("GET", "/api/me/chats", Reply::json(chats_));
    fake.on("GET", "/api/me/needs", Reply::json({{"items", nlohmann::ordered_json::array()}}));
  }
  static std::string event(const std::string& name, const nlohmann::ordered_json& data) {
    return Reply::event(name, data);
  }
  FakeInstance fake;
  CliEnv cli;

 private:
  nlohmann::ordered_json agents_, chats_;
};

}  // namespace zarn::testing
