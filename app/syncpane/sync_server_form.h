#pragma once

#include <optional>
#include <string>

#include "syncui/sync_controller.h"
#include "syncui/sync_server_check.h"

namespace kivo {

// The server part of the Sync tab: the typed address and why it cannot be one, the certificate
// chosen for a server with its own, and the last check. An address is saved only after a check
// of that very address (and certificate) reached a sync server, and never while the library is
// signed in.
class SyncServerForm {
 public:
  explicit SyncServerForm(SyncController& sync);

  const std::string& address() const noexcept { return address_; }
  void setAddress(std::string text);
  // Why the typed address cannot be saved; none once it reads as one (or nothing was typed
  // over the saved address).
  std::optional<std::string> problem() const;

  // The chosen certificate's text and fingerprint; false (nothing changed) when the file holds
  // no certificate.
  bool chooseCertificate(const std::string& pem);
  void forgetCertificate();
  const std::optional<std::string>& certificate() const noexcept { return certificate_; }
  std::optional<std::string> fingerprint() const;

  // The server can be changed: nothing runs and the library is not signed in.
  bool editable() const;
  bool signedIn() const { return sync_.connected() || sync_.ready(); }
  bool checkEnabled() const;
  // A check begins: its session, and the address it asks.
  HttpsClientOptions beginCheck();
  void finishCheck(SyncServerCheck result);
  bool checking() const noexcept { return checking_; }
  const std::optional<SyncServerCheck>& lastCheck() const noexcept { return check_; }
  bool saveEnabled() const;
  // Saves the checked server; false when the controller refused it.
  bool save();
  // The saved server's address; empty while none is set.
  const std::string& savedAddress() const { return sync_.serviceURL(); }

 private:
  void forgetStaleCheck();
  SyncController& sync_;
  std::string address_;
  std::optional<std::string> certificate_;
  bool checking_ = false;
  std::optional<SyncServerCheck> check_;
  // What the last check asked, to tell whether it still stands for the form.
  std::string checkedAddress_;
  std::optional<std::string> checkedCertificate_;
};

}  // namespace kivo
