/*
 * Runs JournalVariantRecovery against journal and base files that the tests place in a scratch
 * folder. A run tries journals against bases, writes a note for each pair that replays, and stores
 * a state with the notes' ids, so that a later run can hand the same notes back. The tests compare
 * the returned notes and retirement data with the store, and count writer changes or notes to show
 * whether a run wrote. Plain and unreplayed mode read different file names and make opposite
 * demands on the note's own row. Passing an unlocked access turns the output into locked notes
 * with keyed digests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "crypto/digest.h"
#include "crypto/note_privacy_error.h"
#include "privacy/locked_note_payload.h"
#include "recovery/variant_recovery_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Recovery = JournalVariantRecovery;

TEST_F(VariantRecoveryTest, FourPairsBecomeFourNotesAndARerunHandsTheSameNotesBack) {
  // Two journals and two bases that fit each other, so 2 x 2 gives four pairs.
  putFourPairs();
  const auto first = recoverPlain();
  ASSERT_EQ(first.notes.size(), 4u);
  EXPECT_EQ(noteCount(), 4);
  const auto state = stateValue();
  ASSERT_TRUE(state);
  const auto decoded = Recovery::State::decode(*state);
  // The first set is generation 0; the number goes up when a new set has to be made.
  EXPECT_EQ(decoded.generation, 0);
  EXPECT_EQ(decoded.ids, idsOf(first));
  EXPECT_EQ(first.retirement.stateBytes, *state);
  // A file takes part in two pairs here but is listed once, in name order.
  EXPECT_EQ(Recovery::sourceNames(first),
            (std::vector<std::string>{
                std::string(kNote) + ".base", std::string(kNote) + ".base.unreplayed.4",
                std::string(kNote) + ".jsonl", std::string(kNote) + ".jsonl.unreplayed.4"}));
  // No key was given, the note has no row and the mode is plain, so these three stay unset.
  // Unreplayed mode fills the last two.
  EXPECT_FALSE(first.retirement.isProtected);
  EXPECT_FALSE(first.retirement.sourceRevision);
  EXPECT_FALSE(first.retirement.abortedBytes);
  // Journals in name order, each with every base in name order.
  EXPECT_EQ(first.notes[0].text,
            "# Recovered edits, variant 1 of 4\n\nThe original file pairing is uncertain.\n\n"
            "Xaaaa");
  EXPECT_TRUE(first.notes[3].text.starts_with("# Recovered edits, variant 4 of 4\n\n"));
  EXPECT_TRUE(first.notes[3].text.ends_with("\n\nYbbbb"));

  // The note count alone would miss a row rewritten in place, so the rerun is also held to the
  // writer's change count.
  const auto before = writerChanges();
  const auto again = recoverPlain();
  EXPECT_EQ(idsOf(again), idsOf(first));
  EXPECT_EQ(again.retirement, first.retirement);
  EXPECT_EQ(writerChanges(), before);
  EXPECT_EQ(stateValue(), state);
  EXPECT_EQ(noteCount(), 4);
}

TEST_F(VariantRecoveryTest, ADeletedRecoveredNoteMakesANewGeneration) {
  putFourPairs();
  const auto first = recoverPlain();
  // The row stays and just gets a deletion time, which is why it still counts in the total of 8
  // below.
  exec("UPDATE note SET deletedAt = '2026-01-01 00:00:00.000' WHERE id = ?", first.notes[1].id);
  const auto second = recoverPlain();
  EXPECT_EQ(Recovery::State::decode(*stateValue()).generation, 1);
  ASSERT_EQ(second.notes.size(), 4u);
  const auto firstIds = idsOf(first);
  // One deleted note out of four gives up the whole set: even the three live ones are not reused.
  for (const auto& id : idsOf(second))
    EXPECT_EQ(std::count(firstIds.begin(), firstIds.end(), id), 0);
  EXPECT_EQ(noteCount(), 8);  // the earlier set stays
}

TEST_F(VariantRecoveryTest, ModesSeeTheirOwnFiles) {
  // Only N.jsonl.unreplayed pairs in unreplayed mode; the bare pair would pair too in plain mode.
  putJournal(std::string(kNote) + ".jsonl", "X", 2);
  putBase(std::string(kNote) + ".base", "aa");
  putJournal(std::string(kNote) + ".jsonl.unreplayed", "Y", 3);
  putBase(std::string(kNote) + ".base.unreplayed", "bbb");
  // These three would fit the three-byte base too. If one of them were picked up, the run would
  // return more than the single note expected below.
  putJournal(std::string(kNote) + ".jsonl.unreplayed.x", "Z", 3);
  putJournal(std::string(kNote) + ".jsonl.old", "Z", 3);
  putJournal("other.jsonl.unreplayed", "Z", 3);

  // A plain run refuses a note whose row exists; unreplayed mode refuses one without.
  EXPECT_EQ(failureOf([&] { Recovery::recoverUnreplayed(kNote, store_, nullptr); }),
            VariantKind::changed);
  // The unreplayed refusal has to be tested before this insert, since the row is what makes that
  // mode possible and plain mode impossible.
  insert(kNote, "live text");
  EXPECT_EQ(failureOf([&] { recoverPlain(); }), VariantKind::changed);
  EXPECT_EQ(noteCount(), 1);

  const auto result = Recovery::recoverUnreplayed(kNote, store_, nullptr);
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_TRUE(result.notes[0].text.ends_with("Ybbb"));
  EXPECT_EQ(result.retirement.sourceRevision, revision(kNote));
  // Present but empty, unlike plain mode, where the value is absent.
  EXPECT_EQ(result.retirement.abortedBytes, std::string());
}

TEST_F(VariantRecoveryTest, RunsThatMustNotWriteFailAndLeaveTheLibraryAsItWas) {
  const std::string n = kNote;
  const struct {
    const char* name;
    std::function<void(VariantRecoveryTest&)> files;
    VariantKind failure;
  } cases[] = {
      {"a fifth replaying combination",
       [n](VariantRecoveryTest& t) {
         t.putFourPairs();
         // A third base of four bytes fits both journals, so there are 2 x 3 = 6 pairs, more than
         // the four that are accepted.
         t.putBase(n + ".base.unreplayed.5", "cccc");
       },
       VariantKind::tooMany},
      {"a journal that fits no base",
       [n](VariantRecoveryTest& t) {
         t.putJournal(n + ".jsonl", "X", 9);
         t.putBase(n + ".base", "aaaa");
       },
       VariantKind::noPairs},
      {"a sealed pair without the notes key",
       [n](VariantRecoveryTest& t) {
         t.put(n + ".jsonl", "MJE1:sealed\n");
         t.put(n + ".base", "MJB1:sealed");
       },
       VariantKind::requiresKey},
      {"one sealed base among pairs that would replay",
       [n](VariantRecoveryTest& t) {
         // Four readable pairs do not outweigh one sealed file: the run stops instead of
         // recovering a part.
         t.putFourPairs();
         t.put(n + ".base.unreplayed.9", "MJB1:sealed");
       },
       VariantKind::requiresKey},
      {"a source that is a symbolic link",
       [n](VariantRecoveryTest& t) {
         t.putFourPairs();
         // The target is a well-formed base of a fitting length. If the link were followed, the
         // failure would be tooMany, so unavailable shows that the link itself is refused.
         t.put("elsewhere", JournalBase(1, "cccc").encode());
         fs::create_symlink(t.file("elsewhere"), t.file(n + ".base.unreplayed.7"));
       },
       VariantKind::unavailable},
      {"a source of 67,108,865 bytes",
       [n](VariantRecoveryTest& t) {
         t.putFourPairs();
         // resize_file needs an existing file, so an empty one comes first. The size is 64 MiB
         // (67,108,864 bytes) plus one.
         t.put(n + ".jsonl.unreplayed.8", "");
         fs::resize_file(t.file(n + ".jsonl.unreplayed.8"), 67'108'865);
       },
       VariantKind::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of an earlier case would add pairs to the next one. The store is not reset, so the
    // zero note count also covers the cases before.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.files(*this);
    const auto before = writerChanges();
    EXPECT_EQ(failureOf([&] { recoverPlain(); }), c.failure);
    EXPECT_EQ(writerChanges(), before);
    EXPECT_EQ(noteCount(), 0);
    EXPECT_FALSE(stateValue());
  }
}

TEST_F(VariantRecoveryTest, NoteIdsThatCannotNameFilesAreUnavailable) {
  // Source names start with the id, so "a/b" would lead into a subfolder and an empty id would
  // leave just the suffix.
  for (const std::string id : {"", "a/b", "a\\b", ".hidden"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failureOf([&] { Recovery::recoverPlain(id, store_, nullptr); }),
              VariantKind::unavailable);
  }
}

TEST_F(VariantRecoveryTest, SealedDataWithTheKeyIsAmbiguousOutsideASingleSealedPair) {
  auto access = unlockedAccess();
  put(std::string(kNote) + ".jsonl", "MJE1:sealed\n");
  put(std::string(kNote) + ".base", "MJB1:sealed");
  // The same two files fail with requiresKey when no key is passed; having the key changes the
  // reason, not the refusal to write.
  EXPECT_EQ(failureOf([&] { recoverPlain(access.get()); }), VariantKind::sealedAmbiguous);
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(VariantRecoveryTest, WithoutTheKeyALibraryWithANotesPasswordRefusesToWrite) {
  unlockedAccess();  // only its stored envelope matters here
  putFourPairs();
  // The files are readable and succeed in a library without a password, so the stored envelope
  // alone causes this refusal.
  EXPECT_EQ(failureOf([&] { recoverPlain(); }), VariantKind::requiresKey);
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(VariantRecoveryTest, WithTheKeyTheNotesAreLockedAndTheDigestsKeyed) {
  auto access = unlockedAccess();
  putFourPairs();
  const auto result = recoverPlain(access.get());
  ASSERT_EQ(result.notes.size(), 4u);
  EXPECT_TRUE(result.retirement.isProtected);
  const auto key = access->requireKey();
  for (const auto& note : result.notes) {
    const auto row = *store_.note(note.id);
    EXPECT_TRUE(row.isLocked);
    // The row's text column is empty and the text sits in the locked payload, while the title
    // stays readable in the row.
    EXPECT_EQ(row.text, "");
    EXPECT_EQ(LockedNotePayload::open(row, key).text, note.text);
    // The variant number comes from the element's address, so the loop must bind by reference; a
    // copy would not lie inside the vector.
    EXPECT_EQ(row.title, "Recovered edits, variant " +
                             std::to_string(&note - result.notes.data() + 1) + " of 4");
  }
  // A plain hash of the file would let its content be matched without the key.
  EXPECT_NE(result.retirement.sources[0].hash,
            sha256(bytesOf(file(result.retirement.sources[0].name))));
  EXPECT_EQ(idsOf(recoverPlain(access.get())), idsOf(result));

  // A stored envelope that changed since the unlock stops the keyed write.
  exec("UPDATE crypto_envelope SET envelope = ? WHERE id = 1", [] {
    CryptoEnvelope other;
    other.salt = std::string(16, 's');
    other.iterations = 200'000;
    other.wrappedVaultKey = std::string(60, 'w');
    const std::string json = other.encode();
    return Bytes(json.begin(), json.end());
  }());
  EXPECT_EQ(errorOf<NotePrivacyError>([&] { recoverPlain(access.get()); })->kind(),
            NotePrivacyError::Kind::accessRevoked);
  EXPECT_EQ(noteCount(), 4);
}

TEST_F(VariantRecoveryTest, KeyedWriteRefusesAnotherLibrarysFolderBeforeAnything) {
  auto access = unlockedAccess();
  bool ran = false;
  // The access is still valid here, so the foreign folder alone causes the refusal. Revoking comes
  // second, with the right folder, to test the other cause by itself.
  EXPECT_EQ(errorOf<NotePrivacyError>([&] {
              Recovery::keyedWrite(*access, temp_.path() / "Other" / "Journal",
                                   [&](Connection&, const SymmetricKey&) { ran = true; });
            })->kind(),
            NotePrivacyError::Kind::accessRevoked);
  access->revoke();
  EXPECT_EQ(errorOf<NotePrivacyError>([&] {
              Recovery::keyedWrite(*access, folder(),
                                   [&](Connection&, const SymmetricKey&) { ran = true; });
            })->kind(),
            NotePrivacyError::Kind::accessRevoked);
  EXPECT_FALSE(ran);
}

TEST_F(VariantRecoveryTest, LeftoverUnreplayedCopiesAreThoseTheStateStillLists) {
  const std::string n = kNote;
  putJournal(n + ".jsonl.unreplayed", "Y", 3);
  putBase(n + ".base.unreplayed", "bbb");
  // Unreplayed recovery needs the note's row to exist.
  insert(n, "live");
  EXPECT_TRUE(Recovery::leftoverUnreplayedSources(n, store_).empty());  // no state yet
  Recovery::recoverUnreplayed(n, store_, nullptr);
  EXPECT_EQ(Recovery::leftoverUnreplayedSources(n, store_),
            (std::vector<std::string>{n + ".base.unreplayed", n + ".jsonl.unreplayed"}));
  put(n + ".jsonl", "");  // an empty live journal does not count
  EXPECT_EQ(Recovery::leftoverUnreplayedSources(n, store_).size(), 2u);
  // A live base with content means the note has moved on since the recovery, so the listed copies
  // can no longer be judged.
  putBase(n + ".base", "live");
  EXPECT_EQ(failureOf([&] { Recovery::leftoverUnreplayedSources(n, store_); }),
            VariantKind::changed);
  // An unusable id is reported as changed here, whereas recoverPlain reports unavailable.
  EXPECT_EQ(failureOf([&] { Recovery::leftoverUnreplayedSources(".n", store_); }),
            VariantKind::changed);
}

}  // namespace
}  // namespace kivo::test
