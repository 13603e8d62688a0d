#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/http/request_head.h"
#include "server/http/tls_identity.h"
#include "server/routes/sync_service.h"

namespace kivo {

class FolderBlobStore;

// A port that cannot be listened on, or settings the front cannot serve with.
class HttpsServerError : public Error {
 public:
  explicit HttpsServerError(std::string message) : Error(std::move(message)) {}
};

// The processors this process may run on (its affinity, which taskset or a cgroup narrows), at
// least one.
int usableProcessors();

inline constexpr std::size_t kDefaultMaxConnections = 20000;
// The most the request bodies held at once may take by default.
inline constexpr std::size_t kDefaultBodyMemory = 256u << 20;

struct HttpsSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  // A socket already listening (openListener()), taken in place of host and port.
  int listenFd = -1;
  // Requests worked on at once (the database, files): the work pool's threads.
  int threads = 32;
  // Reverse proxies whose X-Forwarded-For names the client: addresses and CIDR ranges.
  std::optional<std::string> trustedProxy;
  // Blobs the server keeps itself, served at the URLs it signs; none with object storage.
  FolderBlobStore* objects = nullptr;
  // Connections open at once, in all and from one address (a trusted proxy's are not counted
  // against the second). Unset, the first is kDefaultMaxConnections or as many as the process's
  // descriptors hold, whichever is fewer; one asked for that they do not hold is logged.
  std::optional<std::size_t> maxConnections;
  std::size_t connectionsPerAddress = 128;
  // Requests waiting for the work pool; past it, or after waiting queueDeadline, a request is
  // answered 503 with Retry-After.
  std::size_t workQueue = 1024;
  std::chrono::milliseconds queueDeadline{5000};
  // Threads that read and write connections (TLS handshakes take their time): one a processor
  // the process may use, from 2 to 8; more only switch between each other.
  int ioThreads = std::clamp(usableProcessors(), 2, 8);
  std::chrono::milliseconds handshakeDeadline{10000};
  // From the end of the handshake or the previous answer to the end of the next request's head.
  std::chrono::milliseconds headDeadline{10000};
  // The whole body of a request, and of writing an answer.
  std::chrono::milliseconds bodyDeadline{30000};
  // What the bodies of requests not yet answered may hold in all (their checks come after the
  // whole body): past it a request is answered 503 with Retry-After.
  std::size_t bodyMemory = kDefaultBodyMemory;
  HeadLimits headLimits;
};

// HTTPS/1.1 on a few threads of asynchronous I/O (Boost.Beast over Asio and OpenSSL): a
// connection holds no thread while it waits. Every request's head is read strictly within its
// limits and deadline, its body up to its route's limit, and the service's work runs on the
// work pool; connections are kept alive and requests sent ahead are answered in order. The
// certificate is looked up at every handshake, so that a new identity serves the next
// connection without a restart and without closing the open ones.
class HttpsServer {
 public:
  // HttpsServerError for a --trusted-proxy that names no address.
  HttpsServer(SyncService& service, std::shared_ptr<const TlsIdentity> identity,
              HttpsSettings settings);
  ~HttpsServer();

  // A socket bound to the address and listening, for a process that binds before it gives up
  // root; HttpsServerError when the address cannot be taken.
  static int openListener(const std::string& host, int port);
  // Binds and listens (or takes settings.listenFd); the port (the one the system chose for port
  // 0). HttpsServerError when the address cannot be taken.
  int bind();
  // Serves until stop().
  void serve();
  // Blocks until serve() is taking connections (or has ended).
  void waitUntilServing() const;
  void stop();
  // The identity every later handshake presents.
  void setIdentity(std::shared_ptr<const TlsIdentity> identity);
  std::shared_ptr<const TlsIdentity> identity() const;

 private:
  struct Front;
  SyncService& service_;
  HttpsSettings settings_;
  mutable std::mutex identityMutex_;
  std::shared_ptr<const TlsIdentity> identity_;
  std::unique_ptr<Front> front_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace kivo
