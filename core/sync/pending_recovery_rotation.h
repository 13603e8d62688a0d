#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/account_keys.h"

namespace kivo {

// A change of the recovery key in progress: the envelope it replaces, the new envelope and the
// key-bundle revision it is stored over, the 24 new words, and whether the user confirmed
// having written them down.
struct PendingRecoveryRotation {
  AccountKeyEnvelope previousEnvelope;
  AccountKeyEnvelope envelope;
  std::int64_t parentRevision = 0;
  std::string words;
  bool confirmed = false;
  bool operator==(const PendingRecoveryRotation&) const = default;

  // The five keys by their field names, all required when reading (SyncDecodingError).
  nlohmann::json toJSON() const;
  static PendingRecoveryRotation fromJSON(const nlohmann::json& json);
};

}  // namespace kivo
