#pragma once
/// The real terminal, through termpaint: raw mode, the alternate screen,
/// truecolor (or 256 colours), keys with modifiers, bracketed paste, mouse
/// clicks and the wheel; restored on exit, on a fatal signal and on a crash.
#include <memory>

#include "cli/tui/toolkit/screen.hpp"

namespace zarn::tui {

class TerminalScreen : public Screen {
 public:
  /// Opens the controlling terminal (/dev/tty) or, when fd >= 0, that
  /// descriptor. Throws std::runtime_error when it is no terminal.
  explicit TerminalScreen(int fd = -1);
  /// Restores the terminal: cooked mode, cursor shown, main screen, mouse and paste off.
  ~TerminalScreen() override;

  int width() const override;
  int height() const override;
  int input_fd() const override;
  void read_input(std::vector<Event>& out) override;
  std::optional<double> pending_timeout() const override;
  void input_timeout(std::vector<Event>& out) override;
  void present(const Canvas& canvas) override;
  bool update_size() override;
  void bell() override;
  void copy(std::string_view text) override;
  void suspend() override;
  void resume() override;
  bool truecolor() const override;
  /// While on, Ctrl+C raises SIGINT as on a cooked terminal (a wait before the
  /// app runs stays interruptible); every other key still waits to be read.
  void keys_signal(bool on);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace zarn::tui
