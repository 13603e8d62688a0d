#include "automation/socket/app_socket_client.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/app_socket.h"

namespace kivo {

namespace {

AutomationError unavailable(std::string message) {
  return AutomationError(ErrorCode::appUnavailable, std::move(message));
}

AutomationError connectError(const AppSocket::ConnectFailure& failure, const std::string& path) {
  using Kind = AppSocket::ConnectFailure::Kind;
  switch (failure.kind) {
    case Kind::invalidPath:
      return unavailable("Could not reach Kivo Notes: the socket path is too long");
    case Kind::notRunning:
      return unavailable(std::string(AppSocketClient::notRunningMessage));
    case Kind::refused:
      // A held lock means the application is there but not accepting.
      return unavailable(std::string(AppSocket::isServed(path)
                                         ? AppSocketClient::timeoutMessage
                                         : AppSocketClient::notRunningMessage));
    case Kind::busy:
      return unavailable(std::string(AppSocketClient::timeoutMessage));
    case Kind::failed:
      break;
  }
  return unavailable(std::string("Could not reach Kivo Notes: ") + std::strerror(failure.error));
}

// Closes the connection exactly once, whichever way the exchange ends.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

AppSocketResponse AppSocketClient::send(const AppSocketRequest& request,
                                        const std::filesystem::path& library,
                                        const std::filesystem::path& caches,
                                        std::chrono::milliseconds connectTimeout,
                                        std::chrono::milliseconds ioTimeout) {
  const std::string path = AppSocket::socketPath(library, caches).native();
  AppSocket::ConnectResult connected = AppSocket::connect(path, connectTimeout);
  if (connected.failure) throw connectError(*connected.failure, path);
  Connection connection(connected.socket);

  // Nothing is written to a process of another user.
  if (!AppSocket::peerIs(connection.fd(), ::geteuid()))
    throw unavailable(std::string(notRunningMessage));
  AppSocket::setTimeouts(connection.fd(), ioTimeout, ioTimeout);
  const auto deadline = AppSocket::Clock::now() + ioTimeout;

  const std::string line = appSocketLine(request.jsonValue());
  if (!AppSocket::writeLine(connection.fd(), line, deadline).ok)
    throw unavailable(std::string(timeoutMessage));

  const AppSocket::LineResult reply =
      AppSocket::readLine(connection.fd(), AppSocket::kMaxReplyBytes, deadline);
  switch (reply.status) {
    case AppSocket::LineStatus::closed:
      throw unavailable("Kivo Notes closed the connection without an answer");
    case AppSocket::LineStatus::timeout:
      throw unavailable(std::string(timeoutMessage));
    case AppSocket::LineStatus::tooLong:
      throw AutomationError(ErrorCode::internal, "Kivo Notes sent a reply that is too long");
    case AppSocket::LineStatus::line:
      break;
  }
  auto response = AppSocketResponse::decode(reply.bytes);
  if (!response)
    throw AutomationError(ErrorCode::internal, "Kivo Notes sent a reply that could not be read");
  return std::move(*response);
}

bool AppSocketClient::isNotRunning(const AutomationError& error) {
  return error.code() == ErrorCode::appUnavailable && error.message() == notRunningMessage;
}

std::filesystem::path AppSocketClient::cachesFolder(const AutomationContext& context) {
  Environment environment = context.environment;
  environment["HOME"] = context.home.native();
  return AppPaths::cachesURL(environment);
}

}  // namespace kivo
