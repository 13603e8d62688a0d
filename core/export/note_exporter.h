#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/note.h"
#include "export/export_plan.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "store/note_store.h"

namespace kivo {

enum class FileExportFormat { markdown, textBundle, plainText };

std::string_view rawValue(FileExportFormat format) noexcept;
// Exactly "markdown", "textBundle" or "plainText".
std::optional<FileExportFormat> fileExportFormatFromRawValue(std::string_view raw) noexcept;

struct ExportOptions {
  bool keepTags = false;
  bool operator==(const ExportOptions&) const = default;
};

struct ExportedFiles {
  std::filesystem::path primary;
  // Absent when no attachment was copied (always for plain text).
  std::optional<std::filesystem::path> attachmentsFolder;
  // note id + "/" + file name of each referenced attachment that was not copied.
  std::vector<std::string> missingAttachments;

  bool operator==(const ExportedFiles&) const = default;
};

class ExportError : public Error {
 public:
  enum class Kind { noteLocked, destinationExists, unsafeName, notAPlainFolder };

  static ExportError noteLocked(std::string id);
  static ExportError destinationExists(std::string name);
  static ExportError unsafeName(std::string name);
  static ExportError notAPlainFolder(std::string name);

  Kind kind() const noexcept { return kind_; }
  // The note id, or the name of the entry concerned.
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const ExportError& a, const ExportError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  ExportError(Kind kind, std::string text, std::string message);
  Kind kind_;
  std::string text_;
};

// What lstat finds at a path; a final symbolic link is not followed.
enum class FileSystemEntryKind { directory, symbolicLink, other, nothing };
FileSystemEntryKind fileSystemEntryKind(const std::filesystem::path& path) noexcept;

// "2024-03-05T08:09:10.042Z": UTC, milliseconds rounded half away from zero.
std::string exportDateString(Timestamp time);

// Writes one planned note into a folder as Markdown with its attachments, a TextBundle or plain
// text. Everything is built in a hidden staging folder beside the final place and moved into
// place by exclusive renames; a failure takes back what was moved. Nothing existing is replaced.
class NoteExporter {
 public:
  static constexpr std::string_view creatorIdentifier = "com.saltfernstudio.morvelin";
  static constexpr std::string_view stagingPrefix = ".morvelin-export-";
  static constexpr std::string_view stagingSuffix = ".partial";

  NoteExporter(NoteStore store, AppPaths paths);

  ExportedFiles write(const ExportItem& item, FileExportFormat format,
                      const std::filesystem::path& destination, const ExportOptions& options) const;

  // Stamps the note's modification time on the entry and, for a real folder, on everything
  // inside it, children first. Links are stamped themselves, never followed. Linux keeps no
  // settable creation date, so `createdAt` only reaches info.json.
  static void applyDates(const Note& note, const std::filesystem::path& entry);
  static std::string infoJSON(const Note& note, const std::vector<std::string>& tagPins);

  // Runs before each staged entry is moved to its final place (test seam for entries that
  // appear meanwhile).
  std::function<void(const std::filesystem::path& finalPlace)> beforeMove;

 private:
  // Copies the note's distinct attachments into `folder`; true when anything was copied.
  bool copyAttachments(const Note& note, const std::filesystem::path& folder,
                       std::vector<std::string>& missing) const;

  NoteStore store_;
  AppPaths paths_;
};

}  // namespace kivo
