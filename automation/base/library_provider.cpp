#include "automation/base/library_provider.h"

#include <system_error>
#include <utility>

#include "automation/base/automation_error.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// One spelling per folder: links and "." or ".." resolved where the folder exists, no trailing
// separator.
fs::path comparableFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) resolved = folder.lexically_normal();
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

LibraryProvider::LibraryProvider(Opener open, RootResolver currentRoot)
    : open_(std::move(open)), currentRoot_(std::move(currentRoot)) {}

std::shared_ptr<LibraryProvider> LibraryProvider::forDataDirectory(
    std::optional<fs::path> dataDirectory, const AutomationContext& context) {
  auto open = [dataDirectory, environment = context.environment, production = context.production] {
    return AutomationLibrary::open(dataDirectory, environment, production);
  };
  auto currentRoot = [dataDirectory, environment = context.environment,
                      production = context.production]() -> std::optional<fs::path> {
    try {
      return AutomationLibrary::resolvePaths(dataDirectory, environment, production).root;
    } catch (const AutomationError&) {
      // The same failure surfaces when the library is opened.
      return std::nullopt;
    }
  };
  return std::make_shared<LibraryProvider>(std::move(open), std::move(currentRoot));
}

bool LibraryProvider::stillFits(const AutomationLibrary& library) const {
  if (currentRoot_) {
    if (const auto root = currentRoot_();
        root && comparableFolder(*root) != comparableFolder(library.paths.root))
      return false;
  }
  std::error_code ec;
  return fs::exists(library.paths.databaseURL(), ec);
}

AutomationLibrary LibraryProvider::library() {
  std::lock_guard guard(lock_);
  if (opened_ && stillFits(*opened_)) {
    opened_->ensureCurrentSchema();
    return *opened_;
  }
  opened_.reset();
  opened_ = open_();
  return *opened_;
}

}  // namespace kivo
