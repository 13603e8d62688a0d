#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "sync/sync_attachment_preparer.h"

namespace kivo {

// Brings the blobs of dirty attachments into the blob cache before a publishing pass, through
// the sync service's preparer, in batches that go on where the last one stopped and wrap to
// the start, so successive calls visit every dirty attachment in turn. Attachments with a send
// in flight, a fetched version waiting, a record missing in the cloud or a quarantine the
// person did not set aside are left alone. One call at a time.
class CloudAttachmentPreparer {
 public:
  static constexpr std::int64_t maxBatch = 1000;

  CloudAttachmentPreparer(AppDatabase database, std::shared_ptr<SyncAttachmentPreparer> preparer)
      : database_(std::move(database)), preparer_(std::move(preparer)) {}

  // How many the sync service preparer reported prepared. An attachment whose snapshot is not
  // ready is skipped; Cancelled, database and preparer errors end the call.
  std::int64_t prepare(std::int64_t limit, std::stop_token stop = {});

  const std::optional<std::string>& scanAfter() const noexcept { return scanAfter_; }

 private:
  std::vector<std::string> batch(std::int64_t size) const;

  AppDatabase database_;
  std::shared_ptr<SyncAttachmentPreparer> preparer_;
  std::optional<std::string> scanAfter_;
  std::mutex mutex_;
};

}  // namespace kivo
