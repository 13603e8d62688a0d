#pragma once

// What attacks the sync server's network front from outside its process: connections that open
// and say nothing, TLS clients that send their head a byte at a time, and single requests made
// to cost memory (an endless header line, an endless chunked body, mutated heads). Each attacker
// opens again what the server closes, so that the pressure lasts as long as the phase.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kivo::bench {

// A TCP connection to 127.0.0.1:port from the loopback address 127.0.<hi>.<lo>; -1 on failure.
inline int connectFrom(int port, int source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(source) & 0xffffff));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The loopback source of attacker number i: 100 connections an address, from 127.1.0.0 on (the
// devices and the health probe come from 127.0.0.1).
inline int attackerSource(int i) { return (1 << 16) + i / 100 + 1; }

// `count` TCP connections that never send a byte, opened again when the server closes them.
class IdleConnections {
 public:
  IdleConnections(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
    for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i] = connectFrom(port_, attackerSource(int(i)));
    keeper_ = std::thread([this] { keep(); });
  }
  ~IdleConnections() {
    stopping_ = true;
    keeper_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  long reopened() const { return reopened_; }
  std::size_t open() const {
    std::size_t n = 0;
    for (int fd : fds_) n += fd >= 0;
    return n;
  }

 private:
  void keep() {
    std::vector<pollfd> polled(fds_.size());
    while (!stopping_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      ::poll(polled.data(), polled.size(), 100);
      for (std::size_t i = 0; i < fds_.size() && !stopping_; ++i) {
        if (fds_[i] >= 0 && polled[i].revents == 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = connectFrom(port_, attackerSource(int(i)));
        ++reopened_;
      }
    }
  }
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> reopened_{0};
  std::thread keeper_;
};

// A TLS client of its own socket; the server's certificate is not checked (an attacker's is
// not either).
struct TlsClient {
  int fd = -1;
  SSL* ssl = nullptr;
  void close() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
  }
  bool open(SSL_CTX* context, int port, int source) {
    close();
    fd = connectFrom(port, source);
    if (fd < 0) return false;
    // No read or write waits long: after the handshake TLS 1.3 sends tickets, which make a
    // socket readable with no answer behind them.
    const timeval wait{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const timeval writeWait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &writeWait, sizeof writeWait);
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      ERR_clear_error();
      close();
      return false;
    }
    return true;
  }
  // Whether the server has closed its end (a write would succeed until the reset came back).
  bool peerClosed() const {
    pollfd polled{fd, POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Writes it all; false once the server closed the connection.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

inline SSL_CTX* attackerContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  return context;
}

// `count` TLS clients that send a request's head one byte every `interval`, connecting again
// when the server cuts them.
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::seconds interval, int threads = 8)
      : context_(attackerContext()) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, count, interval, threads, t] {
        std::vector<TlsClient> clients;
        std::vector<std::chrono::steady_clock::time_point> next;
        for (int i = t; i < count; i += threads) {
          clients.emplace_back();
          clients.back().open(context_, port, attackerSource(10'000 + i));
          if (clients.back().ssl) clients.back().write("GET /v1/server HTTP/1.1\r\nHost: x\r\nX-S: ");
          next.push_back(std::chrono::steady_clock::now() + interval);
        }
        ready_ += static_cast<int>(clients.size());
        while (!stopping_) {
          const auto now = std::chrono::steady_clock::now();
          for (std::size_t i = 0; i < clients.size() && !stopping_; ++i) {
            // Cut by the server: back at once, as an attacker that holds its places would be.
            const bool cut = clients[i].ssl && clients[i].peerClosed();
            if (!cut && now < next[i]) continue;
            next[i] = now + interval;
            if (!cut && clients[i].ssl && clients[i].write("a")) continue;
            ++cut_;
            if (clients[i].open(context_, port, attackerSource(10'000 + t + int(i) * threads)))
              clients[i].write("GET /v1/server HTTP/1.1\r\nHost: x\r\nX-S: ");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (TlsClient& client : clients) client.close();
      });
    }
    while (ready_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SlowClients() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
    SSL_CTX_free(context_);
  }
  // Connections the server cut (at its head deadline), and opened again.
  long cut() const { return cut_; }

 private:
  SSL_CTX* context_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> ready_{0};
  std::atomic<long> cut_{0};
  std::vector<std::thread> threads_;
};

// The resident set of a process in MiB, now and at its peak.
inline double residentMiB(int pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  return 0;
}

// Sends `head`, then up to `bytes` of `fill`, as long as the server reads; the bytes it took.
inline std::size_t sendEndless(int port, std::string_view head, std::size_t bytes, char fill) {
  SSL_CTX* context = attackerContext();
  TlsClient client;
  std::size_t sent = 0;
  if (client.open(context, port, 1) && client.write(head)) {
    const std::string chunk(1 << 16, fill);
    while (sent < bytes && client.write(chunk)) sent += chunk.size();
  }
  client.close();
  SSL_CTX_free(context);
  return sent;
}

// `count` requests, each a valid push's head with a few random bytes changed, inserted or
// removed, on connections kept while the server keeps them; the answers read.
inline long sendMutated(int port, int count, int threads = 32) {
  std::atomic<long> answered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      SSL_CTX* context = attackerContext();
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
      const std::string base =
          "POST /v1/sync/push HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
          "Authorization: Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"
          "Content-Length: 15\r\n\r\n{\"mutations\":[]}";
      const std::string inserts[] = {"\r\n", std::string(1, '\0'), " ", ":", "\r\n ",
                                     "\r\nContent-Length: 99999999999\r\n",
                                     "\r\nTransfer-Encoding: chunked\r\n", "\n", "\t"};
      TlsClient client;
      char buffer[4096];
      for (int i = t; i < count; i += threads) {
        std::string request = base;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
          const std::size_t at = random() % request.size();
          switch (random() % 3) {
            case 0: request[at] = static_cast<char>(random() % 256); break;
            case 1: request.insert(at, inserts[random() % std::size(inserts)]); break;
            default: request.erase(at, 1 + random() % 8); break;
          }
        }
        if (!client.ssl && !client.open(context, port, 2)) continue;
        if (!client.write(request)) {
          client.close();
          continue;
        }
        // One read of the answer with a short wait: a head cut short would wait for its
        // deadline, and is left to it.
        if (SSL_read(client.ssl, buffer, sizeof buffer) > 0) ++answered;
        ERR_clear_error();
        client.close();  // the next request on a connection of its own
      }
      SSL_CTX_free(context);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return answered;
}

}  // namespace kivo::bench
