#include <functional>
#include <stdexcept>

#include "foundation/base64.h"
#include "foundation/file_operation_error.h"
#include "journal/journal_error.h"
#include "recovery/missing_journal_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Marker = MissingJournalRecovery::Marker;

class MissingJournalLaunchTest : public MissingJournalTest {
 public:
  // Recovers G, then retires it and stops, as a crash would, once the journal is removed.
  MissingJournalRecovery::RecoveredJournal recoverAndStopAfterJournal() {
    putPair("G", "", "edited ", "text");
    auto recovered = recoverSingle("G");
    EXPECT_THROW(
        Recovery::retire(
            recovered.retirement, nullptr, [] {}, [] { throw std::runtime_error("stopped"); }),
        std::runtime_error);
    EXPECT_FALSE(exists("G.jsonl"));
    EXPECT_TRUE(exists("G.base"));
    EXPECT_TRUE(fs::exists(markerOf("G")));
    return recovered;
  }

  std::optional<FileOperationError::Kind> recoverFailure() {
    auto error = errorOf<FileOperationError>([&] { recover(); });
    return error ? std::optional(error->kind()) : std::nullopt;
  }
  std::optional<JournalProtectionError::Kind> recoverProtectionFailure() {
    auto error = errorOf<JournalProtectionError>([&] { recover(); });
    return error ? std::optional(error->kind()) : std::nullopt;
  }
  bool recoverChanged() {
    return errorOf<MissingJournalRecovery::RetirementError>([&] { recover(); }).has_value();
  }
};

TEST_F(MissingJournalLaunchTest, RetirementRemovesThePairAndKeepsTheGenerationState) {
  putPair("G", "", "edited ", "text");
  const auto recovered = recoverSingle("G");
  bool markerSeen = false;
  Recovery::retire(recovered.retirement, nullptr, [&] { markerSeen = fs::exists(markerOf("G")); });
  EXPECT_TRUE(markerSeen);
  EXPECT_FALSE(exists("G.jsonl"));
  EXPECT_FALSE(exists("G.base"));
  EXPECT_FALSE(fs::exists(markerOf("G")));
  EXPECT_EQ(generationRows(), 1);
  EXPECT_EQ(text(recovered.note.id), "edited text");
}

TEST_F(MissingJournalLaunchTest, RetirementsThatNoLongerMatchRemoveNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& recoveryId)> change;
  };
  const std::vector<Case> cases{
      {"the journal grew",
       [&](const std::string&) { put("G.jsonl", bytesOf(file("G.jsonl")) + "x"); }},
      {"the note came back", [&](const std::string&) { insert("G", "back"); }},
      {"the recovered note is gone",
       [&](const std::string& id) { exec("DELETE FROM note WHERE id = ?", id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    putPair("G", "", "edited ", "text");
    const auto recovered = recoverSingle("G");
    c.change(recovered.note.id);
    const auto before = treeSnapshot(folder());
    EXPECT_TRUE(errorOf<MissingJournalRecovery::RetirementError>(
        [&] { Recovery::retire(recovered.retirement, nullptr); }));
    EXPECT_EQ(treeSnapshot(folder()), before);
  }
}

TEST_F(MissingJournalLaunchTest, ARetirementCutAfterTheJournalIsFinishedAtTheNextLaunch) {
  recoverAndStopAfterJournal();
  EXPECT_TRUE(recover().empty());
  EXPECT_FALSE(exists("G.base"));
  EXPECT_FALSE(fs::exists(markerOf("G")));
  EXPECT_EQ(noteCount(), 1);
  // A retirement cut after both removals leaves only the marker, which goes next.
  EXPECT_TRUE(recover().empty());
}

TEST_F(MissingJournalLaunchTest, ABaseRewrittenAfterTheMarkerIsRecoveredBeforeItGoes) {
  const auto recovered = recoverAndStopAfterJournal();
  putBase("G.base", "newer");

  // Rewritten again while its text is stored: changed, and base and marker stay.
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path&) {
    if (step == "stored") putBase("G.base", "newest");
  });
  EXPECT_TRUE(recoverChanged());
  EXPECT_TRUE(exists("G.base"));
  EXPECT_TRUE(fs::exists(markerOf("G")));
  JournalVariantRecovery::setStepHook(nullptr);

  EXPECT_TRUE(recover().empty());
  EXPECT_FALSE(exists("G.base"));
  EXPECT_FALSE(fs::exists(markerOf("G")));
  EXPECT_EQ(text(recovered.note.id), "edited text");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE text = 'newest'"), 1);
}

TEST_F(MissingJournalLaunchTest, MarkersThatAreNotProperAreReportedAtEveryLaunchAndTouchNothing) {
  const auto folderPath = folder();
  const Marker proper{"G", "", "R", std::string(32, 'j'), std::string(32, 'b'), std::nullopt};
  auto named = [&](const Marker& marker) {
    return Recovery::retirementMarkerURL(folderPath, marker.noteId, marker.suffix)
        .filename()
        .string();
  };
  Marker slash = proper;
  slash.noteId = "a/b";
  Marker backslash = proper;
  backslash.noteId = "a\\b";
  Marker letters = proper;
  letters.suffix = ".unreplayed.abc";
  struct Case {
    std::string name;
    std::string bytes;
    std::string fileName;
  };
  const std::vector<Case> cases{
      {"not JSON", "{noteId", ".retirement-" + std::string(64, '0') + ".json"},
      {"named for another suffix", proper.encode(),
       Recovery::retirementMarkerURL(folderPath, "G", ".unreplayed").filename().string()},
      {"a slash in the note id", slash.encode(), named(slash)},
      {"a backslash in the note id", backslash.encode(), named(backslash)},
      {"a suffix with letters", letters.encode(), named(letters)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Recovery::isUnassociatedMarker(c.bytes, c.fileName, folderPath));
  }
  EXPECT_FALSE(Recovery::isUnassociatedMarker(proper.encode(), named(proper), folderPath));
  // Without the key isProtected a marker is unprotected.
  EXPECT_FALSE(Marker::decode(proper.encode()).isProtectedPair());
  EXPECT_EQ(proper.encode().find("isProtected"), std::string::npos);

  putPair("G", "", "edited ", "text");
  for (const auto& c : cases) put(c.fileName, c.bytes);
  const auto before = treeSnapshot(folder());
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const bool reported = recoverFailure() == FileOperationError::Kind::fileReadCorruptFile ||
                          errorOf<JournalVariantRecovery::DecodingError>([&] { recover(); });
    EXPECT_TRUE(reported);
    EXPECT_EQ(treeSnapshot(folder()), before);
  }
}

TEST_F(MissingJournalLaunchTest, NoteIdsInAMarkerThatLeaveTheFolderAreRefused) {
  putBytes(paths_.root / "x.base", JournalBase(1, "outside").encode());
  fs::create_directories(folder() / "a");
  put("a/b.base", JournalBase(1, "inside").encode());
  for (const std::string id : {"../x", "a/b", ""}) {
    SCOPED_TRACE(id);
    const Marker marker{id, "", "R", "", std::string(32, 'b'), false};
    put(Recovery::retirementMarkerURL(folder(), id, "").filename().string(), marker.encode());
    const auto before = treeSnapshot(folder());
    EXPECT_EQ(recoverFailure(), FileOperationError::Kind::fileReadCorruptFile);
    EXPECT_EQ(treeSnapshot(folder()), before);
    EXPECT_TRUE(fs::exists(paths_.root / "x.base"));
    fs::remove(Recovery::retirementMarkerURL(folder(), id, ""));
  }
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(MissingJournalLaunchTest, ALoneBaseBecomesARecoveredNoteAndGoes) {
  putBase("H.base", "lone text");
  put("H.jsonl.unreplayed", "");
  put("H.jsonl.unreplayed.2", insertion("tx", 1, "kept", 0).encode() + "\n");
  EXPECT_TRUE(recover().empty());  // H.jsonl.unreplayed.2 has content: H is no lone base
  EXPECT_EQ(noteCount(), 0);

  fs::remove(file("H.jsonl.unreplayed.2"));
  putBase("K.base", "other lone text");
  put("K.jsonl", "");
  EXPECT_TRUE(recover().empty());
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE text = 'lone text'"), 1);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE text = 'other lone text'"), 1);
  EXPECT_EQ(generationRows(), 2);
  EXPECT_FALSE(exists("H.base"));
  EXPECT_FALSE(exists("H.jsonl.unreplayed"));
  EXPECT_FALSE(fs::exists(markerOf("H")));
  EXPECT_FALSE(exists("K.base"));
  EXPECT_TRUE(exists("K.jsonl"));  // an empty live journal is not this recovery's to remove
}

TEST_F(MissingJournalLaunchTest, ABaseChangedWhileItsNoteIsStoredStaysWithoutAMarker) {
  putBase("H.base", "lone text");
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path& path) {
    if (step == "stored") putBase(path.filename().string(), "changed");
  });
  EXPECT_TRUE(recoverChanged());
  EXPECT_TRUE(exists("H.base"));
  EXPECT_FALSE(fs::exists(markerOf("H")));
  EXPECT_EQ(noteCount(), 1);
}

TEST_F(MissingJournalLaunchTest, ALoneBaseCutAfterItsMarkerIsFinishedWithTheSameNote) {
  putBase("H.base", "lone text");
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path&) {
    if (step == "marker") throw std::runtime_error("stopped");
  });
  EXPECT_THROW(recover(), std::runtime_error);
  JournalVariantRecovery::setStepHook(nullptr);
  EXPECT_TRUE(exists("H.base"));
  EXPECT_TRUE(fs::exists(markerOf("H")));

  EXPECT_TRUE(recover().empty());
  EXPECT_FALSE(exists("H.base"));
  EXPECT_FALSE(fs::exists(markerOf("H")));
  EXPECT_EQ(noteCount(), 1);
}

// A marker speaks for both files as it saw them: when either one changed before the launch
// finishes the retirement, neither goes: the pair is left to be recovered as it is now.
TEST_F(MissingJournalLaunchTest, APairChangedAfterItsMarkerStaysWholeWhicheverFileChanged) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"the journal was written again", [&] { putJournal("G.jsonl", "more ", 4); }},
      {"the base was rewritten", [&] { putBase("G.base", "rewritten"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM setting");
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    putPair("G", "", "edited ", "text");
    const auto recovered = recoverSingle("G");
    // Stopped as a crash would, once the marker is written.
    EXPECT_THROW(Recovery::retire(recovered.retirement, nullptr,
                                  [] { throw std::runtime_error("stopped"); }),
                 std::runtime_error);
    ASSERT_TRUE(fs::exists(markerOf("G")));
    c.change();
    const std::string journal = bytesOf(file("G.jsonl"));
    const std::string base = bytesOf(file("G.base"));

    std::set<std::string> left;
    EXPECT_NO_THROW(left = recover());
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(markerOf("G")));
    EXPECT_EQ(bytesOf(file("G.jsonl")), journal);
    EXPECT_EQ(bytesOf(file("G.base")), base);
    EXPECT_EQ(text(recovered.note.id), "edited text");
    EXPECT_EQ(noteCount(), 1);
  }
}

TEST_F(MissingJournalLaunchTest, AMarkerWhoseNoteIsGoneWhileTheJournalHoldsEditsIsDropped) {
  const auto recovered = recoverAndStopAfterJournal();
  putJournal("G.jsonl", "more ", 4);
  exec("DELETE FROM note WHERE id = ?", recovered.note.id);
  EXPECT_TRUE(recover().empty());
  EXPECT_FALSE(fs::exists(markerOf("G")));
  EXPECT_TRUE(exists("G.jsonl"));
  EXPECT_TRUE(exists("G.base"));
}

TEST_F(MissingJournalLaunchTest, NotesInUseAreReturnedAndLeftAlone) {
  recoverAndStopAfterJournal();
  putBase("H.base", "lone text");
  const auto before = treeSnapshot(folder());
  EXPECT_EQ(recover(nullptr, {"G", "H"}), (std::set<std::string>{"G", "H"}));
  EXPECT_EQ(treeSnapshot(folder()), before);
}

TEST_F(MissingJournalLaunchTest, AProtectedMarkerWaitsForTheKey) {
  auto access = unlockedAccess();
  putPair("G", "", "edited ", "text");
  const auto recovered = recoverSingle("G", "", access.get());
  EXPECT_THROW(
      Recovery::retire(
          recovered.retirement, access.get(), [] {}, [] { throw std::runtime_error("stopped"); }),
      std::runtime_error);
  const auto before = treeSnapshot(folder());
  EXPECT_EQ(recoverProtectionFailure(), JournalProtectionError::Kind::keyRequired);
  EXPECT_EQ(treeSnapshot(folder()), before);

  EXPECT_TRUE(recover(access.get()).empty());
  EXPECT_FALSE(exists("G.base"));
  EXPECT_FALSE(fs::exists(markerOf("G")));
}

}  // namespace
}  // namespace kivo::test
