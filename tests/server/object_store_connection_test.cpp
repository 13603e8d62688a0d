// The server's requests to an S3-compatible store (the fixture's s3rver) through a relay that
// counts the connections it accepts: calls share one kept connection, a connection the store
// ended is replaced, a read is sent again when the store closed the connection under it, and a
// request that makes something is never sent twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/durable_file.h"
#include "foundation/uuid_v7.h"
#include "server/blobs/s3_blob_store.h"
#include "server_test_support.h"
#include "test_support/loopback_address.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Relays TCP connections to the store. Each is counted as it is accepted; closeAll() ends those
// open now, as a store ends idle ones, and swallowNextRequest() makes each of them take the next
// bytes a client sends and close unanswered, as a store that ends a connection as a request
// arrives.
class CountingRelay {
 public:
  explicit CountingRelay(int storePort) : storePort_(storePort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("the relay cannot listen");
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~CountingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    closeAll();
    // No pair is added once the acceptor is gone.
    for (Pair& pair : pairs_) pair.pump.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  void closeAll() {
    std::lock_guard lock(mutex_);
    for (Pair& pair : pairs_) {
      if (pair.client < 0) continue;
      ::shutdown(pair.client, SHUT_RDWR);
      ::shutdown(pair.store, SHUT_RDWR);
    }
  }
  void swallowNextRequest() {
    std::lock_guard lock(mutex_);
    for (Pair& pair : pairs_) pair.swallow = true;
  }

 private:
  struct Pair {
    int client = -1;
    int store = -1;
    std::atomic<bool> swallow = false;
    std::thread pump;
  };

  void accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      const int store = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopbackAddress(storePort_);
      if (::connect(store, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(store);
        continue;
      }
      std::lock_guard lock(mutex_);
      Pair& pair = pairs_.emplace_back();
      pair.client = client;
      pair.store = store;
      pair.pump = std::thread([this, &pair] { pump(pair); });
    }
  }

  void pump(Pair& pair) {
    char buffer[1 << 16];
    pollfd both[2] = {{pair.client, POLLIN, 0}, {pair.store, POLLIN, 0}};
    for (bool open = true; open && ::poll(both, 2, -1) > 0;) {
      for (int side = 0; side < 2 && open; ++side) {
        if (both[side].revents == 0) continue;
        const ssize_t got = ::read(both[side].fd, buffer, sizeof buffer);
        if (got <= 0 || (side == 0 && pair.swallow)) {
          open = false;
          break;
        }
        const int to = both[1 - side].fd;
        // A side that is gone ends the pair; it raises no SIGPIPE.
        for (ssize_t sent = 0; sent < got && open;) {
          const ssize_t wrote =
              ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (wrote <= 0)
            open = false;
          else
            sent += wrote;
        }
      }
    }
    // Closed under the lock, so that closeAll() never reaches a number used again.
    std::lock_guard lock(mutex_);
    ::close(pair.client);
    ::close(pair.store);
    pair.client = pair.store = -1;
  }

  int storePort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Pair> pairs_;
};

class ObjectStoreConnections : public ::testing::Test {
 protected:
  ObjectStoreConnections() {
    const char* dir = std::getenv("KIVO_SYNC_OBJECTS_DIR");
    if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_OBJECTS_DIR is not set");
    folder_ = dir;
    ready_ = nlohmann::json::parse(readTextFile(folder_ / "objects.json"));
    relay_.emplace(ready_.at("port").get<int>());
  }
  // A store reached through the relay, named by `host` (which its certificate must name).
  S3BlobStore store(const std::string& host = "s3.objects.kivo.test") const {
    BlobConfig config;
    config.backend = BlobConfig::Backend::s3;
    config.s3Endpoint = "https://" + host;
    config.s3Bucket = "kivo-blobs";
    config.s3ConnectTo = "127.0.0.1:" + std::to_string(relay_->port());
    config.s3CaFile = folder_ / "ca.pem";
    config.s3SignatureV2 = true;
    return S3BlobStore(config, {ready_.at("accessKeyId").get<std::string>(),
                                ready_.at("secretAccessKey").get<std::string>()});
  }
  // A key of an object no test makes.
  static std::string missingKey() {
    return "connections/" + newUUIDv7(std::chrono::system_clock::now());
  }

  fs::path folder_;
  nlohmann::json ready_;
  std::optional<CountingRelay> relay_;
};

TEST_F(ObjectStoreConnections, CallsShareOneConnectionKeptOpen) {
  S3BlobStore objects = store();
  const std::string key = missingKey();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(objects.read(key).has_value());
  objects.abortUpload(key, objects.createUpload(key));
  objects.remove(key);
  EXPECT_EQ(relay_->accepted(), 1);
  // A store that is dropped and made again, as after new settings, keeps to the same one.
  EXPECT_FALSE(store().read(key).has_value());
  EXPECT_EQ(relay_->accepted(), 1);
}

// The store ends the kept connection in the ways it may: what can be sent again goes through on
// a new connection; an upload's start, which the store may have taken, is not sent twice.
TEST_F(ObjectStoreConnections, AConnectionTheStoreEndedIsReplaced) {
  S3BlobStore objects = store();
  const std::string key = missingKey();
  struct Case {
    const char* what;
    std::function<void(CountingRelay&)> end;
    std::function<void()> call;
    bool succeeds;
    int newConnections;
  };
  const std::vector<Case> cases = {
      {"closed while idle, then a read", [](CountingRelay& relay) { relay.closeAll(); },
       [&] { EXPECT_FALSE(objects.read(key).has_value()); }, true, 1},
      {"closed while idle, then an upload's start", [](CountingRelay& relay) { relay.closeAll(); },
       [&] { objects.abortUpload(key, objects.createUpload(key)); }, true, 1},
      {"closed as a read arrived", [](CountingRelay& relay) { relay.swallowNextRequest(); },
       [&] { EXPECT_FALSE(objects.read(key).has_value()); }, true, 1},
      {"closed as a removal arrived", [](CountingRelay& relay) { relay.swallowNextRequest(); },
       [&] { objects.remove(key); }, true, 1},
      {"closed as an upload's start arrived",
       [](CountingRelay& relay) { relay.swallowNextRequest(); }, [&] { objects.createUpload(key); },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A connection kept from a call that went through.
    objects.remove(key);
    const int before = relay_->accepted();
    c.end(*relay_);
    if (c.succeeds) {
      EXPECT_NO_THROW(c.call());
    } else {
      EXPECT_THROW(c.call(), BlobStoreError);
    }
    EXPECT_EQ(relay_->accepted() - before, c.newConnections);
  }
  // After a call refused that way, the next one gets a new connection.
  const int before = relay_->accepted();
  EXPECT_FALSE(objects.read(key).has_value());
  EXPECT_EQ(relay_->accepted() - before, 1);
}

// A kept connection is to the host its certificate was checked for: a store named by a host the
// certificate does not name ("localhost", which the store itself would serve) is refused, though
// a checked connection to the same place is open.
TEST_F(ObjectStoreConnections, AKeptConnectionServesOnlyTheHostItWasCheckedFor) {
  EXPECT_FALSE(store().read(missingKey()).has_value());
  EXPECT_THROW(store("localhost").read(missingKey()), BlobStoreError);
  EXPECT_FALSE(store().read(missingKey()).has_value());
}

}  // namespace
}  // namespace kivo::test
