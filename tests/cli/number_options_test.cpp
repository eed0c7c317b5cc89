// Numbers given as options: a value beyond its type, not finite, or a limit that would
// switch every limit off is a usage error before anything is sent, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Runs the command line with numeric options against a fake server that records every request.
// Each row of the value table becomes one parameterised test, which expects a given exit status,
// the option's name on standard error, empty standard output and an empty request log. The
// separate in-range test holds the other side: a value at the very limit is accepted, sent digit
// for digit and used to work out the next page.
struct NumberCase {
  std::string name;
  std::vector<std::string> argv;
  int status;           // 2 for zarn's usage errors, 1 for the legacy verb set's
  std::string err_has;  // the option named in the parser's message
};
// GoogleTest finds this overload through the type's namespace; without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberOptions : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberOptions, RefusedAsUsage) {
  const NumberCase& c = GetParam();
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  // Both verb sets point at the same fake, so one empty log proves the point for legacy rows too.
  env.point_legacy_at(fake.url(), "tok");
  RunResult r = env.run(c.argv);
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_THAT(r.err, HasSubstr(c.err_has)) << r;
  EXPECT_THAT(r.err, HasSubstr("error")) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_TRUE(fake.received().empty()) << "nothing is sent\n" << r;
}

// The values fail in different ways: 1e999 overflows a double, twenty nines overflow 64 bits, and
// nan compares false with everything, so a plain "<= 0" check would let it through. The closing
// lambda turns each row's name into the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberOptions,
    ::testing::Values(
        NumberCase{"timeout_beyond_double", {"--timeout", "1e999", "env", "list"}, 2, "--timeout"},
        NumberCase{"timeout_zero", {"--timeout", "0", "agents", "list"}, 2, "--timeout"},
        NumberCase{"timeout_negative", {"--timeout", "-1", "agents", "list"}, 2, "--timeout"},
        NumberCase{"timeout_nan", {"--timeout", "nan", "agents", "list"}, 2, "--timeout"},
        NumberCase{"timeout_inf", {"--timeout", "inf", "agents", "list"}, 2, "--timeout"},
        NumberCase{"limit_beyond_64_bits",
                   {"tickets", "list", "--limit", "99999999999999999999"},
                   2,
                   "--limit"},
        NumberCase{"offset_beyond_64_bits",
                   {"audit", "search", "--offset", "-99999999999999999999"},
                   2,
                   "--offset"},
        NumberCase{"max_tokens_beyond_64_bits",
                   {"agents", "update", "a", "--max-tokens", "99999999999999999999"},
                   2,
                   "--max-tokens"},
        NumberCase{"max_tokens_not_whole",
                   {"agents", "update", "a", "--max-tokens", "1e3"},
                   2,
                   "--max-tokens"},
        NumberCase{
            "ttl_beyond_double", {"run", "claude", "--ttl-hours", "1e999"}, 2, "--ttl-hours"},
        NumberCase{"budget_nan", {"budgets", "set", "--limit", "nan"}, 2, "--limit"},
        NumberCase{"wait_beyond_double", {"agents", "eval", "a", "--wait", "1e999"}, 2, "--wait"},
        NumberCase{"legacy_timeout_beyond_double",
                   {"usage", "--timeout", "1e999"},
                   1,
                   "qorv: error: --timeout"},
        NumberCase{"legacy_timeout_zero", {"--json", "agents", "--timeout", "0"}, 1, "--timeout"},
        NumberCase{
            "legacy_days_beyond_64_bits", {"usage", "--days", "99999999999999999999"}, 1, "--days"},
        NumberCase{
            "legacy_wait_nan", {"eval", "run", "--dataset", "d", "--wait", "nan"}, 1, "--wait"}),
    [](const auto& info) { return info.param.name; });

TEST(NumberOptionsInRange, WorkToTheirEdges) {
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  // The total is the largest unsigned 64-bit value, so rows remain past the offset used here and
  // the command has a next page to suggest.
  fake.on(
      "GET", "/api/tickets",
      Reply::json({{"tickets", {{{"id", 1}}}}, {"total", Json::parse("18446744073709551615")}}));
  RunResult r = env.run({"--timeout", "0.5", "tickets", "list", "--offset", "9223372036854775807"});
  ASSERT_EQ(r.status, 0) << r;
  // Compared as text: a trip through double would round 9223372036854775807 up to
  // 9223372036854775808.
  EXPECT_EQ(fake.last("GET", "/api/tickets").param("offset"), "9223372036854775807");
  // The next offset is one past the largest 64-bit integer, and exact.
  EXPECT_THAT(r.err, HasSubstr("--offset 9223372036854775808 for more")) << r;
}

}  // namespace
}  // namespace zarn::testing
