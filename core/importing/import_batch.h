#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachment_files.h"
#include "store/import_records.h"

namespace kivo {

class NoteStore;
struct FileImportReport;

// How many notes an import writes in one transaction, and how long the first of them may wait.
struct ImportBatchLimits {
  std::size_t notes = 200;
  std::chrono::milliseconds age{1000};
  bool operator==(const ImportBatchLimits&) const = default;
};

// New notes of one import run, written together: one commit, and one full-text flush, for many
// notes instead of one each. A note's attachments are staged when it is added; the batch's
// notes are recorded in one transaction, so a crash leaves whole batches and nothing of the
// one being written (its staged folders are never recorded and recovery removes them). The
// report reads as if every note had been written on its own: its counts and ids are added when
// the batch commits, and a note that cannot be written gets its error line where the note
// stood, in place of its warnings.
class ImportBatch {
 public:
  ImportBatch(NoteStore& store, FileImportReport& report, ImportBatchLimits limits);
  ImportBatch(const ImportBatch&) = delete;
  ImportBatch& operator=(const ImportBatch&) = delete;
  // Discards the staged files of notes never written.
  ~ImportBatch();

  // Stages the attachments (throwing as the store would) and queues the note; writes the batch
  // when it is full or old enough. `label` names the note in an error line.
  void add(std::string label, ImportedNoteDraft draft, std::vector<std::string> warnings);
  // Writes every queued note.
  void flush();
  bool empty() const noexcept { return pending_.empty(); }

 private:
  struct Pending {
    std::string label;
    std::string id;
    ImportedNoteDraft draft;
    AttachmentFiles::Staged staged;
    std::size_t attachments = 0;
    std::size_t warningsAt = 0;  // where its warnings start in the report
    std::size_t warnings = 0;
    std::size_t errorsAt = 0;  // where an error line would have stood
  };

  void written(Pending& note);

  NoteStore& store_;
  FileImportReport& report_;
  ImportBatchLimits limits_;
  AttachmentFiles files_;
  std::vector<Pending> pending_;
  std::chrono::steady_clock::time_point firstAdded_{};
};

}  // namespace kivo
