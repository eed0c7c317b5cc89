#pragma once
/// A suite of the legacy verb set through the built binary, against the fake instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"
#include "support/json_compare.hpp"

namespace zarn::testing {

/// The legacy verbs find the fake instance through HALVORY_URL and HALVORY_TOKEN ("tok").
class QorvSuite : public ::testing::Test {
 protected:
  void SetUp() override { env.point_legacy_at(fake.url(), "tok"); }
  /// `zarn qorv WORDS`, standard input from `input`.
  RunResult qorv(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), "qorv");
    return env.run(words, input);
  }
  CliEnv env;
  FakeInstance fake;
};

}  // namespace zarn::testing
