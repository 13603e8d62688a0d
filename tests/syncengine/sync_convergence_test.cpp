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
#include "store/attachment_sweep.h"
#include "store/import_records.h"
#include "store/note_sort.h"
#include "store/setting_key.h"
#include "store/settings.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_credentials.h"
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

  // A picture whose link went on A, swept once its grace period is over, goes from B too: kept
  // there as deleted until B's own sweep, as a deletion made on B would be.
  a.store.commitText(pictures.id, "Pictures\n\n![](one.png)", *a.store.revision(pictures.id),
                     at(400), false);
  const Timestamp later = std::chrono::system_clock::now() +
                          AttachmentSweep::unreferencedAttachmentGrace + std::chrono::seconds(1);
  EXPECT_EQ(AttachmentSweep::sweepNoteAttachments(a.store, pictures.id, {}, later),
            (std::vector<std::string>{"two.png"}));
  run(specA);
  run(specB);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM attachment WHERE filename='two.png' AND "
                    "deletedAt IS NOT NULL"),
            1);
  EXPECT_EQ(AttachmentSweep::sweepNoteAttachments(b.store, pictures.id, {}, later),
            (std::vector<std::string>{"two.png"}));
  ASSERT_EQ(contentOf(a).attachments.size(), 1u);
  EXPECT_EQ(contentOf(b).attachments, contentOf(a).attachments);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_inbox"), 0);
}

// A run of A with work in every direction: notes and an attachment to push, notes of B to pull.
struct CrashScene {
  CrashScene(SyncTestService& service, const std::filesystem::path& folder)
      : account(service),
        specA(account.join(folder / "A")),
        specB(account.join(folder / "B")),
        a(service, specA),
        b(service, specB) {
    for (int i = 0; i < 3; ++i) b.store.createNote("From B " + std::to_string(i), at(i));
    b.engine->run();
    for (int i = 0; i < 4; ++i) a.store.createNote("From A " + std::to_string(i), at(10 + i));
    const Note pictures = a.store.createNote("Pictures of A\n\n![](one.png)", at(20));
    AttachmentStore(a.paths, a.db).addData(pngLike('a', 4000), "one.png", pictures.id);
  }
  SyncTestService::Device deviceA() const {
    return {specA.accountId, specA.deviceId,
            Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(specA.signingSeed))),
            SyncCredentials::fromJSON(nlohmann::json::parse(specA.credentials))};
  }
  EngineAccount account;
  DeviceSpec specA;
  DeviceSpec specB;
  EngineLibrary a;
  EngineLibrary b;
};

class SyncCrashTest : public SyncConvergenceTest {
 protected:
  // For every request n of A's run: the service holds it, A's process is killed, and the
  // request is then dropped or handled as if the answer had gone out. A fresh run of A and one
  // of B then agree on everything, and nothing A wrote is lost or doubled.
  void killAtEveryRequest(const char* action) {
    std::int64_t requests = 0;
    {
      CrashScene reference(service_, temp_.path() / "reference");
      const std::int64_t before = service_.lastRequest();
      run(reference.specA);
      requests =
          static_cast<std::int64_t>(service_.requestsSince(before, reference.deviceA()).size());
    }
    ASSERT_GE(requests, 6) << "pull, ack, blob upload, push, pull, ack at least";
    for (std::int64_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE("killed at request " + std::to_string(n));
      CrashScene scene(service_, temp_.path() / ("scene-" + std::to_string(n)));
      const std::string hold = service_.control(
          "POST", "/test/hold",
          {{"path", "/v1/*"}, {"nth", n}, {"deviceId", scene.specA.deviceId}})["holdId"];
      std::vector<std::string> args = scene.specA.args();
      args.push_back("run");
      {
        ChildProcess child = ChildProcess::start("engineChild", args);
        ASSERT_TRUE(service_
                        .control("POST", "/test/hold/wait",
                                 {{"holdId", hold}, {"timeoutMs", 120'000}})["held"]
                        .get<bool>());
        child.kill();
        child.wait();
      }
      service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", action}});

      run(scene.specA);
      scene.b.engine->run();

      const Content left = contentOf(scene.a);
      const Content right = contentOf(scene.b);
      EXPECT_EQ(left.notes, right.notes);
      EXPECT_EQ(left.attachments, right.attachments);
      ASSERT_EQ(right.attachments.size(), 1u);
      EXPECT_EQ(right.attachments[0].substr(right.attachments[0].rfind('|') + 1),
                SyncWire::contentHash(pngLike('a', 4000)));
      // Three notes of B, five of A: no edit lost, no conflict copy made.
      EXPECT_EQ(scene.b.count("SELECT COUNT(*) FROM note"), 8);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(scalar<std::int64_t>(scene.b.db, "SELECT COUNT(*) FROM note WHERE text=?",
                                       "From A " + std::to_string(i)),
                  1);
      EXPECT_EQ(scene.a.count("SELECT COUNT(*) FROM sync_conflict"), 0);
      EXPECT_EQ(scene.b.count("SELECT COUNT(*) FROM sync_conflict"), 0);
      EXPECT_EQ(scene.a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
      if (HasFailure()) return;
    }
  }
};

TEST_F(SyncCrashTest, KilledWhileARequestIsOnItsWayLosesNothing) { killAtEveryRequest("drop"); }

TEST_F(SyncCrashTest, KilledBeforeReadingTheServicesAnswerLosesNothing) {
  killAtEveryRequest("finish");
}

}  // namespace
}  // namespace kivo::test
