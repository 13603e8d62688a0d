#pragma once

// An application in a test program of its own, driven one JSON command per line on its
// standard input, each answered by one JSON line on its standard output (tests/app/
// command_lines.h is the program's side).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/file_bytes.h"

extern char** environ;

namespace kivo::test {

class DrivenApp {
 public:
  using json = nlohmann::json;

  // Starts `arguments` (the program first) with this process's environment and `overrides`,
  // off screen, its standard error into `errors`, and reads its first line.
  DrivenApp(const std::vector<std::string>& arguments, const std::filesystem::path& errors,
            const std::map<std::string, std::string>& overrides = {})
      : errors_(errors) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["QT_QPA_PLATFORM"] = "offscreen";
    // The windows' editors run Qt WebEngine, whose sandbox cannot start as root.
    variables["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    for (const auto& [key, value] : overrides) variables[key] = value;
    std::vector<std::string> environmentStore;
    for (const auto& [key, value] : variables) environmentStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environmentStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentStore = arguments;
    std::vector<char*> argv;
    for (auto& argument : argumentStore) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    hello_ = next();
  }
  ~DrivenApp() {
    if (pid_ > 0) (void)quit();
    if (output_ >= 0) ::close(output_);
  }
  DrivenApp(const DrivenApp&) = delete;
  DrivenApp& operator=(const DrivenApp&) = delete;

  // What it said once it started: {"ok": true, …} when it did.
  const json& hello() const noexcept { return hello_; }
  bool started() const { return pid_ > 0 && hello_.value("ok", false); }
  // Holds the program still (SIGSTOP) or lets it go on (SIGCONT), so that a test can change what
  // it watches between two of its reads.
  void pause(bool paused) const {
    if (pid_ > 0) ::kill(pid_, paused ? SIGSTOP : SIGCONT);
  }
  // The end of what it wrote to its standard error.
  std::string errors() const {
    const std::string text = bytesOf(errors_);
    return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
  }

  json send(const json& command) {
    const std::string line = command.dump() + "\n";
    if (input_ < 0 ||
        ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return json{{"ok", false}, {"error", "the application is gone"}};
    return next();
  }
  // Asks until `condition` holds of the answer, or `limit` passed; the application is a real
  // process, so time passes for real here, bounded.
  json until(const json& command, const std::function<bool(const json&)>& condition,
             std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json answer = send(command);
    while (!condition(answer) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      answer = send(command);
    }
    return answer;
  }

  // Killed at once, as a crash or a power cut ends it.
  void kill9() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends its input, which quits it as the desktop's quit does; its exit status, -100 - the
  // signal that ended it, or -2 when it still ran after a minute (it is killed then).
  int quit() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return -2;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
  }

 private:
  json next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json{{"ok", false}, {"error", "no answer"}};
      pollfd waiting{output_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return json{{"ok", false}, {"error", "the application is gone"}};
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    try {
      return json::parse(line);
    } catch (const std::exception&) {
      return json{{"ok", false}, {"error", "not an answer: " + line}};
    }
  }

  std::filesystem::path errors_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  json hello_;
};

}  // namespace kivo::test
