#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "automation/base/automation_error.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "kivo_version.h"
#include "store/note_store.h"

namespace kivo {

// Version texts of the automation interfaces.
struct AutomationVersion {
  AutomationVersion() = delete;
  static constexpr std::string_view version = KIVO_VERSION;
  static constexpr std::string_view build = KIVO_BUILD_NUMBER;
  static constexpr std::string_view display = KIVO_VERSION_DISPLAY;
};

// The library as a process other than the application sees it. Opening never creates or
// migrates a library, and a store opened here refuses every write once a newer build has
// changed the schema. Copies share the database and the store.
struct AutomationLibrary {
  AppPaths paths;
  AppDatabase database;
  NoteStore store;

  // Throws AutomationError for every failure; never returns a partial library.
  static AutomationLibrary open(const std::optional<std::filesystem::path>& dataDirectory,
                                const Environment& environment, const AppPaths& production);
  static AppPaths resolvePaths(const std::optional<std::filesystem::path>& dataDirectory,
                               const Environment& environment, const AppPaths& production);
  // Throws AutomationError when the schema is no longer the one this build knows.
  void ensureCurrentSchema() const;
  // Installed by open on the store: at the start of every write, checks the schema in the
  // write's own connection and refuses with AutomationError::libraryUpgraded.
  static void schemaWriteGuard(Connection& connection, WriteStage stage);
};

// Runs `body` in one read of the command's library; failures become AutomationErrors.
template <class F>
auto readLibrary(const AutomationLibrary& library, F&& body) {
  try {
    return library.database.read(std::forward<F>(body));
  } catch (...) {
    throw AutomationError::fromReadError(std::current_exception());
  }
}

}  // namespace kivo
