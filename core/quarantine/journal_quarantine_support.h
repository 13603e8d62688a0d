#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/journal_quarantine.h"

// Helpers shared by the files of the journal quarantine.
namespace kivo::detail {

[[noreturn]] void failQuarantine(JournalQuarantine::Failure::Kind kind);

// Dot and dot-dot segments removed, no trailing separator; links are not resolved.
std::filesystem::path standardizedFolder(const std::filesystem::path& path);
// invalidPath unless lstat finds a folder at `path` itself.
void requireFolder(const std::filesystem::path& path);

enum class EntryKind { missing, regular, other };
// What lstat finds at `path`; io when it fails for another reason than a missing file.
EntryKind examineEntry(const std::filesystem::path& path);
// The identity of a regular file at `path`; invalidPath when missing or of another kind.
JournalQuarantine::Identity quarantineIdentity(const std::filesystem::path& path);
// A regular file of at most 64 MiB, read whole; invalidPath otherwise.
std::string readQuarantineFile(const std::filesystem::path& path);
// fsync of a folder; io when it cannot be opened or synchronised.
void syncQuarantineFolder(const std::filesystem::path& folder);

// The lines of a journal cut at every line feed, empty ones dropped; a piece after the last line
// feed counts.
std::vector<std::string_view> nonEmptyJournalLines(std::string_view journal);

}  // namespace kivo::detail
