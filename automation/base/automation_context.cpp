#include "automation/base/automation_context.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "automation/base/automation_error.h"

extern char** environ;

namespace kivo {

namespace {

AutomationError launchFailed() {
  return AutomationError(ErrorCode::appUnavailable, "Kivo Notes could not be launched");
}

void runAndWait(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // An argument vector, never a shell line: the URL cannot be read as anything but a URL.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                          nullptr};
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::system_error(started, std::generic_category(), "launch " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait " + program);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw launchFailed();
}

}  // namespace

void AutomationContext::systemLauncher(const std::string& url) { runAndWait("xdg-open", url); }

void AutomationContext::failingLauncher(const std::string&) { throw launchFailed(); }

AutomationContext::Launcher AutomationContext::launcherRunning(std::string program) {
  return [program = std::move(program)](const std::string& url) { runAndWait(program, url); };
}

}  // namespace kivo
