#include "clouddb/cloud_error_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "clouddb/cloud_record_codec.h"
#include "foundation/durable_file.h"

namespace kivo {
namespace {

using Class = CloudErrorClass;
using Retry = CloudErrorDecision::Retry;
using State = CloudSyncState;

const Timestamp kNow = Timestamp(std::chrono::seconds(1'800'000'000));

CloudErrorPolicy policyWithJitter(double jitter) {
  return CloudErrorPolicy([] { return kNow; }, [jitter] { return jitter; });
}

TEST(CloudErrorPolicy, ClassifiesEachKnownError) {
  const auto noAccount = CloudAccountState::of(CloudAccountState::Kind::noAccount);
  const auto restricted = CloudAccountState::of(CloudAccountState::Kind::restricted);
  struct Row {
    std::function<void()> raise;
    std::optional<CloudAccountState> account;
    Class expected;
  };
  const std::vector<Row> rows = {
      {[] { throw CloudSyncError::failed("ckError(12)"); }, std::nullopt,
       Class::failed("ckError(12)")},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::offline); }, std::nullopt,
       Class::of(Class::Kind::offline)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated); }, std::nullopt,
       Class::of(Class::Kind::unauthenticated)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated); }, noAccount,
       Class::of(Class::Kind::signedOut)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated); }, restricted,
       Class::of(Class::Kind::restricted)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated); },
       CloudAccountState::available("h"), Class::of(Class::Kind::unauthenticated)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::quotaExceeded); }, std::nullopt,
       Class::of(Class::Kind::quotaFull)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::limitExceeded); }, std::nullopt,
       Class::failed("limitExceeded")},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::zoneNotFound); }, std::nullopt,
       Class::zoneRemoved(ZoneRemoval::deleted)},
      {[] { throw CloudSyncError::of(CloudSyncError::Kind::fenced); }, std::nullopt,
       Class::of(Class::Kind::fenced)},
      {[] { throw CloudPolicyError::quarantined(0); }, std::nullopt, Class::itemsUnreadable(1)},
      {[] { throw CloudPolicyError::quarantined(5); }, std::nullopt, Class::itemsUnreadable(5)},
      {[] { throw CloudPolicyError::of(CloudPolicyError::Kind::unsupportedRecordVersion); },
       std::nullopt, Class::of(Class::Kind::needsAppUpdate)},
      {[] { throw CloudPolicyError::of(CloudPolicyError::Kind::corruptAttachment); }, std::nullopt,
       Class::itemsUnreadable(1)},
      {[] { throw CloudRecordRejection::unknownField("alpha"); }, std::nullopt,
       Class::itemsUnreadable(1)},
      {[] { throw CloudRecordRejection::version(2); }, std::nullopt,
       Class::of(Class::Kind::needsAppUpdate)},
      {[] { throw CurlError(CURLE_COULDNT_RESOLVE_HOST); }, std::nullopt,
       Class::of(Class::Kind::offline)},
      {[] { throw CurlError(CURLE_COULDNT_CONNECT); }, std::nullopt,
       Class::of(Class::Kind::offline)},
      {[] { throw CurlError(CURLE_OPERATION_TIMEDOUT); }, std::nullopt,
       Class::of(Class::Kind::offline)},
      {[] { throw CurlError(CURLE_SEND_ERROR); }, std::nullopt, Class::of(Class::Kind::offline)},
      {[] { throw CurlError(CURLE_RECV_ERROR); }, std::nullopt, Class::of(Class::Kind::offline)},
      {[] { throw CurlError(CURLE_URL_MALFORMAT); }, std::nullopt, Class::failed("network")},
      {[] { throw CurlError(CURLE_PEER_FAILED_VERIFICATION); }, std::nullopt,
       Class::failed("network")},
      // Any other error is named by its type.
      {[] { throw FileError("open", "/x", 2); }, std::nullopt, Class::failed("FileError")},
      {[] { throw std::runtime_error("x"); }, std::nullopt, Class::failed("std::runtime_error")},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      rows[i].raise();
      FAIL();
    } catch (const std::exception& error) {
      EXPECT_EQ(CloudErrorPolicy::classify(error, rows[i].account), rows[i].expected);
    }
  }
}

TEST(CloudErrorPolicy, ClassifiesOutcomesAndEvents) {
  using Outcome = CloudSaveOutcome;
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::saved("s")), std::nullopt);
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::serverRecordChanged({})), std::nullopt);
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::unknownItem)),
            std::nullopt);
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::failed("x")), Class::failed("x"));
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::quotaExceeded)),
            Class::of(Class::Kind::quotaFull));
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::limitExceeded)),
            Class::failed("limitExceeded"));
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::zoneNotFound)),
            Class::zoneRemoved(ZoneRemoval::deleted));
  EXPECT_EQ(
      CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::unauthenticated),
                                        CloudAccountState::of(CloudAccountState::Kind::noAccount)),
      Class::of(Class::Kind::signedOut));
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::offline)),
            Class::of(Class::Kind::offline));
  EXPECT_EQ(CloudErrorPolicy::classifyOutcome(Outcome::of(Outcome::Kind::fenced)),
            Class::of(Class::Kind::fenced));

  EXPECT_EQ(CloudErrorPolicy::classifyEvent(CloudGatewayEvent::remoteChange()), std::nullopt);
  EXPECT_EQ(CloudErrorPolicy::classifyEvent(CloudGatewayEvent::zoneRemoved(ZoneRemoval::purged)),
            Class::zoneRemoved(ZoneRemoval::purged));
  EXPECT_EQ(CloudErrorPolicy::classifyEvent(
                CloudGatewayEvent::accountChanged(CloudAccountState::available("h"))),
            std::nullopt);

  CloudErrorPolicy policy = policyWithJitter(1);
  EXPECT_FALSE(policy.decideOutcome(Outcome::saved("s")));
  EXPECT_EQ(policy.schedule.failures, 0);
}

TEST(CloudErrorPolicy, DecidesWhatToShowWhenToRetryAndWhatStops) {
  struct Row {
    Class errorClass;
    CloudErrorDecision expected;
  };
  const std::vector<Row> rows = {
      {Class::zoneRemoved(ZoneRemoval::userDeletedZone),
       {State::zoneRemoved(ZoneRemoval::userDeletedZone), Retry::none(), true, true}},
      {Class::itemsUnreadable(4), {State::itemsUnreadable(4), Retry::none(), false, false}},
      {Class::failed("x"), {State::failed("x"), Retry::after(2), false, false}},
      {Class::of(Class::Kind::quotaFull),
       {State::of(State::Kind::quotaFull), Retry::onForegroundOrEvery(21'600), true, false}},
      {Class::of(Class::Kind::offline),
       {State::offline(kNow + std::chrono::seconds(2)), Retry::after(2), false, false}},
      {Class::of(Class::Kind::unauthenticated),
       {State::of(State::Kind::waitingForICloud), Retry::after(2), false, false}},
      {Class::of(Class::Kind::signedOut),
       {State::of(State::Kind::signedOutOfICloud), Retry::none(), true, true}},
      {Class::of(Class::Kind::restricted),
       {State::of(State::Kind::restricted), Retry::none(), true, true}},
      {Class::of(Class::Kind::needsAppUpdate),
       {State::of(State::Kind::needsAppUpdate), Retry::none(), false, false}},
      {Class::of(Class::Kind::fenced), {State::of(State::Kind::paused), Retry::none(), true, true}},
  };
  for (const Row& row : rows) {
    CloudErrorPolicy policy = policyWithJitter(1);
    EXPECT_EQ(policy.decision(row.errorClass), row.expected);
    // Only the passing failures take a back-off step.
    const bool backsOff = row.expected.retry.kind == Retry::Kind::after;
    EXPECT_EQ(policy.schedule.failures, backsOff ? 1 : 0);
  }
}

TEST(CloudErrorPolicy, RepeatedFailuresDoubleTheDelayUpToTheCapUntilReset) {
  CloudErrorPolicy policy = policyWithJitter(1);
  std::vector<double> delays;
  for (int i = 0; i < 10; ++i) {
    const CloudErrorDecision d = policy.decision(Class::of(Class::Kind::offline));
    delays.push_back(d.retry.seconds);
    EXPECT_EQ(d.state.retryAt(), kNow + std::chrono::seconds(static_cast<int>(d.retry.seconds)));
  }
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(policy.schedule.failures, 9);

  // A full quota waits for the foreground without touching the count.
  EXPECT_EQ(policy.decision(Class::of(Class::Kind::quotaFull)).retry,
            Retry::onForegroundOrEvery(21'600));
  EXPECT_EQ(policy.schedule.failures, 9);

  policy.reset();
  EXPECT_EQ(policy.decision(Class::failed("x")).retry, Retry::after(2));
}

TEST(CloudErrorPolicy, TheJitterIsClampedAndIgnoredWhenItIsNoNumber) {
  const std::vector<std::pair<double, double>> rows = {
      {1.5, 2.4},
      {0.5, 1.6},
      {1.1, 2.2},
      {std::nan(""), 2},
      {std::numeric_limits<double>::infinity(), 2}};
  for (const auto& [jitter, delay] : rows) {
    CloudErrorPolicy policy = policyWithJitter(jitter);
    EXPECT_DOUBLE_EQ(policy.nextDelay(), delay) << jitter;
  }
  // The default spread stays within its range.
  CloudErrorPolicy spread;
  for (int i = 0; i < 50; ++i) {
    spread.reset();
    const double d = spread.nextDelay();
    EXPECT_GE(d, 1.6);
    EXPECT_LE(d, 2.4);
  }
}

}  // namespace
}  // namespace kivo
