#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/coredump_report.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/diagnostics_source.h"

namespace kivo {

// systemd-coredump's journal entries of one executable after a cursor.
struct CoredumpJournal {
  bool available = false;  // false when the journal could not be opened
  std::vector<CoredumpEntry> entries;
  std::optional<std::string> lastCursor;

  static CoredumpJournal read(const std::filesystem::path& executable,
                              const std::optional<std::string>& afterCursor);
};

// The Linux source of diagnostic records: at the start of each stream, the crashes of earlier
// runs (systemd-coredump's journal entries after the kept cursor, and the crash handler's
// pending file, unless the journal has the same process); later, the hangs the watchdog hands
// to `deliver`. CPU and disk-write exceptions have no source here.
class SystemDiagnosticsSource : public DiagnosticsSource {
 public:
  static constexpr std::string_view stateFileName = "source-state.json";

  SystemDiagnosticsSource(std::filesystem::path folder, DiagnosticsVersions versions,
                          std::filesystem::path executable);

  std::shared_ptr<DiagnosticsBatches> batches() override;
  // Hands a record made while the process runs to every open stream.
  void deliver(DiagnosticsRecord record);
  // Streams made from now on end after the reports of earlier runs (tools and tests).
  void finishAfterLaunchReports() { finishAfterLaunch_ = true; }

  static std::vector<DiagnosticsRecord> launchRecords(const std::filesystem::path& folder,
                                                      const DiagnosticsVersions& versions,
                                                      const CoredumpJournal& journal,
                                                      Timestamp now);

 private:
  std::filesystem::path folder_;
  DiagnosticsVersions versions_;
  std::filesystem::path executable_;
  bool finishAfterLaunch_ = false;
  std::mutex mutex_;
  std::vector<std::weak_ptr<DiagnosticsBatches>> streams_;
};

}  // namespace kivo
