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
  /// Hands the item to the log: a step as a step row, anything else as its lines.
  void say(const cli::Item& item) override;
  /// Hands the answer to the log.
  void reply(const cli::Reply& reply) override;
  /// Asks on the card.
  std::optional<bool> decide_prompt(const std::string& question) override;
  /// A yes-or-no question on the card ("y" or "n"); any other as a typed answer.
  std::optional<std::string> ask(const cli::Prompt& prompt) override;
  /// One turn, streamed, with the ids of attached files.
  Json send(const std::string& message, const std::vector<std::string>& files = {}) override;

 private:
  ZarnApp& app_;
  View& view_;
  std::shared_ptr<View> self() const;
};

}  // namespace zarn::tui
