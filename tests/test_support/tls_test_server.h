#pragma once

// A small HTTPS server on 127.0.0.1 for download tests and benchmarks: a certificate authority
// and a server certificate for the given names are made when it starts, and each request is
// answered by a handler. Clients reach it by pinning those names to 127.0.0.1 and trusting
// caPEM(); nothing leaves this computer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::test {

class TLSTestServer {
 public:
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Bytes sent after `body`, repeated from `body`'s pattern: large bodies without large
    // strings. The body length is body.size() + extraBytes.
    std::size_t extraBytes = 0;
    // Sends Content-Length; without it the body ends when the connection closes.
    bool declareLength = true;
    // Sends nothing after the head (or nothing at all when `silentHead`) until the client leaves.
    bool silentAfterHead = false;
    bool silentHead = false;
  };
  // Called with the request target ("/path?query").
  using Handler = std::function<Response(const std::string& target)>;

  TLSTestServer(const std::vector<std::string>& names, Handler handler)
      : handler_(std::move(handler)) {
    // A client that leaves mid-body must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    makeCertificates(names);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("test server: cannot listen");
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TLSTestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(context_);
  }

  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  int port() const { return port_; }
  // The authority that signed the server's certificate, in PEM.
  const std::string& caPEM() const { return caPEM_; }
  // "https://<name>:<port><target>"
  std::string url(const std::string& name, const std::string& target) const {
    return "https://" + name + ":" + std::to_string(port_) + target;
  }

  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // The head of every request received so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived; false after ten seconds without them.
  bool waitForRequests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requests_.size() >= count; });
  }
  // Waits until every connection so far has ended.
  bool waitUntilQuiet() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_.empty(); });
  }

 private:
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

  static void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("test server: extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, long serial,
                                 X509* issuer, EVP_PKEY* issuerKey, bool authority,
                                 const std::vector<std::string>& names) {
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
      addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
      addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
      addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      std::string alternatives;
      for (const auto& name : names)
        alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
      addExtension(cert.get(), signer, NID_subject_alt_name, alternatives);
    }
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
      throw std::runtime_error("test server: sign");
    return cert;
  }

  void makeCertificates(const std::vector<std::string>& names) {
    KeyPtr caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPtr serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!caKey || !serverKey) throw std::runtime_error("test server: keys");
    CertPtr ca = makeCertificate(caKey.get(), "Kivo Test Authority", 1, nullptr, nullptr, true, {});
    CertPtr server = makeCertificate(serverKey.get(), names.empty() ? "server" : names.front(), 2,
                                     ca.get(), caKey.get(), false, names);
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, ca.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem, &data);
    caPEM_.assign(data, static_cast<std::size_t>(size));
    BIO_free(pem);

    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate(context_, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, serverKey.get()) != 1)
      throw std::runtime_error("test server: context");
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool writeAll(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
      const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      const int written = SSL_write(ssl, data, chunk);
      if (written <= 0) return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  // Reads until the client closes or the server stops.
  static void waitForClose(SSL* ssl) {
    char buffer[1024];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) respond(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
    changed_.notify_all();
  }

  void respond(SSL* ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    head.resize(head.find("\r\n\r\n"));
    const std::size_t targetStart = head.find(' ') + 1;
    const std::string target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      changed_.notify_all();
    }
    const Response response = handler_(target);
    if (response.silentHead) return waitForClose(ssl);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    const std::size_t length = response.body.size() + response.extraBytes;
    if (response.declareLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!writeAll(ssl, out.data(), out.size())) return;
    if (response.silentAfterHead) return waitForClose(ssl);
    if (!writeAll(ssl, response.body.data(), response.body.size())) return;
    if (response.extraBytes > 0) {
      std::string pattern = response.body.empty() ? std::string(1, 'x') : response.body;
      while (pattern.size() < (1u << 20)) pattern += pattern;
      for (std::size_t left = response.extraBytes; left > 0;) {
        const std::size_t chunk = std::min(left, pattern.size());
        if (!writeAll(ssl, pattern.data(), chunk)) return;
        left -= chunk;
      }
    }
    SSL_shutdown(ssl);
  }

  Handler handler_;
  std::string caPEM_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int connections_ = 0;
  std::set<int> open_;
  std::vector<std::string> requests_;
};

}  // namespace kivo::test
