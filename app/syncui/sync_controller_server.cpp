/*
 * Points the controller at another sync server and asks whether the current one answers.
 * changeServer() saves the address in the user defaults, and trustedCertificate() reads the
 * certificate back from there for the session that probeService() uses. The probe runs on the
 * controller's thread and hands its answer back on the main thread.
 */
#include "syncui/sync_controller.h"

#include "sync/http_sync_transport.h"
#include "syncui/main_thread_call.h"
#include "syncui/sync_server_check.h"

namespace kivo {

bool SyncController::changeServer(const std::string& serviceURL,
                                  const std::string& objectStorageHostSuffix,
                                  const std::optional<std::string>& trustedCertificatePEM) {
  // Refused, with nothing changed, during a run or while the controller is connected or ready.
  if (busy_ || connected_ || ready_ || !services_.changeAddress) return false;
  // A transport of the former server (left from a sign-out) is never reused.
  if (transport_) closeServices({});
  services_.serviceURL = serviceURL;
  services_.changeAddress(serviceURL, objectStorageHostSuffix, trustedCertificatePEM);
  if (UserDefaults* defaults = services_.defaults) {
    defaults->set(SyncServiceAddress::kServiceURLKey, serviceURL);
    defaults->set(SyncServiceAddress::kHostSuffixKey, objectStorageHostSuffix);
    // Without a certificate the key is removed; otherwise trustedCertificate() would go on handing
    // the former server's certificate to checks of the new one.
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

// Address and session are captured before the post, so a later changeServer() does not alter a
// probe already queued.
void SyncController::probeService(std::function<void(bool answered)> done) {
  // On the runs' own thread: a probe never meets a run there.
  thread_->post([this, url = services_.serviceURL,
                 session = serverCheckSession(trustedCertificate()), done = std::move(done),
                 alive = alive_]() mutable {
    bool answered = false;
    try {
      answered = syncServerAnswers(SyncServiceEndpoint::parse(url).origin, session);
    } catch (const std::exception&) {
      // An address that cannot be asked does not answer.
    }
    try {
      callOnMain(main_, alive, [&] { done(answered); });
    } catch (const Cancelled&) {
      // The controller ended meanwhile.
    }
  });
}

}  // namespace kivo
