#include "captureinbox/recent_notes_file.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "db/database_error.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {
namespace {

constexpr const char* kRecentNotesSQL =
    "SELECT id, title FROM note\n"
    "WHERE location = 'notes' AND deletedAt IS NULL AND isLocked = 0 AND isReadOnly = 0\n"
    "ORDER BY modifiedAt DESC, id DESC LIMIT ?";

// A short code for the log that carries no note text.
std::string logSafeCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileError& e) {
    return "file error " + std::to_string(e.code());
  } catch (const std::system_error& e) {
    return "system error " + std::to_string(e.code().value());
  } catch (const DatabaseError&) {
    return "database error";
  } catch (...) {
    return "error";
  }
}

}  // namespace

std::optional<RecentNotesFile> RecentNotesFile::recentNotes(const NoteStore& store,
                                                            bool applicationLockOn) {
  if (applicationLockOn) return std::nullopt;
  return store.db().read([](Connection& connection) {
    RecentNotesFile file;
    auto statement = connection.prepare(kRecentNotesSQL);
    statement.bindAll(static_cast<std::int64_t>(limit));
    while (statement.step()) {
      std::string title = statement.columnText(1);
      file.notes.push_back({statement.columnText(0), title.empty() ? "Untitled" : title});
    }
    return file;
  });
}

std::string RecentNotesFile::json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : notes) list.push_back({{"id", entry.id}, {"title", entry.title}});
  // nlohmann::json keeps object keys sorted.
  return nlohmann::json{{"notes", list}}.dump();
}

void RecentNotesFile::write(const std::optional<RecentNotesFile>& file,
                            const std::filesystem::path& container) {
  const auto destination = container / fileName;
  if (file) {
    writeFileDurably(destination, file->json());
    return;
  }
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
    throw FileError("remove", destination, errno);
}

bool RecentNotesPublisher::refresh(const NoteStore& store, bool applicationLockOn,
                                   bool forced) noexcept {
  try {
    auto file = RecentNotesFile::recentNotes(store, applicationLockOn);
    if (!forced && hasPublished_ && file == published_) return false;
    RecentNotesFile::write(file, container_);
    published_ = std::move(file);
    hasPublished_ = true;
    return true;
  } catch (...) {
    Log::of("store").error("could not update the share list: " +
                           logSafeCode(std::current_exception()));
    return false;
  }
}

}  // namespace kivo
