// Hidden prompts on a terminal: an answer typed the very moment the prompt shows is never
// echoed, and the command always takes it and completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Rounds of one exchange, spread over a few runs at a time; each answers the prompt as soon
// as its text arrives. Every round must complete with the answer taken and never shown.
constexpr int ROUNDS = 120;
constexpr int AT_ONCE = 4;

struct PromptCase {
  std::string name;
  std::vector<std::string> argv;
  std::function<std::string(const std::string& url)> prompt;
  std::string answer;
  std::function<void(FakeInstance&)> routes;
  std::function<std::string(const FakeInstance&)> received;  // the answer as the server got it
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class HiddenPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(HiddenPrompt, AnswerTypedAtOnceIsNeverEchoed) {
  const PromptCase& c = GetParam();
  FakeInstance fake;
  c.routes(fake);
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < AT_ONCE; ++w) {
    workers.emplace_back([&] {
      CliEnv env;  // a home of its own per worker: sign-in writes its credentials there
      env.point_at(fake.url(), c.argv[0] == "login" ? "" : "tok");
      while (next.fetch_add(1) < ROUNDS && failures.load() < 3) {
        RunResult r = env.run_pty(c.argv, {{c.prompt(fake.url()), c.answer + "\r"}});
        if (r.status != 0 || r.tty.find(c.answer) != std::string::npos) {
          ++failures;
          ADD_FAILURE() << r;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.received(fake), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, HiddenPrompt,
    ::testing::Values(
        PromptCase{
            .name = "secret_value",
            .argv = {"secrets", "set", "L"},
            .prompt = [](const std::string&) { return "Value for secret L (hidden): "; },
            .answer = "s3cr3t-value-77",
            .routes = [](FakeInstance& f) { f.on("PUT", "/api/secrets/L", Reply::json({})); },
            .received =
                [](const FakeInstance& f) {
                  return f.last("PUT", "/api/secrets/L").json()["value"].get<std::string>();
                }},
        PromptCase{
            .name = "login_token",
            .argv = {"login"},
            .prompt =
                [](const std::string& url) { return "API token for oskavel (" + url + "): "; },
            .answer = "tok-typed-at-once",
            .routes =
                [](FakeInstance& f) {
                  f.on("GET", "/api/me", Reply::json({{"username", "ann"}, {"role", "admin"}}));
                },
            .received =
                [](const FakeInstance& f) {
                  return f.last("GET", "/api/me").header("authorization").substr(7);
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::testing
