#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/app_database.h"
#include "focus/capture_files.h"
#include "foundation/error.h"

namespace kivo {

class NoteStore;

// A failed removal of a capture's files whose pending-cleanup marker could not be written
// either: the next launch will not know to finish it.
class CleanupError : public Error {
 public:
  enum class Kind { markerNotWritten };

  CleanupError(std::exception_ptr cleanup, std::exception_ptr marker);

  Kind kind() const noexcept { return Kind::markerNotWritten; }
  // The error of the failed removal.
  const std::exception_ptr& cleanup() const noexcept { return cleanup_; }
  // The error that kept the marker from being written.
  const std::exception_ptr& marker() const noexcept { return marker_; }

 private:
  std::exception_ptr cleanup_;
  std::exception_ptr marker_;
};

// Stands for one running voice capture of a note. Before the note gets locked, its lock
// handling removes the capture's plain files (the recording and, for a note the capture made,
// the note's journal files) in two crash-safe phases and then tells the capture to stop. An
// error of that handling goes back to the operation that wanted to lock, which stops.
//
// Lock order: a database write transaction first, when there is one; then at most one of the
// guard's gate, a handling's completion lock and the registry lock at a time.
class CaptureLockGuard : public std::enable_shared_from_this<CaptureLockGuard> {
 public:
  // Called once, after the guard's first lock handling, from the handler's thread.
  using OnLock = std::function<void()>;

  static constexpr std::string_view kPendingCleanupPrefix = ".pending-cleanup-";
  static constexpr std::string_view kLockingPrefix = ".locking-";

  // Registers a guard for a note that exists, is not deleted and is not locked (noteNotFound or
  // noteLocked otherwise), checked in a write transaction so that registration is ordered with
  // the transaction that locks the note. `recording` lies in the note's folder of the
  // recordings folder; `discardsJournal` when the capture made the note itself.
  static std::shared_ptr<CaptureLockGuard> create(
      std::string noteId, std::filesystem::path recording, const NoteStore& store,
      bool discardsJournal, OnLock onLock,
      std::shared_ptr<CaptureFiles> files = CaptureFiles::live());

  CaptureLockGuard(const CaptureLockGuard&) = delete;
  CaptureLockGuard& operator=(const CaptureLockGuard&) = delete;

  const std::string& noteId() const noexcept { return noteId_; }
  const std::filesystem::path& recording() const noexcept { return recording_; }

  // True once a lock handling has begun.
  bool lockStarted() const;
  bool isCleaned() const;
  // The error of the last failed handling, null otherwise.
  std::exception_ptr cleanupError() const;

  // Runs a capture write under the gate while no lock handling has begun: the write either
  // completes before a handling starts (which then sees it) or is not made. Answers the body's
  // value, or nothing (false for a body without value) when it did not run.
  template <class Body>
  auto performWhileActive(Body&& body) {
    using R = std::invoke_result_t<Body&>;
    std::lock_guard gate(gate_);
    if constexpr (std::is_void_v<R>) {
      if (state_ != State::active) return false;
      body();
      return true;
    } else {
      if (state_ != State::active) return std::optional<R>();
      return std::optional<R>(body());
    }
  }
  // Inside a performWhileActive body only: the capture wrote into the note's journal.
  void markJournalWritten() noexcept { wroteJournal_ = true; }

  // The capture stops. The guard leaves the registry now, or, while a handling runs or after
  // one failed, once a handling succeeds.
  void end();
  // The capture was abandoned without finishing: a handling then removes only the recording.
  void markDropped();

  // The capture's own handlings, each in one write transaction. A failure leaves a
  // pending-cleanup marker for the launch to finish the work.
  void completeLockCleanup();
  void discardDroppedRecording();

  // Before the note is locked or replaced: the lock handling of each guard registered for it,
  // in registration order; the first error stops the run and is thrown.
  static void noteWillLock(const std::string& noteId);

  // At launch: deletes items left set aside by an interrupted removal and finishes the removals
  // that pending-cleanup markers name. Keeps going after a failure, throws the first one;
  // otherwise answers the number of markers completed.
  static std::size_t recoverInterrupted(const NoteStore& store,
                                        const std::filesystem::path& recordingsFolder,
                                        std::shared_ptr<CaptureFiles> files = CaptureFiles::live());
  static bool isPendingCleanupMarker(std::string_view name) noexcept;

  // Renames every item within its folder to ".locking-<noteId>-<UUID>", then deletes them in
  // the same order. A failure renames those still there back to their own names and is thrown.
  static void removeInTwoPhases(const std::string& noteId,
                                const std::vector<std::filesystem::path>& items,
                                CaptureFiles& files);
  // The note's journal files in the journal folder, set-aside ones included. FileError when the
  // folder cannot be listed.
  static std::vector<std::filesystem::path> journalItems(
      const std::string& noteId, const std::filesystem::path& journalDirectory,
      CaptureFiles& files);

 private:
  enum class State { stopping, cleanupFailed, active, cleaned };
  struct Completion;

  CaptureLockGuard(std::string noteId, std::filesystem::path recording, const NoteStore& store,
                   bool discardsJournal, OnLock onLock, std::shared_ptr<CaptureFiles> files);

  void handleLock(bool markerOnFailure, bool recordingOnly);
  void removeFiles(bool recordingOnly);
  void unregister();
  std::filesystem::path markerPath() const;

  const std::string noteId_;
  const std::filesystem::path recording_;
  const std::filesystem::path journalDirectory_;
  const std::filesystem::path recordingsFolder_;
  const bool discardsJournal_;
  const AppDatabase database_;
  const OnLock onLock_;
  const std::shared_ptr<CaptureFiles> files_;

  mutable std::mutex gate_;
  State state_ = State::active;
  std::shared_ptr<Completion> completion_;  // while stopping
  std::exception_ptr error_;                // while cleanupFailed
  bool endRequested_ = false;
  bool wroteJournal_ = false;
  bool dropped_ = false;
};

}  // namespace kivo
