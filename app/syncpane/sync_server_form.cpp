/*
 * Holds a draft address and certificate beside the controller's saved ones, and decides when they
 * may be checked or saved. beginCheck copies the draft, the caller runs the check and hands the
 * verdict to finishCheck, and save passes that verdict's origin to the controller.
 */
#include "syncpane/sync_server_form.h"

#include <utility>

namespace kivo {

SyncServerForm::SyncServerForm(SyncController& sync)
    : sync_(sync), address_(sync.serviceURL()), certificate_(sync.trustedCertificate()) {}

void SyncServerForm::setAddress(std::string text) {
  address_ = std::move(text);
  forgetStaleCheck();
}

void SyncServerForm::forgetStaleCheck() {
  // A verdict speaks of the address and certificate it was reached with, and of no other.
  if (!checking_ && (checkedAddress_ != address_ || checkedCertificate_ != certificate_))
    check_.reset();
}

std::optional<std::string> SyncServerForm::problem() const {
  // An empty field is excused only while no server is saved; otherwise it is tested like any other
  // text.
  if (address_.empty() && savedAddress().empty()) return std::nullopt;
  return syncServerAddressProblem(address_);
}

bool SyncServerForm::chooseCertificate(const std::string& pem) {
  if (!certificateFingerprint(pem)) return false;
  certificate_ = pem;
  forgetStaleCheck();
  return true;
}

void SyncServerForm::forgetCertificate() {
  certificate_.reset();
  forgetStaleCheck();
}

std::optional<std::string> SyncServerForm::fingerprint() const {
  return certificate_ ? certificateFingerprint(*certificate_) : std::nullopt;
}

bool SyncServerForm::editable() const {
  return !sync_.busy() && !sync_.connected() && !sync_.ready();
}

bool SyncServerForm::checkEnabled() const {
  return editable() && !checking_ && !address_.empty() && !syncServerAddressProblem(address_);
}

HttpsClientOptions SyncServerForm::beginCheck() {
  checking_ = true;
  check_.reset();
  checkedAddress_ = address_;
  checkedCertificate_ = certificate_;
  return sync_.serverCheckSession(certificate_);
}

void SyncServerForm::finishCheck(SyncServerCheck result) {
  checking_ = false;
  check_ = std::move(result);
}

// Compares the draft with the checked copies again, since an edit during a running check drops
// nothing: type B while A is being checked, and A's verdict still arrives but can't be saved. The
// origin or the certificate must also differ from what is saved.
bool SyncServerForm::saveEnabled() const {
  return editable() && !checking_ && check_ &&
         check_->outcome == SyncServerCheck::Outcome::reachable && checkedAddress_ == address_ &&
         checkedCertificate_ == certificate_ &&
         (check_->origin != savedAddress() || certificate_ != sync_.trustedCertificate());
}

bool SyncServerForm::save() {
  if (!saveEnabled()) return false;
  if (!sync_.changeServer(check_->origin, check_->objectStorageHostSuffix, certificate_))
    return false;
  address_ = check_->origin;
  // Moves along with the address, or the next forgetStaleCheck could drop a verdict that still
  // holds.
  checkedAddress_ = address_;
  return true;
}

}  // namespace kivo
