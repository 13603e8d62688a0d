#include <algorithm>

#include "journal/journal_error.h"
#include "privacy/locked_note_access.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;
using Kind = JournalVariantRecovery::Failure::Kind;

namespace {

using Marker = JournalVariantRecovery::Marker;
using Source = JournalVariantRecovery::Source;

// Journal copies go before base copies, each group by name: a base left alone after a crash
// can still be recovered again, a journal without its base cannot.
std::vector<Source> removalOrder(const Marker& marker) {
  std::vector<Source> sources = marker.sources;
  const std::string journalPrefix = marker.noteId + ".jsonl";
  std::sort(sources.begin(), sources.end(), [&](const Source& a, const Source& b) {
    const bool aJournal = a.name.starts_with(journalPrefix);
    const bool bJournal = b.name.starts_with(journalPrefix);
    if (aJournal != bJournal) return aJournal;
    return a.name < b.name;
  });
  return sources;
}

void removeSources(const Marker& marker, const fs::path& folder,
                   const std::optional<SymmetricKey>& key, Connection& c) {
  for (const auto& source : removalOrder(marker)) {
    JournalVariantRecovery::checkSourceNote(marker, folder, c);
    const fs::path path = folder / source.name;
    if (!variantEntryExists(path)) continue;
    const std::string bytes = JournalVariantRecovery::readBoundedFile(path);
    if (variantSourceDigest(bytes, marker.noteId, key) != source.hash) failVariant(Kind::changed);
    removeVariantFile(path);
    runVariantStepHook("removed", path);
  }
}

// A group recovered from an aborted marker takes that marker with it once its files are gone.
void tidyAbortedMarker(const Marker& marker, const NoteStore& store) {
  if (!marker.abortedBytes || marker.abortedBytes->empty()) return;
  if (JournalVariantRecovery::abortedMarkerFiles(marker.noteId, store).empty())
    JournalVariantRecovery::removeAbortedMarker(marker.noteId, store);
}

void performRetirement(const std::optional<SymmetricKey>& key, Connection& c, const Marker& marker,
                       const JournalVariantRecovery::Retirement& retirement,
                       const NoteStore& store) {
  JournalVariantRecovery::verifySources(marker, retirement.directory, key, c, false);
  const fs::path markerURL =
      JournalVariantRecovery::confirmationMarkerURL(marker.noteId, retirement.directory);
  writeVariantMarker(markerURL, marker.encode());
  runVariantStepHook("marker", markerURL);
  removeSources(marker, retirement.directory, key, c);
  removeVariantFile(markerURL);
  tidyAbortedMarker(marker, store);
}

// The same write for retire and resume: keyed (recorded notes checked with the key) for a
// protected group, plain otherwise.
void retirementWrite(
    const Marker& marker, const NoteStore& store, const LockedNoteAccess* access,
    const std::function<void(const std::optional<SymmetricKey>&, Connection&)>& body) {
  if (!marker.isProtected) {
    store.write([&](Connection& c) { body(std::nullopt, c); });
    return;
  }
  if (!access) throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
  JournalVariantRecovery::keyedWrite(
      *access, variantJournalFolder(store), [&](Connection& c, const SymmetricKey& key) {
        JournalVariantRecovery::checkProtectedNotes(key, c, marker, body);
      });
}

}  // namespace

void JournalVariantRecovery::retire(const Retirement& retirement, const NoteStore& store,
                                    const LockedNoteAccess* access) {
  if (!sameVariantFolder(retirement.directory, variantJournalFolder(store)))
    failVariant(Kind::changed);
  const Marker marker = retirement.marker();
  retirementWrite(marker, store, access,
                  [&](const std::optional<SymmetricKey>& key, Connection& c) {
                    performRetirement(key, c, marker, retirement, store);
                  });
}

void JournalVariantRecovery::finishConfirmedRetirement(const std::optional<SymmetricKey>& key,
                                                       Connection& c, const Marker& marker,
                                                       const fs::path& directory,
                                                       const fs::path& markerURL,
                                                       const NoteStore& store) {
  if (!marker.sourceRevision && Note::fetchOne(c, marker.noteId)) {
    // The note came back: keep what is left for launch recovery instead of removing it.
    verifyState(marker, c);
    Aborted aborted{marker.noteId, {}};
    for (const auto& source : marker.sources)
      if (variantEntryExists(directory / source.name)) aborted.files.push_back(source.name);
    if (!aborted.files.empty())
      writeVariantMarker(abortedMarkerURL(marker.noteId, directory), aborted.encode());
    removeVariantFile(markerURL);
    return;
  }
  verifySources(marker, directory, key, c, true);
  removeSources(marker, directory, key, c);
  removeVariantFile(markerURL);
  tidyAbortedMarker(marker, store);
}

std::set<std::string> JournalVariantRecovery::resumeMarkers(const NoteStore& store,
                                                            const LockedNoteAccess* access,
                                                            const std::set<std::string>& skip) {
  const fs::path folder = variantJournalFolder(store);
  std::set<std::string> deferred;
  std::exception_ptr first;
  auto names = [&] { return listFolderNames(folder); };

  for (const auto& name : names()) {
    if (!name.starts_with(".variant-confirm-") || !name.ends_with(".json")) continue;
    try {
      const fs::path url = folder / name;
      const std::string markerBytes = readBoundedFile(url);
      Marker marker = Marker::decode(markerBytes);
      if (confirmationMarkerURL(marker.noteId, folder) != url) failVariant(Kind::changed);
      if (skip.contains(marker.noteId)) {
        deferred.insert(marker.noteId);
        continue;
      }
      const bool missing =
          store.db().read([&](Connection& c) { return recoveredNoteMissing(c, marker); });
      if (missing) {
        // Recovered notes went away before the journals did: recover the bases again.
        std::vector<std::string> left;
        for (const auto& source : marker.sources)
          if (variantEntryExists(folder / source.name)) left.push_back(source.name);
        if (left.empty()) failVariant(Kind::changed);
        for (const auto& leftName : left)
          if (!leftName.starts_with(marker.noteId + ".base")) failVariant(Kind::changed);
        if (left.size() > 4) failVariant(Kind::tooMany);
        const bool aborted =
            marker.sourceRevision && marker.abortedBytes && !marker.abortedBytes->empty();
        const bool unreplayed =
            marker.sourceRevision && marker.abortedBytes && marker.abortedBytes->empty();
        const Result result = run(marker.noteId, store, access, aborted, unreplayed,
                                  Confirmation{marker, markerBytes});
        Marker renewed = result.retirement.marker();
        // The run committed first: a crash before this rewrite leaves the old marker, whose
        // next resume is handed the same notes back.
        if (readBoundedFile(url) != markerBytes) failVariant(Kind::changed);
        writeVariantMarker(url, renewed.encode());
        marker = std::move(renewed);
      }
      retirementWrite(marker, store, access,
                      [&](const std::optional<SymmetricKey>& key, Connection& c) {
                        finishConfirmedRetirement(key, c, marker, folder, url, store);
                      });
    } catch (...) {
      keepFirstError(first);
    }
  }

  for (const auto& name : names()) {
    if (!name.starts_with(".variant-aborted-") || !name.ends_with(".json")) continue;
    try {
      const Aborted aborted = Aborted::decode(readBoundedFile(folder / name));
      if (abortedMarkerURL(aborted.noteId, folder) != folder / name) failVariant(Kind::changed);
      if (skip.contains(aborted.noteId)) {
        deferred.insert(aborted.noteId);
        continue;
      }
      if (abortedMarkerFiles(aborted.noteId, store).empty())
        removeAbortedMarker(aborted.noteId, store);
    } catch (...) {
      keepFirstError(first);
    }
  }

  if (first) std::rethrow_exception(first);
  return deferred;
}

}  // namespace kivo
