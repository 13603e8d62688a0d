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
#include "store/note_store.h"

namespace kivo {

class LockedNoteAccess;

// Recovery of several journals left for one note. Each journal and base combination that
// replays becomes a recovered note; the files (the sources) are removed only after the user
// keeps those notes. Progress lives in three durable records tied to the note: the variant
// state setting, written with the recovered notes; the confirmation marker, written before the
// first removal and removed after the last; and the aborted marker, listing sources left when a
// confirmed retirement was given up because the note came back. A crash at any point is
// finished or undone by the next launch's resumeMarkers.
struct JournalVariantRecovery {
  JournalVariantRecovery() = delete;

  class Failure : public Error {
   public:
    enum class Kind {
      noPairs,
      tooMany,
      changed,
      unavailable,
      requiresKey,
      sealedAmbiguous,
      partialReplayBlocked,
    };
    explicit Failure(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // A state or marker whose JSON does not decode: a required key missing or mistyped, or a byte
  // string that is not Base64.
  class DecodingError : public Error {
   public:
    explicit DecodingError(const std::string& reason)
        : Error("The journal recovery record could not be read: " + reason + ".") {}
  };

  // One source file: its bare name in the journal folder and the 32-byte digest of its bytes.
  struct Source {
    std::string name;
    std::string hash;
    bool operator==(const Source&) const = default;
  };

  // The value of the note's variant state setting.
  struct State {
    std::int64_t generation = 0;
    std::vector<Source> sources;  // ascending by name, no repeats
    std::vector<std::string> ids;
    bool operator==(const State&) const = default;
    std::string encode() const;
    static State decode(std::string_view json);
  };

  // The content of a confirmation marker file.
  struct Marker {
    std::string noteId;
    std::string stateKey;
    std::string stateBytes;
    std::vector<Source> sources;
    std::vector<std::string> ids;
    bool isProtected = false;  // "protected": digests are keyed, later steps need the key
    std::optional<std::int64_t> sourceRevision;
    std::optional<std::string> abortedBytes;
    bool operator==(const Marker&) const = default;
    std::string encode() const;
    static Marker decode(std::string_view json);
  };

  // The content of an aborted marker file.
  struct Aborted {
    std::string noteId;
    std::vector<std::string> files;
    bool operator==(const Aborted&) const = default;
    std::string encode() const;
    static Aborted decode(std::string_view json);
  };

  // What removing a group's sources later needs; the marker plus the folder it was read from.
  struct Retirement {
    std::string noteId;
    std::filesystem::path directory;
    std::string stateKey;
    std::string stateBytes;
    std::vector<Source> sources;
    std::vector<std::string> ids;
    bool isProtected = false;
    std::optional<std::int64_t> sourceRevision;
    std::optional<std::string> abortedBytes;
    bool operator==(const Retirement&) const = default;
    Marker marker() const;
  };

  struct Result {
    std::vector<Note> notes;  // in variant order
    Retirement retirement;
    bool operator==(const Result&) const = default;
  };

  // A confirmation marker handed to a run, with the exact bytes of its file.
  struct Confirmation {
    Marker marker;
    std::string bytes;
  };

  // One variant: the journal (empty for a lone base), the base and the text they rebuild.
  struct Pair {
    std::string journal;
    std::string base;
    std::string text;
    bool operator==(const Pair&) const = default;
  };

  struct VerifiedMarker {
    std::string noteId;
    bool sourceMustExist = false;
    std::vector<std::string> remainingFiles;
    std::vector<std::string> sourceNames;
    std::optional<std::string> abortedMarkerName;
    std::optional<std::string> abortedBytes;
    bool operator==(const VerifiedMarker&) const = default;
  };

  // Names. The digest text is the lower-case hexadecimal SHA-256 of the identifier's bytes.
  static std::string noteDigestText(std::string_view noteId);
  static std::string stateKey(std::string_view noteId);
  static std::filesystem::path confirmationMarkerURL(std::string_view noteId,
                                                     const std::filesystem::path& directory);
  static std::filesystem::path abortedMarkerURL(std::string_view noteId,
                                                const std::filesystem::path& directory);
  static std::string hexText(std::string_view bytes);
  static std::vector<std::string> sourceNames(const Result& result);

  // Shared operations.
  // The names the note's aborted marker lists whose files still exist, in the marker's order;
  // empty without a marker.
  static std::vector<std::string> abortedMarkerFiles(const std::string& noteId,
                                                     const NoteStore& store);
  // Removes the aborted marker once none of its files is left (changed while one is).
  static void removeAbortedMarker(const std::string& noteId, const NoteStore& store);
  // One store write of the access's store, holding its key lock throughout, after checking the
  // folder and that the stored password envelope is still the one seen at unlock
  // (accessRevoked otherwise).
  static void keyedWrite(const LockedNoteAccess& access, const std::filesystem::path& directory,
                         const std::function<void(Connection&, const SymmetricKey&)>& body);
  // A regular file of at most 64 MiB, read whole without following a link; unavailable
  // otherwise.
  static std::string readBoundedFile(const std::filesystem::path& path);

  // The recovery run. `access` is present only while the notes are unlocked.
  static Result run(const std::string& noteId, const NoteStore& store,
                    const LockedNoteAccess* access, bool aborted, bool unreplayedOnly,
                    const std::optional<Confirmation>& confirmation = std::nullopt);
  static Result recoverPlain(const std::string& noteId, const NoteStore& store,
                             const LockedNoteAccess* access);
  static Result recoverUnreplayed(const std::string& noteId, const NoteStore& store,
                                  const LockedNoteAccess* access);
  static Result recoverAborted(const std::string& noteId, const NoteStore& store,
                               const LockedNoteAccess* access);
  static bool isVariantFile(std::string_view name, std::string_view extension,
                            std::string_view noteId, bool unreplayedOnly);

  // Retirement: removes the sources once the user keeps the recovered notes.
  static void retire(const Retirement& retirement, const NoteStore& store,
                     const LockedNoteAccess* access);
  // Completes the retirement of a confirmation marker found at launch, inside the caller's
  // write; turns it into an aborted group when the note's row came back.
  static void finishConfirmedRetirement(const std::optional<SymmetricKey>& key, Connection& c,
                                        const Marker& marker,
                                        const std::filesystem::path& directory,
                                        const std::filesystem::path& markerURL,
                                        const NoteStore& store);
  // Finishes or defers every variant marker of the journal folder. Returns the notes whose
  // markers were left because they are in `skip`; throws the first error after all markers.
  static std::set<std::string> resumeMarkers(const NoteStore& store, const LockedNoteAccess* access,
                                             const std::set<std::string>& skip);

  // Checks and state queries (read only).
  static void verifyState(const Marker& marker, Connection& c);
  static void checkSourceNote(const Marker& marker, const std::filesystem::path& directory,
                              Connection& c);
  static void verifySources(const Marker& marker, const std::filesystem::path& directory,
                            const std::optional<SymmetricKey>& key, Connection& c,
                            bool allowMissing);
  static void checkProtectedNotes(
      const SymmetricKey& key, Connection& c, const Marker& marker,
      const std::function<void(const std::optional<SymmetricKey>&, Connection&)>& body);
  static bool recoveredNoteMissing(Connection& c, const Marker& marker);
  static std::vector<std::string> leftoverUnreplayedSources(const std::string& noteId,
                                                            const NoteStore& store);
  static bool stateExists(Connection& c, const std::string& key);
  static bool sourcesContained(const std::vector<Source>& sources,
                               const std::vector<Source>& within) noexcept;

  // Inspection (read only).
  static VerifiedMarker verifyMarker(std::string_view markerBytes, std::string_view fileName,
                                     const std::filesystem::path& directory, Connection& c,
                                     bool movedAside);
  static bool isUnassociatedConfirmationMarker(std::string_view bytes, std::string_view fileName,
                                               const std::filesystem::path& directory) noexcept;
  static bool isUnassociatedAbortedMarker(std::string_view bytes, std::string_view fileName,
                                          const std::filesystem::path& directory) noexcept;
  static std::vector<std::string> confirmationMarkers(const NoteStore& store);
  static std::vector<std::string> abortedMarkers(const NoteStore& store);
  // Returns when the note has neither marker in `directory`; throws requiresKey for a
  // confirmation marker, partialReplayBlocked for an aborted one, and unavailable when the
  // folder cannot be examined.
  static void hasMarker(std::string_view noteId, const std::filesystem::path& directory);

  // Test hook, called after each durable step of a retirement ("marker" once the confirmation
  // marker is written, "removed" after each source removal and folder sync) with the file
  // concerned. A hook that throws stops the retirement there, as a crash would.
  using StepHook = std::function<void(std::string_view step, const std::filesystem::path&)>;
  static void setStepHook(StepHook hook);
};

}  // namespace kivo
