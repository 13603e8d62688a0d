#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kivo::test {

struct ProcessResult {
  bool exited = false;  // false: ended by a signal (or still running when the guard ran out)
  int status = -1;      // exit status when exited, else the signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                               // written to its standard input, then closed
  std::map<std::string, std::string> environment;  // the whole environment of the child
  bool closedOutput = false;    // standard output is a pipe whose reading end is already closed
  bool terminalOutput = false;  // standard output is a pseudo-terminal (what it gets is dropped)
};

// Writes to a pipe whose reader may be gone (a child that ends before it reads its input): the
// write fails with EPIPE, and the SIGPIPE it raises for this thread is taken here instead of
// ending the test program.
inline ssize_t writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int writeError = errno;
  if (n < 0 && writeError == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return n;
}

// Runs a program with an argument vector (no shell), feeding and capturing its streams. A child
// still running after a generous guard is killed, so that a test fails instead of hanging.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  int terminal = -1;
  int terminalSide = -1;
  if (options.terminalOutput) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminalSide = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalSide < 0) throw std::runtime_error("no pseudo-terminal");
  }
  posix_spawn_file_actions_adddup2(&actions, terminalSide >= 0 ? terminalSide : out[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child starts with SIGPIPE as a fresh process would have it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [key, value] : options.environment) envStore.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (options.closedOutput) ::close(out[0]);
  pid_t pid = 0;
  const int started =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (terminalSide >= 0) ::close(terminalSide);
  if (options.terminalOutput && !options.closedOutput) {
    ::close(out[0]);
    out[0] = -1;
  }
  if (started != 0) {
    if (terminal >= 0) ::close(terminal);
    ::close(in[1]);
    if (out[0] >= 0 && !options.closedOutput) ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }

  ProcessResult result;
  std::string_view pending = options.input;
  int inFd = in[1];
  if (pending.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = options.closedOutput ? -1 : out[0];
  int errFd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timedOut = false;
  while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (inFd >= 0 && fds[0].revents) {
      const ssize_t n = writeWithoutSigpipe(inFd, pending);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    for (auto [index, fd, sink] :
         {std::tuple{1, &outFd, &result.out}, std::tuple{2, &errFd, &result.err}}) {
      if (*fd < 0 || !fds[index].revents) continue;
      char buffer[65536];
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) ::close(fd);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (terminal >= 0) ::close(terminal);
  if (timedOut) return result;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

}  // namespace kivo::test
