#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "db/app_database.h"
#include "foundation/timestamp.h"

namespace kivo {

class AppEnvironment;

// Set by a running restore at its point of no return, read on the main thread; one per model,
// re-armed at the start of every restore.
class CommitFlag {
 public:
  bool value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void setValue(bool value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
};

// The error of the model's background work, worded for the user.
struct BackupFailure {
  std::string message;
  bool needsPasswords = false;
  bool isCancellation = false;
  bool operator==(const BackupFailure&) const = default;

  static BackupFailure from(std::exception_ptr error);
};

// The backup and restore flows of one main window: the panels, writing and checking a backup,
// the review of a chosen backup, the restore with its cancellation, and the result the sheet
// shows. Holds one count of the library operation gate whenever it is not idle. Main thread
// only; the slow work runs on a thread of its own and comes back through the main executor.
class BackupModel {
 public:
  struct OpenedBackup {
    std::filesystem::path url;
    BackupSummary summary;
    bool operator==(const OpenedBackup&) const = default;

    // "12 notes (2 archived, 3 locked), 5 attachments, made Mar 2, 2026, 9:05 AM".
    std::string summaryText() const;
    std::optional<std::string> missingAttachmentsText() const;
  };

  struct ReplaceConfirmation {
    std::int64_t currentCount = 0;
    std::int64_t backupCount = 0;
    bool operator==(const ReplaceConfirmation&) const = default;
    std::string message() const;
  };

  struct RestoreReport {
    BackupRestoreMode mode = BackupRestoreMode::merge;
    std::int64_t restored = 0;
    std::int64_t keptExisting = 0;
    std::optional<std::filesystem::path> safetyBackup;
    bool operator==(const RestoreReport&) const = default;
    std::string message() const;
  };

  struct Phase {
    enum class Kind {
      backedUp,
      reading,
      review,
      restoring,
      restored,
      failed,
      idle,
      choosing,
      backingUp,
      cancelled
    };
    Kind kind = Kind::idle;
    std::filesystem::path url;                          // backedUp, reading
    std::optional<OpenedBackup> opened;                 // review
    BackupRestoreMode mode = BackupRestoreMode::merge;  // restoring
    std::optional<RestoreReport> report;                // restored
    std::string message;                                // failed
    bool operator==(const Phase&) const = default;

    static Phase idle() { return {}; }
    static Phase choosing() { return of(Kind::choosing); }
    static Phase backingUp() { return of(Kind::backingUp); }
    static Phase cancelled() { return of(Kind::cancelled); }
    static Phase backedUp(std::filesystem::path url);
    static Phase reading(std::filesystem::path url);
    static Phase review(OpenedBackup opened);
    static Phase restoring(BackupRestoreMode mode);
    static Phase restored(RestoreReport report);
    static Phase failed(std::string message);

   private:
    static Phase of(Kind kind) {
      Phase phase;
      phase.kind = kind;
      return phase;
    }
  };

  using PanelResult = std::function<void(std::optional<std::filesystem::path>)>;
  // Asks where to write a backup, with the suggested file name; answers later, none when
  // cancelled.
  using SavePanel = std::function<void(const std::string& suggestedName, PanelResult done)>;
  using OpenPanel = std::function<void(PanelResult done)>;
  // The restore: calls `commit` once, right after its transaction committed, and stops at its
  // checks of `stop` before that with kivo::Cancelled.
  using RestoreRunner = std::function<BackupRestoreResult(
      const LibraryBackup& library, const std::filesystem::path& file, BackupRestoreMode mode,
      const std::optional<std::string>& backupPassword,
      const std::optional<std::string>& currentPassword, const std::function<void()>& commit,
      std::stop_token stop)>;
  // Writes a backup file, read back before it is published; checks a chosen one. The defaults
  // are the library's own.
  using Writer =
      std::function<void(const LibraryBackup&, const std::filesystem::path&, std::stop_token)>;
  using Verifier = std::function<BackupSummary(const LibraryBackup&, const std::filesystem::path&)>;

  struct Options {
    RestoreRunner restoreRunner;     // LibraryBackup's restore when empty
    std::function<Timestamp()> now;  // the environment's clock when empty
    SavePanel savePanel;
    OpenPanel openPanel;
    std::function<void()> didChange;
    std::function<bool()> isBlockedElsewhere;
    Writer write;     // BackupPackage::create when empty
    Verifier verify;  // BackupPackage::inspect when empty; for a backup chosen to restore
  };

  using Token = std::uint64_t;

  BackupModel(AppEnvironment& environment, Options options);
  ~BackupModel();
  BackupModel(const BackupModel&) = delete;
  BackupModel& operator=(const BackupModel&) = delete;

  static constexpr const char* backupExtension = "kivonotes-backup";
  static constexpr const char* legacyBackupExtension = "morvelin-backup";
  // "Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup", in the current time zone, the same
  // in every locale.
  static std::string suggestedFileName(Timestamp date);
  // The newest local database snapshot's date, none without one; a read error is thrown.
  static std::optional<Timestamp> lastSnapshotDate(const AppDatabase& database);
  // Writes to a hidden partial file beside `destination` (the writer reads it back), then
  // publishes it in one rename; on failure the partial file goes and `destination` stays as it
  // was.
  static void writeBackupFile(const LibraryBackup& library,
                              const std::filesystem::path& destination, const Writer& write,
                              std::stop_token stop = {});

  // ---- observed state; an equal value tells nobody
  const Phase& phase() const noexcept { return phase_; }
  BackupRestoreMode mode() const noexcept { return mode_; }
  const std::optional<ReplaceConfirmation>& confirmation() const noexcept { return confirmation_; }
  bool needsPasswords() const noexcept { return needsPasswords_; }
  const std::string& backupPassword() const noexcept { return backupPassword_; }
  const std::string& currentPassword() const noexcept { return currentPassword_; }
  bool cancelOffered() const noexcept { return cancelOffered_; }
  const CommitFlag& commitFlag() const noexcept { return *commitFlag_; }
  bool holdsGate() const noexcept { return holdsGate_; }

  // What the sheet's controls write.
  void setMode(BackupRestoreMode value) { assign(mode_, value); }
  void setConfirmation(std::optional<ReplaceConfirmation> value) {
    assign(confirmation_, std::move(value));
  }
  void setBackupPassword(std::string value) { assign(backupPassword_, std::move(value)); }
  void setCurrentPassword(std::string value) { assign(currentPassword_, std::move(value)); }

  Token observe(std::function<void()> handler);
  void stopObserving(Token token);

  // ---- actions
  bool canStart() const;
  void beginBackup();
  void beginRestore();
  void restore();
  void confirmReplace();
  void cancelRestore();
  void dismiss();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    notify();
  }
  void notify();
  void setPhase(Phase phase);
  void runBackup(const std::filesystem::path& destination);
  void readBackup(const std::filesystem::path& file);
  void startRestore(OpenedBackup backup, BackupRestoreMode mode);
  void finishRestore(std::optional<BackupRestoreResult> result,
                     std::optional<BackupFailure> failure, const OpenedBackup& backup,
                     BackupRestoreMode mode);
  LibraryBackup library() const;
  // Runs `work` on a thread of its own and `done` with its result on the main thread, unless
  // the model went meanwhile.
  template <class Result>
  void inBackground(std::function<Result()> work, std::function<void(Result)> done);

  AppEnvironment& environment_;
  Options options_;

  Phase phase_;
  BackupRestoreMode mode_ = BackupRestoreMode::merge;
  std::optional<ReplaceConfirmation> confirmation_;
  bool needsPasswords_ = false;
  std::string backupPassword_;
  std::string currentPassword_;
  bool cancelOffered_ = false;
  std::shared_ptr<CommitFlag> commitFlag_ = std::make_shared<CommitFlag>();
  bool holdsGate_ = false;
  // The running restore's stop; Cancel requests it.
  std::stop_source runStop_;

  Token lastToken_ = 0;
  std::vector<std::pair<Token, std::function<void()>>> observers_;
  // Answers of work that outlives the model are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
