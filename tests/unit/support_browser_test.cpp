// Which command lines open a web address, and which addresses are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/browser.hpp"

namespace zarn::support {
namespace {

using Lines = std::vector<std::vector<std::string>>;

class BrowserEnv : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("BROWSER"); }
};

TEST_F(BrowserEnv, CommandLinesFromBrowserVariable) {
  const std::string url = "https://x.example/device?user_code=AB-CD";
  struct Case {
    const char* browser;  // nullptr: unset
    Lines expected;
  };
  std::vector<Case> cases = {
      {nullptr, {{"xdg-open", url}}},
      {"", {{"xdg-open", url}}},
      {"firefox", {{"firefox", url}}},
      {"firefox --new-window", {{"firefox", "--new-window", url}}},
      {"open-it --url=%s --raise", {{"open-it", "--url=" + url, "--raise"}}},
      {"w3m:lynx -dump", {{"w3m", url}, {"lynx", "-dump", url}}},
      // Shell syntax stays literal: no shell ever sees the variable.
      {"sh -c 'evil'", {{"sh", "-c", "'evil'", url}}},
      {"::", {{"xdg-open", url}}},
  };
  for (const auto& c : cases) {
    if (c.browser) {
      setenv("BROWSER", c.browser, 1);
    } else {
      unsetenv("BROWSER");
    }
    EXPECT_EQ(browser_commands(url), c.expected) << (c.browser ? c.browser : "(unset)");
  }
}

TEST_F(BrowserEnv, AnAddressWithPercentSIsPlacedOnce) {
  setenv("BROWSER", "b %s", 1);
  EXPECT_EQ(browser_commands("https://h/?q=%s"), (Lines{{"b", "https://h/?q=%s"}}));
}

TEST_F(BrowserEnv, OnlyWebAddressesAreOpened) {
  // A browser that would start fine: refusals must come from the address itself.
  setenv("BROWSER", "true", 1);
  for (const char* bad : {"", "file:///etc/passwd", "-–help", "--help", "javascript:alert(1)",
                          "https://x/\x1b[2J", "https://x/\nrm"}) {
    EXPECT_FALSE(open_url(bad)) << bad;
  }
  EXPECT_TRUE(open_url("https://example.com/"));
  EXPECT_TRUE(open_url("HTTP://example.com/"));
}

TEST_F(BrowserEnv, AFailureToStartIsReportedAndTheNextEntryTried) {
  setenv("BROWSER", "/nonexistent/a", 1);
  EXPECT_FALSE(open_url("https://example.com/"));
  setenv("BROWSER", "/nonexistent/a:true", 1);
  EXPECT_TRUE(open_url("https://example.com/"));
}

}  // namespace
}  // namespace zarn::support
