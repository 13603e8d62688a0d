#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "export/export_job.h"
#include "export/export_plan.h"
#include "exporting/export_renderer.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "store/note_store.h"

namespace kivo {

// What one export run reads of the application.
struct ExportJobServices {
  NoteStore store;
  AppPaths paths;
  ExportRenderer* renderer = nullptr;  // HTML, PDF and RTF fail with "page not available" when null
  // The look for a theme id; nullopt, or an id not in the catalogue, gives the light theme.
  std::function<ExportLook(const std::optional<std::string>& themeId)> exportLook;
  std::function<bool()> isLocked;
  std::function<std::int64_t()> generation;
  // Writes an open editing session's text to the store; throws when that fails.
  std::function<void(const std::string& noteId)> flushSession;
  // Rendered HTML to RTF data; throws when that fails.
  std::function<std::string(const std::string& html)> richText;
};

// Writes a planned batch into a folder: every note is staged in a hidden, locked folder inside
// the destination (named as the core exporter's), then moved into place; a stop while placing
// takes back what was placed.
class ExportJobRunner {
 public:
  struct Staged {
    ExportItem item;
    // Names directly inside the note's folder, in the order they are placed.
    std::vector<std::string> units;
    std::vector<std::string> missing;
    Timestamp createdAt;
    Timestamp modifiedAt;
  };

  struct Placement {
    Staged entry;
    std::vector<std::filesystem::path> placed;
    std::vector<std::filesystem::path> createdFolders;
  };

  using Progress = std::function<void(int done, int total)>;

  explicit ExportJobRunner(ExportJobServices services);

  ExportJobReport run(const ExportPlan::Result& plan, const ExportSettings& settings,
                      const std::filesystem::path& destination, const Progress& progress,
                      const std::function<bool()>& isCancelled, std::stop_token stop = {});

  // Runs before each staged file is written.
  std::function<void(const std::filesystem::path&)> beforeStageWrite;
  // Runs after each item so that the interface can update.
  std::function<void()> yield;
  // Runs before each staged entry is placed (test seam for a lock or a crash while placing).
  std::function<void(const Staged&)> beforePlace;

  static void checkNames(const ExportItem& item);
  static void preflight(const ExportItem& item, ExportFormat format,
                        const std::filesystem::path& destination);
  // Creates the item's missing folders and moves its units in without replacing anything;
  // on failure takes back its own moves and folders and throws.
  static Placement place(const Staged& entry, const std::filesystem::path& destination,
                         const std::filesystem::path& staging);
  static void rollBack(const Placement& placement) noexcept;
  static void applyFolderDates(const std::vector<Placement>& placements,
                               const std::filesystem::path& destination) noexcept;
  // The text of a report line for any error of a run.
  static std::string errorText(const std::exception& error);
  static std::string errorText(const std::exception_ptr& error);

 private:
  bool mayProceed() const;
  Staged stage(const ExportItem& item, const std::filesystem::path& staging,
               const ExportJob::LinkGroups& groups);

  ExportJobServices services_;
  ExportSettings settings_;
  std::function<bool()> isCancelled_;
  std::stop_token stop_;
  std::int64_t generation_ = 0;
};

}  // namespace kivo
