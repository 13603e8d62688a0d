#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/store_error.h"
#include "foundation/clock.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "foundation/main_executor.h"
#include "foundation/text_normalization.h"
#include "recovery/journal_variant_recovery.h"
#include "session/note_session.h"
#include "session/note_session_registry.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// Notes in memory with the store's revision rule; hooks let a test play another writer.
class FakeSessionStore : public NoteSessionStore {
 public:
  mutable std::map<std::string, Note> notes;
  mutable int commits = 0;
  mutable int commitAttempts = 0;
  mutable std::vector<std::string> copies;  // ids of conflict copies, in order
  mutable std::vector<std::string> recoveredTexts;
  // Runs before each commit attempt, before the revision check.
  std::function<void()> beforeCommit;

  Note& put(const std::string& id, const std::string& text, std::int64_t revision = 1) const {
    Note note;
    note.id = id;
    note.text = text;
    note.revision = revision;
    return notes[id] = note;
  }
  // An outside writer: new text, revision + 1.
  void writeOutside(const std::string& id, const std::string& text) {
    auto& note = notes.at(id);
    note.text = text;
    ++note.revision;
  }

  std::optional<Note> note(const std::string& noteId) const override {
    auto found = notes.find(noteId);
    if (found == notes.end()) return std::nullopt;
    return found->second;
  }
  Note commitText(const std::string& noteId, const std::string& text, std::int64_t baseRevision,
                  Timestamp date) const override {
    ++commitAttempts;
    if (beforeCommit) beforeCommit();
    auto found = notes.find(noteId);
    if (found == notes.end()) throw StoreError::noteNotFound(noteId);
    if (found->second.revision != baseRevision) {
      throw StoreError::revisionConflict(found->second.revision);
    }
    found->second.text = TextNormalization::normalizeLineEndings(text);
    found->second.modifiedAt = date;
    ++found->second.revision;
    ++commits;
    return found->second;
  }
  Note conflictCopy(const std::string& noteId, const std::string& text, Timestamp) const override {
    std::string id = noteId + "-copy-" + std::to_string(copies.size() + 1);
    copies.push_back(id);
    return put(id, text);
  }
  BrowserRecoveryResult saveRecoveredText(const std::string& noteId, const std::string& text,
                                          std::int64_t, Timestamp) const override {
    recoveredTexts.push_back(text);
    std::string id = noteId + "-recovered-" + std::to_string(recoveredTexts.size());
    return {put(id, text), true};
  }
};

// An insertion of `text` at UTF-16 offset `at` of a text of `length` code units.
inline ChangeSet insertAt(std::int64_t at, const std::string& text, std::int64_t length) {
  ChangeSet changes;
  if (at > 0) changes.sections.push_back(ChangeSet::Retain{at});
  changes.sections.push_back(ChangeSet::Replace{0, text});
  if (length > at) changes.sections.push_back(ChangeSet::Retain{length - at});
  return changes;
}

// The options a test opens a session with: its store and journal folder, on a manual clock and
// main executor.
inline NoteSession::Options sessionOptions(std::string noteId,
                                           std::shared_ptr<NoteSessionStore> store,
                                           std::filesystem::path journalDirectory, Clock& clock,
                                           MainExecutor& main) {
  NoteSession::Options options;
  options.noteId = std::move(noteId);
  options.store = std::move(store);
  options.journalDirectory = std::move(journalDirectory);
  options.clock = &clock;
  options.mainExecutor = &main;
  return options;
}

// Appends `text` to the session's (ASCII) text.
inline ChangeSet appending(const NoteSession& session, const std::string& text) {
  auto length = static_cast<std::int64_t>(session.text().size());
  return insertAt(length, text, length);
}

inline std::string tenLines() {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Replaces line `n` (from 1) of a text of "line k" lines.
inline std::string withLine(std::string text, int n, const std::string& replacement) {
  std::string old = "line " + std::to_string(n) + "\n";
  text.replace(text.find(old), old.size(), replacement + "\n");
  return text;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : store_(std::make_shared<FakeSessionStore>()) {}

  std::filesystem::path journalDir() const { return temp_.path() / "Journal"; }
  std::filesystem::path journalFile(const std::string& id = "note") const {
    return journalDir() / (id + ".jsonl");
  }
  std::filesystem::path baseFile(const std::string& id = "note") const {
    return journalDir() / (id + ".base");
  }
  std::string journalBytes(const std::string& id = "note") const {
    return readFileIfExists(journalFile(id)).value_or("<missing>");
  }

  std::shared_ptr<NoteSession> open(const std::string& id = "note",
                                    JournalFileSystem* files = nullptr) {
    auto options = sessionOptions(id, store_, journalDir(), clock_, main_);
    options.journalFiles = files;
    return NoteSession::open(std::move(options));
  }

  // Lets the clock run, delivering whatever falls due.
  void wait(std::chrono::milliseconds span) {
    clock_.advance(span);
    main_.runUntilIdle();
  }

  static std::string tx(int n) { return "tx-" + std::to_string(n); }

  TempDir temp_;
  std::shared_ptr<FakeSessionStore> store_;
  ManualClock clock_;
  ManualMainExecutor main_;
};

}  // namespace kivo::test
