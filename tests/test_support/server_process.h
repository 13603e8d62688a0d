#pragma once

// A kivonotes-sync-server process of a test's own, as the server's tests, the tests of
// applications on it and the server's benchmark run one: started on a free port, waited for
// until its ready file says it serves, stopped with SIGTERM when it goes, killed as a crash
// ends it, and started again on the port it had.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::test {

// As root, gives the folder to the user the tests run PostgreSQL as ("postgres") and lets that
// user pass through the folders above it: a server started as root runs as its data folder's
// owner and refuses a folder of root's.
inline void giveToServerUser(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) throw std::runtime_error("no user \"postgres\" to run the server as");
  if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0)
    throw std::runtime_error("the server's folder could not be given to postgres");
  for (std::filesystem::path f = folder.parent_path();
       f != f.parent_path() && f != std::filesystem::temp_directory_path(); f = f.parent_path()) {
    struct stat info {};
    if (::stat(f.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
      ::chmod(f.c_str(), (info.st_mode & 07777) | 0711);
  }
}

// As root, gives a file the server reads (a secret of mode 0600) to that same user.
inline void giveFileToServerUser(const std::filesystem::path& file) {
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr || ::chown(file.c_str(), user->pw_uid, user->pw_gid) != 0)
    throw std::runtime_error("the file " + file.string() + " could not be given to postgres");
}

// One server on `dataDir`, its output in <dataDir>.log. A start that does not get it serving
// throws, with that output, and leaves no process behind.
class ServerProcess {
 public:
  // `arguments` follow `run --data-dir <dataDir> --listen 127.0.0.1:<port>`.
  ServerProcess(std::string binary, std::filesystem::path dataDir,
                std::vector<std::string> arguments = {})
      : binary_(std::move(binary)),
        dataDir_(std::move(dataDir)),
        log_(dataDir_.string() + ".log"),
        arguments_(std::move(arguments)) {
    start(0);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Killed as a crash or a power cut ends it; its database stays as it was left.
  void kill9() {
    // Never kill(-1): that would reach every process of the user.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Again on the port it had, as a restarted service is.
  void restart() { start(port_); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The address it prints for devices.
  const std::string& publicUrl() const { return publicUrl_; }
  // Its ready file as it last wrote it.
  const nlohmann::json& ready() const { return ready_; }
  // All it wrote on its outputs, in every start.
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // A first start on a private cluster makes the cluster, which a loaded machine takes its
  // time over.
  static constexpr std::chrono::minutes kReadyWithin{4};

  void start(int port) {
    giveToServerUser(dataDir_);
    const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
    for (;;) {
      spawn(port);
      if (servesBy(deadline)) break;
      kill9();
      // Only a port just given up by a killed process, which can take a moment to be free
      // again, is worth another try.
      if (port == 0 || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the server did not get ready: " + output());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(dataDir_ / "server.json");
    ready_ = nlohmann::json::parse(in);
    port_ = ready_.at("port");
    publicUrl_ = ready_.at("publicUrl");
  }

  void spawn(int port) {
    std::filesystem::remove(dataDir_ / "server.json");
    std::vector<std::string> args = {binary_,      "run",
                                     "--data-dir", dataDir_.string(),
                                     "--listen",   "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("the server " + binary_ + " could not be started");
    }
  }

  // True once its ready file is there; false when it ended first or the deadline passed.
  bool servesBy(std::chrono::steady_clock::time_point deadline) {
    while (!std::filesystem::exists(dataDir_ / "server.json")) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string binary_;
  std::filesystem::path dataDir_;
  std::filesystem::path log_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string publicUrl_;
  nlohmann::json ready_;
};

}  // namespace kivo::test
