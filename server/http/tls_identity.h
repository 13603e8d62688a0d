#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A certificate or key that cannot be read, made or used.
class TlsError : public Error {
 public:
  explicit TlsError(std::string message) : Error(std::move(message)) {}
};

// The certificate chain and private key the server presents, read from PEM files.
class TlsIdentity {
 public:
  // TlsError for a file that cannot be read, holds no certificate or key, or a key that does
  // not belong to the certificate.
  static std::shared_ptr<const TlsIdentity> load(const std::filesystem::path& certificate,
                                                 const std::filesystem::path& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Presents this identity on one connection.
  bool use(SSL* ssl) const;
  // The SHA-256 of the leaf certificate's DER bytes, upper-case hexadecimal pairs joined by ":".
  std::string fingerprint() const;

 private:
  TlsIdentity() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// The files of the certificate a server makes for itself when none is configured: a CA of its
// own ("ca.pem", which a client is handed to trust, its key "ca-key.pem" kept to sign the next
// one) and a server certificate it signed for 397 days, for 127.0.0.1, localhost, the listen host
// and the host of blob URLs. Made once in `folder` (mode 0700); the server certificate is made
// again, by the same CA, when fewer than 30 days of it are left or it is valid for longer than
// 397 days. Without the CA's key (a folder of an older server) a certificate near its end comes
// with a new CA, which devices must be handed again: `newCa` says so.
struct OwnCertificate {
  std::filesystem::path caFile;
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;
  bool renewed = false;
  bool newCa = false;
};
OwnCertificate ensureOwnCertificate(const std::filesystem::path& folder,
                                    const std::string& listenHost,
                                    const std::string& blobHost = "");

// The days a server certificate the server makes for itself is valid: what browsers and
// Apple's platforms take at most.
inline constexpr long kOwnCertificateDays = 397;

}  // namespace kivo
