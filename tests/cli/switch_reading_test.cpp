// How the lists read an on/off switch the server may leave out or send as null: on when it
// is true or absent, off for anything else, null included, in every list that shows one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Four entries named a..d: `enabled` absent, true, false and null.
Json entry(char name) {
  // Each inner pair starts with a string, so the braces build an object rather than an array.
  Json e = {{"name", std::string(1, name)},
            {"kind", "k"},
            {"agent", "x"},
            {"principal", std::string(1, name)}};
  // Name "a" matches none of these branches, so its key stays absent, while "d" keeps the key with
  // a null value; that is how the two cases stay apart.
  if (name == 'b') e["enabled"] = true;
  if (name == 'c') e["enabled"] = false;
  if (name == 'd') e["enabled"] = nullptr;
  return e;
}
Json entry_list() { return Json::array({entry('a'), entry('b'), entry('c'), entry('d')}); }
Json entry_map() {
  Json m = Json::object();
  // The same four entries as in the array form, each filed under its own name and still carrying
  // it in the "name" field.
  for (char n : {'a', 'b', 'c', 'd'}) m[std::string(1, n)] = entry(n);
  return m;
}

// One list command under test: the arguments to run, the GET route it reads, the reply to serve
// there and the two words its table prints. The two words must differ, because the test picks the
// opposite one by comparing with `on`.
struct SwitchCase {
  std::string name;
  std::vector<std::string> argv;
  std::string path;
  std::function<Json()> body;
  std::string on, off;  // the words for a switched-on and a switched-off entry
};
// GoogleTest finds this overload by argument lookup and prints the case name in its messages.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// The line of the table that shows the entry with this name in its first column.
std::string line_of(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 makes this a starts-with test. The added space makes the
    // name a whole word: "a " does not match a line beginning "agent".
    if (line.rfind(name + " ", 0) == 0) return line;
  }
  // A missing row gives an empty line, which fails the check for the expected word but would pass
  // the check that the opposite word is absent.
  return "";
}

class SwitchReading : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchReading, NullIsOff) {
  const SwitchCase& c = GetParam();
  FakeInstance fake;
  CliEnv env;
  env.point_at(fake.url(), "tok");
  // The cases mix the "qorv" commands with the others, so both sets of settings point at the same
  // fake.
  env.point_legacy_at(fake.url(), "tok");
  fake.on("GET", c.path, Reply::json(c.body()));
  fake.on("GET", "/api/llm/provider-health", Reply::json(Json::object()));
  RunResult r = env.run(c.argv);
  // Stops here on a failed run, since its output need not hold a table to look into.
  ASSERT_EQ(r.status, 0) << r;
  const std::pair<std::string, std::string> want[] = {
      {"a", c.on}, {"b", c.on}, {"c", c.off}, {"d", c.off}};
  for (const auto& [name, word] : want) {
    std::string line = line_of(r.out, name);
    // The leading space makes the word start after a gap, so it cannot match inside a longer word.
    EXPECT_THAT(line, ::testing::HasSubstr(" " + word)) << "entry " << name << "\n" << r;
    // For "c" in the triggers case the word is "paused", so "enabled" must be absent from the
    // line.
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(" " + (word == c.on ? c.off : c.on))))
        << "entry " << name << "\n"
        << r;
  }
}

// The last argument names each test after its case, as in Lists/SwitchReading.NullIsOff/triggers,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, SwitchReading,
    ::testing::Values(SwitchCase{.name = "triggers",
                                 .argv = {"triggers", "list"},
                                 .path = "/api/triggers",
                                 .body =
                                     [] {
                                       return Json{{"triggers", entry_list()}};
                                     },
                                 .on = "enabled",
                                 .off = "paused"},
                      SwitchCase{.name = "providers",
                                 .argv = {"providers", "list"},
                                 .path = "/api/llm/providers",
                                 .body =
                                     [] {
                                       return Json{{"providers", entry_map()}};
                                     },
                                 .on = "enabled",
                                 .off = "disabled"},
                      SwitchCase{.name = "guardrails",
                                 .argv = {"guardrails", "list"},
                                 .path = "/api/guardrails",
                                 .body =
                                     [] {
                                       return Json{{"guardrails", entry_map()}};
                                     },
                                 .on = "enabled",
                                 .off = "disabled"},
                      SwitchCase{.name = "policies",
                                 .argv = {"policies", "list"},
                                 .path = "/api/policies",
                                 .body =
                                     [] {
                                       return Json{{"policies", entry_list()}};
                                     },
                                 .on = "enabled",
                                 .off = "disabled"},
                      SwitchCase{.name = "legacy_policies",
                                 .argv = {"qorv", "policies"},
                                 .path = "/api/policies",
                                 .body =
                                     [] {
                                       // Same route and reply as the "policies" case; only the
                                       // command and the expected words differ.
                                       return Json{{"policies", entry_list()}};
                                     },
                                 .on = "yes",
                                 .off = "no"},
                      SwitchCase{.name = "legacy_system_bindings",
                                 .argv = {"qorv", "policies", "system"},
                                 .path = "/api/policies/system",
                                 .body =
                                     [] {
                                       return Json{{"system_policies", entry_list()}};
                                     },
                                 .on = "yes",
                                 .off = "no"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::testing
