#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/pipe_read.h"

extern char** environ;

namespace kivo::test {

// A second process for crash and lock tests. A forked copy of a test that already runs
// threads (database pools, change watchers) can inherit a lock some other thread held and
// hang, so the child is a fresh start of this test program that runs only the named routine
// (before any test) and exits with its result. It reads the parent's messages on standard
// input and writes its own on `reportFd`.
using ChildRoutine = std::function<int(const std::vector<std::string>& args, int reportFd)>;

inline std::map<std::string, ChildRoutine>& childRoutines() {
  static std::map<std::string, ChildRoutine> routines;
  return routines;
}

inline bool registerChildRoutine(const std::string& name, ChildRoutine routine) {
  childRoutines().emplace(name, std::move(routine));
  return true;
}

namespace child_detail {

constexpr const char* kRoutineVariable = "KIVO_TEST_CHILD";
constexpr const char* kArgsVariable = "KIVO_TEST_CHILD_ARGS";
// The report pipe's end, at the same number in every child.
constexpr int kReportFd = 3;

// Runs the routine named in the environment, if any, before the tests and never returns to
// them.
class ChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kRoutineVariable);
    if (name == nullptr) return;
    std::vector<std::string> args;
    if (const char* joined = std::getenv(kArgsVariable); joined != nullptr && *joined != '\0') {
      std::istringstream lines(joined);
      for (std::string line; std::getline(lines, line);) args.push_back(line);
    }
    int status = 125;
    auto found = childRoutines().find(name);
    if (found != childRoutines().end()) {
      try {
        status = found->second(args, kReportFd);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child routine %s failed: %s\n", name, error.what());
        status = 124;
      }
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
};

inline ::testing::Environment* const kChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

}  // namespace child_detail

// Defines a child routine `name` with parameters `args` and `reportFd`.
#define KIVO_CHILD_ROUTINE(name)                                                                   \
  int name(const std::vector<std::string>& args, int reportFd);                                    \
  [[maybe_unused]] const bool name##Registered = ::kivo::test::registerChildRoutine(#name, &name); \
  int name([[maybe_unused]] const std::vector<std::string>& args, [[maybe_unused]] int reportFd)

// A running child; killed and reaped when dropped.
class ChildProcess {
 public:
  // Starts this program again running `routine` with `args` (one per line, so no newlines).
  static ChildProcess start(const std::string& routine, const std::vector<std::string>& args) {
    int reports[2];
    int control[2];
    if (::pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(reports[0]);
      ::close(reports[1]);
      throw std::runtime_error("pipe");
    }
    std::string joined;
    for (const auto& arg : args) joined += arg + "\n";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(child_detail::kRoutineVariable) + "=" + routine);
    environment.push_back(std::string(child_detail::kArgsVariable) + "=" + joined);
    // Any one test makes gtest set the environments up; the routine runs there.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = "--gtest_filter=";
    filter += test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "*";

    std::string program = "/proc/self/exe";
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, reports[1], child_detail::kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[0]);
    ::close(reports[1]);
    if (failed != 0) {
      ::close(control[1]);
      ::close(reports[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    return ChildProcess(pid, reports[0], control[1]);
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        reports_(std::exchange(other.reports_, -1)),
        control_(std::exchange(other.control_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeControl();
    if (reports_ >= 0) ::close(reports_);
  }

  // Reads exactly `size` bytes the child reported, waiting at most `limit`.
  bool read(void* buffer, std::size_t size,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return readWithDeadline(reports_, buffer, size, limit);
  }
  // Sends the child one byte on its standard input (waitForParent reads it).
  bool tell(char byte) const { return control_ >= 0 && ::write(control_, &byte, 1) == 1; }
  // Tells the child to go on: it sees the end of its standard input.
  void closeControl() {
    if (control_ >= 0) ::close(std::exchange(control_, -1));
  }
  void kill() const { ::kill(pid_, SIGKILL); }
  void signal(int number) const { ::kill(pid_, number); }
  // The wait status once the child ended by itself within `limit`; none while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10'000);
    }
    pid_ = -1;
    return status;
  }
  // Waits for the child to end and returns its wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  ChildProcess(pid_t pid, int reports, int control)
      : pid_(pid), reports_(reports), control_(control) {}

  pid_t pid_;
  int reports_;
  int control_;
};

// In a child routine: waits for the parent's next byte; false when the parent closed instead.
inline bool waitForParent() {
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) == 1;
}

// In a child routine: waits until the parent closes its end of standard input.
inline void waitForParentToRelease() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace kivo::test
