#include "automation/net/host_resolver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "automation/base/automation_error.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "test_support/download_test_support.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::HangingResolver;
using test::ManualTimers;

const AutomationError kBusy(ErrorCode::fetchFailed, "Could not fetch the URL (busy)");
const AutomationError kTimedOut(ErrorCode::fetchFailed, "Could not fetch the URL (timed out)");

// Counts a gate's releases so a test can wait for a lookup that outlived its caller.
struct ReleaseCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;
  void attach(LookupGate& gate) {
    gate.afterRelease = [this] {
      std::lock_guard lock(mutex);
      ++released;
      changed.notify_all();
    };
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return released >= count; });
  }
};

TEST(LookupGate, AFullGateRefusesAtOnceAndAdmitsAgainWhenALookupEnds) {
  auto resolver = std::make_shared<HangingResolver>();
  auto gate = std::make_shared<LookupGate>(4);
  const TimerScheduler timers = OffPoolExecutor::sharedScheduler();
  std::vector<std::future<std::vector<HostAddress>>> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(std::async(std::launch::async, [=] {
      return resolve("slow" + std::to_string(i) + ".example", resolver, gate, 60, timers);
    }));
  }
  ASSERT_TRUE(resolver->waitForEntered(4));

  EXPECT_EQ(
      test::errorOf<AutomationError>([&] { resolve("quick.example", resolver, gate, 60, timers); }),
      kBusy);
  EXPECT_EQ(gate->running(), 4);

  resolver->release("slow0.example");
  EXPECT_EQ(hanging[0].get(), (std::vector<HostAddress>{{93, 184, 216, 34}}));
  EXPECT_EQ(resolve("quick.example", resolver, gate, 60, timers).size(), 1u);

  for (int i = 1; i < 4; ++i) resolver->release("slow" + std::to_string(i) + ".example");
  for (int i = 1; i < 4; ++i) hanging[i].get();
  EXPECT_EQ(gate->running(), 0);
}

TEST(LookupGate, ATimedOutOrCancelledLookupKeepsItsSlotUntilItEnds) {
  auto resolver = std::make_shared<HangingResolver>();
  auto gate = std::make_shared<LookupGate>(4);
  ReleaseCounter releases;
  releases.attach(*gate);
  ManualTimers timers;

  auto timedOut = std::async(std::launch::async, [&] {
    return test::errorOf<AutomationError>(
        [&] { resolve("slow.example", resolver, gate, 5, timers.scheduler()); });
  });
  ASSERT_TRUE(resolver->waitForEntered(1));
  timers.advance(std::chrono::seconds(5));
  EXPECT_EQ(timedOut.get(), kTimedOut);
  EXPECT_EQ(gate->running(), 1);

  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] {
    return test::errorOf<Cancelled>(
        [&] { resolve("other.example", resolver, gate, 5, timers.scheduler(), stop.get_token()); });
  });
  ASSERT_TRUE(resolver->waitForEntered(2));
  stop.request_stop();
  EXPECT_TRUE(cancelled.get().has_value());
  EXPECT_EQ(gate->running(), 2);

  resolver->release("slow.example");
  resolver->release("other.example");
  ASSERT_TRUE(releases.waitFor(2));
  EXPECT_EQ(gate->running(), 0);
}

TEST(LookupGate, NothingToWaitForFailsAtOnceWithoutASlot) {
  auto resolver = std::make_shared<HangingResolver>();
  auto gate = std::make_shared<LookupGate>(4);
  ManualTimers timers;
  EXPECT_EQ(test::errorOf<AutomationError>(
                [&] { resolve("slow.example", resolver, gate, 0, timers.scheduler()); }),
            kTimedOut);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(test::errorOf<Cancelled>([&] {
                resolve("slow.example", resolver, gate, 5, timers.scheduler(), stop.get_token());
              }).has_value());
  EXPECT_EQ(gate->running(), 0);
}

TEST(SystemResolver, ReadsTheSystemsAnswerAndReportsNoAnswer) {
  // Numeric hosts and localhost are answered without the network.
  EXPECT_EQ(SystemResolver::systemLookup("127.0.0.1"), (std::vector<HostAddress>{{127, 0, 0, 1}}));
  const auto local = SystemResolver::systemLookup("localhost");
  ASSERT_TRUE(local);
  for (const HostAddress& address : *local)
    EXPECT_TRUE(address.size() == 4 || address.size() == 16);

  SystemResolver nothing([](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(test::errorOf<HostNotFound>([&] { nothing.addresses("x.example"); }).has_value());
  SystemResolver empty(
      [](const std::string&) { return std::optional<std::vector<HostAddress>>(std::in_place); });
  EXPECT_TRUE(empty.addresses("x.example").empty());
}

}  // namespace
}  // namespace kivo
