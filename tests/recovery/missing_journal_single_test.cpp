#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "crypto/digest.h"
#include "crypto/note_privacy_error.h"
#include "foundation/file_operation_error.h"
#include "journal/journal_error.h"
#include "privacy/locked_note_payload.h"
#include "recovery/missing_journal_fixture.h"
#include "store/note_store.h"
#include "test_support/child_process.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Kind = FileOperationError::Kind;

// Recovers note "G" of the library at args[0] in this process and reports the recovered note's
// id and whether this call created it.
KIVO_CHILD_ROUTINE(recoverGInAnotherProcess) {
  const AppPaths paths{args.at(0)};
  NoteStore store(AppDatabase(paths.databaseURL()),
                  std::make_shared<ChangeNotifier>("db-changed", fs::path(args.at(1))), paths);
  const auto recovered =
      MissingJournalRecovery::recoverSingle("G", "", paths.journalURL(), store, nullptr);
  const std::string report = recovered.note.id + (recovered.created ? "1" : "0");
  const auto size = static_cast<std::uint32_t>(report.size());
  if (::write(reportFd, &size, sizeof size) != sizeof size) return 3;
  if (::write(reportFd, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
    return 4;
  return 0;
}

std::optional<Kind> fileFailureOf(const std::function<void()>& body) {
  auto error = errorOf<FileOperationError>(body);
  return error ? std::optional(error->kind()) : std::nullopt;
}

TEST_F(MissingJournalTest, APairIsRecoveredOnceInThisProcessAndInTheNext) {
  putPair("G", "", "edited ", "text");
  const auto first = recoverSingle("G");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(text(first.note.id), "edited text");
  EXPECT_EQ(generationRows(), 1);
  EXPECT_FALSE(first.retirement.isProtected);
  EXPECT_EQ(first.retirement.recoveryId, first.note.id);

  // The cache answers without replaying; the store still holds the same note.
  const auto second = recoverSingle("G");
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.note.id, first.note.id);
  EXPECT_EQ(second.retirement.journalHash, first.retirement.journalHash);
  EXPECT_EQ(second.retirement.baseHash, first.retirement.baseHash);

  // A new process has no cache: the generation state leads it to the same note.
  auto child = ChildProcess::start("recoverGInAnotherProcess",
                                   {paths_.root.string(), notifyFolder_.string()});
  std::uint32_t size = 0;
  ASSERT_TRUE(child.read(&size, sizeof size));
  std::string report(size, '\0');
  ASSERT_TRUE(child.read(report.data(), report.size()));
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, first.note.id + "0");

  EXPECT_EQ(noteCount(), 1);
  EXPECT_EQ(generationRows(), 1);
  EXPECT_TRUE(exists("G.jsonl"));
  EXPECT_TRUE(exists("G.base"));
}

TEST_F(MissingJournalTest, PairsThatMayNotBeRecoveredWriteNothing) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string noteId;
    std::string suffix;
  };
  const std::vector<Case> cases{
      {"the note row exists", [&] { insert("G", "stored"); }, "G", ""},
      {"a lone base", [&] { exec("DELETE FROM note WHERE id = 'G'"); }, "L", ""},
      {"a suffix the listing does not offer", [] {}, "G", ".unreplayed"},
  };
  putPair("G", "", "edited ", "text");
  putBase("L.base", "lone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const auto before = treeSnapshot(folder());
    const auto changes = writerChanges();
    EXPECT_EQ(fileFailureOf([&] { recoverSingle(c.noteId, c.suffix); }), Kind::fileReadCorruptFile);
    EXPECT_EQ(writerChanges(), changes);
    EXPECT_EQ(treeSnapshot(folder()), before);
  }
  EXPECT_EQ(generationRows(), 0);
}

TEST_F(MissingJournalTest, NamesThatCannotBeJournalFilesAreRefusedBeforeAnyFileIsRead) {
  // Files a careless join would reach: beside the journal folder and in a subfolder.
  putBytes(paths_.root / "x.jsonl", insertion("tx", 1, "a", 1).encode() + "\n");
  putBytes(paths_.root / "x.base", JournalBase(1, "b").encode());
  fs::create_directories(folder() / "a");
  put("a/b.jsonl", insertion("tx", 1, "a", 1).encode() + "\n");
  put("a/b.base", JournalBase(1, "b").encode());
  const auto journalFolder = treeSnapshot(folder());
  const std::vector<std::pair<std::string, std::string>> refused{
      {"../x", ""},           {"a/b", ""},   {"", ""},
      {".hidden", ""},        {"a\\b", ""},  {std::string("a\0b", 3), ""},
      {"G", ".unreplayed.x"}, {"G", "/../x"}};
  for (const auto& [noteId, suffix] : refused) {
    SCOPED_TRACE(noteId + "|" + suffix);
    EXPECT_EQ(
        fileFailureOf([&, &noteId = noteId, &suffix = suffix] { recoverSingle(noteId, suffix); }),
        Kind::fileReadCorruptFile);
    EXPECT_EQ(fileFailureOf([&, &noteId = noteId, &suffix = suffix] {
                Recovery::recoverLoneBase(noteId, suffix, folder(), store_, nullptr);
              }),
              Kind::fileReadCorruptFile);
  }
  EXPECT_EQ(treeSnapshot(folder()), journalFolder);
  EXPECT_TRUE(fs::exists(paths_.root / "x.jsonl"));
  EXPECT_TRUE(fs::exists(paths_.root / "x.base"));
  EXPECT_EQ(noteCount(), 0);
  EXPECT_EQ(generationRows(), 0);
}

TEST_F(MissingJournalTest, WithoutAnAccessALibraryWithANotesPasswordNeedsTheKey) {
  unlockedAccess();  // only its stored envelope matters here
  putPair("G", "", "edited ", "text");
  const auto error = errorOf<JournalProtectionError>([&] { recoverSingle("G"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), JournalProtectionError::Kind::keyRequired);
  EXPECT_EQ(noteCount(), 0);
  EXPECT_EQ(generationRows(), 0);
}

TEST_F(MissingJournalTest, WithAnAccessAPlainPairBecomesALockedNoteWithKeyedDigests) {
  auto access = unlockedAccess();
  putPair("G", ".unreplayed", "edited ", "text");
  const auto recovered = recoverSingle("G", ".unreplayed", access.get());
  EXPECT_EQ(recovered.retirement.journal, file("G.jsonl.unreplayed"));
  EXPECT_EQ(recovered.retirement.base, file("G.base.unreplayed"));
  EXPECT_TRUE(recovered.retirement.isProtected);
  const auto row = *store_.note(recovered.note.id);
  EXPECT_TRUE(row.isLocked);
  EXPECT_EQ(LockedNotePayload::open(row, access->requireKey()).text, "edited text");
  EXPECT_EQ(recovered.retirement.journalHash.size(), 32u);
  EXPECT_NE(recovered.retirement.journalHash, sha256(bytesOf(file("G.jsonl.unreplayed"))));

  // The keyed digests find the same note again.
  const auto again = recoverSingle("G", ".unreplayed", access.get());
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.note.id, recovered.note.id);
}

TEST_F(MissingJournalTest, AJournalThatGrowsWhileTheNoteIsStoredFailsAndKeepsTheNote) {
  putPair("G", "", "edited ", "text");
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path& path) {
    if (step == "stored") putBytes(path, bytesOf(path) + "x");
  });
  EXPECT_EQ(fileFailureOf([&] { recoverSingle("G"); }), Kind::fileWriteUnknown);
  EXPECT_EQ(noteCount(), 1);
  EXPECT_EQ(generationRows(), 1);
}

// The pair is two files: a base rewritten while the note is stored counts as a change as much
// as a journal that grew.
TEST_F(MissingJournalTest, ABaseRewrittenWhileTheNoteIsStoredFailsAndKeepsTheNote) {
  putPair("G", "", "edited ", "text");
  JournalVariantRecovery::setStepHook([&](std::string_view step, const fs::path&) {
    if (step == "stored") putBytes(file("G.base"), bytesOf(file("G.base")) + "x");
  });
  EXPECT_EQ(fileFailureOf([&] { recoverSingle("G"); }), Kind::fileWriteUnknown);
  EXPECT_EQ(noteCount(), 1);
  EXPECT_TRUE(fs::exists(file("G.jsonl")));
  EXPECT_TRUE(fs::exists(file("G.base")));
}

}  // namespace
}  // namespace kivo::test
