/*
 * Spawns a child whose two output streams open on /dev/null, waits for it to end and reduces its
 * exit status to a bool.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kivo::bench {

// Runs a program with standard output and error discarded; false unless it exits with 0.
inline bool runQuietly(const std::string& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Owns the characters argv points into, so it must stay unchanged until the spawn; "/bin/ls"
  // with {"-l"} gives "/bin/ls", "-l", null.
  std::vector<std::string> store{program};
  store.insert(store.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : store) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // Takes program as a path, without a PATH search, and returns an error number instead of setting
  // errno.
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // Also reaps the child; one ended by a signal fails WIFEXITED and gives false.
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kivo::bench
