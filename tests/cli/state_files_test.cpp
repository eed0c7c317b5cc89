// The state files under faults: a save that cannot be written leaves the old file whole and
// no temporary file behind, and sign-ins running at once keep each other's entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_instance.hpp"
#include "support/cli_runner.hpp"

namespace zarn::testing {
namespace {

// Unordered: the file is written with sorted keys, and entries compare by content.
using Json = nlohmann::json;
using namespace std::chrono_literals;

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/api/me",
            Reply::json({{"username", "alice"}, {"role", "admin"}, {"permissions", {"a"}}}));
    Json config = {{"current", "prod"}, {"environments", Json::object()}};
    for (const char* name : {"prod", "staging", "e1", "e2", "e3", "e4"})
      config["environments"][name] = {{"url", fake.url()}};
    env.write(".zarn/config", config.dump(2) + "\n", 0644);
    // An entry large enough that no new record fits in the small file limit below.
    old = Json({{"prod", {{"token", "old-token"}, {"note", std::string(600, 'x')}}}}).dump(2);
    env.write(".zarn/credentials", old, 0600);
  }
  // The entries of the state directory other than the two files and the lock.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& f : env.list(".zarn"))
      if (f != "config" && f != "credentials" && f != ".lock") out.push_back(f);
    return out;
  }
  CliEnv env;
  FakeInstance fake;
  std::string old;
};

TEST_F(StateFiles, ASaveThatCannotBeWrittenLeavesTheOldFile) {
  const std::string zarn = zarn_binary();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string err;  // standard error holds this
    std::function<void()> prepare = [] {};
  };
  std::vector<Case> cases = {
      // The file size limit stands in for a full disk: the write fails part-way.
      {.name = "the disk fills while writing",
       .argv = {"sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" login --token-stdin", zarn},
       .err =
           "zarn: error: OSError: cannot write " + env.zarn_home + "/credentials: File too large"},
  };
  if (geteuid() == 0 && have_program("setpriv")) {
    // A directory its user may read but not write (root would write anyway). Set just
    // before the run: an earlier run as root sets the directory's mode again.
    cases.push_back({.name = "a state directory the user cannot write",
                     .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", zarn,
                              "login", "--token-stdin"},
                     .err = "zarn: error: OSError: cannot write " + env.zarn_home +
                            "/credentials: Permission denied",
                     .prepare = [this] {
                       for (const std::string& p :
                            {env.home, env.path(".zarn/credentials"), env.path(".zarn/config")})
                         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
                       ASSERT_EQ(::chmod(env.path(".zarn").c_str(), 0755), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    RunSpec spec;
    spec.argv = c.argv;
    spec.env = {{"ZARN_ENV", "staging"}};
    spec.input = "new-token\n";
    RunResult r = env.run_program(spec);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
    EXPECT_EQ(r.err.find("new-token"), std::string::npos) << "the secret shows: " << r;
    EXPECT_EQ(env.read(".zarn/credentials"), old);
    EXPECT_EQ(env.mode(".zarn/credentials"), 0600u);
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

TEST_F(StateFiles, SignInsAtOnceKeepEachOthersEntries) {
  // The identity check answers both sign-ins together, so both write at the same moment.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  long round = 0;
  fake.on("GET", "/api/me", [&](const Received&) {
    std::unique_lock<std::mutex> lock(mu);
    long mine = round;
    if (++waiting == 2) {
      waiting = 0;
      ++round;
      cv.notify_all();
    } else {
      cv.wait_for(lock, 5s, [&] { return round != mine; });
    }
    return Reply::json({{"username", "alice"}, {"role", "admin"}, {"permissions", {"a"}}});
  });
  const std::pair<const char*, const char*> pairs[] = {
      {"staging", "e1"}, {"e2", "e3"}, {"e4", "prod"}, {"e1", "e2"}, {"e3", "staging"}};
  Json expected = Json::parse(old);
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " and " + b);
    RunResult ra, rb;
    std::thread ta([&, a = a] {
      ra = env.run_with_env({"login", "--token-stdin"}, {{"ZARN_ENV", a}},
                            std::string("tok-") + a + "\n");
    });
    std::thread tb([&, b = b] {
      rb = env.run_with_env({"login", "--token-stdin"}, {{"ZARN_ENV", b}},
                            std::string("tok-") + b + "\n");
    });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.status, 0) << ra;
    ASSERT_EQ(rb.status, 0) << rb;
    Json creds = Json::parse(env.read(".zarn/credentials"));
    EXPECT_EQ(creds[a]["token"], std::string("tok-") + a);
    EXPECT_EQ(creds[b]["token"], std::string("tok-") + b);
    expected[a] = creds[a];
    expected[b] = creds[b];
    for (auto it = expected.begin(); it != expected.end(); ++it)
      EXPECT_EQ(creds[it.key()], it.value()) << it.key() << " was lost";
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zarn::testing
