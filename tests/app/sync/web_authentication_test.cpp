// One browser sign-in at a time: which link ends it, and how a second request, a cancellation,
// a page no browser opened and a late link are told apart.
#include "syncui/web_authentication.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo {
namespace {

class WebAuthenticationTest : public ::testing::Test {
 protected:
  WebAuthenticationTest() {
    web_.openURL = [this](const std::string& url) {
      opened_.push_back(url);
      return browserOpens_;
    };
  }

  // The request's outcome: the link, or the error's kind as text.
  struct Outcome {
    std::optional<std::string> url;
    std::exception_ptr error;
    int calls = 0;
  };
  std::optional<std::string> start(Outcome& outcome, const std::string& flow = "flow-1") {
    return web_.authenticate("https://127.0.0.1:9/auth?flow=" + flow, flow,
                             [&outcome](WebAuthentication::Result result) {
                               ++outcome.calls;
                               if (auto* url = std::get_if<std::string>(&result))
                                 outcome.url = *url;
                               else
                                 outcome.error = std::get<std::exception_ptr>(result);
                             });
  }
  template <class E>
  static bool failedWith(const Outcome& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }
  static std::optional<WebAuthenticationError::Kind> kindOf(const Outcome& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const WebAuthenticationError& error) {
      return error.kind();
    } catch (...) {
    }
    return std::nullopt;
  }

  ManualMainExecutor main_;
  WebAuthentication web_{main_};
  std::vector<std::string> opened_;
  bool browserOpens_ = true;
};

TEST_F(WebAuthenticationTest, OnlyTheFlowsOwnLinkEndsTheRequestAndItComesBackUnchanged) {
  Outcome outcome;
  const auto id = start(outcome);
  ASSERT_TRUE(id);
  EXPECT_EQ(web_.activeID(), id);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://127.0.0.1:9/auth?flow=flow-1"});
  for (const char* stray :
       {"morvelin://sync-auth?flow=flow-2&code=c", "morvelin://sync-auth",
        "morvelin://sync-auth?code=c&flow=flow-10", "morvelin://sync-auth?flowx=flow-1"}) {
    SCOPED_TRACE(stray);
    EXPECT_FALSE(web_.deliver(stray));
  }
  main_.runUntilIdle();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(web_.activeID(), id);

  const std::string link = "morvelin://sync-auth?code=abc&flow=flow-1";
  ASSERT_TRUE(web_.deliver(link));
  EXPECT_EQ(outcome.calls, 0) << "the link is handed over later, on the main thread";
  main_.runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.url, link);
  EXPECT_FALSE(web_.activeID());
  // Repeated, it finds nothing waiting.
  EXPECT_FALSE(web_.deliver(link));
  main_.runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(WebAuthenticationTest, ASecondRequestFailsAtOnceAndTheFirstGoesOn) {
  Outcome first, second;
  const auto id = start(first);
  EXPECT_FALSE(start(second, "flow-2"));
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(kindOf(second), WebAuthenticationError::Kind::alreadyRunning);
  EXPECT_EQ(opened_.size(), 1u) << "the second page was opened";
  EXPECT_EQ(web_.activeID(), id);
  EXPECT_FALSE(web_.deliver("morvelin://sync-auth?flow=flow-2&code=c"));
  ASSERT_TRUE(web_.deliver("morvelin://sync-auth?flow=flow-1&code=c"));
  main_.runUntilIdle();
  EXPECT_EQ(first.url, "morvelin://sync-auth?flow=flow-1&code=c");
}

TEST_F(WebAuthenticationTest, CancellingEndsOnlyTheActiveRequestAndALateLinkChangesNothing) {
  Outcome earlier, current;
  const auto earlierID = start(earlier);
  ASSERT_TRUE(web_.deliver("morvelin://sync-auth?flow=flow-1&code=c"));
  main_.runUntilIdle();
  const auto id = start(current, "flow-2");
  ASSERT_TRUE(id);
  web_.cancel(*earlierID);
  EXPECT_EQ(current.calls, 0);
  EXPECT_EQ(web_.activeID(), id);

  ASSERT_TRUE(web_.deliver("morvelin://sync-auth?flow=flow-2&code=late"));
  web_.cancel(*id);  // before the link's turn on the main thread
  EXPECT_EQ(current.calls, 1);
  EXPECT_TRUE(failedWith<Cancelled>(current));
  main_.runUntilIdle();
  EXPECT_EQ(current.calls, 1);
  EXPECT_FALSE(current.url);
  EXPECT_FALSE(web_.activeID());
}

TEST_F(WebAuthenticationTest, ABrowserThatDoesNotOpenLeavesThePageToOpenByHand) {
  browserOpens_ = false;
  Outcome waiting;
  const auto id = start(waiting);
  ASSERT_TRUE(id) << "the sign-in waits for a page opened by hand";
  EXPECT_EQ(waiting.calls, 0);
  EXPECT_EQ(web_.unopenedPage(), "https://127.0.0.1:9/auth?flow=flow-1");
  EXPECT_TRUE(web_.deliver("morvelin://sync-auth?flow=flow-1&code=c"));
  main_.runUntilIdle();
  EXPECT_EQ(waiting.url, "morvelin://sync-auth?flow=flow-1&code=c");
  EXPECT_FALSE(web_.unopenedPage()) << "the page is no longer asked for once the link came";

  Outcome cancelled;
  const auto second = start(cancelled, "flow-2");
  ASSERT_TRUE(second);
  web_.cancel(*second);
  EXPECT_TRUE(failedWith<Cancelled>(cancelled));
  EXPECT_FALSE(web_.unopenedPage());
  browserOpens_ = true;
  Outcome opened;
  const auto third = start(opened, "flow-3");
  ASSERT_TRUE(third);
  EXPECT_FALSE(web_.unopenedPage());
  // Ended here: the fixture's destructor would otherwise call a handler whose outcome is gone.
  web_.cancel(*third);
  EXPECT_TRUE(failedWith<Cancelled>(opened));
}

TEST_F(WebAuthenticationTest, AnEndedOwnerTellsTheWaitingCallerAndIgnoresLateLinks) {
  Outcome outcome;
  {
    WebAuthentication owner(main_);
    owner.openURL = [](const std::string&) { return true; };
    owner.authenticate("https://127.0.0.1:9/auth?flow=f", "f",
                       [&outcome](WebAuthentication::Result result) {
                         ++outcome.calls;
                         if (auto* error = std::get_if<std::exception_ptr>(&result))
                           outcome.error = *error;
                       });
    ASSERT_TRUE(owner.deliver("morvelin://sync-auth?flow=f&code=c"));
  }
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(failedWith<Cancelled>(outcome));
  main_.runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
}

TEST(WebAuthenticationQuery, FindsTheFirstValueOfAName) {
  struct Case {
    const char* url;
    std::optional<std::string> flow;
  } cases[] = {
      {"morvelin://sync-auth?flow=a&code=b", "a"},   {"morvelin://sync-auth?code=b&flow=a#x", "a"},
      {"morvelin://sync-auth?flow=&code=b", ""},     {"morvelin://sync-auth?flow", ""},
      {"morvelin://sync-auth?flow=a&flow=b", "a"},   {"morvelin://sync-auth?xflow=a", std::nullopt},
      {"morvelin://sync-auth#flow=a", std::nullopt}, {"morvelin://sync-auth", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebAuthentication::queryValue(c.url, "flow"), c.flow);
  }
}

}  // namespace
}  // namespace kivo
