#include "sync/sync_retry_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kivo {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SyncRetrySchedule, DoublesFromTwoSecondsToTheCapAndStaysThere) {
  SyncRetrySchedule schedule;
  std::vector<double> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(schedule.nextDelay(std::nullopt, 1.0));
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(schedule.failures, 9);
}

TEST(SyncRetrySchedule, SpreadsByTheClampedJitterAndKeepsTheServersFloor) {
  struct Row {
    std::optional<double> retryAfter;
    double jitter;
    double delay;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 0.5, 1.6},
      {std::nullopt, 2.0, 2.4},
      {std::nullopt, kInfinity, 2},
      {std::nullopt, std::nan(""), 2},
      {30, 1.0, 30},
      {1, 1.1, 2.2},
      {2, 1.0, 2},
      {0, 1.0, 2},
      {-5, 1.0, 2},
      {kInfinity, 1.0, 2},
      {std::nan(""), 1.0, 2},
  };
  for (const Row& row : rows) {
    SyncRetrySchedule schedule;
    EXPECT_DOUBLE_EQ(schedule.nextDelay(row.retryAfter, row.jitter), row.delay)
        << row.retryAfter.value_or(-1) << " " << row.jitter;
    EXPECT_EQ(schedule.failures, 1);
  }
  // With the cap reached the jitter still spreads it.
  SyncRetrySchedule capped{9};
  EXPECT_DOUBLE_EQ(capped.nextDelay(std::nullopt, 1.2), 360);
}

}  // namespace
}  // namespace kivo
