#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// One simulated computer's desktop keyring: a session bus of its own (dbus-daemon) with an
// unlocked gnome-keyring on it, whose files live in a private home. Both are ended by their
// pids when the object goes away. The keyring is ready (its default collection exists) when
// the constructor returns; std::runtime_error when it cannot be started.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    runtime_ = home_.path() / "run";
    dataHome_ = home_.path() / ".local" / "share";
    std::filesystem::create_directories(dataHome_);
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);

    // A bus without service folders: nothing is started on demand, so no second keyring daemon
    // can take the Secret Service name before ours has unlocked its collection.
    const std::filesystem::path config = home_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << runtime_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    const std::string command =
        "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("dbus-daemon could not be started");
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, out) != nullptr) processes_.bus = std::atoi(line);
    ::pclose(out);
    if (address_.empty() || processes_.bus <= 0) throw std::runtime_error("no private session bus");

    startKeyring();
    // The login collection is made a moment after the daemon starts: store a probe item until
    // that works.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ProcessOptions options;
      options.environment = environment();
      options.input = "probe";
      const ProcessResult stored = runProcess(
          "/usr/bin/secret-tool", {"store", "--label=probe", "kivo-test-probe", "1"}, options);
      if (stored.exited && stored.status == 0) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the keyring did not become ready: " + stored.err);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The one keyring of a test program, made and entered on first use (never in a child routine,
  // which runs before any test) and ended with the program.
  static const PrivateKeyring& shared() {
    static const PrivateKeyring keyring;
    static const bool entered = (keyring.enter(), true);
    (void)entered;
    return keyring;
  }

  const std::string& busAddress() const { return address_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& runtimeFolder() const { return runtime_; }

  // The environment of a process on this computer.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    env["HOME"] = home_.path().string();
    env["XDG_DATA_HOME"] = dataHome_.string();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    return env;
  }
  // Points this process at the keyring; call before anything in it talks to a session bus.
  void enter() const {
    for (const auto& [key, value] : environment())
      if (key != "PATH" && key != "HOME") ::setenv(key.c_str(), value.c_str(), 1);
  }

  // `secret-tool` with these arguments on this computer, `input` on its standard input.
  ProcessResult secretTool(const std::vector<std::string>& args, std::string input = {}) const {
    ProcessOptions options;
    options.environment = environment();
    options.input = std::move(input);
    return runProcess("/usr/bin/secret-tool", args, options);
  }

  // Attribute names and values, "xdg:schema" among them, as secret-tool and the Secret Service
  // take them. Values in tests hold no quote.
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  // Another program stores `secret` as the item of `attributes`, in place of any there.
  void storeFromOutside(const Attributes& attributes, const std::string& secret) const {
    std::vector<std::string> args = {"store", "--label=outside"};
    for (const auto& [name, value] : attributes) {
      args.push_back(name);
      args.push_back(value);
    }
    const ProcessResult stored = secretTool(args, secret);
    if (!stored.exited || stored.status != 0)
      throw std::runtime_error("secret-tool store failed: " + stored.err);
  }

  // Another program locks the login collection, where every item is.
  void lockFromOutside() const {
    ProcessOptions options;
    options.environment = environment();
    const ProcessResult locked =
        runProcess("/usr/bin/dbus-send",
                   {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"},
                   options);
    if (!locked.exited || locked.status != 0)
      throw std::runtime_error("the collection could not be locked: " + locked.err);
  }

  // Another program gives the item of `attributes` the attributes `replacement`: the same item,
  // at the same path, now another's.
  void renameFromOutside(const Attributes& attributes, const Attributes& replacement) const {
    const auto dictionary = [](const Attributes& pairs) {
      std::string text = "{";
      for (const auto& [name, value] : pairs)
        text += (text.size() > 1 ? ", '" : "'") + name + "': '" + value + "'";
      return text + "}";
    };
    ProcessOptions options;
    options.environment = environment();
    const ProcessResult found =
        runProcess("/usr/bin/gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method",
                    "org.freedesktop.Secret.Service.SearchItems", dictionary(attributes)},
                   options);
    std::smatch path;
    if (!std::regex_search(found.out, path, std::regex("'(/org/freedesktop/secrets/[^']+)'")))
      throw std::runtime_error("no item to rename: " + found.out + found.err);
    const ProcessResult set = runProcess(
        "/usr/bin/gdbus",
        {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", path[1].str(),
         "--method", "org.freedesktop.DBus.Properties.Set", "org.freedesktop.Secret.Item",
         "Attributes", "<" + dictionary(replacement) + ">"},
        options);
    if (!set.exited || set.status != 0)
      throw std::runtime_error("the item could not be renamed: " + set.err);
  }

 private:
  static std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }

  void startKeyring() {
    int input[2];
    if (::pipe(input) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envStore;
    for (const auto& [key, value] : environment()) envStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/usr/bin/gnome-keyring-daemon";
    std::vector<std::string> argStore = {program, "--foreground", "--unlock",
                                         "--components=secrets"};
    std::vector<char*> argv;
    for (auto& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&processes_.keyring, program.c_str(), &actions, nullptr,
                                     argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (failed != 0) {
      ::close(input[1]);
      throw std::runtime_error("gnome-keyring-daemon could not be started");
    }
    // The login keyring's password, then the end of its input.
    const std::string password = "kivo-test-keyring";
    [[maybe_unused]] const ssize_t written = ::write(input[1], password.data(), password.size());
    ::close(input[1]);
  }

  // Ends both by pid, also when the constructor fails after starting one.
  struct Processes {
    pid_t bus = 0;
    pid_t keyring = 0;
    Processes() = default;
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    ~Processes() {
      if (keyring > 0) {
        ::kill(keyring, SIGTERM);
        ::waitpid(keyring, nullptr, 0);
      }
      if (bus > 0) ::kill(bus, SIGTERM);
    }
  };

  TempDir home_;
  std::filesystem::path runtime_;
  std::filesystem::path dataHome_;
  std::string address_;
  Processes processes_;
};

}  // namespace kivo::test
