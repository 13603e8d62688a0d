#include "sync/sync_transport_records.h"

#include "sync/sync_payloads.h"

namespace kivo {

SyncKeyBundle SyncKeyBundle::fromJSON(const nlohmann::json& json) {
  const SyncJSONObject o(json);
  return {AccountKeyEnvelope::fromJSON(o.required("envelope")), o.integer("revision")};
}

SyncDeviceInfo SyncDeviceInfo::fromJSON(const nlohmann::json& json) {
  const SyncJSONObject o(json);
  return {o.text("id"), o.text("encryptedName"), o.integer("createdAt"), o.integer("lastSeen"),
          o.optionalInteger("revokedAt")};
}

SyncPasskeyInfo SyncPasskeyInfo::fromJSON(const nlohmann::json& json) {
  const SyncJSONObject o(json);
  return {o.text("id"), o.integer("createdAt"), o.optionalInteger("lastUsed"),
          o.optionalText("madeOn"), o.optionalText("codeDevice")};
}

}  // namespace kivo
