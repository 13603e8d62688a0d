#include "db/app_database.h"

#include <algorithm>
#include <set>

#include "db/log_scrub_mark.h"
#include "db/note_snapshots.h"
#include "foundation/log.h"

namespace kivo {
namespace {

struct SchemaReport {
  bool newer = false;     // some recorded identifier is unknown to this build
  bool complete = false;  // every identifier of this build is recorded
};

SchemaReport inspectSchema(Connection& connection) {
  auto known = libraryMigrator().identifiers();
  auto applied = Migrator::appliedIdentifiers(connection);
  std::set<std::string> recorded(applied.begin(), applied.end());
  SchemaReport report;
  for (const auto& identifier : recorded)
    if (std::find(known.begin(), known.end(), identifier) == known.end()) report.newer = true;
  report.complete = std::all_of(known.begin(), known.end(), [&](const auto& identifier) {
    return recorded.contains(identifier);
  });
  return report;
}

}  // namespace

LibraryOpenError LibraryOpenError::missing(const std::filesystem::path& path) {
  return LibraryOpenError(Kind::missing, path,
                          "No Kivo Notes library found at " + path.string() + ".");
}

LibraryOpenError LibraryOpenError::needsMigration() {
  return LibraryOpenError(Kind::needsMigration, {},
                          "The library needs to be updated. Open Kivo Notes once, then try again.");
}

LibraryOpenError LibraryOpenError::newerThanThisBuild() {
  return LibraryOpenError(
      Kind::newerThanThisBuild, {},
      "The library was written by a newer version of Kivo Notes. Update Kivo Notes and try again.");
}

AppDatabase::AppDatabase(const std::filesystem::path& databaseFile)
    : pool_(DatabasePool::openFile(databaseFile, true)) {
  LogScrubMark::scrubLeftMarks(*pool_);
  auto report = pool_->read([](Connection& c) { return inspectSchema(c); });
  if (report.newer) {
    // Opening it is allowed, but an older build may not understand what the newer one wrote.
    Log("store").fault("library at " + databaseFile.string() +
                       " was written by a newer build; applying only the migrations it lacks");
  }
  libraryMigrator().migrate(*pool_);
  NoteSnapshots::repair(*pool_);
}

AppDatabase AppDatabase::openExisting(const std::filesystem::path& databaseFile) {
  std::error_code ec;
  if (!std::filesystem::exists(databaseFile, ec)) throw LibraryOpenError::missing(databaseFile);
  AppDatabase database(DatabasePool::openFile(databaseFile, false));
  LogScrubMark::scrubLeftMarks(*database.pool_);
  // One look answers both: a newer library is refused before an incomplete one.
  const auto report = database.read([](Connection& c) { return inspectSchema(c); });
  if (report.newer) throw LibraryOpenError::newerThanThisBuild();
  if (!report.complete) throw LibraryOpenError::needsMigration();
  return database;
}

AppDatabase AppDatabase::inMemory() {
  AppDatabase database(DatabasePool::openInMemory());
  libraryMigrator().migrate(*database.pool_);
  return database;
}

bool AppDatabase::schemaState(Connection& connection) {
  auto report = inspectSchema(connection);
  return !report.newer && report.complete;
}

}  // namespace kivo
