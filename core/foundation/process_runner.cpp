#include "foundation/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kivo {
namespace {

std::system_error systemError(int code, const char* what) {
  return std::system_error(code, std::generic_category(), what);
}

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Limits beyond this (a year) only overflow the clock.
constexpr double kLongestLimit = 31'536'000;

std::string stopMessage(ProcessRunner::Stop::Kind kind) {
  switch (kind) {
    case ProcessRunner::Stop::Kind::timedOut:
      return "The program did not finish in time.";
    case ProcessRunner::Stop::Kind::cancelled:
      return "The program was stopped.";
    case ProcessRunner::Stop::Kind::unsupportedPlatform:
      return "This program cannot run on this computer.";
  }
  return "The program was stopped.";
}

}  // namespace

struct Drain::State {
  std::promise<std::string> promise;
  std::shared_future<std::string> data = promise.get_future().share();
};

Drain::Drain(int readFd) : state_(std::make_shared<State>()) {
  // The thread owns the descriptor and a share of the state until the pipe's end.
  std::thread reader([state = state_, fd = readFd]() mutable {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
    state->promise.set_value(std::move(bytes));
  });
  // Named before it is released, so that it never runs unnamed.
  ::pthread_setname_np(reader.native_handle(), "morvelin.pipe-d");
  reader.detach();
}

std::string Drain::wait() const { return state_->data.get(); }

ProcessRunner::Stop::Stop(Kind kind) : Error(stopMessage(kind)), kind_(kind) {}

struct ProcessRunner::Child::Launched {
  pid_t pid = -1;
  int pidFd = -1;
  int outFd = -1;
  int errFd = -1;
};

// Starts the child with both pipes; the parent keeps only the read ends and a pidfd.
ProcessRunner::Child::Launched ProcessRunner::Child::launch(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw systemError(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    throw systemError(code, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Database and lock descriptors opened without close-on-exec must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(out[1]);
  closeFd(err[1]);
  if (started != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    throw systemError(started, "posix_spawn");
  }
  // Called directly: this C library's header declares it without C linkage.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeFd(out[0]);
    closeFd(err[0]);
    throw systemError(code, "pidfd_open");
  }
  return {pid, pidFd, out[0], err[0]};
}

ProcessRunner::Child::Child(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments)
    : Child(launch(executable, arguments)) {}

ProcessRunner::Child::Child(Launched launched)
    : out(launched.outFd), err(launched.errFd), pid_(launched.pid), pidFd_(launched.pidFd) {}

ProcessRunner::Child::~Child() {
  // A child left running by an exception of the caller is stopped, never orphaned.
  try {
    stop();
  } catch (const std::exception&) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  ::close(pidFd_);
}

bool ProcessRunner::Child::waitFor(std::chrono::steady_clock::duration limit) {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidFd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw systemError(errno, "poll");
    return false;
  }
}

void ProcessRunner::Child::stop() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!waitFor(terminateGrace)) {
    ::kill(pid_, SIGKILL);
    while (!waitFor(std::chrono::hours(1))) {
    }
  }
  reap();
}

void ProcessRunner::Child::reap() {
  if (reaped_) return;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      raw = 0;
      status_ = -1;
      reaped_ = true;
      return;
    }
  }
  reaped_ = true;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status_ = WTERMSIG(raw);
  } else {
    status_ = -1;
  }
}

std::int32_t ProcessRunner::Child::status() {
  reap();
  return status_;
}

std::chrono::steady_clock::duration ProcessRunner::limit(double seconds) noexcept {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? std::min(seconds, kLongestLimit) : 0.0));
}

ProcessRunner::Output ProcessRunner::run(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments, double timeout,
                                         const std::function<bool()>& isCancelled) {
  Child child(executable, arguments);
  const auto deadline = std::chrono::steady_clock::now() + limit(timeout);
  Stop::Kind reason = Stop::Kind::timedOut;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::min<std::chrono::steady_clock::duration>(slice, deadline - now);
    if (child.waitFor(wait)) {
      Output output;
      output.status = child.status();
      output.stdout = child.out.wait();
      output.stderr = child.err.wait();
      return output;
    }
    if (isCancelled && isCancelled()) {
      reason = Stop::Kind::cancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  child.stop();
  throw Stop(reason);
}

}  // namespace kivo
