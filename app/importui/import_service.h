#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "importing/apple_notes_client.h"
#include "importing/apple_notes_importer.h"
#include "importing/bear_importer.h"
#include "importing/file_importer.h"
#include "importui/import_previews.h"
#include "store/note_store.h"

namespace kivo {

// The cooperative stop of one run: set on the main thread, read by the importer's cancel check
// on the run's thread. It never goes back; every run gets a new flag.
class CancelFlag {
 public:
  void cancel() noexcept { value_.store(true); }
  bool isCancelled() const noexcept { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

enum class FileImportMode { files, appleNotesExport };

// The report the import views show.
struct ImportSummary {
  struct Row {
    std::string label;
    std::int64_t count = 0;
    bool operator==(const Row&) const = default;
  };

  std::string title;
  std::vector<Row> rows;  // every count of the source, zeros included
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool wasCancelled = false;
  std::string headline;
  std::int64_t changedCount = 0;  // notes the run changed in the library

  bool operator==(const ImportSummary&) const = default;

  static ImportSummary bear(const BearImportReport& report, bool pull);
  static ImportSummary appleNotes(const AppleNotesImportReport& report);
  static ImportSummary files(const FileImportReport& report);
  // "2 created, 1 updated, 1 error."; with no part, "Nothing was imported." when
  // `nothingImported`, otherwise `emptyText`.
  static std::string headlineOf(const std::vector<std::pair<std::string, std::int64_t>>& items,
                                std::int64_t errorCount, std::int64_t warningCount,
                                bool nothingImported, const std::string& emptyText);
  // The word as it goes after the number: "conflict copies", "errors", "3 created".
  static std::string countLabel(const std::string& word, std::int64_t count);
};

// A preview or a run that could not complete, worded for the user.
struct ImportFailure {
  std::string message;
  bool operator==(const ImportFailure&) const = default;

  static ImportFailure from(std::exception_ptr error);
};

// The work behind the import views. Every operation is slow and runs off the main thread; each
// throws the error of the tool or importer it ran.
class ImportService {
 public:
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
  using CancelCheck = std::function<bool()>;

  virtual ~ImportService() = default;
  virtual BearLibraryPreview bearPreview(const std::filesystem::path& bearCLI) = 0;
  virtual AppleNotesPreview appleNotesPreview() = 0;
  virtual ImportSummary importFromBear(const std::filesystem::path& bearCLI, bool pull,
                                       const Progress& progress,
                                       const CancelCheck& isCancelled) = 0;
  virtual ImportSummary importFromAppleNotes(const Progress& progress,
                                             const CancelCheck& isCancelled) = 0;
  virtual ImportSummary importFiles(const std::vector<std::filesystem::path>& urls,
                                    const FileImportOptions& options, FileImportMode mode,
                                    const Progress& progress, const CancelCheck& isCancelled) = 0;
  virtual FileImportReport importFileReport(const std::vector<std::filesystem::path>& urls,
                                            const FileImportOptions& options,
                                            const CancelCheck& isCancelled) = 0;
};

// Whether a program the live importers run is there: an executable file at that path.
bool isInstalledTool(const std::filesystem::path& executable);

// The service over the library's store and the real importers.
class LiveImportService final : public ImportService {
 public:
  LiveImportService(NoteStore store, AppPaths paths,
                    std::shared_ptr<AppleNotesClient> appleNotes = defaultAppleNotesClient(),
                    std::function<Timestamp()> now = {});

  // Reads Notes through its scripting, with the times an import allows.
  static std::shared_ptr<AppleNotesClient> defaultAppleNotesClient();

  BearLibraryPreview bearPreview(const std::filesystem::path& bearCLI) override;
  AppleNotesPreview appleNotesPreview() override;
  ImportSummary importFromBear(const std::filesystem::path& bearCLI, bool pull,
                               const Progress& progress, const CancelCheck& isCancelled) override;
  ImportSummary importFromAppleNotes(const Progress& progress,
                                     const CancelCheck& isCancelled) override;
  ImportSummary importFiles(const std::vector<std::filesystem::path>& urls,
                            const FileImportOptions& options, FileImportMode mode,
                            const Progress& progress, const CancelCheck& isCancelled) override;
  FileImportReport importFileReport(const std::vector<std::filesystem::path>& urls,
                                    const FileImportOptions& options,
                                    const CancelCheck& isCancelled) override;

 private:
  NoteStore store_;  // a handle on the library's store
  AppPaths paths_;
  std::shared_ptr<AppleNotesClient> appleNotes_;
  std::function<Timestamp()> now_;
};

}  // namespace kivo
