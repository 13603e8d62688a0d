#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "journal/edit_journal.h"
#include "quarantine/journal_quarantine.h"
#include "quarantine/journal_quarantine_eligibility.h"
#include "recovery/variant_recovery_fixture.h"

namespace kivo::test {

using QuarantineKind = JournalQuarantine::Failure::Kind;
using ReadKind = JournalQuarantineEligibility::ReadError::Kind;
using Assessment = JournalQuarantineEligibility::Assessment;
using Reason = JournalQuarantineEligibility::Reason;

// A library whose journal folder holds files as crashes and failed replays leave them.
class QuarantineTest : public VariantRecoveryTest {
 public:
  ~QuarantineTest() override { JournalQuarantine::setStepHook(nullptr); }

  std::filesystem::path root() const { return paths_.root; }

  // A plain pair of `noteId` with `suffix` that replays.
  void putPlainPair(const std::string& noteId, const std::string& suffix = "") {
    putBase(noteId + ".base" + suffix, "aaaa");
    putJournal(noteId + ".jsonl" + suffix, "X", 4);
  }
  // A pair sealed under `key`, written as a live session writes it.
  void putSealedPair(const std::string& noteId, const SymmetricKey& key) {
    EditJournal journal(folder(), noteId, key);
    journal.writeBase(JournalBase(1, "aaaa"));
    journal.append(insertion("tx-sealed", 1, "X", 4));
    journal.close();
  }

  static std::optional<QuarantineKind> quarantineFailureOf(const std::function<void()>& body) {
    auto failure = errorOf<JournalQuarantine::Failure>(body);
    return failure ? std::optional(failure->kind()) : std::nullopt;
  }
  static std::optional<ReadKind> readFailureOf(const std::function<void()>& body) {
    auto failure = errorOf<JournalQuarantineEligibility::ReadError>(body);
    return failure ? std::optional(failure->kind()) : std::nullopt;
  }
};

}  // namespace kivo::test
