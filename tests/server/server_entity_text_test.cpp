// An entity's wire text is written by the service from the row the database keeps (its
// mutation's text as pushed, its revision, sequence and time of receipt), whatever the form of
// that text: a pull serves JSON a device reads back as the entity the push made.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/digest.h"
#include "foundation/clock.h"
#include "foundation/uuid_v7.h"
#include "server/routes/sync_service.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

TEST(ServerEntityText, AMutationInAnyFormOfItsJSONIsServedAsItsEntity) {
  const SymmetricKey seed = SymmetricKey::random();
  const SyncCredentials credentials = deviceOfNewAccount("dev-texts", seed);
  const std::string& accountId = credentials.accountId;
  PgConnection connection(fixtureDatabase());
  const auto mutation = [](int i) {
    return SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                              "note-" + std::to_string(i), 0, false,
                              SyncWire::base64URLEncode("sealed " + std::to_string(i)),
                              std::nullopt, {});
  };
  const auto reversed = [](const SyncMutation& m) {
    const nlohmann::ordered_json in = m.toJSON();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = in.rbegin(); it != in.rend(); ++it) out[it.key()] = it.value();
    return out.dump();
  };
  const struct {
    const char* form;
    std::string (*text)(const SyncMutation&);
  } forms[] = {
      {"as a device writes it", [](const SyncMutation& m) { return m.wireText(); }},
      {"white space after it", [](const SyncMutation& m) { return m.wireText() + " \n"; }},
      {"keys in another order", +reversed},
      {"indented", [](const SyncMutation& m) { return m.toJSON().dump(2) + "\n"; }},
  };
  std::vector<SyncMutation> pushed;
  PushArguments push;
  for (const auto& form : forms) {
    pushed.push_back(mutation(static_cast<int>(pushed.size())));
    const SyncMutation& m = pushed.back();
    push.types.push_back("note");
    push.ids.push_back(m.entityId);
    push.keys.push_back(static_cast<std::int64_t>(pushed.size()));
    push.mutationIds.push_back(m.mutationId);
    push.texts.push_back(form.text(m));
    push.digests.push_back(sha256Hex(push.texts.back()));
    push.parents.push_back(0);
  }
  const std::int64_t now = nowMilliseconds();
  {
    PgTransaction tx(connection);
    std::vector<std::string> statuses;
    ASSERT_TRUE(ServerStore(tx).applyPush(accountId, push, now, [&](const PushVerdict& v) {
      statuses.emplace_back(v.status);
    }));
    EXPECT_EQ(statuses, std::vector<std::string>(std::size(forms), "accepted"));
  }

  PgPool pool(fixtureDatabase(), 1);
  SystemClock clock;
  SyncService service(pool, SessionLifetimes{}, clock);
  const ServiceAnswer answer = service.handle(signedRequest(
      "192.0.2.9", credentials.accessToken, seed, "GET", "/v1/sync/pull?after=0", ""));
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(nlohmann::json::accept(answer.body)) << answer.body;
  const SyncPullResult page = SyncPullResult::fromText(answer.body);
  ASSERT_EQ(page.changes.size(), std::size(forms));
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(forms[i].form);
    EXPECT_EQ(page.changes[i], (SyncEntity{pushed[i], 1, static_cast<std::int64_t>(i) + 1, now}));
  }
}

// The step of the schema before entities kept their mutations' texts.
constexpr int kBeforeMutationTexts = 9;

// A database an earlier server left, whose entities keep their whole wire texts, is migrated to
// their mutations' texts and serves the same texts; one stored text that this server did not
// write stops the migration, which then changes nothing.
TEST(ServerEntityText, StoredWireTextsAreMigratedOrTheMigrationChangesNothing) {
  const SyncEntity entity{
      SyncMutation::make("m-1", SyncEntityType::note, "note-1", 2, false,
                         SyncWire::base64URLEncode("sealed"), std::nullopt, {"blob-1"}),
      3, 41, 1'700'000'000'123};
  const struct {
    const char* name;
    std::string stored;
    bool migrates;
  } cases[] = {
      {"as an earlier server wrote it", entity.wireText(), true},
      {"a text it did not write", entity.mutation.wireText(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnDatabase own("entity_texts_test");
    PgConnection connection(own.conninfo);
    ServerSchema::migrate(connection, kBeforeMutationTexts);
    {
      PgTransaction tx(connection);
      tx.exec("INSERT INTO account(id, created_at, sequence) VALUES('acct', 0, 41)");
      tx.exec(
          "INSERT INTO entity(account_id, entity_type, entity_id, revision, sequence, "
          "received_at, wire) VALUES('acct', 'note', 'note-1', 3, 41, 0, $1)",
          {c.stored});
      tx.commit();
    }
    if (!c.migrates) {
      try {
        ServerSchema::migrate(connection);
        ADD_FAILURE() << "migrated";
      } catch (const PgError& error) {
        EXPECT_NE(error.message().find("does not end as this server wrote it"), std::string::npos)
            << error.message();
      }
      EXPECT_EQ(ServerSchema::version(connection), kBeforeMutationTexts);
      EXPECT_EQ(connection.exec("SELECT wire FROM entity").text(0, 0), c.stored);
      continue;
    }
    ServerSchema::migrate(connection);
    PgTransaction tx(connection);
    std::vector<std::string> served;
    ServerStore(tx).changesAfter("acct", 0, 10, 1'000'000, [&](std::int64_t, const EntityText& e) {
      std::string text;
      e.appendWireText(text);
      served.push_back(text);
    });
    EXPECT_EQ(served, std::vector<std::string>{c.stored});
  }
}

}  // namespace
}  // namespace kivo::test
