/*
 * Checks that a post reaches the observers of its channel, within one process and across two, and
 * that a token stops its observer when it is cancelled or destroyed. For the second process the
 * test executable starts itself again with an environment variable set, and that child posts and
 * exits instead of running tests. Handlers report to a Counter, on which the test waits with a
 * time limit.
 */
#include "db/change_notifier.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "test_support/temp_dir.h"

extern char** environ;

using namespace kivo;

namespace {

constexpr const char* kPostFolderVariable = "KIVO_TEST_CHANGE_NOTIFIER_POST";

// When the test executable is started as a child with this variable, it only posts on the
// default channel in that folder and exits.
const bool kChildPosted = [] {
  // This runs while globals are initialised, so the child ends before it reaches any test. _Exit
  // skips the destructors of globals and the exit handlers.
  const char* folder = std::getenv(kPostFolderVariable);
  if (folder == nullptr) return false;
  ChangeNotifier(ChangeNotifier::defaultChannel, folder).post();
  std::_Exit(0);
}();

// The mutex lets a handler on another thread count while the test waits. A post that never arrives
// makes waitFor return false after ten seconds instead of hanging.
class Counter {
 public:
  void hit() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

void postFromChildProcess(const std::filesystem::path& folder) {
  std::string variable = std::string(kPostFolderVariable) + "=" + folder.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // The array holds bare pointers, so variable must outlive the spawn; the null entry marks the
  // end of the list.
  env.push_back(variable.data());
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  // Once the child has exited with 0 its post is complete, so callers wait only for delivery.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST(ChangeNotifier, APostFromAnotherProcessReachesTheObserver) {
  ASSERT_FALSE(kChildPosted);
  test::TempDir dir;
  ChangeNotifier notifier(ChangeNotifier::defaultChannel, dir.path());
  Counter heard;
  auto token = notifier.observe([&] { heard.hit(); });
  postFromChildProcess(dir.path());
  // Waiting before the second post keeps two quick posts from being merged into one notification.
  EXPECT_TRUE(heard.waitFor(1));
  postFromChildProcess(dir.path());
  EXPECT_TRUE(heard.waitFor(2));
}

TEST(ChangeNotifier, ChannelsAreSeparateAndCancelledObserversHearNothing) {
  test::TempDir dir;
  ChangeNotifier main(ChangeNotifier::defaultChannel, dir.path());
  ChangeNotifier other("com.example.other-channel", dir.path());
  Counter mainHeard, otherHeard, cancelledHeard;
  auto mainToken = main.observe([&] { mainHeard.hit(); });
  auto otherToken = other.observe([&] { otherHeard.hit(); });
  {
    // One observer ends by leaving the scope and the other by cancel, called twice to show that
    // repeating it does no harm.
    auto released = main.observe([&] { cancelledHeard.hit(); });
    auto cancelled = main.observe([&] { cancelledHeard.hit(); });
    cancelled.cancel();
    cancelled.cancel();
  }
  main.post();
  ASSERT_TRUE(mainHeard.waitFor(1));
  other.post();
  ASSERT_TRUE(otherHeard.waitFor(1));
  // Each observer saw its own post; a second post of the main channel proves the order.
  main.post();
  ASSERT_TRUE(mainHeard.waitFor(2));
  // waitFor accepts a higher count, so the exact number is checked separately.
  EXPECT_EQ(otherHeard.count(), 1);
  EXPECT_EQ(cancelledHeard.count(), 0);
}

TEST(ChangeNotifier, ATokenCanBeCancelledFromItsOwnHandler) {
  test::TempDir dir;
  ChangeNotifier notifier(ChangeNotifier::defaultChannel, dir.path());
  Counter heard;
  // Declared first so that the handler can refer to it, and assigned before the post. The handler
  // cancels before it counts, so the token is already inactive when waitFor returns. A cancel that
  // waited for the running handler would block forever here.
  ObservationToken token;
  token = notifier.observe([&] {
    token.cancel();
    heard.hit();
  });
  notifier.post();
  ASSERT_TRUE(heard.waitFor(1));
  EXPECT_FALSE(token.isActive());
}

TEST(ObservationToken, RunsItsEndingActionOnceWhicheverComesFirst) {
  int ended = 0;
  {
    ObservationToken token([&] { ++ended; });
    token.cancel();
    token.cancel();
  }
  {
    ObservationToken released([&] { ++ended; });
  }
  ObservationToken moved([&] { ++ended; });
  ObservationToken target = std::move(moved);
  // The action moved to target, so cancelling the emptied token adds nothing: the count stays at 2
  // from the two scopes above.
  moved.cancel();
  EXPECT_EQ(ended, 2);
  target.cancel();
  EXPECT_EQ(ended, 3);
}
