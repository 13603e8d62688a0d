#include "cloudpane/cloud_sync_settings_model.h"

#include <algorithm>

#include "cloudpane/cloud_sync_settings_texts.h"
#include "cloudsync/cloud_sync_flow_texts.h"
#include "foundation/collapse_whitespace.h"

namespace kivo {

namespace t = cloud_sync_settings_texts;
using Kind = CloudSyncState::Kind;

namespace {

// The typed secret leaves the pane's state before its copy goes to the controller.
std::string taken(std::string& secret) {
  std::string copy = std::move(secret);
  secret.clear();
  return copy;
}

}  // namespace

CloudSyncSettingsModel::CloudSyncSettingsModel(CloudSyncController& controller)
    : controller_(controller), alive_(controller.lifetime()) {
  token_ = controller_.observe([this](CloudSyncController::Property) { changed(); });
}

CloudSyncSettingsModel::~CloudSyncSettingsModel() { token_.cancel(); }

void CloudSyncSettingsModel::changed() {
  if (observer_) observer_();
}

CloudSyncSettingsModel::Branch CloudSyncSettingsModel::branch() const {
  if (controller_.isLocalOnly()) return Branch::localOnly;
  if (controller_.boundToPrivateServer()) return Branch::privateServer;
  return Branch::full;
}

std::vector<CloudSyncSettingsModel::Section> CloudSyncSettingsModel::sections() const {
  const CloudSyncController& c = controller_;
  const Kind kind = c.state().kind();
  std::vector<Section> shown{Section::switchRow};
  if (c.lostSetupRace()) shown.push_back(Section::lostRace);
  if (c.notice()) shown.push_back(Section::notice);
  if (c.problem()) shown.push_back(Section::problem);
  if (c.isOn() && (kind == Kind::waitingForKeychain || kind == Kind::keychainUnavailable ||
                   kind == Kind::needsRecoveryKey))
    shown.push_back(Section::recoveryWordsEntry);
  if (c.needsNotePasswordInput()) shown.push_back(Section::notePasswordEntry);
  if (kind == Kind::zoneRemoved) shown.push_back(Section::uploadAgain);
  if (kind == Kind::itemsMissingInCloud) shown.push_back(Section::missingNotes);
  if (c.isOn() && (!c.heldNotes().empty() || !c.unfinishedTransitionLines().empty()))
    shown.push_back(Section::heldNotes);
  if (kind == Kind::accountChanged) shown.push_back(Section::otherAccount);
  if (c.isOn()) {
    shown.push_back(Section::recoveryWords);
    shown.push_back(Section::syncActions);
  }
  if (c.isBoundToICloud()) shown.push_back(Section::advanced);
  return shown;
}

bool CloudSyncSettingsModel::switchEnabled() const {
  // While on it stays usable during work, so that sync can always be turned off.
  return !(controller_.isWorking() && !controller_.isOn());
}

std::string CloudSyncSettingsModel::footer() const {
  return controller_.isOn() ? t::kFooterOn : t::kFooterOff;
}

std::string CloudSyncSettingsModel::headlineTitle() const {
  return controller_.progress().value_or(controller_.state().headline());
}

const char* CloudSyncSettingsModel::headlineSymbol() const {
  return CloudSyncController::statusSymbol(controller_.state(), controller_.isWorking());
}

bool CloudSyncSettingsModel::headlineNeedsAttention() const {
  return controller_.state().needsAttention();
}

bool CloudSyncSettingsModel::showsStatusSentence() const {
  return controller_.isOn() || controller_.state().kind() == Kind::accountChanged;
}

bool CloudSyncSettingsModel::showsLastSync() const {
  return controller_.isOn() && controller_.lastSync().has_value();
}

void CloudSyncSettingsModel::setRecoveryWords(std::string text) {
  if (text == recoveryWords_) return;
  recoveryWords_ = std::move(text);
  changed();
}

void CloudSyncSettingsModel::setNotePassword(std::string text) {
  if (text == notePassword_) return;
  notePassword_ = std::move(text);
  changed();
}

void CloudSyncSettingsModel::setShowsAdvanced(bool open) {
  if (open == showsAdvanced_) return;
  showsAdvanced_ = open;
  changed();
}

std::size_t CloudSyncSettingsModel::wordCount(const std::string& text) {
  const std::string collapsed = collapseWhitespace(text);
  if (collapsed.empty()) return 0;
  return static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

bool CloudSyncSettingsModel::unlockEnabled() const {
  return idle() && wordCount(recoveryWords_) == 24;
}

bool CloudSyncSettingsModel::continueEnabled() const {
  // Not trimmed: a password of blanks is a password.
  return idle() && !notePassword_.empty();
}

bool CloudSyncSettingsModel::idle() const { return !controller_.isWorking(); }

bool CloudSyncSettingsModel::recoveryWordsSaved() const {
  return controller_.recoveryState() == CloudRecoveryState::saved;
}

bool CloudSyncSettingsModel::reminderNeedsAttention() const {
  const CloudRecoveryState state = controller_.recoveryState();
  return controller_.isOn() &&
         (state == CloudRecoveryState::pending || state == CloudRecoveryState::acknowledgedSkip);
}

bool CloudSyncSettingsModel::recoveryButtonEnabled() const {
  return idle() && controller_.state().kind() != Kind::needsRecoveryKey;
}

std::string CloudSyncSettingsModel::removeKeyMessage() const {
  std::string message(CloudSyncFlowTexts::removeKeyConfirmation);
  if (!recoveryWordsSaved())
    message += " " + std::string(CloudSyncFlowTexts::removeKeyWithoutRecoveryWords);
  return message;
}

// ---- actions

void CloudSyncSettingsModel::setSwitch(bool on) {
  if (on) {
    controller_.turnOn();
  } else {
    controller_.turnOff();
  }
}

void CloudSyncSettingsModel::unlock() {
  if (!unlockEnabled()) return;
  const std::string words = taken(recoveryWords_);
  changed();
  controller_.useRecoveryWords(words);
}

void CloudSyncSettingsModel::continueWithNotePassword() {
  if (!continueEnabled()) return;
  const std::string password = taken(notePassword_);
  changed();
  controller_.enterNotePassword(password);
}

void CloudSyncSettingsModel::uploadAgain() {
  if (idle()) controller_.uploadAgain();
}

void CloudSyncSettingsModel::uploadMissingAgain() {
  if (idle()) controller_.uploadMissingItems();
}

void CloudSyncSettingsModel::sendLocalVersion(const std::string& recordName) {
  if (idle()) controller_.sendLocalVersion(recordName);
}

void CloudSyncSettingsModel::keepAsSeparateNote(const std::string& recordName) {
  if (idle()) controller_.keepAsSeparateNote(recordName);
}

void CloudSyncSettingsModel::showOtherAccount() {
  if (!controller_.showsAccountChangedSheet()) controller_.showAccountChangedSheet();
}

void CloudSyncSettingsModel::offerRecoveryWords() {
  if (controller_.isAvailable() && !controller_.isWorking())
    controller_.offerRecoveryWords(CloudRecoverySheetPurpose::later);
}

void CloudSyncSettingsModel::syncNow() {
  if (idle()) controller_.syncNow();
}

void CloudSyncSettingsModel::stopSyncing() { controller_.turnOff(); }

void CloudSyncSettingsModel::acknowledgeLostSetupRace() { controller_.dismissLostSetupRace(); }

void CloudSyncSettingsModel::askDelete() {
  if (!idle() || confirmingDelete_) return;
  confirmingDelete_ = true;
  changed();
}

void CloudSyncSettingsModel::askRemoveKey() {
  if (!idle() || confirmingRemoveKey_) return;
  confirmingRemoveKey_ = true;
  changed();
}

void CloudSyncSettingsModel::closeDeleteDialog(bool confirmed) {
  if (!confirmingDelete_) return;
  confirmingDelete_ = false;
  changed();
  if (confirmed) controller_.deleteCloudCopy();
}

void CloudSyncSettingsModel::closeRemoveKeyDialog(bool confirmed) {
  if (!confirmingRemoveKey_) return;
  confirmingRemoveKey_ = false;
  changed();
  if (confirmed) controller_.removeKeyFromKeychain();
}

void CloudSyncSettingsModel::clearSecrets() {
  if (recoveryWords_.empty() && notePassword_.empty()) return;
  recoveryWords_.clear();
  notePassword_.clear();
  changed();
}

}  // namespace kivo
