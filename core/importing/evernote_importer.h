#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/timestamp.h"
#include "importing/enex_reader.h"
#include "importing/file_importer.h"

namespace kivo {

class NoteStore;

// Imports one Evernote export (".enex") as new notes: Markdown bodies, resources as
// attachments, tags and the notebook as hashtags, the source address and the dates. The file is
// read once as a stream and each note is stored before the next is read, so a damaged file
// keeps every note before the damage and one bad note never ends the run.
class EvernoteImporter {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t expected)>;
  using IsCancelled = std::function<bool()>;

  EvernoteImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now);

  // Throws only when the library folders cannot be created.
  FileImportReport importFile(const std::filesystem::path& url, const FileImportOptions& options,
                              const Progress& progress, const IsCancelled& isCancelled);
  // The places where "<note>" occurs in the file, for progress; 0 when it cannot be opened.
  static std::int64_t countNotes(const std::filesystem::path& url);
  FileImportReport run(const ENEXReader::Source& source, const std::string& notebook,
                       const std::string& label, std::int64_t expected,
                       const FileImportOptions& options, const Progress& progress,
                       const IsCancelled& isCancelled);

  // The body with its Evernote elements replaced by marker tokens of capitals and digits,
  // which the HTML converter passes through as they are.
  struct MarkedENML {
    std::string html;
    std::vector<std::string> media;  // lower-cased hashes; a marker's number is its index
    std::int64_t encrypted = 0;

    bool operator==(const MarkedENML&) const = default;
  };
  static MarkedENML markENML(std::string_view body);
  // The attributes written after a tag's name: lower-cased names to values as written.
  static std::map<std::string, std::string> tagAttributes(std::string_view text);
  // Lines carrying to-do markers become task lines.
  static std::string expandTodoMarkers(std::string_view markdown);

  static std::string resourceFileName(const std::optional<std::string>& fileName,
                                      std::string_view mime, std::string_view hash);
  static std::string attachmentMarkdown(std::string_view name, bool isImage);
  // "20130730T205204Z" as a UTC date; nothing for any other form.
  static std::optional<Timestamp> parseENEXDate(std::string_view text);

  ENEXLimits limits;
  ENEXReader::Decoder decoder = decodeENEXBase64;

 private:
  struct Context;
  void importNote(ENEXNote note, std::int64_t n, Context& context);

  NoteStore& store_;
  AppPaths paths_;
  std::function<Timestamp()> now_;
};

}  // namespace kivo
