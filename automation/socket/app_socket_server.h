#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "automation/socket/app_socket_messages.h"
#include "foundation/app_socket.h"
#include "foundation/error.h"

namespace kivo {

// The running application's end of the app socket: owns the socket file and its lock file for
// one library, accepts connections of this user only, reads one request line per connection and
// writes one reply line. "ping" is answered here; every other request goes to the handler.
class AppSocketServer {
 public:
  // Answers one request; called on a thread of its own, never on the accepting one. The token is
  // stopped when the connection gave up waiting (the reply is then no longer wanted).
  using Handler = std::function<AppSocketResponse(const AppSocketRequest&, std::stop_token)>;
  // 0 on success, otherwise -1 with errno set; EEXIST when the target exists.
  using RenameExclusive = std::function<int(const std::string& from, const std::string& to)>;
  using StagingSuffix = std::function<std::uint32_t()>;

  class StartError : public Error {
   public:
    enum class Kind {
      alreadyRunning,
      occupied,
      pathTooLong,
      unsafeDirectory,
      unsafeLockFile,
      unsupportedVolume,
      system,
    };
    StartError(Kind kind, std::string path);
    // "<call> failed (errno <n>)".
    static StartError systemCall(std::string call, int error);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& call() const noexcept { return call_; }
    int errorNumber() const noexcept { return error_; }
    bool operator==(const StartError& other) const {
      return kind_ == other.kind_ && path_ == other.path_ && call_ == other.call_ &&
             error_ == other.error_;
    }

   private:
    Kind kind_;
    std::string path_;
    std::string call_;
    int error_ = 0;
  };

  struct Options {
    // Reading the request and writing the reply, each; also the socket's own time-outs.
    std::chrono::milliseconds requestTimeout{10'000};
    // How long a connection waits for the handler.
    std::chrono::milliseconds handlerTimeout{20'000};
    RenameExclusive renameExclusive;  // exclusiveRename when empty
    StagingSuffix stagingSuffix;      // the system's secure random source when empty
  };

  static constexpr int kMaxConnections = 16;

  // The socket of `library` (the path rule of AppSocket, hashed names under `caches`).
  AppSocketServer(const std::filesystem::path& library, const std::filesystem::path& caches,
                  Handler handler, Options options);
  AppSocketServer(const std::filesystem::path& library, const std::filesystem::path& caches,
                  Handler handler);
  // Stops first.
  ~AppSocketServer();
  AppSocketServer(const AppSocketServer&) = delete;
  AppSocketServer& operator=(const AppSocketServer&) = delete;

  const std::string& path() const noexcept { return path_; }
  bool isStarted() const;

  // Makes the socket ready and starts accepting; nothing when already started. Throws
  // StartError, or std::filesystem::filesystem_error when the caches socket folder cannot be
  // created. A failed start leaves no lock held, no staging folder and no socket of its own.
  void start();
  // Stops accepting, removes the socket file if it is still the one bound here and releases the
  // lock (the lock file stays). Safe when not started, and twice.
  void stop();

  struct Shared;

 private:
  void checkFolders() const;
  int bindAndListen();

  std::string path_;
  std::filesystem::path caches_;
  std::shared_ptr<Shared> shared_;
  RenameExclusive renameExclusive_;
  StagingSuffix stagingSuffix_;

  mutable std::mutex lock_;
  int listenFD_ = -1;
  int wakeFD_ = -1;
  SocketLock heldLock_;
  std::uint64_t boundInode_ = 0;
  std::uint64_t boundDevice_ = 0;
  std::thread acceptThread_;
};

}  // namespace kivo
