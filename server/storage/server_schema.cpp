#include "server/storage/server_schema.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "server/storage/blob_schema.h"

namespace kivo {

namespace {

// Any fixed number: the advisory lock every migrating server process takes.
constexpr std::int64_t kMigrationLock = 4'226'117'301;

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// Every table names its account, and times are milliseconds since 1970. Tokens and one-time
// codes are kept as their SHA-256 only. An entity keeps the JSON a pull hands out, and a
// mutation the digest of what was pushed and the entity it made, so that the same push again
// is answered as the first was.
constexpr std::string_view kSchema1 = R"(
CREATE TABLE account(
  id text PRIMARY KEY,
  created_at bigint NOT NULL,
  sequence bigint NOT NULL DEFAULT 0,
  key_envelope text,
  key_revision bigint NOT NULL DEFAULT 0);
CREATE TABLE device(
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  id text NOT NULL,
  signing_key text NOT NULL,
  transfer_key text NOT NULL,
  encrypted_name text NOT NULL,
  created_at bigint NOT NULL,
  last_seen bigint NOT NULL,
  revoked_at bigint,
  ack_cursor bigint NOT NULL DEFAULT 0,
  PRIMARY KEY(account_id, id));
CREATE TABLE token(
  digest text PRIMARY KEY,
  kind text NOT NULL CHECK(kind IN ('access', 'refresh')),
  account_id text NOT NULL,
  device_id text NOT NULL,
  expires_at bigint NOT NULL,
  FOREIGN KEY(account_id, device_id) REFERENCES device(account_id, id) ON DELETE CASCADE);
CREATE INDEX token_by_device ON token(account_id, device_id);
CREATE TABLE nonce(
  nonce text PRIMARY KEY,
  account_id text NOT NULL,
  device_id text NOT NULL,
  time bigint NOT NULL);
CREATE INDEX nonce_by_time ON nonce(time);
CREATE TABLE entity(
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  entity_type text NOT NULL,
  entity_id text NOT NULL,
  revision bigint NOT NULL,
  sequence bigint NOT NULL,
  received_at bigint NOT NULL,
  wire text NOT NULL,
  PRIMARY KEY(account_id, entity_type, entity_id));
CREATE UNIQUE INDEX entity_by_sequence ON entity(account_id, sequence);
CREATE TABLE mutation(
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  mutation_id text NOT NULL,
  digest text NOT NULL,
  entity text NOT NULL,
  PRIMARY KEY(account_id, mutation_id));
CREATE TABLE blob(
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  hash text NOT NULL,
  size bigint NOT NULL,
  committed boolean NOT NULL DEFAULT false,
  PRIMARY KEY(account_id, hash));
CREATE TABLE transfer(
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  device_id text NOT NULL,
  public_key text NOT NULL,
  expires_at bigint NOT NULL,
  challenge text,
  package text,
  finished boolean NOT NULL DEFAULT false);
CREATE INDEX transfer_by_account ON transfer(account_id, expires_at);
CREATE TABLE flow(
  id text PRIMARY KEY,
  kind text NOT NULL CHECK(kind IN ('register', 'login', 'recovery')),
  account_id text NOT NULL,
  device text NOT NULL,
  expires_at bigint NOT NULL,
  code_digest text UNIQUE,
  challenge text,
  message text);
)";

// Sign-in: the installation's setup code, the accounts' passkeys, whether a flow came with the
// setup code, and the rate limits that every server process on the database shares. It touches
// only the tables of step 1, so it applies whether or not the steps numbered between ran first.
constexpr std::string_view kSchema3 = R"(
CREATE TABLE installation(
  id integer PRIMARY KEY CHECK(id = 1),
  created_at bigint NOT NULL,
  setup_code_digest text NOT NULL,
  setup_code text,
  setup_code_at bigint NOT NULL);
CREATE TABLE passkey(
  credential_id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  algorithm integer NOT NULL,
  public_key text NOT NULL,
  sign_count bigint NOT NULL,
  created_at bigint NOT NULL,
  last_used bigint);
CREATE INDEX passkey_by_account ON passkey(account_id);
ALTER TABLE flow ADD COLUMN provisioned boolean NOT NULL DEFAULT false;
CREATE TABLE rate_limit(
  scope text NOT NULL,
  subject text NOT NULL,
  window_start bigint NOT NULL,
  hits integer NOT NULL,
  failures integer NOT NULL DEFAULT 0,
  blocked_until bigint NOT NULL DEFAULT 0,
  PRIMARY KEY(scope, subject));
)";

// A mutation keeps only what a retry needs: its digest and where the entity it made stood
// (revision, sequence, time), no copy of the entity's ciphertext; rows are swept by time. The
// table is made anew rather than altered, so that the copies' space is given back at once, and,
// like every step, in the one transaction of the migration: a crash leaves the old table. An
// entity's every edit leaves its old text behind until a vacuum: they are vacuumed early.
constexpr std::string_view kSchema4 = R"(
CREATE TABLE mutation_kept(
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  mutation_id text NOT NULL,
  digest text NOT NULL,
  revision bigint NOT NULL,
  sequence bigint NOT NULL,
  received_at bigint NOT NULL,
  PRIMARY KEY(account_id, mutation_id));
INSERT INTO mutation_kept(account_id, mutation_id, digest, revision, sequence, received_at)
  SELECT account_id, mutation_id, digest, (entity::jsonb ->> 'revision')::bigint,
         (entity::jsonb ->> 'sequence')::bigint, (entity::jsonb ->> 'receivedAt')::bigint
  FROM mutation;
DROP TABLE mutation;
ALTER TABLE mutation_kept RENAME TO mutation;
ALTER INDEX mutation_kept_pkey RENAME TO mutation_pkey;
CREATE INDEX mutation_by_time ON mutation(received_at);
ALTER TABLE entity SET (autovacuum_vacuum_scale_factor = 0.02,
                        toast.autovacuum_vacuum_scale_factor = 0.02);
)";

// Recovery on a new device: the account a recovery key stands for, found by what the device
// derives from the key alone (its digest); and the one-time codes a signed-in computer makes so
// that another computer's browser adds a passkey of its own to the account.
constexpr std::string_view kSchema5 = R"(
ALTER TABLE account ADD COLUMN recovery_locator text UNIQUE;
CREATE TABLE passkey_code(
  tag text PRIMARY KEY,
  account_id text NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  code_digest text NOT NULL,
  expires_at bigint NOT NULL,
  tries integer NOT NULL DEFAULT 0);
)";

// A spent refresh token is kept a short while, by its digest as every token, so that a device
// whose answer was lost on the way can ask again with it.
constexpr std::string_view kSchema6 = R"(
ALTER TABLE token ADD COLUMN spent_at bigint;
)";

constexpr Migration kMigrations[] = {
    {1, "accounts, devices, sessions, entities and transfers", kSchema1},
    {2, "blobs by the server's own identifiers, their uploads and garbage", kBlobSchema},
    {3, "setup code, passkeys and rate limits", kSchema3},
    {4, "mutations without copies of their entities", kSchema4},
    {5, "recovery locators and codes for another computer's passkey", kSchema5},
    {6, "refresh tokens kept a short while once spent", kSchema6},
};

constexpr std::string_view kBookkeeping = R"(
CREATE TABLE IF NOT EXISTS kivo_schema_migration(
  version integer PRIMARY KEY,
  name text NOT NULL,
  applied_at bigint NOT NULL))";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int appliedVersion(PgConnection& connection) {
  PgResult result = connection.exec("SELECT coalesce(max(version), 0) FROM kivo_schema_migration");
  return static_cast<int>(result.integer(0, 0));
}

bool known(int version) {
  for (const Migration& migration : kMigrations)
    if (migration.version == version) return true;
  return false;
}

}  // namespace

int ServerSchema::latestVersion() { return kMigrations[std::size(kMigrations) - 1].version; }

int ServerSchema::version(PgConnection& connection) {
  PgResult exists = connection.exec("SELECT to_regclass('kivo_schema_migration') IS NOT NULL");
  if (!exists.boolean(0, 0)) return 0;
  return appliedVersion(connection);
}

void ServerSchema::migrate(PgConnection& connection) {
  PgTransaction transaction(connection);
  transaction.exec("SELECT pg_advisory_xact_lock($1)", {kMigrationLock});
  connection.execScript(kBookkeeping);
  // Steps are applied by number, each once: a step numbered below one already applied still
  // runs (branches of the schema that were built side by side land in either order).
  std::vector<int> applied;
  PgResult rows = connection.exec("SELECT version FROM kivo_schema_migration ORDER BY version");
  for (int row = 0; row < rows.rows(); ++row) {
    const int version = static_cast<int>(rows.integer(row, 0));
    if (version > latestVersion())
      throw ServerSchemaError("The database's schema is version " + std::to_string(version) +
                              ", newer than this server's " + std::to_string(latestVersion()) +
                              ": run a server of that version or later.");
    if (!known(version))
      throw ServerSchemaError("The database's schema has step " + std::to_string(version) +
                              ", which this server does not know: run a server that has it.");
    applied.push_back(version);
  }
  for (const Migration& migration : kMigrations) {
    if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
    connection.execScript(migration.sql);
    transaction.exec(
        "INSERT INTO kivo_schema_migration(version, name, applied_at) VALUES($1, $2, $3)",
        {migration.version, migration.name, nowMs()});
  }
  transaction.commit();
}

}  // namespace kivo
