#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "ocr/attachment_text_extractor.h"
#include "ocr/attachment_text_store.h"
#include "store/note_rows.h"
#include "test_support/ocr_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A library in a private folder with notes whose attachment files the test writes.
class OCRLibraryTest : public ::testing::Test {
 protected:
  OCRLibraryTest()
      : paths{dir.path() / "Library"},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        files(paths, db),
        store(db, clock) {
    files.files.setClock(clock);
  }

  // A note whose text links the named attachments (rows made by the indexer).
  void addNote(const std::string& id, const std::vector<std::string>& attachments) {
    std::string text = "# " + id + "\n";
    for (const auto& name : attachments) text += "\n" + AttachmentMarkdown::link(name) + "\n";
    db.write([&](Connection& c) { NoteRows::insertNote(c, id, text, clock.now()); });
  }
  std::filesystem::path filePath(const std::string& noteId, const std::string& name) const {
    return files.files.noteFolder(noteId) / name;
  }
  void putFile(const std::string& noteId, const std::string& name, const std::string& bytes) {
    writeBytes(filePath(noteId, name), bytes);
  }
  // One row's columns as text ("NULL" for NULL), joined with "|".
  std::string row(const std::string& noteId, const std::string& name, const char* columns) {
    const std::string sql =
        std::string("SELECT ") + columns + " FROM attachment WHERE noteId = ? AND filename = ?";
    return db.read([&](Connection& c) {
      auto s = c.prepare(sql);
      s.bindAll(noteId, name);
      if (!s.step()) return std::string("<no row>");
      std::string out;
      for (int i = 0; i < s.columnCount(); ++i) {
        if (i) out += "|";
        out += s.isNull(i) ? "NULL" : s.columnText(i);
      }
      return out;
    });
  }
  template <class... Args>
  void sql(const char* statement, const Args&... args) {
    db.write([&](Connection& c) { c.execute(statement, args...); });
  }

  TempDir dir;
  ManualClock clock;
  AppPaths paths;
  AppDatabase db;
  AttachmentStore files;
  AttachmentTextStore store;
};

// The word the recognition fixtures show, made once per test program: a one-page PDF and a PNG
// rendered from it.
struct QuittungFixture {
  TempDir dir;
  std::filesystem::path pdf = dir.path() / "quittung.pdf";
  std::filesystem::path png = dir.path() / "quittung.png";
  QuittungFixture() {
    writeBytes(pdf, onePagePDF({"Quittung"}));
    renderPage(pdf, png);
  }
  static const QuittungFixture& shared() {
    static const QuittungFixture fixture;
    return fixture;
  }
};

// An extractor that counts its calls and answers with a fixed text; an optional hook runs
// inside the extraction (on the extraction thread).
class CountingExtractor final : public TextExtracting {
 public:
  std::function<void(const std::filesystem::path&)> during;
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> seen;  // file names, in order
  std::vector<std::optional<std::string>> digests;

  OCRResult extract(const std::filesystem::path& file,
                    const std::optional<std::string>& knownSha256) override {
    ++calls;
    {
      std::lock_guard lock(mutex);
      seen.push_back(file.filename().string());
      digests.push_back(knownSha256);
    }
    if (during) during(file);
    if (!AttachmentTextExtractor::fileKind(file)) return OCRResult::none(std::nullopt);
    const auto facts = OCRFileFacts::read(file);
    return OCRResult::recognized("text of " + file.filename().string(), knownSha256.value_or("x"),
                                 facts ? facts->size : 0, facts ? facts->modifiedAt : Timestamp{});
  }
  std::vector<std::string> seenNames() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Lets a test hold an extraction until it opens the gate.
class Gate {
 public:
  void waitUntilOpen() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    open_ = false;  // one pass per opening
  }
  // Waits until an extraction is held (total count of arrivals reaches `count`).
  void waitForArrival(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace kivo::test
