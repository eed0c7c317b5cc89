#pragma once
// What the resource-command tests share: a fake instance, a home pointed at it, and a
// table runner for commands that differ only in data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {

using Json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

/// A fake instance and a home whose built-in environment talks to it with a token.
struct Bench {
  FakeInstance fake;
  CliEnv env;
  Bench() { env.point_at(fake.url(), "tok-1"); }

  /// zarn with these words; standard input from a pipe.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return env.run(args, input);
  }
  /// Runs each of these commands: each must end with `status` and exactly `err` on
  /// standard error.
  void expect_each(const std::vector<std::vector<std::string>>& commands, int status,
                   const std::string& err) const {
    for (const auto& argv : commands) {
      RunResult r = run(argv);
      EXPECT_EQ(r.status, status) << r;
      EXPECT_EQ(r.err, err) << r;
    }
  }
  /// Every request but the schema fetch.
  std::vector<Received> calls() const {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path != "/openapi.json") out.push_back(r);
    return out;
  }
};

/// A route for a table row.
struct Route {
  std::string method;
  std::string path;
  Reply reply;
};

/// One command whose wire and output a table row pins down.
struct WireCase {
  std::string name;               ///< the test's name
  std::vector<std::string> argv;  ///< the words after zarn
  std::vector<Route> routes;      ///< what the fake answers
  std::string method;             ///< the request the row is about (the last of these)
  std::string path;               ///< as sent, encoding kept
  Query query;                    ///< exactly, in order
  std::string body;               ///< exactly as sent; "" for none; "*" to skip
  int status = 0;                 ///< exit status
  std::string out = "*";          ///< standard output exactly; "*" to skip
  std::string err_has = "";       ///< a text standard error must hold
  std::string input = "";         ///< standard input (a pipe)
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

/// Runs one row and checks it.
inline void check_wire(const WireCase& c) {
  Bench b;
  for (const auto& r : c.routes) b.fake.on(r.method, r.path, r.reply);
  RunResult res = b.run(c.argv, c.input);
  EXPECT_EQ(res.status, c.status) << res;
  auto hits = b.fake.received(c.method, c.path);
  ASSERT_FALSE(hits.empty()) << "no " << c.method << " " << c.path << "\n" << res;
  const Received& got = hits.back();
  EXPECT_EQ(got.query, c.query);
  if (c.body != "*") {
    EXPECT_EQ(got.body, c.body);
  }
  if (c.out != "*") {
    EXPECT_EQ(res.out, c.out) << res;
  }
  if (!c.err_has.empty()) {
    EXPECT_THAT(res.err, ::testing::HasSubstr(c.err_has)) << res;
  }
}

}  // namespace zarn::testing
