#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/crash_handler.h"
#include "diagnostics/diagnostics_record.h"

namespace kivo {

// One crash entry that systemd-coredump put in the journal, with the fields that are used.
struct CoredumpEntry {
  std::optional<std::uint64_t> timestampMicroseconds;  // COREDUMP_TIMESTAMP
  std::optional<std::string> signal;                   // COREDUMP_SIGNAL
  std::optional<pid_t> pid;                            // COREDUMP_PID
  std::string message;                                 // MESSAGE

  // The "Stack trace of thread N:" blocks of the message as call stacks, within the record's
  // limits; the first thread (the crashing one) is attributed. Only module file names, build
  // ids, offsets and addresses are taken; function names are never kept.
  static std::vector<DiagnosticsRecord::CallStack> callStacks(std::string_view message) noexcept;
  DiagnosticsRecord record(const DiagnosticsVersions& versions, Timestamp fallbackTime) const;
};

}  // namespace kivo
