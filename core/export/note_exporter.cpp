#include "export/note_exporter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "attachments/locked_work_folder.h"
#include "db/store_error.h"
#include "export/export_text.h"
#include "export/plain_text_export.h"
#include "foundation/durable_file.h"
#include "foundation/text_normalization.h"
#include "foundation/timestamp.h"
#include "foundation/tree_sync.h"
#include "foundation/uuid_v7.h"
#include "parser/note_parser.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkdownType = "net.daringfireball.markdown";

void writeBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write the file", file,
                               std::make_error_code(std::errc::io_error));
}

void removeQuietly(const fs::path& entry) noexcept {
  std::error_code ignored;
  fs::remove_all(entry, ignored);
}

}  // namespace

std::string_view rawValue(FileExportFormat format) noexcept {
  switch (format) {
    case FileExportFormat::markdown:
      return "markdown";
    case FileExportFormat::textBundle:
      return "textBundle";
    case FileExportFormat::plainText:
      return "plainText";
  }
  return "markdown";
}

std::optional<FileExportFormat> fileExportFormatFromRawValue(std::string_view raw) noexcept {
  for (FileExportFormat format :
       {FileExportFormat::markdown, FileExportFormat::textBundle, FileExportFormat::plainText})
    if (rawValue(format) == raw) return format;
  return std::nullopt;
}

ExportError::ExportError(Kind kind, std::string text, std::string message)
    : Error(std::move(message)), kind_(kind), text_(std::move(text)) {}

ExportError ExportError::noteLocked(std::string id) {
  std::string message = "note " + id + " is locked and cannot be exported";
  return ExportError(Kind::noteLocked, std::move(id), std::move(message));
}
ExportError ExportError::destinationExists(std::string name) {
  std::string message = "'" + name + "' already exists";
  return ExportError(Kind::destinationExists, std::move(name), std::move(message));
}
ExportError ExportError::unsafeName(std::string name) {
  std::string message = "'" + name + "' is not a usable file name";
  return ExportError(Kind::unsafeName, std::move(name), std::move(message));
}
ExportError ExportError::notAPlainFolder(std::string name) {
  std::string message =
      "'" + name + "' is not a plain folder (a link or a file), so nothing is written through it";
  return ExportError(Kind::notAPlainFolder, std::move(name), std::move(message));
}

FileSystemEntryKind fileSystemEntryKind(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return FileSystemEntryKind::nothing;
  if (S_ISDIR(info.st_mode)) return FileSystemEntryKind::directory;
  if (S_ISLNK(info.st_mode)) return FileSystemEntryKind::symbolicLink;
  return FileSystemEntryKind::other;
}

std::string exportDateString(Timestamp time) {
  // The database form already rounds to milliseconds; only the separators differ.
  std::string text = formatTimestamp(time);
  std::replace(text.begin(), text.end(), ' ', 'T');
  return text + "Z";
}

NoteExporter::NoteExporter(NoteStore store, AppPaths paths)
    : store_(std::move(store)), paths_(std::move(paths)) {}

void NoteExporter::applyDates(const Note& note, const fs::path& entry) {
  if (fileSystemEntryKind(entry) == FileSystemEntryKind::directory) {
    for (const fs::directory_entry& child : fs::directory_iterator(entry))
      applyDates(note, child.path());
  }
  const std::int64_t ms = millisecondsSinceEpoch(note.modifiedAt);
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest) * 1'000'000}};
  if (::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw fs::filesystem_error("cannot set the modification date", entry,
                               std::error_code(errno, std::generic_category()));
}

std::string NoteExporter::infoJSON(const Note& note, const std::vector<std::string>& tagPins) {
  nlohmann::json own = {
      {"id", note.id},
      {"creationDate", exportDateString(note.createdAt)},
      {"modificationDate", exportDateString(note.modifiedAt)},
      {"pinned", note.isPinnedGlobal},
      {"archived", note.location == NoteLocation::archive},
      {"trashed", note.location == NoteLocation::trash},
      {"readOnly", note.isReadOnly},
      {"tagPins", tagPins},
  };
  nlohmann::json info = {
      {"version", 2},
      {"type", kMarkdownType},
      {"creatorIdentifier", creatorIdentifier},
      {"transient", false},
      {std::string(creatorIdentifier), std::move(own)},
  };
  return info.dump(2);
}

bool NoteExporter::copyAttachments(const Note& note, const fs::path& folder,
                                   std::vector<std::string>& missing) const {
  const fs::path source = paths_.root / "Attachments" / note.id;
  std::set<std::string> seen;
  bool copied = false;
  for (const AttachmentRef& ref : NoteParser::metadata(note.text).attachments) {
    if (!seen.insert(AttachmentFiles::filenameKey(ref.filename)).second) continue;
    const bool usable = AttachmentFiles::isValidFilename(ref.filename);
    struct stat info {};
    const fs::path file = source.string() + "/" + ref.filename;
    if (!usable || ::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      missing.push_back(note.id + "/" + ref.filename);
      continue;
    }
    if (!copied) fs::create_directories(folder);
    fs::copy_file(file, folder / ref.filename, fs::copy_options::none);
    copied = true;
  }
  return copied;
}

ExportedFiles NoteExporter::write(const ExportItem& item, FileExportFormat format,
                                  const fs::path& destination, const ExportOptions& options) const {
  auto [note, pins] = store_.db().read([&](Connection& connection) {
    std::vector<Note> notes = Note::fetchAll(
        connection, "SELECT * FROM note WHERE id = ? AND deletedAt IS NULL", {item.noteId});
    if (notes.empty()) throw StoreError::noteNotFound(item.noteId);
    std::vector<std::string> tagPins;
    auto statement = connection.prepare(
        "SELECT t.displayPath FROM note_pin p JOIN tag t ON t.id = p.tagId\n"
        "WHERE p.noteId = ? ORDER BY t.pathKey");
    statement.bindAll(item.noteId);
    while (statement.step()) tagPins.push_back(statement.columnText(0));
    return std::make_pair(std::move(notes.front()), std::move(tagPins));
  });
  if (note.isLocked) throw ExportError::noteLocked(note.id);

  for (const std::string& name : item.folder)
    if (!isSafeFileName(name)) throw ExportError::unsafeName(name);
  if (!isSafeFileName(item.stem)) throw ExportError::unsafeName(item.stem);

  fs::path target = destination;
  for (const std::string& name : item.folder) target /= name;
  const std::string extension = format == FileExportFormat::markdown     ? ".md"
                                : format == FileExportFormat::textBundle ? ".textbundle"
                                                                         : ".txt";
  const std::string primaryName = item.stem + extension;
  const fs::path finalPrimary = target / primaryName;
  const fs::path finalAttachments = target / item.stem;

  if (fileSystemEntryKind(destination) == FileSystemEntryKind::nothing)
    fs::create_directories(destination);
  fs::path level = destination;
  for (const std::string& name : item.folder) {
    level /= name;
    switch (fileSystemEntryKind(level)) {
      case FileSystemEntryKind::nothing:
        fs::create_directory(level);
        break;
      case FileSystemEntryKind::directory:
        break;
      default:
        throw ExportError::notAPlainFolder(name);
    }
  }

  if (fileSystemEntryKind(finalPrimary) != FileSystemEntryKind::nothing)
    throw ExportError::destinationExists(primaryName);
  if (format == FileExportFormat::markdown &&
      fileSystemEntryKind(finalAttachments) != FileSystemEntryKind::nothing)
    throw ExportError::destinationExists(item.stem);

  std::string text = options.keepTags ? note.text : ExportText::removingTags(note.text);

  // Locked while in use, so that the next export into this folder removes what a killed one
  // left and nothing that is still being written.
  LockedWorkFolder work(target, stagingPrefix, stagingSuffix);
  const fs::path staging = work.path();

  ExportedFiles result{finalPrimary, std::nullopt, {}};
  std::vector<std::pair<fs::path, fs::path>> moves;
  try {
    const fs::path stagedPrimary = staging / primaryName;
    switch (format) {
      case FileExportFormat::textBundle: {
        fs::create_directories(stagedPrimary);
        writeBytes(stagedPrimary / "text.md",
                   ExportText::prefixingAttachmentLinks(text, "assets/"));
        if (copyAttachments(note, stagedPrimary / "assets", result.missingAttachments))
          result.attachmentsFolder = finalPrimary / "assets";
        writeBytes(stagedPrimary / "info.json", infoJSON(note, pins));
        moves.emplace_back(stagedPrimary, finalPrimary);
        break;
      }
      case FileExportFormat::plainText:
        writeBytes(stagedPrimary, PlainTextExport::convert(text));
        moves.emplace_back(stagedPrimary, finalPrimary);
        break;
      case FileExportFormat::markdown: {
        const std::string prefix =
            AttachmentMarkdown::percentEncoded(item.stem, unreservedURLCharacters) + "/";
        writeBytes(stagedPrimary, ExportText::prefixingAttachmentLinks(text, prefix));
        moves.emplace_back(stagedPrimary, finalPrimary);
        if (copyAttachments(note, staging / item.stem, result.missingAttachments)) {
          result.attachmentsFolder = finalAttachments;
          moves.emplace_back(staging / item.stem, finalAttachments);
        }
        break;
      }
    }
    for (const auto& [staged, place] : moves) applyDates(note, staged);
    // The bytes reach the disk before the names do: a crash leaves no empty exported file.
    fsyncTree(staging);
  } catch (...) {
    work.remove();
    throw;
  }

  std::vector<fs::path> moved;
  try {
    for (const auto& [staged, place] : moves) {
      if (beforeMove) beforeMove(place);
      if (!renameExclusive(staged, place))
        throw ExportError::destinationExists(place.filename().string());
      moved.push_back(place);
    }
    fsyncDirectory(target);
  } catch (...) {
    for (const fs::path& place : moved) removeQuietly(place);
    work.remove();
    throw;
  }
  work.remove();
  return result;
}

}  // namespace kivo
