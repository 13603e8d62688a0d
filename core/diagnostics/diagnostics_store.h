#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics_record.h"
#include "foundation/timestamp.h"

namespace kivo {

// Where the private reports folder is: beside the library folder, never inside it.
struct DiagnosticsLocation {
  static std::string folderName(bool development);
  static std::filesystem::path folder(const std::filesystem::path& base, bool development);
  // In the user's data folder, named for the running build.
  static std::filesystem::path defaultFolder();
};

struct DiagnosticsRetention {
  std::int64_t maxFiles = 20;
  double maxAge = 7'776'000;
  std::int64_t maxTotalBytes = 2'097'152;
  std::int64_t maxFileBytes = 262'144;
  bool operator==(const DiagnosticsRetention&) const = default;
  static const DiagnosticsRetention standard;
};

// One JSON file per report, pruned by age, count and total size after every write. Holds no
// state but its folder: two stores of one folder behave alike.
class DiagnosticsStore {
 public:
  struct Entry {
    std::filesystem::path url;
    std::optional<DiagnosticsRecord> record;
  };

  DiagnosticsStore(std::filesystem::path folder, DiagnosticsRetention retention)
      : folder_(std::move(folder)), retention_(retention) {}

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const DiagnosticsRetention& retention() const noexcept { return retention_; }

  // Stores the sanitised record under a name made from `date`, which is also "now" for pruning.
  // Throws the encoder's or the file system's error.
  std::filesystem::path write(const DiagnosticsRecord& record, Timestamp date) const;
  // Every report file, newest first; unreadable ones without a record. Never fails.
  std::vector<Entry> entries() const noexcept;

  // Halves every stack's frames (marking the record truncated) until the encoding fits.
  static std::string encodeWithinLimit(DiagnosticsRecord record, std::int64_t limit);
  // "yyyyMMdd-HHmmss" in UTC, and back.
  static std::string fileNameStamp(Timestamp date);
  static std::optional<Timestamp> parseFileNameStamp(std::string_view text);
  static bool isReportFileName(std::string_view name);
  // Creates the folder and any missing parent with mode 0700; an existing one is left as it is.
  static void createPrivateFolder(const std::filesystem::path& folder);

 private:
  struct ManagedFile {
    std::filesystem::path url;
    Timestamp date;
    std::int64_t size = 0;
  };
  std::vector<ManagedFile> managedFiles() const noexcept;
  void prune(Timestamp now) const noexcept;

  std::filesystem::path folder_;
  DiagnosticsRetention retention_;
};

}  // namespace kivo
