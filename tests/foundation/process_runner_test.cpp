#include "foundation/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/error_of.h"
#include "test_support/script_file.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

ProcessRunner::Output runShell(const std::string& command, double timeout = 30,
                               const std::function<bool()>& isCancelled = {}) {
  return ProcessRunner::run("/bin/sh", {"-c", command}, timeout, isCancelled);
}

ProcessRunner::Stop::Kind stopOf(const std::function<void()>& call) {
  return errorOf<ProcessRunner::Stop>(call).value().kind();
}

// Threads of this process named as the drains name theirs.
int drainThreads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "morvelin.pipe-d") ++count;
  }
  return count;
}

TEST(ProcessRunnerTest, BothStreamsComeBackWholeWhileTheChildWritesMegabytes) {
  // Standard error is filled first: a parent reading only standard output would never see the
  // child finish.
  constexpr int size = 5 * 1024 * 1024;
  const ProcessRunner::Output output =
      runShell("yes 'error line' | head -c " + std::to_string(size) +
               " >&2; yes 'output line' | head -c " + std::to_string(size));
  EXPECT_EQ(output.status, 0);
  ASSERT_EQ(output.stdout.size(), static_cast<std::size_t>(size));
  ASSERT_EQ(output.stderr.size(), static_cast<std::size_t>(size));
  EXPECT_TRUE(output.stdout.starts_with("output line\noutput line\n"));
  EXPECT_TRUE(output.stderr.starts_with("error line\nerror line\n"));
  EXPECT_EQ(output.stdout.find("error"), std::string::npos);
}

TEST(ProcessRunnerTest, StatusIsTheExitCodeOrTheKillingSignalNeverZero) {
  struct Case {
    const char* command;
    std::int32_t status;
  };
  for (const Case& c :
       {Case{"echo nope >&2; exit 3", 3}, Case{"exit 0", 0}, Case{"kill -KILL $$", 9},
        Case{"kill -TERM $$", 15}, Case{"kill -SEGV $$", 11}}) {
    SCOPED_TRACE(c.command);
    const ProcessRunner::Output output = runShell(c.command);
    EXPECT_EQ(output.status, c.status);
  }
  EXPECT_EQ(runShell("echo nope >&2; exit 3").stderr, "nope\n");
}

TEST(ProcessRunnerTest, TheChildGetsNullInputAndNoneOfOurDescriptors) {
  TempDir temp;
  // Opened the way a careless library would: inherited unless something closes it.
  const int leaky = ::open((temp.path() / "db").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaky, 3);
  const ProcessRunner::Output output =
      runShell("ls /proc/$$/fd; readlink /proc/$$/fd/0; read line; echo read $?");
  ::close(leaky);
  EXPECT_EQ(output.stdout, "0\n1\n2\n/dev/null\nread 1\n");
}

TEST(ProcessRunnerTest, ArgumentsPassAsTheyAreWithoutAShell) {
  const ProcessRunner::Output output =
      ProcessRunner::run("/bin/echo", {"$HOME", "a b", "'q'", "*"}, 30);
  EXPECT_EQ(output.stdout, "$HOME a b 'q' *\n");
}

TEST(ProcessRunnerTest, AChildPastItsLimitIsStopped) {
  EXPECT_EQ(stopOf([] { runShell("exec sleep 30", 0.2); }), ProcessRunner::Stop::Kind::timedOut);
  EXPECT_EQ(stopOf([] { runShell("exec sleep 30", -1); }), ProcessRunner::Stop::Kind::timedOut);
}

TEST(ProcessRunnerTest, AChildIgnoringTheTerminateRequestIsKilled) {
  TempDir temp;
  const fs::path pidFile = temp.path() / "pid";
  EXPECT_EQ(stopOf([&] {
              runShell("echo $$ > " + pidFile.string() + "; trap '' TERM; exec sleep 30", 0.2);
            }),
            ProcessRunner::Stop::Kind::timedOut);
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Reaped: no such process is left, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessRunnerTest, CancellationStopsTheChildLongBeforeItsLimit) {
  int asked = 0;
  EXPECT_EQ(stopOf([&] {
              runShell("exec sleep 30", 600, [&] {
                ++asked;
                return true;
              });
            }),
            ProcessRunner::Stop::Kind::cancelled);
  EXPECT_EQ(asked, 1);
}

TEST(ProcessRunnerTest, AMissingProgramThrowsTheLaunchErrorAndStartsNoDrain) {
  TempDir temp;
  EXPECT_EQ(errorOf<std::system_error>([&] { ProcessRunner::run(temp.path() / "missing", {}, 30); })
                .value()
                .code()
                .value(),
            ENOENT);
  EXPECT_EQ(drainThreads(), 0);
}

TEST(ProcessRunnerTest, ADrainNamesItsThreadAndOutlivesItsOwner) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::optional<Drain> drain(std::in_place, fds[0]);
  const Drain copy = *drain;
  drain.reset();
  EXPECT_EQ(drainThreads(), 1);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  EXPECT_EQ(copy.wait(), "abc");
}

}  // namespace
}  // namespace kivo::test
