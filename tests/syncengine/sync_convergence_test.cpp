#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "db/note_privacy.h"
#include "engine_fixture.h"
#include "privacy/locked_note_access.h"
#include "store/import_records.h"
#include "store/note_sort.h"
#include "store/setting_key.h"
#include "store/settings.h"
#include "sync/sync_payloads.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

constexpr const char* kPassword = "first password";
constexpr const char* kNewPassword = "second password";

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

nlohmann::json summaryJSON(const SyncRunSummary& s) {
  return {{"uploaded", s.uploaded},
          {"downloaded", s.downloaded},
          {"applied", s.applied},
          {"pendingUploads", s.pendingUploads},
          {"pendingDownloads", s.pendingDownloads},
          {"waitingForUnlock", s.waitingForUnlock},
          {"waitingForUploads", s.waitingForUploads},
          {"waitingForDependencies", s.waitingForDependencies},
          {"passwordRefreshRequired", s.passwordRefreshRequired}};
}

void report(int fd, const nlohmann::json& value) {
  const std::string text = value.dump();
  const std::uint32_t size = static_cast<std::uint32_t>(text.size());
  if (::write(fd, &size, sizeof size) != sizeof size) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// One engine operation on a device's library, in a process of its own: "run", "runUnlocked"
// (with the old and the new notes password) or "adopt" (with the password).
KIVO_CHILD_ROUTINE(engineChild) {
  const DeviceSpec spec = DeviceSpec::fromArgs(args);
  const std::string mode = args.at(6);
  SyncTestService service;
  EngineLibrary library(service, spec);
  try {
    nlohmann::json answer;
    if (mode == "adopt") {
      answer = {{"adopted", library.engine->adoptNoteVault(args.at(7))}};
    } else if (mode == "runUnlocked") {
      auto access = NotePrivacy(library.store).unlock(args.at(7));
      answer = summaryJSON(library.engine->run(access, args.at(8)));
    } else {
      answer = summaryJSON(library.engine->run());
    }
    report(reportFd, answer);
    return 0;
  } catch (const std::exception& error) {
    report(reportFd, {{"error", error.what()}});
    return 1;
  }
}

// Runs the operation in a child and gives what it reported.
nlohmann::json inChild(const DeviceSpec& spec, const std::vector<std::string>& operation) {
  std::vector<std::string> args = spec.args();
  args.insert(args.end(), operation.begin(), operation.end());
  ChildProcess child = ChildProcess::start("engineChild", args);
  std::uint32_t size = 0;
  if (!child.read(&size, sizeof size, std::chrono::seconds(300)))
    return {{"error", "the child reported nothing"}};
  std::string text(size, '\0');
  if (!child.read(text.data(), size, std::chrono::seconds(60)))
    return {{"error", "the child's report was cut short"}};
  child.wait();
  return nlohmann::json::parse(text);
}

nlohmann::json run(const DeviceSpec& spec) {
  nlohmann::json summary = inChild(spec, {"run"});
  EXPECT_FALSE(summary.contains("error")) << summary.dump();
  return summary;
}

// What both libraries must agree on.
struct Content {
  std::vector<std::string> notes;
  std::vector<std::string> tags;
  std::vector<std::string> settings;
  std::vector<std::string> externalRefs;
  std::vector<std::string> attachments;  // note, file name and the file's SHA-256
};

Content contentOf(EngineLibrary& library) {
  Content content;
  content.notes = library.rows("SELECT id, text, location, isLocked FROM note ORDER BY id");
  content.tags =
      library.rows("SELECT pathKey, displayPath, iconName, isPinned FROM tag ORDER BY pathKey");
  content.settings = library.rows(
      "SELECT key, value FROM setting WHERE key IN ('hideMarkdown','showNoteCounts',"
      "'autoSortTodos','showHeadingLevels','autocomplete','startNoteTemplate','tagPosition',"
      "'noteSort') ORDER BY key");
  content.externalRefs = library.rows(
      "SELECT source, externalId, noteId FROM external_ref ORDER BY source, externalId");
  for (const std::string& row :
       library.rows("SELECT noteId, filename FROM attachment ORDER BY noteId, filename")) {
    const auto bar = row.find('|');
    const auto file = library.paths.attachmentsURL() / row.substr(0, bar) / row.substr(bar + 1);
    std::string hash = "<missing>";
    if (std::filesystem::exists(file)) hash = sha256OfFile(file).first;
    content.attachments.push_back(row + "|" + hash);
  }
  return content;
}

void expectConverged(EngineLibrary& a, EngineLibrary& b) {
  const Content left = contentOf(a);
  const Content right = contentOf(b);
  EXPECT_EQ(left.notes, right.notes);
  EXPECT_EQ(left.tags, right.tags);
  EXPECT_EQ(left.settings, right.settings);
  EXPECT_EQ(left.externalRefs, right.externalRefs);
}

std::string pngLike(char fill, std::size_t size) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(size, fill);
}

class SyncConvergenceTest : public ::testing::Test {
 protected:
  SyncConvergenceTest() : account_(service_) {}
  SyncTestService service_;
  EngineAccount account_;
  TempDir temp_;
};

TEST_F(SyncConvergenceTest, TwoLibrariesEndWithTheSameNotesTagsSettingsAndImports) {
  const DeviceSpec specA = account_.join(temp_.path() / "A");
  const DeviceSpec specB = account_.join(temp_.path() / "B");
  EngineLibrary a(service_, specA);
  EngineLibrary b(service_, specB);

  std::vector<Note> notes;
  for (int i = 0; i < 20; ++i)
    notes.push_back(a.store.createNote("Note " + std::to_string(i) + "\n\n#work text", at(i)));
  const Note& pictures = notes[0];
  AttachmentStore attachments(a.paths, a.db);
  attachments.addData(pngLike('a', 3000), "one.png", pictures.id);
  attachments.addData(pngLike('b', 5000), "two.png", pictures.id);
  a.store.commitText(pictures.id, "Pictures\n\n![](one.png)\n![](two.png)",
                     *a.store.revision(pictures.id), at(100), false);
  for (int i = 1; i < 5; ++i)
    a.store.commitText(notes[i].id, "Edited " + std::to_string(i) + "\n\n#work",
                       *a.store.revision(notes[i].id), at(200 + i), false);
  a.store.deletePermanently({notes[5].id});
  auto access = NotePrivacy(a.store).setPassword(kPassword);
  const std::string lockedId = notes[6].id;
  const std::string lockedText = a.store.note(lockedId)->text;
  access->lockNote(lockedId);
  a.store.setTagIcon("work", "star.fill");
  a.store.setTagPinned("work", true);
  Settings settings(a.db);
  settings.set(SettingKeys::noteSort, NoteSort::titleAscending);
  settings.set(SettingKeys::hideMarkdown, false);
  ImportedNoteDraft draft;
  draft.text = "# Plan\n\nImported from a Markdown file.";
  draft.createdAt = at(300);
  draft.modifiedAt = at(300);
  const Note imported = ImportRecords::importNote(
      a.store, draft,
      ExternalRefWrite{"bear", "plan-md", at(300), "hash-1", "text-hash-1", SourceMetadata{}});

  run(specA);
  // B takes the account's envelope in before its first run, as a library does whose recovered
  // edit waits for the notes key; the key bundle its run then pulls agrees with it.
  EXPECT_EQ(inChild(specB, {"adopt", kPassword}), (nlohmann::json{{"adopted", true}}));
  run(specB);
  run(specA);

  expectConverged(a, b);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), 20);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note WHERE isLocked=1"), 1);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM external_ref WHERE noteId IS NOT NULL"), 1);
  EXPECT_EQ(b.rows("SELECT iconName, isPinned FROM tag WHERE pathKey='work'"),
            (std::vector<std::string>{"star.fill|1"}));

  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  // The locked note opens in B with the same password.
  {
    auto opened = NotePrivacy(b.store).unlock(kPassword);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->note(lockedId)->text, lockedText);
  }

  // A new password on A; B follows it once its owner typed it.
  NotePrivacy(a.store).changePassword(kPassword, kNewPassword);
  run(specA);
  const nlohmann::json followed = inChild(specB, {"runUnlocked", kPassword, kNewPassword});
  EXPECT_FALSE(followed.contains("error")) << followed.dump();
  {
    auto opened = NotePrivacy(b.store).unlock(kNewPassword);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->note(lockedId)->text, lockedText);
  }
  EXPECT_ANY_THROW(NotePrivacy(b.store).unlock(kPassword));
  expectConverged(a, b);

  const Content left = contentOf(a);
  const Content right = contentOf(b);
  ASSERT_EQ(left.attachments.size(), 2u);
  EXPECT_EQ(left.attachments, right.attachments);
}

}  // namespace
}  // namespace kivo::test
