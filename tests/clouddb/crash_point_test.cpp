#include "clouddb/crash_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::ChildProcess;
using test::errorOf;

TEST(CrashPoint, TheInertPointRecordsNothingAndNeverFires) {
  const auto& inert = CrashPoint::disabled();
  EXPECT_EQ(inert, CrashPoint::disabled());
  inert->arm("cycle.afterFetch", 0);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(inert->hit("cycle.afterFetch"));
  EXPECT_TRUE(inert->recordedLabels().empty());
  EXPECT_TRUE(inert->isInert());
}

TEST(CrashPoint, AnArmedLabelLetsItsCountPassThenFiresOnce) {
  CrashPoint point;
  point.arm("cycle.afterFetch", 1);
  point.arm("keys.afterSeed", 2);
  point.arm("sink.beforeRecord", -3);
  point.hit("cycle.begin");
  EXPECT_NO_THROW(point.hit("cycle.afterFetch"));
  auto fired = errorOf<CrashInjected>([&] { point.hit("cycle.afterFetch"); });
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->boundary(), "cycle.afterFetch");
  EXPECT_NO_THROW(point.hit("cycle.afterFetch"));

  // Count 2: the first two hits pass and the third fires.
  EXPECT_NO_THROW(point.hit("keys.afterSeed"));
  EXPECT_NO_THROW(point.hit("keys.afterSeed"));
  EXPECT_EQ(errorOf<CrashInjected>([&] { point.hit("keys.afterSeed"); }),
            CrashInjected("keys.afterSeed"));
  // A negative count fires at the next hit, like 0.
  EXPECT_THROW(point.hit("sink.beforeRecord"), CrashInjected);

  EXPECT_EQ(point.recordedLabels(),
            (std::vector<std::string>{"cycle.begin", "cycle.afterFetch", "cycle.afterFetch",
                                      "cycle.afterFetch", "keys.afterSeed", "keys.afterSeed",
                                      "keys.afterSeed", "sink.beforeRecord"}));
}

TEST(CrashPoint, ArmingAgainReplacesTheCount) {
  CrashPoint point;
  point.arm("publisher.afterSubmit", 0);
  point.arm("publisher.afterSubmit", 1);
  EXPECT_NO_THROW(point.hit("publisher.afterSubmit"));
  EXPECT_THROW(point.hit("publisher.afterSubmit"), CrashInjected);
}

TEST(CrashPoint, OnlyAKillArmingOfTheRightShapeIsTakenFromTheEnvironment) {
  auto parsed = CrashPoint::parseEnvironment("sink.afterRecord:2:kill");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "sink.afterRecord");
  EXPECT_EQ(parsed->second.remaining, 2);
  EXPECT_EQ(parsed->second.mode, CrashPoint::Mode::kill);
  for (const char* text : {"sink.afterRecord:2", "sink.afterRecord:2:throw", ":2:kill",
                           "sink.afterRecord::kill", "sink.afterRecord:x:kill", "kill", ""})
    EXPECT_FALSE(CrashPoint::parseEnvironment(text)) << text;
}

// Hits `args[0]` on `args[1]` ("own" arms a point of its own in kill mode with count 1, "inert"
// uses the application's inert point and the environment), reporting the number of each hit
// before it is made.
KIVO_CHILD_ROUTINE(hitUntilKilled) {
  std::shared_ptr<CrashPoint> point = CrashPoint::disabled();
  if (args.at(1) == "own") {
    point = std::make_shared<CrashPoint>();
    point->arm(args.at(0), 1, CrashPoint::Mode::kill);
  }
  for (char hit = 1; hit <= 5; ++hit) {
    point->hit("cycle.begin");
    if (::write(reportFd, &hit, 1) != 1) return 3;
    point->hit(args.at(0));
  }
  return 0;
}

// The hits a child reported before it ended, and how it ended.
std::pair<std::string, int> runChild(const std::string& label, const std::string& which) {
  ChildProcess child = ChildProcess::start("hitUntilKilled", {label, which});
  std::string hits;
  char hit = 0;
  while (child.read(&hit, 1)) hits.push_back(static_cast<char>('0' + hit));
  return {hits, child.wait()};
}

TEST(CrashPoint, AKillArmingEndsTheProcessBySigkillAtExactlyThatHit) {
  auto [hits, status] = runChild("firstRun.afterBackup", "own");
  EXPECT_EQ(hits, "12");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(CrashPoint, TheEnvironmentOfATestRunKillsEvenThroughTheInertPoint) {
  ::setenv(CrashPoint::environmentVariable, "blob.afterPartSaved:2:kill", 1);
  auto [hits, status] = runChild("blob.afterPartSaved", "inert");
  ::unsetenv(CrashPoint::environmentVariable);
  EXPECT_EQ(hits, "123");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Without it, the inert point lets every hit pass.
  auto [quiet, exited] = runChild("blob.afterPartSaved", "inert");
  EXPECT_EQ(quiet, "12345");
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0) << exited;
}

}  // namespace
}  // namespace kivo
