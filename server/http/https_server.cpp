#include "server/http/https_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "foundation/log.h"

namespace kivo {

namespace {

// A body past a route's limit is read up to this size and dropped, so that the client, which
// sends its whole body before it reads, gets the 413; a larger one ends the connection.
constexpr std::size_t kMaxDrainedBody = 16 * 1024 * 1024;
constexpr int kListenBacklog = 1024;
constexpr time_t kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 100'000;
constexpr time_t kReadSeconds = 30;

// The error code of an answer the HTTP library makes itself.
std::string libraryCode(int status) {
  switch (status) {
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 411:
      return "length_required";
    case 413:
      return "payload_too_large";
    case 415:
      return "unsupported_media_type";
    default:
      return status >= 500 ? "internal_error" : "invalid_request";
  }
}

ServiceRequest serviceRequest(const httplib::Request& request, std::string body) {
  ServiceRequest out;
  out.method = request.method;
  out.target = request.target;
  out.headers.assign(request.headers.begin(), request.headers.end());
  out.body = std::move(body);
  return out;
}

void answer(httplib::Response& response, const ServiceAnswer& answer) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  response.set_content(answer.body, answer.contentType);
}

}  // namespace

HttpsServer::HttpsServer(SyncService& service, std::shared_ptr<const TlsIdentity> identity,
                         HttpsSettings settings)
    : service_(service), settings_(std::move(settings)), identity_(std::move(identity)) {
  server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(
        &context,
        [](SSL* ssl, void* self) -> int {
          const std::shared_ptr<const TlsIdentity> identity =
              static_cast<HttpsServer*>(self)->identity();
          return identity && identity->use(ssl) ? 1 : 0;
        },
        this);
    return true;
  });
  httplib::SSLServer& server = *server_;
  const int threads = settings_.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_read_timeout(kReadSeconds, 0);
  server.set_write_timeout(kReadSeconds, 0);
  server.set_payload_max_length(kMaxDrainedBody);
  server.set_tcp_nodelay(true);
  server.set_socket_options([this](socket_t socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listenFd_ = socket;
  });

  auto withoutBody = [this](const httplib::Request& request, httplib::Response& response) {
    // The library reads no body of these methods: one that was announced would be taken for the
    // next request, so the connection ends after the answer.
    if (request.get_header_value<uint64_t>("Content-Length") > 0 ||
        request.has_header("Transfer-Encoding")) {
      response.set_header("Connection", "close");
      answer(response, ServiceAnswer::failure(ServiceError(400, "unexpected_body")));
      return;
    }
    answer(response, service_.handle(serviceRequest(request, "")));
  };
  auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    reader([&](const char* data, std::size_t length) {
      if (body.size() + length > kMaxServiceBody) {
        tooLarge = true;
      } else if (!tooLarge) {
        body.append(data, length);
      }
      return true;
    });
    if (request.has_header("Transfer-Encoding")) {
      answer(response, ServiceAnswer::failure(ServiceError(411, "length_required")));
    } else if (tooLarge) {
      answer(response, ServiceAnswer::failure(ServiceError(413, "payload_too_large")));
    } else {
      answer(response, service_.handle(serviceRequest(request, std::move(body))));
    }
  };
  server.Get(".*", withoutBody);
  server.Options(".*", withoutBody);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Patch(".*", withBody);
  server.Delete(".*", withBody);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        answer(response,
               ServiceAnswer::failure(ServiceError(response.status, libraryCode(response.status))));
        return httplib::Server::HandlerResponse::Handled;
      }));
}

HttpsServer::~HttpsServer() = default;

int HttpsServer::bind() {
  if (!server_->is_valid()) throw HttpsServerError("The TLS context could not be set up.");
  int port = settings_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(settings_.host);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(settings_.host, port)) {
    port = 0;
  }
  if (port == 0 || listenFd_ < 0)
    throw HttpsServerError("The server cannot listen on " + settings_.host + ":" +
                           std::to_string(settings_.port) + ".");
  // The library listens with a backlog of 5; many devices connecting at once would wait for
  // their SYN to be sent again. Listening again sets a longer one.
  ::listen(listenFd_, kListenBacklog);
  settings_.port = port;
  return port;
}

void HttpsServer::serve() {
  server_->listen_after_bind();
  ended_ = true;
}

void HttpsServer::waitUntilServing() const {
  while (!server_->is_running() && !ended_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() { server_->stop(); }

void HttpsServer::setIdentity(std::shared_ptr<const TlsIdentity> identity) {
  std::lock_guard lock(identityMutex_);
  identity_ = std::move(identity);
}

std::shared_ptr<const TlsIdentity> HttpsServer::identity() const {
  std::lock_guard lock(identityMutex_);
  return identity_;
}

}  // namespace kivo
