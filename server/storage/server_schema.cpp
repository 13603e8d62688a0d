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

// A push judged where its rows are: the account locked, what each mutation needs read, the
// verdicts made in turn (a later mutation of the same push meets the entity as the one before it
// left it) and what they made written, in the one statement that calls it, so that the account
// is held for the database's own work alone. `p_keys` gives each mutation's entity among
// `p_types`/`p_ids`, `p_blob_of` each blob reference's mutation. A verdict is the status, the
// entity made again for a replay whose entity has moved on since (else NULL: the entity is
// `latest`), and the entity as the push leaves it. No rows: no such account (or `p_go` false).
// One row "sequence_exhausted", nothing written: the account's numbers ran out.
constexpr std::string_view kSchema7 = R"(
CREATE FUNCTION apply_push(p_go boolean, p_account text, p_now bigint, p_types text[],
    p_ids text[], p_keys integer[], p_mutations text[], p_digests text[], p_parents bigint[],
    p_wires text[], p_blob_of integer[], p_blobs text[])
  RETURNS TABLE(verdict text, made text, latest text) LANGUAGE plpgsql AS $$
DECLARE
  v_sequence bigint;
  v_revision bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_types)]);
  v_at bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_types)]);
  v_wire text[] := array_fill(NULL::text, ARRAY[cardinality(p_types)]);
  v_changed boolean[] := array_fill(false, ARRAY[cardinality(p_types)]);
  v_digest text[] := array_fill(NULL::text, ARRAY[cardinality(p_mutations)]);
  v_first_revision bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_first_sequence bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_first_time bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_missing integer[] := '{}';
  v_status text[] := '{}';
  v_made text[] := '{}';
  v_latest text[] := '{}';
  v_ids text[] := '{}';
  v_digests text[] := '{}';
  v_revisions bigint[] := '{}';
  v_sequences bigint[] := '{}';
  v_key integer;
  v_row record;
BEGIN
  IF NOT p_go THEN
    RETURN;
  END IF;
  SELECT a.sequence INTO v_sequence FROM account a WHERE a.id = p_account FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  FOR v_row IN SELECT k.o, e.revision, e.sequence, e.wire
      FROM unnest(p_types, p_ids) WITH ORDINALITY AS k(t, i, o)
      CROSS JOIN LATERAL (SELECT x.revision, x.sequence, x.wire FROM entity x
        WHERE x.account_id = p_account AND x.entity_type = k.t AND x.entity_id = k.i LIMIT 1) e
  LOOP
    v_revision[v_row.o] := v_row.revision;
    v_at[v_row.o] := v_row.sequence;
    v_wire[v_row.o] := v_row.wire;
  END LOOP;
  FOR v_row IN SELECT k.o, m.digest, m.revision, m.sequence, m.received_at
      FROM unnest(p_mutations) WITH ORDINALITY AS k(i, o)
      CROSS JOIN LATERAL (SELECT x.digest, x.revision, x.sequence, x.received_at FROM mutation x
        WHERE x.account_id = p_account AND x.mutation_id = k.i LIMIT 1) m
  LOOP
    v_digest[v_row.o] := v_row.digest;
    v_first_revision[v_row.o] := v_row.revision;
    v_first_sequence[v_row.o] := v_row.sequence;
    v_first_time[v_row.o] := v_row.received_at;
  END LOOP;
  IF cardinality(p_blobs) > 0 THEN
    SELECT coalesce(array_agg(b.o), '{}') INTO v_missing FROM unnest(p_blob_of, p_blobs) AS b(o, h)
      WHERE NOT EXISTS (SELECT FROM blob x
        WHERE x.account_id = p_account AND x.hash = b.h AND x.committed);
  END IF;
  FOR i IN 1 .. cardinality(p_mutations) LOOP
    v_key := p_keys[i];
    IF v_digest[i] IS NOT NULL THEN
      IF v_digest[i] <> p_digests[i] THEN
        v_status := array_append(v_status, 'mutation_reused');
        v_made := array_append(v_made, NULL::text);
      ELSIF v_revision[v_key] = v_first_revision[i] AND v_at[v_key] = v_first_sequence[i] THEN
        v_status := array_append(v_status, 'accepted');
        v_made := array_append(v_made, NULL::text);
      ELSE
        v_status := array_append(v_status, 'accepted');
        v_made := array_append(v_made, left(p_wires[i], -1) || ',"revision":' ||
          v_first_revision[i] || ',"sequence":' || v_first_sequence[i] || ',"receivedAt":' ||
          v_first_time[i] || '}');
      END IF;
    ELSIF i = ANY(v_missing) THEN
      v_status := array_append(v_status, 'missing_blob');
      v_made := array_append(v_made, NULL::text);
    ELSIF p_parents[i] <> coalesce(v_revision[v_key], 0) THEN
      v_status := array_append(v_status, 'conflict');
      v_made := array_append(v_made, NULL::text);
    ELSE
      v_sequence := v_sequence + 1;
      IF v_sequence > 9007199254740991 THEN
        RETURN QUERY SELECT 'sequence_exhausted'::text, NULL::text, NULL::text;
        RETURN;
      END IF;
      v_revision[v_key] := p_parents[i] + 1;
      v_at[v_key] := v_sequence;
      v_wire[v_key] := left(p_wires[i], -1) || ',"revision":' || v_revision[v_key] ||
        ',"sequence":' || v_sequence || ',"receivedAt":' || p_now || '}';
      v_changed[v_key] := true;
      v_ids := array_append(v_ids, p_mutations[i]);
      v_digests := array_append(v_digests, p_digests[i]);
      v_revisions := array_append(v_revisions, v_revision[v_key]);
      v_sequences := array_append(v_sequences, v_sequence);
      v_status := array_append(v_status, 'accepted');
      v_made := array_append(v_made, NULL::text);
    END IF;
    v_latest := array_append(v_latest, v_wire[v_key]);
  END LOOP;
  IF cardinality(v_ids) > 0 THEN
    INSERT INTO entity(account_id, entity_type, entity_id, revision, sequence, received_at, wire)
      SELECT p_account, p_types[o], p_ids[o], v_revision[o], v_at[o], p_now, v_wire[o]
      FROM generate_subscripts(v_changed, 1) AS o WHERE v_changed[o]
      ON CONFLICT (account_id, entity_type, entity_id) DO UPDATE SET
        revision = excluded.revision, sequence = excluded.sequence,
        received_at = excluded.received_at, wire = excluded.wire;
    INSERT INTO mutation(account_id, mutation_id, digest, revision, sequence, received_at)
      SELECT p_account, u.i, u.d, u.r, u.s, p_now
      FROM unnest(v_ids, v_digests, v_revisions, v_sequences) AS u(i, d, r, s);
    UPDATE account SET sequence = v_sequence WHERE id = p_account;
  END IF;
  RETURN QUERY SELECT u.s, u.m, u.l
    FROM unnest(v_status, v_made, v_latest) WITH ORDINALITY AS u(s, m, l, o) ORDER BY u.o;
END
$$;
)";

// Only a holder of the account's key changes what the server keeps: a device's certificate,
// signed with that key and verified once when it is stored, is kept with the device. An account
// whose envelope was stored before envelopes were signed takes its first signature only from a
// device that held a session when the server was upgraded (`signs_first`), so that no device
// that signed in later can adopt the account by signing first.
constexpr std::string_view kSchema8 = R"(
ALTER TABLE device ADD COLUMN certificate text;
ALTER TABLE device ADD COLUMN signs_first boolean NOT NULL DEFAULT false;
UPDATE device d SET signs_first = true
  WHERE d.revoked_at IS NULL
    AND EXISTS (SELECT FROM token t WHERE t.account_id = d.account_id AND t.device_id = d.id)
    AND EXISTS (SELECT FROM account a WHERE a.id = d.account_id AND a.key_envelope IS NOT NULL
                AND a.key_envelope::jsonb ->> 'accountPublicKey' IS NULL);
)";

// A passkey another computer's browser made with a device's one-time code names that device
// (through the code and the registration's flow): revoking the device removes it too.
constexpr std::string_view kSchema9 = R"(
ALTER TABLE passkey_code ADD COLUMN device_id text;
ALTER TABLE flow ADD COLUMN code_device text;
ALTER TABLE passkey ADD COLUMN device_id text;
)";

// An entity keeps its mutation's text as it was pushed, beside its revision, sequence and time
// of receipt: the service writes the entity's wire text from them (SyncEntity::appendWireText),
// so that no text is built here. A row whose text does not end as this server wrote it stops the
// migration, which then changes nothing. The push returns what each verdict's entity stands at.
// apply_push's first statement is the push's lock of the account's row, after the statement
// before it wrote the device's and before any of the account's own rows: PgTransaction's order.
constexpr std::string_view kSchema10 = R"(
DO $$
BEGIN
  IF EXISTS (SELECT FROM entity
             WHERE wire !~ ',"revision":[0-9]+,"sequence":[0-9]+,"receivedAt":[0-9]+}$') THEN
    RAISE EXCEPTION 'an entity''s stored text does not end as this server wrote it';
  END IF;
END
$$;
UPDATE entity SET
  wire = regexp_replace(wire, ',"revision":[0-9]+,"sequence":[0-9]+,"receivedAt":[0-9]+}$', '}'),
  received_at = substring(wire from ',"receivedAt":([0-9]+)}$')::bigint;
ALTER TABLE entity RENAME COLUMN wire TO mutation_text;
DROP FUNCTION apply_push(boolean, text, bigint, text[], text[], integer[], text[], text[],
    bigint[], text[], integer[], text[]);
CREATE FUNCTION apply_push(p_go boolean, p_account text, p_now bigint, p_types text[],
    p_ids text[], p_keys integer[], p_mutations text[], p_digests text[], p_parents bigint[],
    p_texts text[], p_blob_of integer[], p_blobs text[])
  RETURNS TABLE(verdict text, made_revision bigint, made_sequence bigint, made_at bigint,
                latest text, latest_revision bigint, latest_sequence bigint, latest_at bigint)
  LANGUAGE plpgsql AS $$
DECLARE
  v_sequence bigint;
  v_revision bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_types)]);
  v_at bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_types)]);
  v_time bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_types)]);
  v_text text[] := array_fill(NULL::text, ARRAY[cardinality(p_types)]);
  v_changed boolean[] := array_fill(false, ARRAY[cardinality(p_types)]);
  v_digest text[] := array_fill(NULL::text, ARRAY[cardinality(p_mutations)]);
  v_first_revision bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_first_sequence bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_first_time bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_mutations)]);
  v_missing integer[] := '{}';
  v_status text[] := '{}';
  v_made_revision bigint[] := '{}';
  v_made_sequence bigint[] := '{}';
  v_made_at bigint[] := '{}';
  v_latest text[] := '{}';
  v_latest_revision bigint[] := '{}';
  v_latest_sequence bigint[] := '{}';
  v_latest_at bigint[] := '{}';
  v_ids text[] := '{}';
  v_digests text[] := '{}';
  v_revisions bigint[] := '{}';
  v_sequences bigint[] := '{}';
  v_key integer;
  v_made boolean;
  v_row record;
BEGIN
  IF NOT p_go THEN
    RETURN;
  END IF;
  SELECT a.sequence INTO v_sequence FROM account a WHERE a.id = p_account FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  FOR v_row IN SELECT k.o, e.revision, e.sequence, e.received_at, e.mutation_text
      FROM unnest(p_types, p_ids) WITH ORDINALITY AS k(t, i, o)
      CROSS JOIN LATERAL (SELECT x.revision, x.sequence, x.received_at, x.mutation_text
        FROM entity x
        WHERE x.account_id = p_account AND x.entity_type = k.t AND x.entity_id = k.i LIMIT 1) e
  LOOP
    v_revision[v_row.o] := v_row.revision;
    v_at[v_row.o] := v_row.sequence;
    v_time[v_row.o] := v_row.received_at;
    v_text[v_row.o] := v_row.mutation_text;
  END LOOP;
  FOR v_row IN SELECT k.o, m.digest, m.revision, m.sequence, m.received_at
      FROM unnest(p_mutations) WITH ORDINALITY AS k(i, o)
      CROSS JOIN LATERAL (SELECT x.digest, x.revision, x.sequence, x.received_at FROM mutation x
        WHERE x.account_id = p_account AND x.mutation_id = k.i LIMIT 1) m
  LOOP
    v_digest[v_row.o] := v_row.digest;
    v_first_revision[v_row.o] := v_row.revision;
    v_first_sequence[v_row.o] := v_row.sequence;
    v_first_time[v_row.o] := v_row.received_at;
  END LOOP;
  IF cardinality(p_blobs) > 0 THEN
    SELECT coalesce(array_agg(b.o), '{}') INTO v_missing FROM unnest(p_blob_of, p_blobs) AS b(o, h)
      WHERE NOT EXISTS (SELECT FROM blob x
        WHERE x.account_id = p_account AND x.hash = b.h AND x.committed);
  END IF;
  FOR i IN 1 .. cardinality(p_mutations) LOOP
    v_key := p_keys[i];
    v_made := false;
    IF v_digest[i] IS NOT NULL THEN
      IF v_digest[i] <> p_digests[i] THEN
        v_status := array_append(v_status, 'mutation_reused');
      ELSE
        v_status := array_append(v_status, 'accepted');
        v_made := v_revision[v_key] IS DISTINCT FROM v_first_revision[i] OR
                  v_at[v_key] IS DISTINCT FROM v_first_sequence[i];
      END IF;
    ELSIF i = ANY(v_missing) THEN
      v_status := array_append(v_status, 'missing_blob');
    ELSIF p_parents[i] <> coalesce(v_revision[v_key], 0) THEN
      v_status := array_append(v_status, 'conflict');
    ELSE
      v_sequence := v_sequence + 1;
      IF v_sequence > 9007199254740991 THEN
        RETURN QUERY SELECT 'sequence_exhausted'::text, NULL::bigint, NULL::bigint, NULL::bigint,
          NULL::text, NULL::bigint, NULL::bigint, NULL::bigint;
        RETURN;
      END IF;
      v_revision[v_key] := p_parents[i] + 1;
      v_at[v_key] := v_sequence;
      v_time[v_key] := p_now;
      v_text[v_key] := p_texts[i];
      v_changed[v_key] := true;
      v_ids := array_append(v_ids, p_mutations[i]);
      v_digests := array_append(v_digests, p_digests[i]);
      v_revisions := array_append(v_revisions, v_revision[v_key]);
      v_sequences := array_append(v_sequences, v_sequence);
      v_status := array_append(v_status, 'accepted');
    END IF;
    IF v_made THEN
      v_made_revision := array_append(v_made_revision, v_first_revision[i]);
      v_made_sequence := array_append(v_made_sequence, v_first_sequence[i]);
      v_made_at := array_append(v_made_at, v_first_time[i]);
    ELSE
      v_made_revision := array_append(v_made_revision, NULL::bigint);
      v_made_sequence := array_append(v_made_sequence, NULL::bigint);
      v_made_at := array_append(v_made_at, NULL::bigint);
    END IF;
    v_latest := array_append(v_latest, v_text[v_key]);
    v_latest_revision := array_append(v_latest_revision, v_revision[v_key]);
    v_latest_sequence := array_append(v_latest_sequence, v_at[v_key]);
    v_latest_at := array_append(v_latest_at, v_time[v_key]);
  END LOOP;
  IF cardinality(v_ids) > 0 THEN
    INSERT INTO entity(account_id, entity_type, entity_id, revision, sequence, received_at,
                       mutation_text)
      SELECT p_account, p_types[o], p_ids[o], v_revision[o], v_at[o], p_now, v_text[o]
      FROM generate_subscripts(v_changed, 1) AS o WHERE v_changed[o]
      ON CONFLICT (account_id, entity_type, entity_id) DO UPDATE SET
        revision = excluded.revision, sequence = excluded.sequence,
        received_at = excluded.received_at, mutation_text = excluded.mutation_text;
    INSERT INTO mutation(account_id, mutation_id, digest, revision, sequence, received_at)
      SELECT p_account, u.i, u.d, u.r, u.s, p_now
      FROM unnest(v_ids, v_digests, v_revisions, v_sequences) AS u(i, d, r, s);
    UPDATE account SET sequence = v_sequence WHERE id = p_account;
  END IF;
  RETURN QUERY SELECT u.s, u.mr, u.ms, u.ma, u.l, u.lr, u.ls, u.la
    FROM unnest(v_status, v_made_revision, v_made_sequence, v_made_at, v_latest,
                v_latest_revision, v_latest_sequence, v_latest_at)
      WITH ORDINALITY AS u(s, mr, ms, ma, l, lr, ls, la, o) ORDER BY u.o;
END
$$;
)";

// Where each passkey was made (the device whose sign-in registered it, by which the Sync tab
// names it) and which passkey a device last signed in with, through the sign-in's flow: the
// account lists its passkeys and a device knows its own among them.
constexpr std::string_view kSchema11 = R"(
ALTER TABLE passkey ADD COLUMN made_on text;
ALTER TABLE flow ADD COLUMN passkey_id text;
ALTER TABLE device ADD COLUMN passkey_id text;
)";

// Tables whose rows are written over or deleted all the time: vacuumed soon and at full speed,
// so that the space of old versions is used again before the table grows by much. An edited
// note leaves its whole old text behind in the entity table's TOAST.
constexpr std::string_view kSchema12 = R"(
ALTER TABLE entity SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_threshold = 50,
                        autovacuum_vacuum_scale_factor = 0.01,
                        toast.autovacuum_vacuum_cost_delay = 0,
                        toast.autovacuum_vacuum_threshold = 50,
                        toast.autovacuum_vacuum_scale_factor = 0.01);
ALTER TABLE account SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE device SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE token SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE nonce SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE rate_limit SET (autovacuum_vacuum_cost_delay = 0,
                            autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE transfer SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE flow SET (autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_scale_factor = 0.05);
)";

constexpr Migration kMigrations[] = {
    {1, "accounts, devices, sessions, entities and transfers", kSchema1},
    {2, "blobs by the server's own identifiers, their uploads and garbage", kBlobSchema},
    {3, "setup code, passkeys and rate limits", kSchema3},
    {4, "mutations without copies of their entities", kSchema4},
    {5, "recovery locators and codes for another computer's passkey", kSchema5},
    {6, "refresh tokens kept a short while once spent", kSchema6},
    {7, "pushes judged in the database", kSchema7},
    {8, "device certificates", kSchema8},
    {9, "passkeys by the device whose code made them", kSchema9},
    {10, "entities kept as their mutations' texts", kSchema10},
    {11, "passkeys by where they were made and the devices signed in with them", kSchema11},
    {12, "tables that churn vacuumed soon and at full speed", kSchema12},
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

void ServerSchema::migrate(PgConnection& connection) { migrate(connection, latestVersion()); }

void ServerSchema::migrate(PgConnection& connection, int through) {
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
    if (migration.version > through ||
        std::find(applied.begin(), applied.end(), migration.version) != applied.end())
      continue;
    connection.execScript(migration.sql);
    transaction.exec(
        "INSERT INTO kivo_schema_migration(version, name, applied_at) VALUES($1, $2, $3)",
        {migration.version, migration.name, nowMs()});
  }
  transaction.commit();
}

}  // namespace kivo
