// A "ping" over the app socket (connect, peer check, request line, reply line, close) against
// the floor of the same exchange: a bare unix-socket echo of the same bytes, timed side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "automation/socket/app_socket_client.h"
#include "automation/socket/app_socket_server.h"
#include "paired_samples.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kCallsPerSample = 200;

// Accepts connections and writes back the reply bytes after each request line.
class BareEcho {
 public:
  BareEcho(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    const auto address = AppSocket::address(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("the echo socket could not be bound");
    thread_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
          if (std::string_view(buffer, static_cast<std::size_t>(n)).find('\n') !=
              std::string_view::npos)
            break;
        ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~BareEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
};

std::size_t bareRoundTrip(const AppSocket::Address& address, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  std::size_t received = 0;
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
  ::close(fd);
  return received;
}

void BM_AppSocketPing(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kivo-socket-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = pattern;
  const fs::path library = root / "Library";
  const fs::path echoFolder = root / "echo";
  fs::create_directories(library);
  fs::create_directories(echoFolder);
  {
    AppSocketServer server(library, root / "cache",
                           [](const AppSocketRequest& request, std::stop_token) {
                             return AppSocketResponse::success(request.id);
                           });
    server.start();
    const AppSocketRequest ping{1, "ping", std::nullopt};
    const std::string requestLine = appSocketLine(ping.jsonValue());
    const std::string replyLine = appSocketLine(AppSocketResponse::success(1).jsonValue());
    const std::string echoPath = (echoFolder / "echo.sock").native();
    BareEcho echo(echoPath, replyLine);
    const auto echoAddress = *AppSocket::address(echoPath);
    auto send = [&] {
      return AppSocketClient::send(ping, library, root / "cache", std::chrono::seconds(1),
                                   std::chrono::seconds(5));
    };
    if (send() != AppSocketResponse::success(1) ||
        bareRoundTrip(echoAddress, requestLine) != replyLine.size()) {
      state.SkipWithError("a round trip failed");
    } else {
      for (auto _ : state) {
        std::vector<double> socket, bare;
        for (int i = 0; i < sampleCount(); ++i) {
          socket.push_back(millisecondsOf([&] {
                             for (int call = 0; call < kCallsPerSample; ++call)
                               benchmark::DoNotOptimize(send());
                           }) /
                           kCallsPerSample);
          bare.push_back(millisecondsOf([&] {
                           for (int call = 0; call < kCallsPerSample; ++call)
                             benchmark::DoNotOptimize(bareRoundTrip(echoAddress, requestLine));
                         }) /
                         kCallsPerSample);
        }
        report(state, socket, bare, 1);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_AppSocketPing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kivo::bench
