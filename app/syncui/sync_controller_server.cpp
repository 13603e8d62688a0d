#include "syncui/sync_controller.h"

namespace kivo {

bool SyncController::changeServer(const std::string& serviceURL,
                                  const std::string& objectStorageHostSuffix,
                                  const std::optional<std::string>& trustedCertificatePEM) {
  if (busy_ || connected_ || ready_ || !services_.changeAddress) return false;
  // A transport of the former server (left from a sign-out) is never reused.
  if (transport_) closeServices({});
  services_.serviceURL = serviceURL;
  services_.changeAddress(serviceURL, objectStorageHostSuffix, trustedCertificatePEM);
  if (UserDefaults* defaults = services_.defaults) {
    defaults->set(SyncServiceAddress::kServiceURLKey, serviceURL);
    defaults->set(SyncServiceAddress::kHostSuffixKey, objectStorageHostSuffix);
    if (trustedCertificatePEM)
      defaults->set(SyncServiceAddress::kCertificateKey, *trustedCertificatePEM);
    else
      defaults->remove(SyncServiceAddress::kCertificateKey);
  }
  return true;
}

std::optional<std::string> SyncController::trustedCertificate() const {
  if (!services_.defaults) return std::nullopt;
  return services_.defaults->string(SyncServiceAddress::kCertificateKey);
}

HttpsClientOptions SyncController::serverCheckSession(
    const std::optional<std::string>& certificate) const {
  if (services_.checkSession) return services_.checkSession(certificate);
  HttpsClientOptions session;
  session.extraTrustedCertificatesPEM = certificate;
  return session;
}

}  // namespace kivo
