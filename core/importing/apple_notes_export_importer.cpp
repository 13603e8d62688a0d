#include <sys/stat.h>

#include <algorithm>

#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/file_importer.h"
#include "importing/folder_tag.h"
#include "importing/safe_zip.h"
#include "importing/temporary_tree.h"
#include "store/import_records.h"
#include "store/note_store.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr int kDeepestWalk = 63;

bool isMarkdownName(const std::string& name) {
  const std::string extension = detail::lowercasedExtension(name);
  return extension == "md" || extension == "markdown";
}

struct Entry {
  std::string name;
  bool readable = false;
  bool isFolder = false;
  bool isLink = false;
  bool isFile = false;
};

// The visible entries of a folder, "__MACOSX" left out, sorted by name; an unreadable folder
// lists as empty.
std::vector<Entry> entries(const fs::path& folder) {
  std::vector<Entry> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    Entry entry;
    entry.name = it->path().filename().string();
    if (entry.name.starts_with(".") || entry.name == "__MACOSX") continue;
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0) {
      entry.readable = true;
      entry.isLink = S_ISLNK(status.st_mode);
      entry.isFolder = S_ISDIR(status.st_mode);
      entry.isFile = S_ISREG(status.st_mode);
    }
    found.push_back(std::move(entry));
  }
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return found;
}

// The note file when the folder is one note's export: one Markdown file named like the folder,
// beside nothing but an "Attachments" folder.
std::optional<fs::path> singleNoteFile(const fs::path& folder) {
  const std::string name = TextNormalization::composed(folder.filename().string());
  std::optional<fs::path> note;
  for (const Entry& entry : entries(folder)) {
    if (!entry.readable || entry.isLink) return std::nullopt;
    if (entry.isFolder) {
      if (entry.name != "Attachments") return std::nullopt;
      continue;
    }
    if (!isMarkdownName(entry.name) || note ||
        TextNormalization::composed(AttachmentFiles::splitExtension(entry.name).first) != name)
      return std::nullopt;
    note = folder / entry.name;
  }
  return note;
}

// The one visible top-level folder of an unpacked archive.
std::optional<fs::path> singleTopFolder(const fs::path& folder) {
  const std::vector<Entry> found = entries(folder);
  if (found.size() != 1 || !found.front().readable || !found.front().isFolder ||
      found.front().isLink)
    return std::nullopt;
  return folder / found.front().name;
}

fs::path standardizedAbsolute(const fs::path& path) {
  return detail::standardized(fs::absolute(path));
}

}  // namespace

struct AppleNotesExportImporter::Run {
  explicit Run(const FileImportOptions& chosen) : options(chosen) {}

  const FileImportOptions& options;
  FileImportReport report;
  std::vector<Export> exports;
  std::int64_t copiedBytes = 0;
  std::set<std::string> reportedFolders;
};

AppleNotesExportImporter::AppleNotesExportImporter(NoteStore& store, AppPaths paths,
                                                   std::function<Timestamp()> now,
                                                   fs::path temporaryDirectory)
    : store_(store),
      paths_(std::move(paths)),
      now_(std::move(now)),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

FileImportReport AppleNotesExportImporter::run(const std::vector<fs::path>& urls,
                                               const FileImportOptions& options,
                                               const Progress& progress,
                                               const std::function<bool()>& isCancelled) {
  paths_.createDirectories();
  const fs::path work = FileImporter::makeWorkFolder(temporaryDirectory_, "apple-notes-export");
  Run run(options);
  FileImportReport& report = run.report;
  auto cancelled = [&] { return isCancelled && isCancelled(); };
  try {
    bool located = true;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (cancelled()) {
        report.wasCancelled = true;
        located = false;
        break;
      }
      locate(urls[i], work / std::to_string(i), run);
    }
    if (located) {
      std::int64_t total = 0;
      for (const Export& each : run.exports) total += static_cast<std::int64_t>(each.notes.size());
      if (progress) progress(0, total);
      std::int64_t handled = 0;
      for (Export& each : run.exports) {
        for (const NoteFile& file : each.notes) {
          if (cancelled()) {
            report.wasCancelled = true;
            break;
          }
          try {
            importNote(file, each, run);
          } catch (const std::exception& error) {
            report.errors.push_back(file.label + ": " + FileImporter::errorMessage(error));
          }
          if (progress) progress(++handled, total);
        }
        if (report.wasCancelled) break;
        if (each.audit) audit(each, run);
      }
      Log::of("import").info("apple notes export import: created " +
                             std::to_string(report.created) + ", skipped " +
                             std::to_string(report.skipped) + ", attachments " +
                             std::to_string(report.attachmentsCopied) + ", warnings " +
                             std::to_string(report.warnings.size()) + ", errors " +
                             std::to_string(report.errors.size()));
    }
  } catch (...) {
    TemporaryTree::remove(work);
    throw;
  }
  if (std::optional<std::string> message = TemporaryTree::remove(work))
    report.errors.push_back(*message);
  return std::move(run.report);
}

void AppleNotesExportImporter::locate(const fs::path& url, const fs::path& unpack, Run& run) const {
  const fs::path picked = detail::standardized(url);
  const std::string name = picked.filename().string();
  FileImportReport& report = run.report;
  struct stat status {};
  if (::stat(picked.c_str(), &status) != 0) {
    report.errors.push_back(name + ": not found");
    return;
  }
  // A folder that is one note's export, or a folder walked for its note files.
  auto addFolder = [&](const fs::path& root, const std::string& base) {
    Export found{standardizedAbsolute(root), name, {}, true, {}, {}};
    if (std::optional<fs::path> note = singleNoteFile(root)) {
      found.notes.push_back({*note, name + "/" + note->filename().string(), {}});
    } else {
      found.tagBase = {base};
      walk(root, name, {}, 0, found, run);
    }
    run.exports.push_back(std::move(found));
  };
  if (S_ISDIR(status.st_mode)) return addFolder(picked, name);
  const std::string extension = detail::lowercasedExtension(name);
  if (isMarkdownName(name)) {
    Export found{standardizedAbsolute(picked).parent_path(), name, {}, false, {}, {}};
    found.notes.push_back({picked, name, {}});
    run.exports.push_back(std::move(found));
    return;
  }
  if (extension == "zip" && S_ISREG(status.st_mode)) {
    try {
      SafeZip::extract(picked, unpack, SafeZip::Limits::bulkImports);
    } catch (const std::exception& error) {
      report.errors.push_back(name + ": " + FileImporter::errorMessage(error));
      return;
    }
    if (std::optional<fs::path> top = singleTopFolder(unpack))
      return addFolder(*top, top->filename().string());
    return addFolder(unpack, AttachmentFiles::splitExtension(name).first);
  }
  ++report.skipped;
  report.warnings.push_back(name + ": not a folder, zip or Markdown file, skipped");
}

void AppleNotesExportImporter::walk(const fs::path& folder, const std::string& label,
                                    const std::vector<std::string>& folders, int depth,
                                    Export& into, Run& run) {
  for (const Entry& entry : entries(folder)) {
    if (!entry.readable || entry.isLink) continue;
    const std::string child = label + "/" + entry.name;
    const fs::path url = folder / entry.name;
    if (entry.isFolder) {
      if (std::optional<fs::path> note = singleNoteFile(url)) {
        into.notes.push_back({*note, child + "/" + note->filename().string(), folders});
      } else if (depth > kDeepestWalk) {
        run.report.warnings.push_back(child + ": folders nested too deeply, skipped");
      } else {
        std::vector<std::string> deeper = folders;
        deeper.push_back(entry.name);
        walk(url, child, deeper, depth + 1, into, run);
      }
    } else if (isMarkdownName(entry.name)) {
      into.notes.push_back({url, child, folders});
    }
  }
}

std::optional<std::string> AppleNotesExportImporter::tagOf(const std::vector<std::string>& path,
                                                           const std::string& label, Run& run) {
  const AcceptedFolderTag accepted = acceptedFolderTag(path);
  if (!accepted.refused) return accepted.tag;
  std::string shown;
  for (std::size_t i = 0; i <= *accepted.refused; ++i) {
    if (i) shown += " / ";
    shown += path[i];
  }
  if (run.reportedFolders.insert(label + "/" + shown).second) {
    run.report.warnings.push_back(label + ": folder “" + shown + "” " + accepted.refusalText());
  }
  return accepted.tag;
}

void AppleNotesExportImporter::importNote(const NoteFile& file, Export& into, Run& run) const {
  FileImportReport& report = run.report;
  struct stat status {};
  if (::stat(file.url.c_str(), &status) == 0 && status.st_size > limits.each)
    throw FileImportError::tooLarge();
  std::vector<std::string> noteWarnings;
  std::optional<std::string> read = FileImporter::noteText(
      file.label, FileImporter::readNoteFile(file.url), noteWarnings, report);
  if (!read) return;
  std::string text = std::move(*read);
  const std::int64_t budget = std::max<std::int64_t>(limits.total - run.copiedBytes, 0);
  AttachmentLinkRewriter links(
      standardizedAbsolute(file.url).parent_path(), into.root, nullptr, std::nullopt,
      AttachmentLinkRewriter::Limits{limits.each, std::min(limits.perNote, budget)}, true);
  text = links.rewrite(text);
  for (const ImportedAttachment& attachment : links.attachments) {
    run.copiedBytes += static_cast<std::int64_t>(attachment.data.size());
    if (attachment.source) into.linked.insert(detail::standardized(*attachment.source).string());
  }
  std::vector<std::string> path = into.tagBase;
  path.insert(path.end(), file.folders.begin(), file.folders.end());
  if (std::optional<std::string> tag = tagOf(path, into.label, run)) {
    while (text.ends_with('\n')) text.pop_back();
    text += "\n\n" + *tag;
  }
  if (run.options.titleFromFilename) {
    text = FileImporter::addTitleHeading(
        AttachmentFiles::splitExtension(file.url.filename().string()).first, text);
  }
  ImportedNoteDraft draft;
  draft.text = std::move(text);
  FileImporter::dateDraft(
      draft,
      run.options.keepDates ? std::optional(FileImporter::fileDates(file.url, now_)) : std::nullopt,
      now_);
  const auto attachments = static_cast<std::int64_t>(links.attachments.size());
  draft.attachments = std::move(links.attachments);
  ImportRecords::importNote(store_, draft);
  ++report.created;
  report.attachmentsCopied += attachments;
  for (std::string& warning : noteWarnings) report.warnings.push_back(std::move(warning));
  for (const std::string& warning : links.warnings)
    report.warnings.push_back(file.label + ": " + warning);
}

void AppleNotesExportImporter::audit(const Export& export_, Run& run) {
  std::int64_t unlinked = 0;
  std::vector<fs::path> folders{export_.root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    for (const Entry& entry : entries(folder)) {
      if (!entry.readable || entry.isLink) continue;
      const fs::path url = folder / entry.name;
      if (entry.isFolder) {
        folders.push_back(url);
      } else if (entry.isFile && !isMarkdownName(entry.name) &&
                 !export_.linked.contains(detail::standardized(url).string())) {
        ++unlinked;
      }
    }
  }
  if (unlinked > 0) {
    run.report.warnings.push_back(export_.label + ": " + std::to_string(unlinked) +
                                  " file(s) not linked from any note, not imported");
  }
}

}  // namespace kivo
