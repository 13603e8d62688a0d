#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importing/apple_notes_client.h"

namespace kivo {

// What the Bear library holds, as its command-line tool counts it.
struct BearLibraryPreview {
  std::int64_t total = 0;  // trash included
  std::int64_t trashed = 0;

  bool operator==(const BearLibraryPreview&) const = default;
  // "1200 notes incl. 14 in trash".
  std::string summary() const;
};

// What an import from Apple Notes would read.
struct AppleNotesPreview {
  struct Folder {
    std::string path;  // "Account / Folder / Sub", or "–" for notes outside any folder
    std::int64_t count = 0;
    bool operator==(const Folder&) const = default;
  };

  std::int64_t total = 0;  // notes outside Recently Deleted
  std::int64_t accounts = 0;
  std::int64_t passwordProtected = 0;
  std::int64_t recentlyDeleted = 0;
  std::vector<Folder> folders;  // in the file manager's order of their paths

  bool operator==(const AppleNotesPreview&) const = default;

  static AppleNotesPreview make(const AppleNotesListing& listing);
  // "340 notes in 12 folders from 2 accounts, 3 locked (skipped)".
  std::string summary() const;
};

}  // namespace kivo
