#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "test_support/shim_vfs.h"

// A file layer for a child process that keeps what each database file and write-ahead log held
// when it was last synced: what the disk would still hold after a power cut, when nothing
// written since the last sync reached it.
namespace kivo::test::powerCutVfs {

inline std::mutex mutex;
// By path; none for a file deleted since. A file is taken as durable as it was when the process
// first opened it.
inline std::map<std::string, std::optional<std::string>> durable;

inline bool kept(const shimVfs::ShimFile* file) {
  return file->name != nullptr && (file->openFlags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
}

inline std::string contentOf(shimVfs::ShimFile* file) {
  sqlite3_file* real = file->real();
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return {};
  std::string content(static_cast<std::size_t>(size), '\0');
  if (size > 0) real->pMethods->xRead(real, content.data(), static_cast<int>(size), 0);
  return content;
}

inline void opened(shimVfs::ShimFile* file) {
  if (!kept(file)) return;
  std::lock_guard lock(mutex);
  if (const auto found = durable.find(file->name); found == durable.end() || !found->second)
    durable[file->name] = contentOf(file);
}

inline int syncKeeping(sqlite3_file* f, int flags) {
  const int rc = shimVfs::shimSync(f, flags);
  shimVfs::ShimFile* file = shimVfs::shimOf(f);
  if (rc == SQLITE_OK && kept(file)) {
    std::lock_guard lock(mutex);
    durable[file->name] = contentOf(file);
  }
  return rc;
}

inline int removeKeeping(sqlite3_vfs*, const char* name, int syncDirectory) {
  {
    std::lock_guard lock(mutex);
    if (const auto found = durable.find(name); found != durable.end()) found->second.reset();
  }
  return shimVfs::realVfs->xDelete(shimVfs::realVfs, name, syncDirectory);
}

inline constexpr sqlite3_io_methods kMethods =
    shimVfs::methodsWith(shimVfs::shimWrite, syncKeeping);

// Makes the layer the default one; call once, before the first connection opens.
inline void install() { shimVfs::install("power-cut", kMethods, removeKeeping, opened); }

// Writes what the disk holds of each file in `folder` into `into`, under the same name.
inline void writeDurable(const std::filesystem::path& folder, const std::filesystem::path& into) {
  std::lock_guard lock(mutex);
  std::filesystem::create_directories(into);
  for (const auto& [name, content] : durable) {
    const std::filesystem::path path(name);
    if (!content || path.parent_path() != folder) continue;
    std::ofstream(into / path.filename(), std::ios::binary) << *content;
  }
}

// The library in `folder` as the disk holds it after the cut: its files as written to `cut`,
// without the shared-memory index that a reopen builds again.
inline void restoreDurable(const std::filesystem::path& cut, const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".sqlite") != std::string::npos) std::filesystem::remove(entry.path());
  }
  for (const auto& entry : std::filesystem::directory_iterator(cut))
    std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
}

}  // namespace kivo::test::powerCutVfs
