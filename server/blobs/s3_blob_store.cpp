#include "server/blobs/s3_blob_store.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "crypto/digest.h"
#include "foundation/log.h"

namespace kivo {

namespace {

// The server's own requests to the store are valid this long.
constexpr std::int64_t kOwnRequestSeconds = 300;
constexpr auto kStoreTimeout = std::chrono::seconds(60);
// The most of an answer other than an object's bytes that is kept.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

std::string trimmed(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string amzDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// The text of the first element named `tag` in an XML answer.
std::optional<std::string> element(const std::string& xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = xml.find("</" + std::string(tag) + ">", start);
  if (end == std::string::npos) return std::nullopt;
  return xml.substr(start + open.size(), end - start - open.size());
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One request to the store.
struct StoreExchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Given the status once the answer's head is read, then its body piece by piece.
  std::function<void(int)> onStatus;
  std::function<void(const char*, std::size_t)> onData;
};

// A connection to the store kept open from one call to the next, with what it runs on.
struct KeptConnection {
  asio::io_context io;
  // Made with each connection, so that a new connection trusts the CA file as it is now.
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;

  void drop() {
    stream.reset();
    tls.reset();
    buffer.clear();
  }
  // Kept and not closed by the store meanwhile: nothing is waiting to be read on it, neither
  // an end nor bytes no request asked for.
  bool idleAndOpen() {
    if (!stream) return false;
    pollfd waiting{beast::get_lowest_layer(*stream).socket().native_handle(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 0 && buffer.size() == 0;
  }
  void run(asio::awaitable<void> work) {
    io.restart();
    std::future<void> done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    done.get();
  }
};

// A kept connection that gave not one byte of an answer: the store had closed it, and may or
// may not have taken the request.
struct ClosedBeforeAnswer {};

// A few endpoints a thread, so that stores made and dropped (tests, new settings) do not pile
// connections up.
constexpr std::size_t kKeptEndpoints = 4;

// This thread's connection to the store's host as the settings reach and check it, made
// (not yet connected) on first use.
KeptConnection& keptConnection(const BlobConfig& config, const std::string& host) {
  thread_local std::map<std::string, std::unique_ptr<KeptConnection>> kept;
  const std::string endpoint = host + "\n" + config.s3ConnectTo.value_or("") + "\n" +
                               (config.s3CaFile ? config.s3CaFile->string() : "");
  if (const auto found = kept.find(endpoint); found != kept.end()) return *found->second;
  if (kept.size() >= kKeptEndpoints) kept.clear();
  return *kept.emplace(endpoint, std::make_unique<KeptConnection>()).first->second;
}

// What a new connection trusts: the settings' CA file, or the system's certificates.
std::unique_ptr<asio::ssl::context> trustFor(const BlobConfig& config) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code problem;
  if (config.s3CaFile)
    tls->load_verify_file(config.s3CaFile->string(), problem);
  else
    tls->set_default_verify_paths(problem);
  if (problem) throw BlobStoreError("The object store's CA cannot be read: " + problem.message());
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

BlobStoreError unreachable(const boost::system::error_code& error) {
  return BlobStoreError("The object store cannot be reached: " + error.message());
}

// Connects to where the settings say, trusting what they say, and checks the store's
// certificate against its host name.
asio::awaitable<void> connect(const BlobConfig& config, const std::string& host,
                              KeptConnection& kept) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  std::string connectHost = host;
  std::string port = "443";
  if (config.s3ConnectTo) {
    const std::size_t colon = config.s3ConnectTo->rfind(':');
    connectHost = config.s3ConnectTo->substr(0, colon);
    if (colon != std::string::npos) port = config.s3ConnectTo->substr(colon + 1);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const auto [unresolved, endpoints] = co_await resolver.async_resolve(connectHost, port, tuple);
  if (unresolved) throw unreachable(unresolved);
  kept.tls = trustFor(config);
  auto stream = std::make_unique<TlsStream>(executor, *kept.tls);
  // The name the store's certificate is checked against, and the one it is asked for.
  SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
  stream->set_verify_callback(asio::ssl::host_name_verification(host));
  beast::tcp_stream& tcp = beast::get_lowest_layer(*stream);
  tcp.expires_after(kStoreTimeout);
  const auto [unconnected, endpoint] = co_await tcp.async_connect(endpoints, tuple);
  if (unconnected) throw unreachable(unconnected);
  const auto [unshaken] = co_await stream->async_handshake(asio::ssl::stream_base::client, tuple);
  if (unshaken) throw unreachable(unshaken);
  kept.stream = std::move(stream);
  kept.buffer.clear();
}

// The exchange on the kept connection, connected first when there is none. ClosedBeforeAnswer
// when a connection that was kept gives not one byte of an answer.
asio::awaitable<void> exchangeOn(const BlobConfig& config, const std::string& host,
                                 KeptConnection& kept, StoreExchange& exchange) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  const bool reused = kept.stream != nullptr;
  if (!reused) co_await connect(config, host, kept);
  TlsStream& stream = *kept.stream;
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(kStoreTimeout);

  http::request<http::string_body> request{http::string_to_verb(exchange.method), exchange.target,
                                           11};
  request.set(http::field::host, host);
  for (const auto& [name, value] : exchange.headers) request.set(name, value);
  request.body() = exchange.body;
  if (!exchange.body.empty() || exchange.method == "POST" || exchange.method == "PUT")
    request.prepare_payload();
  request.keep_alive(true);
  const auto [unsent, sent] = co_await http::async_write(stream, request, tuple);
  if (unsent) {
    if (reused) throw ClosedBeforeAnswer{};
    throw unreachable(unsent);
  }

  // The answer's first bytes are read on their own, to tell a connection the store closed
  // before it answered from an answer cut short.
  const auto [unanswered, first] =
      co_await stream.async_read_some(kept.buffer.prepare(1 << 16), tuple);
  kept.buffer.commit(first);
  if (unanswered && first == 0) {
    if (reused) throw ClosedBeforeAnswer{};
    throw unreachable(unanswered);
  }
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  const auto [unread, headRead] =
      co_await http::async_read_header(stream, kept.buffer, parser, tuple);
  if (unread) throw unreachable(unread);
  exchange.onStatus(static_cast<int>(parser.get().result_int()));
  std::vector<char> chunk(1 << 16);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    const auto [error, got] = co_await http::async_read(stream, kept.buffer, parser, tuple);
    if (error && error != http::error::need_buffer) throw unreachable(error);
    exchange.onData(chunk.data(), chunk.size() - parser.get().body().size);
  }
  tcp.expires_never();
  if (!parser.keep_alive()) kept.drop();
}

// Makes the exchange with the store's host on this thread's kept connection. A request that
// reads or replaces (GET, PUT, DELETE) is sent once more on a new connection when the kept one
// turns out closed before any answer; one that makes something (POST) is not sent again, and
// is sent on a new connection when the kept one shows it was closed. BlobStoreError when the
// store cannot be reached.
void exchangeWithStore(const BlobConfig& config, const std::string& host, StoreExchange& exchange) {
  KeptConnection& kept = keptConnection(config, host);
  const bool repeatable = exchange.method != "POST";
  for (bool again = true;; again = false) {
    if (!kept.idleAndOpen()) kept.drop();
    try {
      kept.run(exchangeOn(config, host, kept, exchange));
      return;
    } catch (const ClosedBeforeAnswer&) {
      kept.drop();
      if (!repeatable || !again)
        throw BlobStoreError("The object store closed the connection before it answered.");
    } catch (...) {
      kept.drop();
      throw;
    }
  }
}

}  // namespace

S3Credentials loadS3Credentials(const BlobConfig& config) {
  S3Credentials out;
  if (config.s3CredentialsFile) {
    std::ifstream in(*config.s3CredentialsFile);
    if (!in)
      throw BlobStoreError("The S3 credentials file " + config.s3CredentialsFile->string() +
                           " cannot be read.");
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = trimmed(line.substr(0, equals));
      const std::string value = trimmed(line.substr(equals + 1));
      if (name == "access_key_id" || name == "aws_access_key_id") out.accessKeyId = value;
      if (name == "secret_access_key" || name == "aws_secret_access_key")
        out.secretAccessKey = value;
    }
    if (out.accessKeyId.empty() || out.secretAccessKey.empty())
      throw BlobStoreError("The S3 credentials file " + config.s3CredentialsFile->string() +
                           " needs access_key_id and secret_access_key lines.");
    return out;
  }
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (id == nullptr || secret == nullptr || *id == '\0' || *secret == '\0')
    throw BlobStoreError("The S3 backend needs --s3-credentials or AWS_ACCESS_KEY_ID and "
                         "AWS_SECRET_ACCESS_KEY.");
  return {id, secret};
}

S3BlobStore::S3BlobStore(const BlobConfig& config, S3Credentials credentials)
    : config_(config), credentials_(std::move(credentials)) {
  const std::string endpointHost = config_.s3Endpoint.substr(std::string_view("https://").size());
  host_ = config_.s3VirtualHost ? config_.s3Bucket + "." + endpointHost : endpointHost;
}

S3BlobStore::~S3BlobStore() = default;

S3Request S3BlobStore::request(std::string method, const std::string& key,
                               std::vector<std::pair<std::string, std::string>> query) const {
  S3Request out;
  out.method = std::move(method);
  out.host = host_;
  out.path = config_.s3VirtualHost ? "/" + key : "/" + config_.s3Bucket + "/" + key;
  out.query = std::move(query);
  return out;
}

std::string S3BlobStore::sign(S3Request request, std::int64_t at, std::int64_t until) const {
  if (config_.s3SignatureV2) {
    const std::string key = config_.s3VirtualHost ? request.path.substr(1)
                                                  : request.path.substr(config_.s3Bucket.size() + 2);
    return s3PresignV2(request, credentials_, "/" + config_.s3Bucket + "/" + key, until);
  }
  return s3PresignV4(request, credentials_, config_.s3Region, amzDate(at),
                     std::max<std::int64_t>(1, until - at));
}

std::string S3BlobStore::signOwn(S3Request request) const {
  const std::int64_t now = nowSeconds();
  return sign(std::move(request), now, now + kOwnRequestSeconds);
}

PresignedRequest S3BlobStore::presign(const PresignedAccess& access) {
  std::vector<std::pair<std::string, std::string>> query;
  if (access.uploadId) {
    query.emplace_back("partNumber", std::to_string(*access.partNumber));
    query.emplace_back("uploadId", *access.uploadId);
  }
  S3Request signing = request(access.method, access.key, std::move(query));
  PresignedRequest out;
  if (access.method == "PUT") {
    signing.headers = {{"content-length", std::to_string(access.length)},
                       {"content-type", kOctetStream}};
    out.headers = {{"Content-Type", kOctetStream},
                   {"Content-Length", std::to_string(access.length)}};
    // A whole object is written once: the store refuses this URL's PUT onto an object already
    // there, a committed one above all, for as long as the URL stays valid.
    if (!access.uploadId) {
      signing.headers.emplace_back("if-none-match", "*");
      out.headers.emplace_back("If-None-Match", "*");
    }
  }
  // Dated and ended on the one clock the service gave both by.
  out.url = "https://" + host_ + sign(signing, access.signedAt, access.expires);
  return out;
}

S3BlobStore::Answer S3BlobStore::send(const S3Request& signing, const std::string& body) {
  StoreExchange exchange;
  exchange.method = signing.method;
  exchange.target = signOwn(signing);
  for (const auto& [name, value] : signing.headers)
    if (name == "content-type") exchange.headers.emplace_back("Content-Type", value);
  exchange.body = body;
  Answer answer;
  exchange.onStatus = [&](int status) { answer.status = status; };
  exchange.onData = [&](const char* data, std::size_t size) {
    if (answer.body.size() + size > kMaxAnswerBytes)
      throw BlobStoreError("The object store's answer is too large.");
    answer.body.append(data, size);
  };
  exchangeWithStore(config_, host_, exchange);
  return answer;
}

std::string S3BlobStore::createUpload(const std::string& key) {
  S3Request signing = request("POST", key, {{"uploads", ""}});
  signing.headers = {{"content-type", kOctetStream}};
  const Answer answer = send(signing);
  const std::optional<std::string> id = element(answer.body, "UploadId");
  if (answer.status != 200 || !id || id->empty())
    throw BlobStoreError("The object store did not start an upload: " +
                         std::to_string(answer.status));
  return *id;
}

bool S3BlobStore::completeUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           xmlEscaped(etags[i]) + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  S3Request signing = request("POST", key, {{"uploadId", uploadId}});
  signing.headers = {{"content-type", "application/xml"}};
  const Answer answer = send(signing, xml);
  // A store may answer 200 and still report a failure in the body.
  if (answer.status >= 500) throw BlobStoreError("The object store failed to join an upload.");
  return answer.status == 200 && answer.body.find("<Error>") == std::string::npos;
}

void S3BlobStore::abortUpload(const std::string& key, const std::string& uploadId) {
  const Answer answer = send(request("DELETE", key, {{"uploadId", uploadId}}));
  // A store that cannot drop uploads keeps their parts until its own lifecycle rule removes
  // them: nothing more can be done here.
  if (answer.status == 405 || answer.status == 501) {
    Log::of("server").notice("the object store cannot drop an upload; its lifecycle rule must");
    return;
  }
  if (answer.status != 204 && answer.status != 200 && answer.status != 404)
    throw BlobStoreError("The object store did not drop an upload: " +
                         std::to_string(answer.status));
}

std::optional<StoredObject> S3BlobStore::read(const std::string& key) {
  Sha256 sha;
  StoredObject out;
  int status = 0;
  StoreExchange exchange;
  exchange.method = "GET";
  exchange.target = signOwn(request("GET", key));
  exchange.onStatus = [&](int given) { status = given; };
  exchange.onData = [&](const char* data, std::size_t size) {
    if (status != 200) return;
    sha.update(std::string_view(data, size));
    out.size += static_cast<std::int64_t>(size);
  };
  exchangeWithStore(config_, host_, exchange);
  if (status == 404) return std::nullopt;
  if (status != 200)
    throw BlobStoreError("The object store did not give an object: " + std::to_string(status));
  out.sha256 = hexDigest(sha.digest());
  return out;
}

void S3BlobStore::remove(const std::string& key) {
  const Answer answer = send(request("DELETE", key));
  if (answer.status != 204 && answer.status != 200 && answer.status != 404)
    throw BlobStoreError("The object store did not remove an object: " +
                         std::to_string(answer.status));
}

}  // namespace kivo
