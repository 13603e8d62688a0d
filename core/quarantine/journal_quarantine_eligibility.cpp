#include "quarantine/journal_quarantine_eligibility.h"

#include <algorithm>
#include <set>

#include "foundation/change_set.h"
#include "journal/edit_journal.h"
#include "journal/journal_entry.h"
#include "journal/journal_recovery_files.h"
#include "journal/journal_sealing.h"
#include "privacy/locked_note_access.h"
#include "quarantine/journal_quarantine_support.h"
#include "recovery/variant_recovery_support.h"

namespace fs = std::filesystem;

namespace kivo {

namespace {

using Eligibility = JournalQuarantineEligibility;
using ReadKind = Eligibility::ReadError::Kind;
using Assessment = Eligibility::Assessment;

const char* messageOf(ReadKind kind) {
  switch (kind) {
    case ReadKind::invalidFileName:
      return "The journal file name is not valid.";
    case ReadKind::unknown:
      return "The note's journal files are not the expected ones.";
    case ReadKind::noSuchFile:
      return "A journal file is missing or is not a regular file.";
    case ReadKind::tooLarge:
      return "A journal file is too large to read.";
  }
  return "The journal files could not be read.";
}

void checkNoteId(std::string_view noteId) {
  if (!isSafeJournalNoteId(noteId)) throw Eligibility::ReadError(ReadKind::invalidFileName);
}

struct NoteFile {
  std::string name;
  std::string suffix;
  std::string bytes;
};

bool hasSealedLine(std::string_view journal) {
  const auto lines = detail::nonEmptyJournalLines(journal);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with(JournalSealing::kEntryMagic);
  });
}

bool allLinesSealed(std::string_view journal) {
  const auto lines = detail::nonEmptyJournalLines(journal);
  return std::all_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with(JournalSealing::kEntryMagic);
  });
}

bool isSealedBase(std::string_view base) { return base.starts_with(JournalSealing::kBaseMagic); }

// Whether a sealed base and journal open and replay under `key`. Unlike the journal reader this
// takes no torn tail and no blank line; any failure only means the pair does not open.
bool trialOpens(std::string_view base, std::string_view journal, const SymmetricKey& key,
                const std::string& noteId) noexcept {
  try {
    if (journal.empty() || journal.back() != '\n') return false;
    std::string_view rest = journal.substr(0, journal.size() - 1);
    const JournalBase decoded = JournalBase::decode(JournalSealing::open(
        key, base, JournalSealing::kBaseMagic, noteId, JournalSealing::kBaseTag));
    if (decoded.v != 1) return false;
    std::string text = decoded.baseText;
    const std::string baseDigest = JournalSealing::digest(base);
    std::string previous;
    for (std::int64_t index = 0;; ++index) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (piece.empty()) return false;
      const JournalEntry entry = JournalEntry::decode(
          JournalSealing::open(key, piece, JournalSealing::kEntryMagic, noteId,
                               JournalSealing::entryTag(baseDigest, index, previous)));
      if (entry.v != 1) return false;
      text = entry.changeSet.apply(text);
      previous = JournalSealing::digest(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return true;
  } catch (...) {
    return false;
  }
}

NoteFile readNoteFile(const fs::path& directory, const std::string& name, std::string suffix) {
  const auto read = JournalRecoveryFiles::readBounded(directory / name);
  switch (read.status) {
    case JournalRecoveryFiles::Bounded::missing:
      throw Eligibility::ReadError(ReadKind::noSuchFile);
    case JournalRecoveryFiles::Bounded::tooLarge:
      throw Eligibility::ReadError(ReadKind::tooLarge);
    case JournalRecoveryFiles::Bounded::ok:
      break;
  }
  return {name, std::move(suffix), read.bytes};
}

}  // namespace

JournalQuarantineEligibility::ReadError::ReadError(Kind kind)
    : Error(messageOf(kind)), kind_(kind) {}

std::optional<std::string> JournalQuarantineEligibility::fileSuffix(std::string_view name,
                                                                    std::string_view noteId,
                                                                    std::string_view extension) {
  if (!name.starts_with(noteId) || !name.substr(noteId.size()).starts_with(extension))
    return std::nullopt;
  const std::string_view suffix = name.substr(noteId.size() + extension.size());
  if (!JournalRecoveryFiles::isKnownSuffix(suffix)) return std::nullopt;
  return std::string(suffix);
}

Assessment JournalQuarantineEligibility::assess(const std::string& noteId,
                                                const fs::path& directory,
                                                const LockedNoteAccess* access) {
  checkNoteId(noteId);
  return assessEntries(noteId, directory, access, detail::listFolderNames(directory));
}

Assessment JournalQuarantineEligibility::assessFiles(const std::string& noteId,
                                                     const fs::path& directory,
                                                     const std::vector<std::string>& expected,
                                                     const LockedNoteAccess* access) {
  checkNoteId(noteId);
  const std::set<std::string> wanted(expected.begin(), expected.end());
  if (expected.empty() || wanted.size() != expected.size())
    throw ReadError(ReadKind::invalidFileName);
  auto isNoteFile = [&](std::string_view name) {
    return !hasPathCharacters(name) &&
           (fileSuffix(name, noteId, ".jsonl") || fileSuffix(name, noteId, ".base"));
  };
  for (const auto& name : expected)
    if (!isNoteFile(name)) throw ReadError(ReadKind::invalidFileName);
  std::set<std::string> found;
  for (auto& name : detail::listFolderNames(directory))
    if (isNoteFile(name)) found.insert(std::move(name));
  if (found != wanted) throw ReadError(ReadKind::unknown);
  return assessEntries(noteId, directory, access, expected);
}

Assessment JournalQuarantineEligibility::assessEntries(const std::string& noteId,
                                                       const fs::path& directory,
                                                       const LockedNoteAccess* access,
                                                       const std::vector<std::string>& entries) {
  checkNoteId(noteId);
  std::vector<std::pair<std::string, std::string>> journalNames, baseNames;
  for (const auto& name : entries) {
    if (auto suffix = fileSuffix(name, noteId, ".jsonl"))
      journalNames.emplace_back(name, *suffix);
    else if (auto baseSuffix = fileSuffix(name, noteId, ".base"))
      baseNames.emplace_back(name, *baseSuffix);
  }
  std::vector<std::string> list;
  for (const auto& [name, suffix] : journalNames) list.push_back(name);
  for (const auto& [name, suffix] : baseNames) list.push_back(name);
  std::sort(list.begin(), list.end());
  if (list.empty()) return Assessment::of(Assessment::Kind::none);

  // Every file is read (and can fail) before anything is decided.
  std::vector<NoteFile> journals, bases;
  for (const auto& name : list) {
    auto isJournal = std::find_if(journalNames.begin(), journalNames.end(),
                                  [&](const auto& entry) { return entry.first == name; });
    if (isJournal != journalNames.end()) {
      journals.push_back(readNoteFile(directory, name, isJournal->second));
    } else {
      auto base = std::find_if(baseNames.begin(), baseNames.end(),
                               [&](const auto& entry) { return entry.first == name; });
      bases.push_back(readNoteFile(directory, name, base->second));
    }
  }
  // Back into the order of the given entries, which the pairings follow.
  auto inEntryOrder = [](std::vector<NoteFile>& files,
                         const std::vector<std::pair<std::string, std::string>>& order) {
    std::vector<NoteFile> sorted;
    for (const auto& [name, suffix] : order)
      for (auto& file : files)
        if (file.name == name) sorted.push_back(file);
    files = std::move(sorted);
  };
  inEntryOrder(journals, journalNames);
  inEntryOrder(bases, baseNames);

  const bool onePair =
      journals.size() == 1 && bases.size() == 1 && journals[0].suffix == bases[0].suffix;
  const bool sealed = std::any_of(bases.begin(), bases.end(),
                                  [](const auto& f) { return isSealedBase(f.bytes); }) ||
                      std::any_of(journals.begin(), journals.end(),
                                  [](const auto& f) { return hasSealedLine(f.bytes); });
  if (sealed) {
    if (access == nullptr) return Assessment::of(Assessment::Kind::requiresKey);
    access->validateJournalDirectory(directory);
    const bool opened = access->withKey([&](const SymmetricKey& key) {
      for (const auto& base : bases)
        for (const auto& journal : journals)
          if (trialOpens(base.bytes, journal.bytes, key, noteId)) return true;
      return false;
    });
    if (opened && onePair) return Assessment::of(Assessment::Kind::requiresKey);
  }

  if (onePair) {
    const std::string& base = bases[0].bytes;
    const std::string& journal = journals[0].bytes;
    if (isSealedBase(base))
      return Assessment::eligible(allLinesSealed(journal) ? Reason::damaged : Reason::mixed, list);
    if (hasSealedLine(journal)) return Assessment::eligible(Reason::mixed, list);
    if (EditJournal::replayText(base, journal))
      return Assessment::of(Assessment::Kind::recoverablePlain);
    return Assessment::eligible(Reason::damaged, list);
  }
  if (journals.empty()) return Assessment::eligible(Reason::ambiguous, list);
  int replaying = 0;
  for (const auto& journal : journals) {
    for (const auto& base : bases) {
      if (EditJournal::replayText(base.bytes, journal.bytes)) ++replaying;
      if (replaying == 5) break;
    }
    if (replaying == 5) break;
  }
  if (replaying == 0 || replaying == 5) return Assessment::eligible(Reason::ambiguous, list);
  return Assessment::of(Assessment::Kind::recoverablePlain);
}

}  // namespace kivo
