#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "db/note_indexer.h"
#include "journal/edit_journal.h"
#include "journal/journal_error.h"
#include "journal/journal_recovery_files.h"
#include "privacy/locked_note_access.h"
#include "recovery/journal_variant_recovery.h"
#include "recovery/variant_recovery_support.h"
#include "store/note_rows.h"
#include "store/recovered_editor_text.h"

namespace fs = std::filesystem;

namespace kivo {

using namespace detail;
using Kind = JournalVariantRecovery::Failure::Kind;

namespace {

using Pair = JournalVariantRecovery::Pair;
using Source = JournalVariantRecovery::Source;
using State = JournalVariantRecovery::State;
using FileTable = std::map<std::string, std::string>;

constexpr std::string_view kSealedBase = "MJB1:";
constexpr std::string_view kSealedEntry = "MJE1:";
constexpr std::size_t kMaxPairs = 4;

// Everything the run hands to the write.
struct Gathered {
  std::string noteId;
  bool aborted = false;
  bool unreplayedOnly = false;
  std::optional<std::string> abortedBytes;
  fs::path folder;
  std::vector<std::string> sourceNames;
  FileTable files;
  std::string stateKey;
  const std::optional<JournalVariantRecovery::Confirmation>* confirmation = nullptr;
  std::vector<std::string> bases;
  std::vector<Pair> pairs;
  const LockedNoteAccess* access = nullptr;
};

void addPair(std::vector<Pair>& pairs, Pair pair) {
  if (pairs.size() >= kMaxPairs) failVariant(Kind::tooMany);
  pairs.push_back(std::move(pair));
}

// Opening sealed data: the journal layer's errors and decoding errors mean the data cannot be
// told apart without doubt; our own failures and everything else pass through.
template <class F>
auto openingSealed(F&& body) {
  try {
    return body();
  } catch (const JournalVariantRecovery::Failure&) {
    throw;
  } catch (const JournalProtectionError&) {
    failVariant(Kind::sealedAmbiguous);
  } catch (const JournalError&) {
    failVariant(Kind::sealedAmbiguous);
  } catch (const JournalCodingError&) {
    failVariant(Kind::sealedAmbiguous);
  } catch (const nlohmann::json::exception&) {
    failVariant(Kind::sealedAmbiguous);
  }
}

const LockedNoteAccess& requireAccess(const LockedNoteAccess* access, const fs::path& folder) {
  if (!access) failVariant(Kind::requiresKey);
  access->validateJournalDirectory(folder);
  return *access;
}

std::string sealedBaseText(const LockedNoteAccess& access, const fs::path& folder,
                           const std::string& noteId, const std::string& base) {
  const std::string suffix = base.substr(noteId.size() + std::string_view(".base").size());
  return openingSealed([&] {
    auto journal = EditJournal::openExisting(folder, noteId, suffix, access.requireKey(), true);
    auto loaded = journal->loadBase();
    if (!loaded) failVariant(Kind::noPairs);
    return loaded->baseText;
  });
}

bool startsWith(const FileTable& files, const std::string& name, std::string_view prefix) {
  return files.at(name).starts_with(prefix);
}

// Bases without a journal: only in aborted or unreplayed mode or when resuming a marker.
void loneBases(Gathered& g, const std::vector<std::string>& journals) {
  const bool resuming = g.confirmation->has_value();
  if (!journals.empty() || !(g.aborted || g.unreplayedOnly || resuming)) return;
  if (resuming && g.bases.size() > kMaxPairs) failVariant(Kind::tooMany);
  for (const auto& base : g.bases) {
    if (startsWith(g.files, base, kSealedBase)) {
      if (!resuming) continue;
      const auto& access = requireAccess(g.access, g.folder);
      addPair(g.pairs, {"", base, sealedBaseText(access, g.folder, g.noteId, base)});
      continue;
    }
    JournalBase decoded;
    try {
      decoded = JournalBase::decode(g.files.at(base));
    } catch (...) {
      continue;  // not a base this recovery can use; left where it is
    }
    if (decoded.v != 1) continue;
    addPair(g.pairs, {"", base, decoded.baseText});
  }
  if (resuming && g.pairs.size() != g.bases.size()) failVariant(Kind::noPairs);
  if (!g.pairs.empty()) return;
  auto sealed = std::find_if(g.bases.begin(), g.bases.end(), [&](const std::string& base) {
    return startsWith(g.files, base, kSealedBase);
  });
  if (sealed == g.bases.end()) return;
  const auto& access = requireAccess(g.access, g.folder);
  if (g.bases.size() > 1) failVariant(Kind::sealedAmbiguous);
  addPair(g.pairs, {"", *sealed, sealedBaseText(access, g.folder, g.noteId, *sealed)});
}

// One sealed journal with its sealed base, replayed with the notes key.
void sealedPair(Gathered& g, const std::vector<std::string>& journals) {
  if (!g.pairs.empty()) return;
  const bool anySealed = std::any_of(g.files.begin(), g.files.end(), [](const auto& file) {
    return file.second.starts_with(kSealedBase) || file.second.starts_with(kSealedEntry);
  });
  if (!anySealed) return;
  const auto& access = requireAccess(g.access, g.folder);
  if (!(g.aborted || g.unreplayedOnly) || journals.size() != 1 || g.bases.size() != 1 ||
      !startsWith(g.files, journals[0], kSealedEntry) ||
      !startsWith(g.files, g.bases[0], kSealedBase))
    failVariant(Kind::sealedAmbiguous);
  const std::string journalSuffix =
      journals[0].substr(g.noteId.size() + std::string_view(".jsonl").size());
  const std::string baseSuffix =
      g.bases[0].substr(g.noteId.size() + std::string_view(".base").size());
  std::string text = openingSealed([&] {
    auto journal = EditJournal::openExisting(g.folder, g.noteId, journalSuffix, access.requireKey(),
                                             false, baseSuffix);
    auto loaded = journal->loadBase();
    if (!loaded) failVariant(Kind::noPairs);
    auto entries = journal->readEntries();
    if (entries.empty()) failVariant(Kind::noPairs);
    std::string replayed = loaded->baseText;
    for (const auto& entry : entries) replayed = entry.changeSet.apply(replayed);
    return replayed;
  });
  addPair(g.pairs, {journals[0], g.bases[0], std::move(text)});
}

std::string recoveredText(std::size_t index, std::size_t count, const std::string& text) {
  return "# Recovered edits, variant " + std::to_string(index + 1) + " of " +
         std::to_string(count) + "\n\nThe original file pairing is uncertain.\n\n" + text;
}

std::string identifierContext(const std::string& noteId, std::int64_t generation,
                              const Pair& pair) {
  std::string context = noteId;
  for (const std::string& part :
       {std::string("variant"), std::to_string(generation), pair.journal, pair.base}) {
    context.push_back('\0');
    context += part;
  }
  return context;
}

bool recoveredNoteUsable(const std::string& id, Connection& c) {
  auto note = Note::fetchOne(c, id);
  return note && !note->deletedAt;
}

// The checks of a confirmation marker handed over by the marker resume; returns nothing and
// fails with changed unless the stored state may carry on from it.
void checkConfirmation(const Gathered& g, const std::optional<SymmetricKey>& key,
                       const std::optional<Note>& source, const std::optional<State>& stored,
                       const std::optional<std::string>& storedBytes,
                       const std::vector<Source>& current, Connection& c) {
  const auto& [marker, bytes] = **g.confirmation;
  const State markerState = State::decode(marker.stateBytes);
  const bool noteMissing = JournalVariantRecovery::recoveredNoteMissing(c, marker);
  auto ensure = [](bool holds) {
    if (!holds) failVariant(Kind::changed);
  };
  ensure(marker.noteId == g.noteId);
  const bool revisionMatches =
      source && marker.sourceRevision && *marker.sourceRevision == source->revision;
  const bool unreplayedRule =
      revisionMatches && marker.abortedBytes && marker.abortedBytes->empty();
  const bool abortedRule = revisionMatches && marker.abortedBytes == g.abortedBytes;
  if (g.aborted && g.unreplayedOnly) {
    ensure(unreplayedRule || abortedRule);
  } else if (g.aborted) {
    ensure(abortedRule);
  } else if (g.unreplayedOnly) {
    ensure(unreplayedRule);
  } else {
    ensure(!marker.sourceRevision);
  }
  ensure(marker.stateKey == g.stateKey && markerState.ids == marker.ids &&
         markerState.sources == marker.sources);
  ensure(!g.sourceNames.empty() && g.sourceNames.size() == g.bases.size());
  ensure(JournalVariantRecovery::readBoundedFile(
             JournalVariantRecovery::confirmationMarkerURL(marker.noteId, g.folder)) == bytes);
  ensure(JournalVariantRecovery::sourcesContained(current, markerState.sources));
  ensure(marker.isProtected == key.has_value());
  ensure(stored.has_value());
  const bool sameGeneration = stored->generation == markerState.generation &&
                              storedBytes == marker.stateBytes && noteMissing;
  const bool nextGeneration = markerState.generation < std::numeric_limits<std::int64_t>::max() &&
                              stored->generation == markerState.generation + 1 &&
                              stored->sources == current;
  ensure(sameGeneration || nextGeneration);
}

JournalVariantRecovery::Result writeRecoveredNotes(const Gathered& g,
                                                   const std::optional<SymmetricKey>& key,
                                                   Connection& c) {
  const bool plain = !g.aborted && !g.unreplayedOnly;
  const std::optional<Note> source = Note::fetchOne(c, g.noteId);
  if (plain == source.has_value()) failVariant(Kind::changed);
  if (g.abortedBytes && !g.unreplayedOnly &&
      JournalVariantRecovery::readBoundedFile(
          JournalVariantRecovery::abortedMarkerURL(g.noteId, g.folder)) != *g.abortedBytes)
    failVariant(Kind::changed);
  if (!key && !RecoveredEditorText::canRecreateMissingNote(c)) failVariant(Kind::requiresKey);

  std::vector<Source> current;
  for (const auto& name : g.sourceNames) {
    const std::string& read = g.files.at(name);
    if (JournalVariantRecovery::readBoundedFile(g.folder / name) != read)
      failVariant(Kind::changed);
    current.push_back({name, variantSourceDigest(read, g.noteId, key)});
  }

  const std::optional<std::string> storedBytes = variantSettingValue(c, g.stateKey);
  std::optional<State> stored;
  if (storedBytes) stored = State::decode(*storedBytes);
  if (g.confirmation->has_value())
    checkConfirmation(g, key, source, stored, storedBytes, current, c);

  JournalVariantRecovery::Result result;
  std::string stateBytes;
  std::vector<std::string> ids;
  const bool reuse = stored && stored->sources == current && stored->ids.size() == g.pairs.size() &&
                     std::all_of(stored->ids.begin(), stored->ids.end(),
                                 [&](const std::string& id) { return recoveredNoteUsable(id, c); });
  if (reuse) {
    ids = stored->ids;
    stateBytes = *storedBytes;
    for (const auto& id : ids) result.notes.push_back(*Note::fetchOne(c, id));
  } else {
    std::int64_t generation = 0;
    if (stored) {
      if (stored->generation == std::numeric_limits<std::int64_t>::max())
        failVariant(Kind::changed);
      generation = stored->generation + 1;
    }
    for (std::size_t i = 0; i < g.pairs.size(); ++i) {
      const std::string text = recoveredText(i, g.pairs.size(), g.pairs[i].text);
      const std::string id = JournalRecoveryContext::recoveryNoteID(
          identifierContext(g.noteId, generation, g.pairs[i]), generation, text, key);
      if (Note::fetchOne(c, id)) failVariant(Kind::changed);
      if (key && g.access) {
        result.notes.push_back(LockedNoteAccess::createLockedNote(c, id, text, *key));
      } else {
        result.notes.push_back(
            NoteRows::insertNote(c, id, text, NoteIndexer::currentTime(), std::nullopt));
      }
      ids.push_back(id);
    }
    stateBytes = State{generation, current, ids}.encode();
    c.execute(
        "INSERT INTO setting(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        g.stateKey, stateBytes);
  }

  auto& retirement = result.retirement;
  retirement.noteId = g.noteId;
  retirement.directory = g.folder;
  retirement.stateKey = g.stateKey;
  retirement.stateBytes = std::move(stateBytes);
  retirement.sources = std::move(current);
  retirement.ids = std::move(ids);
  retirement.isProtected = key.has_value();
  if (!plain) retirement.sourceRevision = source->revision;
  retirement.abortedBytes = g.abortedBytes;
  return result;
}

}  // namespace

bool JournalVariantRecovery::isVariantFile(std::string_view name, std::string_view extension,
                                           std::string_view noteId, bool unreplayedOnly) {
  auto suffix = variantSuffix(name, noteId, extension);
  return suffix && JournalRecoveryFiles::isKnownSuffix(*suffix) &&
         !(unreplayedOnly && suffix->empty());
}

JournalVariantRecovery::Result JournalVariantRecovery::run(
    const std::string& noteId, const NoteStore& store, const LockedNoteAccess* access, bool aborted,
    bool unreplayedOnly, const std::optional<Confirmation>& confirmation) {
  if (!isPlainVariantId(noteId, true)) failVariant(Kind::unavailable);
  Gathered g;
  g.noteId = noteId;
  g.aborted = aborted;
  g.unreplayedOnly = unreplayedOnly;
  g.folder = variantJournalFolder(store);
  g.confirmation = &confirmation;
  g.access = access;
  if (aborted) {
    g.abortedBytes = readBoundedFile(abortedMarkerURL(noteId, g.folder));
  } else if (unreplayedOnly) {
    g.abortedBytes = std::string();
  }

  std::vector<std::string> candidates;
  if (confirmation) {
    for (const auto& source : confirmation->marker.sources)
      if (variantEntryExists(g.folder / source.name)) candidates.push_back(source.name);
  } else if (aborted) {
    candidates = abortedMarkerFiles(noteId, store);
  } else {
    for (const auto& entry : fs::directory_iterator(g.folder))
      candidates.push_back(entry.path().filename().string());
  }
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::string> journals;
  for (const auto& name : candidates) {
    if (isVariantFile(name, ".jsonl", noteId, unreplayedOnly)) journals.push_back(name);
    if (isVariantFile(name, ".base", noteId, unreplayedOnly)) g.bases.push_back(name);
  }
  for (const auto& name : journals) g.files[name] = readBoundedFile(g.folder / name);
  for (const auto& name : g.bases) g.files[name] = readBoundedFile(g.folder / name);

  // Sealed data is looked at before any replay, so a locked note's files never pair by chance.
  loneBases(g, journals);
  sealedPair(g, journals);
  for (const auto& journal : journals) {
    for (const auto& base : g.bases) {
      if (auto text = EditJournal::replayText(g.files.at(base), g.files.at(journal)))
        addPair(g.pairs, {journal, base, std::move(*text)});
    }
  }
  if (g.pairs.empty()) failVariant(Kind::noPairs);

  std::set<std::string> names;
  for (const auto& pair : g.pairs) {
    if (!pair.journal.empty()) names.insert(pair.journal);
    names.insert(pair.base);
  }
  g.sourceNames.assign(names.begin(), names.end());
  g.stateKey = stateKey(noteId);

  Result result;
  if (access) {
    keyedWrite(*access, g.folder, [&](Connection& c, const SymmetricKey& key) {
      result = writeRecoveredNotes(g, key, c);
    });
  } else {
    store.write([&](Connection& c) { result = writeRecoveredNotes(g, std::nullopt, c); });
  }
  return result;
}

JournalVariantRecovery::Result JournalVariantRecovery::recoverPlain(
    const std::string& noteId, const NoteStore& store, const LockedNoteAccess* access) {
  return run(noteId, store, access, false, false);
}

JournalVariantRecovery::Result JournalVariantRecovery::recoverUnreplayed(
    const std::string& noteId, const NoteStore& store, const LockedNoteAccess* access) {
  return run(noteId, store, access, false, true);
}

JournalVariantRecovery::Result JournalVariantRecovery::recoverAborted(
    const std::string& noteId, const NoteStore& store, const LockedNoteAccess* access) {
  return run(noteId, store, access, true, false);
}

}  // namespace kivo
