/*
 * Exercises timestamps as text, timers, durable file writes and renames, file name rules and log
 * capture. With ManualClock a timer test takes two steps: advance posts what is due to the
 * executor, and runUntilIdle then runs it, so no real time passes. Each file test works in its own
 * temporary directory, which lets it count or name everything it finds there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/clock.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

using namespace kivo;
using namespace std::chrono;

// The text has milliseconds, so 1,500 µs (1.5 ms) becomes .002 and -1,500 µs becomes -2 ms, shown
// as .998 of the second before the epoch. Rounding must carry: 999,500 µs reaches the next second,
// and the last case, 0.4 ms before midnight on a leap day, moves on to 1 March.
TEST(Timestamp, TextFormRoundsHalfAwayFromZero) {
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1'500, "1970-01-01 00:00:00.002"},
      {1'499, "1970-01-01 00:00:00.001"},
      {-1'500, "1969-12-31 23:59:59.998"},
      {999'500, "1970-01-01 00:00:01.000"},
      {1'709'251'199'999'600, "2024-03-01 00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(Timestamp(microseconds(c.micros))), c.text) << c.micros;
  }
}

TEST(Timestamp, ParsesItsOwnFormAndRefusesOthers) {
  auto t = Timestamp(milliseconds(1'765'000'000'123));
  // The round trip is exact only because t is a whole number of milliseconds; finer parts would be
  // rounded away in the text.
  EXPECT_EQ(parseTimestamp(formatTimestamp(t)), t);
  EXPECT_EQ(parseTimestamp("2024-02-29 12:00:00"), Timestamp(seconds(1'709'208'000)));
  EXPECT_EQ(parseTimestamp("2024-02-29T12:00:00.5Z"), Timestamp(milliseconds(1'709'208'000'500)));
  for (const char* bad : {"", "2024-02-30 00:00:00", "2024-1-01 00:00:00", "2024-01-01 00:00:00.", "x",
                          "2263-01-01 00:00:00", "9999-12-31 23:59:59", "0001-01-01 00:00:00"})
    EXPECT_FALSE(parseTimestamp(bad).has_value()) << bad;
  // The last three refused texts are well-formed dates beyond the accepted range, while the last
  // second of 2261 still parses.
  EXPECT_EQ(parseTimestamp("2261-12-31 23:59:59"), Timestamp(seconds(9'214'646'399)));

  // Millisecond counts from outside saturate instead of overflowing.
  EXPECT_EQ(timestampFromMilliseconds(INT64_MAX), Timestamp::max());
  EXPECT_EQ(timestampFromMilliseconds(INT64_MIN), Timestamp::min());
  EXPECT_EQ(timestampFromMilliseconds(-1), Timestamp(milliseconds(-1)));
}

TEST(ManualClock, PostsDueTasksInOrderAndSkipsCancelled) {
  ManualMainExecutor main;
  ManualClock clock;
  std::vector<int> ran;
  // The later task is scheduled first, so the result depends on due times and not on the order of
  // the calls. The handles are kept in variables because a destroyed Timer cancels its task.
  Timer late = clock.schedule(milliseconds(400), main, [&] { ran.push_back(2); });
  Timer early = clock.schedule(milliseconds(100), main, [&] { ran.push_back(1); });
  Timer cancelled = clock.schedule(milliseconds(200), main, [&] { ran.push_back(99); });
  cancelled.cancel();
  // At 399 ms the tasks due at 100 and 200 have been passed, but the one at 400 is still a
  // millisecond away; only 1 appears, since 200 was cancelled.
  clock.advance(milliseconds(399));
  main.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  clock.advance(milliseconds(1));
  main.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.scheduledCount(), 0u);
}

TEST(ManualClock, DestroyedHandleCancelsItsTask) {
  ManualMainExecutor main;
  ManualClock clock;
  bool ran = false;
  { Timer t = clock.schedule(milliseconds(1), main, [&] { ran = true; }); }
  // The handle is already destroyed here, so passing the 1 ms due time must find nothing to run.
  clock.advance(seconds(1));
  main.runUntilIdle();
  EXPECT_FALSE(ran);
}

// A task left to run (detached) whose executor is destroyed before it falls due is dropped,
// never posted to the executor's freed memory from the clock's thread.
TEST(Clocks, ATaskWhoseExecutorIsGoneIsDropped) {
  // The count lives outside the executor so that it can be read after the executor is gone, and it
  // is atomic because SystemClock may post from another thread. The destructor calls retire()
  // itself, while this class's own members still exist.
  struct CountingExecutor final : MainExecutor {
    explicit CountingExecutor(std::atomic<int>& posts) : posts(posts) {}
    ~CountingExecutor() override { retire(); }
    void post(std::function<void()>) override { ++posts; }
    bool isCurrent() const override { return true; }
    std::atomic<int>& posts;
  };
  std::atomic<int> posts = 0;
  {
    SystemClock clock;
    auto executor = std::make_unique<CountingExecutor>(posts);
    // Without detach the temporary Timer would cancel the task at the end of this statement, and
    // the test would pass without ever reaching the case of a missing executor.
    clock.schedule(milliseconds(20), *executor, [] {}).detach();
    executor.reset();
    // The real clock has to get well past the 20 ms due time before the scope ends, or a wrong
    // post could go unnoticed.
    std::this_thread::sleep_for(milliseconds(200));
  }
  {
    ManualClock clock;
    auto executor = std::make_unique<CountingExecutor>(posts);
    clock.schedule(milliseconds(1), *executor, [] {}).detach();
    executor.reset();
    clock.advance(seconds(1));
  }
  EXPECT_EQ(posts.load(), 0);
}

TEST(DurableFile, ReplacesContentAndLeavesNoTemporaryFiles) {
  test::TempDir dir;
  auto target = dir.path() / "settings.json";
  writeFileDurably(target, "one", 0600);
  writeFileDurably(target, "two", 0600);
  EXPECT_EQ(readFileIfExists(target), "two");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means just settings.json; a temporary file left by either write would raise the
  // count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(readFileIfExists(dir.path() / "missing").has_value());
}

TEST(DurableFile, ExclusiveRenameNeverReplaces) {
  test::TempDir dir;
  writeFileDurably(dir.path() / "a", "a");
  writeFileDurably(dir.path() / "b", "b");
  // A taken target is an ordinary false result, whereas a missing source, tried below, is thrown
  // as a file error carrying ENOENT.
  EXPECT_FALSE(renameExclusive(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(readFileIfExists(dir.path() / "b"), "b");
  EXPECT_TRUE(renameExclusive(dir.path() / "a", dir.path() / "c"));
  EXPECT_EQ(test::fileErrorCode([&] { renameExclusive(dir.path() / "missing", dir.path() / "d"); }),
            ENOENT);
}

TEST(DurableFile, ExchangeRenameSwapsTwoExistingNames) {
  test::TempDir dir;
  writeFileDurably(dir.path() / "a", "a");
  // The link's target does not exist, so the swap can succeed only by moving the link itself
  // rather than following it.
  std::filesystem::create_directory_symlink("elsewhere", dir.path() / "b");
  ASSERT_EQ(exchangeRename((dir.path() / "a").native(), (dir.path() / "b").native()), 0);
  EXPECT_EQ(readFileIfExists(dir.path() / "b"), "a");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "a"), "elsewhere");
  // exchangeRename reports failure through -1 and errno instead of throwing; clearing errno first
  // ensures that ENOENT comes from this call.
  errno = 0;
  EXPECT_EQ(exchangeRename((dir.path() / "a").native(), (dir.path() / "missing").native()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "a"), "elsewhere");
}

TEST(DurableFile, SafeFileNames) {
  for (const char* ok : {"0190a8c4-7b1e-7000-8000-000000000001", "a.b", ".hidden"})
    EXPECT_TRUE(isSafeFileName(ok)) << ok;
  // The explicit length of 3 keeps the zero byte inside the last name; built from a plain C string
  // it would be just "a".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(isSafeFileName(bad)) << bad;
}

TEST(Log, CaptureSeesMessagesWithLevelAndCategory) {
  ScopedLogCapture capture;
  Log("store").error("could not write");
  Log("library").debug("detail");
  EXPECT_EQ(capture.count(LogLevel::error, "could not"), 1u);
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_EQ(capture.entries()[0].category, "store");
}
