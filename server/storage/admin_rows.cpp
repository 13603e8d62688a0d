#include "server/storage/admin_rows.h"

namespace kivo {

std::vector<AccountSummary> AdminRows::accounts() {
  PgResult r = tx_.exec(
      "SELECT a.id, a.created_at, "
      "(SELECT count(*) FROM device d WHERE d.account_id = a.id AND d.revoked_at IS NULL), "
      "(SELECT count(*) FROM passkey p WHERE p.account_id = a.id), "
      "(SELECT count(*) FROM entity e WHERE e.account_id = a.id), "
      "(SELECT coalesce(sum(length(e.mutation_text)), 0) FROM entity e WHERE e.account_id = a.id) "
      "+ (SELECT coalesce(sum(b.size), 0) FROM blob b WHERE b.account_id = a.id) "
      "FROM account a ORDER BY a.created_at, a.id");
  std::vector<AccountSummary> out;
  for (int row = 0; row < r.rows(); ++row)
    out.push_back({r.text(row, 0), r.integer(row, 1), r.integer(row, 2), r.integer(row, 3),
                   r.integer(row, 4), r.integer(row, 5)});
  return out;
}

void AdminRows::deleteAccount(const std::string& accountId) {
  tx_.exec("DELETE FROM nonce WHERE account_id = $1", {accountId});
  tx_.exec("DELETE FROM flow WHERE account_id = $1", {accountId});
  tx_.exec("DELETE FROM rate_limit WHERE subject = $1", {"account:" + accountId});
  tx_.exec("DELETE FROM account WHERE id = $1", {accountId});
}

DatabaseCounts AdminRows::counts() {
  PgResult r = tx_.exec(
      "SELECT (SELECT count(*) FROM installation), (SELECT count(*) FROM account), "
      "(SELECT count(*) FROM device), "
      "(SELECT count(*) FROM entity e JOIN account a ON a.id = e.account_id "
      "WHERE e.sequence > a.sequence), "
      "(SELECT count(*) FROM token t JOIN device d ON d.account_id = t.account_id AND "
      "d.id = t.device_id WHERE d.revoked_at IS NOT NULL), "
      "(SELECT count(*) FROM account a WHERE NOT EXISTS "
      "(SELECT 1 FROM passkey p WHERE p.account_id = a.id)), "
      "(SELECT count(*) FROM flow f WHERE f.kind <> 'register' AND NOT EXISTS "
      "(SELECT 1 FROM account a WHERE a.id = f.account_id))");
  return DatabaseCounts{r.integer(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3),
                        r.integer(0, 4), r.integer(0, 5), r.integer(0, 6)};
}

}  // namespace kivo
