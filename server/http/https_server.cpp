#include "server/http/https_server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <climits>
#include <filesystem>
#include <list>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/log.h"
#include "server/blobs/blob_store.h"
#include "server/blobs/folder_blob_store.h"
#include "server/http/object_routes.h"
#include "server/http/trusted_proxies.h"
#include "server/http/work_pool.h"

// GCC 12 takes the frames of coroutines that await lambdas for types without linkage.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace kivo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A body past its route's limit is read up to this size and dropped, so that the client, which
// sends its whole body before it reads, gets the 413; a larger one ends the connection at once.
constexpr std::size_t kMaxDrainedBody = 16 * 1024 * 1024;
// As long a queue of connections not yet taken as the system allows (net.core.somaxconn caps
// it), so that a burst of them is not refused before it is taken.
constexpr int kListenBacklog = INT_MAX;
// Descriptors kept for what is not a connection (the database, files, logs): the connections
// the front holds at once stay this far below the process's limit.
constexpr std::size_t kOtherDescriptors = 128;
constexpr int kRetryAfterSeconds = 1;
// What a closing connection still reads of a client's unread bytes, so that its answer is not
// lost to a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLinger = std::chrono::seconds(2);
// How often the connections' fall from their peak is looked at, and the fall that gives the
// allocator's free memory back (each connection took tens of kilobytes at its handshake).
constexpr auto kTrimEvery = std::chrono::seconds(5);
constexpr std::size_t kTrimAfterConnections = 256;
// A body is given its deadline and one more second for each 64 KiB of it.
constexpr std::size_t kBytesPerSecond = 64 * 1024;

// ECDHE key exchange and AEAD ciphers only for TLS 1.2; TLS 1.3 has nothing else.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

const Log& serverLog() { return Log::of("server"); }

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const ServiceAnswer& answer, std::string_view name) {
  for (const auto& header : answer.headers)
    if (sameText(header.first, name)) return true;
  return false;
}

ServiceAnswer failure(int status, std::string code, std::optional<int> retryAfter = {}) {
  ServiceAnswer answer = ServiceAnswer::failure(ServiceError(status, std::move(code), retryAfter));
  answer.headers.emplace_back("Connection", "close");
  return answer;
}

std::chrono::milliseconds bodyDeadline(std::chrono::milliseconds base, std::size_t length) {
  return base + std::chrono::seconds(length / kBytesPerSecond);
}

// A waiting connection's deadline, somewhere in its first quarter past `base`: connections
// opened together are not all closed in the same instant, which would have their clients all
// come back at once, past what the listening queue holds.
std::chrono::milliseconds spread(std::chrono::milliseconds base) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto span = static_cast<unsigned long>(base.count() / 4);
  return base + std::chrono::milliseconds(span == 0 ? 0 : random() % span);
}

// Raises the soft limit on descriptors to the hard one: each connection holds one. The
// connections that fit beside the descriptors already open and those kept for other uses.
std::size_t descriptorRoom() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return SIZE_MAX;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  const std::size_t kept = open + kOtherDescriptors;
  return files.rlim_cur > kept ? static_cast<std::size_t>(files.rlim_cur) - kept : 1;
}

}  // namespace

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

struct HttpsServer::Front {
  // A connection's place under the caps, given back when it closes.
  class Slot {
   public:
    Slot(Front& front, std::string address) : front_(front), address_(std::move(address)) {}
    ~Slot() { front_.release(address_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Front& front_;
    std::string address_;
  };

  Front(HttpsServer& server, const HttpsSettings& settings)
      : owner(server),
        settings(settings),
        proxies(settings.trustedProxy ? TrustedProxies::parse(*settings.trustedProxy)
                                      : TrustedProxies()),
        pool(settings.threads, settings.workQueue, settings.queueDeadline) {}

  // A connection that has sent nothing yet, not even its TLS hello; `done` and `socket` are
  // used on its own strand only, `listed` under the mutex.
  struct Silent {
    tcp::socket* socket;
    asio::any_io_executor executor;
    bool done = false;
    bool listed = false;
    std::list<std::shared_ptr<Silent>>::iterator place = {};
  };

  // Whether one more connection from `address` may open; counts it when it may. Near the cap,
  // the connection that has waited longest without a word is closed to make room: connections
  // that never speak cannot keep out those that do.
  bool admit(const asio::ip::address& address, std::string& key) {
    key = proxies.contains(address) ? std::string() : connectionKey(address.to_string());
    std::lock_guard lock(mutex);
    if (total >= capacity - capacity / 8 && !silent.empty()) {
      std::shared_ptr<Silent> oldest = std::move(silent.front());
      silent.pop_front();
      oldest->listed = false;
      const asio::any_io_executor executor = oldest->executor;
      asio::post(executor, [oldest = std::move(oldest)] {
        boost::system::error_code ignored;
        if (!oldest->done) oldest->socket->close(ignored);
      });
    }
    if (total >= capacity) return false;
    if (!key.empty()) {
      std::size_t& count = perAddress[key];
      if (count >= settings.connectionsPerAddress) return false;
      ++count;
    }
    ++total;
    peak = std::max(peak, total);
    return true;
  }

  void release(const std::string& key) {
    std::lock_guard lock(mutex);
    --total;
    if (key.empty()) return;
    const auto found = perAddress.find(key);
    if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
  }

  asio::awaitable<void> acceptLoop();
  // Gives the allocator's free memory back to the system after the connections open at once
  // fell well below their peak: what a flood of them took is not kept.
  asio::awaitable<void> trimLoop();
  // Takes every connection the listening queue holds, each served or, past a cap, closed at
  // once; false when the process has no descriptor left.
  bool acceptWaiting();
  // `handshakeEnd`: when the TLS handshake, counted from the connection's start, must be done.
  // Each request of it in turn: its head, the checks of its body, the body, then its answer.
  asio::awaitable<void> serveConnection(tcp::socket socket, asio::ip::address peer,
                                        std::chrono::steady_clock::time_point handshakeEnd);
  // serveConnection, whose failure ends its connection only; `slot` counts it under the caps.
  asio::awaitable<void> serveGuarded(tcp::socket socket, asio::ip::address peer,
                                     std::unique_ptr<Slot> slot);
  // The next request's head, read within its deadline and its size, what follows it left in
  // `pending`; nullopt once the connection is done (a refusal answered, or the client gone).
  asio::awaitable<std::optional<RequestHead>> readHead(Stream& stream, std::string& pending,
                                                       std::vector<char>& chunk);
  // What refuses a request before its body is read, and the object a PUT of one stores.
  struct BodyCheck {
    std::optional<ServiceAnswer> refusal;
    std::optional<PresignedAccess> objectPut;
  };
  BodyCheck checkBody(const RequestHead& head, const std::string& path, bool objects) const;
  // A stored object sent whole; false once the connection is done.
  asio::awaitable<bool> sendObject(Stream& stream, const RequestHead& head, const std::string& path,
                                   bool headOnly);
  // The answer of a request whose body was read: the object stored, or the service's, on the
  // pool unless it answers at once; 503 where the pool takes no more.
  asio::awaitable<ServiceAnswer> answer(RequestHead& head, std::string& body,
                                        const std::optional<PresignedAccess>& objectPut,
                                        const asio::ip::address& peer, const std::string& path);
  // Answers a refusal and closes the connection once the client has read it.
  asio::awaitable<void> refuseAndClose(Stream& stream, ServiceAnswer answer, std::string_view path,
                                       bool headOnly = false);
  // `headOnly`: the answer to a HEAD, its head alone, its Content-Length the body's it leaves out.
  asio::awaitable<bool> send(Stream& stream, ServiceAnswer answer, bool keepAlive,
                             std::string_view path, bool headOnly = false);
  // What a request's body holds of the bodies' budget (HttpsSettings::bodyMemory), given back
  // when its request is done.
  class BodyHold {
   public:
    explicit BodyHold(Front& front) : front_(front) {}
    ~BodyHold() { front_.bodyBytes -= held_; }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    // False, taking nothing, where `bytes` more would pass the budget.
    bool take(std::size_t bytes) {
      const std::size_t now = front_.bodyBytes += bytes;
      if (now > front_.settings.bodyMemory) {
        front_.bodyBytes -= bytes;
        return false;
      }
      held_ += bytes;
      return true;
    }

   private:
    Front& front_;
    std::size_t held_ = 0;
  };
  enum class BodyRead { read, lost, overBudget };
  // The body into `into`, which grows as its bytes come, never by the length it declares alone,
  // each growth taken from `hold`; without `into`, read and dropped.
  asio::awaitable<BodyRead> readBody(Stream& stream, std::string& pending, std::size_t length,
                                     std::string* into, BodyHold* hold);
  asio::awaitable<void> linger(Stream& stream);
  asio::awaitable<std::optional<ServiceAnswer>> onPool(std::function<ServiceAnswer()> work);
  std::string clientAddress(const asio::ip::address& peer, const RequestHead& head);

  HttpsServer& owner;
  const HttpsSettings& settings;
  TrustedProxies proxies;
  // Guards perAddress, total, peak and silent, with each listed Silent's `listed` and `place`:
  // every I/O thread admits and releases connections. `capacity` is set before they start.
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t total = 0;
  // The most connections open at once since memory was last given back.
  std::size_t peak = 0;
  // Connections that have sent nothing yet, the longest waiting first.
  std::list<std::shared_ptr<Silent>> silent;
  // settings.maxConnections (or its default), or fewer where the process's descriptors would
  // not hold them.
  std::size_t capacity = SIZE_MAX;
  std::atomic<bool> forwardedWarned{false};
  // The bytes the bodies of requests not yet answered hold, against settings.bodyMemory.
  std::atomic<std::size_t> bodyBytes{0};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  WorkPool pool;
  // Last, so that the connections it still holds are gone before what they use.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
};

std::string HttpsServer::Front::clientAddress(const asio::ip::address& peer,
                                              const RequestHead& head) {
  const std::optional<std::string_view> forwarded = head.field("X-Forwarded-For");
  if (!forwarded) return peer.to_string();
  if (!proxies.contains(peer)) {
    if (!forwardedWarned.exchange(true))
      serverLog().notice("a request from " + peer.to_string() +
                         " carries X-Forwarded-For, which is ignored: only a proxy named by "
                         "--trusted-proxy is believed");
    return peer.to_string();
  }
  // Behind the proxy the client is the last address the proxy added.
  std::string_view last = *forwarded;
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos)
    last.remove_prefix(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  return last.empty() ? peer.to_string() : std::string(last);
}

asio::awaitable<std::optional<ServiceAnswer>> HttpsServer::Front::onPool(
    std::function<ServiceAnswer()> work) {
  auto initiation = [this, &work](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    const auto executor = asio::get_associated_executor(*shared);
    const bool queued = pool.submit([shared, executor, work](bool late) {
      std::optional<ServiceAnswer> answer;
      if (!late) answer = work();
      asio::post(executor,
                 [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
    });
    if (!queued) asio::post(executor, [shared]() mutable { (*shared)(std::nullopt); });
  };
  std::optional<ServiceAnswer> answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<ServiceAnswer>)>(initiation,
                                                                        asio::use_awaitable);
  co_return answer;
}

asio::awaitable<bool> HttpsServer::Front::send(Stream& stream, ServiceAnswer answer, bool keepAlive,
                                               std::string_view path, bool headOnly) {
  for (const auto& [name, value] : answer.headers)
    if (sameText(name, "Connection") && sameText(value, "close")) keepAlive = false;
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers)
    if (!sameText(name, "Connection")) response.insert(name, value);
  if (!answer.body.empty() || answer.contentType != "application/xml")
    response.set(http::field::content_type, answer.contentType);
  // Answers carry tokens, codes and notes' ciphertext: none is for a cache.
  if (!hasHeader(answer, "Cache-Control")) response.set(http::field::cache_control, "no-store");
  if (path == "/auth" || path.starts_with("/auth/"))
    response.set(http::field::strict_transport_security, "max-age=31536000");
  response.body() = std::move(answer.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(
      bodyDeadline(settings.bodyDeadline, response.body().size()));
  if (headOnly) {
    // A body after it would be read as the start of the next answer.
    http::response_serializer<http::string_body> serializer(response);
    const auto [error, written] = co_await http::async_write_header(stream, serializer, kTuple);
    co_return !error && keepAlive;
  }
  const auto [error, written] = co_await http::async_write(stream, response, kTuple);
  co_return !error && keepAlive;
}

asio::awaitable<HttpsServer::Front::BodyRead> HttpsServer::Front::readBody(
    Stream& stream, std::string& pending, std::size_t length, std::string* into, BodyHold* hold) {
  beast::get_lowest_layer(stream).expires_after(bodyDeadline(settings.bodyDeadline, length));
  std::size_t left = length;
  const std::size_t taken = std::min(left, pending.size());
  left -= taken;
  if (!into) {
    pending.erase(0, taken);
    char chunk[4096];
    while (left > 0) {
      const auto [error, got] = co_await stream.async_read_some(
          asio::buffer(chunk, std::min(left, sizeof chunk)), kTuple);
      if (error) co_return BodyRead::lost;
      left -= got;
    }
    co_return BodyRead::read;
  }
  // Room for the next `bytes`, at least doubling, never past the whole body; false past the budget.
  const auto grow = [&](std::size_t bytes) {
    const std::size_t before = into->capacity();
    if (into->size() + bytes <= before) return true;
    into->reserve(std::min(length, std::max(into->size() + bytes, 2 * before)));
    if (hold->take(into->capacity() - before)) return true;
    std::string().swap(*into);
    return false;
  };
  if (!grow(taken)) co_return BodyRead::overBudget;
  into->append(pending, 0, taken);
  pending.erase(0, taken);
  while (left > 0) {
    const std::size_t want = std::min<std::size_t>(left, 1 << 16);
    if (!grow(want)) co_return BodyRead::overBudget;
    const std::size_t have = into->size();
    into->resize(have + want);
    const auto [error, got] =
        co_await stream.async_read_some(asio::buffer(into->data() + have, want), kTuple);
    into->resize(have + got);
    if (error) co_return BodyRead::lost;
    left -= got;
  }
  co_return BodyRead::read;
}

asio::awaitable<void> HttpsServer::Front::linger(Stream& stream) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp.expires_after(kLinger);
  char chunk[4096];
  for (std::size_t read = 0; read < kLingerBytes;) {
    const auto [error, got] = co_await tcp.async_read_some(asio::buffer(chunk), kTuple);
    if (error) break;
    read += got;
  }
  tcp.close();
}

asio::awaitable<void> HttpsServer::Front::refuseAndClose(Stream& stream, ServiceAnswer answer,
                                                         std::string_view path, bool headOnly) {
  co_await send(stream, std::move(answer), false, path, headOnly);
  co_await linger(stream);
}

asio::awaitable<std::optional<RequestHead>> HttpsServer::Front::readHead(Stream& stream,
                                                                         std::string& pending,
                                                                         std::vector<char>& chunk) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  const HeadLimits& limits = settings.headLimits;
  tcp.expires_after(spread(settings.headDeadline));
  std::size_t end = pending.find("\r\n\r\n");
  HeadScan scan;
  while (end == std::string::npos) {
    if (const std::optional<HeadRefusal> refused = refuseUnfinishedHead(pending, limits, scan)) {
      co_await refuseAndClose(stream, failure(refused->status, refused->code), "");
      co_return std::nullopt;
    }
    const std::size_t room = limits.head + 4 - pending.size();
    const auto [error, got] = co_await stream.async_read_some(
        asio::buffer(chunk.data(), std::min(room, chunk.size())), kTuple);
    if (error) co_return std::nullopt;
    const std::size_t from = pending.size() < 3 ? 0 : pending.size() - 3;
    pending.append(chunk.data(), got);
    end = pending.find("\r\n\r\n", from);
  }
  HeadReading reading = readRequestHead(std::string_view(pending).substr(0, end + 4), limits);
  pending.erase(0, end + 4);
  if (reading.refusal) {
    co_await refuseAndClose(stream, failure(reading.refusal->status, reading.refusal->code), "");
    co_return std::nullopt;
  }
  co_return std::move(reading.head);
}

HttpsServer::Front::BodyCheck HttpsServer::Front::checkBody(const RequestHead& head,
                                                            const std::string& path,
                                                            bool objects) const {
  const bool bodyless = head.method == "GET" || head.method == "HEAD" || head.method == "OPTIONS";
  const std::size_t length = head.contentLength.value_or(0);
  BodyCheck check;
  std::size_t limit = kMaxServiceBody;
  if (objects && head.method == "PUT") {
    ObjectPut put = checkObjectPut(*settings.objects, head, owner.service_.clock());
    check.refusal = std::move(put.refusal);
    check.objectPut = std::move(put.access);
    limit = static_cast<std::size_t>(kBlobPartSize);
  } else if (bodyless && (length > 0 || head.chunked)) {
    check.refusal = failure(400, "unexpected_body");
  } else if (head.chunked) {
    // A chunked body is never read: every client of the service sends its length.
    check.refusal = failure(411, "length_required");
  } else if (!objects) {
    limit = owner.service_.maxBody(head.method, path);
  }
  if (!check.refusal && length > limit) check.refusal = failure(413, "payload_too_large");
  return check;
}

asio::awaitable<bool> HttpsServer::Front::sendObject(Stream& stream, const RequestHead& head,
                                                     const std::string& path, bool headOnly) {
  ObjectGet get = checkObjectGet(*settings.objects, head, owner.service_.clock());
  if (get.refusal) {
    co_await refuseAndClose(stream, std::move(*get.refusal), path, headOnly);
    co_return false;
  }
  http::response<http::file_body> response{http::status::ok, 11};
  beast::error_code opened;
  response.body().open(get.file->c_str(), beast::file_mode::scan, opened);
  if (opened) {
    co_await send(stream, failure(404, "NoSuchKey"), false, path, headOnly);
    co_return false;
  }
  response.set(http::field::content_type, kOctetStream);
  response.keep_alive(head.keepAlive);
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(
      bodyDeadline(settings.bodyDeadline, response.body().size()));
  const auto [error, written] = co_await http::async_write(stream, response, kTuple);
  co_return !error && head.keepAlive;
}

asio::awaitable<ServiceAnswer> HttpsServer::Front::answer(
    RequestHead& head, std::string& body, const std::optional<PresignedAccess>& objectPut,
    const asio::ip::address& peer, const std::string& path) {
  std::optional<ServiceAnswer> answered;
  if (objectPut) {
    FolderBlobStore& store = *settings.objects;
    const PresignedAccess& access = *objectPut;
    std::function<ServiceAnswer()> work = [&store, &access, &body] {
      return storeObject(store, access, body);
    };
    answered = co_await onPool(std::move(work));
  } else {
    ServiceRequest request;
    request.method = head.method;
    request.target = head.target;
    request.remoteAddress = clientAddress(peer, head);
    request.headers = std::move(head.fields);
    request.body = std::move(body);
    SyncService& service = owner.service_;
    if (service.answersAtOnce(path)) {
      // A fixed answer: the health check is not queued behind the devices' work.
      answered = service.handle(request);
    } else {
      std::function<ServiceAnswer()> work = [&service, &request] {
        return service.handle(request);
      };
      answered = co_await onPool(std::move(work));
    }
  }
  // The work pool is full or its queue too slow: the client comes back later.
  if (!answered)
    co_return ServiceAnswer::failure(ServiceError(503, "service_unavailable", kRetryAfterSeconds));
  co_return std::move(*answered);
}

asio::awaitable<void> HttpsServer::Front::serveConnection(
    tcp::socket socket, asio::ip::address peer,
    std::chrono::steady_clock::time_point handshakeEnd) {
  Stream stream(beast::tcp_stream(std::move(socket)), tls);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);
  tcp.expires_at(handshakeEnd);
  const auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (shaken) co_return;

  std::string pending;
  std::vector<char> chunk(4096);
  for (;;) {
    // The head, within its deadline and its size; bytes after it are the body or the next
    // request.
    std::optional<RequestHead> read = co_await readHead(stream, pending, chunk);
    if (!read) co_return;
    RequestHead& head = *read;
    const std::string path = head.target.substr(0, head.target.find('?'));
    const bool headOnly = head.method == "HEAD";
    const std::size_t length = head.contentLength.value_or(0);
    const bool objects = settings.objects && isObjectTarget(head.target) &&
                         (head.method == "PUT" || head.method == "GET");

    BodyCheck check = checkBody(head, path, objects);
    if (check.refusal) {
      // The client sends its whole body before it reads: one within reason is read and
      // dropped, so that it sees its answer.
      if (!head.chunked && length <= kMaxDrainedBody) {
        const BodyRead drained = co_await readBody(stream, pending, length, nullptr, nullptr);
        if (drained != BodyRead::read) co_return;
      }
      co_await refuseAndClose(stream, std::move(*check.refusal), path, headOnly);
      co_return;
    }
    if (length > 0 && sameText(head.field("Expect").value_or(""), "100-continue")) {
      tcp.expires_after(settings.bodyDeadline);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto [error, written] =
          co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (error) co_return;
    }
    BodyHold hold(*this);
    std::string body;
    const BodyRead bodyRead = co_await readBody(stream, pending, length, &body, &hold);
    if (bodyRead == BodyRead::overBudget) {
      // Bodies not yet answered, which none has vouched for, hold all the memory they may.
      co_await refuseAndClose(stream, failure(503, "service_unavailable", kRetryAfterSeconds), path,
                              headOnly);
      co_return;
    }
    if (bodyRead != BodyRead::read) co_return;

    if (objects && head.method == "GET") {
      if (!co_await sendObject(stream, head, path, headOnly)) co_return;
      continue;
    }
    ServiceAnswer done = co_await answer(head, body, check.objectPut, peer, path);
    const bool goOn = co_await send(stream, std::move(done), head.keepAlive, path, headOnly);
    if (!goOn) co_return;
  }
}

asio::awaitable<void> HttpsServer::Front::serveGuarded(
    tcp::socket socket, asio::ip::address peer, [[maybe_unused]] std::unique_ptr<Slot> slot) {
  // Nothing of TLS is made for a connection that has sent nothing yet: one that never does
  // costs its socket only, until the handshake's deadline closes it.
  const auto handshakeEnd = std::chrono::steady_clock::now() + spread(settings.handshakeDeadline);
  auto waiting = std::make_shared<Silent>(Silent{&socket, socket.get_executor()});
  {
    std::lock_guard lock(mutex);
    waiting->place = silent.insert(silent.end(), waiting);
    waiting->listed = true;
  }
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_at(handshakeEnd);
  deadline.async_wait([waiting](const boost::system::error_code& error) {
    boost::system::error_code ignored;
    if (!error && !waiting->done) waiting->socket->close(ignored);
  });
  const auto [quiet] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  waiting->done = true;
  deadline.cancel();
  {
    std::lock_guard lock(mutex);
    if (waiting->listed) silent.erase(waiting->place);
    waiting->listed = false;
  }
  if (quiet || !socket.is_open()) co_return;
  try {
    co_await serveConnection(std::move(socket), std::move(peer), handshakeEnd);
  } catch (const std::exception& error) {
    serverLog().error(std::string("a connection ended on an error: ") + error.what());
  }
}

bool HttpsServer::Front::acceptWaiting() {
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error == asio::error::no_descriptors || error.value() == ENFILE ||
        error == asio::error::no_buffer_space || error == asio::error::no_memory)
      return false;
    // A connection gone before it was taken: the next. Any other error waits for the next wake.
    if (error == asio::error::connection_aborted || error.value() == EPROTO) continue;
    if (error) return true;
    boost::system::error_code unknown;
    const tcp::endpoint remote = socket.remote_endpoint(unknown);
    if (unknown) continue;
    std::string key;
    // Past a cap it is closed here and now, not left to wait.
    if (!admit(remote.address(), key)) continue;
    auto slot = std::make_unique<Slot>(*this, std::move(key));
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serveGuarded(std::move(socket), remote.address(), std::move(slot)),
                   asio::detached);
  }
}

asio::awaitable<void> HttpsServer::Front::acceptLoop() {
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  asio::steady_timer pause(io);
  for (;;) {
    // Every wake takes all that waits, so that a burst of connections does not fill the queue
    // behind one accept at a time.
    const auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (error || !acceptor.is_open()) {
      if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
      continue;
    }
    if (!acceptWaiting()) {
      // Out of descriptors (used by more than connections): the open connections go on while
      // the next wait.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
    }
  }
}

asio::awaitable<void> HttpsServer::Front::trimLoop() {
  asio::steady_timer pause(io);
  for (;;) {
    pause.expires_after(kTrimEvery);
    const auto [error] = co_await pause.async_wait(kTuple);
    if (error) co_return;
    bool fell = false;
    {
      std::lock_guard lock(mutex);
      fell = peak >= total + kTrimAfterConnections && peak >= 2 * total;
      if (fell) peak = total;
    }
    if (fell) ::malloc_trim(0);
  }
}

HttpsServer::HttpsServer(SyncService& service, std::shared_ptr<const TlsIdentity> identity,
                         HttpsSettings settings)
    : service_(service), settings_(std::move(settings)), identity_(std::move(identity)) {
  try {
    front_ = std::make_unique<Front>(*this, settings_);
  } catch (const TrustedProxyError& error) {
    throw HttpsServerError(error.message());
  }
  SSL_CTX* context = front_->tls.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // A connection that waits gives its TLS buffers back: thousands of idle ones stay small.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(context, kCiphers) != 1)
    throw HttpsServerError("The TLS context could not be set up.");
  SSL_CTX_set_cert_cb(
      context,
      [](SSL* ssl, void* self) -> int {
        const std::shared_ptr<const TlsIdentity> identity =
            static_cast<HttpsServer*>(self)->identity();
        return identity && identity->use(ssl) ? 1 : 0;
      },
      this);
}

HttpsServer::~HttpsServer() { stop(); }

namespace {

// Opens, binds and listens on the first address the host has.
void listenOn(tcp::acceptor& acceptor, const std::string& host, int port) {
  boost::system::error_code problem;
  std::vector<tcp::endpoint> endpoints;
  const asio::ip::address address = asio::ip::make_address(host, problem);
  if (!problem) {
    endpoints.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    for (const auto& found : resolver.resolve(host, std::to_string(port), problem))
      endpoints.push_back(found.endpoint());
  }
  if (!problem && !endpoints.empty()) {
    const tcp::endpoint& endpoint = endpoints.front();
    acceptor.open(endpoint.protocol(), problem);
    if (!problem) acceptor.set_option(tcp::acceptor::reuse_address(true), problem);
    if (!problem) acceptor.bind(endpoint, problem);
    if (!problem) acceptor.listen(kListenBacklog, problem);
  }
  if (problem || endpoints.empty() || !acceptor.is_open())
    throw HttpsServerError("The server cannot listen on " + host + ":" + std::to_string(port) +
                           ".");
}

}  // namespace

int HttpsServer::openListener(const std::string& host, int port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  listenOn(acceptor, host, port);
  return acceptor.release();
}

int HttpsServer::bind() {
  tcp::acceptor& acceptor = front_->acceptor;
  if (settings_.listenFd >= 0) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(settings_.listenFd, reinterpret_cast<sockaddr*>(&address), &size);
    boost::system::error_code problem;
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), settings_.listenFd,
                    problem);
    if (problem) throw HttpsServerError("The listening socket cannot be used.");
    settings_.listenFd = -1;
  } else {
    listenOn(acceptor, settings_.host, settings_.port);
  }
  settings_.port = acceptor.local_endpoint().port();
  return settings_.port;
}

void HttpsServer::serve() {
  Front& front = *front_;
  const std::size_t room = descriptorRoom();
  const std::size_t asked = settings_.maxConnections.value_or(kDefaultMaxConnections);
  front.capacity = std::min(asked, room);
  if (settings_.maxConnections && front.capacity < asked)
    serverLog().notice("the process's descriptors hold " + std::to_string(room) +
                       " connections, fewer than --max-connections " + std::to_string(asked) +
                       ": more are closed as they come");
  asio::co_spawn(front.io, front.acceptLoop(), asio::detached);
  asio::co_spawn(front.io, front.trimLoop(), asio::detached);
  const auto work = asio::make_work_guard(front.io);
  for (int i = 1; i < settings_.ioThreads; ++i)
    front.threads.emplace_back([&front] { front.io.run(); });
  serving_ = true;
  front.io.run();
  for (std::thread& thread : front.threads) thread.join();
  front.threads.clear();
  ended_ = true;
}

void HttpsServer::waitUntilServing() const {
  while (!serving_ && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() {
  if (!front_) return;
  asio::post(front_->io, [front = front_.get()] {
    boost::system::error_code ignored;
    front->acceptor.close(ignored);
    front->io.stop();
  });
  front_->pool.stop();
}

void HttpsServer::setIdentity(std::shared_ptr<const TlsIdentity> identity) {
  std::lock_guard lock(identityMutex_);
  identity_ = std::move(identity);
}

std::shared_ptr<const TlsIdentity> HttpsServer::identity() const {
  std::lock_guard lock(identityMutex_);
  return identity_;
}

}  // namespace kivo
