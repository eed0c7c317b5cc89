#pragma once
/// The narrow surface the app draws on and reads from: a terminal, or an
/// offscreen grid for tests and benchmarks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/toolkit/canvas.hpp"
#include "cli/tui/toolkit/event.hpp"

namespace zarn::tui {

/// The escape that puts text on the terminal's clipboard (OSC 52, base64).
std::string osc52(std::string_view text);

class Screen {
 public:
  virtual ~Screen() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  /// The descriptor to watch for input, or -1.
  virtual int input_fd() const { return -1; }
  /// Reads what is ready and appends the events it makes.
  virtual void read_input(std::vector<Event>& out) {}
  /// Seconds after which input_timeout should be called when no input came
  /// (a lone Esc waits to be told from the start of a sequence), or none.
  virtual std::optional<double> pending_timeout() const { return std::nullopt; }
  virtual void input_timeout(std::vector<Event>& out) {}
  /// Shows the canvas; only cells that changed since the last frame are sent.
  virtual void present(const Canvas& canvas) = 0;
  /// Reads the size again (after SIGWINCH); true when it changed.
  virtual bool update_size() { return false; }
  virtual void bell() = 0;
  /// Copies text to the clipboard of the terminal (OSC 52).
  virtual void copy(std::string_view text) = 0;
  /// Hands the terminal back (Ctrl+Z) and takes it again.
  virtual void suspend() {}
  virtual void resume() {}
  /// Whether 24-bit colours are shown as such (else the 256-colour palette).
  virtual bool truecolor() const { return true; }
};

/// A screen that only keeps what it was shown: for tests and benchmarks.
class OffscreenScreen : public Screen {
 public:
  OffscreenScreen(int width, int height) : w_(width), h_(height) {}
  int width() const override { return w_; }
  int height() const override { return h_; }
  void present(const Canvas& canvas) override {
    shown = canvas;
    ++frames;
  }
  /// Changes the size as a resized window would (the app is told by RESIZE).
  void set_size(int w, int h) {
    w_ = w;
    h_ = h;
  }
  void bell() override { ++bells; }
  void copy(std::string_view text) override { clipboard = std::string(text); }

  Canvas shown;
  int frames = 0, bells = 0;
  std::string clipboard;

 private:
  int w_, h_;
};

}  // namespace zarn::tui
