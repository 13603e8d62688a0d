/*
 * Checks how journal files and markers are moved into a folder under Recovery/Quarantine and how
 * an interrupted move is finished. planVariant() or makeSelection() picks the entries, confirm()
 * prepares the quarantine folder, and complete() moves the files; moveToQuarantine() takes a
 * selection through to the finished move. After an interruption, openConfirmation() and
 * resumeConfirmation() go on from the folder alone. The file .completed marks a finished move.
 * Step hooks stop a move or a retirement at a chosen point and stay set until replaced, so tests
 * that set one in their own process clear it again.
 */
#include "quarantine/journal_quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarantine/quarantine_fixture.h"
#include "recovery/missing_journal_recovery.h"
#include "test_support/child_process.h"

namespace kivo::test {
namespace {

using Q = JournalQuarantine;
namespace fs = std::filesystem;

// Plans and confirms the move of the named files of the library at args[0], then moves them,
// reporting each rename and waiting there to be killed.
KIVO_CHILD_ROUTINE(quarantineUntilKilled) {
  const std::vector<std::string> names(args.begin() + 1, args.end());
  Q::setStepHook([&](std::string_view step, const fs::path&) {
    // Other steps pass through, so the process halts right after a rename and the parent finds
    // exactly one file moved.
    if (step != "moved") return;
    const char byte = 'm';
    // The byte tells the parent that the rename has happened. Exit code 3 means the report failed,
    // 4 that the child was released instead of killed; either way no second rename follows.
    if (::write(reportFd, &byte, 1) != 1) std::_Exit(3);
    waitForParentToRelease();
    std::_Exit(4);
  });
  Q::complete(Q::confirm(Q::planVariant(args[0], names)));
  return 0;
}

class JournalQuarantineTest : public QuarantineTest {
 public:
  std::string n = kNote;
  // The base comes first, and the test with the killed child relies on it: after one rename the
  // base has moved and the journal has not.
  std::vector<std::string> pairNames() const { return {n + ".base", n + ".jsonl"}; }

  fs::path quarantineRoot() const { return root() / "Recovery" / "Quarantine"; }
  // The one quarantine folder.
  fs::path onlyFolder() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(quarantineRoot()))
      folders.push_back(entry.path());
    EXPECT_EQ(folders.size(), 1u);
    // ASSERT_EQ cannot be used in a function that returns a value, so the check above lets the
    // code run on; the empty path avoids calling front() on an empty vector.
    return folders.empty() ? fs::path() : folders.front();
  }
  // lstat() describes a link itself rather than its target, and the mask drops the file type,
  // leaving the permission bits to compare with 0700.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }
  Q::Receipt receiptOf(const fs::path& folder) {
    return Q::Receipt::decode(bytesOf(folder / std::string(Q::kReceiptName)));
  }
};

TEST_F(JournalQuarantineTest, MovingASelectionLeavesAReceiptTheFilesAndTheMarker) {
  putPlainPair(n);
  const Q::Selection selection = Q::planVariant(root(), pairNames());
  // Read before the move, because afterwards the source is gone and there would be nothing to
  // compare the moved file with.
  const std::string base = bytesOf(file(n + ".base"));
  const fs::path folder = Q::moveToQuarantine(selection, store_);

  EXPECT_EQ(folder, onlyFolder());
  EXPECT_TRUE(Q::isQuarantineFolderName(folder.filename().string())) << folder;
  for (const fs::path& made : {root() / "Recovery", quarantineRoot(), folder})
    EXPECT_EQ(modeOf(made), 0700u) << made;
  const Q::Receipt receipt = receiptOf(folder);
  EXPECT_EQ(receipt.entries, selection.entries);
  // Despite its name, planVariant() given plain file names binds no variant, and the receipt says
  // so.
  EXPECT_FALSE(receipt.variant);
  EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
  EXPECT_EQ(bytesOf(folder / (n + ".base")), base);
  EXPECT_TRUE(fs::exists(folder / (n + ".jsonl")));
  EXPECT_FALSE(exists(n + ".base"));
  EXPECT_FALSE(exists(n + ".jsonl"));

  // Completing again does nothing; a marker with other bytes is refused.
  EXPECT_NO_THROW(Q::complete(Q::openConfirmation(root(), folder)));
  // One added newline is enough to be refused, so the marker is compared exactly and not by its
  // beginning.
  putBytes(folder / ".completed", "complete-v1\n");
  EXPECT_EQ(quarantineFailureOf([&] { Q::complete(Q::openConfirmation(root(), folder)); }),
            QuarantineKind::changed);
}

TEST_F(JournalQuarantineTest, AMoveKilledAfterItsFirstRenameIsFinishedOnResuming) {
  putPlainPair(n);
  // A file of another note that is not in the selection; it has to stay where it is through the
  // kill and the resumption.
  put("m.jsonl.unreplayed", "kept");
  std::vector<std::string> args = {root().string()};
  for (const auto& name : pairNames()) args.push_back(name);
  auto child = ChildProcess::start("quarantineUntilKilled", args);
  char byte = 0;
  // The read blocks until the first rename is reported. Killing earlier could leave nothing moved,
  // and wait() makes sure that the child is gone before the folders are inspected.
  ASSERT_TRUE(child.read(&byte, 1));
  child.kill();
  child.wait();

  const fs::path folder = onlyFolder();
  EXPECT_TRUE(fs::exists(folder / (n + ".base")));
  EXPECT_TRUE(exists(n + ".jsonl"));
  EXPECT_FALSE(fs::exists(folder / ".completed"));

  // Only the folder and the store are handed over, not the selection, so the names still to be
  // moved have to come from what confirm() left in the folder.
  Q::resumeConfirmation(Q::openConfirmation(root(), folder), store_);
  EXPECT_TRUE(fs::exists(folder / (n + ".base")));
  EXPECT_TRUE(fs::exists(folder / (n + ".jsonl")));
  EXPECT_FALSE(exists(n + ".jsonl"));
  EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
  EXPECT_TRUE(exists("m.jsonl.unreplayed"));
  EXPECT_NO_THROW(Q::resumeConfirmation(Q::openConfirmation(root(), folder), store_));
}

TEST_F(JournalQuarantineTest, FilesThatChangedAfterConfirmingStayWhereTheyAre) {
  putPlainPair(n);
  const auto confirmation = Q::confirm(Q::planVariant(root(), pairNames()));
  // The journal grows by a complete line, first written to a scratch file. It is still well
  // formed, so only a comparison with the confirmed state can notice the change.
  putJournal("appended", "Y", 4);
  put(n + ".jsonl", bytesOf(file(n + ".jsonl")) + bytesOf(file("appended")));
  // The second attempt shows that a refused move does not alter the confirmation in a way that
  // lets the next one pass.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(quarantineFailureOf([&] { Q::complete(confirmation); }), QuarantineKind::changed);
  EXPECT_TRUE(exists(n + ".jsonl"));
  EXPECT_TRUE(fs::exists(confirmation.directory / ".confirmation.json"));
  EXPECT_FALSE(fs::exists(confirmation.directory / ".completed"));
}

TEST_F(JournalQuarantineTest, AFileInBothPlacesIsChanged) {
  putPlainPair(n);
  const auto confirmation = Q::confirm(Q::planVariant(root(), pairNames()));
  // A rename leaves a file in one place only. With a copy on both sides it is unclear which one
  // was confirmed, so nothing more is moved, even though the bytes are equal.
  fs::copy_file(file(n + ".base"), confirmation.directory / (n + ".base"));
  EXPECT_EQ(quarantineFailureOf([&] { Q::complete(confirmation); }), QuarantineKind::changed);
  EXPECT_TRUE(exists(n + ".base"));
  EXPECT_TRUE(exists(n + ".jsonl"));
}

TEST_F(JournalQuarantineTest, PlanningRefusesNamesAndKindsItCannotMove) {
  putPlainPair(n);
  // In order: no name, a duplicate, a path into a subfolder, a hidden name, an ending that is no
  // journal file, and a well-formed name with no file behind it.
  const std::vector<std::vector<std::string>> refused = {
      {},           {n + ".base", n + ".base"}, {"sub/" + n + ".base"}, {".hidden.jsonl"},
      {n + ".txt"}, {n + ".jsonl.unreplayed"}};
  for (const auto& names : refused)
    EXPECT_EQ(quarantineFailureOf([&] { Q::planVariant(root(), names); }),
              QuarantineKind::invalidPath)
        << ::testing::PrintToString(names);
  // The name is acceptable and the target exists, so it is the link itself that is refused.
  fs::create_symlink(file(n + ".base"), file(n + ".base.unreplayed"));
  EXPECT_EQ(quarantineFailureOf([&] { Q::planVariant(root(), {n + ".base.unreplayed"}); }),
            QuarantineKind::invalidPath);
  // The same files stay reachable under the same paths, but through a linked folder, which is
  // refused as well.
  fs::rename(folder(), root() / "RealJournal");
  fs::create_directory_symlink(root() / "RealJournal", folder());
  EXPECT_EQ(quarantineFailureOf([&] { Q::planVariant(root(), pairNames()); }),
            QuarantineKind::invalidPath);
}

TEST_F(JournalQuarantineTest, OnlyDamagedMarkersAreSelectedAlone) {
  const std::string hex(64, 'a');
  const std::string damaged = ".retirement-" + hex + ".json";
  put(damaged, "{oops");
  // The content is not valid JSON, and that is what makes the marker selectable; the intact one
  // below is refused.
  const auto selection = Q::makeSelection(store_, damaged);
  ASSERT_EQ(selection.entries.size(), 1u);
  EXPECT_EQ(selection.entries[0].name, damaged);
  EXPECT_EQ(selection.entries[0].damagedMarker, true);
  EXPECT_FALSE(selection.variant);

  MissingJournalRecovery::Marker intact{n,
                                        "",
                                        "0190a8c0-0000-7000-8000-0000000000ff",
                                        std::string(32, 'j'),
                                        std::string(32, 'b'),
                                        std::nullopt};
  const fs::path intactURL = MissingJournalRecovery::retirementMarkerURL(folder(), n, "");
  MissingJournalRecovery::writeMarker(intact, intactURL);
  // The first name is the intact marker just written. The next three miss the pattern by
  // upper-case digits, by 63 digits instead of 64 and by the lacking .json ending. The last has
  // the form of another marker kind, and no such file was put here.
  for (const std::string& name :
       {intactURL.filename().string(), ".retirement-" + std::string(64, 'A') + ".json",
        ".retirement-" + std::string(63, 'a') + ".json", ".retirement-" + hex,
        ".variant-confirm-" + hex + ".json"})
    EXPECT_EQ(quarantineFailureOf([&] { Q::makeSelection(store_, name); }),
              QuarantineKind::invalidPath)
        << name;
}

TEST_F(JournalQuarantineTest, ADamagedAbortedMarkerTakesEveryJournalFileOfItsNote) {
  putPlainPair(n);
  putPlainPair(n, ".unreplayed.3");
  putPlainPair("other");
  const std::string marker =
      ".variant-aborted-" + JournalVariantRecovery::noteDigestText(n) + ".json";
  // With unreadable content, the name is the only link to the note: it carries the digest of the
  // note's id, which fits the files of n but not those of "other".
  put(marker, "not json");
  const auto selection = Q::makeSelection(store_, marker);
  std::vector<std::string> names;
  for (const auto& entry : selection.entries) names.push_back(entry.name);
  // Plain name order would put the marker first because of its leading dot. It is expected last,
  // after the sorted journal files.
  EXPECT_EQ(names, (std::vector<std::string>{n + ".base", n + ".base.unreplayed.3", n + ".jsonl",
                                             n + ".jsonl.unreplayed.3", marker}));
  EXPECT_EQ(selection.abortedNoteIDs, std::set<std::string>{n});

  Q::moveToQuarantine(selection, store_);
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(exists("other.jsonl"));
}

TEST_F(JournalQuarantineTest, ReceiptsThatBreakTheRulesAreRefused) {
  // The five numbers are device, inode, size, seconds and nanos, as the encoded text at the end of
  // this test shows. The last two members flag a damaged and a bound marker.
  const Q::Entry journal{"n.jsonl", {1, 2, 3, 4, 5}, {}, {}};
  const std::string hex(64, 'b');
  const Q::Entry confirm{".variant-confirm-" + hex + ".json", {1, 3, 3, 4, 5}, {}, true};
  const Q::VariantBinding binding{"n", confirm.name, false, {"n.jsonl"}, {}};
  struct Case {
    const char* name;
    Q::Receipt receipt;
    // What the caller demands of the receipt. The same receipt can pass or fail by it: journal,
    // confirm and binding together are refused with false here and accepted with true below.
    bool expectVariant;
  };
  const Case refused[] = {
      {"version 2", {2, {journal}, {}}, false},
      {"no entries", {1, {}, {}}, false},
      {"two entries of one name", {1, {journal, journal}, {}}, false},
      {"a bound marker without binding", {1, {journal, confirm}, {}}, false},
      {"a damaged marker in a variant receipt",
       {1,
        {journal, {".retirement-" + hex + ".json", {1, 4, 3, 4, 5}, true, {}}, confirm},
        binding},
       true},
      {"a binding where none is expected", {1, {journal, confirm}, binding}, false},
      {"no binding where one is expected", {1, {journal}, {}}, true},
      {"a journal entry with a marker's name",
       {1, {{".discard-" + hex + ".json", {}, {}, {}}}, {}},
       false},
  };
  for (const auto& c : refused) {
    // Even a receipt that breaks the rules survives encoding and decoding unchanged, so the
    // refusal comes from validate() and not from the parser.
    EXPECT_EQ(Q::Receipt::decode(c.receipt.encode()), c.receipt) << c.name;
    EXPECT_EQ(quarantineFailureOf([&] { c.receipt.validate(c.expectVariant); }),
              QuarantineKind::invalidPath)
        << c.name;
  }
  EXPECT_NO_THROW((Q::Receipt{1, {journal, confirm}, binding}.validate(true)));
  // Members without a value are left out of the text: neither marker flag appears in the entry,
  // and the receipt has no key for the absent binding.
  EXPECT_EQ((Q::Receipt{1, {journal}, {}}.encode()),
            R"({"version":1,"entries":[{"name":"n.jsonl","identity":{"device":1,"inode":2,)"
            R"("size":3,"seconds":4,"nanos":5}}]})");
}

TEST_F(JournalQuarantineTest, QuarantineFoldersAreOpenedOnlyWhereAndAsTheyWereMade) {
  fs::create_directories(quarantineRoot());
  struct Case {
    fs::path folder;
    bool accepted;
  };
  // Two name forms are accepted: a time stamp with eight lower-case hex digits, and an upper-case
  // UUID. The others fail by an upper-case suffix, a letter in the date, a parent that is not
  // Quarantine, and a level too deep.
  const Case cases[] = {
      {quarantineRoot() / "20261216T020304Z-3f9a0c1e", true},
      {quarantineRoot() / "4F3C1B2A-9D8E-4C7B-A6F5-0E1D2C3B4A59", true},
      {quarantineRoot() / "20261216T020304Z-3F9A0C1E", false},
      {quarantineRoot() / "2026121xT020304Z-3f9a0c1e", false},
      {root() / "Recovery" / "20261216T020304Z-3f9a0c1e", false},
      {quarantineRoot() / "sub" / "20261216T020304Z-3f9a0c1e", false},
  };
  for (const auto& c : cases) {
    // The folders of the refused cases are created too, so that a missing folder cannot be the
    // cause of the refusal.
    fs::create_directories(c.folder);
    // An accepted path is passed with a trailing "." and has to come back without it.
    if (c.accepted)
      EXPECT_EQ(Q::openConfirmation(root(), c.folder / ".").directory, c.folder) << c.folder;
    else
      EXPECT_EQ(quarantineFailureOf([&] { Q::openConfirmation(root(), c.folder); }),
                QuarantineKind::invalidPath)
          << c.folder;
  }
  // 2 hours and 184 seconds, which are 3 minutes and 4 seconds, give 020304. The fixed part has 8
  // + 1 + 6 + 1 + 1 = 17 characters; the suffix after it is checked only for its form.
  const std::string stamp = Q::stampName(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) +
                                         std::chrono::hours(2) + std::chrono::seconds(184));
  EXPECT_EQ(stamp.substr(0, 17), "20261216T020304Z-");
  EXPECT_TRUE(Q::isQuarantineFolderName(stamp)) << stamp;
}

TEST_F(JournalQuarantineTest, ARegularFileNamedRecoveryStopsTheConfirmation) {
  putPlainPair(n);
  // put() writes relative to the journal folder, so ".." places this file where the Recovery
  // folder would have to be made.
  put("../Recovery", "not a folder");
  EXPECT_EQ(quarantineFailureOf([&] { Q::confirm(Q::planVariant(root(), pairNames())); }),
            QuarantineKind::invalidPath);
  EXPECT_TRUE(exists(n + ".jsonl"));
}

// A variant recovery whose retirement stopped after removing both journals, leaving the two
// bases and the confirmation marker; then one recovered note was deleted, so the retirement
// cannot be finished, and one base was damaged.
class VariantQuarantineTest : public JournalQuarantineTest {
 public:
  std::string marker;
  void leaveDamagedConfirmedGroup() {
    putFourPairs();
    const auto result = recoverPlain();
    int removed = 0;
    JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path&) {
      // The counter rises only on "removed" steps, and the exception at the second one stands in
      // for a crash with both journals gone and the bases still present.
      if (step == "removed" && ++removed == 2) throw std::runtime_error("stopped");
    });
    EXPECT_THROW(JournalVariantRecovery::retire(result.retirement, store_, nullptr),
                 std::runtime_error);
    // The hook refers to the local counter, so it must be cleared before this function returns.
    JournalVariantRecovery::setStepHook(nullptr);
    marker = JournalVariantRecovery::confirmationMarkerURL(n, folder()).filename().string();
    // Deleted only after the retirement has stopped: the recovery result names the note, and its
    // absence is what keeps the retirement from being finished later.
    exec("DELETE FROM note WHERE id = ?", result.notes.front().id);
    // The damage is needed as well: with a healthy base in its place makeSelection() refuses the
    // group, as the last test shows.
    put(n + ".base", "{damaged");
  }
  // Call leaveDamagedConfirmedGroup() first, since marker is empty until then. The order is that
  // of the selection: sources, then marker.
  std::vector<std::string> groupNames() const {
    return {n + ".base", n + ".base.unreplayed.4", marker};
  }
};

TEST_F(VariantQuarantineTest, AConfirmedGroupThatCannotBeFinishedMovesWithItsMarker) {
  leaveDamagedConfirmedGroup();
  // Only the marker is named; the two bases are found through it and bound to it.
  const auto selection = Q::makeSelection(store_, marker);
  ASSERT_TRUE(selection.variant);
  EXPECT_EQ(selection.variant->sourceID, n);
  EXPECT_EQ(selection.variant->sources,
            (std::vector<std::string>{n + ".base", n + ".base.unreplayed.4"}));
  std::vector<std::string> names;
  for (const auto& entry : selection.entries) names.push_back(entry.name);
  EXPECT_EQ(names, groupNames());
  // The marker is intact and travels as part of the group, so it is flagged as bound and not as
  // damaged.
  EXPECT_EQ(selection.entries.back().boundMarker, true);
  ASSERT_TRUE(selection.variantFence);

  const fs::path folder = Q::moveToQuarantine(selection, store_);
  for (const auto& name : groupNames()) {
    EXPECT_FALSE(exists(name)) << name;
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_EQ(receiptOf(folder).variant, selection.variant);
  EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
}

TEST_F(VariantQuarantineTest, AVariantMoveStoppedAfterItsFirstRenameResumes) {
  leaveDamagedConfirmedGroup();
  const auto selection = Q::makeSelection(store_, marker);
  Q::setStepHook([](std::string_view step, const fs::path&) {
    if (step == "moved") throw std::runtime_error("stopped");
  });
  EXPECT_THROW(Q::moveToQuarantine(selection, store_), std::runtime_error);
  // Left in place, the hook would throw again at the next rename of the resumption.
  Q::setStepHook(nullptr);
  const fs::path folder = onlyFolder();
  // The base has moved while the marker is still in the journal folder, in keeping with its last
  // place among the entries.
  EXPECT_FALSE(exists(n + ".base"));
  EXPECT_TRUE(exists(marker));

  Q::resumeConfirmation(Q::openConfirmation(root(), folder), store_);
  for (const auto& name : groupNames()) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(bytesOf(folder / ".completed"), "complete-v1");
}

TEST_F(VariantQuarantineTest, AHealthyConfirmedGroupIsNotMovedAside) {
  leaveDamagedConfirmedGroup();
  // This replaces the damaged base with one that can be read; the recovered note is still missing,
  // so that alone does not make the group movable.
  putBase(n + ".base", "aaaa");
  EXPECT_EQ(quarantineFailureOf([&] { Q::makeSelection(store_, marker); }),
            QuarantineKind::invalidPath);
  // makeSelection() is given no key, so it has no means to tell whether a sealed base is damaged.
  put(n + ".base", "MJB1:sealed");
  EXPECT_EQ(quarantineFailureOf([&] { Q::makeSelection(store_, marker); }),
            QuarantineKind::invalidPath)
      << "a sealed source stops the group; the intact marker is not taken alone";
}

}  // namespace
}  // namespace kivo::test
