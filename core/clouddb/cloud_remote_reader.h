#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "sync/sync_payloads.h"

namespace kivo {

// Opens a stored sealed payload into the plaintext value of its entity and checks that the
// value belongs to the record that carried it. A value without state; no input or output.
//
// Errors, unchanged: the sealer's (wrong key, damaged payload, another entity's payload),
// SyncDecodingError, the payload validators', SyncProtocolError invalidPayload and
// unsupportedVersion, StoreError invalidTag, CryptoEnvelopeDecodingError.
class CloudRemoteReader {
 public:
  explicit CloudRemoteReader(CloudPayloadSealer sealer) : sealer_(std::move(sealer)) {}

  // `blobRefs` are the record's "blobs"; without them the blob check is off.
  SyncRemoteValue decodeValue(std::string_view sealed, SyncEntityType type,
                              std::string_view entityId,
                              const std::optional<std::vector<std::string>>& blobRefs) const;
  // Equal payloads in the sync JSON form, equal envelope bytes, or both deleted.
  static bool sameContent(const SyncRemoteValue& value, const SyncRemoteValue& other) noexcept;

 private:
  CloudPayloadSealer sealer_;
};

}  // namespace kivo
