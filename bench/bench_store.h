#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app_paths.h"
#include "store/note_store.h"
#include "synced_file.h"

namespace kivo::bench {

// A note store on its own library in a private bench folder.
class BenchStore {
 public:
  // With `notifying`, commits also post the change notification, as the running app does.
  explicit BenchStore(const std::string& prefix, bool notifying = false);

  NoteStore& store() { return *store_; }
  const AppPaths& paths() const { return paths_; }
  // The private folder holding the library; importers make their work folders here.
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Inserts the texts as new notes, 500 to a transaction so that setting up a large library
  // does not take one transaction per note; answers their identifiers in order.
  std::vector<std::string> insertNotes(const std::vector<std::string>& texts);
  // Fills the library with `notes` notes and one attachment on every tenth of them, `mebibytes`
  // MiB in all, of random bytes so that compression does not hide the copying.
  void fillWithAttachments(int notes, std::int64_t mebibytes);

 private:
  BenchFolder folder_;
  AppPaths paths_;
  std::unique_ptr<NoteStore> store_;
};

}  // namespace kivo::bench
