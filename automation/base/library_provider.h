#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "automation/base/automation_context.h"
#include "automation/base/automation_library.h"

namespace kivo {

// Opens the library on first use and hands the same one out while it is still the right
// library: the folder the process would open now is the open one's folder and its database file
// is still there. Otherwise it opens again; a failed open leaves nothing behind, so the next
// request tries again. Shared by a command's environment and the MCP server's requests.
class LibraryProvider {
 public:
  // Opens the library or throws AutomationError.
  using Opener = std::function<AutomationLibrary()>;
  // The library folder the process would open now; nothing when that cannot be told.
  using RootResolver = std::function<std::optional<std::filesystem::path>()>;

  explicit LibraryProvider(Opener open, RootResolver currentRoot = {});

  // The provider of a command: the library of `dataDirectory` (or, without it, the one the
  // context's environment and default library lead to).
  static std::shared_ptr<LibraryProvider> forDataDirectory(
      std::optional<std::filesystem::path> dataDirectory, const AutomationContext& context);

  // Throws AutomationError: the opener's failure, or the schema check's when a newer build has
  // upgraded the open library (that library stays, and keeps being refused).
  AutomationLibrary library();

 private:
  bool stillFits(const AutomationLibrary& library) const;

  std::mutex lock_;
  const Opener open_;
  const RootResolver currentRoot_;
  std::optional<AutomationLibrary> opened_;
};

}  // namespace kivo
