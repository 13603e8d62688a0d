#include "importing/import_batch.h"

#include <exception>
#include <utility>

#include "foundation/error.h"
#include "foundation/uuid_v7.h"
#include "importing/file_importer.h"
#include "store/note_store.h"

namespace kivo {

ImportBatch::ImportBatch(NoteStore& store, FileImportReport& report, ImportBatchLimits limits)
    : store_(store), report_(report), limits_(limits), files_(store.paths(), store.db()) {}

ImportBatch::~ImportBatch() {
  for (const Pending& note : pending_) files_.discard(note.staged);
}

void ImportBatch::add(std::string label, ImportedNoteDraft draft,
                      std::vector<std::string> warnings) {
  Pending note;
  note.label = std::move(label);
  note.id = newUUIDv7(draft.createdAt);
  note.staged = files_.stage(note.id, draft.attachments);
  note.attachments = draft.attachments.size();
  // The files are staged; the draft needs only their names from here on.
  draft.attachments.clear();
  note.draft = std::move(draft);
  // Warnings take their place now, so that lines of later notes follow them.
  note.warningsAt = report_.warnings.size();
  note.warnings = warnings.size();
  for (std::string& warning : warnings) report_.warnings.push_back(std::move(warning));
  note.errorsAt = report_.errors.size();
  if (pending_.empty()) firstAdded_ = std::chrono::steady_clock::now();
  pending_.push_back(std::move(note));
  if (pending_.size() >= limits_.notes ||
      std::chrono::steady_clock::now() - firstAdded_ >= limits_.age)
    flush();
}

void ImportBatch::written(Pending& note) {
  files_.finishStaged(note.staged);
  ++report_.created;
  report_.createdNoteIds.push_back(note.id);
  report_.attachmentsCopied += static_cast<std::int64_t>(note.attachments);
}

void ImportBatch::flush() {
  if (pending_.empty()) return;
  std::vector<Pending> notes = std::move(pending_);
  pending_.clear();
  const auto record = [&](Connection& connection, const Pending& note) {
    files_.recordStaging(note.staged, std::nullopt, connection);
    ImportRecords::insertImportedNote(connection, note.draft, note.id, std::nullopt);
  };
  bool whole = true;
  try {
    store_.write([&](Connection& connection) {
      for (const Pending& note : notes) record(connection, note);
    });
  } catch (const std::exception&) {
    whole = false;
  }
  if (whole) {
    for (Pending& note : notes) written(note);
    return;
  }
  // One note the store refuses must not cost the others: each is written on its own, as if
  // there were no batch. Later lines shift by what earlier refusals put in or took out.
  std::ptrdiff_t warningShift = 0, errorShift = 0;
  for (Pending& note : notes) {
    try {
      store_.write([&](Connection& connection) { record(connection, note); });
      written(note);
    } catch (const std::exception& error) {
      files_.discard(note.staged);
      const auto from = report_.warnings.begin() +
                        static_cast<std::ptrdiff_t>(note.warningsAt) + warningShift;
      report_.warnings.erase(from, from + static_cast<std::ptrdiff_t>(note.warnings));
      warningShift -= static_cast<std::ptrdiff_t>(note.warnings);
      report_.errors.insert(
          report_.errors.begin() + static_cast<std::ptrdiff_t>(note.errorsAt) + errorShift,
          note.label + ": " + FileImporter::errorMessage(error));
      ++errorShift;
    }
  }
}

}  // namespace kivo
