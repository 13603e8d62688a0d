/*
 * Keeps a JSON record of the journal pairs a reset is discarding and finishes that discard after
 * an interruption. The record has to be written before the first pair is removed and cleared after
 * the last, since the file's presence is what tells finishInterrupted that work is left. That
 * method reads the record back, sends each pair through finishPair and clears the record unless a
 * pair failed for an unexpected reason.
 */
#include "quarantine/note_password_reset_intent.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "foundation/durable_file.h"
#include "foundation/durable_remove.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

namespace {

using Recovery = MissingJournalRecovery;
using ordered_json = nlohmann::ordered_json;

bool entryExists(const fs::path& path) { return pathExistsNoFollow(path); }

// Removes what is left of one recorded pair. A discard cut short inside its own write left its
// per-pair marker; that marker finishes it.
bool finishPair(const Recovery::DiscardMarker& marker, const fs::path& folder,
                const NoteStore& store) {
  const fs::path journal = folder / (marker.noteId + ".jsonl" + marker.suffix);
  const fs::path base = folder / (marker.noteId + ".base" + marker.suffix);
  const fs::path pairMarker = Recovery::discardMarkerURL(folder, marker.noteId, marker.suffix);
  // Checked before the files themselves: a discard cut short may have removed the journal but not
  // the base, which the checks below would take for a changed pair.
  if (entryExists(pairMarker)) {
    store.write([&](Connection& c) { Recovery::finishDiscard(c, marker, folder, pairMarker); });
    return true;
  }
  if (!entryExists(journal)) {
    // Gone already; a base alone is no longer the pair that was recorded.
    if (entryExists(base)) throw Recovery::RetirementError();
    // False keeps a vanished pair out of both counts.
    return false;
  }
  if (!entryExists(base)) throw Recovery::RetirementError();
  Recovery::discard(Recovery::DiscardToken{store.db(), folder, marker}, store);
  return true;
}

}  // namespace

fs::path NotePasswordResetIntent::url(const NoteStore& store) {
  return store.paths().root / std::string(fileName);
}

void NotePasswordResetIntent::record(const std::vector<Recovery::DiscardToken>& tokens,
                                     const NoteStore& store) {
  ordered_json pairs = ordered_json::array();
  // An empty token list still writes a record, which read returns as an empty list rather than
  // nullopt.
  for (const auto& token : tokens) pairs.push_back(ordered_json::parse(token.marker.encode()));
  ordered_json object;
  object["pairs"] = std::move(pairs);
  const fs::path target = url(store);
  writeFileDurably(target, detail::dumpRecord(object), 0600);
}

void NotePasswordResetIntent::clear(const NoteStore& store) { removeFileDurably(url(store)); }

std::optional<std::vector<Recovery::DiscardMarker>> NotePasswordResetIntent::read(
    const NoteStore& store) {
  const auto bytes = readFileIfExists(url(store));
  if (!bytes) return std::nullopt;
  const ordered_json object = detail::parseRecordObject(*bytes);
  const ordered_json& pairs = detail::recordMember(object, "pairs");
  if (!pairs.is_array()) throw JournalVariantRecovery::DecodingError("\"pairs\" is no list");
  std::vector<Recovery::DiscardMarker> markers;
  // One pair that fails to decode fails the whole read, so no partial list is returned.
  for (const auto& pair : pairs) markers.push_back(Recovery::DiscardMarker::decode(pair.dump()));
  return markers;
}

NotePasswordResetIntent::Outcome NotePasswordResetIntent::finishInterrupted(
    const NoteStore& store) {
  Outcome outcome;
  std::optional<std::vector<Recovery::DiscardMarker>> markers;
  // Only a decoding failure is handled here; a file that cannot be read throws past this and the
  // record stays.
  try {
    markers = read(store);
  } catch (const JournalVariantRecovery::DecodingError&) {
    // Not written by a reset: nothing it names can be trusted, so nothing is discarded.
    outcome.found = true;
    clear(store);
    return outcome;
  }
  if (!markers) return outcome;
  outcome.found = true;
  const fs::path folder = detail::variantJournalFolder(store);
  std::exception_ptr failure;
  for (const auto& marker : *markers) {
    try {
      // Names from disk: a record naming anything but a journal pair discards nothing.
      if (!Recovery::isSafePair(marker.noteId, marker.suffix)) throw Recovery::RetirementError();
      if (finishPair(marker, folder, store)) ++outcome.discarded;
    } catch (const Recovery::RetirementError&) {
      ++outcome.changed;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Thrown before clear, so the record survives. With three pairs and a failure on the second, the
  // first and third are gone; the next run finds nothing left of them, counts neither and retries
  // the second.
  if (failure) std::rethrow_exception(failure);
  clear(store);
  return outcome;
}

}  // namespace kivo
