/*
 * Runs the recognition queue against a real library and checks what ends up in the rows. Jobs
 * arrive as insertions through enqueue or from the backlog of due rows, and extraction happens on
 * another thread, so tests wait for the queue to become idle before they look. Most tests use a
 * counting extractor that records the files it was given; two use the real one. Where the order
 * matters, a gate holds one extraction open while the test enqueues, pauses or stops.
 */
#include "ocr/ocr_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "ocr/ocr_library.h"
#include "readside/library_queries.h"

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

class OCRQueueTest : public OCRLibraryTest {
 protected:
  // The queue shares ownership of the extractor, so a test can pass its own pointer and still read
  // the recorded calls afterwards.
  std::unique_ptr<OCRQueue> queueWith(std::shared_ptr<TextExtracting> extractor,
                                      int batchSize = 20) {
    return std::make_unique<OCRQueue>(store, files, std::move(extractor), 0ms, batchSize);
  }
  // Goes through the same query as a library search and returns note ids in result order.
  std::vector<std::string> searchIds(const std::string& query) {
    const auto result = db.read([&](Connection& c) {
      return LibraryQueries::search(query, SidebarScope::notes(), NoteSort::modifiedDescending,
                                    std::nullopt, clock.now(), SearchCalendar{"UTC"}, "en_US",
                                    std::nullopt, 0, c);
    });
    std::vector<std::string> ids;
    for (const auto& item : result.items) ids.push_back(item.id);
    return ids;
  }
  std::shared_ptr<CountingExtractor> counting = std::make_shared<CountingExtractor>();
};

TEST_F(OCRQueueTest, ReceiptImageBecomesSearchable) {
  addNote("R", {"receipt.png"});
  // A second note without attachments shows that the search finds the right note and not simply
  // every one.
  addNote("Other", {});
  putFile("R", "receipt.png", readBytes(QuittungFixture::shared().png));
  auto queue = queueWith(std::make_shared<AttachmentTextExtractor>());
  queue->enqueue({{"R", "receipt.png"}});
  // Without this wait the checks below would race with the extraction thread.
  queue->waitUntilIdle();

  EXPECT_EQ(row("R", "receipt.png", "ocrState, ocrVersion"), "done|1");
  const std::string searchText = *db.read([](Connection& c) {
    return c.selectOne<std::string>("SELECT ocrText FROM note_search_content WHERE noteId = 'R'");
  });
  EXPECT_NE(searchText.find("quittung"), std::string::npos) << searchText;
  EXPECT_EQ(searchIds("quittung"), std::vector<std::string>{"R"});
  EXPECT_EQ(queue->processedCount(), 1);
}

TEST_F(OCRQueueTest, IdenticalContentIsRecognisedOnceAndOtherFilesAreNeverHashed) {
  const std::string bytes = readBytes(QuittungFixture::shared().png);
  addNote("A", {"scan.png"});
  addNote("B", {"copy.png", "notes.txt"});
  putFile("A", "scan.png", bytes);
  putFile("B", "copy.png", bytes);
  putFile("B", "notes.txt", "plain words");
  auto queue = queueWith(counting);
  queue->enqueue({{"A", "scan.png"}});
  // The first scan has to be stored before its copy is queued, because reuse looks for a finished
  // row with the same digest.
  queue->waitUntilIdle();
  queue->enqueue({{"B", "copy.png"}, {"B", "notes.txt"}});
  queue->waitUntilIdle();

  const std::string digest = sha256Hex(bytes);
  EXPECT_EQ(row("A", "scan.png", "ocrState, ocrText, sha256"), "done|text of scan.png|" + digest);
  // The copy carries the text made for scan.png. An extraction of its own would have given "text
  // of copy.png".
  EXPECT_EQ(row("B", "copy.png", "ocrState, ocrText, sha256"), "done|text of scan.png|" + digest);
  EXPECT_EQ(row("B", "notes.txt", "ocrState, sha256"), "none|NULL");
  EXPECT_EQ(counting->calls.load(), 2);  // the scan and the text file; not the copy
  EXPECT_EQ(counting->seenNames(), (std::vector<std::string>{"scan.png", "notes.txt"}));
  // The second recorded call is notes.txt. It arrives without a digest, so the queue did not hash
  // a file of an unsupported kind.
  EXPECT_EQ(counting->digests[1], std::nullopt);
  // Jobs answered from existing text count as processed too: three jobs, but two extractions.
  EXPECT_EQ(queue->processedCount(), 3);
}

TEST_F(OCRQueueTest, FileRewrittenDuringItsExtractionWritesNothing) {
  addNote("N", {"a.png"});
  putFile("N", "a.png", "first bytes");
  // Sets the present apart from the row's creation time, so that a stray write would change the
  // compared columns.
  clock.advance(3s);
  // The new content has 12 bytes instead of 11, so the change shows in the size and does not hang
  // on how finely the file system keeps dates.
  counting->during = [&](const std::filesystem::path& file) { writeBytes(file, "other bytes!"); };
  const std::string before = row("N", "a.png", "ocrState, ocrAt, updatedAt");
  auto queue = queueWith(counting);
  queue->enqueue({{"N", "a.png"}});
  queue->waitUntilIdle();
  // One call means that the job is dropped, not repeated at once with the new bytes.
  EXPECT_EQ(counting->calls.load(), 1);
  EXPECT_EQ(row("N", "a.png", "ocrState, ocrAt, updatedAt"), before);
  EXPECT_EQ(before.substr(0, 8), "pending|");
}

// Three ways to need no extraction: gone.png never had a file, kept.png has text but loses its
// file, and dropped.png has a file but a deleted row.
TEST_F(OCRQueueTest, GoneFilesAndIneligibleRowsAreHandledWithoutExtraction) {
  addNote("N", {"gone.png", "kept.png", "dropped.png"});
  putFile("N", "kept.png", "bytes");
  putFile("N", "dropped.png", "bytes");
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 'old', ocrVersion = 1 WHERE filename = "
      "'kept.png'");
  sql("UPDATE attachment SET deletedAt = ? WHERE filename = 'dropped.png'", clock.now());
  std::filesystem::remove(filePath("N", "kept.png"));
  clock.advance(1s);
  auto queue = queueWith(counting);
  queue->enqueue({{"N", "gone.png"}, {"N", "kept.png"}, {"N", "dropped.png"}});
  queue->waitUntilIdle();
  EXPECT_EQ(row("N", "gone.png", "ocrState, ocrVersion"), "missing|NULL");
  // Text of a file that went missing stays; only its times move.
  EXPECT_EQ(row("N", "kept.png", "ocrState, ocrText, ocrAt = updatedAt"), "done|old|1");
  // The deleted row stays as it was although its file is there, yet it still counts among the
  // three processed jobs.
  EXPECT_EQ(row("N", "dropped.png", "ocrState, ocrAt"), "pending|NULL");
  EXPECT_EQ(counting->calls.load(), 0);
  EXPECT_EQ(queue->processedCount(), 3);
}

TEST_F(OCRQueueTest, InsertionDuringABacklogRunGoesBeforeTheNextBacklogJob) {
  addNote("B", {"b1.png", "b2.png"});
  addNote("I", {"i.png"});
  // Each file holds its own name, so the digests differ. Equal bytes would let b2 take over the
  // text of b1 and never reach the extractor.
  for (const char* name : {"b1.png", "b2.png"}) putFile("B", name, name);
  putFile("I", "i.png", "inserted");
  // Not due for the backlog: it comes only as an insertion.
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 't', ocrVersion = 1 WHERE noteId = 'I'");
  // Declared before the queue and therefore destroyed after it, since the hook uses the gate from
  // the extraction thread.
  Gate gate;
  counting->during = [&](const std::filesystem::path& file) {
    if (file.filename() == "b1.png") gate.waitUntilOpen();
  };
  auto queue = queueWith(counting);
  queue->startBacklog();
  // Only now is it certain that b1 is being extracted. Enqueued earlier, the insertion could run
  // ahead of b1 and the order would prove nothing.
  gate.waitForArrival(1);
  queue->enqueue({{"I", "i.png"}});
  gate.open();
  queue->waitUntilIdle();
  // Both backlog rows were due when the run began, and still the insertion goes between them.
  EXPECT_EQ(counting->seenNames(), (std::vector<std::string>{"b1.png", "i.png", "b2.png"}));
  EXPECT_FALSE(queue->isBacklogActive());  // the run ended by itself
}

TEST_F(OCRQueueTest, PauseAndStopDoNotWaitForTheRecognitionInFlight) {
  addNote("B", {"b1.png", "b2.png", "b3.png"});
  addNote("I", {"i.png"});
  for (const char* name : {"b1.png", "b2.png", "b3.png"}) putFile("B", name, name);
  putFile("I", "i.png", "inserted");
  Gate gate;
  counting->during = [&](const std::filesystem::path& file) {
    if (file.filename() == "b1.png") gate.waitUntilOpen();
  };
  // With a batch size of 1, the later backlog rows are not fetched together with b1.
  auto queue = queueWith(counting, 1);
  queue->startBacklog();
  gate.waitForArrival(1);
  // Both return while b1 is held: the backlog stops, the insertion still runs.
  queue->pauseBacklog();
  queue->enqueue({{"I", "i.png"}});
  // The backlog counts as inactive from the pause on, although b1 is still held at the gate.
  EXPECT_FALSE(queue->isBacklogActive());
  gate.open();
  queue->waitUntilIdle();
  // After the pause b2 and b3 are not started, while the insertion is.
  EXPECT_EQ(counting->seenNames(), (std::vector<std::string>{"b1.png", "i.png"}));
  EXPECT_EQ(row("B", "b1.png", "ocrState"), "done");  // the job in flight was stored

  // The hook is replaced while the queue is idle, because the extraction thread reads it without a
  // lock.
  counting->during = [&](const std::filesystem::path& file) {
    if (file.filename() == "b2.png") gate.waitUntilOpen();
  };
  queue->startBacklog();  // a new run: b1 is done, b2 comes next
  // The gate counts arrivals over its lifetime: b1 was the first, so b2 is number 2. It closed
  // again after letting b1 through, so b2 is held as well.
  gate.waitForArrival(2);
  queue->enqueue({{"I", "i.png"}});
  // The gate opens only after this returns, so a stop that waited for b2 would hang the test here.
  queue->stop();
  gate.open();
  queue->waitUntilIdle();
  // The job in flight completes and is stored; the waiting insertion is dropped.
  EXPECT_EQ(counting->seenNames(), (std::vector<std::string>{"b1.png", "i.png", "b2.png"}));
  EXPECT_EQ(row("B", "b2.png", "ocrState"), "done");
  EXPECT_EQ(row("B", "b3.png", "ocrState"), "pending");
}

TEST_F(OCRQueueTest, AttachmentsFromOutsideEndFailedOrSkippedAndTouchNothingElse) {
  const std::string png = readBytes(QuittungFixture::shared().png);
  std::mt19937 random(11);
  std::string noise(2048, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  addNote("Kept", {"done.png"});
  // There is no WHERE clause, so this has to run before note O adds its rows, or they would be
  // marked done as well.
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 'kept text', ocrVersion = 1, ocrAt = ?",
      clock.now());
  const std::string kept = row("Kept", "done.png", "ocrState, ocrText, ocrAt, updatedAt");
  addNote("O", {"cut.png", "noise.pdf", "huge.png"});
  putFile("O", "cut.png", png.substr(0, png.size() / 2));
  putFile("O", "noise.pdf", noise);
  putFile("O", "huge.png", pngClaiming(60'000, 60'000));
  auto queue = queueWith(std::make_shared<AttachmentTextExtractor>());
  // Returns when the run is over, so the rows can be read without a further wait.
  queue->runBacklog();
  EXPECT_EQ(row("O", "cut.png", "ocrState, ocrText"), "failed|NULL");
  EXPECT_EQ(row("O", "noise.pdf", "ocrState, ocrText"), "failed|NULL");
  EXPECT_EQ(row("O", "huge.png", "ocrState, ocrText"), "skipped|NULL");
  EXPECT_EQ(row("Kept", "done.png", "ocrState, ocrText, ocrAt, updatedAt"), kept);
  // Three jobs for the three rows of note O; the finished row was not picked up at all.
  EXPECT_EQ(queue->processedCount(), 3);
}

TEST_F(OCRQueueTest, ChangedRecentFailuresAreRetriedInTheRun) {
  addNote("N", {"same.png", "changed.png"});
  putFile("N", "same.png", "same");
  putFile("N", "changed.png", "changed");
  const auto sameFacts = *OCRFileFacts::read(filePath("N", "same.png"));
  const auto changedFacts = *OCRFileFacts::read(filePath("N", "changed.png"));
  // Failed an hour ago, so neither file is due by age, which takes six hours. For this one the
  // stored size and date equal those on disk, so a new attempt would meet the same bytes.
  sql("UPDATE attachment SET ocrState = 'failed', ocrVersion = 1, ocrAt = ?, byteSize = ?, "
      "fileModifiedAt = ? WHERE filename = 'same.png'",
      clock.now() - 1h, sameFacts.size, sameFacts.modifiedAt);
  // The stored size is one less than the real one, 6 instead of 7 bytes, which makes the file look
  // changed since it failed.
  sql("UPDATE attachment SET ocrState = 'failed', ocrVersion = 1, ocrAt = ?, byteSize = ?, "
      "fileModifiedAt = ? WHERE filename = 'changed.png'",
      clock.now() - 1h, changedFacts.size - 1, changedFacts.modifiedAt);
  auto queue = queueWith(counting);
  queue->runBacklog();
  EXPECT_EQ(counting->seenNames(), std::vector<std::string>{"changed.png"});
  EXPECT_EQ(row("N", "same.png", "ocrState"), "failed");
}

}  // namespace
