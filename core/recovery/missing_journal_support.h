#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"
#include "recovery/missing_journal_recovery.h"

// Helpers shared by the files of missing-journal recovery.
namespace kivo::detail {

// RetirementError changed.
[[noreturn]] void failChanged();
// FileOperationError fileReadCorruptFile about `path`.
[[noreturn]] void failCorrupt(const std::filesystem::path& path);
// A regular file of at most 64 MiB, read whole without following a link; FileError (ENOENT)
// otherwise.
std::string readPairFile(const std::filesystem::path& path);
// Removes a file (the system's error passes through), then syncs its folder.
void removePairFile(const std::filesystem::path& path);

// The journal and the base of a pair in `folder`; the caller has checked the names.
std::filesystem::path pairJournal(const std::filesystem::path& folder, const std::string& noteId,
                                  const std::string& suffix);
std::filesystem::path pairBase(const std::filesystem::path& folder, const std::string& noteId,
                               const std::string& suffix);
// RetirementError changed unless the token was made for this store's database (the same
// object) and journal folder.
void requireTokenOf(const MissingJournalRecovery::DiscardToken& token, const NoteStore& store);
// RetirementError changed unless journal and base are still the files the marker saw; FileError
// (ENOENT) when one is gone.
void requireUntouchedPair(const MissingJournalRecovery::DiscardMarker& marker,
                          const std::filesystem::path& folder);

// The discard token of a pair that `candidates` listed in `folder` and whose note row the caller
// found missing; RetirementError changed unless both files are sealed.
MissingJournalRecovery::DiscardToken discardTokenOfListedPair(const std::string& noteId,
                                                              const std::string& suffix,
                                                              const std::filesystem::path& folder,
                                                              const NoteStore& store);

// The three digests of a pair's files, keyed exactly when a key is given.
std::string markerDigest(std::string_view bytes, const std::string& noteId,
                         const std::optional<SymmetricKey>& key);
std::string removalDigest(std::string_view bytes, const std::string& noteId,
                          const std::optional<SymmetricKey>& key);
// As hex text, the form the generation state keeps.
std::string recoveryHash(std::string_view bytes, const std::string& noteId,
                         const std::optional<SymmetricKey>& key);

}  // namespace kivo::detail
