/*
 * Supplies the format names, relative HTML links and attachment copies an export needs. Items are
 * first grouped by note, since one note may be exported to several folders; the link step then
 * picks one copy per note as seen from the linking folder. Attachment copying works on one note at
 * a time, collects what it cannot find instead of failing, and stops by exception when the caller
 * withdraws permission.
 */
#include "export/export_job.h"

#include <set>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "foundation/error.h"
#include "foundation/text_normalization.h"
#include "parser/note_parser.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::string enc(std::string_view text) {
  return AttachmentMarkdown::percentEncoded(text, unreservedURLCharacters);
}

std::size_t commonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  // Names are compared in composed form, so an accented letter stored as one character equals the
  // same letter stored as base plus accent.
  while (n < a.size() && n < b.size() &&
         TextNormalization::composed(a[n]) == TextNormalization::composed(b[n]))
    ++n;
  return n;
}

}  // namespace

std::string_view rawValue(ExportFormat format) noexcept {
  switch (format) {
    case ExportFormat::markdown:
      return "markdown";
    case ExportFormat::textBundle:
      return "textBundle";
    case ExportFormat::plainText:
      return "plainText";
    case ExportFormat::html:
      return "html";
    case ExportFormat::pdf:
      return "pdf";
    case ExportFormat::rtf:
      return "rtf";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "markdown";
}

std::optional<ExportFormat> exportFormatFromRawValue(std::string_view raw) noexcept {
  // Searching through rawValue keeps the two directions in step. The match is exact, so "PDF" is
  // not found.
  for (ExportFormat format : allExportFormats)
    if (rawValue(format) == raw) return format;
  return std::nullopt;
}

std::string_view fileExtension(ExportFormat format) noexcept {
  switch (format) {
    case ExportFormat::markdown:
      return "md";
    case ExportFormat::textBundle:
      return "textbundle";
    case ExportFormat::plainText:
      return "txt";
    // For html, pdf and rtf the raw value is also the extension. A new format lands here too, so
    // its raw value must suit as one.
    default:
      return rawValue(format);
  }
}

ExportJob::LinkGroups ExportJob::linkGroups(const std::vector<ExportItem>& items) {
  LinkGroups groups;
  for (const ExportItem& item : items) groups[item.noteId].push_back(item);
  return groups;
}

std::map<std::string, std::string> ExportJob::htmlLinkTargets(
    const std::vector<std::string>& folder, const LinkGroups& groups) {
  std::map<std::string, std::string> targets;
  for (const auto& [noteId, items] : groups) {
    // front() on an empty group would be undefined, so such a note gets no link.
    if (items.empty()) continue;
    const ExportItem* best = &items.front();
    std::size_t bestShared = commonPrefix(folder, best->folder);
    for (const ExportItem& item : items) {
      const std::size_t shared = commonPrefix(folder, item.folder);
      // Strictly greater, so among equally close copies the first in item order wins.
      if (shared > bestShared) {
        best = &item;
        bestShared = shared;
      }
    }
    std::string link;
    auto append = [&](const std::string& part) {
      if (!link.empty()) link.push_back('/');
      link += part;
    };
    // One ".." for each folder level below the shared part, then down to the target. From {A, B}
    // to stem N in {A, C} one level is shared, giving "../C/N.html"; within the same folder it is
    // just "N.html". Parts are encoded one by one, which keeps the joining slashes literal.
    for (std::size_t i = bestShared; i < folder.size(); ++i) append("..");
    for (std::size_t i = bestShared; i < best->folder.size(); ++i) append(enc(best->folder[i]));
    append(enc(best->stem) + ".html");
    targets[noteId] = link;
  }
  return targets;
}

bool ExportJob::copyLinkedAttachments(
    const Note& note, const RenderRequest& request, const fs::path& attachmentsFolder,
    std::vector<std::string>& missing, const AttachmentStore& attachments,
    const std::function<bool()>& mayProceed,
    const std::function<void(const fs::path&)>& beforeStageWrite) {
  std::set<std::string> handled;
  bool copied = false;
  for (const AttachmentRef& ref : NoteParser::metadata(request.text).attachments) {
    // References whose names share a key are handled once, so a repeated missing file is also
    // reported once.
    if (!handled.insert(AttachmentFiles::filenameKey(ref.filename)).second) continue;
    const auto source = request.attachmentSources.find(ref.filename);
    if (source == request.attachmentSources.end()) {
      missing.push_back(note.id + "/" + ref.filename);
      continue;
    }
    // A data URL carries its content inline, so there is nothing to copy and nothing is missing.
    if (source->second.rfind("data:", 0) == 0) continue;
    const std::optional<fs::path> file = attachments.fileURL(ref.filename, note.id);
    if (!file) {
      missing.push_back(note.id + "/" + ref.filename);
      continue;
    }
    // Asked before each copy. Throwing here leaves files copied earlier in place, so cleaning up
    // falls to the caller.
    if (mayProceed && !mayProceed()) throw Cancelled();
    if (beforeStageWrite) beforeStageWrite(attachmentsFolder);
    // The folder is created with the first real copy, so a note without copied files leaves no
    // empty folder behind.
    if (!copied) fs::create_directories(attachmentsFolder);
    // Without an overwrite option, copy_file throws if the target already exists.
    fs::copy_file(*file, fs::path(attachmentsFolder.string() + "/" + ref.filename));
    copied = true;
  }
  return copied;
}

}  // namespace kivo
