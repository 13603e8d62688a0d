#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "captureinbox/capture_inbox.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "test_support/attachment_test_support.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::listNames;
using test::readAll;

constexpr const char* kItem = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
constexpr const char* kItem2 = "0190a1b2-c3d4-7e5f-8a9b-000000000002";
constexpr const char* kTarget = "0190a1b2-c3d4-7e5f-8a9b-00000000aaaa";

// Sets a file's modification time (not following a link).
void setModified(const fs::path& path, Timestamp time) {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(seconds.count()),
       static_cast<long>(std::chrono::nanoseconds(since - seconds).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void failRemoval(const char* step, const std::string&) {
  if (std::string_view(step) == "removeItem") throw std::runtime_error("folder busy");
}

class CaptureDrainTest : public test::StoreTest {
 protected:
  CaptureDrainTest() : attachments_(paths_, db_) {}
  ~CaptureDrainTest() override { CaptureInbox::setStepHook(nullptr); }

  const Timestamp now_ = at(100'000);

  fs::path item(const std::string& id) { return inbox_.directory / (id + ".capture"); }

  // An item written as a capture surface writes it; files are (name, content) pairs.
  void enqueue(const std::string& id, CaptureRequest::Mode mode, std::optional<std::string> target,
               const std::string& text,
               const std::vector<std::pair<std::string, std::string>>& files = {}) {
    std::vector<std::string> names;
    std::vector<fs::path> paths;
    for (const auto& [name, content] : files) {
      names.push_back(name);
      paths.push_back(temp_.path() / "src" / id / name);
      test::writeFile(paths.back(), content);
    }
    inbox_.enqueue(CaptureRequest{1, id, mode, std::move(target), text, names}, paths);
  }
  void save(const std::string& id, const std::string& text,
            const std::vector<std::pair<std::string, std::string>>& files = {}) {
    enqueue(id, CaptureRequest::Mode::save, std::nullopt, text, files);
  }
  void append(const std::string& id, const std::string& target, const std::string& text,
              const std::vector<std::pair<std::string, std::string>>& files = {}) {
    enqueue(id, CaptureRequest::Mode::append, target, text, files);
  }

  std::vector<std::string> drain(Timestamp now, const std::set<std::string>& busy = {}) {
    return inbox_.drain(store_, attachments_, now, busy);
  }
  std::vector<std::string> drain() { return drain(now_); }

  std::int64_t receipts() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM capture_receipt"); }
  std::int64_t notes() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note"); }
  fs::path attachment(const std::string& noteId, const std::string& name) {
    return paths_.attachmentsURL() / noteId / name;
  }
  std::vector<std::string> attachmentNames(const std::string& noteId) {
    return listNames(paths_.attachmentsURL() / noteId);
  }

  AttachmentStore attachments_;
  CaptureInbox inbox_{temp_.path() / "group" / "CaptureInbox"};
};

TEST_F(CaptureDrainTest, ASaveBecomesOneNoteWithItsFileExactlyOnce) {
  save(kItem, "hello", {{"photo.png", "PNG"}});

  EXPECT_EQ(drain(), std::vector<std::string>{kItem});
  EXPECT_EQ(text(kItem), "hello\n\n" + AttachmentMarkdown::link("photo.png"));
  EXPECT_EQ(store_.captureSource(kItem), CaptureSource::share);
  EXPECT_EQ(readAll(attachment(kItem, "photo.png")), "PNG");
  EXPECT_EQ(receipts(), 1);
  EXPECT_EQ(scalar<std::string>("SELECT noteId FROM capture_receipt WHERE itemId = ?", kItem),
            kItem);
  EXPECT_FALSE(fs::exists(item(kItem)));
  EXPECT_TRUE(posted());

  const auto revisionBefore = revision(kItem);
  EXPECT_EQ(drain(now_ + std::chrono::hours(1)), std::vector<std::string>{});
  EXPECT_EQ(revision(kItem), revisionBefore);
  EXPECT_EQ(receipts(), 1);
  EXPECT_EQ(notes(), 1);
}

TEST_F(CaptureDrainTest, SavesOfEveryShape) {
  // Empty text and no files: an empty note.
  save(kItem, "");
  // A target on a save is ignored; CRLF becomes LF; names are kept apart by key.
  enqueue(kItem2, CaptureRequest::Mode::save, kTarget, "a\r\nb", {{"a.png", "1"}, {"A.png", "2"}});
  EXPECT_EQ(drain(), (std::vector<std::string>{kItem, kItem2}));

  EXPECT_EQ(text(kItem), "");
  EXPECT_EQ(text(kItem2), "a\nb\n\n" + AttachmentMarkdown::link("a.png") + "\n\n" +
                              AttachmentMarkdown::link("A 2.png"));
  EXPECT_EQ(attachmentNames(kItem2), (std::vector<std::string>{"A 2.png", "a.png"}));
  EXPECT_EQ(readAll(attachment(kItem2, "A 2.png")), "2");
  EXPECT_EQ(text(kTarget), "<none>");
}

TEST_F(CaptureDrainTest, ASaveOntoAnExistingNoteKeepsItsTextAndAddsWhatItLacks) {
  insert(kItem, "mine");
  test::writeFile(attachment(kItem, "a.png"), "old");
  save(kItem, "theirs", {{"a.png", "new"}, {"b.png", "B"}});

  EXPECT_EQ(drain(), std::vector<std::string>{kItem});
  EXPECT_EQ(text(kItem), "mine");
  EXPECT_EQ(readAll(attachment(kItem, "a.png")), "old");
  EXPECT_EQ(readAll(attachment(kItem, "b.png")), "B");
  EXPECT_EQ(receipts(), 1);
}

TEST_F(CaptureDrainTest, AppendedTextAndCaptureBody) {
  struct Case {
    std::string existing, body, expected;
  };
  const Case cases[] = {
      {"a", "b", "a\n\nb"},         {"a\n", "b", "a\n\nb"}, {"a\n\n", "b", "a\n\nb"},
      {"a\n\n\n", "b", "a\n\n\nb"}, {"", "b", "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CaptureInbox::appendedText(c.existing, c.body), c.expected) << c.existing;
  EXPECT_EQ(CaptureInbox::captureBody("", {}), "");
  EXPECT_EQ(CaptureInbox::captureBody("", {"L1", "L2"}), "L1\n\nL2");
  EXPECT_EQ(CaptureInbox::captureBody("t", {"L1"}), "t\n\nL1");
}

TEST_F(CaptureDrainTest, AnAppendGoesToANoteThatTakesItAndElseBecomesANewNote) {
  struct Case {
    const char* state;
    const char* setup;  // SQL on the target, or nothing
    bool create;
    bool appended;
  };
  const Case cases[] = {
      {"plain", nullptr, true, true},
      {"archived", "UPDATE note SET location = 'archive' WHERE id = ?", true, true},
      {"trashed", "UPDATE note SET location = 'trash' WHERE id = ?", true, false},
      {"locked", "UPDATE note SET isLocked = 1 WHERE id = ?", true, false},
      {"read-only", "UPDATE note SET isReadOnly = 1 WHERE id = ?", true, false},
      {"deleted", "UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = ?", true,
       false},
      {"missing", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    exec("DELETE FROM note");
    exec("DELETE FROM capture_receipt");
    if (c.create) insert(kTarget, "start");
    if (c.setup) exec(c.setup, kTarget);
    append(kItem, kTarget, "more");

    const std::string receiver = c.appended ? kTarget : kItem;
    EXPECT_EQ(drain(), std::vector<std::string>{receiver});
    if (c.appended) {
      EXPECT_EQ(text(kTarget), "start\n\nmore");
      EXPECT_EQ(revision(kTarget), 2);
      EXPECT_EQ(text(kItem), "<none>");
    } else {
      EXPECT_EQ(text(kItem), "more");
      EXPECT_EQ(store_.captureSource(kItem), CaptureSource::share);
      if (c.create) {
        EXPECT_EQ(revision(kTarget), 1);
      }
    }
    EXPECT_EQ(scalar<std::string>("SELECT noteId FROM capture_receipt WHERE itemId = ?", kItem),
              receiver);
    EXPECT_FALSE(fs::exists(item(kItem)));
  }
}

TEST_F(CaptureDrainTest, AnAppendedFileGetsANameFreeOfTheNotesFiles) {
  insert(kTarget, "start\n");
  test::writeFile(attachment(kTarget, "A.PNG"), "old");
  append(kItem, kTarget, "", {{"a.png", "new"}});

  EXPECT_EQ(drain(), std::vector<std::string>{kTarget});
  EXPECT_EQ(text(kTarget), "start\n\n" + AttachmentMarkdown::link("a 2.png"));
  EXPECT_EQ(readAll(attachment(kTarget, "a 2.png")), "new");
  EXPECT_EQ(readAll(attachment(kTarget, "A.PNG")), "old");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM staging_batch"), 0);
}

TEST_F(CaptureDrainTest, AnEmptyAppendChangesNoTextButIsReceipted) {
  insert(kTarget, "start");
  append(kItem, kTarget, "");
  EXPECT_EQ(drain(), std::vector<std::string>{kTarget});
  EXPECT_EQ(text(kTarget), "start");
  EXPECT_EQ(revision(kTarget), 1);
  EXPECT_EQ(receipts(), 1);
}

TEST_F(CaptureDrainTest, AnAppendToABusyNoteWaitsWhileASaveNeverDoes) {
  insert(kTarget, "start");
  append(kItem, kTarget, "more");
  enqueue(kItem2, CaptureRequest::Mode::save, kTarget, "saved");

  EXPECT_EQ(drain(now_, {kTarget}), std::vector<std::string>{kItem2});
  EXPECT_EQ(text(kTarget), "start");
  EXPECT_TRUE(fs::exists(item(kItem)));
  EXPECT_EQ(receipts(), 1);

  EXPECT_EQ(drain(), std::vector<std::string>{kTarget});
  EXPECT_EQ(text(kTarget), "start\n\nmore");
}

TEST_F(CaptureDrainTest, AnAppendWhoseFolderStaysIsAppliedOnceEvenAfterItsReceiptExpires) {
  insert(kTarget, "start");
  append(kItem, kTarget, "more");
  CaptureInbox::setStepHook(failRemoval);

  for (Timestamp when : {now_, now_ + std::chrono::hours(1), now_ + std::chrono::days(31),
                         now_ + std::chrono::days(62)}) {
    EXPECT_EQ(drain(when), std::vector<std::string>{kTarget});
    EXPECT_TRUE(fs::exists(item(kItem)));
    EXPECT_EQ(text(kTarget), "start\n\nmore");
    EXPECT_EQ(receipts(), 1);
  }
  CaptureInbox::setStepHook(nullptr);
  EXPECT_EQ(drain(now_ + std::chrono::days(63)), std::vector<std::string>{kTarget});
  EXPECT_FALSE(fs::exists(item(kItem)));
  EXPECT_EQ(text(kTarget), "start\n\nmore");
  // Once the folder is gone the old receipt goes too.
  drain(now_ + std::chrono::days(64));
  EXPECT_EQ(receipts(), 0);
}

TEST_F(CaptureDrainTest, ASaveWhoseFolderStaysIsNotAppliedTwice) {
  save(kItem, "hello", {{"a.png", "A"}});
  CaptureInbox::setStepHook(failRemoval);
  EXPECT_EQ(drain(), std::vector<std::string>{kItem});
  CaptureInbox::setStepHook(nullptr);
  // Even when the receipt expired, the note of that id is left as it is.
  exec("DELETE FROM capture_receipt");
  const auto revisionBefore = revision(kItem);
  EXPECT_EQ(drain(), std::vector<std::string>{kItem});
  EXPECT_EQ(revision(kItem), revisionBefore);
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(attachmentNames(kItem), std::vector<std::string>{"a.png"});
  EXPECT_FALSE(fs::exists(item(kItem)));
}

// Drains the inbox at args[1] into the library at args[0] at the time args[2] (milliseconds)
// and dies right after the first save commits, before its files are installed.
KIVO_CHILD_ROUTINE(drainAndDieAfterCommit) {
  AppPaths paths{args.at(0)};
  CaptureInbox inbox{args.at(1)};
  NoteStore store(AppDatabase(paths.databaseURL()), nullptr, paths);
  AttachmentStore files(paths, store.db());
  const Timestamp now{std::chrono::milliseconds(std::stoll(args.at(2)))};
  inbox.drain(store, files, now, {}, [](const std::string&) { ::raise(SIGKILL); });
  return 3;
}

TEST_F(CaptureDrainTest, ADrainKilledAfterTheSavesCommitIsFinishedByTheNext) {
  save(kItem, "hello", {{"photo.png", "PNG"}});
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      now_.time_since_epoch()).count();
  auto child = test::ChildProcess::start(
      "drainAndDieAfterCommit",
      {paths_.root.string(), inbox_.directory.string(), std::to_string(nowMs)});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(receipts(), 1);
  EXPECT_FALSE(fs::exists(attachment(kItem, "photo.png")));
  EXPECT_TRUE(fs::exists(item(kItem)));

  EXPECT_EQ(drain(), std::vector<std::string>{kItem});
  EXPECT_EQ(readAll(attachment(kItem, "photo.png")), "PNG");
  EXPECT_EQ(text(kItem), "hello\n\n" + AttachmentMarkdown::link("photo.png"));
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(receipts(), 1);
  EXPECT_FALSE(fs::exists(item(kItem)));
}

TEST_F(CaptureDrainTest, AnAppendAbortedAfterItsCommitIsNeverAppliedTwice) {
  insert(kTarget, "start");
  append(kItem, kTarget, "more", {{"a.png", "A"}});
  append(kItem2, kTarget, "later");
  EXPECT_THROW(inbox_.drain(store_, attachments_, now_, {},
                            [](const std::string&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(text(kTarget), "start\n\nmore\n\n" + AttachmentMarkdown::link("a.png"));
  EXPECT_TRUE(fs::exists(item(kItem)));
  EXPECT_TRUE(fs::exists(item(kItem2)));  // the drain stopped there

  // The launch's staging recovery installs the committed batch.
  attachments_.files.recoverStaging();
  EXPECT_EQ(readAll(attachment(kTarget, "a.png")), "A");
  EXPECT_EQ(drain(), (std::vector<std::string>{kTarget, kTarget}));
  EXPECT_EQ(text(kTarget), "start\n\nmore\n\n" + AttachmentMarkdown::link("a.png") + "\n\nlater");
  EXPECT_EQ(attachmentNames(kTarget), std::vector<std::string>{"a.png"});
}

TEST_F(CaptureDrainTest, OtherFailuresKeepTheItemForTheNextDrain) {
  insert(kTarget, "start");
  append(kItem, kTarget, "more", {{"a.png", "A"}});
  // A batch of the note is pending: the append cannot stage now.
  exec(
      "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) "
      "VALUES ('b', ?, 0, '[]', '2025-01-01 00:00:00.000')",
      kTarget);
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(item(kItem)));
  EXPECT_EQ(receipts(), 0);
  EXPECT_EQ(text(kTarget), "start");

  exec("DELETE FROM staging_batch");
  // A lock or unlock of the note is pending.
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES (?, 1, '[]')",
       kTarget);
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(item(kItem)));
  EXPECT_EQ(receipts(), 0);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / kTarget / "a.png"));

  exec("DELETE FROM privacy_transition");
  EXPECT_EQ(drain(), std::vector<std::string>{kTarget});
}

TEST_F(CaptureDrainTest, RefusedItemsAreSetAsideAndMakeNoNote) {
  // An item whose id differs from its folder name.
  test::writeFile(item(kItem) / "request.json",
                  CaptureRequest{1, kItem2, CaptureRequest::Mode::save, {}, "x", {}}.json());
  // An item whose listed file is a symbolic link.
  test::writeFile(temp_.path() / "secret", "secret");
  test::writeFile(item(kItem2) / "request.json",
                  CaptureRequest{1, kItem2, CaptureRequest::Mode::save, {}, "x", {"a"}}.json());
  fs::create_symlink(temp_.path() / "secret", item(kItem2) / "a");
  // A valid item after them is still applied.
  save(kTarget, "fine");

  EXPECT_EQ(drain(), std::vector<std::string>{kTarget});
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(listNames(inbox_.directory / "rejected"),
            (std::vector<std::string>{std::string(kItem) + ".capture",
                                      std::string(kItem2) + ".capture"}));
  EXPECT_EQ(listNames(inbox_.directory), std::vector<std::string>{"rejected"});
  EXPECT_EQ(readAll(temp_.path() / "secret"), "secret");

  // A second refusal of the same name is kept beside the first.
  test::writeFile(item(kItem) / "request.json", "{");
  drain();
  EXPECT_EQ(listNames(inbox_.directory / "rejected").size(), 3u);
}

TEST_F(CaptureDrainTest, TheRejectedFolderKeepsTheNewestTwentyOfTheLastWeek) {
  const fs::path rejected = inbox_.directory / "rejected";
  for (int i = 0; i < 25; ++i) {
    const fs::path entry = rejected / ("r" + std::to_string(100 + i));
    fs::create_directories(entry);
    setModified(entry, now_ - std::chrono::minutes(25 - i));
  }
  fs::create_directories(rejected / "ahead");
  setModified(rejected / "ahead", now_ + std::chrono::days(2));
  fs::create_directories(rejected / "old");
  setModified(rejected / "old", now_ - std::chrono::days(8));

  drain();
  const auto kept = listNames(rejected);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "r105");
  EXPECT_EQ(kept.back(), "r124");
}

TEST_F(CaptureDrainTest, NothingIsRemovedThroughALinkInTheInboxsPlace) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere / "old");
  setModified(elsewhere / "old", now_ - std::chrono::days(30));
  fs::create_directories(inbox_.directory);
  fs::create_directory_symlink(elsewhere, inbox_.directory / "rejected");
  drain();
  EXPECT_TRUE(fs::exists(elsewhere / "old"));

  fs::create_directories(elsewhere / (std::string(kItem) + ".tmp"));
  setModified(elsewhere / (std::string(kItem) + ".tmp"), now_ - std::chrono::days(1));
  fs::remove_all(inbox_.directory);
  fs::create_directory_symlink(elsewhere, inbox_.directory);
  EXPECT_EQ(test::fileErrorCode([&] { drain(); }), ELOOP);
  EXPECT_TRUE(fs::exists(elsewhere / (std::string(kItem) + ".tmp")));
}

TEST_F(CaptureDrainTest, StaleStagingFoldersGoAfterAnHour) {
  const fs::path fresh = inbox_.directory / (std::string(kItem) + ".tmp");
  const fs::path stale = inbox_.directory / (std::string(kItem2) + ".tmp");
  fs::create_directories(fresh / "part");
  fs::create_directories(stale / "part");
  setModified(fresh, now_ - std::chrono::minutes(59));
  setModified(stale, now_ - std::chrono::minutes(61));

  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(CaptureDrainTest, ReceiptsAreKeptThirtyDaysEvenWithoutAnInbox) {
  exec("INSERT INTO capture_receipt (itemId, noteId, processedAt) VALUES (?, NULL, ?)", kItem,
       now_ - std::chrono::days(29));
  exec("INSERT INTO capture_receipt (itemId, noteId, processedAt) VALUES (?, NULL, ?)", kItem2,
       now_ - std::chrono::days(31));
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_EQ(test::textColumn(db_, "SELECT itemId FROM capture_receipt"),
            std::vector<std::string>{kItem});
}

}  // namespace
}  // namespace kivo
