#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/import_batch.h"
#include "store/import_records.h"

namespace kivo {

class NoteStore;

struct FileImportOptions {
  bool keepDates = false;          // dates from the file (and a bundle's info.json)
  bool titleFromFilename = false;  // ensure a level-1 heading with the file name

  bool operator==(const FileImportOptions&) const = default;
};

struct FileImportReport {
  std::int64_t created = 0;
  std::int64_t skipped = 0;
  std::int64_t attachmentsCopied = 0;
  std::vector<std::string> warnings;  // each "label: text"
  std::vector<std::string> errors;    // each "label: text"
  bool wasCancelled = false;
  std::vector<std::string> createdNoteIds;

  bool operator==(const FileImportReport&) const = default;
};

class FileImportError : public Error {
 public:
  enum class Kind {
    notOneBundle,
    unsafePackage,
    noTextFile,
    undecodable,
    tooLarge,
    unreadableDocument,
  };

  static FileImportError notOneBundle(std::int64_t count);
  static FileImportError unsafePackage(std::string reason);
  static FileImportError noTextFile();
  static FileImportError undecodable();
  static FileImportError tooLarge();
  static FileImportError unreadableDocument();

  Kind kind() const noexcept { return kind_; }
  std::int64_t count() const noexcept { return count_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  FileImportError(Kind kind, std::int64_t count, std::string reason, std::string message);
  Kind kind_;
  std::int64_t count_;
  std::string reason_;
};

// Imports a Markdown export of the Notes application (folders, ZIP archives of them, or single
// Markdown files) as new notes: attachment links become note attachments, the folders that held
// a note become its tag, and files no note links to are counted. Keeps no link to the source.
// Its limits are the attachment byte limits every file-based import shares.
class AppleNotesExportImporter {
 public:
  struct Limits {
    std::int64_t each = 134'217'728;     // 128 MiB, one attachment
    std::int64_t perNote = 536'870'912;  // 512 MiB, one note's attachments
    std::int64_t total = 2'147'483'648;  // 2 GiB, the whole run

    bool operator==(const Limits&) const = default;
  };

  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  AppleNotesExportImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now,
                           std::filesystem::path temporaryDirectory);

  // Throws only when the library folders or the working folder cannot be created.
  FileImportReport run(const std::vector<std::filesystem::path>& urls,
                       const FileImportOptions& options, const Progress& progress,
                       const std::function<bool()>& isCancelled);

  const Limits limits{};

 private:
  struct NoteFile {
    std::filesystem::path url;
    std::string label;
    std::vector<std::string> folders;
  };
  struct Export {
    std::filesystem::path root;
    std::string label;
    std::vector<std::string> tagBase;
    bool audit = false;
    std::vector<NoteFile> notes;
    std::set<std::string> linked;  // standardized sources of the attachments its notes took
  };
  struct Run;

  void locate(const std::filesystem::path& url, const std::filesystem::path& unpack,
              Run& run) const;
  static void walk(const std::filesystem::path& folder, const std::string& label,
                   const std::vector<std::string>& folders, int depth, Export& into, Run& run);
  void importNote(const NoteFile& file, Export& into, Run& run) const;
  static std::optional<std::string> tagOf(const std::vector<std::string>& path,
                                          const std::string& label, Run& run);
  static void audit(const Export& export_, Run& run);

  NoteStore& store_;
  AppPaths paths_;
  std::function<Timestamp()> now_;
  std::filesystem::path temporaryDirectory_;
};

// What a TextBundle's "info.json" says of its note. Every key is optional.
struct BundleInfo {
  std::optional<Timestamp> created;
  std::optional<Timestamp> modified;
  std::optional<bool> isPinned;
  std::optional<bool> isTrashed;
  std::optional<bool> isArchived;
  std::optional<bool> isReadOnly;
  std::optional<std::vector<std::string>> tagPins;
  // Written by Bear or by this application: the text already carries its tags.
  bool fromBearDialectApp = false;

  bool operator==(const BundleInfo&) const = default;

  // Seconds since 2001-01-01 UTC (a number or numeric text), or ISO 8601 internet time.
  static std::optional<Timestamp> parseDate(const nlohmann::json* value);
  static std::optional<bool> parseBool(const nlohmann::json* value);
};

// Imports picked Markdown and text files, folders, TextBundles and archives of them as new
// notes. One bad item never stops a run: every problem is one line of the report.
class FileImporter {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  enum class DocumentFormat { html, rtf, rtfd };

  // One thing to import, found by classifying the picked items.
  struct Unit {
    enum class Kind { file, bundle, document, evernote, notion };
    Kind kind = Kind::file;
    std::filesystem::path url;
    std::string label;
    std::filesystem::path root{};  // file: the folder relative links may reach
    bool searchable = false;       // file: bare names are looked up anywhere under root
    std::string name{};            // bundle: the note's file-name title
    DocumentFormat format = DocumentFormat::html;

    bool operator==(const Unit&) const = default;
  };

  FileImporter(NoteStore& store, AppPaths paths, std::function<Timestamp()> now,
               std::filesystem::path temporaryDirectory);

  // Throws only when the library folders or the working folder cannot be created.
  FileImportReport importFiles(const std::vector<std::filesystem::path>& urls,
                               const FileImportOptions& options, const Progress& progress,
                               std::stop_token cancel = {});

  // Imports the notes under each (folder, label), each folder its own root.
  FileImportReport importFolders(
      const std::vector<std::pair<std::filesystem::path, std::string>>& folders,
      const FileImportOptions& options, const Progress& progress, std::stop_token cancel = {});

  // The text written after an item's label for a failed item.
  static std::string errorMessage(const std::exception& error);

  struct DecodedText {
    std::string text;
    bool usedFallback = false;
  };
  // UTF-8 (with or without its byte order mark), UTF-16 with a byte order mark, else
  // Windows-1252 or Latin-1. Throws undecodable.
  static DecodedText decodeText(std::string_view bytes);
  // The text with "# title" as its first line after any front matter.
  static std::string addTitleHeading(std::string_view title, std::string_view text);
  // The tags of the front matter's "tags:" or "tag:" entry, each written as a tag.
  static std::vector<std::string> frontMatterTags(std::string_view text);
  static std::string appendFrontMatterTags(std::string text);

  // The bundle's text file, or nothing. Only regular files qualify.
  static std::optional<std::filesystem::path> findTextFile(const std::filesystem::path& folder);
  static BundleInfo readBundleInfo(const std::filesystem::path& url);
  // The only visible subfolder (not a link), or nothing.
  static std::optional<std::filesystem::path> soleSubfolder(const std::filesystem::path& folder);
  // The units found under `folder`: hidden entries, "__MACOSX", links and anything that is not
  // a folder or a regular file are passed over.
  static void walkFolder(const std::filesystem::path& folder, const std::filesystem::path& root,
                         const std::string& label, std::vector<Unit>& units);
  // (created, modified) of a file: its birth time when the file system keeps one.
  std::pair<Timestamp, Timestamp> fileDates(const std::filesystem::path& url) const;
  // The same, with `now` for both when the file's dates cannot be read.
  static std::pair<Timestamp, Timestamp> fileDates(const std::filesystem::path& url,
                                                   const std::function<Timestamp()>& now);
  // The whole regular file at `path`; throws the system error otherwise.
  static std::string readNoteFile(const std::filesystem::path& path);
  // The decoded text with LF line endings, or nothing when it holds only white space (the unit
  // is then counted in `report` as skipped). A fallback decoding adds its warning to
  // `noteWarnings`.
  static std::optional<std::string> noteText(const std::string& label, std::string_view bytes,
                                             std::vector<std::string>& noteWarnings,
                                             FileImportReport& report);
  // A draft's dates: the file's (created, modified), created no later than modified, when they
  // are kept; otherwise now for both.
  static void dateDraft(ImportedNoteDraft& draft,
                        const std::optional<std::pair<Timestamp, Timestamp>>& kept,
                        const std::function<Timestamp()>& now);

  // Refuses an RTFD folder (unsafePackage with the first reason found) that is a link, holds
  // links or special files, nests too deep, or holds too many or too large files. Reads only
  // the properties of its entries.
  static void checkPackage(const std::filesystem::path& url);

  // The parent of working folders: the system's temporary folder ($TMPDIR, else the default).
  static std::filesystem::path defaultTemporaryDirectory();
  // A new private (0700) working folder "morvelin-<kind>-<UUID>" under `parent`, which is
  // created when missing. Throws the file system's error.
  static std::filesystem::path makeWorkFolder(const std::filesystem::path& parent,
                                              std::string_view kind);

  AppleNotesExportImporter::Limits limits;
  // How the new notes of a run are grouped into transactions.
  ImportBatchLimits batchLimits;

 private:
  // The state one run of importUnits shares between its units.
  struct Run {
    const FileImportOptions& options;
    FileImportReport& report;
    ImportBatch& batch;
    std::string label;  // of the unit being imported
    // Vault indexes by the standardized path of their root, each built once per run.
    std::map<std::string, std::shared_ptr<const VaultIndex>> indexes;
    std::int64_t copiedBytes = 0;

    std::shared_ptr<const VaultIndex> index(const std::filesystem::path& root);
  };

  void collectUnits(const std::filesystem::path& url, const std::filesystem::path& subfolder,
                    std::vector<Unit>& units, FileImportReport& report) const;
  void openArchive(const std::filesystem::path& url, const std::string& label,
                   const std::filesystem::path& subfolder, std::vector<Unit>& units,
                   FileImportReport& report) const;
  static Unit singleBundle(const std::filesystem::path& folder, const std::string& stem,
                           const std::string& label);
  void importUnits(const std::vector<Unit>& units, const FileImportOptions& options,
                   const Progress& progress, const std::stop_token& cancel,
                   FileImportReport& report);
  void importUnit(const Unit& unit, Run& run);
  // A Notion export in its own work folder; its report is added to `report`.
  void importNotion(const Unit& unit, const FileImportOptions& options, const Progress& progress,
                    const std::stop_token& cancel, FileImportReport& report);
  void importBundle(const Unit& unit, Run& run);
  AttachmentLinkRewriter rewriter(const std::filesystem::path& noteDir,
                                  const std::filesystem::path& root,
                                  std::shared_ptr<const VaultIndex> index,
                                  std::optional<std::filesystem::path> assets, const Run& run,
                                  std::set<std::string> usedKeys = {}) const;
  void store(const std::string& label, std::string text, std::pair<Timestamp, Timestamp> dates,
             const BundleInfo& info, AttachmentLinkRewriter& rewriter,
             std::vector<std::string> noteWarnings, Run& run);
  void storeNote(std::string text, std::pair<Timestamp, Timestamp> dates, const BundleInfo& info,
                 std::vector<ImportedAttachment> attachments, std::vector<std::string> noteWarnings,
                 Run& run);
  // One HTML, RTF or RTFD document as a note.
  void importDocument(const std::filesystem::path& url, DocumentFormat format,
                      const std::string& label, Run& run);
  void importHTML(const std::filesystem::path& url, const std::string& label, Run& run);
  // One Evernote export, its report merged into the run's.
  void importEvernote(const Unit& unit, Run& run, const std::stop_token& cancel);

  NoteStore& store_;
  AppPaths paths_;
  std::function<Timestamp()> now_;
  std::filesystem::path temporaryDirectory_;
};

namespace detail {
// The scalar of one Windows-1252 byte; 0 for the five bytes the code page leaves undefined.
char32_t windows1252Scalar(unsigned char byte) noexcept;
}  // namespace detail

}  // namespace kivo
