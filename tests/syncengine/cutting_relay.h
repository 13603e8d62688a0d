#pragma once

// A relay on 127.0.0.1 in front of a local server that passes the bytes of every connection
// both ways unchanged, TLS and all, and when armed cuts the connection in which a given number of
// bytes has passed since: a transfer broken off in its middle, as a dropped network does. It can
// refuse every connection for a while, as an address that is away does, and counts the
// exchanges that pass: each time a client speaks first or again after its server answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/https_client.h"
#include "test_support/loopback_address.h"

namespace kivo::test {

class CuttingRelay {
 public:
  explicit CuttingRelay(int targetPort) : target_(targetPort) {
    if (!listen()) throw std::runtime_error("the relay cannot listen");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("the relay has no pipe");
    thread_ = std::thread([this] { loop(); });
  }
  ~CuttingRelay() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (const Pair& pair : pairs_) closePair(pair);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }
  // The connection in which `bytes` more bytes (either way) have passed is cut there; 0: none.
  void arm(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    budget_ = bytes;
  }
  // While refusing, its address refuses connections and those open are cut; then it listens
  // again at the same port.
  void refuse(bool refusing) {
    refusing_ = refusing;
    (void)!::write(wake_[1], "x", 1);
  }
  // The requests and handshakes that passed, as the turns of the connections' talk.
  std::int64_t exchanges() const { return exchanges_; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool answered = true;  // the server spoke last: the client's next bytes begin an exchange
  };
  // At the port it had, or a new one the first time.
  bool listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address = loopbackAddress(port_);
    if (listener_ < 0 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }
  static void closePair(const Pair& pair) {
    ::close(pair.client);
    ::close(pair.server);
  }
  // Blocking writes: the peers are local and read what they are sent.
  static bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  void accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(target_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs_.push_back({client, server});
  }
  // False once the pair is done: a side closed, or the cut came.
  bool forward(Pair& pair, bool fromClient) {
    const int from = fromClient ? pair.client : pair.server;
    const int to = fromClient ? pair.server : pair.client;
    char buffer[16384];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) return got < 0 && errno == EINTR;
    if (fromClient && pair.answered) ++exchanges_;
    pair.answered = !fromClient;
    std::size_t passing = static_cast<std::size_t>(got);
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      if (budget_ > 0) {
        if (static_cast<std::int64_t>(passing) >= budget_) {
          passing = static_cast<std::size_t>(budget_);
          budget_ = 0;
          cut = true;
        } else {
          budget_ -= static_cast<std::int64_t>(passing);
        }
      }
    }
    return writeAll(to, buffer, passing) && !cut;
  }
  void loop() {
    while (!stopping_) {
      if (refusing_ && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        for (const Pair& pair : pairs_) closePair(pair);
        pairs_.clear();
      }
      // Should another program have taken the port meanwhile, it is tried again shortly.
      if (!refusing_ && listener_ < 0) (void)listen();
      std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        polled.push_back({pair.client, POLLIN, 0});
        polled.push_back({pair.server, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), listener_ < 0 && !refusing_ ? 100 : -1) < 0)
        continue;
      if (polled[0].revents & POLLIN) {
        char drained[64];
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
      }
      const std::size_t polledPairs = pairs_.size();
      if (listener_ >= 0 && (polled[1].revents & POLLIN)) accept();
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < polledPairs; ++i) {
        Pair& pair = pairs_[i];
        bool alive = true;
        if (polled[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) alive = forward(pair, true);
        if (alive && polled[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))
          alive = forward(pair, false);
        if (alive)
          kept.push_back(pair);
        else
          closePair(pair);
      }
      // Accepted in this round, not polled yet.
      for (std::size_t i = polledPairs; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
      pairs_ = std::move(kept);
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> refusing_ = false;
  std::atomic<std::int64_t> exchanges_ = 0;
  std::mutex mutex_;
  std::int64_t budget_ = 0;
  std::vector<Pair> pairs_;  // the relay's thread alone
  std::thread thread_;
};

// A relay for the connect-to entries of `options` ("host:port:127.0.0.1:target", all to one
// target), which it rewrites to go through it; none where there are no entries.
inline std::shared_ptr<CuttingRelay> relayConnections(HttpsClientOptions& options) {
  if (options.connectTo.empty()) return nullptr;
  const std::string& first = options.connectTo.front();
  auto relay = std::make_shared<CuttingRelay>(std::stoi(first.substr(first.rfind(':') + 1)));
  for (std::string& entry : options.connectTo)
    entry = entry.substr(0, entry.rfind(':') + 1) + std::to_string(relay->port());
  return relay;
}

}  // namespace kivo::test
