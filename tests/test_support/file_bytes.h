#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/durable_file.h"

namespace kivo::test {

inline std::string bytesOf(const std::filesystem::path& path) {
  return readFileIfExists(path).value_or("<missing>");
}

// Replaces a file's bytes outright, as damage or another writer would.
inline void putBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Fills a folder outside a library with the named files (each holding "outside <name>"), then
// puts a symbolic link to it at `link`, in place of whatever was there.
inline void linkToOutsideFolder(const std::filesystem::path& link,
                                const std::filesystem::path& outside,
                                std::initializer_list<const char*> files) {
  for (const char* name : files) putBytes(outside / name, std::string("outside ") + name);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove_all(link);
  std::filesystem::create_directory_symlink(outside, link);
}

// Every name in a folder, sorted; empty when it does not exist.
inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// One thing a sweep of leftovers must keep, and the check without which it would go: `make` puts
// it at a path and says false when this user cannot make it (only root can give a file away).
struct KeptCase {
  const char* check;
  std::function<bool(const std::filesystem::path&)> make;
};

// Gives `path` to another user, which only root can; false when it could not.
inline bool giveToAnotherUser(const std::filesystem::path& path) {
  return ::lchown(path.c_str(), 65534, 65534) == 0;
}

// Every item below a folder, links not followed: relative path to its bytes, "<folder>" or
// "<link> " and the link's destination text. Two equal snapshots mean nothing there was written,
// cut, moved or removed.
inline std::map<std::string, std::string> treeSnapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexical: relative() would resolve a link and name it by its destination.
    const std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      items[name] = "<link> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      items[name] = "<folder>";
    } else {
      items[name] = bytesOf(it->path());
    }
  }
  return items;
}

// Each case made in a new folder `parent` / "chosen-<n>" (at `place` of that folder), with what
// the folder then holds: the folders a sweep must leave as they were. A case this user cannot
// make is said and skipped.
struct KeptFolder {
  const char* check;
  std::filesystem::path folder;
  std::map<std::string, std::string> tree;
};
inline std::vector<KeptFolder> makeKept(
    const std::vector<KeptCase>& cases, const std::filesystem::path& parent,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& place) {
  std::vector<KeptFolder> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::filesystem::path folder = parent / ("chosen-" + std::to_string(i));
    std::filesystem::create_directories(folder);
    if (!cases[i].make(place(folder))) {
      std::cout << "not checked, as only root can make it: " << cases[i].check << "\n";
      continue;
    }
    folders.push_back({cases[i].check, folder, treeSnapshot(folder)});
  }
  return folders;
}

}  // namespace kivo::test
