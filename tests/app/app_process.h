#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/file_bytes.h"

extern char** environ;

namespace kivo::test {

// kivonotes-app as a child, started with the quit signals blocked so that a SIGTERM sent at
// once waits until the application handles them itself.
class AppProcess {
 public:
  // `errors`, when given, takes the child's standard error (its log before a library opens).
  // Without `sandboxOff` the child decides about Qt WebEngine's sandbox itself.
  explicit AppProcess(const std::vector<std::string>& args,
                      const std::filesystem::path& errors = {}, bool sandboxOff = true) {
    std::vector<std::string> argvStore{KIVO_APP_BINARY};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, number);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The windows' editors run Qt WebEngine, whose sandbox cannot start as root.
    if (sandboxOff) {
      ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    } else {
      ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~AppProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The exit status once the child ends by itself: -1 when a signal ended it, -2 when it still
  // runs after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status after SIGTERM, or -1 when it ended by a signal.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits for a line the child writes to its log; the child is a real process, so this is the
// one place where time passes for real, bounded.
inline bool logMentions(const std::filesystem::path& log, const std::string& text) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (bytesOf(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kivo::test
