#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace kivo {

// Steps of the sweep of unreferenced attachments (NoteStore::sweepNoteAttachments).
struct AttachmentSweep {
  AttachmentSweep() = delete;

  // Whether a file of the journal folder holds unreplayed content of the note `id`.
  static bool isPendingJournalFile(const std::filesystem::path& journalFolder,
                                   std::string_view name, std::string_view id);
  // Deletes the note's soft-deleted attachment rows whose file is no longer present.
  static void purgeDeletedAttachmentRows(Connection& connection, const std::string& id,
                                         const std::set<std::string>& presentKeys);
};

}  // namespace kivo
