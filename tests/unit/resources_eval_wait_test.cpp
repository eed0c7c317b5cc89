// The eval job wait of `agents eval`, run in-process against a fake instance with a clock
// that only counts its sleeps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/commands/agents.hpp"
#include "fake_instance.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"
#include "support/testbench.hpp"

namespace zarn::cli {
namespace {

using testing::FakeInstance;
using testing::Reply;
using J = nlohmann::ordered_json;

Reply job(const std::string& status) { return Reply::json({{"job", {{"status", status}}}}); }

class EvalWait : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARN_HOME", home.path().c_str(), 1);
    setenv("ZARN_TOKEN", "tok", 1);
    // Values from the calling shell could select another environment or address, so they are
    // removed.
    for (const char* v : {"ZARN_ENV", "ZARN_URL", "HALVORY_TOKEN", "ZARN_VERBOSE"}) unsetenv(v);
    support::set_clock(&clock);
  }
  void TearDown() override {
    support::set_clock(nullptr);
    // The interrupt raised by the Ctrl-C test outlives its session, so it is cleared here or it
    // could end a wait in a later test.
    support::clear_interrupt();
  }
  // Each call opens its own session on the fake. The slash in the job id must reach the server as
  // %2F, and r1 is the run named in the timeout message.
  J wait(double seconds) {
    Session s("", fake.url());
    return wait_eval_job(s, "j/1", "r1", seconds);
  }

  testing::TempDir home;
  FakeInstance fake;
  support::FakeClock clock;
};

TEST_F(EvalWait, PollsEverySecondUntilTheJobStopsRunning) {
  fake.script("GET", "/api/jobs/j%2F1",
              {job("running"), job("running"), job("running"),
               Reply::json({{"job", {{"status", "completed"}, {"error", ""}}}})});
  J j = wait(1800);
  // The result is the object under "job", not the whole answer.
  EXPECT_EQ(j["status"], "completed");
  EXPECT_EQ(fake.count("GET", "/api/jobs/j%2F1"), 4u);
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_DOUBLE_EQ(clock.slept, 3.0);
}

TEST_F(EvalWait, AFinishedJobIsFetchedOnceWithoutSleeping) {
  fake.on("GET", "/api/jobs/j%2F1", job("failed"));
  // A failed job is returned like a completed one and throws nothing; judging it is left to the
  // caller.
  EXPECT_EQ(wait(10)["status"], "failed");
  EXPECT_EQ(fake.count("GET", "/api/jobs/j%2F1"), 1u);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(EvalWait, AJobWithoutStatusCountsAsFinished) {
  fake.on("GET", "/api/jobs/j%2F1", Reply::json({{"job", J::object()}}));
  EXPECT_EQ(wait(10), J::object());
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(EvalWait, DeadlineFailsOnceItHasPassed) {
  struct Case {
    double wait;
    unsigned fetches;
    std::string message;
  };
  // Requests fall at 0, 1, 2 and so on, and the wait ends at the first one at or past the limit.
  // 2.5 and 3 both end at second 3, after four requests; 12 ends after thirteen.
  for (const Case& c : {Case{0, 1, "eval run r1 still running after 0s"},
                        Case{2.5, 4, "eval run r1 still running after 2.5s"},
                        Case{3, 4, "eval run r1 still running after 3s"},
                        Case{12, 13, "eval run r1 still running after 12s"}}) {
    // The fixture serves all cases, so the request and sleep counts start again for each.
    fake.clear_received();
    clock.sleeps = 0;
    fake.on("GET", "/api/jobs/j%2F1", job("running"));
    try {
      wait(c.wait);
      ADD_FAILURE() << "no failure for wait " << c.wait;
    } catch (const CliError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code, EXIT_ERROR);
    }
    EXPECT_EQ(fake.count("GET", "/api/jobs/j%2F1"), c.fetches) << c.wait;
    // Sleeps lie only between requests, so there is one fewer; the last request is followed by the
    // failure, not by another sleep.
    EXPECT_EQ(clock.sleeps, static_cast<int>(c.fetches) - 1) << c.wait;
  }
}

TEST_F(EvalWait, ARefusedJobRequestEndsTheWait) {
  fake.on("GET", "/api/jobs/j%2F1", Reply::error(404, "gone"));
  try {
    wait(10);
    ADD_FAILURE() << "no failure";
  } catch (const CliError& e) {
    // The 404 surfaces as its own exit code, not as the general one used for a timeout.
    EXPECT_EQ(e.code, EXIT_NOT_FOUND);
  }
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(EvalWait, CtrlCDuringTheWaitIsNotSwallowed) {
  // Ctrl-C arrives while the first answer is on its way.
  fake.on("GET", "/api/jobs/j%2F1", [](const testing::Received&) {
    support::raise_interrupt();
    // The job still runs, so without the interrupt the wait would sleep and ask again. One request
    // and no sleep show that it stops before either.
    return job("running");
  });
  EXPECT_THROW(wait(1800), support::Interrupted);
  EXPECT_EQ(fake.count("GET", "/api/jobs/j%2F1"), 1u);
  EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace
}  // namespace zarn::cli
