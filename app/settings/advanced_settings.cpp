#include "settings/advanced_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "backupui/backup_model.h"
#include "recovery/journal_variant_recovery.h"

namespace kivo {

AdvancedSettings::AdvancedSettings(AppEnvironment& environment,
                                   std::function<void(const std::filesystem::path&)> revealFile)
    : environment_(environment), revealFile_(std::move(revealFile)) {}

void AdvancedSettings::load() {
  journals_ = environment_.unreplayedJournalFiles();
  reloadRecovery();
  try {
    lastBackup_ = BackupModel::lastSnapshotDate(environment_.database());
  } catch (const std::exception&) {
    lastBackup_.reset();
  }
}

void AdvancedSettings::reloadRecovery() {
  variantIDs_.clear();
  for (const auto& group : environment_.recoveredVariantGroups()) {
    variantIDs_.push_back(group.sourceID);
  }
  singleJournals_ = environment_.recoveredSingleJournals();
  quarantineIDs_.clear();
  for (const auto& [noteId, files] : environment_.variantQuarantineFiles()) {
    quarantineIDs_.push_back(noteId);
  }
  std::sort(quarantineIDs_.begin(), quarantineIDs_.end());
  markerNames_ = environment_.markerMoveNames();
  keyState_ = environment_.journalKeyState();
  variantRetryIDs_ = environment_.variantRetryNoteIDs();
  try {
    abortedNoteIDs_ = JournalVariantRecovery::abortedMarkers(environment_.store());
  } catch (const std::exception&) {
    abortedNoteIDs_.clear();
  }
  try {
    pendingVariantNoteIDs_ = JournalVariantRecovery::confirmationMarkers(environment_.store());
  } catch (const std::exception&) {
    pendingVariantNoteIDs_.clear();
  }
}

bool AdvancedSettings::isEmpty() const {
  return journals_.empty() && abortedNoteIDs_.empty() && pendingVariantNoteIDs_.empty() &&
         variantRetryIDs_.empty() && singleJournals_.empty() && variantIDs_.empty() &&
         quarantineIDs_.empty() && markerNames_.empty() && !keyState_;
}

std::vector<AdvancedSettings::Row> AdvancedSettings::recoveryRows() {
  std::vector<Row> rows;
  if (isEmpty()) return rows;
  for (const auto& journal : journals_) {
    rows.push_back({journal.filename().string(), {{"Reveal in Files", "", [this, journal] {
                                                     if (revealFile_) revealFile_(journal);
                                                   }}}});
  }
  using KeyState = JournalRecoveryCoordinator::KeyState;
  if (keyState_ == KeyState::waitingForSyncKey) {
    // Syncing fetches the key; the rows are refreshed either way.
    rows.push_back({"Recovery waiting for the notes key from another device",
                    {{"Sync Now",
                      "Sync to fetch the notes key, then enter your notes password in Sync "
                      "settings",
                      [this] { reloadRecovery(); }}}});
  } else if (!pendingVariantNoteIDs_.empty() || keyState_ == KeyState::unlockRequired) {
    std::function<void()> unlock;
    if (requestUnlock) unlock = [this] { requestUnlock(); };
    rows.push_back({"Recovery waiting for unlock",
                    {{"Unlock Notes…", "Unlock notes to continue recovery", std::move(unlock)}}});
  }
  if (!variantRetryIDs_.empty()) {
    rows.push_back({"Recovery needs another attempt",
                    {{"Retry", "Retry edit journal recovery", [this] {
                        environment_.replayJournals(environment_.vault().access() != nullptr);
                        reloadRecovery();
                      }}}});
  }
  for (const auto& single : singleJournals_) {
    rows.push_back(
        {"Recovered note " + single.sourceID,
         {{"Open", "Open recovered note for " + single.sourceID,
           [this, single] {
             try {
               environment_.revealRecoveredNote(single);
             } catch (const std::exception&) {
               recoveryNotice_ = "The recovered note is no longer available. Retry recovery.";
             }
           }},
          {"Remove leftover…", "Remove saved journal for recovered note " + single.sourceID,
           [this, single] { selectedSingle_ = single; }}}});
  }
  for (const auto& noteId : variantIDs_) {
    rows.push_back({"Recovered variants " + noteId,
                    {{"Remove leftover…", "Remove saved variant source files for note " + noteId,
                      [this, noteId] {
                        selectedVariantGroup_.reset();
                        for (const auto& group : environment_.recoveredVariantGroups()) {
                          if (group.sourceID == noteId) {
                            selectedVariantGroup_ = group;
                            break;
                          }
                        }
                      }}}});
  }
  for (const auto& noteId : quarantineIDs_) {
    rows.push_back(
        {"Recovery files " + noteId,
         {{"Move aside…", "Move recovery files aside for note " + noteId, [this, noteId] {
             try {
               selectedVariantQuarantine_ = environment_.planVariantQuarantine(noteId);
             } catch (const std::exception&) {
               recoveryNotice_ =
                   "The files changed or the note is open. Close the note and try "
                   "again.";
             }
           }}}});
  }
  for (const auto& marker : markerNames_) {
    rows.push_back(
        {"Recovery marker that cannot be finished",
         {{"Move aside…", "Move the recovery marker and its files aside", [this, marker] {
             try {
               selectedVariantQuarantine_ = environment_.planMarkerMove(marker);
             } catch (const std::exception&) {
               recoveryNotice_ =
                   "The marker changed or its note is open. Close the note and try "
                   "again.";
             }
           }}}});
  }
  return rows;
}

void AdvancedSettings::cancelAlerts() {
  selectedSingle_.reset();
  selectedVariantGroup_.reset();
  selectedVariantQuarantine_.reset();
}

void AdvancedSettings::confirmRemoveSingle() {
  if (!selectedSingle_) return;
  try {
    environment_.retireRecoveredJournal(*selectedSingle_);
    recoveryNotice_ = "The recovered note remains in Notes.";
  } catch (const std::exception&) {
    recoveryNotice_ =
        "The saved note or files changed. Review the latest recovery; nothing further was removed.";
  }
  reloadRecovery();
  selectedSingle_.reset();
}

void AdvancedSettings::confirmRemoveVariants() {
  if (!selectedVariantGroup_) return;
  try {
    environment_.retireRecoveredVariants(*selectedVariantGroup_);
    reloadRecovery();
    recoveryNotice_ = "Recovered variants remain in Notes.";
  } catch (const std::exception&) {
    recoveryNotice_ =
        "The source files changed or recovery is unavailable. Nothing further was removed.";
  }
  selectedVariantGroup_.reset();
}

void AdvancedSettings::confirmMoveAside() {
  if (!selectedVariantQuarantine_) return;
  try {
    auto folder = environment_.quarantineJournalFiles(*selectedVariantQuarantine_);
    recoveryNotice_ = "Files were kept in " + folder.string() +
                      ". Back them up separately; portable backups do not include them.";
    reloadRecovery();
    if (revealFile_) revealFile_(folder);
  } catch (const std::exception&) {
    recoveryNotice_ = "The files could not be moved. They have been kept.";
  }
  selectedVariantQuarantine_.reset();
}

std::string AdvancedSettings::moveAsideMessage(const AppEnvironment::VariantQuarantinePlan& plan) {
  std::string message = "The files will be moved unchanged. Portable backups do not include them.";
  if (plan.includesUnavailableKeyFiles) {
    message +=
        " These files stay encrypted. If the notes key arrives later, Kivo Notes cannot recover "
        "them automatically. If another device still has your notes password, keep waiting.";
  }
  return message;
}

bool AdvancedSettings::isExecutableFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kivo
