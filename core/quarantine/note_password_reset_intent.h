#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "recovery/missing_journal_recovery.h"
#include "store/note_store.h"

namespace kivo {

// What a notes-password reset has agreed to discard, kept on disk from before its first journal
// pair goes until its last is gone. A crash in between leaves the record; the next launch
// finishes the discard it names before any journal is read. The password is never touched here:
// only a reset that runs to its end deletes it.
struct NotePasswordResetIntent {
  NotePasswordResetIntent() = delete;

  // In the library folder, beside the database.
  static constexpr std::string_view fileName = ".note-password-reset.json";
  static std::filesystem::path url(const NoteStore& store);

  // Writes the record of these pairs durably, replacing any earlier one.
  static void record(const std::vector<MissingJournalRecovery::DiscardToken>& tokens,
                     const NoteStore& store);
  // Removes the record, then syncs the folder; nothing when there is none.
  static void clear(const NoteStore& store);
  // The recorded pairs; nothing without a record. FileError when it cannot be read,
  // JournalVariantRecovery::DecodingError when it is no record.
  static std::optional<std::vector<MissingJournalRecovery::DiscardMarker>> read(
      const NoteStore& store);

  struct Outcome {
    bool found = false;
    int discarded = 0;  // pairs removed now
    int changed = 0;    // pairs left alone: no longer what the user agreed to discard
    bool operator==(const Outcome&) const = default;
  };
  // Finishes the discard of an interrupted reset: each recorded pair still as it was recorded
  // goes, a pair already gone counts for nothing, a changed one stays; then the record goes. An
  // unreadable record goes too, having discarded nothing. Any other failure keeps the record for
  // the next launch and is thrown after every pair was tried.
  static Outcome finishInterrupted(const NoteStore& store);
};

}  // namespace kivo
