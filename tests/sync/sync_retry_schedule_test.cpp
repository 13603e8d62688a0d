#include "sync/sync_retry_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sync/http_sync_transport.h"
#include "syncwire/sync_credentials.h"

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

// The scheduler draws its jitter from 0.8...1.2: whatever it draws, the second retry waits 3.2 to
// 4.8 seconds.
TEST(SyncRetrySchedule, TheSecondRetryWaitsFourSecondsSpreadByTheJitter) {
  for (int step = 0; step <= 40; ++step) {
    const double jitter = 0.8 + step * 0.01;
    SyncRetrySchedule schedule;
    schedule.nextDelay(std::nullopt, jitter);
    const double second = schedule.nextDelay(std::nullopt, jitter);
    EXPECT_DOUBLE_EQ(second, 4 * jitter) << jitter;
    EXPECT_GE(second, 3.2);
    EXPECT_LE(second, 4.8);
  }
}

// A floor counts only for the delay it comes with: failures go on counting under it, and the
// next delay without one is the back-off's again.
TEST(SyncRetrySchedule, AServerFloorLiftsOnlyItsOwnDelay) {
  struct Row {
    std::int64_t failuresBefore;
    std::optional<double> retryAfter;
    double jitter;
    double delay;
  };
  const std::vector<Row> rows = {
      {2, 120, 1.2, 120},  // 8 s times 1.2 is below the floor
      {2, 5, 1.0, 8},      // a shorter floor changes nothing
      {2, 8, 1.0, 8},      // equal: the same value
      {8, 250, 0.8, 250},  // at the cap, 240 s is still below it
      {8, 250, 1.2, 360},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failuresBefore);
    SyncRetrySchedule schedule{row.failuresBefore};
    EXPECT_DOUBLE_EQ(schedule.nextDelay(row.retryAfter, row.jitter), row.delay)
        << row.retryAfter.value_or(-1);
    EXPECT_EQ(schedule.failures, row.failuresBefore + 1);
  }
  SyncRetrySchedule schedule;
  EXPECT_DOUBLE_EQ(schedule.nextDelay(120, 1.0), 120);
  EXPECT_DOUBLE_EQ(schedule.nextDelay(std::nullopt, 1.0), 4);
}

// From the service's Retry-After header, through the transport's error, to the wait: only a
// positive number of seconds holds the next attempt back.
TEST(SyncRetrySchedule, TakesTheRetryAfterThatTheTransportsErrorCarries) {
  struct Row {
    std::optional<std::string> header;
    double delay;
  };
  const std::vector<Row> rows = {
      {"120", 120}, {"2.5", 2.5}, {std::nullopt, 2}, {"0", 2},
      {"-5", 2},    {"inf", 2},   {"nan", 2},        {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
  };
  for (const Row& row : rows) {
    const SyncHTTPError error =
        SyncHTTPError::server(429, "slow_down", HTTPSyncTransport::retryAfterSeconds(row.header));
    SyncRetrySchedule schedule;
    EXPECT_DOUBLE_EQ(schedule.nextDelay(error.retryAfter(), 1.0), row.delay)
        << row.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace kivo
