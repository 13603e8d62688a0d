#include "server/storage/server_store.h"

#include "syncwire/sync_protocol.h"
#include "syncwire/sync_service_limits.h"

namespace kivo {

void EntityText::appendWireText(std::string& out) const {
  SyncEntity::appendWireText(out, mutationText, revision, sequence, receivedAt);
}

namespace {

// The account's row, locked for the rest of the transaction: its writers are serialized.
constexpr const char* kLockAccount = "SELECT sequence FROM account WHERE id = $1 FOR UPDATE";

// A device's columns from the `first`th on.
StoredDevice deviceRow(const PgResult& r, int row, int first = 0) {
  return StoredDevice{r.text(row, first),
                      r.text(row, first + 1),
                      r.text(row, first + 2),
                      r.text(row, first + 3),
                      r.integer(row, first + 4),
                      r.integer(row, first + 5),
                      r.optionalInteger(row, first + 6),
                      r.integer(row, first + 7),
                      r.boolean(row, first + 8),
                      r.boolean(row, first + 9)};
}

constexpr const char* kDeviceColumns =
    "id, signing_key, transfer_key, encrypted_name, created_at, last_seen, revoked_at, "
    "ack_cursor, certificate IS NOT NULL AND revoked_at IS NULL, signs_first";

// The state of token `t` of device `d` at `now` (SQL of a bigint), as TokenState names it: the
// one definition of a token's validity, which the lookup reads and a known token's check holds by.
std::string tokenState(const std::string& now) {
  return "CASE WHEN t.spent_at IS NOT NULL AND " + now + " - t.spent_at > " +
         std::to_string(SyncServiceLimits::refreshGraceMilliseconds) +
         " THEN 'spent' WHEN d.revoked_at IS NOT NULL THEN 'revoked' WHEN t.expires_at <= " + now +
         " THEN 'expired' ELSE 'valid' END";
}

ServerStore::TokenState tokenStateOf(std::string_view text) {
  using State = ServerStore::TokenState;
  if (text == "valid") return State::valid;
  if (text == "expired") return State::expired;
  if (text == "revoked") return State::revoked;
  return State::spent;
}

// The device's last-seen time moved on to `now` once it is kLastSeenMilliseconds old (SQL of
// the account, the device and a bigint): the one throttle of its writes.
std::string touchedDevice(const std::string& account, const std::string& device,
                          const std::string& now) {
  return "UPDATE device SET last_seen = " + now + " WHERE account_id = " + account +
         " AND id = " + device + " AND last_seen <= " + now + " - " +
         std::to_string(kLastSeenMilliseconds);
}

StoredTransfer transferRow(const PgResult& r, int row) {
  return StoredTransfer{r.text(row, 0),         r.text(row, 1),    r.text(row, 2),
                        r.text(row, 3),         r.integer(row, 4), r.optionalText(row, 5),
                        r.optionalText(row, 6), r.boolean(row, 7)};
}

}  // namespace

void ServerStore::createAccount(const std::string& accountId, std::int64_t now) {
  tx_.exec("INSERT INTO account(id, created_at) VALUES($1, $2)", {accountId, now});
}

bool ServerStore::accountExists(const std::string& accountId) {
  return !tx_.exec("SELECT 1 FROM account WHERE id = $1", {accountId}).empty();
}

std::optional<std::int64_t> ServerStore::lockAccount(const std::string& accountId) {
  PgResult r = tx_.exec(kLockAccount, {accountId});
  if (r.empty()) return std::nullopt;
  return r.integer(0, 0);
}

void ServerStore::lockDevice(const std::string& accountId, const std::string& deviceId) {
  tx_.exec("SELECT 1 FROM device WHERE account_id = $1 AND id = $2 FOR UPDATE",
           {accountId, deviceId});
}

std::int64_t ServerStore::accountSequence(const std::string& accountId) {
  PgResult r = tx_.exec("SELECT sequence FROM account WHERE id = $1", {accountId});
  return r.empty() ? 0 : r.integer(0, 0);
}

std::int64_t ServerStore::nextSequence(const std::string& accountId) {
  return tx_
      .exec("UPDATE account SET sequence = sequence + 1 WHERE id = $1 RETURNING sequence",
            {accountId})
      .integer(0, 0);
}

std::optional<std::pair<std::string, std::int64_t>> ServerStore::keyBundle(
    const std::string& accountId) {
  PgResult r =
      tx_.exec("SELECT key_envelope, key_revision FROM account WHERE id = $1", {accountId});
  if (r.empty() || r.isNull(0, 0)) return std::nullopt;
  return std::make_pair(r.text(0, 0), r.integer(0, 1));
}

void ServerStore::storeKeyBundle(const std::string& accountId, const std::string& envelope,
                                 std::int64_t revision) {
  tx_.exec("UPDATE account SET key_envelope = $2, key_revision = $3 WHERE id = $1",
           {accountId, envelope, revision});
}

std::optional<std::string> ServerStore::recoveryLocator(const std::string& accountId) {
  PgResult r = tx_.exec("SELECT recovery_locator FROM account WHERE id = $1", {accountId});
  if (r.empty() || r.isNull(0, 0)) return std::nullopt;
  return r.text(0, 0);
}

bool ServerStore::setRecoveryLocator(const std::string& accountId, const std::string& digest) {
  return !tx_.exec(
                 "UPDATE account SET recovery_locator = $2 WHERE id = $1 AND NOT EXISTS("
                 "SELECT 1 FROM account WHERE recovery_locator = $2 AND id <> $1) RETURNING 1",
                 {accountId, digest})
              .empty();
}

std::optional<StoredDevice> ServerStore::device(const std::string& accountId,
                                                const std::string& deviceId) {
  PgResult r = tx_.exec(
      std::string("SELECT ") + kDeviceColumns + " FROM device WHERE account_id = $1 AND id = $2",
      {accountId, deviceId});
  if (r.empty()) return std::nullopt;
  return deviceRow(r, 0);
}

std::vector<StoredDevice> ServerStore::devices(const std::string& accountId) {
  PgResult r = tx_.exec(std::string("SELECT ") + kDeviceColumns +
                            " FROM device WHERE account_id = $1 ORDER BY created_at, id",
                        {accountId});
  std::vector<StoredDevice> out;
  for (int row = 0; row < r.rows(); ++row) out.push_back(deviceRow(r, row));
  return out;
}

std::vector<PasskeyListing> ServerStore::passkeys(const std::string& accountId) {
  PgResult r = tx_.exec(
      "SELECT credential_id, created_at, last_used, device_id, made_on FROM passkey WHERE "
      "account_id = $1 ORDER BY created_at, credential_id",
      {accountId});
  std::vector<PasskeyListing> out;
  for (int row = 0; row < r.rows(); ++row)
    out.push_back({r.text(row, 0), r.integer(row, 1), r.optionalInteger(row, 2),
                   r.optionalText(row, 3), r.optionalText(row, 4)});
  return out;
}

bool ServerStore::removePasskey(const std::string& accountId, const std::string& credentialId) {
  return !tx_.exec("DELETE FROM passkey WHERE account_id = $1 AND credential_id = $2 RETURNING 1",
                   {accountId, credentialId})
              .empty();
}

std::int64_t ServerStore::deviceCount(const std::string& accountId) {
  return tx_.exec("SELECT count(*) FROM device WHERE account_id = $1", {accountId}).integer(0, 0);
}

bool ServerStore::putDevice(const std::string& accountId, const StoredDevice& device,
                            std::int64_t now) {
  // A device the account knows keeps its signing key: only the key's own holder signs in as it
  // again, and its certificate and standing stay with it.
  return !tx_.exec(
                 "INSERT INTO device(account_id, id, signing_key, transfer_key, encrypted_name, "
                 "created_at, last_seen) VALUES($1, $2, $3, $4, $5, $6, $6) ON "
                 "CONFLICT(account_id, "
                 "id) DO UPDATE SET transfer_key = excluded.transfer_key, last_seen = $6 WHERE "
                 "device.signing_key = excluded.signing_key RETURNING 1",
                 {accountId, device.id, device.signingKey, device.transferKey, device.encryptedName,
                  now})
              .empty();
}

void ServerStore::touchDevice(const std::string& accountId, const std::string& deviceId,
                              std::int64_t now) {
  static const std::string statement = touchedDevice("$1", "$2", "$3::bigint");
  tx_.execLater(statement, {accountId, deviceId, now});
}

void ServerStore::renameDevice(const std::string& accountId, const std::string& deviceId,
                               const std::string& encryptedName) {
  tx_.exec("UPDATE device SET encrypted_name = $3 WHERE account_id = $1 AND id = $2",
           {accountId, deviceId, encryptedName});
}

void ServerStore::certifyDevice(const std::string& accountId, const std::string& deviceId,
                                const std::string& certificate) {
  tx_.exec("UPDATE device SET certificate = $3 WHERE account_id = $1 AND id = $2",
           {accountId, deviceId, certificate});
}

void ServerStore::revokeDevice(const std::string& accountId, const std::string& deviceId,
                               std::int64_t now) {
  tx_.exec(
      "UPDATE device SET revoked_at = coalesce(revoked_at, $3), certificate = NULL, "
      "signs_first = false WHERE account_id = $1 AND id = $2",
      {accountId, deviceId, now});
  tx_.exec("DELETE FROM passkey WHERE account_id = $1 AND device_id = $2", {accountId, deviceId});
  deleteTokens(accountId, deviceId);
}

void ServerStore::acknowledge(const std::string& accountId, const std::string& deviceId,
                              std::int64_t cursor) {
  tx_.exec(
      "UPDATE device SET ack_cursor = greatest(ack_cursor, $3) WHERE account_id = $1 AND id = $2",
      {accountId, deviceId, cursor});
}

std::optional<StoredToken> ServerStore::token(const std::string& digest, bool forUpdate) {
  const std::string query =
      std::string(
          "SELECT kind, account_id, device_id, expires_at, spent_at FROM token WHERE "
          "digest = $1") +
      (forUpdate ? " FOR UPDATE" : "");
  PgResult r = tx_.exec(query, {digest});
  if (r.empty()) return std::nullopt;
  StoredToken token{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3), std::nullopt};
  if (!r.isNull(0, 4)) token.spentAt = r.integer(0, 4);
  return token;
}

std::optional<ServerStore::TokenAndDevice> ServerStore::tokenAndDevice(
    const std::string& digest, bool forUpdate, std::int64_t now,
    const std::optional<NonceToSpend>& nonce) {
  // The nonce goes in the same round trip as the token's lookup, for the device the token names.
  // It is kept by its time, but never past the token's end, after which no request of the token
  // is served: one dated far ahead is forgotten by the server's clock.
  const std::string query =
      std::string(
          "WITH found AS (SELECT t.kind, t.account_id, t.device_id, t.expires_at, t.spent_at, "
          "d.id, d.signing_key, d.transfer_key, d.encrypted_name, d.created_at, d.last_seen, "
          "d.revoked_at, d.ack_cursor, d.certificate IS NOT NULL AND d.revoked_at IS NULL, "
          "d.signs_first, ") +
      tokenState("$4::bigint") +
      " AS state FROM token t LEFT JOIN device d ON d.account_id = t.account_id AND d.id = "
      "t.device_id WHERE t.digest = $1" +
      (forUpdate ? " FOR UPDATE OF t" : "") +
      "), spent AS (INSERT INTO nonce(nonce, account_id, device_id, time) SELECT $2, "
      "account_id, device_id, least($3::bigint, expires_at) FROM found WHERE id IS NOT NULL AND "
      "$2::text IS NOT NULL ON "
      "CONFLICT DO NOTHING RETURNING 1) SELECT found.*, EXISTS (SELECT FROM spent) FROM found";
  // The device's row before its token's, in the same round trip: a sign-in's exchange of the
  // same device holds the device's and then waits for its tokens. The lock is the one the
  // device's last-seen time takes.
  if (forUpdate)
    tx_.execLater(
        "SELECT 1 FROM token t JOIN device d ON d.account_id = t.account_id AND d.id = "
        "t.device_id WHERE t.digest = $1 FOR NO KEY UPDATE OF d",
        {digest});
  const PgResult r = nonce ? tx_.exec(query, {digest, nonce->nonce, nonce->time, now})
                           : tx_.exec(query, {digest, std::nullopt, std::nullopt, now});
  if (r.empty()) return std::nullopt;
  TokenAndDevice out{
      {r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3), r.optionalInteger(0, 4)},
      std::nullopt,
      r.boolean(0, 16),
      tokenStateOf(r.view(0, 15))};
  if (!r.isNull(0, 5)) out.device = deviceRow(r, 0, 5);
  return out;
}

void ServerStore::insertToken(const std::string& digest, const StoredToken& token) {
  tx_.exec(
      "INSERT INTO token(digest, kind, account_id, device_id, expires_at) VALUES($1, $2, $3, $4, "
      "$5)",
      {digest, token.kind, token.accountId, token.deviceId, token.expiresAt});
}

void ServerStore::deleteTokens(const std::string& accountId, const std::string& deviceId) {
  tx_.exec("DELETE FROM token WHERE account_id = $1 AND device_id = $2", {accountId, deviceId});
}

void ServerStore::spendRefreshToken(const std::string& accountId, const std::string& deviceId,
                                    const std::string& digest, std::int64_t now,
                                    std::int64_t keepUntil) {
  tx_.exec(
      "DELETE FROM token WHERE account_id = $1 AND device_id = $2 AND kind = 'refresh' AND "
      "digest <> $3",
      {accountId, deviceId, digest});
  // Spent before: this was its one repeat within the grace, and it goes.
  tx_.exec(
      "WITH repeated AS (DELETE FROM token WHERE digest = $1 AND spent_at IS NOT NULL "
      "RETURNING 1) UPDATE token SET spent_at = $2, expires_at = least(expires_at, $3) "
      "WHERE digest = $1 AND NOT EXISTS (SELECT FROM repeated)",
      {digest, now, keepUntil});
}

void ServerStore::expireAccessTokens(const std::string& accountId, const std::string& deviceId,
                                     std::int64_t now) {
  tx_.exec(
      "UPDATE token SET expires_at = least(expires_at, $3) WHERE account_id = $1 AND "
      "device_id = $2 AND kind = 'access'",
      {accountId, deviceId, now - 1});
}

bool ServerStore::insertNonce(const std::string& nonce, const std::string& accountId,
                              const std::string& deviceId, std::int64_t time) {
  return !tx_.exec(
                 "INSERT INTO nonce(nonce, account_id, device_id, time) VALUES($1, $2, $3, $4) "
                 "ON CONFLICT DO NOTHING RETURNING 1",
                 {nonce, accountId, deviceId, time})
              .empty();
}

std::optional<StoredEntity> ServerStore::entity(const std::string& accountId,
                                                const std::string& entityType,
                                                const std::string& entityId) {
  PgResult r = tx_.exec(
      "SELECT revision, sequence, mutation_text FROM entity WHERE account_id = $1 AND "
      "entity_type = $2 "
      "AND entity_id = $3",
      {accountId, entityType, entityId});
  if (r.empty()) return std::nullopt;
  return StoredEntity{r.integer(0, 0), r.integer(0, 1), r.text(0, 2)};
}

void ServerStore::putEntity(const std::string& accountId, const std::string& entityType,
                            const std::string& entityId, const StoredEntity& entity,
                            std::int64_t receivedAt) {
  tx_.exec(
      "INSERT INTO entity(account_id, entity_type, entity_id, revision, sequence, received_at, "
      "mutation_text) VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(account_id, entity_type, "
      "entity_id) DO UPDATE SET revision = excluded.revision, sequence = excluded.sequence, "
      "received_at = excluded.received_at, mutation_text = excluded.mutation_text",
      {accountId, entityType, entityId, entity.revision, entity.sequence, receivedAt,
       entity.mutationText});
}

std::optional<StoredMutation> ServerStore::mutation(const std::string& accountId,
                                                    const std::string& mutationId) {
  PgResult r = tx_.exec(
      "SELECT digest, revision, sequence, received_at FROM mutation WHERE account_id = $1 AND "
      "mutation_id = $2",
      {accountId, mutationId});
  if (r.empty()) return std::nullopt;
  return StoredMutation{r.text(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3)};
}

void ServerStore::recordMutation(const std::string& accountId, const std::string& mutationId,
                                 const StoredMutation& mutation) {
  tx_.exec(
      "INSERT INTO mutation(account_id, mutation_id, digest, revision, sequence, received_at) "
      "VALUES($1, $2, $3, $4, $5, $6)",
      {accountId, mutationId, mutation.digest, mutation.revision, mutation.sequence,
       mutation.receivedAt});
}

namespace {

// apply_push called with its check's outcome (`go`: SQL that reads it) and PushArguments.
std::string applyPushStatement(std::string_view go) {
  return "SELECT verdict, made_revision, made_sequence, made_at, latest, latest_revision, "
         "latest_sequence, latest_at FROM apply_push(" +
         std::string(go) +
         ", $1, $2, $3::text[], $4::text[], $5::integer[], $6::text[], $7::text[], "
         "$8::bigint[], $9::text[], $10::integer[], $11::text[])";
}

std::vector<PgParam> applyPushParams(const std::string& accountId, std::int64_t now,
                                     const PushArguments& p) {
  return {accountId,
          now,
          textArray(p.types),
          textArray(p.ids),
          integerArray(p.keys),
          textArray(p.mutationIds),
          textArray(p.digests),
          integerArray(p.parents),
          textArray(p.texts),
          integerArray(p.blobOf),
          textArray(p.blobs)};
}

// Each verdict row in turn, the `index`th of the push's mutations: an entity made again is that
// mutation's text where its first push left it.
std::function<void(const PgResult&)> verdictRows(bool& any, const PushArguments& push,
                                                 const PushVerdicts& verdict) {
  return [&any, &push, &verdict, index = std::size_t{0}](const PgResult& row) mutable {
    any = true;
    PushVerdict out{row.view(0, 0), std::nullopt, std::nullopt};
    if (!row.isNull(0, 1) && index < push.texts.size())
      out.made =
          EntityText{push.texts[index], row.integer(0, 1), row.integer(0, 2), row.integer(0, 3)};
    if (!row.isNull(0, 4))
      out.latest =
          EntityText{row.view(0, 4), row.integer(0, 5), row.integer(0, 6), row.integer(0, 7)};
    ++index;
    verdict(out);
  };
}

// The statements of one push judge its mutations by the arrays' lengths, in the same few plans
// whatever they are: the database would otherwise plan them anew at every call, at a cost above
// the reads'.
constexpr std::string_view kGenericPlans = "SET LOCAL plan_cache_mode = force_generic_plan";

}  // namespace

// The account's row is locked inside apply_push, after the device's last-seen time that the
// token's check queued (PgTransaction's order: the device's row, then the account's).
bool ServerStore::applyPush(const std::string& accountId, const PushArguments& push,
                            std::int64_t now, const PushVerdicts& verdict) {
  tx_.execLater(kGenericPlans, {});
  bool any = false;
  tx_.eachRowThenCommit(applyPushStatement("true"), applyPushParams(accountId, now, push),
                        verdictRows(any, push, verdict));
  return any;
}

void ServerStore::sweepMutations(std::int64_t before) {
  tx_.exec("DELETE FROM mutation WHERE received_at < $1", {before});
}

namespace {

// One statement, one snapshot: the cut is found from the texts' sizes (octet_length reads a
// stored text's size without reading the text), then only the rows up to it are read.
// Parameters: the account, after, limit, max bytes, the bytes a text takes beyond its own.
constexpr std::string_view kChangesAfter =
    "WITH sized AS (SELECT sequence, row_number() OVER w AS n, "
    "sum(octet_length(mutation_text) + $5::bigint) OVER w AS running FROM entity "
    "WHERE account_id = $1 AND sequence > $2 "
    "WINDOW w AS (ORDER BY sequence ROWS UNBOUNDED PRECEDING) ORDER BY sequence LIMIT $3 + 1), "
    "cut AS (SELECT max(sequence) FILTER (WHERE n = 1 OR (n <= $3 AND running <= $4)) AS last, "
    "max(running) FILTER (WHERE n = 1 OR (n <= $3 AND running <= $4)) AS bytes, "
    "count(*) FILTER (WHERE n > 1 AND (n > $3 OR running > $4)) > 0 AS more FROM sized) "
    "SELECT e.sequence, e.mutation_text, (SELECT more FROM cut), (SELECT bytes FROM cut), "
    "e.revision, e.received_at FROM entity e "
    "WHERE e.account_id = $1 AND e.sequence > $2 AND e.sequence <= (SELECT last FROM cut) "
    "ORDER BY e.sequence";

// Hands each row of kChangesAfter to `change` and moves the page's cursor on.
std::function<void(const PgResult&)> pageRows(
    ChangePage& page, const std::function<void(std::int64_t, const EntityText&)>& change) {
  return [&page, &change](const PgResult& row) {
    page.cursor = row.integer(0, 0);
    page.hasMore = row.boolean(0, 2);
    change(row.integer(0, 3),
           EntityText{row.view(0, 1), row.integer(0, 4), page.cursor, row.integer(0, 5)});
  };
}

// What a page's wire text takes beyond its mutation's text, at most: the entity's three numbers
// and the comma between two.
constexpr std::int64_t kAddedBytes = static_cast<std::int64_t>(SyncEntity::maxAddedBytes) + 1;

}  // namespace

ChangePage ServerStore::changesAfter(
    const std::string& accountId, std::int64_t after, std::int64_t limit, std::int64_t maxBytes,
    const std::function<void(std::int64_t, const EntityText&)>& change, bool thenCommit) {
  ChangePage page{after, false};
  const std::function<void(const PgResult&)> each = pageRows(page, change);
  const std::vector<PgParam> params = {accountId, after, limit, maxBytes, kAddedBytes};
  if (thenCommit)
    tx_.eachRowThenCommit(kChangesAfter, params, each);
  else
    tx_.connection().eachRow(kChangesAfter, params, each);
  return page;
}

namespace {

// Every condition the token's lookup would check for a request it lets through, checked before
// anything is written: a check that fails writes nothing, and the request then goes the way of
// any other. Its outcome is also kept for the rest of the transaction (`kivo.token_checked`), for a
// statement behind it in the same round trip that must not act without it.
void sendCheck(PgTransaction& tx, const ServerStore::KnownTokenCheck& check) {
  static const std::string statement =
      "WITH found AS (SELECT t.account_id, t.device_id FROM token t JOIN device d ON "
      "d.account_id = t.account_id AND d.id = t.device_id WHERE t.digest = $1 AND t.kind = "
      "'access' AND " +
      tokenState("$2::bigint") +
      " = 'valid' AND t.account_id = $3 AND t.device_id = $4 AND d.signing_key = $5 AND "
      "(NOT $8::boolean OR d.certificate IS NOT NULL)), "
      "spent AS (INSERT INTO nonce(nonce, account_id, device_id, time) SELECT $6, account_id, "
      "device_id, $7 FROM found ON CONFLICT DO NOTHING RETURNING 1), touched AS (" +
      touchedDevice("$3", "$4", "$2::bigint") +
      " AND EXISTS (SELECT FROM spent)) "
      "SELECT set_config('kivo.token_checked', (EXISTS (SELECT FROM spent))::text, true)::boolean";
  tx.execLater(statement, {check.digest, check.now, check.accountId, check.deviceId,
                           check.signingKey, check.nonce.nonce, check.nonce.time, check.certified});
}

// Whether the check sent last before the statement whose waiting statements' results are
// `ahead` held.
bool checkHeld(const std::vector<PgResult>& ahead) {
  return !ahead.empty() && !ahead.back().empty() && ahead.back().boolean(0, 0);
}

}  // namespace

std::optional<ChangePage> ServerStore::changesAfterCheck(
    const KnownTokenCheck& check, std::int64_t after, std::int64_t limit, std::int64_t maxBytes,
    const std::function<void(std::int64_t, const EntityText&)>& change) {
  sendCheck(tx_, check);
  // The check's result is read before the page's first row: a page whose check failed is not
  // handed on.
  std::vector<PgResult> ahead;
  ChangePage page{after, false};
  const std::function<void(const PgResult&)> rows = pageRows(page, change);
  tx_.eachRowThenCommit(
      kChangesAfter, {check.accountId, after, limit, maxBytes, kAddedBytes},
      [&](const PgResult& row) {
        if (checkHeld(ahead)) rows(row);
      },
      &ahead);
  if (!checkHeld(ahead)) return std::nullopt;
  return page;
}

std::optional<bool> ServerStore::applyPushAfterCheck(const KnownTokenCheck& check,
                                                     const PushArguments& push,
                                                     const PushVerdicts& verdict) {
  tx_.execLater(kGenericPlans, {});
  sendCheck(tx_, check);
  // The push reads the check's outcome in the database: without it, it is not judged at all.
  // The check's write of the device's row runs before apply_push locks the account's.
  std::vector<PgResult> ahead;
  bool any = false;
  tx_.eachRowThenCommit(applyPushStatement("current_setting('kivo.token_checked', true) = 'true'"),
                        applyPushParams(check.accountId, check.now, push),
                        verdictRows(any, push, verdict), &ahead);
  if (!checkHeld(ahead)) return std::nullopt;
  return any;
}

bool ServerStore::blobCommitted(const std::string& accountId, const std::string& hash) {
  return !tx_.exec("SELECT 1 FROM blob WHERE account_id = $1 AND hash = $2 AND committed",
                   {accountId, hash})
              .empty();
}

void ServerStore::createTransfer(const StoredTransfer& t) {
  tx_.exec(
      "INSERT INTO transfer(id, account_id, device_id, public_key, expires_at) VALUES($1, $2, $3, "
      "$4, $5)",
      {t.id, t.accountId, t.deviceId, t.publicKey, t.expiresAt});
}

std::optional<StoredTransfer> ServerStore::transfer(const std::string& accountId,
                                                    const std::string& transferId) {
  PgResult r = tx_.exec(
      "SELECT id, account_id, device_id, public_key, expires_at, challenge, package, finished "
      "FROM transfer WHERE account_id = $1 AND id = $2",
      {accountId, transferId});
  if (r.empty()) return std::nullopt;
  return transferRow(r, 0);
}

std::vector<StoredTransfer> ServerStore::openTransfers(const std::string& accountId,
                                                       std::int64_t now) {
  PgResult r = tx_.exec(
      "SELECT id, account_id, device_id, public_key, expires_at, challenge, package, finished "
      "FROM transfer WHERE account_id = $1 AND NOT finished AND expires_at > $2 "
      "ORDER BY expires_at, id",
      {accountId, now});
  std::vector<StoredTransfer> out;
  for (int row = 0; row < r.rows(); ++row) out.push_back(transferRow(r, row));
  return out;
}

void ServerStore::setTransferChallenge(const std::string& accountId, const std::string& transferId,
                                       const std::string& challenge) {
  tx_.exec("UPDATE transfer SET challenge = $3 WHERE account_id = $1 AND id = $2",
           {accountId, transferId, challenge});
}

void ServerStore::setTransferPackage(const std::string& accountId, const std::string& transferId,
                                     const std::string& package) {
  tx_.exec("UPDATE transfer SET package = $3 WHERE account_id = $1 AND id = $2",
           {accountId, transferId, package});
}

void ServerStore::finishTransfer(const std::string& accountId, const std::string& transferId) {
  tx_.exec("UPDATE transfer SET finished = true WHERE account_id = $1 AND id = $2",
           {accountId, transferId});
}

void ServerStore::sweep(std::int64_t nonceBefore, std::int64_t tokensBefore,
                        std::int64_t endedBefore) {
  tx_.exec("DELETE FROM nonce WHERE time < $1", {nonceBefore});
  tx_.exec("DELETE FROM token WHERE expires_at < $1", {tokensBefore});
  tx_.exec("DELETE FROM transfer WHERE expires_at < $1", {endedBefore});
  tx_.exec("DELETE FROM flow WHERE expires_at < $1", {endedBefore});
  tx_.exec("DELETE FROM rate_limit WHERE window_start < $1 AND blocked_until < $1", {endedBefore});
}

}  // namespace kivo
