#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/http/tls_identity.h"
#include "server/routes/sync_service.h"

namespace httplib {
class SSLServer;
}

namespace kivo {

// A port that cannot be listened on.
class HttpsServerError : public Error {
 public:
  explicit HttpsServerError(std::string message) : Error(std::move(message)) {}
};

struct HttpsSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  // Connections served at once: each holds a thread while it is open.
  int threads = 256;
};

// HTTPS over cpp-httplib: every request is read whole (up to the largest body any route takes;
// a larger one is read and dropped, so that the client sees its answer), handed to the service,
// and answered on a connection kept alive for the next. The certificate is looked up at every
// handshake, so that a new identity serves the next connection without a restart.
class HttpsServer {
 public:
  HttpsServer(SyncService& service, std::shared_ptr<const TlsIdentity> identity,
              HttpsSettings settings);
  ~HttpsServer();

  // Binds and listens; the port (the one the system chose for port 0). HttpsServerError when
  // the address cannot be taken.
  int bind();
  // Serves until stop().
  void serve();
  // Blocks until serve() is taking connections (or has ended); a stop() before that would not
  // be heard.
  void waitUntilServing() const;
  void stop();
  // The identity every later handshake presents.
  void setIdentity(std::shared_ptr<const TlsIdentity> identity);
  std::shared_ptr<const TlsIdentity> identity() const;

 private:
  SyncService& service_;
  HttpsSettings settings_;
  mutable std::mutex identityMutex_;
  std::shared_ptr<const TlsIdentity> identity_;
  std::unique_ptr<httplib::SSLServer> server_;
  int listenFd_ = -1;
  std::atomic<bool> ended_{false};
};

}  // namespace kivo
