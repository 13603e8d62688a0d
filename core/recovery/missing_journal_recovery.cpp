/*
 * Turns a journal pair whose note row is gone into a recovered note, and deletes the pair in steps
 * that can be picked up again after a crash. recoverSingle replays a pair into the store and hands
 * back the Retirement that retire later consumes; recoverLoneBase stores the text of a base
 * without journal content and removes that base in the same call. Both removals write a marker
 * first and delete it last, and recover feeds the markers it finds to MarkerResume, which
 * continues from whatever files remain. File bytes are read before a store write and compared
 * after it, so a file that changed in between is not deleted on the strength of old text. A
 * LockedNoteAccess, when given, supplies the key for opening sealed pairs and for digests.
 */
#include "recovery/missing_journal_recovery.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "crypto/note_privacy_error.h"
#include "db/note_indexer.h"
#include "foundation/file_operation_error.h"
#include "journal/edit_journal.h"
#include "journal/journal_error.h"
#include "journal/journal_recovery_files.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_support.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;
using Marker = MissingJournalRecovery::Marker;

namespace {

using DigestCacheKey = MissingJournalRecovery::DigestCacheKey;
using CachedDigests = MissingJournalRecovery::CachedDigests;

// Lets an unchanged pair be answered without reading and replaying it again. Process-wide; the
// lock is never held across file or database work.
struct DigestCache {
  // Guards entries; the helpers below hold it just for the map access.
  std::mutex mutex;
  // The key contains the identities of both files, so a pair that changed on disk misses instead
  // of getting old digests. Entries for earlier identities stay until forgetDigests drops the
  // path.
  std::map<DigestCacheKey, CachedDigests> entries;
};

// A function-local static is built on first use, and the language makes that initialisation safe
// when several threads arrive at once.
DigestCache& digestCache() {
  static DigestCache cache;
  return cache;
}

// Returns a copy, because another thread may erase or replace the entry as soon as the lock is
// released.
std::optional<CachedDigests> cachedDigests(const DigestCacheKey& key) {
  auto& cache = digestCache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.entries.find(key);
  if (found == cache.entries.end()) return std::nullopt;
  return found->second;
}

// Overwrites an entry with the same key. That happens when recoverSingle had a hit but the
// recovered note was no longer usable, so the pair was replayed.
void cacheDigests(const DigestCacheKey& key, const CachedDigests& digests) {
  auto& cache = digestCache();
  std::lock_guard lock(cache.mutex);
  cache.entries.insert_or_assign(key, digests);
}

// Works on the text of the path alone, so it still gives the same key after the journal has been
// deleted, which is when removeRetiredFiles needs it.
std::string standardized(const fs::path& path) { return path.lexically_normal().string(); }

// Matches by path only: once the files are gone their identities cannot be read to rebuild a full
// key. Keyed and unkeyed entries both go.
void forgetDigests(const fs::path& journal) {
  const std::string path = standardized(journal);
  auto& cache = digestCache();
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries, [&](const auto& entry) { return entry.first.path == path; });
}

[[noreturn]] void failKeyRequired() {
  throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
}

// Whether the file still holds exactly `bytes`.
bool unchanged(const fs::path& path, const std::string& bytes) {
  // A read that ends in any status but ok counts as changed, so callers stop rather than go on
  // with a file they could not compare.
  const auto read = JournalRecoveryFiles::readBounded(path);
  return read.status == JournalRecoveryFiles::Bounded::ok && read.bytes == bytes;
}

std::optional<SymmetricKey> accessKey(const LockedNoteAccess* access) {
  if (!access) return std::nullopt;
  return access->requireKey();
}

// Opens the pair without a key; a sealed pair is opened again with the access's key.
template <class F>
auto withOpenedPair(const fs::path& directory, const std::string& noteId, const std::string& suffix,
                    bool baseOnly, const LockedNoteAccess* access, F&& body) {
  // The journal lives only until the body returns, so the body must hand back values and not
  // pointers or references into it.
  auto open = [&](const std::optional<SymmetricKey>& key) {
    auto journal = EditJournal::openExisting(directory, noteId, suffix, key, baseOnly);
    return body(*journal);
  };
  // The body runs inside this try as well. If it is the body that raises keyRequired, it is run a
  // second time with the key, so a body must be repeatable; the one in recoverSingle reassigns its
  // captured base and builds the text afresh.
  try {
    return open(std::nullopt);
  } catch (const JournalProtectionError& error) {
    // Without an access the original keyRequired error reaches the caller, as does each other
    // protection error with or without one.
    if (error.kind() != JournalProtectionError::Kind::keyRequired || !access) throw;
  }
  return open(access->requireKey());
}

JournalBase loadPairBase(const fs::path& directory, const std::string& noteId,
                         const std::string& suffix, const LockedNoteAccess* access) {
  // Passes baseOnly as true, since the callers come here when the journal may be empty or already
  // removed. The base is copied out before the journal object is destroyed.
  return withOpenedPair(directory, noteId, suffix, true, access, [](EditJournal& journal) {
    auto base = journal.loadBase();
    if (!base) throw JournalProtectionError(JournalProtectionError::Kind::missingBase);
    return *base;
  });
}

// A locked note through the access, an ordinary one through the store.
BrowserRecoveryResult storeText(const std::string& noteId, const JournalBase& base,
                                const std::string& text, const JournalRecoveryContext& context,
                                const NoteStore& store, const LockedNoteAccess* access) {
  const Timestamp now = NoteIndexer::currentTime();
  if (access) return access->recoverText(noteId, text, base.storeRevision, now, context);
  return store.saveRecoveredText(noteId, text, base.storeRevision, now, context);
}

// The keyed removal while the notes are unlocked; a protected marker cannot go without them.
void removeMarked(const Marker& marker, const fs::path& file, const std::string& expected,
                  const NoteStore& store, const LockedNoteAccess* access) {
  // An access takes this branch even for an unprotected marker: the key then proves the access and
  // may open the recovered note, while removeRemnant leaves it out of the digest.
  if (access) {
    MissingJournalRecovery::removeUnderMarker(*access, marker, file, expected);
  } else if (marker.isProtectedPair()) {
    failKeyRequired();
  } else {
    MissingJournalRecovery::removeUnderMarker(store, marker, file, expected);
  }
}

// Empty unreplayed journal copies hold nothing; they go with their base.
void removeEmptyUnreplayedJournals(const std::string& noteId, const fs::path& directory) {
  // The ".jsonl" in the prefix keeps similar ids apart: for note "n1" the prefix is "n1.jsonl",
  // which "n10.jsonl" does not start with. From "n1.jsonl.unreplayed" the suffix ".unreplayed"
  // remains.
  const std::string prefix = noteId + ".jsonl";
  for (const auto& name : listFolderNames(directory)) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (!suffix.starts_with(".unreplayed") || !JournalRecoveryFiles::isKnownSuffix(suffix))
      continue;
    if (MissingJournalRecovery::isEmptyFile(name, directory)) removePairFile(directory / name);
  }
}

// One marker of the launch pass, with the folder's facts about its pair.
struct MarkerResume {
  // This and store are references, so a MarkerResume must not outlive the call to recover that
  // builds it.
  const fs::path& directory;
  const NoteStore& store;
  const LockedNoteAccess* access;
  fs::path url;
  // Not fixed during a run: recoverBase and finishBase replace it, and later steps must use the
  // digests and recovery id of the new value.
  Marker marker;
  fs::path journal;
  fs::path base;
  bool journalExisted = false;
  std::int64_t journalSize = 0;

  // Yields the key the marker's own digests were made with, or none for an unprotected marker.
  // Digesting with a key the marker did not use would make an untouched file look changed.
  std::optional<SymmetricKey> markerKey() const {
    return MissingJournalRecovery::protectionKey(marker.isProtectedPair(), access);
  }

  // Stores the base's text again as a recovered note other than the marker's, then points the
  // marker at it.
  void recoverBase(const std::string& baseBytes, std::string_view kind) {
    const JournalBase loaded = loadPairBase(directory, marker.noteId, marker.suffix, access);
    const auto key = accessKey(access);
    // No journal content backs this recovery, so the journal hash slot carries the kind and the
    // old marker's journal hash in hex. That text tells this generation from one made by
    // recoverSingle, which puts a recoveryHash there.
    const JournalRecoveryContext context{
        MissingJournalRecovery::stateKey(marker.noteId, marker.suffix),
        std::string(kind) + JournalVariantRecovery::hexText(marker.journalHash),
        recoveryHash(baseBytes, marker.noteId, key), marker.recoveryId};
    const auto stored = storeText(marker.noteId, loaded, loaded.baseText, context, store, access);
    runVariantStepHook("stored", base);
    // Compared before the marker is rewritten, so the marker never vouches for bytes other than
    // those whose text was stored. On failure the old marker stays on disk.
    if (!unchanged(base, baseBytes)) failChanged();
    // Protection follows the key in hand now, not the old marker: an unprotected marker handled
    // with an access becomes a protected one, and its base digest is keyed to match.
    marker = Marker{marker.noteId,
                    marker.suffix,
                    stored.note.id,
                    marker.journalHash,
                    markerDigest(baseBytes, marker.noteId, key),
                    key.has_value()};
    MissingJournalRecovery::writeMarker(marker, url);
  }

  void finishBase() {
    const std::string baseBytes = readPairFile(base);
    if (markerDigest(baseBytes, marker.noteId, markerKey()) != marker.baseHash) {
      // The base changed after the marker was written: what it holds now is recovered too.
      if (!access && !store.canRecreateMissingNote()) failKeyRequired();
      recoverBase(baseBytes, "changed-base:");
    }
    // Read from disk again so the removal rests on the marker that a later launch would see,
    // including one recoverBase has just written. It must still name the same pair.
    const Marker current = Marker::decode(readPairFile(url));
    if (current.noteId != marker.noteId || current.suffix != marker.suffix) failChanged();
    marker = current;
    // The base goes before the marker. A crash between the two leaves a marker with no base and no
    // journal content, which run passes straight to finishTail.
    removeMarked(marker, base, marker.baseHash, store, access);
    finishTail();
  }

  void finishTail() {
    // Clears an empty journal only when the pair has a suffix; an empty plain ".jsonl" is left in
    // place.
    if (journalExisted && journalSize == 0 && !marker.suffix.empty()) removePairFile(journal);
    removePairFile(url);
  }

  // Handles a marker whose journal still has content, as after a crash between writing the marker
  // and removing the journal.
  void checkJournal() {
    const auto key = markerKey();
    const std::string journalBytes = readPairFile(journal);
    const std::string baseBytes = readPairFile(base);
    // Both digests are checked before either file is removed, so a change to the base alone also
    // saves the journal.
    if (markerDigest(journalBytes, marker.noteId, key) != marker.journalHash ||
        markerDigest(baseBytes, marker.noteId, key) != marker.baseHash) {
      // The pair changed after the marker was written: it stays for the classification.
      removePairFile(url);
      return;
    }
    removeMarked(marker, journal, marker.journalHash, store, access);
    // Keeps the flag in step with the disk, so finishTail does not try to remove the journal
    // again.
    journalExisted = false;
    finishBase();
  }

  // Picks the step from three facts: journal content, base present, recovered note present. For
  // example, a 120-byte journal with base and note goes to checkJournal; an empty journal with a
  // base but no note goes to recoverBase, then finishBase; a note with neither content nor base
  // goes to finishTail.
  void run() {
    // Called for its exception: a protected marker without an access fails here, before any file
    // is examined or removed.
    markerKey();
    journalExisted = variantEntryExists(journal);
    if (journalExisted)
      journalSize =
          MissingJournalRecovery::fileSize(journal.filename().string(), directory).value_or(0);
    const bool content = journalSize > 0;
    const bool baseExists = variantEntryExists(base);
    const bool recovered = store.note(marker.recoveryId).has_value();
    if (!recovered) {
      if (content) {
        // The recovered note is gone while the journal still holds edits: the pair goes back
        // to the classification.
        removePairFile(url);
      } else if (!baseExists) {
        // With the note, the journal content and the base all absent there is no text to recover
        // from. The marker stays as the remaining trace.
        failChanged();
      } else {
        recoverBase(readPairFile(base), "lone-base:");
        // Goes through the same digest check and marker reread as any other base, now against the
        // marker recoverBase wrote.
        finishBase();
      }
    } else if (content) {
      if (!baseExists) failChanged();
      checkJournal();
    } else if (baseExists) {
      finishBase();
    } else {
      finishTail();
    }
  }
};

}  // namespace

// ---- keys, recovered notes and retirement ----

std::optional<SymmetricKey> MissingJournalRecovery::protectionKey(bool isProtected,
                                                                  const LockedNoteAccess* access) {
  if (!isProtected) return std::nullopt;
  if (!access) failKeyRequired();
  return access->requireKey();
}

std::optional<Note> MissingJournalRecovery::existingRecoveredNote(
    const std::string& stateKey, const std::string& journalHash, const std::string& baseHash,
    const std::optional<std::string>& avoidingID, const NoteStore& store,
    const LockedNoteAccess* access) {
  const auto value = store.db().read([&](Connection& c) { return settingValue(c, stateKey); });
  if (!value) return std::nullopt;
  JournalRecoveryGeneration::State state;
  try {
    state = JournalRecoveryGeneration::State::decode(*value);
  } catch (const JournalRecoveryStateDecodingError&) {
    // A state that does not decode is treated like no state, so the caller recovers the pair again
    // instead of failing.
    return std::nullopt;
  }
  // Both hashes must match: if either file got new content since, the earlier note no longer
  // stands for the pair.
  if (state.journalHash != journalHash || state.baseHash != baseHash) return std::nullopt;
  if (avoidingID && *avoidingID == state.recoveryID) return std::nullopt;
  std::optional<Note> note;
  if (access) note = access->note(state.recoveryID);
  if (!note) note = store.note(state.recoveryID);
  // A deleted note is not handed back as the result of the recovery; the caller goes on to replay
  // the pair.
  if (!note || note->deletedAt) return std::nullopt;
  return note;
}

void MissingJournalRecovery::validateRetirementNotes(Connection& c, const std::string& noteId,
                                                     const std::string& recoveryId,
                                                     bool keyAvailable) {
  // A row under the original id means the pair may belong to a note again. Taking the caller's
  // connection lets this check share one store write with the file removal that follows.
  if (Note::fetchOne(c, noteId)) failChanged();
  const auto recovered = Note::fetchOne(c, recoveryId);
  if (!recovered || recovered->deletedAt) failChanged();
  if (recovered->isLocked && !keyAvailable) failKeyRequired();
}

void MissingJournalRecovery::retire(const Retirement& retirement, const LockedNoteAccess* access,
                                    const StepCallback& afterMarker,
                                    const StepCallback& afterJournal) {
  // The paths are rebuilt from the id and suffix and must match exactly. A Retirement whose base
  // lies in another folder than its journal, or whose names belong to another note, is refused
  // before any file is read.
  if (!isSafePair(retirement.noteId, retirement.suffix) ||
      retirement.journal !=
          pairJournal(retirement.journal.parent_path(), retirement.noteId, retirement.suffix) ||
      retirement.base !=
          pairBase(retirement.journal.parent_path(), retirement.noteId, retirement.suffix))
    failChanged();
  if (retirement.isProtected && !access) failKeyRequired();
  if (!access) {
    // The files are removed inside the store write, so the rows just validated and the removal
    // belong to the same write.
    retirement.store.write([&](Connection& c) {
      validateRetirementNotes(c, retirement.noteId, retirement.recoveryId, false);
      removeRetiredFiles(retirement, std::nullopt, afterMarker, afterJournal);
    });
    return;
  }
  JournalVariantRecovery::keyedWrite(
      *access, retirement.journal.parent_path(), [&](Connection& c, const SymmetricKey& key) {
        verifyAccessAndNote(
            c, *access, retirement.recoveryId, key,
            [&](const SymmetricKey& held, Connection& inside) {
              validateRetirementNotes(inside, retirement.noteId, retirement.recoveryId, true);
              // The key is passed on only for a protected retirement. recoverSingle made the
              // digests of an unprotected one without a key, and keyed digests of the same bytes
              // would not match them.
              removeRetiredFiles(retirement,
                                 retirement.isProtected ? std::optional(held) : std::nullopt,
                                 afterMarker, afterJournal);
            });
      });
}

void MissingJournalRecovery::removeRetiredFiles(const Retirement& retirement,
                                                const std::optional<SymmetricKey>& key,
                                                const StepCallback& afterMarker,
                                                const StepCallback& afterJournal) {
  const std::string& noteId = retirement.noteId;
  const std::string journalBytes = readPairFile(retirement.journal);
  const std::string baseBytes = readPairFile(retirement.base);
  // Checked before the marker exists, so a pair that changed since its recovery is left exactly as
  // it was found.
  if (removalDigest(journalBytes, noteId, key) != retirement.journalHash ||
      removalDigest(baseBytes, noteId, key) != retirement.baseHash)
    failChanged();
  // The marker gets its own digests of the same bytes rather than the removal digests held in the
  // Retirement; MarkerResume compares with markerDigest.
  const Marker marker{noteId,
                      retirement.suffix,
                      retirement.recoveryId,
                      markerDigest(journalBytes, noteId, key),
                      markerDigest(baseBytes, noteId, key),
                      retirement.isProtected};
  const fs::path markerURL =
      retirementMarkerURL(retirement.journal.parent_path(), noteId, retirement.suffix);
  // Must precede the first removal. If the process stops after this point, the marker tells the
  // next launch which note holds the text and which files were due to go.
  writeMarker(marker, markerURL);
  if (afterMarker) afterMarker();
  // The journal goes first. A base left alone under its marker can still be finished by
  // finishBase.
  removePairFile(retirement.journal);
  if (afterJournal) afterJournal();
  // Read again because the base may have changed since the first check, for instance while a
  // callback ran. If it did, the marker stays and the next recover pass takes up the changed base.
  if (removalDigest(readPairFile(retirement.base), noteId, key) != retirement.baseHash)
    failChanged();
  removePairFile(retirement.base);
  // Last of the files: removing it earlier would leave a crash with a lone base that no marker
  // explains.
  removePairFile(markerURL);
  forgetDigests(retirement.journal);
}

namespace {

void removeRemnant(const std::optional<SymmetricKey>& key, Connection& c, const Marker& marker,
                   const fs::path& file, const std::string& expected) {
  // Whether a key is at hand decides here if a locked recovered note is acceptable, even when the
  // marker is unprotected and the digest below is taken without the key.
  MissingJournalRecovery::validateRetirementNotes(c, marker.noteId, marker.recoveryId,
                                                  key.has_value());
  const auto digestKey = marker.isProtectedPair() ? key : std::nullopt;
  // The caller passes the marker's journal or base digest as expected. The file is read at this
  // point and not earlier, so the bytes checked are the latest before the removal.
  if (markerDigest(readPairFile(file), marker.noteId, digestKey) != expected) failChanged();
  removePairFile(file);
}

}  // namespace

void MissingJournalRecovery::removeRetiredRemnant(const SymmetricKey& key, Connection& c,
                                                  const Marker& marker, const fs::path& file,
                                                  const std::string& expected) {
  removeRemnant(key, c, marker, file, expected);
}

void MissingJournalRecovery::removeRetiredRemnant(Connection& c, const Marker& marker,
                                                  const fs::path& file,
                                                  const std::string& expected) {
  removeRemnant(std::nullopt, c, marker, file, expected);
}

void MissingJournalRecovery::removeUnderMarker(const LockedNoteAccess& access, const Marker& marker,
                                               const fs::path& file, const std::string& expected) {
  JournalVariantRecovery::keyedWrite(
      access, file.parent_path(), [&](Connection& c, const SymmetricKey& key) {
        verifyAccessAndNote(c, access, marker.recoveryId, key,
                            [&](const SymmetricKey& held, Connection& inside) {
                              removeRetiredRemnant(held, inside, marker, file, expected);
                            });
      });
}

void MissingJournalRecovery::removeUnderMarker(const NoteStore& store, const Marker& marker,
                                               const fs::path& file, const std::string& expected) {
  store.write([&](Connection& c) { removeRetiredRemnant(c, marker, file, expected); });
}

void MissingJournalRecovery::verifyAccessAndNote(
    Connection& c, const LockedNoteAccess& access, const std::string& noteId,
    const SymmetricKey& key, const std::function<void(const SymmetricKey&, Connection&)>& body) {
  // Comes before the note is looked at, so an access that no longer matches the stored envelope
  // never gets as far as running the body.
  access.requireCurrentEnvelope(c);
  const auto note = Note::fetchOne(c, noteId);
  // In the keyed removals this runs ahead of validateRetirementNotes, so a missing or deleted
  // recovered note is reported there as accessRevoked.
  if (!note || note->deletedAt) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
  // Only a proof that the key opens it.
  if (note->isLocked) LockedNotePayload::open(*note, key);
  body(key, c);
}

// ---- recovery ----

MissingJournalRecovery::RecoveredJournal MissingJournalRecovery::recoverSingle(
    const std::string& noteId, const std::string& suffix, const fs::path& directory,
    const NoteStore& store, const LockedNoteAccess* access,
    const std::optional<std::string>& avoidingID) {
  // The id and suffix become parts of file names just below, so they are checked before any path
  // is built.
  if (!isSafePair(noteId, suffix)) failCorrupt(directory);
  const fs::path journal = pairJournal(directory, noteId, suffix);
  const fs::path base = pairBase(directory, noteId, suffix);
  if (store.note(noteId)) failCorrupt(journal);
  // The pair must be among those the folder offers now: a lone base, an empty journal or a note
  // with several bases is turned away here.
  const auto offered = candidates(directory);
  if (std::find(offered.begin(), offered.end(), Candidate{noteId, suffix}) == offered.end())
    failCorrupt(journal);
  if (!access && !store.canRecreateMissingNote()) failKeyRequired();

  const std::string key = stateKey(noteId, suffix);
  const auto notesKey = accessKey(access);
  // The identities are read before the bytes. If a file is replaced in between, the digests are
  // cached under an identity it no longer has, so the next call misses and replays. The last field
  // separates digests made with the notes key from those made without.
  const DigestCacheKey cacheKey{standardized(journal), FileIdentity::read(journal),
                                FileIdentity::read(base), notesKey.has_value()};
  // The Retirement takes the removal digests, not the recovery hashes, and is marked protected
  // exactly when a key was used to make them.
  auto result = [&](const Note& note, bool created, const CachedDigests& digests) {
    return RecoveredJournal{
        note, created,
        Retirement{store, journal, base, digests.removalJournal, digests.removalBase, noteId,
                   suffix, note.id, notesKey.has_value()}};
  };
  // A hit saves the replay only while the store still confirms a live note for these hashes;
  // otherwise the full path below runs.
  if (const auto cached = cachedDigests(cacheKey)) {
    if (auto note = existingRecoveredNote(key, cached->journalHash, cached->baseHash, avoidingID,
                                          store, access))
      return result(*note, false, *cached);
  }

  // Taken before the pair is opened; these bytes feed the hashes and are compared with the files
  // once the note is stored.
  const std::string journalBytes = readPairFile(journal);
  const std::string baseBytes = readPairFile(base);
  JournalBase loaded;
  const std::string text =
      withOpenedPair(directory, noteId, suffix, false, access, [&](EditJournal& opened) {
        auto stored = opened.loadBase();
        if (!stored) throw JournalProtectionError(JournalProtectionError::Kind::missingBase);
        // Copied out because the store revision in it is needed after the journal has closed.
        loaded = *stored;
        const auto entries = opened.readEntries();
        // Non-empty bytes that yield no entries are treated as corrupt rather than recovered as
        // the bare base text.
        if (entries.empty()) failCorrupt(journal);
        std::string replayed = loaded.baseText;
        // Each change set applies to the result of the one before, so order matters: if the first
        // entry turns "ab" into "abc", the second is applied to "abc", not to "ab".
        for (const auto& entry : entries) replayed = entry.changeSet.apply(replayed);
        return replayed;
      });

  const JournalRecoveryContext context{key, recoveryHash(journalBytes, noteId, notesKey),
                                       recoveryHash(baseBytes, noteId, notesKey), avoidingID};
  const auto stored = storeText(noteId, loaded, text, context, store, access);
  runVariantStepHook("stored", journal);
  // The note has been stored by now, but throwing here returns no Retirement and caches nothing,
  // so the changed files cannot be retired on the old digests.
  if (!unchanged(journal, journalBytes) || !unchanged(base, baseBytes))
    throw FileOperationError(FileOperationError::Kind::fileWriteUnknown, journal);
  const CachedDigests digests{context.journalHash, context.baseHash,
                              removalDigest(journalBytes, noteId, notesKey),
                              removalDigest(baseBytes, noteId, notesKey)};
  cacheDigests(cacheKey, digests);
  return result(stored.note, stored.created, digests);
}

void MissingJournalRecovery::recoverLoneBase(const std::string& noteId, const std::string& suffix,
                                             const fs::path& directory, const NoteStore& store,
                                             const LockedNoteAccess* access) {
  if (!isSafePair(noteId, suffix)) failCorrupt(directory);
  if (!access && !store.canRecreateMissingNote()) failKeyRequired();
  const fs::path base = pairBase(directory, noteId, suffix);
  const std::string baseBytes = readPairFile(base);
  const JournalBase loaded = loadPairBase(directory, noteId, suffix, access);
  const auto key = accessKey(access);
  // There is no journal to hash, so a fixed word fills that slot and the base hash alone tells one
  // content from another.
  const JournalRecoveryContext context{stateKey(noteId, suffix), "lone-base",
                                       recoveryHash(baseBytes, noteId, key), std::nullopt};
  const auto stored = storeText(noteId, loaded, loaded.baseText, context, store, access);
  runVariantStepHook("stored", base);
  // Must pass before the marker is written, or the marker could permit removing text that was
  // never stored.
  if (!unchanged(base, baseBytes)) failChanged();

  const Marker marker{
      noteId,         suffix, stored.note.id, std::string(), markerDigest(baseBytes, noteId, key),
      key.has_value()};
  const fs::path markerURL = retirementMarkerURL(directory, noteId, suffix);
  // From here a crash is recoverable: the next launch finds the marker, the live note and the
  // base, and goes to finishBase.
  writeMarker(marker, markerURL);
  runVariantStepHook("marker", markerURL);
  removeMarked(marker, base, marker.baseHash, store, access);
  removeEmptyUnreplayedJournals(noteId, directory);
  removePairFile(markerURL);
}

std::set<std::string> MissingJournalRecovery::recover(const fs::path& directory,
                                                      const NoteStore& store,
                                                      const LockedNoteAccess* access,
                                                      const std::set<std::string>& inUse) {
  std::set<std::string> left;
  // Keeps the first failure while the passes go on, so one bad marker or pair does not hold back
  // the others.
  std::exception_ptr first;
  try {
    left = finishPendingDiscards(directory, store, inUse);
  } catch (...) {
    keepFirstError(first);
  }

  for (const auto& name : listFolderNames(directory)) {
    if (!name.starts_with(".retirement-") || !name.ends_with(".json")) continue;
    try {
      const fs::path url = directory / name;
      const Marker marker = Marker::decode(readPairFile(url));
      // The name derived from the content must equal the file's own name, so a marker that was
      // copied or renamed does not act on the pair it mentions.
      if (!isSafePair(marker.noteId, marker.suffix) ||
          retirementMarkerURL(directory, marker.noteId, marker.suffix) != url)
        failCorrupt(url);
      if (inUse.contains(marker.noteId)) {
        // The marker and its files stay untouched, and a later launch can finish them.
        left.insert(marker.noteId);
        continue;
      }
      MarkerResume resume{directory,
                          store,
                          access,
                          url,
                          marker,
                          pairJournal(directory, marker.noteId, marker.suffix),
                          pairBase(directory, marker.noteId, marker.suffix)};
      resume.run();
    } catch (...) {
      keepFirstError(first);
    }
  }

  // Listed anew, since the marker pass may have removed files. The copy is not refreshed inside
  // the loop.
  const auto names = listFolderNames(directory);
  for (const auto& name : names) {
    try {
      // Marker names start with a dot, so they are passed over here.
      if (name.starts_with(".")) continue;
      // Splits at the first ".base": "n1.base" gives note "n1" with an empty suffix, and
      // "n1.base.unreplayed" gives "n1" with ".unreplayed".
      const auto at = name.find(".base");
      if (at == std::string::npos) continue;
      const std::string noteId = name.substr(0, at);
      const std::string suffix = name.substr(at + std::string_view(".base").size());
      if (!isSafePair(noteId, suffix)) continue;
      const auto bases = std::count_if(names.begin(), names.end(), [&](const std::string& other) {
        return other.starts_with(noteId + ".base");
      });
      // When a note has several bases, nothing here decides between their texts, so they all stay.
      if (bases != 1) continue;
      const bool journalContent =
          std::any_of(names.begin(), names.end(), [&](const std::string& other) {
            // Compares an optional with 0: a size that cannot be told is not equal to 0 and so
            // counts as content, which keeps the base from being taken as a lone one.
            return other.starts_with(noteId + ".jsonl") && fileSize(other, directory) != 0;
          });
      if (journalContent) continue;
      // A pair under a marker is that marker's to finish, also when finishing it failed above.
      if (variantEntryExists(retirementMarkerURL(directory, noteId, suffix)) ||
          variantEntryExists(discardMarkerURL(directory, noteId, suffix)))
        continue;
      // The note's row exists, so its base is not an orphan.
      if (store.note(noteId)) continue;
      if (inUse.contains(noteId)) {
        left.insert(noteId);
        continue;
      }
      recoverLoneBase(noteId, suffix, directory, store, access);
    } catch (...) {
      keepFirstError(first);
    }
  }

  // On failure the caller gets the exception instead of the set of busy notes, though the other
  // items have been worked through.
  if (first) std::rethrow_exception(first);
  return left;
}

}  // namespace kivo
