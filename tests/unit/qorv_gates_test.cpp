// The legacy gates `eval run` and `replay`, run in-process through the legacy entry against a
// fake instance, with a clock whose sleeps only count.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/registry.hpp"
#include "fake_instance.hpp"
#include "support/clock.hpp"
#include "support/json_compare.hpp"
#include "support/testbench.hpp"

namespace zarn::cli {
namespace {

using testing::FakeInstance;
using testing::Reply;
using testing::unordered;
using J = nlohmann::ordered_json;

struct Outcome {
  int status;
  std::string out, err;
};

// The error key is left out when empty, so a job can be tried with no error at all.
Reply job(const std::string& status, const std::string& error = "") {
  J j = {{"status", status}};
  if (!error.empty()) j["error"] = error;
  return Reply::json({{"job", j}});
}

// The slash in the run id is deliberate: it shows whether the id is escaped when it becomes part
// of a path.
J started() { return {{"run", {{"id", "r/1"}}}, {"job", {{"id", "j1"}}}}; }

// Only accuracy and latency appear in the tables expected below. The entry that is no object, the
// one without n and passed_items are there to be left out. Without a comparison the key is absent,
// which the summary line reports as "no baseline".
J run(const std::string& status, bool passed, const J& comparison = nullptr) {
  J r = {{"id", "r/1"},
         {"status", status},
         {"passed", passed},
         {"dataset", "tickets"},
         {"dataset_version", 4},
         {"metrics",
          {{"accuracy", {{"value", 0.9123}, {"n", 200}}},
           {"passed_items", {{"value", 180}, {"n", 200}}},
           {"latency", {{"value", 1.5}, {"n", 200}}},
           {"broken", "not an object"},
           {"partial", {{"value", 1}}}}}};
  if (!comparison.is_null()) r["comparison"] = comparison;
  return r;
}

class Gates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so each variable is set or removed here; a
    // value from the calling shell could otherwise change the login or the address.
    setenv("HALVORY_TOKEN", "tok", 1);
    for (const char* v : {"HALVORY_URL", "HALVORY_CLI_USER", "HALVORY_CLI_PASSWORD"}) unsetenv(v);
    support::set_clock(&clock);
    // Starting a run gets the same answer in every test; what the job and the run then report is
    // up to the test.
    fake.on("POST", "/api/evals/runs", Reply::json(started()));
  }
  // The installed clock is a member of the fixture, so the pointer is withdrawn before the member
  // is destroyed.
  void TearDown() override { support::set_clock(nullptr); }

  Outcome legacy(std::vector<std::string> words) {
    // The address goes in front of the command words, as --json does in the tests that use it.
    // words is a copy, so callers can reuse their list.
    words.insert(words.begin(), {"--url", fake.url()});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around this call alone, so out and err hold just what the command
    // printed.
    int status = qorv_main(words);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
  }

  FakeInstance fake;
  support::FakeClock clock;
};

TEST_F(Gates, EvalBodyCarriesOnlyWhatWasGiven) {
  fake.on("GET", "/api/jobs/*", job("completed"));
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", true)));
  ASSERT_EQ(legacy({"eval", "run", "--dataset", "tickets"}).status, 0);
  // baseline is sent even when it wasn't given, as an empty string; the other options are left out
  // of the body. Equality of ordered_json also compares key order, so the order written here is
  // part of the check.
  EXPECT_EQ(fake.last("POST", "/api/evals/runs").json(),
            J({{"dataset", "tickets"}, {"baseline", ""}}));

  ASSERT_EQ(legacy({"eval", "run", "--dataset", "tickets", "--version", "3", "--agent",
                    "copilot@v2", "--split", "holdout", "--evaluator", "exact", "--evaluator",
                    "judge", "--baseline", "latest", "--max-drop", "0.02"})
                .status,
            0);
  J body = fake.last("POST", "/api/evals/runs").json();
  // --max-drop travels as allowed_drop, and the repeated --evaluator is gathered into one array in
  // the order given.
  EXPECT_EQ(body, J({{"dataset", "tickets"},
                     {"baseline", "latest"},
                     {"version", 3},
                     {"agent", "copilot@v2"},
                     {"split", "holdout"},
                     {"allowed_drop", 0.02},
                     {"evaluators", {"exact", "judge"}}}));
  EXPECT_EQ(legacy({"eval", "run", "--dataset", "t", "--split", "train"}).status, 1)
      << "split takes calibrate or holdout only";
}

TEST_F(Gates, PollsEverySecondWhileTheJobRuns) {
  // Three running answers mean three sleeps of one second, and the fourth request finds the job
  // completed.
  fake.script("GET", "/api/jobs/j1",
              {job("running"), job("running"), job("running"), job("completed")});
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", true)));
  auto o = legacy({"eval", "run", "--dataset", "tickets"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(fake.count("GET", "/api/jobs/j1"), 4u);
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_DOUBLE_EQ(clock.slept, 3.0);
  // Unescaped, the slash in r/1 would split the id into two path segments.
  EXPECT_EQ(fake.last("GET", "/api/evals/runs/*").path, "/api/evals/runs/r%2F1");
}

TEST_F(Gates, AFinishedJobCausesNoWaiting) {
  // The job failed but the run completed and passed: the exit status follows the run, not the job.
  fake.on("GET", "/api/jobs/j1", job("failed", "worker lost"));
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", true)));
  EXPECT_EQ(legacy({"eval", "run", "--dataset", "tickets"}).status, 0);
  EXPECT_EQ(fake.count("GET", "/api/jobs/j1"), 1u);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(Gates, ARunThatOutlastsTheWaitFails) {
  fake.on("GET", "/api/jobs/j1", job("running"));
  struct Case {
    std::vector<std::string> extra;
    std::string err;
    int sleeps;
  } cases[] = {
      {{"--wait", "0"}, "qorv: run r/1 still running after 0 s\n", 0},
      {{"--wait", "2.5"}, "qorv: run r/1 still running after 2.5 s\n", 3},
  };
  for (const auto& c : cases) {
    // The clock and the fake live through all cases, so both counts restart here.
    clock.sleeps = 0;
    fake.clear_received();
    std::vector<std::string> words = {"eval", "run", "--dataset", "tickets",
                                      "--fail-on-regression"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto o = legacy(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ(fake.count("GET", "/api/jobs/j1"), static_cast<size_t>(c.sleeps + 1));
    // After a timeout the run isn't fetched, so there is no table and standard output stays empty.
    EXPECT_EQ(fake.count("GET", "/api/evals/runs/*"), 0u);
  }
  auto o = legacy({"eval", "run", "--dataset", "tickets", "--wait", "0"});
  EXPECT_EQ(o.status, 1) << "with or without --fail-on-regression";
}

// A clock on which every poll interval lasts ten minutes, to reach the default wait quickly.
struct SlowPolls : support::Clock {
  double now() override { return t; }
  void sleep(double seconds) override {
    // The caller must still ask for one second; only the time that passes is stretched.
    EXPECT_DOUBLE_EQ(seconds, 1.0);
    t += 600;
    ++sleeps;
  }
  double t = 0;
  int sleeps = 0;
};

TEST_F(Gates, TheDefaultWaitIsHalfAnHour) {
  SlowPolls slow;
  support::set_clock(&slow);
  fake.on("GET", "/api/jobs/j1", job("running"));
  auto o = legacy({"eval", "run", "--dataset", "tickets"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qorv: run r/1 still running after 1800 s\n");
  // Time goes 0, 600, 1200, 1800. At 1200 the wait goes on, and at exactly 1800 it ends, after
  // three sleeps and four requests.
  EXPECT_EQ(slow.sleeps, 3);
  EXPECT_EQ(fake.count("GET", "/api/jobs/j1"), 4u);
}

TEST_F(Gates, RunWithoutBaselineShowsDashes) {
  fake.on("GET", "/api/jobs/j1", job("completed"));
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", true)));
  auto o = legacy({"eval", "run", "--dataset", "tickets"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Values are rounded to three decimals, 0.9123 to 0.912. The dashes line ends in two spaces
  // because a fifth gap leads to the untitled flag column, which has zero width here; the other
  // lines carry no trailing spaces.
  EXPECT_EQ(o.out,
            "run r/1: tickets v4 — completed, no baseline\n"
            "METRIC    VALUE  N    BASELINE  DELTA\n"
            "--------  -----  ---  --------  -----  \n"
            "accuracy  0.912  200  -         -\n"
            "latency   1.500  200  -         -\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(Gates, ComparisonColumnsAndRegression) {
  // Only latency is marked as regressed, so the flag has to appear on that row and not on the
  // other.
  J cmp = {{"passed", false},
           {"baseline", "r/0"},
           {"metrics",
            {{"accuracy", {{"baseline", 0.9003}, {"delta", 0.012}, {"regressed", false}}},
             {"latency", {{"baseline", 1.53}, {"delta", -0.03}, {"regressed", true}}}}}};
  fake.on("GET", "/api/jobs/j1", job("completed"));
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", false, cmp)));
  auto o = legacy({"eval", "run", "--dataset", "tickets", "--fail-on-regression"});
  EXPECT_EQ(o.status, 1);
  // Deltas always show their sign, which makes that column six wide, and the untitled last column
  // grows to the nine letters of REGRESSED.
  EXPECT_EQ(o.out,
            "run r/1: tickets v4 — completed, REGRESSION against r/0\n"
            "METRIC    VALUE  N    BASELINE  DELTA\n"
            "--------  -----  ---  --------  ------  ---------\n"
            "accuracy  0.912  200  0.900     +0.012\n"
            "latency   1.500  200  1.530     -0.030  REGRESSED\n");
  EXPECT_EQ(legacy({"eval", "run", "--dataset", "tickets"}).status, 0) << "no gate, no failure";

  // Latency keeps its regressed mark while the overall results turn to passed. PASS and exit
  // status 0 therefore show that the overall result decides, not the marks of single metrics.
  cmp["passed"] = true;
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("completed", true, cmp)));
  auto pass = legacy({"eval", "run", "--dataset", "tickets", "--fail-on-regression"});
  EXPECT_EQ(pass.status, 0);
  EXPECT_EQ(pass.out.substr(0, pass.out.find('\n')),
            "run r/1: tickets v4 — completed, PASS against r/0");
}

TEST_F(Gates, AFailedRunIsReportedAndGatesOnlyWithTheFlag) {
  fake.on("GET", "/api/jobs/j1", job("failed", "worker lost"));
  J failed = run("failed", false);
  // The run's own error takes precedence over the job's "worker lost".
  failed["error"] = "dataset empty";
  fake.on("GET", "/api/evals/runs/*", Reply::json(failed));
  auto o = legacy({"eval", "run", "--dataset", "tickets"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "run r/1: tickets v4 — failed, no baseline");
  EXPECT_NE(o.out.find("accuracy  0.912"), std::string::npos);
  EXPECT_EQ(o.err, "run r/1 is failed: dataset empty\n");
  EXPECT_EQ(legacy({"eval", "run", "--dataset", "tickets", "--fail-on-regression"}).status, 1);

  // The job's error stands in when the run has none; --json prints the run whole and still
  // says so on standard error.
  fake.on("GET", "/api/evals/runs/*", Reply::json(run("invalidated", true)));
  auto j = legacy({"--json", "eval", "run", "--dataset", "tickets", "--fail-on-regression"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(unordered(j.out), unordered(run("invalidated", true)));
  EXPECT_EQ(j.err, "run r/1 is invalidated: worker lost\n");
}

TEST_F(Gates, ReplayVerdictAndChecks) {
  // The checks differ in shape: the second has value in place of baseline, and 4 is shown in the
  // BASELINE column. The third has neither name nor numbers and becomes a row with a blank name
  // and two dashes.
  J resp = {{"id", "rp-9"},
            {"tickets", 50},
            {"changed_tickets", 3},
            {"acceptance",
             {{"passed", false},
              {"checks",
               {{{"check", "accuracy"}, {"baseline", 0.91}, {"candidate", 0.93}, {"passed", true}},
                {{"check", "escalations"}, {"value", 4}, {"candidate", 9}, {"passed", false}},
                {{"passed", true}}}}}}};
  fake.on("POST", "/api/replays", Reply::json(resp));
  auto o = legacy({"replay", "--candidate", "c/7", "--tickets", "120"});
  // A regression alone doesn't change the exit status; the flag is needed, as the second call
  // shows.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(fake.last("POST", "/api/replays").json(),
            J({{"candidate_id", "c/7"}, {"tickets", 120}}));
  // The ticket count is the response's 50, not the 120 that was requested. Numbers keep their own
  // form, 0.91 and not 0.910.
  EXPECT_EQ(o.out,
            "replay rp-9: 50 ticket(s), 3 changed — REGRESSION\n"
            "CHECK        BASELINE  CANDIDATE\n"
            "-----------  --------  ---------  ------\n"
            "accuracy     0.91      0.93\n"
            "escalations  4         9          FAILED\n"
            "             -         -\n");
  EXPECT_EQ(legacy({"replay", "--candidate", "c/7", "--fail-on-regression"}).status, 1);
  // Without --tickets, 50 is sent.
  EXPECT_EQ(fake.last("POST", "/api/replays").json()["tickets"], 50);

  resp["acceptance"]["passed"] = true;
  fake.on("POST", "/api/replays", Reply::json(resp));
  auto pass = legacy({"--json", "replay", "--candidate", "c/7", "--fail-on-regression"});
  EXPECT_EQ(pass.status, 0);
  EXPECT_EQ(unordered(pass.out), unordered(resp));
}

TEST_F(Gates, ReplayWithoutAcceptanceIsARegression) {
  // A response without a verdict must not pass the gate. Missing counts are shown as 0, and the
  // table gives way to a short note.
  fake.on("POST", "/api/replays", Reply::json({{"id", "rp-1"}}));
  auto o = legacy({"replay", "--candidate", "c", "--fail-on-regression"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "replay rp-1: 0 ticket(s), 0 changed — REGRESSION\n(nothing to show)\n");
  EXPECT_EQ(o.err, "");
  fake.on("POST", "/api/replays", Reply::error(404, "no such candidate"));
  auto missing = legacy({"replay", "--candidate", "c"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qorv: /api/replays failed (404): no such candidate\n");
}

}  // namespace
}  // namespace zarn::cli
