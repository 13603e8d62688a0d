#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics_record.h"
#include "foundation/timestamp.h"

namespace kivo {

// The versions a report of this process carries.
struct DiagnosticsVersions {
  std::string appVersion = "unknown";
  std::optional<std::string> appBuild;
  std::string osVersion = "unknown";
};

// What the crash handler left for the next launch.
struct PendingCrash {
  int signal = 0;
  Timestamp time;
  pid_t pid = 0;
  DiagnosticsVersions versions;
  // The crashing thread's frames, root first.
  std::vector<DiagnosticsRecord::Frame> frames;

  // Reads the file's text; nothing when it is not a pending crash. Keeps at most the frame
  // budget of one record and never more text than the record's fields may hold.
  static std::optional<PendingCrash> parse(std::string_view text) noexcept;
  DiagnosticsRecord record() const;
};

// The last-chance writer for fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): on an
// alternate stack and with async-signal-safe calls only, it writes "pending-crash" in the
// diagnostics folder (signal, time, pid, the return addresses as module and offset), then lets
// the signal take its default action.
class CrashHandler {
 public:
  static constexpr std::string_view pendingFileName = "pending-crash";

  // Creates the folder (0700, with its parents) when it is missing, makes the module table and
  // installs the handlers; only the first call does anything.
  static void install(const std::filesystem::path& folder, const DiagnosticsVersions& versions);
  static bool isInstalled() noexcept;

  // The return addresses of the calling thread mapped through the module table made at
  // install (or now, when nothing was installed), root first. For the hang sampler.
  static std::vector<DiagnosticsRecord::Frame> framesFor(const void* const* addresses,
                                                         std::size_t count);
};

// The kernel's numeric version and the release's code name: "Linux 6.1.0 (bookworm)".
std::string linuxOSVersion();
std::string linuxOSVersion(std::string_view kernelRelease, std::string_view osRelease);

}  // namespace kivo
