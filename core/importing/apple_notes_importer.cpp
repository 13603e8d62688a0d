#include "importing/apple_notes_importer.h"

#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "crypto/digest.h"
#include "db/store_error.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/log.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/import_failure_text.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"
#include "store/import_records.h"
#include "store/note_store.h"
#include "store/settings.h"

namespace kivo {
namespace {

// The digest of texts joined with NUL, as 64 lower-case hexadecimal digits.
std::string digest(const std::vector<std::string_view>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\0';
    joined += texts[i];
  }
  return sha256Hex(joined);
}

// Seconds since 1970 as the shortest decimal that reads back as the same double, with at least
// one digit after the point.
std::string secondsText(Timestamp date) {
  const double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string_view folderPart(std::string_view hash) { return hash.substr(0, hash.find(';')); }

std::string errorText(const std::exception& error) {
  if (const auto* notes = dynamic_cast<const AppleNotesError*>(&error)) return notes->message();
  if (const auto* own = dynamic_cast<const AppleNotesImporter::ImportError*>(&error))
    return own->message();
  return importErrorDescription(error);
}

bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool isSpaceNotBreak(char32_t c) { return isWhitespaceScalar(c) && !isLineBreak(c); }

constexpr std::string_view kStopped =
    "not read: Notes stopped answering (three notes in a row timed out)";

}  // namespace

struct AppleNotesImporter::Planned {
  AppleNotesRecord note;
  std::optional<std::string> tag;
  std::string hash;
  bool skip = false;
  bool deleted = false;
  std::string pathText;
};

struct AppleNotesImporter::TagContext {
  const AppleNotesListing& listing;
  std::map<std::string, std::string> accountNames;
  std::set<std::string> defaultFolderIDs;
  bool accountLevelTags = false;

  bool isDefaultFolder(const AppleNotesFolder& folder) const {
    if (defaultFolderIDs.contains(folder.id)) return true;
    for (const AppleNotesAccount& account : listing.accounts) {
      if (account.id != folder.accountID) continue;
      if (account.defaultFolderID) return false;
      break;
    }
    return isDefaultFolderName(detail::lowercased(folder.name));
  }

  // The names of the note's tag, from its folder path.
  std::vector<std::string> tagPath(const AppleNotesRecord& note,
                                   const std::vector<AppleNotesFolder>& folders) const {
    const bool onlyDefault = folders.size() == 1 && isDefaultFolder(folders.front());
    const std::vector<AppleNotesFolder> chain =
        onlyDefault ? std::vector<AppleNotesFolder>{} : folders;
    std::vector<std::string> names;
    if (accountLevelTags) {
      if (auto found = accountNames.find(note.accountID); found != accountNames.end())
        names.push_back(found->second);
    }
    for (const AppleNotesFolder& folder : chain) names.push_back(folder.name);
    return names;
  }
};

struct AppleNotesImporter::Run {
  explicit Run(const std::function<bool()>& cancel) : isCancelled(cancel) {}

  const std::function<bool()>& isCancelled;
  AppleNotesImportReport report;
  std::vector<std::string> fetchList;
  std::unordered_map<std::string, std::size_t> fetchPosition;
  std::unordered_map<std::string, AppleNotesBody> fetchedBodies;
  std::unordered_map<std::string, std::string> failures;
  std::size_t cursor = 0;
  bool oneByOne = false;
  int timeouts = 0;
  bool stopped = false;

  bool cancelled() const { return isCancelled && isCancelled(); }
};

SourceMetadata AppleNotesImporter::sourceMetadata() { return {}; }

bool AppleNotesImporter::isDefaultFolderName(std::string_view lowerCasedName) {
  return lowerCasedName == "notes" || lowerCasedName == "notizen";
}

HTMLToMarkdown::Result AppleNotesImporter::convertBody(std::string_view html) {
  return HTMLToMarkdown::convert(html, std::nullopt, std::nullopt, true, false);
}

AppleNotesImporter::AppleNotesImporter(NoteStore& store, AppPaths paths, AppleNotesClient& client,
                                       std::int64_t batch, std::function<Timestamp()> now,
                                       Convert convert)
    : batchSize(batch < 2 ? 1 : batch),
      store_(store),
      paths_(std::move(paths)),
      client_(client),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      convert_(std::move(convert)) {}

std::string AppleNotesImporter::listingHash(const AppleNotesRecord& note,
                                            const AppleNotesListing& listing) {
  return listingHash(note, listing.folderPath(note.folderID));
}

std::string AppleNotesImporter::listingHash(const AppleNotesRecord& note,
                                            const std::vector<AppleNotesFolder>& path) {
  std::vector<std::string_view> folder{"folder", note.accountID};
  for (const AppleNotesFolder& each : path) folder.push_back(each.name);
  const std::string created = secondsText(note.created);
  const std::string modified = secondsText(note.modified);
  return "f:" + digest(folder) + ";m:" + digest({"stamp", note.name, created, modified});
}

std::string AppleNotesImporter::bodyHash(const AppleNotesRecord& note, std::string_view html) {
  return digest({"body", note.name, html});
}

std::string AppleNotesImporter::composedText(std::string_view markdown, std::string_view name) {
  // The name's lines joined by one space.
  std::string title;
  std::string piece;
  const std::u32string scalars = decodeScalars(name);
  auto flush = [&] {
    if (piece.empty()) return;
    if (!title.empty()) title += ' ';
    title += piece;
    piece.clear();
  };
  for (const char32_t c : scalars) {
    if (isLineBreak(c)) {
      flush();
    } else {
      appendUtf8(piece, c);
    }
  }
  flush();
  title = std::string(trimmed(title, isSpaceNotBreak));
  if (title.empty()) return std::string(markdown);
  if (!NoteParser::metadata(markdown).title.empty()) return std::string(markdown);
  const std::string heading = "# " + escapedHashes(HTMLToMarkdown::escape(title));
  return markdown.empty() ? heading : heading + "\n" + std::string(markdown);
}

std::string AppleNotesImporter::displayName(const AppleNotesRecord& note) {
  const std::string name(trimmed(note.name, isWhitespaceScalar));
  if (name.empty()) return note.id;
  return "“" + characterPrefix(name, 80) + "”";
}

void AppleNotesImporter::fetchBatch(std::vector<std::string> batch, Run& run) const {
  if (run.stopped) {
    for (const std::string& id : batch) run.failures[id] = std::string(kStopped);
    return;
  }
  if (run.cancelled()) return;
  if (run.oneByOne && batch.size() >= 2) {
    fetchBatch({batch.front()}, run);
    fetchBatch(std::vector<std::string>(batch.begin() + 1, batch.end()), run);
    return;
  }
  try {
    AppleNotesBodies fetched = client_.bodies(batch, run.isCancelled);
    for (auto& [id, body] : fetched.bodies) run.fetchedBodies.insert_or_assign(id, body);
    for (auto& [id, error] : fetched.errors) run.failures.insert_or_assign(id, error);
    run.timeouts = 0;
    run.oneByOne = false;
  } catch (const AppleNotesError& error) {
    using K = AppleNotesError::Kind;
    if (error.kind() == K::cancelled) return;
    if (error.kind() == K::timedOut && batch.size() == 1) {
      run.failures[batch.front()] = error.message();
      if (run.oneByOne) {
        run.stopped = true;
      } else if (++run.timeouts >= 2) {
        run.oneByOne = true;
      }
      return;
    }
    if (error.kind() != K::notAuthorized && error.kind() != K::notesUnavailable &&
        batch.size() >= 2) {
      for (const std::string& id : batch) fetchBatch({id}, run);
      return;
    }
    for (const std::string& id : batch) run.failures[id] = error.message();
  } catch (const std::exception& error) {
    for (const std::string& id : batch) run.failures[id] = errorText(error);
  }
}

AppleNotesBody AppleNotesImporter::body(const std::string& id, Run& run) const {
  if (!run.fetchedBodies.contains(id) && !run.failures.contains(id)) {
    const auto found = run.fetchPosition.find(id);
    if (found != run.fetchPosition.end() && found->second >= run.cursor) {
      const std::size_t start = found->second;
      const std::size_t end =
          std::min(run.fetchList.size(), start + static_cast<std::size_t>(batchSize));
      run.cursor = end;
      fetchBatch(
          std::vector<std::string>(run.fetchList.begin() + static_cast<std::ptrdiff_t>(start),
                                   run.fetchList.begin() + static_cast<std::ptrdiff_t>(end)),
          run);
    }
  }
  if (auto found = run.fetchedBodies.find(id); found != run.fetchedBodies.end()) {
    AppleNotesBody fetched = std::move(found->second);
    run.fetchedBodies.erase(found);
    return fetched;
  }
  if (auto found = run.failures.find(id); found != run.failures.end())
    throw ImportError(found->second);
  throw ImportError("Notes returned no body");
}

void AppleNotesImporter::importOne(const Planned& plan, const AppleNotesBody& fetched,
                                   const std::optional<ExternalRef>& reference,
                                   const std::string& pathText, Run& run) const {
  const AppleNotesRecord& note = plan.note;
  const std::string textHash = bodyHash(note, fetched.html);
  const ExternalRefWrite write{std::string(source), note.id,  note.modified,
                               plan.hash,           textHash, sourceMetadata()};
  AppleNotesImportReport& report = run.report;

  struct Converted {
    std::string text;
    std::vector<ImportedAttachment> images;
    std::vector<std::string> notes;
  };
  auto convert = [&] {
    HTMLToMarkdown::Result result = convert_(fetched.html);
    Converted converted;
    converted.text = composedText(result.markdown, note.name);
    if (plan.tag) {
      converted.text = converted.text.empty() ? *plan.tag : converted.text + "\n\n" + *plan.tag;
    }
    converted.notes = std::move(result.warnings);
    const std::int64_t missing =
        fetched.attachmentCount - static_cast<std::int64_t>(result.images.size());
    if (missing > 0) {
      converted.notes.push_back(std::to_string(missing) +
                                " attachment(s) not available through Notes scripting (only "
                                "embedded images are imported)");
    }
    converted.images = std::move(result.images);
    return converted;
  };
  auto record = [&](std::int64_t images, const std::vector<std::string>& notes) {
    report.imagesCopied += images;
    for (const std::string& line : notes)
      report.warnings.push_back(displayName(note) + ": " + line);
  };
  auto newDraft = [&](Converted& converted) {
    ImportedNoteDraft draft;
    draft.text = converted.text;
    draft.createdAt = note.created;
    draft.modifiedAt = note.modified;
    draft.attachments = std::move(converted.images);
    return draft;
  };
  auto create = [&] {
    Converted converted = convert();
    ImportedNoteDraft draft = newDraft(converted);
    ImportRecords::importNote(store_, draft, write);
    ++report.created;
    record(static_cast<std::int64_t>(draft.attachments.size()), converted.notes);
  };
  auto conflictCopy = [&] {
    Converted converted = convert();
    converted.text = conflictCopyText(converted.text, conflictDateStamp(now_(), currentTimeZone()),
                                      conflictLabel);
    ImportedNoteDraft draft = newDraft(converted);
    ImportRecords::importNote(store_, draft, write);
    ++report.conflicts;
    record(static_cast<std::int64_t>(draft.attachments.size()), converted.notes);
  };

  if (!reference || !reference->noteId) return create();
  const std::optional<Note> current = store_.note(*reference->noteId);
  if (!current) return create();
  const std::vector<std::string> pins = store_.pinnedTagPaths(current->id);

  const bool bodySame = reference->lastSeenTextHash == textHash;
  const bool folderSame =
      reference->lastSeenHash && folderPart(*reference->lastSeenHash) == folderPart(plan.hash);
  const bool textSame = reference->importedTextHash == ExternalRef::textHash(current->text);

  auto keptDraft = [&] {
    ImportedNoteDraft draft;
    draft.text = current->text;
    draft.createdAt = current->createdAt;
    draft.modifiedAt = current->modifiedAt;
    draft.location = current->location;
    draft.isPinnedGlobal = current->isPinnedGlobal;
    draft.tagPins = pins;
    draft.isReadOnly = current->isReadOnly;
    return draft;
  };
  auto refresh = [&] {
    ImportRecords::updateImportedNote(store_, current->id, keptDraft(), current->revision, write);
    ++report.unchanged;
    if (!folderSame) {
      report.warnings.push_back(
          displayName(note) + ": moved to " +
          (pathText.empty() ? std::string("no folder") : "“" + pathText + "”") +
          " in Notes; the folder tag was not changed because the note was edited in Kivo Notes");
    }
  };

  if (bodySame && folderSame) return refresh();
  if (textSame) {
    Converted converted = convert();
    ImportedNoteDraft draft = keptDraft();
    draft.text = converted.text;
    draft.createdAt = note.created;
    draft.modifiedAt = bodySame ? current->modifiedAt : note.modified;
    draft.attachments = std::move(converted.images);
    const auto images = static_cast<std::int64_t>(draft.attachments.size());
    try {
      ImportRecords::reimportNote(store_, current->id, draft, current->revision, write);
    } catch (const StoreError& error) {
      if (error.kind() != StoreError::Kind::revisionConflict) throw;
      if (bodySame) {
        ++report.unchanged;
        return;
      }
      return conflictCopy();
    }
    ++report.updated;
    record(images, converted.notes);
    return;
  }
  if (bodySame) return refresh();
  conflictCopy();
}

AppleNotesImportReport AppleNotesImporter::run(const Progress& progress,
                                               const std::function<bool()>& isCancelled) {
  paths_.createDirectories();
  const AppleNotesListing listing = client_.listing();
  const std::map<std::string, ExternalRef> references = store_.externalRefs(std::string(source));

  Run run(isCancelled);
  AppleNotesImportReport& report = run.report;
  report.total = static_cast<std::int64_t>(listing.notes.size());
  std::unordered_set<std::string> listed;
  for (const AppleNotesRecord& note : listing.notes) listed.insert(note.id);
  for (const auto& [id, reference] : references)
    if (reference.noteId && !listed.contains(id)) ++report.missingInNotes;

  // Folder paths, looked up once per folder: many notes share each.
  struct Place {
    std::vector<AppleNotesFolder> path;
    bool recentlyDeleted = false;
  };
  std::unordered_map<std::string, Place> places;
  auto placeOf = [&](const AppleNotesRecord& note) -> const Place& {
    const std::string key = note.folderID ? "f" + *note.folderID : std::string();
    auto [found, added] = places.try_emplace(key);
    if (added) {
      found->second.path = listing.folderPath(note.folderID);
      found->second.recentlyDeleted = AppleNotesListing::isRecentlyDeleted(found->second.path);
    }
    return found->second;
  };

  // Account-level tags: fixed by the first run that sees importable notes.
  const Settings settings(store_.db());
  const std::string decision = settings.value(accountLevelTagsKey);
  bool accountLevelTags = decision == "yes";
  if (decision != "yes" && decision != "no") {
    std::set<std::string> accounts;
    bool any = false;
    for (const AppleNotesRecord& note : listing.notes) {
      if (note.isPasswordProtected || placeOf(note).recentlyDeleted) continue;
      any = true;
      accounts.insert(note.accountID);
    }
    accountLevelTags = accounts.size() >= 2;
    if (any) settings.set(accountLevelTagsKey, std::string(accountLevelTags ? "yes" : "no"));
  }

  TagContext context{listing, {}, {}, accountLevelTags};
  for (const AppleNotesAccount& account : listing.accounts) {
    context.accountNames.emplace(account.id, account.name);
    if (account.defaultFolderID) context.defaultFolderIDs.insert(*account.defaultFolderID);
  }

  // Planning: tags, hashes, and the notes whose bodies are needed.
  std::vector<Planned> plans;
  plans.reserve(listing.notes.size());
  std::set<std::string> warnedFolders;
  // What a folder path gives its notes, worked out once per folder and account.
  struct FolderTag {
    std::string pathText;
    std::optional<std::string> tag;
    std::optional<std::string> warning;
  };
  std::map<std::pair<std::optional<std::string>, std::string>, FolderTag> folderTags;
  for (const AppleNotesRecord& note : listing.notes) {
    Planned plan;
    plan.note = note;
    const Place& place = placeOf(note);
    plan.hash = listingHash(note, place.path);
    if (!note.isPasswordProtected) {
      plan.deleted = place.recentlyDeleted;
      auto [entry, added] = folderTags.try_emplace({note.folderID, note.accountID});
      FolderTag& folder = entry->second;
      if (added) {
        const std::vector<std::string> path = context.tagPath(note, place.path);
        for (std::size_t i = 0; i < path.size(); ++i) {
          if (i) folder.pathText += " / ";
          folder.pathText += path[i];
        }
        const AcceptedFolderTag accepted = acceptedFolderTag(path);
        folder.tag = accepted.tag;
        if (accepted.refused) {
          folder.warning = "folder “" + folder.pathText + "”: “" + path[*accepted.refused] + "” " +
                           accepted.refusalText();
        }
      }
      plan.pathText = folder.pathText;
      plan.tag = folder.tag;
      if (folder.warning && !plan.deleted &&
          warnedFolders.insert(note.folderID.value_or("")).second)
        report.warnings.push_back(*folder.warning);
      plan.skip = plan.deleted;
    } else {
      plan.skip = true;
    }
    plans.push_back(std::move(plan));
  }
  for (const Planned& plan : plans) {
    if (plan.skip) continue;
    const auto found = references.find(plan.note.id);
    if (found == references.end() ||
        (found->second.noteId && found->second.lastSeenHash != plan.hash)) {
      run.fetchPosition.emplace(plan.note.id, run.fetchList.size());
      run.fetchList.push_back(plan.note.id);
    }
  }

  const auto count = static_cast<std::int64_t>(plans.size());
  if (progress) progress(0, count);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Planned& plan = plans[i];
    if (run.cancelled()) {
      report.wasCancelled = true;
      break;
    }
    const auto found = references.find(plan.note.id);
    const std::optional<ExternalRef> reference =
        found == references.end() ? std::nullopt : std::optional<ExternalRef>(found->second);
    if (plan.deleted) {
      ++report.recentlyDeleted;
    } else if (plan.note.isPasswordProtected) {
      ++report.passwordProtected;
      report.warnings.push_back(displayName(plan.note) + ": password-protected, skipped");
    } else if (reference && !reference->noteId) {
      ++report.deletedInKivoNotes;
    } else if (reference && reference->lastSeenHash == plan.hash) {
      ++report.unchanged;
    } else {
      try {
        const AppleNotesBody fetched = body(plan.note.id, run);
        importOne(plan, fetched, reference, plan.pathText, run);
      } catch (const StoreError& error) {
        if (error.kind() == StoreError::Kind::externalRefTombstoned) {
          ++report.deletedInKivoNotes;
        } else if (run.cancelled()) {
          report.wasCancelled = true;
          break;
        } else {
          report.errors.push_back(displayName(plan.note) + ": " + errorText(error));
        }
      } catch (const std::exception& error) {
        if (run.cancelled()) {
          report.wasCancelled = true;
          break;
        }
        report.errors.push_back(displayName(plan.note) + ": " + errorText(error));
      }
    }
    if (progress) progress(static_cast<std::int64_t>(i) + 1, count);
  }

  Log::of("import").info(
      "import from Apple Notes: total " + std::to_string(report.total) + ", created " +
      std::to_string(report.created) + ", updated " + std::to_string(report.updated) +
      ", unchanged " + std::to_string(report.unchanged) + ", conflicts " +
      std::to_string(report.conflicts) + ", locked " + std::to_string(report.passwordProtected) +
      ", errors " + std::to_string(report.errors.size()));
  return report;
}

}  // namespace kivo
