/*
 * Turns picked paths into new notes in two stages: the paths are first classified into units, and
 * the units are then imported in order. Units may point into the temporary work folder, so it is
 * removed only after the second stage. One Run passes the batch, the report, the vault indexes and
 * the count of copied attachment bytes from unit to unit, which makes the attachment budget span
 * the whole run. Evernote and Notion exports go to their own importers, whose reports are merged
 * into the run's. A unit that fails with a standard exception leaves an error line, and the next
 * unit goes on.
 */
#include "importing/file_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "foundation/uuid_text.h"
#include "importing/evernote_importer.h"
#include "importing/import_batch.h"
#include "importing/notion_importer.h"
#include "importing/temporary_tree.h"
#include "parser/scalar_text.h"
#include "store/import_records.h"
#include "store/note_store.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The comparison is with lower-case text, so callers pass a lower-cased extension. An extension
// added here also needs a case in documentFormat, which treats what it does not know as HTML.
bool isDocumentExtension(const std::string& extension) {
  return extension == "html" || extension == "htm" || extension == "rtf" || extension == "rtfd";
}

FileImporter::DocumentFormat documentFormat(const std::string& extension) {
  if (extension == "rtf") return FileImporter::DocumentFormat::rtf;
  if (extension == "rtfd") return FileImporter::DocumentFormat::rtfd;
  return FileImporter::DocumentFormat::html;
}

// "zip" is in this list too, so collectUnits has to test for a Notion export before it asks here.
bool isArchiveExtension(const std::string& extension) {
  for (const char* e : {"textpack", "bear2bk", "zip", "bear", "bearnote", "panda"})
    if (extension == e) return true;
  return false;
}

// The last component of a picked path, a trailing "/" ignored.
std::string pickedName(const fs::path& url) {
  return detail::standardized(url).filename().string();
}

}  // namespace

std::shared_ptr<const VaultIndex> FileImporter::Run::index(const fs::path& root) {
  // The key is the standardized path, so two spellings of one root share an index. If the build
  // throws, the slot stays empty and the next unit with this root tries again.
  auto& slot = indexes[detail::standardized(root).string()];
  if (!slot) slot = VaultIndex::build(root);
  return slot;
}

FileImporter::FileImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now,
                           fs::path temporaryDirectory)
    : store_(store),
      paths_(std::move(paths)),
      now_(std::move(now)),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

fs::path FileImporter::defaultTemporaryDirectory() {
  // Not $XDG_RUNTIME_DIR: it is a small RAM-backed folder, and archives and backups unpack to
  // gigabytes. The working folders themselves are private (0700, unguessable names).
  const char* value = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The folder it names need not exist yet, since makeWorkFolder
  // creates the parent.
  if (value && *value) return value;
  return fs::temp_directory_path();
}

fs::path FileImporter::makeWorkFolder(const fs::path& parent, std::string_view kind) {
  fs::create_directories(parent);
  const fs::path work = parent / ("morvelin-" + std::string(kind) + "-" + newUUIDText());
  // mkdir fails when the path already exists, so the folder returned is always a new one, and it
  // has its private mode from the moment it is created.
  if (::mkdir(work.c_str(), 0700) != 0)
    throw fs::filesystem_error("cannot create the import folder", work,
                               std::error_code(errno, std::generic_category()));
  return work;
}

FileImportReport FileImporter::importFiles(const std::vector<fs::path>& urls,
                                           const FileImportOptions& options,
                                           const Progress& progress, std::stop_token cancel) {
  paths_.createDirectories();
  const fs::path work = makeWorkFolder(temporaryDirectory_, "import");
  FileImportReport report;
  try {
    std::vector<Unit> units;
    // A cancel during the collecting stage imports nothing at all, not even the units already
    // found.
    bool complete = true;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (cancel.stop_requested()) {
        report.wasCancelled = true;
        complete = false;
        break;
      }
      // Each picked item gets a subfolder named by its position, such as "0" or "1", so two
      // archives with the same name cannot mix their files.
      collectUnits(urls[i], work / std::to_string(i), units, report);
    }
    if (complete) importUnits(units, options, progress, cancel, report);
  } catch (...) {
    // A message from the cleanup is dropped here, so that the caller gets the exception that ended
    // the run.
    TemporaryTree::remove(work);
    throw;
  }
  // The notes are already imported at this point, so a work folder that cannot be removed only
  // adds an error line.
  if (std::optional<std::string> message = TemporaryTree::remove(work))
    report.errors.push_back(*message);
  return report;
}

// The folders are all walked before the first import, so the total is known when progress starts.
// importNotion also comes here, for folders its importer hands back.
FileImportReport FileImporter::importFolders(
    const std::vector<std::pair<fs::path, std::string>>& folders, const FileImportOptions& options,
    const Progress& progress, std::stop_token cancel) {
  std::vector<Unit> units;
  for (const auto& [folder, label] : folders) walkFolder(folder, folder, label, units);
  FileImportReport report;
  importUnits(units, options, progress, cancel, report);
  return report;
}

void FileImporter::collectUnits(const fs::path& url, const fs::path& subfolder,
                                std::vector<Unit>& units, FileImportReport& report) const {
  const std::string label = pickedName(url);
  const std::string extension = detail::lowercasedExtension(label);
  struct stat status;
  // stat follows links, so a picked link stands for its target. walkFolder uses lstat and passes
  // links over.
  if (::stat(url.c_str(), &status) != 0) {
    report.errors.push_back(label + ": not found");
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    // Bundles and RTFD packages are folders on disk, so they are recognized by extension before
    // the general walk, which would otherwise take their inner files as separate notes.
    if (extension == "textbundle") {
      Unit unit{Unit::Kind::bundle, url, label};
      unit.name = AttachmentFiles::splitExtension(label).first;
      units.push_back(std::move(unit));
    } else if (extension == "rtfd") {
      Unit unit{Unit::Kind::document, url, label};
      unit.format = DocumentFormat::rtfd;
      units.push_back(std::move(unit));
    } else if (NotionImporter::looksLikeNotionExport(url)) {
      units.push_back(Unit{Unit::Kind::notion, url, label});
    } else {
      // The picked folder is its own root. One that holds nothing to import adds neither a unit
      // nor a warning.
      walkFolder(url, url, label, units);
    }
    return;
  }
  // A FIFO or device would block the run on its read.
  if (S_ISREG(status.st_mode)) {
    if (extension == "enex") {
      units.push_back(Unit{Unit::Kind::evernote, url, label});
      return;
    }
    if (noteTextExtensions().contains(extension)) {
      Unit unit{Unit::Kind::file, url, label};
      // The path is made absolute first, because a bare "note.md" has no parent folder of its own.
      // `searchable` stays false, so no index is built over the folder around a single picked
      // file.
      unit.root = detail::standardized(fs::absolute(url)).parent_path();
      units.push_back(std::move(unit));
      return;
    }
    if (isDocumentExtension(extension)) {
      Unit unit{Unit::Kind::document, url, label};
      unit.format = documentFormat(extension);
      units.push_back(std::move(unit));
      return;
    }
    // This test stands before the archive test, which would accept the same "zip" extension and
    // unpack the export as an ordinary archive.
    if (extension == "zip" && NotionImporter::looksLikeNotionExport(url)) {
      units.push_back(Unit{Unit::Kind::notion, url, label});
      return;
    }
    if (isArchiveExtension(extension)) {
      openArchive(url, label, subfolder, units, report);
      return;
    }
  }
  // Regular files of other types and special files such as FIFOs end here; picked folders have
  // returned above.
  ++report.skipped;
  report.warnings.push_back(label + ": unsupported file type, skipped");
}

void FileImporter::walkFolder(const fs::path& folder, const fs::path& root,
                              const std::string& label, std::vector<Unit>& units) {
  std::vector<std::string> names;
  {
    // With the error code form, a folder that cannot be read ends the listing without an
    // exception, and names read so far are still used.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with(".")) names.push_back(std::move(name));
    }
  }
  // The file system gives names in no fixed order; sorting makes the order of units, and so of
  // notes and report lines, repeatable. It compares bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "__MACOSX") continue;
    const fs::path path = folder / name;
    struct stat status;
    // A link is neither a folder nor a regular file to lstat, so it falls through both branches.
    // This also keeps a link to a parent folder from causing endless recursion.
    if (::lstat(path.c_str(), &status) != 0) continue;
    const std::string childLabel = label + "/" + name;
    const std::string extension = detail::lowercasedExtension(name);
    if (S_ISDIR(status.st_mode)) {
      if (extension == "textbundle") {
        Unit unit{Unit::Kind::bundle, path, childLabel};
        unit.name = AttachmentFiles::splitExtension(name).first;
        units.push_back(std::move(unit));
      } else {
        walkFolder(path, root, childLabel, units);
      }
    } else if (S_ISREG(status.st_mode)) {
      // Less is accepted here than for a picked file: HTML or RTF documents and archives inside a
      // folder add no unit and no warning.
      if (extension == "enex") {
        units.push_back(Unit{Unit::Kind::evernote, path, childLabel});
      } else if (noteTextExtensions().contains(extension)) {
        Unit unit{Unit::Kind::file, path, childLabel};
        // This is the top folder of the walk, not the one holding the file, so a note's links can
        // reach attachments anywhere below the picked folder.
        unit.root = root;
        unit.searchable = true;
        units.push_back(std::move(unit));
      }
    }
  }
}

void FileImporter::importUnits(const std::vector<Unit>& units, const FileImportOptions& options,
                               const Progress& progress, const std::stop_token& cancel,
                               FileImportReport& report) {
  ImportBatch batch(store_, report, batchLimits);
  Run run{options, report, batch, {}, {}, 0};
  const auto total = static_cast<std::int64_t>(units.size());
  if (progress) progress(0, total);
  std::int64_t done = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Cancelling is checked between units. Units already imported stay, and the flush after the
    // loop still writes the notes waiting in the batch.
    if (cancel.stop_requested()) {
      report.wasCancelled = true;
      break;
    }
    const Unit& unit = units[i];
    run.label = unit.label;
    // The units behind this one: with five units and `i` 1, three remain.
    const auto remaining = total - static_cast<std::int64_t>(i) - 1;
    // Evernote and Notion notes are written by their own importers: the notes before them
    // are written first, so that the report keeps the order of the units.
    if (unit.kind == Unit::Kind::notion || unit.kind == Unit::Kind::evernote) batch.flush();
    if (unit.kind == Unit::Kind::notion) {
      // The export's pages take this unit's place in the overall count.
      const Progress shifted = [&](std::int64_t pagesDone, std::int64_t pages) {
        // With one unit done and three remaining, page 10 of 40 is reported as 11 of 44. After the
        // export it counts as one unit again, so both numbers drop, here to 2 of 5.
        if (progress) progress(done + pagesDone, done + pages + remaining);
      };
      importNotion(unit, options, shifted, cancel, report);
    } else {
      // The try block surrounds a single unit, so its error does not end the loop. importNotion
      // stands outside because it catches standard exceptions itself.
      try {
        if (unit.kind == Unit::Kind::evernote)
          importEvernote(unit, run, cancel);
        else
          importUnit(unit, run);
      } catch (const std::exception& error) {
        report.errors.push_back(unit.label + ": " + errorMessage(error));
      }
    }
    ++done;
    if (progress) progress(done, done + remaining);
  }
  // Writes the notes still waiting in the batch. It comes before the log line, so the counts there
  // include them.
  batch.flush();
  Log::of("import").info("file import: created " + std::to_string(report.created) + ", skipped " +
                         std::to_string(report.skipped) + ", attachments " +
                         std::to_string(report.attachmentsCopied) + ", warnings " +
                         std::to_string(report.warnings.size()) + ", errors " +
                         std::to_string(report.errors.size()));
}

namespace {

// Evernote notes stay out of the created ids; Notion pages count like imported files.
void addPartReport(FileImportReport& report, const FileImportReport& part, bool withCreatedIds) {
  report.created += part.created;
  report.skipped += part.skipped;
  report.attachmentsCopied += part.attachmentsCopied;
  report.warnings.insert(report.warnings.end(), part.warnings.begin(), part.warnings.end());
  report.errors.insert(report.errors.end(), part.errors.begin(), part.errors.end());
  if (withCreatedIds)
    report.createdNoteIds.insert(report.createdNoteIds.end(), part.createdNoteIds.begin(),
                                 part.createdNoteIds.end());
  // A cancel seen earlier must survive merging a part that was not cancelled.
  report.wasCancelled = report.wasCancelled || part.wasCancelled;
}

}  // namespace

void FileImporter::importNotion(const Unit& unit, const FileImportOptions& options,
                                const Progress& progress, const std::stop_token& cancel,
                                FileImportReport& report) {
  NotionImporter notion(store_, paths_, now_, temporaryDirectory_);
  // Filled only when the run returns: if it throws, the counts stay zero and the error line below
  // is all that is merged.
  FileImportReport part;
  try {
    paths_.createDirectories();
    const fs::path work = NotionImporter::makeWorkFolder(temporaryDirectory_);
    part = notion.run(
        unit.url, work, options, progress, [&] { return cancel.stop_requested(); }, true,
        [&](const NotionImporter::Folders& folders) {
          // This starts a separate importUnits run with its own batch, indexes and byte count, so
          // attachments copied for these folders do not reduce the outer run's budget.
          return importFolders(folders, options, progress, cancel);
        });
    if (std::optional<std::string> message = TemporaryTree::remove(work))
      part.errors.push_back(*message);
  } catch (const std::exception& error) {
    part.errors.push_back(unit.label + ": " + errorMessage(error));
  }
  addPartReport(report, part, true);
}

void FileImporter::importEvernote(const Unit& unit, Run& run, const std::stop_token& cancel) {
  EvernoteImporter evernote(store_, paths_, now_);
  // The empty progress callback leaves the export counted as one unit. Exceptions pass through to
  // importUnits, which writes the error line.
  const FileImportReport part =
      evernote.importFile(unit.url, run.options, {}, [&cancel] { return cancel.stop_requested(); });
  addPartReport(run.report, part, false);
}

// Only a regular file is read, so a FIFO put in place after the walk cannot block the run.
std::string FileImporter::readNoteFile(const fs::path& path) {
  // Cleared so that a refusal that sets no errno is reported as EINVAL, not as a leftover error
  // from an earlier call.
  errno = 0;
  std::optional<std::string> bytes = detail::readRegularFile(path);
  if (!bytes)
    throw std::system_error(errno ? errno : EINVAL, std::generic_category(), path.string());
  return std::move(*bytes);
}

std::optional<std::string> FileImporter::noteText(const std::string& label, std::string_view bytes,
                                                  std::vector<std::string>& noteWarnings,
                                                  FileImportReport& report) {
  DecodedText decoded = decodeText(bytes);
  if (decoded.usedFallback)
    noteWarnings.push_back(label + ": not valid UTF-8, read as Windows-1252");
  std::string text = TextNormalization::normalizeLineEndings(std::move(decoded.text));
  // Blank text becomes a skipped unit, not an empty note. The caller then returns, so a decoding
  // warning already in `noteWarnings` is not reported.
  if (!trimWhitespace(text).empty()) return text;
  ++report.skipped;
  report.warnings.push_back(label + ": empty, skipped");
  return std::nullopt;
}

AttachmentLinkRewriter FileImporter::rewriter(const fs::path& noteDir, const fs::path& root,
                                              std::shared_ptr<const VaultIndex> index,
                                              std::optional<fs::path> assets, const Run& run,
                                              std::set<std::string> usedKeys) const {
  // One note may take what is left of the run's budget, up to its own limit.
  const std::int64_t budget = std::max<std::int64_t>(limits.total - run.copiedBytes, 0);
  // With the default limits, a run that has copied 1.75 GiB of its 2 GiB leaves 256 MiB, which
  // replaces the 512 MiB limit for this note. Once the total is used up, the budget is 0, not
  // negative.
  return AttachmentLinkRewriter(
      noteDir, root, std::move(index), std::move(assets),
      AttachmentLinkRewriter::Limits{limits.each, std::min(limits.perNote, budget)}, false,
      std::move(usedKeys));
}

// Only file, bundle and document units arrive here; importUnits sends the other two kinds to their
// own importers.
void FileImporter::importUnit(const Unit& unit, Run& run) {
  if (unit.kind == Unit::Kind::bundle) return importBundle(unit, run);
  if (unit.kind == Unit::Kind::document)
    return importDocument(unit.url, unit.format, unit.label, run);
  std::vector<std::string> noteWarnings;
  std::optional<std::string> text =
      noteText(unit.label, readNoteFile(unit.url), noteWarnings, run.report);
  if (!text) return;
  const auto dates = fileDates(unit.url);
  const std::string title = AttachmentFiles::splitExtension(unit.url.filename().string()).first;
  const fs::path folder = detail::standardized(fs::absolute(unit.url)).parent_path();
  const fs::path root = detail::standardized(fs::absolute(unit.root));
  // Only files found by a folder walk get an index, and the run builds it once for the notes that
  // share a root. For a picked file it is null.
  AttachmentLinkRewriter links =
      rewriter(folder, root, unit.searchable ? run.index(root) : nullptr, std::nullopt, run);
  // Links are rewritten in the text as read, before the tags and the heading are added, so the
  // rewriter sees only the note's own content.
  std::string rewritten = appendFrontMatterTags(links.rewrite(*text));
  if (run.options.titleFromFilename) rewritten = addTitleHeading(title, rewritten);
  // The empty BundleInfo makes a plain file an unpinned, writable note in the normal location.
  store(unit.label, std::move(rewritten), dates, BundleInfo{}, links, std::move(noteWarnings), run);
}

void FileImporter::store(const std::string& label, std::string text,
                         std::pair<Timestamp, Timestamp> dates, const BundleInfo& info,
                         AttachmentLinkRewriter& rewriter, std::vector<std::string> noteWarnings,
                         Run& run) {
  // rewriter() reads this sum for the next note, so leaving it out would give each note the full
  // budget again.
  run.copiedBytes += rewriter.copiedBytes;
  for (const std::string& warning : rewriter.warnings)
    noteWarnings.push_back(label + ": " + warning);
  // The attachments are moved out, so the caller's rewriter must not be used for another note
  // afterwards.
  storeNote(std::move(text), dates, info, std::move(rewriter.attachments), std::move(noteWarnings),
            run);
}

void FileImporter::storeNote(std::string text, std::pair<Timestamp, Timestamp> dates,
                             const BundleInfo& info, std::vector<ImportedAttachment> attachments,
                             std::vector<std::string> noteWarnings, Run& run) {
  ImportedNoteDraft draft;
  draft.text = std::move(text);
  dateDraft(draft, run.options.keepDates ? std::optional(dates) : std::nullopt, now_);
  // Trash wins over archive when a bundle claims both; a missing flag counts as false.
  draft.location = info.isTrashed.value_or(false)    ? NoteLocation::trash
                   : info.isArchived.value_or(false) ? NoteLocation::archive
                                                     : NoteLocation::notes;
  draft.isPinnedGlobal = info.isPinned.value_or(false);
  draft.tagPins = info.tagPins.value_or(std::vector<std::string>{});
  draft.isReadOnly = info.isReadOnly.value_or(false);
  draft.attachments = std::move(attachments);
  run.batch.add(run.label, std::move(draft), std::move(noteWarnings));
}

void FileImporter::dateDraft(ImportedNoteDraft& draft,
                             const std::optional<std::pair<Timestamp, Timestamp>>& kept,
                             const std::function<Timestamp()>& now) {
  if (kept) {
    // A copied file can have a birth time later than its preserved modification time. For a birth
    // in 2024 and a modification in 2020, both dates become the one from 2020.
    draft.createdAt = std::min(kept->first, kept->second);
    draft.modifiedAt = kept->second;
  } else {
    // The clock is read once, so both dates are the same instant.
    draft.createdAt = draft.modifiedAt = now();
  }
}

std::pair<Timestamp, Timestamp> FileImporter::fileDates(const fs::path& url) const {
  return fileDates(url, now_);
}

std::pair<Timestamp, Timestamp> FileImporter::fileDates(const fs::path& url,
                                                        const std::function<Timestamp()>& now) {
  struct statx status {};
  // A successful call is not enough, because statx may leave out fields; the mask tells which were
  // filled. With AT_SYMLINK_NOFOLLOW, a link gives its own dates, not its target's.
  if (::statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &status) !=
          0 ||
      !(status.stx_mask & STATX_MTIME)) {
    const Timestamp time = now();
    return {time, time};
  }
  auto timeOf = [](const struct statx_timestamp& t) {
    // Seconds and nanoseconds are added first and then cut to the precision of Timestamp, so the
    // fraction of a second is kept as far as that type allows.
    return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  const Timestamp modified = timeOf(status.stx_mtime);
  // Not every file system records a birth time; without one the modification time serves for both.
  const Timestamp created = (status.stx_mask & STATX_BTIME) ? timeOf(status.stx_btime) : modified;
  return {created, modified};
}

}  // namespace kivo
