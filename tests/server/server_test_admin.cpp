// What the real server's tests set up directly in its database, where the test double has
// control routes and a real server has none: accounts, devices with a session, expired tokens,
// an account's sequence, and every row of an account for before-and-after comparisons. Signing
// in (which makes accounts and devices for real) is not part of this server yet.
//
//   server_test_admin <conninfo> account [<envelope JSON>]          -> {"accountId"}
//   server_test_admin <conninfo> device <account> <device JSON>     -> SyncCredentials
//   server_test_admin <conninfo> expire <account> <device>
//   server_test_admin <conninfo> spent-long-ago <account> <device>  (its spent refresh tokens
//                                                               spent an hour earlier)
//   server_test_admin <conninfo> sequence <account> <value>
//   server_test_admin <conninfo> rows <account>                     -> {table: [rows]}
//   server_test_admin <conninfo> revoked <account> <device>   (its tokens kept, as a revocation
//                                                               that left them would)
//   server_test_admin <conninfo> blob <account> <hash> <size> (committed, its object not stored)
//   server_test_admin <conninfo> passkey <account> <JSON>      -> {"passkeyId"}: a passkey as a
//       ceremony leaves it, {madeOn, codeDevice, lastUsed, signedIn: [devices signed in with it]}
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/uuid_v7.h"
#include "server/blobs/blob_rows.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"

using namespace kivo;
using nlohmann::ordered_json;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The account's rows of every table, each row whole as JSON, sorted, so that two reads compare
// equal exactly when nothing changed.
constexpr std::pair<const char*, const char*> kTables[] = {
    {"account", "SELECT to_jsonb(x)::text FROM account x WHERE id = $1 ORDER BY 1"},
    {"blob", "SELECT to_jsonb(x)::text FROM blob x WHERE account_id = $1 ORDER BY 1"},
    {"device", "SELECT to_jsonb(x)::text FROM device x WHERE account_id = $1 ORDER BY 1"},
    {"entity", "SELECT to_jsonb(x)::text FROM entity x WHERE account_id = $1 ORDER BY 1"},
    {"flow", "SELECT to_jsonb(x)::text FROM flow x WHERE account_id = $1 ORDER BY 1"},
    {"mutation", "SELECT to_jsonb(x)::text FROM mutation x WHERE account_id = $1 ORDER BY 1"},
    {"nonce", "SELECT to_jsonb(x)::text FROM nonce x WHERE account_id = $1 ORDER BY 1"},
    {"passkey", "SELECT to_jsonb(x)::text FROM passkey x WHERE account_id = $1 ORDER BY 1"},
    {"token", "SELECT to_jsonb(x)::text FROM token x WHERE account_id = $1 ORDER BY 1"},
    {"transfer", "SELECT to_jsonb(x)::text FROM transfer x WHERE account_id = $1 ORDER BY 1"},
};

ordered_json rows(PgTransaction& tx, const std::string& account) {
  ordered_json out = ordered_json::object();
  for (const auto& [table, sql] : kTables) {
    PgResult r = tx.exec(sql, {account});
    ordered_json list = ordered_json::array();
    for (int row = 0; row < r.rows(); ++row) list.push_back(ordered_json::parse(r.text(row, 0)));
    out[table] = std::move(list);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: server_test_admin <conninfo> "
                 "account|device|expire|spent-long-ago|sequence|rows|revoked|blob|\n"
                 "recoveries-forgotten ...\n";
    return 64;
  }
  try {
    PgConnection connection(args[0]);
    PgTransaction tx(connection);
    ServerStore store(tx);
    const std::string& command = args[1];
    const std::int64_t now = nowMs();
    ordered_json answer = ordered_json::object();
    if (command == "account") {
      const std::string account = newUUIDv7(std::chrono::system_clock::now());
      store.createAccount(account, now);
      if (args.size() > 2) {
        ordered_json envelope = ordered_json::parse(args[2]);
        envelope["accountId"] = account;
        store.storeKeyBundle(account, envelope.dump(), 1);
      }
      answer["accountId"] = account;
    } else if (command == "device" && args.size() == 4) {
      const ordered_json device = ordered_json::parse(args[3]);
      if (store.deviceCount(args[2]) >= 1000) throw std::runtime_error("too_many_devices");
      if (!store.putDevice(
              args[2],
              StoredDevice{device.at("deviceId"), device.at("signingKey"), device.at("transferKey"),
                           device.value("encryptedName", std::string("AA")), 0, 0, std::nullopt, 0},
              now))
        throw std::runtime_error("device_exists");
      // As a device that received the account's keys leaves it, unless told it only signed in.
      if (device.value("certified", true))
        store.certifyDevice(args[2], device.at("deviceId"), R"({"test":"registered"})");
      if (device.value("signsFirst", false))
        tx.exec("UPDATE device SET signs_first = true WHERE account_id = $1 AND id = $2",
                {args[2], device.at("deviceId").get<std::string>()});
      answer = issueSession(store, SessionLifetimes{}, args[2], device.at("deviceId"), now);
    } else if (command == "expire" && args.size() == 4) {
      store.expireAccessTokens(args[2], args[3], now);
    } else if (command == "spent-long-ago" && args.size() == 4) {
      tx.exec(
          "UPDATE token SET spent_at = spent_at - 3600000 WHERE account_id = $1 AND "
          "device_id = $2 AND spent_at IS NOT NULL",
          {args[2], args[3]});
    } else if (command == "sequence" && args.size() == 4) {
      tx.exec("UPDATE account SET sequence = $2 WHERE id = $1",
              {args[2], static_cast<std::int64_t>(std::stoll(args[3]))});
    } else if (command == "revoked" && args.size() == 4) {
      tx.exec("UPDATE device SET revoked_at = $3 WHERE account_id = $1 AND id = $2",
              {args[2], args[3], now});
    } else if (command == "blob" && args.size() == 5) {
      BlobRows blobs(tx);
      blobs.prepare(args[2],
                    BlobRow{args[3], static_cast<std::int64_t>(std::stoll(args[4])), false,
                            newUUIDv7(std::chrono::system_clock::now()), std::nullopt},
                    now);
      blobs.markCommitted(args[2], args[3], now);
    } else if (command == "passkey" && args.size() == 4) {
      const ordered_json given = ordered_json::parse(args[3]);
      const auto optional = [&](const char* key) -> std::optional<std::string> {
        if (!given.contains(key)) return std::nullopt;
        return given[key].get<std::string>();
      };
      const std::string id = newUUIDv7(std::chrono::system_clock::now()) + "-test";
      std::string credential;
      for (char c : id)
        if (c != '-') credential += c;
      tx.exec(
          "INSERT INTO passkey(credential_id, account_id, algorithm, public_key, sign_count, "
          "created_at, last_used, device_id, made_on) VALUES($1, $2, -8, 'AA', 0, $3, $4, $5, $6)",
          {credential, args[2], now,
           given.contains("lastUsed") ? PgParam(given["lastUsed"].get<std::int64_t>())
                                      : PgParam(std::nullopt),
           optional("codeDevice"), optional("madeOn")});
      for (const auto& device : given.value("signedIn", ordered_json::array()))
        tx.exec("UPDATE device SET passkey_id = $3 WHERE account_id = $1 AND id = $2",
                {args[2], device.get<std::string>(), credential});
      answer["passkeyId"] = credential;
    } else if (command == "recoveries-forgotten" && args.size() == 2) {
      tx.exec("DELETE FROM rate_limit WHERE scope = 'recovery'");
    } else if (command == "rows" && args.size() == 3) {
      answer = rows(tx, args[2]);
    } else {
      std::cerr << "server_test_admin: unknown command " << command << "\n";
      return 64;
    }
    tx.commit();
    std::cout << answer.dump() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "server_test_admin: " << error.what() << "\n";
    return 1;
  }
}
