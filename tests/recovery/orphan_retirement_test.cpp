#include <functional>
#include <stdexcept>

#include "crypto/note_privacy_error.h"
#include "journal/journal_error.h"
#include "recovery/missing_journal_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using RetirementError = MissingJournalRecovery::RetirementError;

class OrphanRetirementTest : public MissingJournalTest {
 public:
  // Rows under the pair's own state key.
  std::int64_t stateRows(const std::string& noteId, const std::string& suffix = "") {
    const std::string digits = Recovery::stateKey(noteId, suffix)
                                   .substr(std::string("journal.recovery.generation.").size());
    return *scalar<std::int64_t>(
        "SELECT COUNT(*) FROM setting WHERE key = 'journal.recovery.generation.' || ?", digits);
  }
};

TEST_F(OrphanRetirementTest, RetiringARecoveredPairRemovesItOnlyWhileNothingMoved) {
  enum class Outcome { retired, changed, keyRequired };
  struct Case {
    std::string name;
    bool sealed;  // recovered with the notes key, retired without it
    std::function<void(const std::string& recoveryId)> change;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"a plain pair", false, [](const std::string&) {}, Outcome::retired},
      {"its note moved to the Trash", false,
       [&](const std::string& id) { store_.trash({id}, at(5)); }, Outcome::retired},
      {"the journal grew by one byte", false,
       [&](const std::string&) { put("G.jsonl", bytesOf(file("G.jsonl")) + "x"); },
       Outcome::changed},
      {"its note row was deleted", false,
       [&](const std::string& id) { exec("DELETE FROM note WHERE id = ?", id); }, Outcome::changed},
      {"a sealed pair without an access", true, [](const std::string&) {}, Outcome::keyRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    exec("DELETE FROM crypto_envelope");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    putPair("G", "", "edited ", "text");
    std::shared_ptr<LockedNoteAccess> access;
    if (c.sealed) access = unlockedAccess();
    const auto recovered = recoverSingle("G", "", access.get());
    EXPECT_EQ(recovered.retirement.isProtected, c.sealed);
    c.change(recovered.note.id);
    const auto before = treeSnapshot(folder());
    bool marked = false;
    auto retire = [&] { Recovery::retire(recovered.retirement, nullptr, [&] { marked = true; }); };
    switch (c.outcome) {
      case Outcome::retired:
        retire();
        EXPECT_TRUE(marked);
        EXPECT_TRUE(treeSnapshot(folder()).empty());
        EXPECT_EQ(text(recovered.note.id), "edited text");
        break;
      case Outcome::changed:
        EXPECT_TRUE(errorOf<RetirementError>(retire));
        break;
      case Outcome::keyRequired:
        EXPECT_EQ(errorOf<JournalProtectionError>(retire)->kind(),
                  JournalProtectionError::Kind::keyRequired);
        break;
    }
    if (c.outcome != Outcome::retired) {
      EXPECT_FALSE(marked);  // refused before any marker was written
      EXPECT_EQ(treeSnapshot(folder()), before);
    }
    EXPECT_EQ(stateRows("G"), 1);
  }
}

TEST_F(OrphanRetirementTest, AnAccessRetiresOnlyPairsOfItsOwnJournalFolder) {
  auto access = unlockedAccess();
  putPair("G", "", "edited ", "text");
  auto recovered = recoverSingle("G", "", access.get());
  const fs::path elsewhere = paths_.root / "Elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(file("G.jsonl"), elsewhere / "G.jsonl");
  fs::copy_file(file("G.base"), elsewhere / "G.base");
  auto moved = recovered.retirement;
  moved.journal = elsewhere / "G.jsonl";
  moved.base = elsewhere / "G.base";
  const auto before = treeSnapshot(paths_.root);
  EXPECT_EQ(errorOf<NotePrivacyError>([&] { Recovery::retire(moved, access.get()); })->kind(),
            NotePrivacyError::Kind::accessRevoked);
  EXPECT_EQ(treeSnapshot(paths_.root), before);

  Recovery::retire(recovered.retirement, access.get());
  EXPECT_FALSE(exists("G.jsonl"));
  EXPECT_FALSE(exists("G.base"));
  EXPECT_FALSE(fs::exists(markerOf("G")));
}

TEST_F(OrphanRetirementTest, ABaseRewrittenBetweenTheRemovalsStaysWithItsMarker) {
  putPair("G", "", "edited ", "text");
  const auto recovered = recoverSingle("G");
  EXPECT_TRUE(errorOf<RetirementError>([&] {
    Recovery::retire(recovered.retirement, nullptr, {}, [&] { putBase("G.base", "rewritten"); });
  }));
  EXPECT_FALSE(exists("G.jsonl"));
  EXPECT_TRUE(exists("G.base"));
  ASSERT_TRUE(fs::exists(markerOf("G")));

  // The marker's digest no longer matches the base: no removal under it takes it.
  const auto marker = Recovery::Marker::decode(bytesOf(markerOf("G")));
  EXPECT_TRUE(errorOf<RetirementError>([&] {
    store_.write([&](Connection& c) {
      Recovery::removeRetiredRemnant(c, marker, file("G.base"), marker.baseHash);
    });
  }));
  EXPECT_EQ(JournalBase::decode(bytesOf(file("G.base"))).baseText, "rewritten");

  // The next recovery run keeps what the base says now in a note of its own before the pair goes.
  EXPECT_TRUE(recover().empty());
  EXPECT_EQ(text(recovered.note.id), "edited text");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE text = 'rewritten'"), 1);
  EXPECT_EQ(stateRows("G"), 1);
}

}  // namespace
}  // namespace kivo::test
