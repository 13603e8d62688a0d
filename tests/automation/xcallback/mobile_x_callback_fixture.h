#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "automation/base/automation_error.h"
#include "automation/xcallback/mobile_x_callback_dispatcher.h"
#include "foundation/clock.h"
#include "test_support/store_fixture.h"
#include "x_callback_fixture.h"

namespace kivo {

inline void PrintTo(const MobileXCallbackFailure& failure, std::ostream* out) {
  *out << failure.what();
}

}  // namespace kivo

namespace kivo::test {

using FailureKind = MobileXCallbackFailure::Kind;

// Answers every download with the page it was given.
class PageFetcher final : public URLFetcher {
 public:
  Result fetch(const std::string& url) override {
    fetched.push_back(url);
    if (onFetch) onFetch();
    return Result{std::vector<std::uint8_t>(page.begin(), page.end()), std::nullopt};
  }
  std::string page;
  std::vector<std::string> fetched;
  std::function<void()> onFetch;
};

// A library in a private folder and a dispatcher over it, the clock at at(100); the host's
// token is kToken unless a test changes `expected_`.
class MobileXCallbackTest : public StoreTest {
 protected:
  static constexpr const char* kToken = "host-token-1234";

  MobileXCallbackDispatcher dispatcher() {
    return MobileXCallbackDispatcher(
        db_, paths_, store_, fetcher_, [this] { return access_; }, clock_);
  }
  MobileXCallbackResult perform(const std::string& link) {
    return dispatcher().perform(MobileXCallbackRequest::parse(link), expected_, selected_,
                                clipboard_);
  }
  // The link with the host's token added.
  MobileXCallbackResult performWithToken(const std::string& link) {
    return perform(link + (link.find('?') == std::string::npos ? "?" : "&") + "token=" + kToken);
  }
  // The failure a request ends with, or nothing when it succeeds.
  static std::optional<MobileXCallbackFailure> failureOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const MobileXCallbackFailure& failure) {
      return failure;
    }
    return std::nullopt;
  }
  std::optional<MobileXCallbackFailure> failureOf(const std::string& link) {
    return failureOf([&] { perform(link); });
  }
  std::string location(const std::string& id) {
    return scalar<std::string>("SELECT location FROM note WHERE id = ?", id).value_or("<none>");
  }

  ManualClock clock_{at(100)};
  std::shared_ptr<PageFetcher> fetcher_ = std::make_shared<PageFetcher>();
  bool access_ = true;
  std::optional<std::string> expected_ = std::string(kToken);
  std::optional<std::string> selected_;
  std::optional<std::string> clipboard_;
};

inline std::string link(const std::string& rest) { return "kivonotes://x-callback-url/" + rest; }

}  // namespace kivo::test
