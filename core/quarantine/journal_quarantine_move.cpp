#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/journal_quarantine_support.h"
#include "recovery/journal_variant_recovery.h"
#include "store/note_store.h"

namespace fs = std::filesystem;

namespace kivo {

namespace {

using namespace detail;
using Q = JournalQuarantine;
using Kind = Q::Failure::Kind;

std::mutex hookMutex;
Q::StepHook stepHook;

void runStepHook(std::string_view step, const fs::path& path) {
  Q::StepHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = stepHook;
  }
  if (hook) hook(step, path);
}

// mkdir with owner-only access; an existing entry of that name is accepted here and judged by
// the folder check that follows.
void makeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) failQuarantine(Kind::io);
  requireFolder(path);
}

// The file's identity must still be the entry's; a damaged marker must still be damaged.
void checkEntryAt(const fs::path& path, const Q::Entry& entry) {
  if (quarantineIdentity(path) != entry.identity) failQuarantine(Kind::changed);
  if (entry.isDamagedMarker()) {
    if (!Q::isDamagedMarker(path)) failQuarantine(Kind::changed);
    if (quarantineIdentity(path) != entry.identity) failQuarantine(Kind::changed);
  }
}

Q::Confirmation confirmSelection(const Q::Selection& selection) {
  const fs::path& root = selection.root;
  const fs::path journal = root / "Journal";
  requireFolder(root);
  requireFolder(journal);
  for (const auto& entry : selection.entries) checkEntryAt(journal / entry.name, entry);

  const fs::path recovery = root / "Recovery";
  const fs::path quarantine = recovery / "Quarantine";
  makeFolder(recovery);
  syncQuarantineFolder(root);
  makeFolder(quarantine);
  syncQuarantineFolder(recovery);
  const fs::path folder = quarantine / Q::stampName(std::chrono::system_clock::now());
  makeFolder(folder);

  const Q::Receipt receipt{1, selection.entries, selection.variant};
  const fs::path receiptPath = folder / Q::kReceiptName;
  writeFileDurably(receiptPath, receipt.encode(), 0600);
  syncQuarantineFolder(folder);
  syncQuarantineFolder(quarantine);
  runStepHook("receipt", receiptPath);
  return {root, folder, std::nullopt};
}

// Where an entry of a variant move is: in "Journal", or (only while moving) in the quarantine
// folder; never both.
fs::path locateEntry(const Q::Entry& entry, const fs::path& journal,
                     const std::optional<fs::path>& quarantine) {
  const fs::path source = journal / entry.name;
  switch (examineEntry(source)) {
    case EntryKind::regular:
      if (quarantineIdentity(source) != entry.identity) failQuarantine(Kind::changed);
      if (quarantine) {
        const EntryKind there = examineEntry(*quarantine / entry.name);
        if (there == EntryKind::regular) failQuarantine(Kind::changed);
        if (there == EntryKind::other) failQuarantine(Kind::invalidPath);
      }
      return source;
    case EntryKind::other:
      failQuarantine(Kind::invalidPath);
    case EntryKind::missing:
      break;
  }
  if (!quarantine) failQuarantine(Kind::changed);
  const fs::path target = *quarantine / entry.name;
  switch (examineEntry(target)) {
    case EntryKind::regular:
      if (quarantineIdentity(target) != entry.identity) failQuarantine(Kind::changed);
      return target;
    case EntryKind::other:
      failQuarantine(Kind::invalidPath);
    case EntryKind::missing:
      break;
  }
  failQuarantine(Kind::changed);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The variant group still is what the binding and entries describe, checked against the stored
// recovery state inside the caller's transaction.
void verifyGroup(const Q::VariantBinding& binding, const std::vector<Q::Entry>& entries,
                 const fs::path& root, Connection& c, const std::optional<fs::path>& quarantine) {
  const std::set<std::string> unique(binding.sources.begin(), binding.sources.end());
  const bool hasMarkerEntry =
      std::any_of(entries.begin(), entries.end(), [&](const Q::Entry& entry) {
        return entry.name == binding.markerName && entry.isBoundMarker();
      });
  if (!binding.markerName.starts_with(".variant-confirm-") ||
      !Q::isMarkerName(binding.markerName) || binding.sources.empty() ||
      unique.size() != binding.sources.size() || entries.empty() || !hasMarkerEntry)
    failQuarantine(Kind::invalidPath);
  std::vector<std::string> expected = binding.sources;
  if (binding.aborted) expected.push_back(*binding.aborted);
  expected.push_back(binding.markerName);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  if (names != expected) failQuarantine(Kind::changed);

  const fs::path journal = root / "Journal";
  std::vector<fs::path> places;
  for (const auto& entry : entries) places.push_back(locateEntry(entry, journal, quarantine));

  const std::string markerBytes = readQuarantineFile(places.back());
  const auto verified = JournalVariantRecovery::verifyMarker(markerBytes, binding.markerName,
                                                             journal, c, quarantine.has_value());
  bool agrees = verified.noteId == binding.sourceID &&
                verified.sourceMustExist == binding.movedAside &&
                verified.abortedMarkerName == binding.aborted;
  for (const auto& name : verified.remainingFiles)
    agrees = agrees && contains(binding.sources, name);
  for (const auto& name : binding.sources) agrees = agrees && contains(verified.sourceNames, name);
  if (!agrees) failQuarantine(Kind::changed);
  if (binding.aborted) {
    const std::size_t at = binding.sources.size();
    if (!entries[at].isBoundMarker()) failQuarantine(Kind::changed);
    if (!verified.abortedBytes || readQuarantineFile(places[at]) != *verified.abortedBytes)
      failQuarantine(Kind::changed);
  }
}

Q::Receipt readReceipt(const fs::path& folder) {
  return Q::Receipt::decode(readQuarantineFile(folder / Q::kReceiptName));
}

// Moves every entry of the receipt that is still in "Journal", passing over those an earlier,
// interrupted run moved, then writes the completion marker.
void moveEntries(const Q::Confirmation& confirmation, bool expectVariant,
                 const Q::Observer& observer) {
  const Q::Confirmation opened = Q::openConfirmation(confirmation.root, confirmation.directory);
  const fs::path& folder = opened.directory;
  const fs::path journal = opened.root / "Journal";
  const Q::Receipt receipt = readReceipt(folder);
  receipt.validate(expectVariant);

  const fs::path completed = folder / Q::kCompletedName;
  switch (examineEntry(completed)) {
    case EntryKind::regular:
      if (readQuarantineFile(completed) != Q::kCompletedBytes) failQuarantine(Kind::changed);
      return;
    case EntryKind::other:
      failQuarantine(Kind::invalidPath);
    case EntryKind::missing:
      break;
  }

  for (std::size_t position = 0; position < receipt.entries.size(); ++position) {
    const Q::Entry& entry = receipt.entries[position];
    const fs::path source = journal / entry.name;
    const fs::path target = folder / entry.name;
    const EntryKind atSource = examineEntry(source);
    const EntryKind atTarget = examineEntry(target);
    if (atSource == EntryKind::other || atTarget == EntryKind::other)
      failQuarantine(Kind::invalidPath);
    if ((atSource == EntryKind::regular) == (atTarget == EntryKind::regular))
      failQuarantine(Kind::changed);
    if (atTarget == EntryKind::regular) {
      if (quarantineIdentity(target) != entry.identity) failQuarantine(Kind::changed);
      continue;
    }
    checkEntryAt(source, entry);
    try {
      if (!renameExclusive(source, target)) failQuarantine(Kind::io);
    } catch (const FileError&) {
      failQuarantine(Kind::io);
    }
    syncQuarantineFolder(journal);
    syncQuarantineFolder(folder);
    runStepHook("moved", target);
    if (observer) observer(position);
  }
  writeFileDurably(completed, Q::kCompletedBytes, 0600);
  syncQuarantineFolder(folder);
}

}  // namespace

void JournalQuarantine::setStepHook(StepHook hook) {
  std::lock_guard lock(hookMutex);
  stepHook = std::move(hook);
}

std::string JournalQuarantine::stampName(Timestamp now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  std::string name(text, length);
  std::string unique = newUUIDText().substr(0, 8);
  for (char& c : unique) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + "-" + unique;
}

bool JournalQuarantine::isQuarantineFolderName(std::string_view name) noexcept {
  if (isUUIDText(name)) return true;
  if (name.size() != 25) return false;
  auto digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  if (!digits(0, 8) || name[8] != 'T' || !digits(9, 15) || name[15] != 'Z' || name[16] != '-')
    return false;
  return std::all_of(name.begin() + 17, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

JournalQuarantine::Confirmation JournalQuarantine::confirm(const Selection& selection) {
  if (selection.variant) failQuarantine(Kind::invalidPath);
  return confirmSelection(selection);
}

JournalQuarantine::Confirmation JournalQuarantine::confirmVariant(const Selection& selection,
                                                                  const NoteStore& store) {
  if (!selection.variant || !selection.variantFence ||
      selection.root != standardizedFolder(store.paths().root))
    failQuarantine(Kind::invalidPath);
  const fs::path journal = selection.root / "Journal";
  return store.db().write([&](Connection& c) {
    verifyGroup(*selection.variant, selection.entries, selection.root, c, std::nullopt);
    if (NoteSessionRegistry::fence(journal, {selection.variant->sourceID}) !=
        *selection.variantFence)
      failQuarantine(Kind::changed);
    Confirmation confirmation = confirmSelection(selection);
    confirmation.variantFence = selection.variantFence;
    return confirmation;
  });
}

void JournalQuarantine::complete(const Confirmation& confirmation) {
  moveEntries(confirmation, false, {});
}

void JournalQuarantine::completeVariant(const Confirmation& confirmation, const NoteStore& store,
                                        bool resuming, const Observer& observer) {
  const Confirmation opened = openConfirmation(confirmation.root, confirmation.directory);
  if (opened.root != standardizedFolder(store.paths().root)) failQuarantine(Kind::invalidPath);
  const fs::path receiptPath = opened.directory / kReceiptName;
  const Identity identity = quarantineIdentity(receiptPath);
  const std::string bytes = readQuarantineFile(receiptPath);
  const Receipt receipt = Receipt::decode(bytes);
  receipt.validate(true);
  if (!receipt.variant) failQuarantine(Kind::invalidPath);
  const fs::path journal = opened.root / "Journal";
  store.db().write([&](Connection& c) {
    if (quarantineIdentity(receiptPath) != identity) failQuarantine(Kind::changed);
    if (readQuarantineFile(receiptPath) != bytes) failQuarantine(Kind::changed);
    receipt.validate(true);
    verifyGroup(*receipt.variant, receipt.entries, opened.root, c, opened.directory);
    const std::string& sourceID = receipt.variant->sourceID;
    if (resuming) {
      if (NoteSessionRegistry::liveNoteIDs(journal).contains(sourceID))
        failQuarantine(Kind::changed);
    } else {
      if (!confirmation.variantFence) failQuarantine(Kind::changed);
      NoteSessionRegistry::invalidateIfCurrent(journal, {sourceID}, *confirmation.variantFence);
    }
    moveEntries(opened, true, observer);
  });
}

fs::path JournalQuarantine::moveToQuarantine(const Selection& selection, const NoteStore& store) {
  if (selection.variant) {
    const Confirmation confirmation = confirmVariant(selection, store);
    completeVariant(confirmation, store, false);
    return confirmation.directory;
  }
  const auto live = NoteSessionRegistry::liveNoteIDs(selection.root / "Journal");
  for (const auto& noteId : selection.abortedNoteIDs)
    if (live.contains(noteId)) failQuarantine(Kind::changed);
  const Confirmation confirmation = confirm(selection);
  complete(confirmation);
  return confirmation.directory;
}

JournalQuarantine::Confirmation JournalQuarantine::openConfirmation(const fs::path& root,
                                                                    const fs::path& directory) {
  const fs::path library = standardizedFolder(root);
  const fs::path folder = standardizedFolder(directory);
  const fs::path quarantine = library / "Recovery" / "Quarantine";
  if (folder.parent_path() != quarantine || !isQuarantineFolderName(folder.filename().string()))
    failQuarantine(Kind::invalidPath);
  for (const fs::path& path :
       {library, library / "Journal", library / "Recovery", quarantine, folder})
    requireFolder(path);
  return {library, folder, std::nullopt};
}

void JournalQuarantine::resumeConfirmation(const Confirmation& confirmation,
                                           const NoteStore& store) {
  if (readReceipt(standardizedFolder(confirmation.directory)).variant)
    completeVariant(confirmation, store, true);
  else
    complete(confirmation);
}

}  // namespace kivo
