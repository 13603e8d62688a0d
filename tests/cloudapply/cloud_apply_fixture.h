#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloudapply/cloud_applier.h"
#include "sync/sync_blob_transfer.h"
#include "syncapply/note_fixture.h"

namespace kivo::test {

// Serves blobs from one folder, as the cloud's transport serves files already in the library.
class FolderBlobs final : public SyncBlobTransport {
 public:
  explicit FolderBlobs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void upload(const std::vector<std::string>&, std::stop_token) override {}
  std::filesystem::path download(const std::string& hash, std::stop_token) override {
    const std::filesystem::path file = folder_ / hash;
    if (!std::filesystem::exists(file)) throw SyncProtocolError::invalidPayload("no such blob");
    return file;
  }

 private:
  std::filesystem::path folder_;
};

// Runs the operation directly, as the core's callers do; `skip` makes it decline instead.
class DirectCoordinator final : public SyncCommitCoordinator {
 public:
  void commit(const Operation& operation) override {
    commitInScope(SyncCommitScope::unknown(), operation);
  }
  void commitInScope(const SyncCommitScope& scope, const Operation& operation) override {
    scopes.push_back(scope);
    if (!skip) operation();
  }
  bool skip = false;
  std::vector<SyncCommitScope> scopes;
};

// Version `ver` of note `id` as the reconciler hands it over, against `base` when given.
inline CloudApplyInput cloudInput(const std::string& id, SyncRemoteValue value,
                                  std::optional<SyncRemoteValue> base = std::nullopt,
                                  std::int64_t ver = 2) {
  CloudApplyInput in;
  in.version = {SyncEntityType::note, id, ver, "sid-" + std::to_string(ver), "", {}, "inc-1"};
  in.value = std::move(value);
  in.hasBase = base.has_value();
  in.base = std::move(base);
  in.mergeIdentity = {"sid-" + std::to_string(ver), ver};
  return in;
}

// A remote version of another kind of entity.
inline CloudApplyInput entityInput(SyncEntityType type, const std::string& id,
                                   SyncRemoteValue value,
                                   std::optional<SyncRemoteValue> base = std::nullopt,
                                   std::int64_t ver = 2) {
  CloudApplyInput in = cloudInput(id, std::move(value), std::move(base), ver);
  in.version.entityType = type;
  return in;
}

// A library bound to the account, with an applier that reads the account's blobs from
// "SyncDownloads" and commits through a coordinator that runs each operation.
class CloudApplyTest : public NoteApplyTest {
 protected:
  CloudApplyTest()
      : coordinator_(std::make_shared<DirectCoordinator>()),
        applier_(
            db_, paths_, kApplyAccount, remote_.vaultKey(),
            SyncMaterializer(
                db_, paths_,
                SyncPayloadReader(kApplyAccount, remote_.vaultKey(),
                                  std::make_shared<FolderBlobs>(paths_.root / "SyncDownloads"))),
            coordinator_, notifier_) {
    // Sync on: the change-tracking triggers would record the applier's writes unless it says
    // it is applying.
    exec("UPDATE sync_control SET enabled=1, backend='cloudkit' WHERE id=1");
  }

  CloudApplier::Write write() {
    return [this](const CloudApplier::LibraryBody& body) {
      db_.write([&](Connection& c) { body(c); });
    };
  }

  static CloudApplyInput input(const std::string& id, SyncRemoteValue value,
                               std::optional<SyncRemoteValue> base = std::nullopt,
                               std::int64_t ver = 2) {
    return cloudInput(id, std::move(value), std::move(base), ver);
  }
  static SyncRemoteValue value(const SyncNotePayload& p) { return {p}; }
  static SyncRemoteValue deleted() { return {SyncRemoteValue::Deleted{}}; }

  CloudApplyOutcome apply(const CloudApplyInput& in) { return applier_.apply(in, write()); }

  // A note both sides agree on: applied from remote, then taken as the base.
  SyncNotePayload agreed(const std::string& id, const std::string& text) {
    const SyncNotePayload p = notePayload(id, text);
    EXPECT_EQ(apply(input(id, value(p), std::nullopt, 1)), CloudApplyOutcome::applied());
    return p;
  }

  std::int64_t dirtyRows(const std::string& type, const std::string& id) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM sync_dirty WHERE entityType=? AND localId=?",
                                type, id)
        .value_or(-1);
  }

  std::shared_ptr<DirectCoordinator> coordinator_;
  CloudApplier applier_;
};

}  // namespace kivo::test
