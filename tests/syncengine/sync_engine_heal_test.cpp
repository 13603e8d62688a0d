// Ordinary histories that once stopped a device's sync for good: a tag deleted and used again,
// and a version of a note that this device cannot read. Each costs at most the item itself, and
// the libraries converge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "engine_fixture.h"
#include "foundation/uuid_v7.h"
#include "store/tag_rewrite.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

class SyncEngineHealTest : public ::testing::Test {
 protected:
  SyncEngineHealTest() : account_(service_) {}

  std::unique_ptr<EngineLibrary> library(const std::string& name) {
    return std::make_unique<EngineLibrary>(service_, account_.join(temp_.path() / name));
  }
  static std::vector<std::string> texts(EngineLibrary& library) {
    return library.rows("SELECT text FROM note WHERE location<>'trash' ORDER BY text");
  }
  static std::vector<std::string> tags(EngineLibrary& library) {
    return library.rows("SELECT pathKey, iconName, isPinned FROM tag ORDER BY pathKey");
  }

  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

// A tag deleted on one device and made again under the same name, on that device or the other,
// with its settings changed on the way: both take it as the same tag, and every later pass goes
// through, pushing the device's own edits too.
TEST_F(SyncEngineHealTest, ATagDeletedAndUsedAgainConvergesOnBothDevices) {
  struct Case {
    const char* name;
    bool reusedOnTheOther;  // the device that did not delete it uses it again
  };
  const Case cases[] = {{"used again where it was deleted", false},
                        {"used again on the other device", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = library("A" + std::to_string(n));
    auto b = library("B" + std::to_string(n++));
    const auto both = [&] {
      a->engine->run();
      b->engine->run();
      a->engine->run();
    };
    a->store.createNote("First\n\n#reuse1", at(0));
    a->store.setTagPinned("reuse1", true);
    both();
    ASSERT_EQ(tags(*b), tags(*a));

    TagRewrites::deleteTag(a->store, "reuse1", at(10), false);
    both();
    ASSERT_EQ(texts(*b), texts(*a));

    EngineLibrary& reuser = c.reusedOnTheOther ? *b : *a;
    EngineLibrary& other = c.reusedOnTheOther ? *a : *b;
    reuser.store.createNote("Second\n\n#reuse1", at(20));
    reuser.store.setTagIcon("reuse1", "star");
    reuser.engine->run();
    const SyncRunSummary summary = other.engine->run();
    EXPECT_TRUE(summary.held.empty());
    // The other device's own edits still leave.
    other.store.createNote("Own edit\n\nbody", at(30));
    EXPECT_NO_THROW(other.engine->run());
    reuser.engine->run();
    EXPECT_NO_THROW(other.engine->run());

    EXPECT_EQ(texts(*a), texts(*b));
    EXPECT_EQ(tags(*a), tags(*b));
    EXPECT_EQ(tags(other), (std::vector<std::string>{"reuse1|star|0"}));
    EXPECT_EQ(other.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(other.count("SELECT COUNT(*) FROM sync_inbox"), 0);
    EXPECT_EQ(reuser.count("SELECT COUNT(*) FROM sync_dirty"), 0);
  }
}

// A device that joins after a tag's deletion and then uses the name: its tag's settings go out
// on the version the service holds, not as a new item the service refuses every time.
TEST_F(SyncEngineHealTest, ATagUsedAgainOnADeviceThatNeverHadItGoesOut) {
  auto a = library("A");
  a->store.createNote("First\n\n#reuse2", at(0));
  a->engine->run();
  TagRewrites::deleteTag(a->store, "reuse2", at(10), false);
  a->engine->run();

  auto b = library("B");
  b->engine->run();
  b->store.createNote("Second\n\n#reuse2", at(20));
  b->store.setTagPinned("reuse2", true);
  b->engine->run();
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_outbox"), 0);
  a->engine->run();
  EXPECT_EQ(tags(*a), (std::vector<std::string>{"reuse2|<null>|1"}));
  EXPECT_EQ(tags(*a), tags(*b));
}

// A note with an attachment, taken from another device and then changed here: the change goes
// out, with the attachment's snapshot this device cached when it downloaded it.
TEST_F(SyncEngineHealTest, ANoteWithAPulledAttachmentChangedHereIsSent) {
  auto a = library("A");
  auto b = library("B");
  const Note note = a->store.createNote("Pictures\n\n![](one.png)", at(0));
  AttachmentStore(a->paths, a->db).addData(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels",
                                           "one.png", note.id);
  a->engine->run();
  b->engine->run();
  ASSERT_EQ(b->count("SELECT COUNT(*) FROM attachment"), 1);

  b->store.trash({note.id}, at(1));
  b->engine->run();
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_dirty"), 0) << "the change left";
  a->engine->run();
  EXPECT_EQ(a->rows("SELECT location FROM note"), std::vector<std::string>{"trash"});
}

// Another device of the account stores random bytes as the newest version of a note (as one that
// only signed in, or the service itself, could). The owner's later edit is sent over that
// version instead of waiting for ever, the run says so, and the other device takes the edit.
TEST_F(SyncEngineHealTest, AnUnreadableVersionNeverOutranksThisComputersEdit) {
  auto a = library("A");
  auto b = library("B");
  auto intruder = library("C");
  const Note note = a->store.createNote("Shared\n\nfirst", at(0));
  a->engine->run();
  b->engine->run();
  const std::int64_t revision = *scalar<std::int64_t>(
      a->db, "SELECT serverRevision FROM sync_shadow WHERE entityId=?", note.id);
  const SyncPushResult stored = intruder->http->push(
      {SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                          note.id, revision, false,
                          SyncWire::base64URLEncode(std::string(SymmetricKey::random().bytes()) + "noise"),
                          std::nullopt, {})},
      {});
  ASSERT_EQ(stored.results.at(0).status, SyncMutationResult::Status::accepted);

  a->store.commitText(note.id, "Shared\n\nedited on A", *a->store.revision(note.id), at(1),
                      false);
  const SyncRunSummary sent = a->engine->run();
  EXPECT_EQ(sent.deferredConflicts, 0) << "the edit does not wait to merge";
  EXPECT_EQ(sent.sentOver, (std::vector<SyncHeldEntity>{{SyncEntityType::note, note.id,
                                                         SyncHeldEntity::Reason::unreadable,
                                                         std::nullopt}}));
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_inbox"), 0);

  const SyncRunSummary taken = b->engine->run();
  EXPECT_TRUE(taken.held.empty());
  EXPECT_EQ(texts(*b), std::vector<std::string>{"Shared\n\nedited on A"});
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_TRUE(a->engine->run().sentOver.empty());
}

}  // namespace
}  // namespace kivo::test
