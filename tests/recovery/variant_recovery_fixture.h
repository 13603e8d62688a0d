#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto_envelope.h"
#include "journal/edit_journal.h"
#include "privacy/locked_note_access.h"
#include "recovery/journal_variant_recovery.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/journal_test_support.h"
#include "test_support/locked_access.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

using VariantKind = JournalVariantRecovery::Failure::Kind;

// A library with a journal folder, and helpers to leave journal files as a crash would.
class VariantRecoveryTest : public StoreTest {
 public:
  using StoreTest::exec;
  using StoreTest::insert;
  static constexpr const char* kNote = "0190a8c0-0000-7000-8000-00000000000a";

  VariantRecoveryTest() { std::filesystem::create_directories(folder()); }
  ~VariantRecoveryTest() override { JournalVariantRecovery::setStepHook(nullptr); }

  std::filesystem::path folder() const { return paths_.journalURL(); }
  std::filesystem::path file(const std::string& name) const { return folder() / name; }

  void put(const std::string& name, const std::string& bytes) { putBytes(file(name), bytes); }
  // A plain base of version 1 holding `text`.
  void putBase(const std::string& name, const std::string& text) {
    put(name, JournalBase(1, text).encode());
  }
  // A plain journal whose one entry puts `inserted` before a base text of `retained` units.
  void putJournal(const std::string& name, const std::string& inserted, std::int64_t retained) {
    put(name, insertion("tx-" + name, 1, inserted, retained).encode() + "\n");
  }
  // Two journals and two bases of note N: all four combinations replay.
  void putFourPairs(const std::string& noteId = kNote) {
    putJournal(noteId + ".jsonl", "X", 4);
    putJournal(noteId + ".jsonl.unreplayed.4", "Y", 4);
    putBase(noteId + ".base", "aaaa");
    putBase(noteId + ".base.unreplayed.4", "bbbb");
  }

  bool exists(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(file(name)));
  }

  std::optional<std::string> stateValue(const std::string& noteId = kNote) {
    return scalar<std::string>("SELECT value FROM setting WHERE key = 'journal.variants.' || ?",
                               JournalVariantRecovery::noteDigestText(noteId));
  }
  std::int64_t noteCount() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note"); }
  // Rows changed so far by the one writer connection the store writes through.
  std::int64_t writerChanges() {
    return db_.write(
        [](Connection& c) { return *c.selectOne<std::int64_t>("SELECT total_changes()"); });
  }

  static std::vector<std::string> idsOf(const JournalVariantRecovery::Result& result) {
    std::vector<std::string> ids;
    for (const auto& note : result.notes) ids.push_back(note.id);
    return ids;
  }

  static std::optional<VariantKind> failureOf(const std::function<void()>& body) {
    auto failure = errorOf<JournalVariantRecovery::Failure>(body);
    return failure ? std::optional(failure->kind()) : std::nullopt;
  }

  JournalVariantRecovery::Result recoverPlain(const LockedNoteAccess* access = nullptr) {
    return JournalVariantRecovery::recoverPlain(kNote, store_, access);
  }

  // An unlocked access over a stored envelope; nothing here derives a key from a password.
  std::shared_ptr<LockedNoteAccess> unlockedAccess() { return accessWithStoredEnvelope(store_); }
};

}  // namespace kivo::test
