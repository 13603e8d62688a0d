#include "captureinbox/recent_notes_file.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "foundation/durable_file.h"

namespace kivo {
std::optional<RecentNotesFile> RecentNotesFile::recentNotes(const NoteStore& store,
                                                            bool applicationLockOn) {
  if (applicationLockOn) return std::nullopt;
  return store.db().read([](Connection& connection) {
    RecentNotesFile file;
    auto statement = connection.prepare(sql);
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

}  // namespace kivo
