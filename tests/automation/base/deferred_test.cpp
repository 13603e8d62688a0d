#include "automation/base/deferred.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo {
namespace {

TEST(Deferred, AGivenValueReadsAsItselfAndAnAssignmentReplacesOnlyThatCopy) {
  Deferred<std::string> zone = "UTC";
  const Deferred<std::string> kept = zone;
  EXPECT_EQ(zone, "UTC");
  zone = "Europe/Berlin";
  EXPECT_EQ(zone.get(), "Europe/Berlin");
  EXPECT_EQ(kept, "UTC");
  const std::string& text = kept;
  EXPECT_EQ(text, "UTC");
  const std::string_view view = kept;
  EXPECT_EQ(view, "UTC");
  EXPECT_EQ(Deferred<std::string>().get(), "");
}

// Worked out at the first read only, once for every copy, however many threads read at once.
TEST(Deferred, AComputedValueIsWorkedOutOnceAtItsFirstRead) {
  std::atomic<int> runs = 0;
  const auto zone = Deferred<std::string>::computed([&] {
    ++runs;
    return std::string("Asia/Tokyo");
  });
  const Deferred<std::string> copy = zone;
  EXPECT_EQ(runs, 0);
  std::vector<std::thread> readers;
  std::atomic<int> right = 0;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&, i] { right += (i % 2 ? zone : copy).get() == "Asia/Tokyo"; });
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(&zone.get(), &copy.get());
}

TEST(Deferred, AFailedReadIsTriedAgainByTheNext) {
  int runs = 0;
  const auto locale = Deferred<std::string>::computed([&] {
    if (++runs == 1) throw std::runtime_error("no locale yet");
    return std::string("de_DE");
  });
  EXPECT_THROW(locale.get(), std::runtime_error);
  EXPECT_EQ(locale, "de_DE");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kivo
