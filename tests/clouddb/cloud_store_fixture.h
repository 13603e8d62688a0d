#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "db/app_database.h"
#include "test_support/db_test_support.h"

namespace kivo {

inline void PrintTo(const CloudSyncStoreError& error, std::ostream* out) { *out << error.what(); }

}  // namespace kivo

namespace kivo::test {

inline Timestamp storeTime(int secondsAfter = 0) {
  return Timestamp(std::chrono::milliseconds(1'767'000'000'000)) +
         std::chrono::seconds(secondsAfter);
}

inline CloudEntityRef noteRef(const std::string& id) { return {"note", id}; }

// A first send (no base) of `entity`, or one against `base` when given.
inline CloudInflight sendOf(const CloudEntityRef& entity, const std::string& attemptId,
                            std::int64_t accountGeneration,
                            const std::optional<CloudBasePair>& base = std::nullopt,
                            const std::string& inc = "i1") {
  CloudInflight send;
  send.entity = entity;
  send.localId = entity.entityId;
  send.generation = 1;
  send.attemptId = attemptId;
  send.inc = inc;
  send.sealed = "sealed:" + attemptId + std::string("\0x", 2);
  send.blobRefs = {"b1"};
  send.accountGeneration = accountGeneration;
  send.preparedAt = storeTime();
  send.sids = {attemptId};
  if (base) {
    send.baseSystemFields = base->systemFields;
    send.baseAncestor = base->ancestor;
    send.baseVer = base->ver;
    send.inc = base->inc;
    send.sids.insert(send.sids.end(), base->sids.begin(), base->sids.end());
  }
  return send;
}

inline CloudRemoteVersion versionOf(const CloudEntityRef& entity, const std::string& inc,
                                    std::int64_t ver, const std::string& sid,
                                    const std::string& sealed) {
  CloudRemoteVersion version;
  version.recordName = entity.recordName();
  version.entity = entity;
  version.inc = inc;
  version.ver = ver;
  version.sid = sid;
  version.sids = {sid};
  version.systemFields = "sys:" + sid;
  version.sealed = sealed;
  version.receivedAt = storeTime();
  version.rawFields = "{\"raw\":\"" + sid + "\"}";
  return version;
}

inline CloudBasePair pairOf(const CloudEntityRef& entity, const std::string& inc, std::int64_t ver,
                            const std::string& ancestor, std::vector<std::string> superseded = {}) {
  return {entity, "sys-pair", ancestor, ver, inc, std::move(superseded), {"s-pair"}};
}

// Every table of the database, schema and rows, as one text: two equal dumps mean nothing
// changed. Values keep their storage class, so a blob never equals the same bytes as text.
inline std::string dumpDatabase(Connection& c) {
  std::vector<std::string> tables;
  {
    Statement rows = c.prepare(
        "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (rows.step()) tables.push_back(rows.columnText(0));
  }
  std::string out;
  {
    Statement schema = c.prepare("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
    while (schema.step())
      out += schema.columnText(0) + " " + schema.columnText(1) + " " + schema.columnText(2) + "\n";
  }
  for (const std::string& table : tables) {
    // Table names come from the schema, never from outside.
    Statement rows = c.prepare("SELECT * FROM \"" + table + "\"");
    std::vector<std::string> lines;
    while (rows.step()) {
      std::string line;
      for (int i = 0; i < rows.columnCount(); ++i) {
        const DatabaseValue value = rows.columnValue(i);
        if (std::holds_alternative<std::nullptr_t>(value))
          line += "NULL";
        else if (const auto* n = std::get_if<std::int64_t>(&value))
          line += "i" + std::to_string(*n);
        else if (const auto* d = std::get_if<double>(&value))
          line += "r" + std::to_string(*d);
        else if (const auto* t = std::get_if<std::string>(&value))
          line += "t'" + *t + "'";
        else
          line += "x" + std::to_string(std::get<Bytes>(value).size()) + "'" +
                  std::string(std::get<Bytes>(value).begin(), std::get<Bytes>(value).end()) + "'";
        line += "|";
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    out += "== " + table + "\n";
    for (const std::string& line : lines) out += line + "\n";
  }
  return out;
}

inline std::string dumpDatabase(const AppDatabase& db) {
  return db.read([](Connection& c) { return dumpDatabase(c); });
}

// A store over a fresh library with a fixed clock and a boundary hook that records every label
// and throws CrashInjected at the armed one.
class CloudStoreTest : public ::testing::Test {
 protected:
  CloudStoreTest()
      : store(
            db,
            [this](std::string_view label) {
              labels.emplace_back(label);
              if (armed == label) throw CrashInjected(std::string(label));
            },
            [this] { return now; }) {}

  // Binds the library to account "A" (generation 1).
  std::int64_t bind() { return store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A"); }
  void quarantine(const CloudEntityRef& entity, const std::string& raw = "raw") {
    store.quarantineRecord(std::nullopt, {entity.recordName(), "payload:unsupported", 1, raw}, {});
  }
  void putPair(const CloudBasePair& pair) {
    db.write([&](Connection& c) { CloudSyncStore::upsertBasePair(c, pair); });
  }
  std::int64_t count(const char* table) {
    return *scalar<std::int64_t>(db, (std::string("SELECT count(*) FROM ") + table).c_str());
  }

  AppDatabase db = AppDatabase::inMemory();
  Timestamp now = storeTime();
  std::vector<std::string> labels;
  std::string armed;
  CloudSyncStore store;
};

}  // namespace kivo::test
