#include "environment/refresh_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "foundation/clock.h"
#include "foundation/main_executor.h"

namespace kivo {
namespace {

using std::chrono::milliseconds;

class RefreshThrottleTest : public ::testing::Test {
 protected:
  void wait(milliseconds by) {
    clock_.advance(by);
    main_.runUntilIdle();
  }

  ManualClock clock_;
  ManualMainExecutor main_;
  int refreshes_ = 0;
  std::optional<RefreshThrottle> throttle_{std::in_place,
                                           std::make_shared<TaskDebounceScheduler>(clock_, main_),
                                           milliseconds(250), [this] { ++refreshes_; }};
};

TEST_F(RefreshThrottleTest, ABurstRefreshesAtOnceThenOnceAtTheEndOfTheInterval) {
  throttle_->notify();
  EXPECT_EQ(refreshes_, 1);
  for (int i = 0; i < 5; ++i) {
    wait(milliseconds(40));
    throttle_->notify();
  }
  EXPECT_EQ(refreshes_, 1);
  wait(milliseconds(49));
  EXPECT_EQ(refreshes_, 1);
  wait(milliseconds(1));
  EXPECT_EQ(refreshes_, 2);
  wait(milliseconds(1000));
  EXPECT_EQ(refreshes_, 2);

  // The interval counts from the last refresh: a notice just inside it waits for its end.
  wait(milliseconds(250));
  throttle_->notify();
  EXPECT_EQ(refreshes_, 3);
  wait(milliseconds(249));
  throttle_->notify();
  EXPECT_EQ(refreshes_, 3);
  wait(milliseconds(1));
  EXPECT_EQ(refreshes_, 4);
}

TEST_F(RefreshThrottleTest, ACancelledOrDestroyedThrottleDropsItsDueRefresh) {
  throttle_->notify();
  throttle_->notify();
  throttle_->cancel();
  wait(milliseconds(1000));
  EXPECT_EQ(refreshes_, 1);
  // Cancelling leaves it usable: the next notice after the quiet spell refreshes at once.
  throttle_->notify();
  EXPECT_EQ(refreshes_, 2);

  wait(milliseconds(10));
  throttle_->notify();
  throttle_.reset();
  wait(milliseconds(1000));
  EXPECT_EQ(refreshes_, 2);
}

}  // namespace
}  // namespace kivo
