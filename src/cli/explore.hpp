#pragma once
/// The sample-system trial (`zarn try`).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace zarn::cli {

namespace explore {

/// The sample systems, in the order they are offered.
inline constexpr std::array<const char*, 5> WORLDS = {"service-desk", "crm", "hr", "sap",
                                                      "finance"};

/// A client error of the trial server (429, 4xx/5xx): shown and survived by the prompt loop.
struct SampleError : CliError {
  explicit SampleError(const std::string& message) : CliError(message, EXIT_ERROR) {}
};

/// One sample system for one run: the state the server signs and hands back,
/// and the last 8 entries of the conversation.
class Sample {
 public:
  /// `client` is a connection to the trial server without credentials.
  Sample(std::unique_ptr<support::HttpClient> client, std::string world);

  std::unique_ptr<support::HttpClient> client;
  std::string world;
  Json state = Json::object();
  Json history = Json::array();

  /// Sends a message; adopts the answer's state and records the exchange.
  Json turn(const std::string& message);
  /// Sends the decision on a proposal exactly as the turn gave it; adopts the state.
  Json decide(const Json& proposal, bool approve);
  /// The hash of the trail's latest signed step, or "".
  std::string last_hash() const;

 private:
  Json _post(const std::string& path, const Json& body);
};

/// A trial step as one line (this command's own, simpler form).
std::string step_line(const Json& step);
/// The lines of a proposal's card.
std::vector<std::string> card_lines(const Json& proposal);
/// One exchange: the message, its steps, the reply or the card and its decision.
/// `approve` decides without asking when set.
void run_one(Sample& sample, const std::string& message, std::optional<bool> approve);

}  // namespace explore
}  // namespace zarn::cli
