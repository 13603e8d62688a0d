#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "db/change_notifier.h"
#include "syncapply/note_fixture.h"
#include "test_support/change_watcher.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::NoteApplyTest;
using test::notePayload;

std::string stopStep;

void stopHere(const char* step, const std::string&) {
  if (stopStep != step) return;
  const char byte = 1;
  if (::write(test::child_detail::kReportFd, &byte, 1) != 1) ::_exit(3);
  test::waitForParentToRelease();
  ::_exit(4);
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// args: library root, account vault key, the step to stop at, the note entity's JSON, then
// per attachment its payload's JSON and its blob's path.
KIVO_CHILD_ROUTINE(commitNoteChild) {
  const AppPaths paths{args.at(0)};
  const AppDatabase db(paths.databaseURL());
  const SymmetricKey vaultKey(SyncWire::base64URLDecode(args.at(1)));
  stopStep = args.at(2);
  SyncMaterializer::setStepHook(&stopHere);
  const SyncEntity entity = SyncEntity::fromJSON(parseSyncJSON(args.at(3)));
  const SyncMaterializer materializer(db, paths,
                                      SyncPayloadReader(test::kApplyAccount, vaultKey, nullptr));
  const SyncRemoteValue value = materializer.reader().read(entity);
  SyncMaterializer::Downloads downloads;
  for (std::size_t i = 4; i + 1 < args.size(); i += 2)
    downloads.push_back({std::nullopt,
                         syncPayloadFromJSON<SyncAttachmentPayload>(parseSyncJSON(args.at(i))),
                         fs::path(args.at(i + 1))});
  materializer.commitNote(entity, std::nullopt, std::nullopt,
                          std::get<SyncNotePayload>(value.value), std::nullopt, nullptr, downloads);
  return 0;
}

class NoteCommitCrashTest : public test::NoteApplyTest,
                            public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The child dies at the step; the next launch's staging repair settles what it left.
TEST_P(NoteCommitCrashTest, KilledApplyLeavesTheNoteWholeOrNotAtAll) {
  const auto [step, committed] = GetParam();
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  auto child = test::ChildProcess::start(
      "commitNoteChild",
      {paths_.root.string(), SyncWire::base64URLEncode(remote_.vaultKey().bytes()), step,
       noteEntity(p, 1, 1).toJSON().dump(), toJSON(photo.payload).dump(), photo.cipher.string()});
  char byte = 0;
  ASSERT_TRUE(child.read(&byte, 1));
  child.kill();
  child.wait();

  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch WHERE noteId='n-1'"), committed ? 1 : 0);
  const AppDatabase reopened(paths_.databaseURL());
  AttachmentFiles(paths_, reopened).recoverStaging();
  const fs::path installed = paths_.attachmentsURL() / "n-1" / "photo.png";
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(fs::exists(installed), committed);
  if (committed) {
    EXPECT_EQ(fileText(installed), "picture bytes");
  }
  EXPECT_EQ(revision("n-1"), committed ? 1 : -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), committed ? 1 : 0);
  EXPECT_EQ(count("SELECT applying FROM sync_control"), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, NoteCommitCrashTest,
                         ::testing::Values(std::pair{"noteStaged", false},
                                           std::pair{"noteCommitted", true}),
                         [](const auto& info) { return std::string(info.param.first); });

// ---- the change notification, seen by another process

TEST_F(NoteApplyTest, AnotherProcessSeesEachAppliedNote) {
  test::ChangeWatcher watcher(*notifier_, notifyFolder_);
  ASSERT_TRUE(watcher.started());
  const SyncMaterializer materializer(db_, paths_, materializer_.reader(), nullptr, notifier_);
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "n-" + std::to_string(i);
    ASSERT_EQ(materializer.apply(noteEntity(notePayload(id, "# Note " + id + "\n"), 1, i)),
              SyncApplyResult::applied);
    ASSERT_TRUE(watcher.heard()) << "no notification after note " << i;
  }
  EXPECT_EQ(watcher.finish(), 0);
}

}  // namespace
}  // namespace kivo
