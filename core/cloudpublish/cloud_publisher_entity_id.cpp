#include "clouddb/cloud_payload_sealer.h"
#include "cloudpublish/cloud_publisher.h"

namespace kivo {

std::string CloudPublisher::entityID(const SyncDirty& dirty, const SymmetricKey& vaultKey,
                                     Connection& c) {
  const std::string_view type = SyncWire::entityTypeName(dirty.type);
  if (std::optional<std::string> known = c.selectOne<std::string>(
          "SELECT entityId FROM sync_entity_state WHERE entityType=? AND localId=?", type,
          dirty.localID))
    return *known;
  std::string naturalKey = dirty.localID;
  if (dirty.type == SyncEntityType::tagPreference)
    if (std::optional<std::string> path =
            c.selectOne<std::string>("SELECT pathKey FROM tag WHERE id=?", dirty.localID))
      naturalKey = std::move(*path);
  std::string entityID = CloudPayloadSealer::semanticID(dirty.type, naturalKey, vaultKey);
  // The row that held this id before gives it up: the table keeps one local row per entity.
  c.execute("DELETE FROM sync_entity_state WHERE entityType=? AND entityId=? AND localId<>?", type,
            entityID, dirty.localID);
  c.execute("INSERT INTO sync_entity_state(entityType,localId,entityId) VALUES(?,?,?)", type,
            dirty.localID, entityID);
  return entityID;
}

}  // namespace kivo
