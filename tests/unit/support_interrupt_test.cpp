/*
 * Checks how a cancel spreads from a token to the tokens derived from it, to the scope a thread
 * runs in and to a sleeping clock. The tests share one piece of process-wide state, the token
 * behind sigint_token(): raise_interrupt() sets it, and a thread outside any CancelScope has it as
 * its current token. The fixture resets it after each test, so that one left set cannot make a
 * later test's checks throw.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace zarn::support {
namespace {

class CancelTest : public ::testing::Test {
 protected:
  void TearDown() override { sigint_token().reset(); }
};

TEST_F(CancelTest, ParentsReachChildrenAndNotTheOtherWay) {
  // Each row cancels one token of the family, then reads all four.
  struct Case {
    const char* cancel;
    bool root, child, grandchild, other;
  } cases[] = {
      {"root", true, true, true, false},
      {"child", false, true, true, false},
      {"grandchild", false, false, true, false},
      {"other", false, false, false, true},
  };
  for (const auto& c : cases) {
    CancelToken root;
    CancelToken child = root.child();
    CancelToken grandchild = child.child();
    CancelToken other;
    // A std::string makes each == below compare text, not pointers. The conditional yields the
    // named token itself, so no temporary copy is cancelled.
    std::string which = c.cancel;
    (which == "root"         ? root
     : which == "child"      ? child
     : which == "grandchild" ? grandchild
                             : other)
        .cancel();
    EXPECT_EQ(root.cancelled(), c.root) << c.cancel;
    EXPECT_EQ(child.cancelled(), c.child) << c.cancel;
    EXPECT_EQ(grandchild.cancelled(), c.grandchild) << c.cancel;
    EXPECT_EQ(other.cancelled(), c.other) << c.cancel;
  }
}

TEST_F(CancelTest, ResetClearsOnlyItsOwnFlag) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken copy = child;  // the same token
  child.cancel();
  EXPECT_TRUE(copy.cancelled());
  copy.reset();
  EXPECT_FALSE(child.cancelled());
  // Both flags are set up in turn: the child's own flag is clear by now, so what it reports after
  // its next reset can come only from root.
  root.cancel();
  child.reset();
  EXPECT_TRUE(child.cancelled()) << "a cancelled parent shows through a reset";
  EXPECT_THROW(child.check(), Interrupted);
}

TEST_F(CancelTest, ScopesSetTheThreadsTokenAndClearInterruptStaysInside) {
  EXPECT_EQ(current_cancel(), sigint_token());
  CancelToken turn;
  {
    CancelScope scope(turn);
    EXPECT_EQ(current_cancel(), turn);
    {
      CancelToken inner;
      CancelScope nested(inner);
      EXPECT_EQ(current_cancel(), inner);
    }
    // Leaving the nested scope puts back the token of the enclosing one, not the sigint token.
    EXPECT_EQ(current_cancel(), turn);
    // Another thread's interrupt is not this scope's to swallow.
    raise_interrupt();
    EXPECT_FALSE(interrupted());
    turn.cancel();
    EXPECT_TRUE(interrupted());
    EXPECT_THROW(check_interrupted(), Interrupted);
    // This clears the current token, turn; the sigint token raised above stays set, as the check
    // after the scope shows.
    clear_interrupt();
    EXPECT_FALSE(turn.cancelled());
  }
  EXPECT_TRUE(interrupted()) << "the Ctrl-C still waits for the command line";
  std::thread([] { EXPECT_EQ(current_cancel(), sigint_token()); }).join();
  clear_interrupt();
  EXPECT_FALSE(sigint_token().cancelled());
}

TEST_F(CancelTest, SleepEndsWhenItsTokenIsCancelledElsewhere) {
  CancelToken mine;
  CancelToken other;
  std::thread canceller([&] {
    other.cancel();  // not the sleeper's: it sleeps on
    mine.cancel();
  });
  // Without the cancel this sleep would outlast the test's time limit.
  EXPECT_THROW(system_clock().sleep(3600, mine), Interrupted);
  canceller.join();
  EXPECT_THROW(system_clock().sleep(0, mine), Interrupted) << "already cancelled: no sleep at all";

  FakeClock fake;
  EXPECT_THROW(fake.sleep(5, mine), Interrupted);
  EXPECT_EQ(fake.sleeps, 0);
  {
    CancelScope scope(mine);
    EXPECT_THROW(fake.sleep(5), Interrupted) << "the one-argument sleep checks the scope's token";
  }
  // With the scope gone the current token is the uncancelled sigint token, so the same call now
  // sleeps and is counted.
  fake.sleep(5);
  EXPECT_EQ(fake.sleeps, 1);
}

}  // namespace
}  // namespace zarn::support
