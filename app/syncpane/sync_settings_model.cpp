/*
 * Decides which sections of the Sync tab stand, what each control allows and which controller
 * operation a press starts, over a SyncController that may be null or end before the pane does.
 * Controller notifications and the setters here both end in changed(), which calls the one
 * observer at once, so state has to be complete before it runs. Typed secrets are held as plain
 * strings and moved out before the operation that uses them starts. appeared() and removed()
 * bracket the time the tab is shown, and within it the window's activation starts and stops the
 * refreshing of pairing requests.
 */
#include "syncpane/sync_settings_model.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <utility>

#include "syncui/sync_settings_texts.h"

namespace kivo {

namespace {
// The cast is needed because std::isspace is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

// syncOff_ is settled once here and is true whenever there is no controller, so methods that
// return early on showsSyncOff() may use sync_ without a null check. Without a controller refresh_
// and the tokens stay empty. The subscription comes last, after the members its callback reads.
SyncSettingsModel::SyncSettingsModel(SyncController* sync, Clock& clock, MainExecutor& main)
    : sync_(sync),
      syncOff_(!sync || sync->policy() == SyncLaunchPolicy::localOnly || !sync->available()),
      clock_(clock),
      main_(main) {
  if (!sync_) return;
  syncAlive_ = sync_->lifetime();
  refresh_ = std::make_unique<PairingRequestsRefresh>(*sync_, clock_, main_);
  syncToken_ = sync_->observe([this](SyncController::Property property) {
    // New words are never pre-confirmed or pre-opened.
    if (property == SyncController::Property::recoveryWords) {
      // Reset before changed() runs, so the redraw for the new words already finds the tick off
      // and the grid closed.
      recoverySaved_ = false;
      showingRecoveryWords_ = false;
    }
    // Runs before the view is told: passkeyCode() depends on codeUsed_, and the redraw would
    // otherwise still show a code that has just been used.
    watchPasskeyCode(property);
    changed(property);
  });
}

SyncSettingsModel::~SyncSettingsModel() {
  // The subscription ends first, so no notification can reach a model that is partly taken down.
  syncToken_.cancel();
  refresh_.reset();
}

void SyncSettingsModel::changed(std::optional<SyncController::Property> property) {
  // The observer reads the controller while it draws, so nothing is told once that has ended. A
  // model made without a controller still reports, since syncGone() is false for it.
  if (observer_ && !syncGone()) observer_(property);
}

bool SyncSettingsModel::showsSyncOff() const { return syncOff_; }

// Three shapes: sync off alone, the server alone while no address is set and the device is neither
// connected nor ready, or the full list with the server last. A ready, unpaused device with
// nothing pending gives status, pairingRequests, sync, recoveryAndAccount, thisDevice,
// connectedDevices, passkeys, server.
std::vector<SyncSettingsModel::Section> SyncSettingsModel::sections() const {
  if (showsSyncOff()) return {Section::syncOff};
  const SyncController& s = *sync_;
  if (s.serviceURL().empty() && !s.connected() && !s.ready()) return {Section::server};
  std::vector<Section> shown = sectionsWithServer();
  // Nothing else stands beside the one-time recovery words.
  if (!s.recoveryWords()) shown.push_back(Section::server);
  return shown;
}

std::vector<SyncSettingsModel::Section> SyncSettingsModel::sectionsWithServer() const {
  const SyncController& s = *sync_;
  std::vector<Section> shown{Section::status};
  if (s.paused()) shown.push_back(Section::resume);
  if (s.isRecoveryLibrary()) shown.push_back(Section::recoveryLibrary);
  if (s.needsSeparateLibrary() || s.preparedRecoveryLibrary()) shown.push_back(Section::reconcile);
  // Returning here keeps the controls of a ready device away until the words are dealt with;
  // status, and resume or the library sections if they apply, are already in the list.
  if (s.recoveryWords()) {
    shown.push_back(Section::saveRecoveryKey);
    return shown;
  }
  // Tested before connected(): a ready device must not fall through to the sections for joining an
  // account.
  if (s.ready()) {
    shown.insert(shown.end(), {Section::pairingRequests, Section::sync});
    if (s.waitingForNotePassword()) shown.push_back(Section::protectedChanges);
    shown.insert(shown.end(), {Section::recoveryAndAccount, Section::thisDevice,
                               Section::connectedDevices, Section::passkeys});
    return shown;
  }
  if (s.connected()) {
    shown.push_back(Section::reconnect);
  } else {
    shown.push_back(Section::connectYourDevices);
    if (showingCreate_) shown.push_back(Section::firstTimeSetup);
  }
  if (s.needsRecovery() || s.pendingPairing() || s.receivingInvitation())
    shown.push_back(Section::pairingReceiver);
  if (showingRecovery_) shown.push_back(Section::recoveryKey);
  return shown;
}

// ---- view state

void SyncSettingsModel::toggleCreate() {
  showingCreate_ = !showingCreate_;
  changed();
}

void SyncSettingsModel::toggleRecovery() {
  showingRecovery_ = !showingRecovery_;
  changed();
}

void SyncSettingsModel::setRecoverySaved(bool saved) {
  recoverySaved_ = saved;
  changed();
}

void SyncSettingsModel::setShowingRecoveryWords(bool open) {
  showingRecoveryWords_ = open;
  changed();
}

void SyncSettingsModel::setShowingPairing(bool shown) {
  // An unchanged value causes no redraw; the pane sets false each time its sheet finishes.
  if (showingPairing_ == shown) return;
  showingPairing_ = shown;
  changed();
}

void SyncSettingsModel::present(Dialog dialog) {
  dialog_ = dialog;
  changed();
}

void SyncSettingsModel::askRevoke(const SyncController::Device& device) {
  // This device leaves by signing out, never through its own row.
  if (device.current) return;
  // The target is stored before present(), whose redraw builds the dialog at once and reads the
  // device's name from it.
  revokeTarget_ = device;
  present(Dialog::revoke);
}

void SyncSettingsModel::askRemovePasskey(const SyncController::Passkey& passkey) {
  removePasskeyTarget_ = passkey;
  present(Dialog::removePasskey);
}

// Builds the text from up to three parts: the general message, a paragraph when this computer
// signed in with the passkey, and one when it is the last. Both additions can apply together.
// Without a target or a controller only the general message comes back.
std::string SyncSettingsModel::removePasskeyMessage() const {
  namespace t = sync_settings_texts;
  std::string message = t::kRemovePasskeyMessage;
  if (!removePasskeyTarget_ || !sync_) return message;
  if (removePasskeyTarget_->current) message.append("\n\n").append(t::kRemovePasskeyCurrent);
  const std::vector<SyncController::Passkey>& passkeys = sync_->passkeys();
  // Judged by id, as no other passkey being left: with A and B listed, removing A is not the last,
  // with A alone it is. An empty list counts as last too.
  const bool last = std::none_of(passkeys.begin(), passkeys.end(), [&](const auto& other) {
    return other.id != removePasskeyTarget_->id;
  });
  if (last) message.append("\n\n").append(t::kRemovePasskeyLast);
  return message;
}

std::string SyncSettingsModel::passkeyName(const SyncController::Passkey& passkey) {
  namespace t = sync_settings_texts;
  if (passkey.madeOn) return t::kPasskeyFrom + *passkey.madeOn;
  // Without a device the first eight characters of the id tell passkeys apart: "a1b2c3d4e5" shows
  // as "a1b2c3d4". A shorter id is used whole, as substr stops at the end.
  return t::kPasskeyNamed + passkey.id.substr(0, 8);
}

void SyncSettingsModel::dismissDialog() {
  // With nothing open there is nothing to clear, and the return spares the view a redraw.
  if (dialog_ == Dialog::none) return;
  dialog_ = Dialog::none;
  revokeTarget_.reset();
  removePasskeyTarget_.reset();
  changed();
}

// ---- what the controls allow

bool SyncSettingsModel::busy() const { return sync_ && sync_->busy(); }

bool SyncSettingsModel::isBlank(const std::string& text) {
  // Empty text is blank as well, since all_of holds for an empty range.
  return std::all_of(text.begin(), text.end(), isSpace);
}

bool SyncSettingsModel::isCompleteKey(const std::string& words) {
  std::istringstream pieces(words);
  std::string piece;
  // The loop stops at 25, so a long paste is not read to its end. With 24 pieces the next read
  // fails and count stays 24; with 30 it stops at 25 and the key is refused.
  int count = 0;
  while (pieces >> piece && count <= 24) ++count;
  return count == 24;
}

std::vector<std::string> SyncSettingsModel::splitWords(const std::string& words) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= words.size()) {
    // Without a further space find() gives npos, which min() turns into the end of the text. For
    // "a  b" the steps are "a" at 0, an empty piece at 2 that is dropped, and "b" at 3; start then
    // becomes 5, past the size of 4, and the loop ends.
    const std::size_t end = std::min(words.find(' ', start), words.size());
    if (end > start) pieces.push_back(words.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The code is not asked for: a server with open registration takes later accounts without one,
// and one that needs it says so.
bool SyncSettingsModel::createEnabled() const { return !busy(); }
bool SyncSettingsModel::unlockEnabled() const { return !busy() && isCompleteKey(words_); }
bool SyncSettingsModel::continueEnabled() const { return !busy() && recoverySaved_; }
bool SyncSettingsModel::syncNowEnabled() const { return !busy() && sync_ && !sync_->paused(); }
// A new key needs what a sync needs: a controller that is neither busy nor paused.
bool SyncSettingsModel::replaceKeyEnabled() const { return syncNowEnabled(); }
bool SyncSettingsModel::saveNameEnabled() const {
  return !busy() && sync_ && !isBlank(sync_->deviceName());
}
bool SyncSettingsModel::resolveEnabled() const {
  // Not trimmed: a password of spaces is a password.
  return !busy() && sync_ && !sync_->paused() && !notePassword_.empty();
}

std::vector<std::string> SyncSettingsModel::wordCells() const {
  std::vector<std::string> cells;
  // The cells go as soon as the window stops being active, because setWindowActive() causes a
  // redraw and this then returns nothing.
  if (!sync_ || !sync_->recoveryWords() || !windowActive_) return cells;
  const std::vector<std::string> words = splitWords(*sync_->recoveryWords());
  for (std::size_t i = 0; i < words.size(); ++i)
    cells.push_back(std::to_string(i + 1) + ". " + words[i]);
  return cells;
}

// ---- actions

bool SyncSettingsModel::mayAct() const {
  // Asks the controller afresh, unlike syncOff_, and is stricter: the policy has to be enabled,
  // not merely other than localOnly.
  return sync_ && sync_->policy() == SyncLaunchPolicy::enabled && sync_->available();
}

void SyncSettingsModel::signIn() {
  if (sync_ && !busy()) sync_->signIn(false, "");
}

void SyncSettingsModel::createAccount() {
  // Checked here as well as on the button, since Return in the code field calls this directly.
  if (!sync_ || !createEnabled()) return;
  // Sent as typed; the field is empty before the sign-in starts.
  const std::string code = std::exchange(setupCode_, {});
  changed();
  sync_->signIn(true, code);
}

void SyncSettingsModel::unlock() {
  if (!sync_ || !unlockEnabled()) return;
  // Taken out only after unlockEnabled(), which reads words_. changed() then empties the field
  // before the controller gets the typed words.
  const std::string typed = std::exchange(words_, {});
  changed();
  sync_->recover(typed);
}

void SyncSettingsModel::continueToSync() {
  if (continueEnabled() && mayAct()) sync_->continueToSync();
}

void SyncSettingsModel::setPaused(bool paused) {
  if (sync_ && !busy()) sync_->setPaused(paused);
}

void SyncSettingsModel::syncNow() {
  if (syncNowEnabled() && mayAct()) sync_->syncNow();
}

void SyncSettingsModel::setDeviceName(std::string name) {
  if (sync_) sync_->setDeviceName(std::move(name));
}

void SyncSettingsModel::saveDeviceName() {
  if (saveNameEnabled() && mayAct()) sync_->saveDeviceName();
}

void SyncSettingsModel::addPasskeyForAnotherComputer() {
  if (mayAct()) sync_->addPasskeyForAnotherComputer();
}

std::optional<std::string> SyncSettingsModel::passkeyCode() const {
  // A used code is withheld even while the controller still has it.
  if (!sync_ || codeUsed_) return std::nullopt;
  return sync_->passkeyCode();
}

void SyncSettingsModel::watchPasskeyCode(SyncController::Property property) {
  using P = SyncController::Property;
  const auto& code = sync_->passkeyCode();
  // A repeated notice of the same code must not reset codeUsed_ or the list of earlier passkeys. A
  // code that goes away also passes here and then stops at the test below.
  if (property == P::passkeyCode && code != codeShown_) {
    codeShown_ = code;
    codeUsed_ = false;
    passkeysBeforeCode_.clear();
    for (const SyncController::Passkey& passkey : sync_->passkeys())
      passkeysBeforeCode_.push_back(passkey.id);
  }
  if (!code || codeUsed_) return;
  if (property == P::passkeys) {
    // Used means that a passkey made with a code is listed now and was not when the code came.
    // With A and B before, a new C that has a codeDevice ends the code; a new C without one does
    // not.
    codeUsed_ = std::any_of(sync_->passkeys().begin(), sync_->passkeys().end(), [&](const auto& p) {
      return p.codeDevice && std::find(passkeysBeforeCode_.begin(), passkeysBeforeCode_.end(),
                                       p.id) == passkeysBeforeCode_.end();
    });
  } else if (property == P::pendingDeviceRequests && !sync_->pendingDeviceRequests().empty()) {
    // A computer that asks to connect has signed in, most likely with the code: the passkeys
    // say whether it did. Asked once this change has been told to everyone.
    main_.post([this, alive = std::weak_ptr<int>(life_)] {
      // The order matters: `alive` is tested first, because the posted call can run after the
      // model is gone, and syncGone() already reads a member through `this`.
      if (!alive.expired() && !syncGone()) sync_->refreshDevices();
    });
  }
}

void SyncSettingsModel::confirmDialog() {
  // Dialog and targets are moved out before changed(): the redraw must find no dialog open, or the
  // pane would put the same box up again. The local copies keep the ids for the operation below.
  const Dialog dialog = std::exchange(dialog_, Dialog::none);
  const std::optional<SyncController::Device> target = std::exchange(revokeTarget_, std::nullopt);
  const std::optional<SyncController::Passkey> passkey =
      std::exchange(removePasskeyTarget_, std::nullopt);
  changed();
  if (!sync_) return;
  switch (dialog) {
    case Dialog::none:
      return;
    case Dialog::signOut:
      sync_->signOut();
      return;
    case Dialog::rotation:
      // The tick given for the former words must not let the new ones be passed over unread.
      recoverySaved_ = false;
      changed();
      if (mayAct()) sync_->replaceRecoveryKey();
      return;
    case Dialog::revoke:
      if (target && mayAct()) sync_->removeDevice(target->id);
      return;
    case Dialog::removePasskey:
      if (passkey && mayAct()) sync_->removePasskey(passkey->id);
      return;
    case Dialog::recoveryCopy:
      sync_->createRecoveryLibrary();
      return;
    case Dialog::originalLibrary:
      sync_->returnToOriginalLibrary();
      return;
  }
}

void SyncSettingsModel::openRecoveryLibrary() {
  if (sync_ && !busy()) sync_->openRecoveryLibrary();
}

// Both passwords leave the model and its fields before mayAct() is asked, so they are gone even
// when nothing is sent.
void SyncSettingsModel::resolveProtectedChanges() {
  if (!resolveEnabled()) return;
  const std::string current = std::exchange(notePassword_, {});
  const std::string replaced = std::exchange(newNotePassword_, {});
  changed();
  if (mayAct()) sync_->resolveProtectedChanges(current, replaced);
}

// ---- lifecycle

void SyncSettingsModel::restoreWords() {
  if (sync_) sync_->showSecrets();
}

void SyncSettingsModel::appeared(bool applicationActive, bool windowActive) {
  // A second showing without removed() in between does nothing. shown_ is set only past this test,
  // so a true shown_ also means that there was a controller.
  if (showsSyncOff() || shown_) return;
  shown_ = true;
  windowActive_ = windowActive;
  if (applicationActive) {
    restoreWords();
  } else {
    sync_->hideSecrets();
  }
  sync_->refreshDevices();
  startRefreshing();
  changed();
}

// Refreshing is set before the redraw, and an unchanged state does neither.
void SyncSettingsModel::setWindowActive(bool active) {
  if (windowActive_ == active) return;
  windowActive_ = active;
  startRefreshing();
  changed();
}

// Drops the typed secrets, the tick and the opened panels as soon as another application is in
// front, whether the tab is shown or not. shown_ stays, so that applicationBecameActive() can
// bring the controller's secrets back; the typed ones have to be entered again.
void SyncSettingsModel::applicationResignedActive() {
  if (showsSyncOff()) return;
  setupCode_.clear();
  words_.clear();
  notePassword_.clear();
  newNotePassword_.clear();
  recoverySaved_ = false;
  showingRecoveryWords_ = false;
  showingRecovery_ = false;
  sync_->hideSecrets();
  changed();
}

void SyncSettingsModel::applicationBecameActive() {
  if (!shown_) return;
  restoreWords();
  sync_->refreshDevices();
  changed();
}

void SyncSettingsModel::removed() {
  // Both hiding and destroying the pane call this, so the second call ends here. syncGone() guards
  // the controller calls below.
  if (!shown_ || syncGone()) return;
  // Cleared before startRefreshing(), which reads it to stop the refreshing.
  shown_ = false;
  startRefreshing();
  if (sync_->receivingInvitation()) sync_->cancelPairing();
  setupCode_.clear();
  words_.clear();
  notePassword_.clear();
  newNotePassword_.clear();
  changed();
}

void SyncSettingsModel::startRefreshing() {
  // Runs only while the tab is shown and its window is active; refresh_ is null without a
  // controller.
  if (refresh_) refresh_->setRunning(shown_ && windowActive_);
}

}  // namespace kivo
