#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "importing/apple_notes_client.h"
#include "importing/folder_tag.h"
#include "importing/html_to_markdown.h"
#include "store/import_records.h"
#include "store/setting_key.h"

namespace kivo {

class NoteStore;

struct AppleNotesImportReport {
  std::int64_t total = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t conflicts = 0;
  std::int64_t passwordProtected = 0;
  std::int64_t recentlyDeleted = 0;
  std::int64_t imagesCopied = 0;
  std::int64_t missingInNotes = 0;
  std::int64_t deletedInKivoNotes = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool wasCancelled = false;

  bool operator==(const AppleNotesImportReport&) const = default;
};

// Imports the notes of the Notes application, again and again: each note is tied to its library
// note by an external reference whose hashes tell a later run whether to leave the note alone,
// refresh its reference, re-import it, or make a conflict copy. A note deleted in the library is
// never imported again.
class AppleNotesImporter {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
  using Convert = std::function<HTMLToMarkdown::Result(std::string_view html)>;

  // A note whose body could not be obtained.
  class ImportError : public Error {
   public:
    explicit ImportError(std::string message) : Error(std::move(message)) {}
  };

  static constexpr std::string_view source = "applenotes";
  static inline const SettingKey<std::string> accountLevelTagsKey{
      "appleNotesImport.accountLevelTags", ""};
  static constexpr std::string_view conflictLabel = "Apple Notes conflict";

  // The metadata recorded with every note; Notes carries none of it.
  static SourceMetadata sourceMetadata();
  // Top-level folder names that count as an account's default folder when Notes names none.
  static bool isDefaultFolderName(std::string_view lowerCasedName);

  // The conversion the application uses: no image limits, no base address, Notes bodies.
  static HTMLToMarkdown::Result convertBody(std::string_view html);

  // A batch size below 2 fetches one note per call.
  AppleNotesImporter(NoteStore& store, AppPaths paths, AppleNotesClient& client,
                     std::int64_t batchSize = 10, std::function<Timestamp()> now = {},
                     Convert convert = convertBody);

  // Throws only when the library folders, the listing, the references or the account-level
  // setting cannot be had; every failure of one note is a line of the report.
  AppleNotesImportReport run(const Progress& progress, const std::function<bool()>& isCancelled);

  // "f:<folder digest>;m:<name and dates digest>"; the part before ";" changes when the note
  // moves or a folder on its path is renamed.
  static std::string listingHash(const AppleNotesRecord& note, const AppleNotesListing& listing);
  // The same with the note's folder path, outermost first, already looked up.
  static std::string listingHash(const AppleNotesRecord& note,
                                 const std::vector<AppleNotesFolder>& path);
  static std::string bodyHash(const AppleNotesRecord& note, std::string_view html);
  // The note's name as the title heading when the converted Markdown has no title of its own.
  static std::string composedText(std::string_view markdown, std::string_view name);
  // The note's trimmed name in curly quotes (80 characters at most), or its id.
  static std::string displayName(const AppleNotesRecord& note);

  const std::int64_t batchSize;

 private:
  struct Run;
  struct Planned;
  struct TagContext;

  void fetchBatch(std::vector<std::string> batch, Run& run) const;
  AppleNotesBody body(const std::string& id, Run& run) const;
  void importOne(const Planned& plan, const AppleNotesBody& body,
                 const std::optional<ExternalRef>& reference, const std::string& pathText,
                 Run& run) const;

  NoteStore& store_;
  AppPaths paths_;
  AppleNotesClient& client_;
  std::function<Timestamp()> now_;
  Convert convert_;
};

}  // namespace kivo
