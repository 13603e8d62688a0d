#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "recovery/journal_variant_recovery.h"

// Helpers shared by the files of journal recovery.
namespace kivo::detail {

// Strict readers and the writer of the recovery records' JSON. A missing (or null) or mistyped
// required key, or bytes that are not Base64, throw JournalVariantRecovery::DecodingError.
const nlohmann::ordered_json& recordMember(const nlohmann::ordered_json& object, const char* key);
bool recordHasValue(const nlohmann::ordered_json& object, const char* key);
std::string recordText(const nlohmann::ordered_json& value, const char* key);
std::int64_t recordInteger(const nlohmann::ordered_json& value, const char* key);
std::string recordBytes(const nlohmann::ordered_json& value, const char* key);
std::vector<std::string> recordTexts(const nlohmann::ordered_json& value, const char* key);
// A JSON object (unknown keys are the caller's to ignore).
nlohmann::ordered_json parseRecordObject(std::string_view json);
// Compact, keys in insertion order.
std::string dumpRecord(const nlohmann::ordered_json& object);

using VariantKind = JournalVariantRecovery::Failure::Kind;

[[noreturn]] void failVariant(VariantKind kind);

// Whether anything is at `path` (a link is not followed); unavailable when that cannot be told.
bool variantEntryExists(const std::filesystem::path& path);
// Opens the folder read-only and fsyncs it; unavailable when either fails.
void syncVariantFolder(const std::filesystem::path& folder);
// Atomic write of a marker, then a sync of its folder.
void writeVariantMarker(const std::filesystem::path& path, std::string_view bytes);
// Removes a file (the system's error passes through), then syncs its folder.
void removeVariantFile(const std::filesystem::path& path);
void runVariantStepHook(std::string_view step, const std::filesystem::path& path);

// The digest recorded for a source file; keyed exactly when the group is protected.
std::string variantSourceDigest(std::string_view bytes, const std::string& noteId,
                                const std::optional<SymmetricKey>& key);
// The library's journal folder.
std::filesystem::path variantJournalFolder(const NoteStore& store);
// Whether two folder paths name the same folder once standardized.
bool sameVariantFolder(const std::filesystem::path& a, const std::filesystem::path& b);
// Not empty, no "/" and no "\"; with `noLeadingDot`, no leading ".".
bool isPlainVariantId(std::string_view noteId, bool noLeadingDot);
// A bare name that begins with the note id and ".".
bool isVariantSourceName(std::string_view name, std::string_view noteId);
// The stored value of a setting, nullopt without a row or with NULL.
std::optional<std::string> variantSettingValue(Connection& c, const std::string& key);
// The rest of `name` after `noteId` + `extension`, when it starts so.
std::optional<std::string_view> variantSuffix(std::string_view name, std::string_view noteId,
                                              std::string_view extension);
// The bare names in a folder; listing errors pass through.
std::vector<std::string> listFolderNames(const std::filesystem::path& folder);
// Keeps the exception being handled unless one is kept already: launch passes go on after a
// failure and throw the first at the end.
void keepFirstError(std::exception_ptr& first) noexcept;
// ".unreplayed", or ".unreplayed." and a base-10 integer.
bool isUnreplayedSuffix(std::string_view suffix);

}  // namespace kivo::detail
