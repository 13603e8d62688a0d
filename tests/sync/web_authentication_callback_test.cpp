// The bridge from the end of a browser sign-in to one result on the main thread.
#include "sync/web_authentication_callback.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using Result = WebAuthenticationCallback::Result;

// What a result shows: the link, or the error's type and text.
std::string shown(const Result& result) {
  if (const std::string* url = std::get_if<std::string>(&result)) return "url " + *url;
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(result));
  } catch (const WebAuthenticationCancelled&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

TEST(WebAuthenticationCallback, GivesOneResultLaterOnTheMainThread) {
  ManualMainExecutor main;
  std::vector<std::string> results;
  const WebAuthenticationCallback::Completion completion =
      WebAuthenticationCallback::completion(main, [&](Result result) {
        EXPECT_TRUE(main.isCurrent());
        results.push_back(shown(result));
      });
  const std::string link = "morvelin://sync-auth?flow=f&code=c";
  const std::exception_ptr failed = std::make_exception_ptr(std::runtime_error("no network"));

  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::exception_ptr error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a link", link, nullptr, "url " + link},
      {"an error with a link", link, failed, "error no network"},
      {"an error alone", std::nullopt, failed, "error no network"},
      {"neither", std::nullopt, nullptr, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    completion(c.url, c.error);
    EXPECT_TRUE(results.empty()) << "the handler never runs inside the completion";
    EXPECT_EQ(main.runUntilIdle(), 1u);
    EXPECT_EQ(results, std::vector<std::string>{c.expected});
    results.clear();
  }

  // From another thread: posted, and run only when the main thread gets to it, in call order.
  std::thread background([&] {
    completion(link, nullptr);
    completion(std::nullopt, nullptr);
  });
  background.join();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(main.runUntilIdle(), 2u);
  EXPECT_EQ(results, (std::vector<std::string>{"url " + link, "cancelled"}));
}

TEST(WebAuthenticationCallback, ACallAfterTheMainThreadIsGoneIsDropped) {
  int calls = 0;
  WebAuthenticationCallback::Completion completion;
  {
    ManualMainExecutor main;
    completion = WebAuthenticationCallback::completion(main, [&](Result) { ++calls; });
  }
  completion("morvelin://sync-auth?flow=f&code=c", nullptr);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kivo
