#include "automation/base/automation_library.h"

#include <exception>
#include <memory>

#include "automation/base/automation_error.h"
#include "db/change_notifier.h"
#include "foundation/app_identity.h"
#include "foundation/library_launch.h"

namespace kivo {

AppPaths AutomationLibrary::resolvePaths(const std::optional<std::filesystem::path>& dataDirectory,
                                         const Environment& environment,
                                         const AppPaths& production) {
  LaunchContext context;
  // The command line the application would see.
  context.arguments = {"kivonotes"};
  if (dataDirectory) {
    context.arguments.emplace_back(AppPaths::dataDirectoryArgument);
    context.arguments.push_back(dataDirectory->string());
  }
  context.environment = environment;
  context.defaultLibrary = production.root;
  context.identity = AppIdentity::current();
  context.isTestRun = [environment] { return AppPaths::isTestRun(environment); };
  try {
    context.applicationSupport = AppPaths::applicationSupportURL(environment);
    context.home = AppPaths::homeDirectory(environment);
    return AppPaths::resolveLibrary(context);
  } catch (...) {
    throw AutomationError::fromOpenError(std::current_exception());
  }
}

AutomationLibrary AutomationLibrary::open(const std::optional<std::filesystem::path>& dataDirectory,
                                          const Environment& environment,
                                          const AppPaths& production) {
  AppPaths paths = resolvePaths(dataDirectory, environment, production);
  try {
    AppDatabase database = AppDatabase::openExisting(paths.databaseURL());
    auto notifier = std::make_shared<const ChangeNotifier>(ChangeNotifier::defaultChannel);
    NoteStore store = NoteStore(database, notifier, paths).withWriteGuard(schemaWriteGuard);
    return AutomationLibrary{std::move(paths), std::move(database), std::move(store)};
  } catch (...) {
    throw AutomationError::fromOpenError(std::current_exception());
  }
}

void AutomationLibrary::ensureCurrentSchema() const {
  bool current = false;
  try {
    current =
        database.read([](Connection& connection) { return AppDatabase::schemaState(connection); });
  } catch (...) {
    throw AutomationError::fromOpenError(std::current_exception());
  }
  if (!current) throw AutomationError::libraryUpgraded();
}

void AutomationLibrary::schemaWriteGuard(Connection& connection, WriteStage stage) {
  if (stage != WriteStage::begin) return;
  if (!AppDatabase::schemaState(connection)) throw AutomationError::libraryUpgraded();
}

}  // namespace kivo
