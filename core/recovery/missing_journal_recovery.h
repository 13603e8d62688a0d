#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "db/note.h"
#include "foundation/error.h"
#include "journal/note_session_fence.h"
#include "store/journal_recovery_generation.h"
#include "store/note_store.h"

namespace kivo {

class LockedNoteAccess;

// Recovery of journal pairs whose note row is gone. A pair "<noteId>.jsonl<suffix>" and
// "<noteId>.base<suffix>" becomes a recovered note once, even across crashes: the store keeps the
// pair's generation state with the note. The files go only after the user keeps that note, under
// a retirement marker that the next launch finishes or drops. A base left without its journal is
// recovered the same way. Every name built here comes from disk, so note ids and suffixes are
// checked before any file is read, created or removed.
struct MissingJournalRecovery {
  MissingJournalRecovery() = delete;

  // The files, the settings row or the note rows are no longer what a retirement or discard was
  // planned against.
  class RetirementError : public Error {
   public:
    enum class Kind { changed };
    explicit RetirementError(Kind kind = Kind::changed);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // Records whose JSON does not decode throw JournalVariantRecovery::DecodingError.

  // A regular file as lstat describes it; equal identities prove a file untouched.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    auto operator<=>(const FileIdentity&) const = default;
    // FileError (ENOENT) when nothing is there or it is no regular file.
    static FileIdentity read(const std::filesystem::path& path);
  };

  struct Candidate {
    std::string noteId;
    std::string suffix;
    bool operator==(const Candidate&) const = default;
  };

  // The content of a retirement marker. Digests are 32 raw bytes, Base64 in the JSON.
  struct Marker {
    std::string noteId;
    std::string suffix;
    std::string recoveryId;
    std::string journalHash;  // empty for a marker written for a lone base
    std::string baseHash;
    std::optional<bool> isProtected;  // absent reads as false
    bool operator==(const Marker&) const = default;
    bool isProtectedPair() const noexcept { return isProtected.value_or(false); }
    std::string encode() const;
    static Marker decode(std::string_view json);
  };

  // The record a notes-password reset leaves for each pair it discards.
  struct DiscardMarker {
    std::string noteId;
    std::string suffix;
    std::string stateKey;
    std::optional<std::string> recoveryID;
    std::optional<std::int64_t> generation;
    FileIdentity journal;
    FileIdentity base;
    bool operator==(const DiscardMarker&) const = default;
    std::string encode() const;
    static DiscardMarker decode(std::string_view json);
  };

  struct DigestCacheKey {
    std::string path;  // the journal's standardized path
    FileIdentity journal;
    FileIdentity base;
    bool keyed = false;
    auto operator<=>(const DigestCacheKey&) const = default;
  };

  struct CachedDigests {
    std::string journalHash;  // hex, as in the recovery context
    std::string baseHash;
    std::string removalJournal;  // raw removal digests
    std::string removalBase;
    bool operator==(const CachedDigests&) const = default;
  };

  // What removing a recovered pair later needs.
  struct Retirement {
    NoteStore store;
    std::filesystem::path journal;
    std::filesystem::path base;
    std::string journalHash;  // removal digests
    std::string baseHash;
    std::string noteId;
    std::string suffix;
    std::string recoveryId;
    bool isProtected = false;
  };

  struct RecoveredJournal {
    Note note;
    bool created = false;
    Retirement retirement;
  };

  // What a later discard of one sealed orphan pair checks again: made for one library database
  // (compared by identity) and its journal folder.
  struct DiscardToken {
    AppDatabase database;
    std::filesystem::path directory;
    DiscardMarker marker;
  };

  // The sealed orphan pairs a notes-password reset would strand, and the locked notes whose
  // text lives only in an open editor.
  struct ResetDiscardPlan {
    struct Item {
      std::string noteID;
      std::string suffix;
      DiscardToken token;
    };
    std::vector<Item> items;
    std::vector<std::string> ramOnlyNoteIDs;  // ascending
    NoteSessionFence sessionFence;

    // The items' and the RAM-only note ids, each once, ascending.
    std::vector<std::string> affectedNoteIDs() const;
  };

  // ---- names and small file operations

  // "journal.recovery.generation." + the pair hash (SHA-256 of note id, NUL, suffix, in hex).
  static std::string stateKey(std::string_view noteId, std::string_view suffix);
  static std::filesystem::path retirementMarkerURL(const std::filesystem::path& folder,
                                                   std::string_view noteId,
                                                   std::string_view suffix);
  static std::filesystem::path discardMarkerURL(const std::filesystem::path& folder,
                                                std::string_view noteId, std::string_view suffix);
  // A note id that may name journal files (not empty, no "/", "\" or NUL, no leading ".") and a
  // suffix the journal layer knows.
  static bool isSafePair(std::string_view noteId, std::string_view suffix) noexcept;
  // The note ids with exactly one non-empty journal and one base, of the same suffix.
  static std::vector<Candidate> candidates(const std::filesystem::path& folder);
  // Whether every line (journal magic) or the whole file (base magic) is a canonical sealed box.
  static bool isSealedFile(const std::filesystem::path& path, std::string_view magic);
  // The size of a regular file, nothing when it cannot be told.
  static std::optional<std::int64_t> fileSize(std::string_view name,
                                              const std::filesystem::path& folder) noexcept;
  static bool isEmptyFile(std::string_view name, const std::filesystem::path& folder) noexcept;
  // Atomic write, then a sync of the folder.
  static void writeMarker(const Marker& marker, const std::filesystem::path& url);
  static void writeDiscardMarker(const DiscardMarker& marker, const std::filesystem::path& url);
  // FileOperationError fileWriteUnknown when the folder cannot be opened or synced.
  static void syncDirectory(const std::filesystem::path& folder);
  static std::optional<std::string> settingValue(Connection& c, const std::string& key);
  static std::optional<JournalRecoveryGeneration::State> generationState(Connection& c,
                                                                         const std::string& key);

  // ---- keys, recovered notes and retirement

  // No key for an unprotected pair; keyRequired without an access; the access's key otherwise.
  static std::optional<SymmetricKey> protectionKey(bool isProtected,
                                                   const LockedNoteAccess* access);
  // The note an earlier recovery of the pair made, when its generation state records these
  // digests and that note is alive.
  static std::optional<Note> existingRecoveredNote(const std::string& stateKey,
                                                   const std::string& journalHash,
                                                   const std::string& baseHash,
                                                   const std::optional<std::string>& avoidingID,
                                                   const NoteStore& store,
                                                   const LockedNoteAccess* access);
  // changed unless the missing note is still missing and the recovered one alive; keyRequired
  // for a locked recovered note without a key.
  static void validateRetirementNotes(Connection& c, const std::string& noteId,
                                      const std::string& recoveryId, bool keyAvailable);
  using StepCallback = std::function<void()>;
  // Removes the pair once the user keeps the recovered note. The callbacks run after the
  // marker is written and after the journal is removed.
  static void retire(const Retirement& retirement, const LockedNoteAccess* access,
                     const StepCallback& afterMarker = {}, const StepCallback& afterJournal = {});
  static void removeRetiredFiles(const Retirement& retirement,
                                 const std::optional<SymmetricKey>& key,
                                 const StepCallback& afterMarker, const StepCallback& afterJournal);
  // Inside the caller's write: removes a file a marker names once the notes still match and its
  // marker digest is the expected one. The keyed form uses the key only for a protected marker.
  static void removeRetiredRemnant(const SymmetricKey& key, Connection& c, const Marker& marker,
                                   const std::filesystem::path& file, const std::string& expected);
  static void removeRetiredRemnant(Connection& c, const Marker& marker,
                                   const std::filesystem::path& file, const std::string& expected);
  // The keyed removal: folder check, key lock held through one store write, then the access
  // and the recovered note checked before the removal.
  static void removeUnderMarker(const LockedNoteAccess& access, const Marker& marker,
                                const std::filesystem::path& file, const std::string& expected);
  static void removeUnderMarker(const NoteStore& store, const Marker& marker,
                                const std::filesystem::path& file, const std::string& expected);
  // Inside a write: the stored envelope is the one seen at unlock and the note is alive (and
  // opens, when locked); accessRevoked otherwise. Then runs the body.
  static void verifyAccessAndNote(
      Connection& c, const LockedNoteAccess& access, const std::string& noteId,
      const SymmetricKey& key, const std::function<void(const SymmetricKey&, Connection&)>& body);
  // Whether a ".retirement-" file is no proper marker under its own name.
  static bool isUnassociatedMarker(std::string_view bytes, std::string_view fileName,
                                   const std::filesystem::path& folder) noexcept;

  // ---- discard records

  static void validateDiscardMarker(const DiscardMarker& marker, Connection& c);
  static void finishDiscard(Connection& c, const DiscardMarker& marker,
                            const std::filesystem::path& folder,
                            const std::filesystem::path& markerURL);
  // Finishes every discard a crash cut short; returns the busy notes left for later and throws
  // the first failure after all markers.
  static std::set<std::string> finishPendingDiscards(const std::filesystem::path& folder,
                                                     const NoteStore& store,
                                                     const std::set<std::string>& busy);
  static bool isForeignDiscardMarker(std::string_view bytes, std::string_view fileName,
                                     const std::filesystem::path& folder) noexcept;

  // ---- discarding before a notes-password reset

  // The tokens of every sealed orphan pair, the RAM-only locked notes and a fence over their
  // sessions. BackupError pendingFiles when a live note or another journal still holds edits,
  // or when there is nothing to discard; RetirementError changed for an orphan pair that is not
  // sealed. Main thread. Defined with the note sessions it consults (quarantine layer).
  static ResetDiscardPlan makeResetDiscardPlan(const NoteStore& store);
  // "<count> affected notes (ids: …). …": the confirmation text of a reset.
  static std::string resetWarning(const std::vector<std::string>& noteIDs);
  // changed unless the pair is a sealed orphan pair of the store's journal folder.
  static DiscardToken makeDiscardToken(const std::string& noteId, const std::string& suffix,
                                       const NoteStore& store);
  // In one store write: the sessions are still those of the fence (else stale), every token
  // still matches its files and rows (else changed); then stops the fenced sessions. Touches
  // no file. Main thread; defined with the note sessions (quarantine layer).
  static void prepareDiscard(const std::vector<DiscardToken>& tokens, const NoteStore& store,
                             const NoteSessionFence& fence);
  // Removes one pair under a discard marker, in one store write. `afterJournal` runs once the
  // journal is gone, before the base is checked again.
  static void discard(const DiscardToken& token, const NoteStore& store,
                      const StepCallback& afterJournal = {});

  // ---- recovery

  // One pair whose note row is missing becomes a recovered note, or finds the one an earlier
  // call made. Never touches the files.
  static RecoveredJournal recoverSingle(
      const std::string& noteId, const std::string& suffix, const std::filesystem::path& directory,
      const NoteStore& store, const LockedNoteAccess* access,
      const std::optional<std::string>& avoidingID = std::nullopt);
  // A base without journal content becomes a recovered note; then the base goes under a marker.
  static void recoverLoneBase(const std::string& noteId, const std::string& suffix,
                              const std::filesystem::path& directory, const NoteStore& store,
                              const LockedNoteAccess* access);
  // The launch pass: discard records, retirement markers, then lone bases. Returns the notes
  // left alone because they are in use; throws the first failure after all items.
  static std::set<std::string> recover(const std::filesystem::path& directory,
                                       const NoteStore& store, const LockedNoteAccess* access,
                                       const std::set<std::string>& inUse);

  // Test hook: JournalVariantRecovery's step hook is also called here, with "stored" after a
  // recovered note is stored and before the files are read again.
};

}  // namespace kivo
