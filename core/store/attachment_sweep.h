#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "foundation/timestamp.h"

namespace kivo {

class NoteStore;

// The sweep of unreferenced attachments, and its steps.
struct AttachmentSweep {
  AttachmentSweep() = delete;

  // Files that the note's text no longer mentions and that no hold protects go once they are
  // older than the grace period, and soft-deleted attachment rows whose file is gone go with
  // them. A note that is open, has unreplayed journal content, a pending batch, a privacy
  // transition or a lock is left for a later sweep. Runs straight on the writer: no guard, no
  // notification. Never throws; returns the removed names.
  static constexpr std::chrono::seconds unreferencedAttachmentGrace{600};
  static std::vector<std::string> sweepNoteAttachments(const NoteStore& store,
                                                       const std::string& id,
                                                       const std::vector<std::string>& keep,
                                                       Timestamp now);
  // Every note with a folder or soft-deleted rows; the number of files removed.
  static std::size_t sweepUnreferencedAttachments(const NoteStore& store);
  static bool hasPendingJournal(const NoteStore& store, const std::string& id);

  // Whether a file of the journal folder holds unreplayed content of the note `id`.
  static bool isPendingJournalFile(const std::filesystem::path& journalFolder,
                                   std::string_view name, std::string_view id);
  // Deletes the note's soft-deleted attachment rows whose file is no longer present.
  static void purgeDeletedAttachmentRows(Connection& connection, const std::string& id,
                                         const std::set<std::string>& presentKeys);
};

}  // namespace kivo
