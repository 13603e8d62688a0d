#include "automation/socket/app_socket_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/app_socket.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/secure_random.h"

namespace kivo {

namespace fs = std::filesystem;
using StartError = AppSocketServer::StartError;
using Kind = StartError::Kind;

namespace {

const Log& socketLog() { return Log::of("socket"); }

std::string describe(Kind kind) {
  switch (kind) {
    case Kind::alreadyRunning:
      return "another instance already serves this library's socket";
    case Kind::occupied:
      return "a file that is not this app's socket is in the way";
    case Kind::pathTooLong:
      return "the socket path is too long";
    case Kind::unsafeDirectory:
      return "the socket's folder is a link, belongs to someone else or is writable by others";
    case Kind::unsafeLockFile:
      return "the lock file is not a private file (mode 0600) that belongs to you";
    case Kind::unsupportedVolume:
      return "this volume does not support the exclusive rename the socket needs; running "
             "without the automation socket";
    case Kind::system:
      break;
  }
  return {};
}

std::uint32_t randomSuffix() {
  std::uint32_t value = 0;
  if (const int error = fillSecureRandom(&value, sizeof value))
    throw AppSocketServer::StartError::systemCall("getrandom", error);
  return value;
}

std::string hex(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

void removeStagingFolder(const std::string& folder) {
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    socketLog().error("could not remove the staging folder (errno " + std::to_string(errno) + ")");
}

// Creates the folder and any missing parents with mode 0700.
void createPrivateFolders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& component : folder) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("could not create the socket folder", partial,
                                 std::error_code(errno, std::generic_category()));
  }
}

// Old staging folders of this user; never fails.
void removeOldStagingFolders(const fs::path& folder, uid_t owner) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(".sock-")) continue;
    const std::string staged = (folder / name).native();
    const auto st = lstatOf(staged);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != owner) continue;
    ::unlink((staged + "/s").c_str());
    if (::rmdir(staged.c_str()) == 0)
      socketLog().notice("removed a staging folder left by an earlier start");
    else
      socketLog().error("could not remove a staging folder (errno " + std::to_string(errno) + ")");
  }
  ::closedir(listing);
}

}  // namespace

StartError::StartError(Kind kind, std::string path)
    : Error(describe(kind)), kind_(kind), path_(std::move(path)) {}

StartError StartError::systemCall(std::string call, int error) {
  StartError result(Kind::system, {});
  result.setMessage(call + " failed (errno " + std::to_string(error) + ")");
  result.call_ = std::move(call);
  result.error_ = error;
  return result;
}

// What connection threads share with the server; kept alive by whoever still uses it.
struct AppSocketServer::Shared {
  Handler handler;
  std::chrono::milliseconds requestTimeout;
  std::chrono::milliseconds handlerTimeout;
  uid_t peerUID = ::geteuid();
  std::mutex lock;
  int running = 0;  // connection slots in use
};

namespace {

using Shared = AppSocketServer::Shared;

// One connection's permit for a slot, given back exactly once: by the connection, or by the
// handler's thread once the request was handed over.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Slot() { release(); }
  void release() {
    if (released_.exchange(true)) return;
    std::lock_guard guard(shared_->lock);
    --shared_->running;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> released_{false};
};

struct Reply {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<AppSocketResponse> value;
};

AppSocketResponse handled(const Shared& shared, const AppSocketRequest& request,
                          std::stop_token token) {
  try {
    return shared.handler(request, std::move(token));
  } catch (const AutomationError& error) {
    return AppSocketResponse::failure(request.id, AppSocketError::from(error));
  } catch (const std::exception& error) {
    socketLog().error(std::string("request handler failed: ") + error.what());
  } catch (...) {
    socketLog().error("request handler failed");
  }
  return AppSocketResponse::failure(request.id,
                                    {"internal", "Kivo Notes could not answer the request"});
}

AppSocketResponse answer(const std::shared_ptr<Shared>& shared, const AppSocketRequest& request,
                         std::shared_ptr<Slot>& slot) {
  if (request.method == "ping") return AppSocketResponse::success(request.id);
  auto reply = std::make_shared<Reply>();
  std::stop_source stop;
  // The handler's thread owns the slot from here on, until the handler returns.
  try {
    std::thread([shared, reply, stop, request, slot = std::move(slot)] {
      AppSocketResponse response = handled(*shared, request, stop.get_token());
      {
        std::lock_guard guard(reply->lock);
        reply->value = std::move(response);
      }
      reply->ready.notify_one();
      slot->release();
    }).detach();
  } catch (const std::system_error&) {
    return AppSocketResponse::failure(request.id,
                                      {"app_unavailable", "Kivo Notes did not answer in time"});
  }
  std::unique_lock guard(reply->lock);
  if (reply->ready.wait_for(guard, shared->handlerTimeout,
                            [&] { return reply->value.has_value(); }))
    return *reply->value;
  stop.request_stop();
  return AppSocketResponse::failure(request.id,
                                    {"app_unavailable", "Kivo Notes did not answer in time"});
}

void serve(const std::shared_ptr<Shared>& shared, int connection, std::shared_ptr<Slot> slot) {
  const auto readDeadline = AppSocket::Clock::now() + shared->requestTimeout;
  const AppSocket::LineResult line =
      AppSocket::readLine(connection, AppSocket::kMaxRequestBytes, readDeadline);
  if (line.status == AppSocket::LineStatus::tooLong)
    socketLog().notice("request line over the limit; connection closed");
  if (line.status == AppSocket::LineStatus::line) {
    const auto request = AppSocketRequest::decode(line.bytes);
    const AppSocketResponse response =
        request ? answer(shared, *request, slot) : AppSocketResponse::unreadableRequest();
    // A reply the peer no longer takes is dropped.
    AppSocket::writeLine(connection, appSocketLine(response.jsonValue()),
                         AppSocket::Clock::now() + shared->requestTimeout);
  }
  ::close(connection);
  if (slot) slot->release();
}

void acceptPending(const std::shared_ptr<Shared>& shared, int listening) {
  for (;;) {
    int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return;
    }
    AppSocket::setTimeouts(connection, shared->requestTimeout, shared->requestTimeout);
    if (!AppSocket::peerIs(connection, shared->peerUID)) {
      socketLog().notice("connection from another user refused");
      ::close(connection);
      continue;
    }
    {
      std::lock_guard guard(shared->lock);
      if (shared->running >= AppSocketServer::kMaxConnections) {
        socketLog().notice("too many connections; one refused");
        ::close(connection);
        continue;
      }
      ++shared->running;
    }
    auto slot = std::make_shared<Slot>(shared);
    try {
      std::thread([shared, connection, slot]() mutable {
        serve(shared, connection, std::move(slot));
      }).detach();
    } catch (const std::system_error&) {
      ::close(connection);
    }
  }
}

void acceptLoop(std::shared_ptr<Shared> shared, int listening, int wake) {
  for (;;) {
    pollfd entries[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if (entries[0].revents != 0) acceptPending(shared, listening);
  }
}

}  // namespace

AppSocketServer::AppSocketServer(const fs::path& library, const fs::path& caches, Handler handler)
    : AppSocketServer(library, caches, std::move(handler), Options{}) {}

AppSocketServer::AppSocketServer(const fs::path& library, const fs::path& caches, Handler handler,
                                 Options options)
    : path_(AppSocket::socketPath(library, caches).native()),
      caches_(caches),
      shared_(std::make_shared<Shared>()),
      renameExclusive_(options.renameExclusive ? std::move(options.renameExclusive)
                                               : RenameExclusive(exclusiveRename)),
      stagingSuffix_(options.stagingSuffix ? std::move(options.stagingSuffix)
                                           : StagingSuffix(randomSuffix)) {
  shared_->handler = std::move(handler);
  shared_->requestTimeout = options.requestTimeout;
  shared_->handlerTimeout = options.handlerTimeout;
}

AppSocketServer::~AppSocketServer() { stop(); }

bool AppSocketServer::isStarted() const {
  std::lock_guard guard(lock_);
  return listenFD_ >= 0;
}

void AppSocketServer::checkFolders() const {
  const uid_t owner = shared_->peerUID;
  const fs::path folder = fs::path(path_).parent_path();
  const bool inCaches = AppSocket::isInFallbackFolder(path_, caches_);
  if (inCaches) createPrivateFolders(folder);

  auto st = lstatOf(folder.native());
  if (st && S_ISDIR(st->st_mode) && st->st_uid == owner && inCaches &&
      (st->st_mode & 07777) != 0700) {
    st = ::chmod(folder.c_str(), 0700) == 0 ? lstatOf(folder.native()) : std::nullopt;
  }
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != owner || (st->st_mode & 0022) != 0)
    throw StartError(Kind::unsafeDirectory, folder.native());

  const fs::path parent = folder.parent_path();
  struct stat parentStat {};
  if (::stat(parent.c_str(), &parentStat) != 0 || !S_ISDIR(parentStat.st_mode) ||
      (parentStat.st_uid != owner && parentStat.st_uid != 0) ||
      ((parentStat.st_mode & 0022) != 0 && (parentStat.st_mode & S_ISVTX) == 0))
    throw StartError(Kind::unsafeDirectory, parent.native());
}

int AppSocketServer::bindAndListen() {
  const fs::path folder = fs::path(path_).parent_path();
  // Undone in reverse on every failure: the descriptor closed, the bound file removed, the
  // staging folder removed (that last one on success too, once the socket has left it).
  struct Cleanup {
    std::string stagingFolder;
    std::string boundFile;
    ~Cleanup() {
      if (!boundFile.empty()) ::unlink(boundFile.c_str());
      if (!stagingFolder.empty()) removeStagingFolder(stagingFolder);
    }
  } cleanup;
  std::string bindPath = path_;
  // Bound in a private folder first and renamed into place, so that nobody can swap the file
  // between the bind and the checks; too long a staged path binds in place instead.
  const std::string base = folder.native() + "/.sock-";
  std::string candidate = base + hex(stagingSuffix_());
  if (candidate.size() + 2 <= AppSocket::kMaxPathBytes) {
    for (int attempt = 1;; ++attempt) {
      if (::mkdir(candidate.c_str(), 0700) == 0) break;
      if (errno != EEXIST) throw StartError::systemCall("mkdir", errno);
      if (attempt == 8) throw StartError::systemCall("mkdir", EEXIST);
      candidate = base + hex(stagingSuffix_());
    }
    cleanup.stagingFolder = candidate;
    if (::chmod(candidate.c_str(), 0700) != 0) throw StartError::systemCall("chmod", errno);
    bindPath = candidate + "/s";
  }

  const auto address = AppSocket::address(bindPath);
  if (!address) throw StartError(Kind::pathTooLong, bindPath);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listening.get() < 0) throw StartError::systemCall("socket", errno);
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address->storage),
             address->length) != 0)
    throw StartError::systemCall("bind", errno);
  cleanup.boundFile = bindPath;

  // What was bound must be our own socket, private, and still the same file after the chmod.
  const auto bound = lstatOf(bindPath);
  bool verified = bound && S_ISSOCK(bound->st_mode) && bound->st_uid == shared_->peerUID &&
                  ::chmod(bindPath.c_str(), 0600) == 0;
  if (verified) {
    const auto again = lstatOf(bindPath);
    verified = again && again->st_dev == bound->st_dev && again->st_ino == bound->st_ino &&
               (again->st_mode & 07777) == 0600 &&
               ::listen(listening.get(), AppSocketServer::kMaxConnections) == 0;
  }
  if (!verified) throw StartError(Kind::occupied, bindPath);

  if (!cleanup.stagingFolder.empty()) {
    if (renameExclusive_(bindPath, path_) != 0) {
      const int error = errno;
      if (error == ENOTSUP || error == EINVAL || error == ENOSYS)
        throw StartError(Kind::unsupportedVolume, path_);
      if (error == EEXIST) throw StartError(Kind::alreadyRunning, path_);
      throw StartError::systemCall("rename", error);
    }
  }
  // Once in place the file is left alone on failure: what is there may be another instance's.
  cleanup.boundFile.clear();

  const auto placed = lstatOf(path_);
  if (!placed || placed->st_dev != bound->st_dev || placed->st_ino != bound->st_ino)
    throw StartError(Kind::occupied, path_);
  boundInode_ = placed->st_ino;
  boundDevice_ = placed->st_dev;
  return listening.release();
}

void AppSocketServer::start() {
  std::lock_guard guard(lock_);
  if (listenFD_ >= 0) return;
  if (!AppSocket::address(path_)) throw StartError(Kind::pathTooLong, path_);
  checkFolders();

  SocketLockProbe probe = acquireSocketLockFile(AppSocket::lockPath(path_));
  if (probe.kind == SocketLockProbe::Kind::busy) throw StartError(Kind::alreadyRunning, path_);
  if (probe.kind == SocketLockProbe::Kind::failed) {
    if (probe.call.empty()) {
      socketLog().error("lock file refused: not a regular file of this user with mode 0600");
      throw StartError(Kind::unsafeLockFile, AppSocket::lockPath(path_).native());
    }
    throw StartError::systemCall(probe.call, probe.error);
  }
  // Released by its destructor on every failure below.
  SocketLock held = std::move(probe.lock);

  removeOldStagingFolders(fs::path(path_).parent_path(), shared_->peerUID);

  // Clear the path: only a stale socket of this user may be replaced.
  if (const auto existing = lstatOf(path_)) {
    if (!S_ISSOCK(existing->st_mode) || existing->st_uid != shared_->peerUID)
      throw StartError(Kind::occupied, path_);
    const auto connected = AppSocket::connect(path_, std::chrono::milliseconds(500));
    using Failure = AppSocket::ConnectFailure::Kind;
    if (!connected.failure) {
      ::close(connected.socket);
      throw StartError(Kind::alreadyRunning, path_);
    }
    switch (connected.failure->kind) {
      case Failure::notRunning:
      case Failure::refused: {
        const auto now = lstatOf(path_);
        if (now) {
          if (now->st_dev != existing->st_dev || now->st_ino != existing->st_ino)
            throw StartError(Kind::alreadyRunning, path_);
          ::unlink(path_.c_str());
        }
        break;
      }
      case Failure::busy:
        throw StartError(Kind::alreadyRunning, path_);
      case Failure::invalidPath:
        throw StartError(Kind::pathTooLong, path_);
      case Failure::failed:
        throw StartError::systemCall("connect", connected.failure->error);
    }
  }

  const int listening = bindAndListen();
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  const int flags = ::fcntl(listening, F_GETFL);
  if (wake < 0 || flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    if (wake >= 0) ::close(wake);
    ::close(listening);
    ::unlink(path_.c_str());
    throw StartError::systemCall("socket", error);
  }
  acceptThread_ = std::thread(acceptLoop, shared_, listening, wake);
  listenFD_ = listening;
  wakeFD_ = wake;
  heldLock_ = std::move(held);
  socketLog().notice("automation socket listening");
}

void AppSocketServer::stop() {
  std::lock_guard guard(lock_);
  if (listenFD_ < 0) return;
  const std::uint64_t wake = 1;
  static_cast<void>(::write(wakeFD_, &wake, sizeof wake));
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFD_);
  ::close(wakeFD_);
  listenFD_ = -1;
  wakeFD_ = -1;
  // A socket another instance has put here since is left alone.
  if (const auto st = lstatOf(path_);
      st && S_ISSOCK(st->st_mode) && st->st_ino == boundInode_ && st->st_dev == boundDevice_)
    ::unlink(path_.c_str());
  heldLock_.release();
}

}  // namespace kivo
