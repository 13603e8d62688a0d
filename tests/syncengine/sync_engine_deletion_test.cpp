// A deletion is applied only when it proves it was made by a holder of the account's keys for
// that entity and revision: one the service made up, sealed without the keys, or moved from
// another entity or revision is held like a payload that does not open, and the rest syncs on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/symmetric_key.h"
#include "engine_fixture.h"
#include "syncwire/sync_deletion_proof.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

class SyncEngineDeletionTest : public ::testing::Test {
 protected:
  SyncEngineDeletionTest() : account_(service_) {}

  std::unique_ptr<EngineLibrary> library(const std::string& name) {
    return std::make_unique<EngineLibrary>(service_, account_.join(temp_.path() / name));
  }
  static std::vector<std::string> live(EngineLibrary& library) {
    return library.rows("SELECT text FROM note WHERE location<>'trash' ORDER BY text");
  }

  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

TEST_F(SyncEngineDeletionTest, OnlyADeletionProvenForItsEntityAndRevisionIsApplied) {
  auto a = library("A");
  const Note kept = a->store.createNote("Kept\n\none", at(0));
  const Note gone = a->store.createNote("Gone\n\none", at(1));
  a->engine->run();

  struct Case {
    const char* name;
    // What the service hands out in place of the pulled changes.
    std::function<void(SyncEntity& change, const SyncEntity& deletion)> damage;
    std::string heldId;
    SyncHeldEntity::Reason reason;
  };
  const std::string goneId = gone.id;
  const std::string keptId = kept.id;
  const std::vector<Case> cases = {
      {"a deletion made up without a proof",
       [&](SyncEntity& change, const SyncEntity&) {
         if (change.mutation.entityId != keptId) return;
         change.mutation.tombstone = true;
         change.mutation.ciphertext.reset();
       },
       keptId, SyncHeldEntity::Reason::unreadable},
      {"a deletion sealed without the account's keys",
       [&](SyncEntity& change, const SyncEntity&) {
         if (change.mutation.entityId != keptId) return;
         change.mutation.tombstone = true;
         change.mutation.ciphertext =
             SyncDeletionProof::seal(a->spec.accountId, SyncEntityType::note, keptId,
                                     change.mutation.parentRevision, SymmetricKey::random());
       },
       keptId, SyncHeldEntity::Reason::unreadable},
      {"a real deletion moved to another note",
       [&](SyncEntity& change, const SyncEntity& deletion) {
         if (change.mutation.entityId != keptId) return;
         change.mutation.tombstone = true;
         change.mutation.ciphertext = deletion.mutation.ciphertext;
       },
       keptId, SyncHeldEntity::Reason::unreadable},
      {"a real deletion moved to an older revision",
       [&](SyncEntity& change, const SyncEntity&) {
         if (change.mutation.entityId != goneId || !change.mutation.tombstone) return;
         change.mutation.parentRevision -= 1;
         change.revision -= 1;
       },
       goneId, SyncHeldEntity::Reason::olderVersion},
  };
  // Every device takes the first versions before anything is deleted.
  std::vector<std::unique_ptr<EngineLibrary>> devices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    devices.push_back(library("B" + std::to_string(i)));
    devices.back()->engine->run();
    ASSERT_EQ(live(*devices.back()), (std::vector<std::string>{"Gone\n\none", "Kept\n\none"}));
  }
  a->store.commitText(kept.id, "Kept\n\ntwo", *a->store.revision(kept.id), at(2), false);
  a->store.commitText(gone.id, "Gone\n\ntwo", *a->store.revision(gone.id), at(3), false);
  a->engine->run();
  a->store.deletePermanently({gone.id});
  a->engine->run();
  const SyncEntity deletion = SyncEntity::fromWire(*scalar<Bytes>(
      a->db, "SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND entityId=?", gone.id));
  ASSERT_TRUE(deletion.mutation.tombstone);
  ASSERT_EQ(deletion.revision, 3);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EngineLibrary& b = *devices[i];
    auto transport = interpose(b);
    transport->damage = [&](SyncEntity& change) { c.damage(change, deletion); };
    const SyncRunSummary summary = b.engine->run();

    EXPECT_EQ(summary.held, (std::vector<SyncHeldEntity>{
                                {SyncEntityType::note, c.heldId, c.reason, std::nullopt}}));
    // Nothing of the refused deletion is applied; the genuine changes beside it are.
    if (c.heldId == keptId) {
      EXPECT_EQ(live(b), std::vector<std::string>{"Kept\n\none"});
      // Once the service hands out what was pushed, the genuine deletion is taken.
      transport->damage = nullptr;
      EXPECT_TRUE(b.engine->run().held.empty());
      EXPECT_EQ(live(b), std::vector<std::string>{"Kept\n\ntwo"});
    } else {
      EXPECT_EQ(live(b), (std::vector<std::string>{"Gone\n\none", "Kept\n\ntwo"}));
    }
  }
}

}  // namespace
}  // namespace kivo::test
