// Attachments of a note: adding bytes or a download, deleting with the links, listing and
// finding a file.

#include <set>
#include <system_error>

#include "attachments/attachment_markdown.h"
#include "automation/service/automation_service.h"
#include "automation/net/fetch_errors.h"
#include "automation/text/markdown_link_removal.h"
#include "foundation/filename_key.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

AutomationError invalidFilename(const std::string& filename) {
  return AutomationError(ErrorCode::usage, "Invalid filename: " + filename);
}

AutomationError attachmentNotFound(const std::string& filename) {
  return AutomationError(ErrorCode::attachmentNotFound, "Attachment not found: " + filename);
}

// The link on a line of its own where text appended to the whole note goes.
std::string appendLink(const std::string& link, const std::string& text, TagPosition tags) {
  const std::vector<std::size_t> lineStarts = utf8LineStarts(text);
  const std::size_t offset = notePrependOffset(true, text, lineStarts, tags);
  const std::string ending(lineEnding(text, lineStarts));
  std::string inserted;
  if (offset > 0 && text[offset - 1] != '\n') inserted += ending;
  inserted += link;
  if (!link.ends_with('\n')) inserted += ending;
  std::string result = text;
  result.insert(offset, inserted);
  return result;
}

}  // namespace

MutationResult AutomationService::addAttachment(const NoteSelector& selector, std::string_view data,
                                                const std::string& filename, bool keepModified,
                                                const Placement& placement) const {
  const std::optional<std::string> name = safeAttachmentFilename(filename);
  if (!name) throw invalidFilename(filename);
  if (static_cast<std::int64_t>(data.size()) > context_.maxAttachmentBytes)
    throw AutomationError(ErrorCode::usage, "Attachment is larger than " +
                                                byteCountText(context_.maxAttachmentBytes));
  const TagPosition tags = tagPosition();
  bool committed = false;
  // (stored name, note id): a retried transform links the file stored by the first attempt.
  std::optional<std::pair<std::string, std::string>> stored;
  try {
    return updateText(
        selector, keepModified, {}, [&] { committed = true; },
        [&](const Note& note, const NoteSections& sections) {
          if (!stored) {
            try {
              stored.emplace(attachments_.addData(data, *name, note.id), note.id);
            } catch (...) {
              throw AutomationError::fromWriteError(std::current_exception());
            }
          }
          const std::string link = AttachmentMarkdown::link(stored->first);
          if (placement) return placement(link, note, sections);
          return appendLink(link, note.text, tags);
        });
  } catch (...) {
    if (stored && !committed) {
      try {
        attachments_.deleteFile(stored->first, stored->second);
      } catch (const std::exception& cleanup) {
        logCleanupFailure(stored->first, stored->second, cleanup.what());
      }
    }
    throw;
  }
}

MutationResult AutomationService::addAttachmentFromURL(const NoteSelector& selector,
                                                       const DownloadURL& url,
                                                       const std::optional<std::string>& filename,
                                                       bool keepModified) const {
  validateDownloadURL(url);
  std::optional<std::string> cleaned;
  if (filename) {
    cleaned = safeAttachmentFilename(filename);
    if (!cleaned) throw invalidFilename(*filename);
  }
  const std::string noteId = read([&](Connection& connection) {
    Note note = NoteSelector::resolve(selector, scope_, connection);
    NoteRecord::ensureWritable(note);
    return note.id;
  });
  URLFetcher::Result fetched;
  try {
    if (!context_.fetcher) throw std::runtime_error("no downloader");
    fetched = context_.fetcher->fetch(url.absolute);
  } catch (const AutomationError&) {
    throw;
  } catch (const std::exception& error) {
    throw fetchFailedError(error.what());
  }
  if (static_cast<std::int64_t>(fetched.body.size()) > context_.maxAttachmentBytes)
    throw fetchFailedError("larger than " + byteCountText(context_.maxAttachmentBytes));
  if (fetched.body.empty()) throw fetchFailedError("empty response");
  const std::optional<std::string> name =
      cleaned ? cleaned : safeAttachmentFilename(fetched.suggestedFilename);
  if (!name)
    throw AutomationError(ErrorCode::invalidURL,
                          "Could not tell a filename from the URL; use --filename");
  const std::string_view data(reinterpret_cast<const char*>(fetched.body.data()),
                              fetched.body.size());
  return addAttachment(NoteSelector::id(noteId), data, *name, keepModified);
}

MutationResult AutomationService::deleteAttachment(const NoteSelector& selector,
                                                   const std::string& filename,
                                                   bool keepModified) const {
  const std::string key = FilenameKey::make(filename);
  // The names the removed links wrote, from the attempt that committed.
  std::set<std::string> linkedNames;
  MutationResult result =
      updateText(selector, keepModified, {}, {}, [&](const Note& note, const NoteSections&) {
        std::optional<std::string> text = removeAttachmentLinks(filename, note.text);
        if (!text) throw attachmentNotFound(filename);
        linkedNames.clear();
        for (const NoteParser::AttachmentLink& link : NoteParser::attachmentReferences(note.text))
          if (FilenameKey::make(link.filename) == key) linkedNames.insert(link.filename);
        return std::move(*text);
      });
  // The text links the file no more: it goes now rather than with a later sweep. A failure
  // leaves it to that sweep.
  for (const std::string& name : linkedNames) {
    if (!attachments_.fileURL(name, result.after.id)) continue;
    try {
      attachments_.deleteFile(name, result.after.id);
    } catch (const std::exception& error) {
      logCleanupFailure(name, result.after.id, error.what());
    }
  }
  return result;
}

std::vector<std::pair<std::string, std::filesystem::path>> AutomationService::linkedFiles(
    const Note& note, Connection& connection) const {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::set<std::string> seen;
  for (const NoteParser::AttachmentLink& link : NoteParser::attachmentReferences(note.text)) {
    if (!seen.insert(FilenameKey::make(link.filename)).second) continue;
    if (auto file = attachments_.fileURLUsingDatabase(link.filename, note.id, connection))
      files.emplace_back(link.filename, std::move(*file));
  }
  return files;
}

std::vector<AutomationService::AttachmentFile> AutomationService::attachmentFiles(
    const NoteSelector& selector, const Validate& validate) const {
  return read([&](Connection& connection) {
    const Note note = NoteSelector::resolve(selector, scope_, connection);
    if (validate) validate(note);
    if (note.isLocked) throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
    std::vector<AttachmentFile> files;
    for (auto& [name, path] : linkedFiles(note, connection)) {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(path, error);
      files.push_back({std::move(name), error ? 0 : static_cast<std::int64_t>(size)});
    }
    return files;
  });
}

std::filesystem::path AutomationService::attachmentFileURL(const NoteSelector& selector,
                                                           const std::string& filename) const {
  const std::string key = FilenameKey::make(filename);
  return read([&](Connection& connection) {
    const Note note = NoteSelector::resolve(selector, scope_, connection);
    if (note.isLocked) throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note.id);
    for (auto& [name, path] : linkedFiles(note, connection))
      if (FilenameKey::make(name) == key) return std::move(path);
    throw attachmentNotFound(filename);
  });
}

}  // namespace kivo
