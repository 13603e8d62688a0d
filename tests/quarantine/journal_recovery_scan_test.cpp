/*
 * Checks the two steps of a recovery scan: snapshot reads the folder and groups journal files by
 * note id, then classify judges each group by the protection state, the key at hand and the live
 * sessions. An evaluation holds blockers, which say why a group has to wait, and a disposition,
 * which says what can be done with its files. Where these tests expect a blocker, they expect no
 * action beside it.
 */
#include "quarantine/journal_recovery_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/note_privacy.h"
#include "quarantine/quarantine_fixture.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

using Scan = JournalRecoveryScan;
using Blocker = Scan::Blocker;
using Protection = Scan::Protection;
using DispositionKind = Scan::Disposition::Kind;
namespace fs = std::filesystem;

class ScanTest : public QuarantineTest {
 public:
  // Scans the folder and returns its single group. A note counts as missing unless its id is in
  // existing, so an empty set makes the files those of a missing note.
  Scan::Evaluation classifyOne(const std::set<std::string>& existing, Protection protection,
                               const std::set<std::string>& live = {},
                               const LockedNoteAccess* access = nullptr) {
    // The live ids go to both steps: an open note gets a group from the snapshot even when it has
    // no files.
    const auto classification = Scan::classify(Scan::snapshot(folder(), existing, live), folder(),
                                               protection, access, live);
    EXPECT_EQ(classification.groups.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list is caught here before front() would read
    // from it.
    return classification.groups.empty() ? Scan::Evaluation{} : classification.groups.front();
  }
};

TEST_F(ScanTest, SnapshotKeepsOnlyJournalNamesWithKnownSuffixes) {
  // Three of these names survive. The others have an unknown ending, no id, a leading dot, or a
  // suffix number that is absent, not numeric or too large for 64 bits.
  for (const char* name :
       {"k.jsonl.unreplayed.-3", "k.base.unreplayed.-3", "k.jsonl.bak", ".k.jsonl",
        "k.base.unreplayed.", "k.jsonl.unreplayed.x", ".jsonl", "k.txt", "a.base.jsonl",
        "a.jsonl.base", "k.jsonl.unreplayed.99999999999999999999"})
    put(name, "x");
  const auto snapshot = Scan::snapshot(folder(), {}, {});
  using File = Scan::File;
  // The final ".jsonl" decides, so "a.base.jsonl" is the journal of the id "a.base". Groups come
  // in id order and the files in name order, and a negative suffix number is accepted.
  const std::vector<Scan::Group> expected = {
      {"a.base", false, false, {{"a.base.jsonl", File::Kind::journal, ""}}},
      {"k",
       false,
       false,
       {{"k.base.unreplayed.-3", File::Kind::base, ".unreplayed.-3"},
        {"k.jsonl.unreplayed.-3", File::Kind::journal, ".unreplayed.-3"}}}};
  EXPECT_EQ(snapshot.groups, expected);
  EXPECT_TRUE(snapshot.markers.empty());
  // A missing folder throws instead of giving an empty snapshot, which would read as nothing to
  // recover.
  const auto missing =
      errorOf<std::filesystem::filesystem_error>([&] { Scan::snapshot(root() / "missing", {}, {}); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), std::errc::no_such_file_or_directory);
}

TEST_F(ScanTest, InvalidGroupsCarryUnavailableOnly) {
  for (const char* id : {"a\\b", ".hidden", "a/b"}) {
    // The ids enter through the live set, as no file could carry some of them. A valid id would
    // get activeSession and unlockRequired here; an invalid one gets unavailable in their place.
    const auto evaluation = classifyOne({}, Protection::locked, {id});
    EXPECT_EQ(evaluation.blockers, std::vector{Blocker::unavailable}) << id;
    EXPECT_EQ(evaluation.disposition.kind, DispositionKind::none) << id;
  }
}

TEST_F(ScanTest, EvaluationsFollowTheNotesFilesAndKeys) {
  struct Case {
    const char* name;
    std::function<void(ScanTest&)> arrange;
    std::set<std::string> existing;
    Protection protection;
    std::set<std::string> live;
    // Compared as a vector, so the order of the blockers counts too.
    std::vector<Blocker> blockers;
    // Its fields are the kind, the suffix of the pair to recover, the reason for a quarantine and
    // the files it takes.
    Scan::Disposition disposition;
  };
  const std::string n = kNote;
  const Case cases[] = {
      {"an open note without files",
       [](ScanTest&) {},
       {},
       Protection::locked,
       {n},
       {Blocker::activeSession, Blocker::unlockRequired},
       {}},
      {"an existing note with its live pair",
       [&](ScanTest& t) { t.putPlainPair(n); },
       {n},
       Protection::unprotected,
       {},
       {},
       {}},
      {"a zero-length variant beside the live journal",
       [&](ScanTest& t) {
         t.putPlainPair(n);
         // Even without content the variant counts as a second journal beside the live one, so the
         // group is ambiguous.
         t.put(n + ".jsonl.unreplayed", "");
       },
       {n},
       Protection::unprotected,
       {},
       {Blocker::ambiguous},
       {}},
      {"a missing note's pair",
       [&](ScanTest& t) { t.putPlainPair(n, ".unreplayed.2"); },
       {},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::single, ".unreplayed.2", {}, {}}},
      {"a missing note's pair while locked",
       [&](ScanTest& t) { t.putPlainPair(n); },
       {},
       Protection::locked,
       {},
       {Blocker::unlockRequired},
       {}},
      {"a missing note with two journals",
       [&](ScanTest& t) {
         t.putPlainPair(n);
         // This journal has no base under its own suffix. With two journals holding edits, no
         // single pair can be chosen and the group becomes variants.
         t.putJournal(n + ".jsonl.unreplayed", "Y", 4);
       },
       {},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::variants, "", {}, {}}},
      {"an existing note with a moved-aside pair",
       [&](ScanTest& t) { t.putPlainPair(n, ".unreplayed"); },
       {n},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::existingMovedAside, "", {}, {}}},
      {"a zero-length journal beside a base",
       [&](ScanTest& t) {
         t.putBase(n + ".base", "aaaa");
         // An empty journal has nothing to replay, so the group is judged by its base alone.
         t.put(n + ".jsonl", "");
       },
       {},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::loneBase, "", {}, {}}},
      {"a lone base that does not decode",
       [&](ScanTest& t) { t.put(n + ".base", "{oops"); },
       {},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::quarantine, "", Reason::damaged, {n + ".base"}}},
      {"a damaged pair",
       [&](ScanTest& t) {
         t.putBase(n + ".base", "aaaa");
         // The base still decodes, but the pair is quarantined whole so that its two files stay
         // together.
         t.put(n + ".jsonl", "cut");
       },
       {},
       Protection::unprotected,
       {},
       {},
       {DispositionKind::quarantine, "", Reason::damaged, {n + ".base", n + ".jsonl"}}},
      {"a sealed lone base without the key",
       [&](ScanTest& t) { t.put(n + ".base", "MJB1:x"); },
       {},
       Protection::waitingForSyncKey,
       {},
       {Blocker::waitingForSyncKey},
       {}},
      {"a journal that is a link",
       [&](ScanTest& t) {
         t.putBase(n + ".base", "aaaa");
         // The link points to a readable file in the same folder, so the blocker comes from the
         // link itself and not from a missing target.
         fs::create_symlink(t.file(n + ".base"), t.file(n + ".jsonl"));
       },
       {},
       Protection::unprotected,
       {},
       {Blocker::unavailable},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and one note id. Files left by an earlier case would join the
    // next one's group.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.arrange(*this);
    const auto evaluation = classifyOne(c.existing, c.protection, c.live);
    EXPECT_EQ(evaluation.blockers, c.blockers);
    EXPECT_EQ(evaluation.disposition, c.disposition);
  }
}

TEST_F(ScanTest, MarkersBelongToTheGroupWhoseDigestsTheyCarry) {
  const std::string n = kNote;
  putPlainPair(n, ".unreplayed");
  // The digest covers the id, a zero byte and the suffix, so a marker belongs to one suffix of one
  // note. Without the separator, "k" with ".unreplayed" and "k.unreplayed" with no suffix would
  // give the same digest. The string constructor is needed because a "\0" literal would append
  // nothing.
  const std::string discard =
      ".discard-" + Scan::textDigest(n + std::string(1, '\0') + ".unreplayed") + ".json";
  const std::string stray = ".retirement-" + std::string(64, '0') + ".json";
  put(discard, "{}");
  put(stray, "{}");
  const auto classification = Scan::classify(Scan::snapshot(folder(), {}, {}), folder(),
                                             Protection::unprotected, nullptr, {});
  ASSERT_EQ(classification.groups.size(), 1u);
  const auto& evaluation = classification.groups.front();
  EXPECT_EQ(evaluation.markerNames, std::vector{discard});
  // Without the marker this pair of a missing note would be recovered as a single; the pending
  // marker holds that back.
  EXPECT_EQ(evaluation.blockers, std::vector{Blocker::pendingMarker});
  EXPECT_EQ(evaluation.disposition.kind, DispositionKind::none);
  EXPECT_EQ(classification.unassociatedMarkers, std::vector{stray});
}

TEST_F(ScanTest, ASealedLoneBaseOpensOnlyWithItsKey) {
  const std::string n = kNote;
  auto access = unlockedAccess();
  putSealedPair(n, access->requireKey());
  // Removing the journal leaves a sealed base on its own.
  fs::remove(file(n + ".jsonl"));
  EXPECT_EQ(classifyOne({}, Protection::unlocked, {}, access.get()).disposition,
            (Scan::Disposition{DispositionKind::loneBase, "", {}, {}}));

  // The envelope is the stored one but the key is random, so there is access, though not with the
  // key that sealed the base.
  const auto other = std::make_shared<LockedNoteAccess>(store_, SymmetricKey::random(),
                                                        *NotePrivacy(store_).envelope());
  // With a key at hand, a base that does not open counts as damaged. With no access at all, as
  // below, the same file only waits.
  EXPECT_EQ(classifyOne({}, Protection::unlocked, {}, other.get()).disposition,
            (Scan::Disposition{DispositionKind::quarantine, "", Reason::damaged, {n + ".base"}}));

  const auto locked = classifyOne({}, Protection::locked);
  EXPECT_EQ(locked.blockers, std::vector{Blocker::unlockRequired});
  EXPECT_EQ(locked.disposition.kind, DispositionKind::none);
}

}  // namespace
}  // namespace kivo::test
