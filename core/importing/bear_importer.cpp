#include "importing/bear_importer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "crypto/digest.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "importing/import_failure_text.h"
#include "store/import_records.h"
#include "store/note_store.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

// A report line's error: Bear's own errors by their message, the rest as every importer words
// them.
std::string errorText(const std::exception& error) {
  if (const auto* cli = dynamic_cast<const BearCLIError*>(&error)) return cli->message();
  if (const auto* own = dynamic_cast<const BearImporter::ImportError*>(&error))
    return own->message();
  return importErrorDescription(error);
}

}  // namespace

struct BearImporter::Pull {
  BearImportReport report;
};

BearImporter::BearImporter(NoteStore& store, AppPaths paths, BearCLIClient& cli,
                           std::function<Timestamp()> now)
    : store_(store),
      paths_(std::move(paths)),
      cli_(cli),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

std::string BearImporter::lockedStub(std::string_view title) {
  return "# " + escapedHashes(title) + "\n\n" + std::string(lockedText);
}

SourceMetadata BearImporter::sourceMetadata(const BearNoteRecord& record, bool readOnly) {
  SourceMetadata meta;
  meta.location = record.location;
  meta.isReadOnly = readOnly;
  for (const BearPin& pin : record.pins) {
    if (pin.kind == BearPin::Kind::global) {
      meta.isPinnedGlobal = true;
    } else {
      meta.tagPins.push_back(pin.tag);
    }
  }
  return meta;
}

std::string BearImporter::inputHash(const BearNoteRecord& record, bool readOnly) {
  nlohmann::json input = nlohmann::json::object();
  if (record.content) input["content"] = *record.content;
  input["title"] = record.locked ? record.title : std::string();
  input["locked"] = record.locked;
  input["location"] = std::string(rawValue(record.location));
  std::vector<std::string> pins;
  for (const BearPin& pin : record.pins)
    pins.push_back(pin.kind == BearPin::Kind::global ? "global" : "#" + pin.tag);
  std::sort(pins.begin(), pins.end());
  input["pins"] = pins;
  input["readOnly"] = readOnly;
  input["created"] = std::chrono::duration<double>(record.created.time_since_epoch()).count();
  input["modified"] = std::chrono::duration<double>(record.modified.time_since_epoch()).count();
  std::vector<std::string> attachments = record.attachments;
  std::sort(attachments.begin(), attachments.end());
  input["attachments"] = attachments;
  std::string encoded;
  try {
    // Text that is not UTF-8 cannot be encoded: the fingerprint is then that of no data.
    encoded = input.dump();
  } catch (const nlohmann::json::exception&) {
    encoded.clear();
  }
  return sha256Hex(encoded);
}

bool BearImporter::pinsChanged(const std::optional<SourceMetadata>& lastSeen,
                               const std::vector<std::string>& newPins) {
  if (!lastSeen) return true;
  std::set<std::string> before, after;
  for (const std::string& pin : lastSeen->tagPins) before.insert(tagPinKey(pin));
  for (const std::string& pin : newPins) after.insert(tagPinKey(pin));
  return before != after;
}

ImportedNoteDraft BearImporter::makeDraft(const BearNoteRecord& record, const std::string& text,
                                          const SourceMetadata& meta, bool withAttachments) const {
  ImportedNoteDraft draft;
  draft.text = text;
  draft.createdAt = record.created;
  draft.modifiedAt = record.modified;
  draft.location = meta.location;
  draft.isPinnedGlobal = meta.isPinnedGlobal;
  draft.tagPins = meta.tagPins;
  draft.isReadOnly = meta.isReadOnly;
  if (withAttachments && !record.locked) {
    for (const std::string& name : record.attachments)
      draft.attachments.push_back({name, cli_.attachmentData(record.id, name), std::nullopt});
  }
  return draft;
}

void BearImporter::pinWarnings(const BearNoteRecord& record, const std::vector<std::string>& pins,
                               std::string_view text, Pull& pull) const {
  for (const std::string& pin : tagKeysOfText(pins, text).notCarried) {
    pull.report.warnings.push_back(record.id + ": pin in tag '" + pin +
                                   "' skipped (the note does not carry that tag)");
  }
}

void BearImporter::importRecord(const BearNoteRecord& record, bool readOnly,
                                const std::optional<ExternalRef>& reference, Pull& pull) {
  BearImportReport& report = pull.report;
  if (!record.locked && !record.content) throw ImportError::noContent();
  const std::string text = record.locked ? lockedStub(record.title) : *record.content;
  const SourceMetadata meta = sourceMetadata(record, readOnly);
  const std::string fingerprint = inputHash(record, readOnly);
  const std::string textHash = ExternalRef::textHash(text);
  const ExternalRefWrite write{std::string(source), record.id, record.modified,
                               fingerprint,         textHash,  meta};

  auto counted = [&](const ImportedNoteDraft& draft) {
    report.attachmentsCopied += static_cast<std::int64_t>(draft.attachments.size());
    if (record.locked) ++report.lockedStubs;
  };
  auto conflictCopy = [&] {
    ImportedNoteDraft draft = makeDraft(record, text, meta, true);
    draft.text =
        conflictCopyText(draft.text, conflictDateStamp(now_(), currentTimeZone()), conflictLabel);
    ImportRecords::importNote(store_, draft, write);
    ++report.conflicts;
    counted(draft);
    pinWarnings(record, draft.tagPins, draft.text, pull);
  };

  if (!reference) {
    const ImportedNoteDraft draft = makeDraft(record, text, meta, true);
    ImportRecords::importNote(store_, draft, write);
    ++report.created;
    counted(draft);
    pinWarnings(record, draft.tagPins, draft.text, pull);
    return;
  }
  if (!reference->noteId) {
    ++report.deletedInKivoNotes;
    return;
  }
  const std::string& noteId = *reference->noteId;
  const std::optional<Note> note = store_.note(noteId);
  if (!note) {
    ++report.deletedInKivoNotes;
    return;
  }
  if (reference->lastSeenHash == fingerprint) {
    ++report.unchanged;
    return;
  }
  const bool bearSame = reference->lastSeenTextHash == textHash;
  const std::string currentHash = ExternalRef::textHash(note->text);
  const bool localSame =
      reference->importedTextHash == currentHash || reference->lastSeenTextHash == currentHash;
  const bool changedPins = pinsChanged(reference->lastSeenMeta, meta.tagPins);
  if (bearSame || localSame) {
    const SourceMetadata local{note->location, note->isPinnedGlobal, store_.pinnedTagPaths(noteId),
                               note->isReadOnly};
    const SourceMetadata merged = SourceMetadata::merged(meta, reference->lastSeenMeta, local);
    try {
      ImportedNoteDraft draft = makeDraft(record, text, merged, !bearSame);
      if (bearSame) {
        draft.text = note->text;
        if (!localSame) draft.modifiedAt = note->modifiedAt;
        ImportRecords::updateImportedNote(store_, noteId, draft, note->revision, write);
        ++report.updated;
        if (changedPins) pinWarnings(record, merged.tagPins, note->text, pull);
        return;
      }
      try {
        ImportRecords::reimportNote(store_, noteId, draft, note->revision, write);
      } catch (const StoreError& error) {
        if (error.kind() != StoreError::Kind::revisionConflict) throw;
        return conflictCopy();
      }
      ++report.updated;
      counted(draft);
      if (changedPins) pinWarnings(record, merged.tagPins, draft.text, pull);
      if (record.locked && !note->text.ends_with(lockedText)) {
        report.warnings.push_back(record.id +
                                  ": locked in Bear since the last pull; the text was replaced "
                                  "by the locked stub");
      }
    } catch (const StoreError& error) {
      if (error.kind() == StoreError::Kind::noteNotFound && error.id() == noteId) {
        ++report.deletedInKivoNotes;
        return;
      }
      throw;
    }
    return;
  }
  conflictCopy();
}

BearImportReport BearImporter::pull(const Progress& progress,
                                    const std::function<bool()>& isCancelled) {
  paths_.createDirectories();
  const BearNoteList list = cli_.listNotes();
  const std::set<std::string> readOnly = cli_.readOnlyNoteIDs();
  const std::map<std::string, ExternalRef> references = store_.externalRefs(std::string(source));

  Pull pull;
  BearImportReport& report = pull.report;
  report.total = static_cast<std::int64_t>(list.records.size() + list.errors.size());
  report.errors = list.errors;
  std::unordered_set<std::string> seen(list.undecodedIDs.begin(), list.undecodedIDs.end());
  for (const BearNoteRecord& record : list.records) seen.insert(record.id);
  for (const auto& [id, reference] : references)
    if (reference.noteId && !seen.contains(id)) ++report.missingInBear;

  const auto count = static_cast<std::int64_t>(list.records.size());
  if (progress) progress(0, count);
  for (std::size_t i = 0; i < list.records.size(); ++i) {
    if (isCancelled && isCancelled()) {
      report.wasCancelled = true;
      break;
    }
    const BearNoteRecord& record = list.records[i];
    const auto found = references.find(record.id);
    const std::optional<ExternalRef> reference =
        found == references.end() ? std::nullopt : std::optional<ExternalRef>(found->second);
    try {
      importRecord(record, readOnly.contains(record.id), reference, pull);
    } catch (const StoreError& error) {
      if (error.kind() == StoreError::Kind::externalRefTombstoned) {
        ++report.deletedInKivoNotes;
      } else {
        report.errors.push_back(record.id + ": " + errorText(error));
      }
    } catch (const std::exception& error) {
      report.errors.push_back(record.id + ": " + errorText(error));
    }
    if (progress) progress(static_cast<std::int64_t>(i) + 1, count);
  }

  Log::of("import").info(
      "pull from Bear: total " + std::to_string(report.total) + ", created " +
      std::to_string(report.created) + ", updated " + std::to_string(report.updated) +
      ", unchanged " + std::to_string(report.unchanged) + ", conflicts " +
      std::to_string(report.conflicts) + ", errors " + std::to_string(report.errors.size()));
  return report;
}

}  // namespace kivo
