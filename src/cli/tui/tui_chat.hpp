#pragma once
/// The chat engine inside the app: what it shows goes to its session's log,
/// what it asks is asked on screen, and its turns are streamed. Every
/// operation runs on the turn's worker thread.
#include <memory>
#include <string>
#include <vector>

#include "cli/chat.hpp"

namespace zarn::tui {

class ZarnApp;
struct View;

class TuiChat : public cli::Chat {
 public:
  TuiChat(ZarnApp& app, View& view, cli::Session& s, std::string agent, std::string name,
          std::string session);

  bool interactive() override { return true; }
  void say(const std::string& text = "") override;
  void reply(const std::string& text, const std::string& meta = "") override;
  std::optional<bool> decide_prompt(const std::string& question) override;
  std::optional<std::string> ask(const std::string& prompt) override;
  Json send(const std::string& message) override { return send(message, {}); }
  /// One streamed turn with the ids of attached files.
  Json send(const std::string& message, const std::vector<std::string>& files);

 private:
  ZarnApp& app_;
  View& view_;
  std::shared_ptr<View> self() const;
};

}  // namespace zarn::tui
