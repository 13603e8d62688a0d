/*
 * Turns sign-in state into parameterized SQL on the caller's transaction and result rows back into
 * structs. Nothing here commits, so a caller's changes take effect together or not at all, and row
 * locks last until that transaction ends. A flow is inserted first, then updated by id with its
 * passkey, its code digest or its change into a registration, and finally looked up by that
 * digest. Lookups return an empty optional for a missing row. Expiry times, try counts and
 * signature counters are handed back unjudged, so the caller must check them.
 */
#include "server/storage/sign_in_rows.h"

namespace kivo {

namespace {

// The order is a contract with flowRow, which reads by position: expires_at is column 4 and
// passkey_id column 10. A column added or moved here must change there too.
constexpr const char* kFlowColumns =
    "id, kind, account_id, device, expires_at, code_digest, challenge, message, provisioned, "
    "code_device, passkey_id";

// Reads row 0 without looking whether it exists, so callers test for an empty result first.
SignInFlow flowRow(const PgResult& r) {
  return SignInFlow{r.text(0, 0),         r.text(0, 1),         r.text(0, 2),
                    r.text(0, 3),         r.integer(0, 4),      r.optionalText(0, 5),
                    r.text(0, 6),         r.optionalText(0, 7), r.boolean(0, 8),
                    r.optionalText(0, 9), r.optionalText(0, 10)};
}

}  // namespace

bool SignInRows::lockInstallation() {
  // With no row there is nothing to lock, so false also means that this call serializes nothing.
  return !tx_.exec("SELECT 1 FROM installation WHERE id = 1 FOR UPDATE").empty();
}

std::optional<std::string> SignInRows::setupDigest() {
  PgResult r = tx_.exec("SELECT setup_code_digest FROM installation WHERE id = 1");
  if (r.empty()) return std::nullopt;
  return r.text(0, 0);
}

// The column setup_code no longer holds a code: an empty text there marks one not shown yet.
bool SignInRows::createInstallation(const std::string& setupDigest, std::int64_t now) {
  // RETURNING gives a row only when the insert happened; on a conflict the result is empty and the
  // existing digest stays as it was. $1 fills both created_at and setup_code_at.
  return !tx_.exec(
                 "INSERT INTO installation(id, created_at, setup_code_digest, setup_code, "
                 "setup_code_at) VALUES(1, $1, $2, '', $1) ON CONFLICT DO NOTHING RETURNING 1",
                 {now, setupDigest})
              .empty();
}

void SignInRows::renewSetupCode(const std::string& setupDigest, std::int64_t now) {
  // NULL in setup_code is what makes setupCodeUnshown false from now on. Without an installation
  // row this changes nothing.
  tx_.exec(
      "UPDATE installation SET setup_code_digest = $1, setup_code = NULL, setup_code_at = $2 "
      "WHERE id = 1",
      {setupDigest, now});
}

bool SignInRows::setupCodeUnshown() {
  // The lock lets a caller test and then call renewSetupCode in one transaction: a second caller
  // waits here until the first has ended.
  PgResult r = tx_.exec("SELECT setup_code FROM installation WHERE id = 1 FOR UPDATE");
  return !r.empty() && !r.isNull(0, 0);
}

std::int64_t SignInRows::accountCount() {
  // An aggregate without GROUP BY yields one row even for an empty table, so no empty check is
  // needed.
  return tx_.exec("SELECT count(*) FROM account").integer(0, 0);
}

std::optional<std::string> SignInRows::accountOfRecovery(const std::string& locatorDigest) {
  PgResult known = tx_.exec("SELECT id FROM account WHERE recovery_locator = $1", {locatorDigest});
  if (!known.empty()) return known.text(0, 0);
  // LIMIT 2 is enough to tell a sole account from several without reading them all. No accounts
  // give 0 rows, two or more give 2, and both are refused; a single account that has a locator is
  // refused too, since its locator did not match above.
  PgResult only = tx_.exec("SELECT id, recovery_locator IS NULL FROM account LIMIT 2");
  if (only.rows() != 1 || !only.boolean(0, 1)) return std::nullopt;
  return only.text(0, 0);
}

void SignInRows::createFlow(const SignInFlow& f) {
  // The code digest, code device and passkey id of the given flow are not written, even when set;
  // later updates fill them.
  tx_.exec(
      "INSERT INTO flow(id, kind, account_id, device, expires_at, challenge, message, "
      "provisioned) VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
      {f.id, f.kind, f.accountId, f.device, f.expiresAt, f.challenge, f.message, f.provisioned});
}

// The row stays locked after the read, so the updates or the deletion that follow act on the state
// seen here.
std::optional<SignInFlow> SignInRows::flow(const std::string& id) {
  PgResult r =
      tx_.exec(std::string("SELECT ") + kFlowColumns + " FROM flow WHERE id = $1 FOR UPDATE", {id});
  if (r.empty()) return std::nullopt;
  return flowRow(r);
}

std::optional<SignInFlow> SignInRows::flowByCode(const std::string& codeDigest) {
  PgResult r = tx_.exec(
      std::string("SELECT ") + kFlowColumns + " FROM flow WHERE code_digest = $1 FOR UPDATE",
      {codeDigest});
  if (r.empty()) return std::nullopt;
  return flowRow(r);
}

void SignInRows::setFlowCode(const std::string& id, const std::string& codeDigest) {
  tx_.exec("UPDATE flow SET code_digest = $2 WHERE id = $1", {id, codeDigest});
}

void SignInRows::setFlowPasskey(const std::string& id, const std::string& accountId,
                                const std::string& credentialId) {
  tx_.exec("UPDATE flow SET account_id = $2, passkey_id = $3 WHERE id = $1",
           {id, accountId, credentialId});
}

void SignInRows::deleteFlow(const std::string& id) {
  tx_.exec("DELETE FROM flow WHERE id = $1", {id});
}

void SignInRows::dropPasskeyCodes(const std::string& accountId, std::int64_t now) {
  // The bound is inclusive: at now = 100 a code with expires_at 100 goes and one with 101 stays,
  // unless it belongs to this account.
  tx_.exec("DELETE FROM passkey_code WHERE account_id = $1 OR expires_at <= $2", {accountId, now});
}

void SignInRows::insertPasskeyCode(const PasskeyCode& code) {
  // The struct's tries is not stored; the new row takes the column's default.
  tx_.exec(
      "INSERT INTO passkey_code(tag, account_id, code_digest, expires_at, device_id) "
      "VALUES($1, $2, $3, $4, $5)",
      {code.tag, code.accountId, code.codeDigest, code.expiresAt, code.deviceId});
}

std::optional<PasskeyCode> SignInRows::passkeyCode(const std::string& tag) {
  PgResult r = tx_.exec(
      "SELECT account_id, code_digest, expires_at, tries, device_id FROM passkey_code WHERE tag "
      "= $1 FOR UPDATE",
      {tag});
  if (r.empty()) return std::nullopt;
  return PasskeyCode{tag,
                     r.text(0, 0),
                     r.text(0, 1),
                     r.integer(0, 2),
                     static_cast<int>(r.integer(0, 3)),
                     r.optionalText(0, 4)};
}

void SignInRows::countPasskeyCodeTry(const std::string& tag) {
  // Added in SQL, so a PasskeyCode read earlier keeps the old number. The try counts only if the
  // transaction commits; a rollback after a wrong code would forget it.
  tx_.exec("UPDATE passkey_code SET tries = tries + 1 WHERE tag = $1", {tag});
}

void SignInRows::deletePasskeyCode(const std::string& tag) {
  tx_.exec("DELETE FROM passkey_code WHERE tag = $1", {tag});
}

void SignInRows::makeFlowRegistration(const std::string& id, const PasskeyCode& code) {
  // The flow keeps its id, challenge and expiry. The code's own row is untouched and must be
  // deleted separately to be spent.
  tx_.exec("UPDATE flow SET kind = 'register', account_id = $2, code_device = $3 WHERE id = $1",
           {id, code.accountId, code.deviceId});
}

void SignInRows::insertPasskey(const StoredPasskey& p) {
  // lastUsed is not written here; usePasskey sets it. The unsigned counter is widened to 64 bits,
  // so even 4294967295 is stored without turning negative.
  tx_.exec(
      "INSERT INTO passkey(credential_id, account_id, algorithm, public_key, sign_count, "
      "created_at, device_id, made_on) VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
      {p.credentialId, p.accountId, p.algorithm, p.publicKey,
       static_cast<std::int64_t>(p.signCount), p.createdAt, p.codeDevice, p.madeOn});
}

std::optional<StoredPasskey> SignInRows::passkey(const std::string& credentialId) {
  // Locked so that the caller can compare the counter and then call usePasskey with no other
  // transaction changing it in between.
  PgResult r = tx_.exec(
      "SELECT account_id, algorithm, public_key, sign_count, created_at, last_used, device_id, "
      "made_on FROM passkey WHERE credential_id = $1 FOR UPDATE",
      {credentialId});
  if (r.empty()) return std::nullopt;
  StoredPasskey out;
  out.accountId = r.text(0, 0);
  out.credentialId = credentialId;
  out.algorithm = static_cast<int>(r.integer(0, 1));
  out.publicKey = r.text(0, 2);
  out.signCount = static_cast<std::uint32_t>(r.integer(0, 3));
  out.createdAt = r.integer(0, 4);
  out.lastUsed = r.optionalInteger(0, 5);
  out.codeDevice = r.optionalText(0, 6);
  out.madeOn = r.optionalText(0, 7);
  return out;
}

std::vector<std::string> SignInRows::passkeyIds(const std::string& accountId) {
  // The credential id breaks ties between passkeys made at the same time, which keeps the order
  // stable.
  PgResult r = tx_.exec(
      "SELECT credential_id FROM passkey WHERE account_id = $1 ORDER BY created_at, credential_id",
      {accountId});
  std::vector<std::string> out;
  for (int row = 0; row < r.rows(); ++row) out.push_back(r.text(row, 0));
  return out;
}

void SignInRows::usePasskey(const std::string& credentialId, std::uint32_t signCount,
                            std::int64_t now) {
  // Overwrites the counter without comparing it to the stored one.
  tx_.exec("UPDATE passkey SET sign_count = $2, last_used = $3 WHERE credential_id = $1",
           {credentialId, static_cast<std::int64_t>(signCount), now});
}

void SignInRows::setDevicePasskey(const std::string& accountId, const std::string& deviceId,
                                  const std::optional<std::string>& credentialId) {
  // Matching the account as well as the device means that a device id of another account changes
  // nothing.
  tx_.exec("UPDATE device SET passkey_id = $3 WHERE account_id = $1 AND id = $2",
           {accountId, deviceId, credentialId});
}

std::optional<std::string> SignInRows::devicePasskey(const std::string& accountId,
                                                     const std::string& deviceId) {
  PgResult r = tx_.exec("SELECT passkey_id FROM device WHERE account_id = $1 AND id = $2",
                        {accountId, deviceId});
  // An unknown device and a device without a passkey give the caller the same empty answer.
  if (r.empty()) return std::nullopt;
  return r.optionalText(0, 0);
}

}  // namespace kivo
