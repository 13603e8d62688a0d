// One key operation at a time per namespace, the next one woken when a turn ends however it
// ended.
#include "clouddb/cloud_key_serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/uuid_v7.h"

namespace kivo::test {
namespace {

// A gate the test opens; waiting has a generous deadline so a stuck turn fails the test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

template <class P>
bool eventually(P predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CloudKeySerial, OneKeyIsOneSerialForTheWholeProcess) {
  const std::string key = "ns." + newRandomUUID();
  EXPECT_EQ(CloudKeySerial::shared(key), CloudKeySerial::shared(key));
  EXPECT_NE(CloudKeySerial::shared(key), CloudKeySerial::shared(key + ".other"));
}

TEST(CloudKeySerial, TurnsRunOneAfterAnotherAlsoWhenOneFails) {
  auto serial = CloudKeySerial::shared("ns." + newRandomUUID());
  Gate release;
  std::atomic<int> running = 0;
  std::atomic<int> maxRunning = 0;
  std::mutex orderMutex;
  std::vector<int> order;
  const auto turn = [&](int id, bool fail) {
    return [&, id, fail] {
      const int now = ++running;
      maxRunning = std::max(maxRunning.load(), now);
      if (id == 1) release.wait();
      {
        std::lock_guard lock(orderMutex);
        order.push_back(id);
      }
      --running;
      if (fail) throw std::runtime_error("turn failed");
    };
  };
  std::atomic<int> failures = 0;
  std::thread first([&] {
    try {
      serial->run(turn(1, true));
    } catch (const std::runtime_error&) {
      ++failures;
    }
  });
  ASSERT_TRUE(eventually([&] { return serial->isBusy(); }));
  std::thread second([&] { serial->run(turn(2, false)); });
  std::thread third([&] { serial->run(turn(3, false)); });
  // Both wait behind the first, which has not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  release.open();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(maxRunning, 1);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), 1);
  EXPECT_FALSE(serial->isBusy());
  // A turn's result passes through.
  EXPECT_EQ(serial->run([] { return 42; }), 42);
}

TEST(CloudKeySerial, SerialsOfDifferentKeysRunAtTheSameTime) {
  auto a = CloudKeySerial::shared("ns." + newRandomUUID());
  auto b = CloudKeySerial::shared("ns." + newRandomUUID());
  Gate release;
  std::thread holder([&] { a->run([&] { release.wait(); }); });
  ASSERT_TRUE(eventually([&] { return a->isBusy(); }));
  // Would wait for ever on a shared serial.
  EXPECT_EQ(b->run([] { return 7; }), 7);
  release.open();
  holder.join();
}

}  // namespace
}  // namespace kivo::test
