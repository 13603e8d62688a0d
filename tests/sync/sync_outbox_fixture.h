#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/symmetric_key.h"
#include "foundation/filename_key.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_queue.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

// A library bound to a sync account, with the queue and preparer of that account.
class SyncOutboxTest : public StoreTest {
 protected:
  static constexpr const char* kAccount = "acct-1";

  SyncOutboxTest() : key_(std::string(32, '\x2a')), queue_(db_) {}

  void enable() { queue_.enable(kAccount); }
  SyncAttachmentPreparer preparer() { return {db_, paths_, kAccount, key_}; }

  // An attachment row of `noteId` with its file.
  void addAttachment(const std::string& id, const std::string& noteId, const std::string& filename,
                     const std::string& content) {
    exec(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti) "
        "VALUES(?,?,?,?,?,?,'public.png')",
        id, noteId, filename, FilenameKey::make(filename), at(1), at(2));
    writeFile(paths_.attachmentsURL() / noteId / filename, content);
  }

  std::filesystem::path attachmentFile(const std::string& noteId, const std::string& filename) {
    return paths_.attachmentsURL() / noteId / filename;
  }

  // The blobs this device made, CACHEDIR.TAG left out.
  std::vector<std::string> madeBlobs() {
    std::vector<std::string> names;
    const auto folder = paths_.root / "SyncBlobs";
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename() != "CACHEDIR.TAG") names.push_back(entry.path().filename());
    return names;
  }

  std::int64_t count(const char* sql) { return scalar<std::int64_t>(sql).value_or(-1); }
  std::int64_t generation(const char* type, const std::string& localId) {
    return scalar<std::int64_t>(
               "SELECT generation FROM sync_dirty WHERE entityType=? AND localId=?", type, localId)
        .value_or(0);
  }

  // Every mutation the queue can build now.
  std::vector<SyncMutation> drain() {
    std::vector<SyncMutation> built;
    while (auto mutation = queue_.enqueueNext(key_)) built.push_back(*mutation);
    return built;
  }

  std::vector<std::string> outboxTypes() {
    return textColumn(db_, "SELECT entityType FROM sync_outbox ORDER BY ordinal");
  }

  // What the service stores for an accepted mutation.
  static SyncEntity accepted(const SyncMutation& mutation, std::int64_t sequence = 1) {
    return {mutation, mutation.parentRevision + 1, sequence, 1'765'000'000'000};
  }

  SymmetricKey key_;
  SyncQueue queue_;
};

}  // namespace kivo::test
