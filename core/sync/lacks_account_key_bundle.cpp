#include "sync/lacks_account_key_bundle.h"

namespace kivo {

namespace {

constexpr const char* kHeldLocallySQL =
    "SELECT EXISTS(SELECT 1 FROM crypto_envelope) OR EXISTS(SELECT 1 FROM sync_dirty WHERE "
    "entityType='keyBundle'\n"
    "    AND (tombstone=0 OR COALESCE((SELECT enabled FROM sync_control WHERE id=1),0)=0))";

constexpr const char* kCloudKitSQL =
    "SELECT EXISTS(SELECT 1 FROM ck_remote WHERE entityType='keyBundle')\n"
    "    OR EXISTS(SELECT 1 FROM ck_inflight f WHERE f.entityType='keyBundle' AND NOT EXISTS(\n"
    "        SELECT 1 FROM sync_dirty d WHERE f.localId='lock-vault' AND "
    "f.generationOfAccount=(SELECT generation FROM ck_state WHERE id=1)\n"
    "            AND d.entityType=f.entityType AND d.localId=f.localId\n"
    "            AND d.generation=f.generation AND d.tombstone=1\n"
    "            AND COALESCE((SELECT enabled FROM sync_control WHERE id=1),0)=1))\n"
    "    OR EXISTS(SELECT 1 FROM ck_missing WHERE entityType='keyBundle')\n"
    "    OR EXISTS(SELECT 1 FROM ck_quarantine WHERE entityType='keyBundle' AND ignoredByUser=0)";

constexpr const char* kSyncServiceSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='keyBundle') OR EXISTS(SELECT 1 "
    "FROM sync_outbox WHERE entityType='keyBundle' AND "
    "COALESCE(json_extract(CAST(wireMutation AS TEXT),'$.tombstone'),0)=0)";

}  // namespace

bool lacksAccountKeyBundle(Connection& connection, bool cloudKit) {
  auto heldLocally = connection.selectOne<bool>(kHeldLocallySQL);
  if (heldLocally.value_or(true)) return false;
  auto inTransit = connection.selectOne<bool>(cloudKit ? kCloudKitSQL : kSyncServiceSQL);
  return !inTransit.value_or(false);
}

}  // namespace kivo
