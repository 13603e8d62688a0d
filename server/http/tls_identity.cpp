#include "server/http/tls_identity.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

#include "foundation/durable_file.h"
#include "server/http/certificate_fingerprint.h"

namespace kivo {

namespace {

constexpr long kCaDays = 3650;
// A certificate with fewer days left is made again at start.
constexpr long kRenewDays = 30;

std::string openSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

File openFile(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw TlsError("The file " + path.string() + " cannot be read.");
  return file;
}

Key newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw TlsError("A key could not be made: " + openSslReason());
  return Key(key, EVP_PKEY_free);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension || !X509_add_ext(certificate, extension, -1)) {
    X509_EXTENSION_free(extension);
    throw TlsError("A certificate extension could not be set: " + openSslReason());
  }
  X509_EXTENSION_free(extension);
}

Certificate newCertificate(const std::string& commonName, EVP_PKEY* key, long days) {
  Certificate certificate(X509_new(), X509_free);
  unsigned char serial[16];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1)
    throw TlsError("A certificate could not be made: " + openSslReason());
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kivo Notes sync server"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size);
  BIO_free(bio);
  return text;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size);
  BIO_free(bio);
  return text;
}

// The subject alternative names the server certificate covers.
std::string alternativeNames(const std::string& listenHost) {
  std::string names = "IP:127.0.0.1,DNS:localhost";
  in_addr address{};
  if (listenHost.empty() || listenHost == "127.0.0.1" || listenHost == "localhost" ||
      listenHost == "0.0.0.0")
    return names;
  if (inet_pton(AF_INET, listenHost.c_str(), &address) == 1) return names + ",IP:" + listenHost;
  return names + ",DNS:" + listenHost;
}

}  // namespace

TlsIdentity::~TlsIdentity() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

std::shared_ptr<const TlsIdentity> TlsIdentity::load(const std::filesystem::path& certificate,
                                                     const std::filesystem::path& key) {
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  {
    File file = openFile(certificate);
    identity->leaf_ = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    if (!identity->leaf_)
      throw TlsError("The file " + certificate.string() + " holds no PEM certificate.");
    identity->chain_ = sk_X509_new_null();
    while (X509* next = PEM_read_X509(file.get(), nullptr, nullptr, nullptr))
      sk_X509_push(identity->chain_, next);
    ERR_clear_error();
  }
  {
    File file = openFile(key);
    identity->key_ = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (!identity->key_) throw TlsError("The file " + key.string() + " holds no PEM private key.");
  }
  if (X509_check_private_key(identity->leaf_, identity->key_) != 1) {
    ERR_clear_error();
    throw TlsError("The key in " + key.string() + " does not belong to the certificate in " +
                   certificate.string() + ".");
  }
  return identity;
}

bool TlsIdentity::use(SSL* ssl) const {
  return SSL_use_cert_and_key(ssl, leaf_, key_, chain_, 1) == 1;
}

std::string TlsIdentity::fingerprint() const { return sha256Fingerprint(leaf_); }

namespace {

// Days from now to the certificate's end, and its whole length in days.
std::pair<int, int> daysOf(X509* certificate) {
  int leftDays = 0, leftSeconds = 0, lengthDays = 0, lengthSeconds = 0;
  ASN1_TIME_diff(&leftDays, &leftSeconds, nullptr, X509_get0_notAfter(certificate));
  ASN1_TIME_diff(&lengthDays, &lengthSeconds, X509_get0_notBefore(certificate),
                 X509_get0_notAfter(certificate));
  return {leftDays, lengthDays};
}

Certificate readCertificate(const std::filesystem::path& path) {
  File file = openFile(path);
  X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (!certificate) throw TlsError("The file " + path.string() + " holds no PEM certificate.");
  return Certificate(certificate, X509_free);
}

Key readKey(const std::filesystem::path& path) {
  File file = openFile(path);
  EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
  if (!key) throw TlsError("The file " + path.string() + " holds no PEM private key.");
  return Key(key, EVP_PKEY_free);
}

void writeServerCertificate(const OwnCertificate& files, X509* ca, EVP_PKEY* caKey,
                            const std::string& listenHost, const std::string& blobHost) {
  Key serverKey = newKey();
  Certificate server =
      newCertificate("Kivo Notes sync server", serverKey.get(), kOwnCertificateDays);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca));
  addExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca, NID_ext_key_usage, "serverAuth");
  std::string names = alternativeNames(listenHost);
  if (!blobHost.empty() && blobHost != listenHost) names += ",DNS:" + blobHost;
  addExtension(server.get(), ca, NID_subject_alt_name, names.c_str());
  addExtension(server.get(), ca, NID_authority_key_identifier, "keyid");
  if (!X509_sign(server.get(), caKey, EVP_sha256()))
    throw TlsError("The server certificate could not be signed: " + openSslReason());
  // The key first, then the certificate: a folder with both names the pair that belongs.
  writeFileDurably(files.keyFile, pemOf(serverKey.get()), 0600);
  writeFileDurably(files.certificateFile, pemOf(server.get()), 0644);
}

}  // namespace

OwnCertificate ensureOwnCertificate(const std::filesystem::path& folder,
                                    const std::string& listenHost,
                                    const std::string& blobHost) {
  OwnCertificate files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  const std::filesystem::path caKeyFile = folder / "ca-key.pem";
  const bool complete = std::filesystem::exists(files.caFile) &&
                        std::filesystem::exists(files.certificateFile) &&
                        std::filesystem::exists(files.keyFile);
  if (complete) {
    const auto [left, length] = daysOf(readCertificate(files.certificateFile).get());
    const bool nearItsEnd = left < kRenewDays;
    const bool tooLong = length > kOwnCertificateDays;
    if (!nearItsEnd && !tooLong) return files;
    if (std::filesystem::exists(caKeyFile)) {
      Certificate ca = readCertificate(files.caFile);
      Key caKey = readKey(caKeyFile);
      writeServerCertificate(files, ca.get(), caKey.get(), listenHost, blobHost);
      files.renewed = true;
      return files;
    }
    // Signed by a CA whose key is gone: kept until it nears its end.
    if (!nearItsEnd) return files;
    files.newCa = true;
  }
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);

  Key caKey = newKey();
  Certificate ca = newCertificate("Kivo Notes sync server CA", caKey.get(), kCaDays);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(ca.get(), caKey.get(), EVP_sha256()))
    throw TlsError("The CA certificate could not be signed: " + openSslReason());

  // The CA's key, the server's pair, then the CA: a folder with all three named files is
  // complete.
  std::filesystem::remove(files.caFile);
  writeFileDurably(caKeyFile, pemOf(caKey.get()), 0600);
  writeServerCertificate(files, ca.get(), caKey.get(), listenHost, blobHost);
  writeFileDurably(files.caFile, pemOf(ca.get()), 0644);
  files.renewed = complete;
  return files;
}

}  // namespace kivo
