#include "quarantine/journal_quarantine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "journal/edit_journal.h"
#include "journal/journal_entry.h"
#include "journal/journal_error.h"
#include "journal/journal_sealing.h"
#include "quarantine/journal_quarantine_support.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/missing_journal_recovery.h"
#include "recovery/variant_recovery_support.h"
#include "store/note_store.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace kivo {

using Kind = JournalQuarantine::Failure::Kind;

namespace detail {

void failQuarantine(Kind kind) { throw JournalQuarantine::Failure(kind); }

fs::path standardizedFolder(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

EntryKind examineEntry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    failQuarantine(Kind::io);
  }
  return S_ISREG(info.st_mode) ? EntryKind::regular : EntryKind::other;
}

void requireFolder(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    failQuarantine(Kind::invalidPath);
}

JournalQuarantine::Identity quarantineIdentity(const fs::path& path) {
  return JournalQuarantine::Identity::read(path, JournalQuarantine::Failure(Kind::invalidPath));
}

std::string readQuarantineFile(const fs::path& path) {
  return JournalRecoveryFiles::readRegularFile(path, JournalQuarantine::Failure(Kind::invalidPath));
}

void syncQuarantineFolder(const fs::path& folder) {
  try {
    fsyncDirectory(folder);
  } catch (const FileError&) {
    failQuarantine(Kind::io);
  }
}

std::vector<std::string_view> nonEmptyJournalLines(std::string_view journal) {
  std::vector<std::string_view> lines;
  while (!journal.empty()) {
    const std::size_t end = journal.find('\n');
    const std::string_view line = journal.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    journal.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace detail

namespace {

using namespace detail;
using Q = JournalQuarantine;

constexpr std::string_view kConfirmPrefix = ".variant-confirm-";
constexpr std::string_view kAbortedPrefix = ".variant-aborted-";
constexpr std::string_view kRetirementPrefix = ".retirement-";
constexpr std::string_view kDiscardPrefix = ".discard-";

const char* messageOf(Kind kind) {
  switch (kind) {
    case Kind::invalidPath:
      return "The journal files are not of the form a quarantine needs.";
    case Kind::changed:
      return "The journal files changed since the move was planned.";
    case Kind::io:
      return "The journal files could not be moved.";
  }
  return "The journal files could not be moved.";
}

// ---- receipt JSON

[[noreturn]] void failDecoding(const std::string& reason) {
  throw JournalVariantRecovery::DecodingError(reason);
}

std::uint64_t unsignedMember(const ordered_json& object, const char* key) {
  const auto& value = recordMember(object, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  failDecoding(std::string("\"") + key + "\" is no unsigned integer");
}

bool boolValue(const ordered_json& value, const char* key) {
  if (!value.is_boolean()) failDecoding(std::string("\"") + key + "\" is no boolean");
  return value.get<bool>();
}

std::optional<bool> optionalBool(const ordered_json& object, const char* key) {
  if (!recordHasValue(object, key)) return std::nullopt;
  return boolValue(object.at(key), key);
}

const ordered_json& objectMember(const ordered_json& object, const char* key) {
  const auto& value = recordMember(object, key);
  if (!value.is_object()) failDecoding(std::string("\"") + key + "\" is no object");
  return value;
}

ordered_json identityJson(const Q::Identity& identity) {
  return {{"device", identity.device},
          {"inode", identity.inode},
          {"size", identity.size},
          {"seconds", identity.seconds},
          {"nanos", identity.nanos}};
}

Q::Identity identityOf(const ordered_json& object) {
  return {unsignedMember(object, "device"), unsignedMember(object, "inode"),
          unsignedMember(object, "size"), recordInteger(recordMember(object, "seconds"), "seconds"),
          recordInteger(recordMember(object, "nanos"), "nanos")};
}

}  // namespace

JournalQuarantine::Failure::Failure(Kind kind) : Error(messageOf(kind)), kind_(kind) {}

std::string JournalQuarantine::Receipt::encode() const {
  ordered_json list = ordered_json::array();
  for (const auto& entry : entries) {
    ordered_json item = {{"name", entry.name}, {"identity", identityJson(entry.identity)}};
    if (entry.damagedMarker) item["damagedMarker"] = *entry.damagedMarker;
    if (entry.boundMarker) item["boundMarker"] = *entry.boundMarker;
    list.push_back(std::move(item));
  }
  ordered_json object = {{"version", version}, {"entries", std::move(list)}};
  if (variant) {
    ordered_json binding = {{"sourceID", variant->sourceID},
                            {"markerName", variant->markerName},
                            {"movedAside", variant->movedAside},
                            {"sources", variant->sources}};
    if (variant->aborted) binding["aborted"] = *variant->aborted;
    object["variant"] = std::move(binding);
  }
  return dumpRecord(object);
}

JournalQuarantine::Receipt JournalQuarantine::Receipt::decode(std::string_view json) {
  const ordered_json object = parseRecordObject(json);
  Receipt receipt;
  receipt.version = recordInteger(recordMember(object, "version"), "version");
  const auto& list = recordMember(object, "entries");
  if (!list.is_array()) failDecoding("\"entries\" is no array");
  for (const auto& item : list) {
    if (!item.is_object()) failDecoding("an entry is no object");
    receipt.entries.push_back(
        {recordText(recordMember(item, "name"), "name"), identityOf(objectMember(item, "identity")),
         optionalBool(item, "damagedMarker"), optionalBool(item, "boundMarker")});
  }
  if (recordHasValue(object, "variant")) {
    const auto& binding = objectMember(object, "variant");
    VariantBinding variant;
    variant.sourceID = recordText(recordMember(binding, "sourceID"), "sourceID");
    variant.markerName = recordText(recordMember(binding, "markerName"), "markerName");
    variant.movedAside = boolValue(recordMember(binding, "movedAside"), "movedAside");
    variant.sources = recordTexts(recordMember(binding, "sources"), "sources");
    if (recordHasValue(binding, "aborted"))
      variant.aborted = recordText(binding.at("aborted"), "aborted");
    receipt.variant = std::move(variant);
  }
  return receipt;
}

void JournalQuarantine::Receipt::validate(bool expectVariant) const {
  auto refuse = [] { failQuarantine(Kind::invalidPath); };
  if (version != 1 || variant.has_value() != expectVariant || entries.empty()) refuse();
  std::set<std::string> names;
  for (const auto& entry : entries) {
    if (!names.insert(entry.name).second) refuse();
    if (entry.isBoundMarker()) {
      if (entry.isDamagedMarker() || !expectVariant || !isMarkerName(entry.name) ||
          !(entry.name.starts_with(kConfirmPrefix) || entry.name.starts_with(kAbortedPrefix)))
        refuse();
    } else if (entry.isDamagedMarker()) {
      if (expectVariant || !isMarkerName(entry.name)) refuse();
    } else if (!isJournalFileName(entry.name)) {
      refuse();
    }
  }
}

bool JournalQuarantine::isJournalFileName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." || hasPathCharacters(name) || name.front() == '.')
    return false;
  return name.find(".jsonl") != std::string_view::npos ||
         name.find(".base") != std::string_view::npos;
}

bool JournalQuarantine::isMarkerName(std::string_view name) noexcept {
  std::string_view rest;
  for (std::string_view prefix :
       {kRetirementPrefix, kConfirmPrefix, kDiscardPrefix, kAbortedPrefix})
    if (name.starts_with(prefix)) rest = name.substr(prefix.size());
  if (!rest.ends_with(".json")) return false;
  rest.remove_suffix(5);
  return rest.size() == 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool JournalQuarantine::isDamagedMarker(const fs::path& path) {
  const std::string bytes = readQuarantineFile(path);
  const std::string name = path.filename().string();
  const fs::path folder = path.parent_path();
  if (name.starts_with(kRetirementPrefix))
    return MissingJournalRecovery::isUnassociatedMarker(bytes, name, folder);
  if (name.starts_with(kDiscardPrefix))
    return MissingJournalRecovery::isForeignDiscardMarker(bytes, name, folder);
  if (name.starts_with(kAbortedPrefix))
    return JournalVariantRecovery::isUnassociatedAbortedMarker(bytes, name, folder);
  return JournalVariantRecovery::isUnassociatedConfirmationMarker(bytes, name, folder);
}

// ---- planning

JournalQuarantine::Selection JournalQuarantine::planVariant(const fs::path& root,
                                                            const std::vector<std::string>& names) {
  Selection selection;
  selection.root = standardizedFolder(root);
  const fs::path journal = selection.root / "Journal";
  requireFolder(selection.root);
  requireFolder(journal);
  const std::set<std::string> unique(names.begin(), names.end());
  if (names.empty() || unique.size() != names.size()) failQuarantine(Kind::invalidPath);
  for (const auto& name : names) {
    if (!isJournalFileName(name)) failQuarantine(Kind::invalidPath);
    selection.entries.push_back({name, quarantineIdentity(journal / name), {}, {}});
  }
  return selection;
}

namespace {

Q::Selection planDamagedMarker(const fs::path& root, const std::string& name) {
  Q::Selection selection;
  selection.root = root;
  const fs::path journal = root / "Journal";
  requireFolder(root);
  requireFolder(journal);
  if (!Q::isMarkerName(name)) failQuarantine(Kind::invalidPath);
  const fs::path path = journal / name;
  const Q::Identity first = quarantineIdentity(path);
  if (!Q::isDamagedMarker(path)) failQuarantine(Kind::invalidPath);
  if (quarantineIdentity(path) != first) failQuarantine(Kind::changed);
  selection.entries.push_back({name, first, true, std::nullopt});
  return selection;
}

// Every journal file of the notes whose identifier digest the aborted marker carries, then the
// marker itself.
Q::Selection extendToAbortedGroup(Q::Selection selection, const std::string& name) {
  const std::string group =
      name.substr(kAbortedPrefix.size(), name.size() - kAbortedPrefix.size() - 5);
  const fs::path journal = selection.root / "Journal";
  std::vector<std::string> names = listFolderNames(journal);
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  std::set<std::string> notes;
  for (const auto& candidate : names) {
    if (!Q::isJournalFileName(candidate)) continue;
    std::size_t at = candidate.find(".jsonl");
    if (at == std::string::npos) at = candidate.find(".base");
    const std::string noteId = candidate.substr(0, at);
    if (sha256Hex(noteId) != group) continue;
    notes.insert(noteId);
    files.push_back(candidate);
  }
  const auto live = NoteSessionRegistry::liveNoteIDs(journal);
  for (const auto& noteId : notes)
    if (live.contains(noteId)) failQuarantine(Kind::changed);
  std::vector<Q::Entry> entries;
  for (const auto& file : files)
    entries.push_back({file, quarantineIdentity(journal / file), {}, {}});
  entries.insert(entries.end(), selection.entries.begin(), selection.entries.end());
  selection.entries = std::move(entries);
  selection.abortedNoteIDs = std::move(notes);
  return selection;
}

// Whether a variant source is damaged: it does not decode as a version 1 base. A sealed source
// needs the key to tell.
bool isDamagedSource(const std::string& bytes) {
  if (bytes.starts_with(JournalSealing::kBaseMagic))
    throw JournalProtectionError(JournalProtectionError::Kind::keyRequired);
  try {
    return JournalBase::decode(bytes).v != 1;
  } catch (...) {
    return true;
  }
}

Q::Selection planConfirmedGroup(const NoteStore& store, const fs::path& root,
                                const std::string& name) {
  const fs::path journal = root / "Journal";
  requireFolder(journal);
  if (!name.starts_with(kConfirmPrefix) || !Q::isMarkerName(name))
    failQuarantine(Kind::invalidPath);
  const fs::path markerPath = journal / name;
  const Q::Identity markerIdentity = quarantineIdentity(markerPath);
  const std::string bytes = readQuarantineFile(markerPath);
  const auto verified = store.db().read([&](Connection& c) {
    return JournalVariantRecovery::verifyMarker(bytes, name, journal, c, false);
  });
  if (quarantineIdentity(markerPath) != markerIdentity) failQuarantine(Kind::changed);
  const auto& sources = verified.remainingFiles;
  if (sources.size() <= 4) {
    bool damaged = false;
    for (const auto& source : sources)
      damaged = isDamagedSource(readQuarantineFile(journal / source)) || damaged;
    if (!damaged) failQuarantine(Kind::invalidPath);
  }
  Q::Selection selection;
  selection.root = root;
  for (const auto& source : sources)
    selection.entries.push_back({source, quarantineIdentity(journal / source), {}, {}});
  if (verified.abortedMarkerName)
    selection.entries.push_back({*verified.abortedMarkerName,
                                 quarantineIdentity(journal / *verified.abortedMarkerName),
                                 std::nullopt, true});
  selection.entries.push_back({name, markerIdentity, std::nullopt, true});
  selection.variantFence = NoteSessionRegistry::fence(journal, {verified.noteId});
  selection.variant = Q::VariantBinding{verified.noteId, name, verified.sourceMustExist, sources,
                                        verified.abortedMarkerName};
  return selection;
}

}  // namespace

JournalQuarantine::Selection JournalQuarantine::makeSelection(const NoteStore& store,
                                                              const std::string& markerName) {
  const fs::path root = standardizedFolder(store.paths().root);
  if (markerName.starts_with(kConfirmPrefix)) {
    try {
      return planConfirmedGroup(store, root, markerName);
    } catch (...) {
      // A group that cannot be planned may still go as a damaged marker alone.
    }
  }
  Selection selection = planDamagedMarker(root, markerName);
  if (markerName.starts_with(kAbortedPrefix))
    return extendToAbortedGroup(std::move(selection), markerName);
  return selection;
}

std::string JournalQuarantine::moveNotice(std::string notice, bool keyUnavailable) {
  if (keyUnavailable)
    notice +=
        " These files stay encrypted. If the notes key arrives later, Kivo Notes cannot recover "
        "them automatically. If another device still has your notes password, keep waiting.";
  return notice;
}

}  // namespace kivo
