#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "foundation/base64.h"
#include "recovery/missing_journal_recovery.h"
#include "recovery/variant_recovery_fixture.h"

namespace kivo::test {

// A library whose journal folder holds pairs of notes without a row.
class MissingJournalTest : public VariantRecoveryTest {
 public:
  using Recovery = MissingJournalRecovery;

  // A pair whose journal puts `inserted` before the whole base text.
  void putPair(const std::string& noteId, const std::string& suffix, const std::string& inserted,
               const std::string& baseText) {
    putBase(noteId + ".base" + suffix, baseText);
    putJournal(noteId + ".jsonl" + suffix, inserted, static_cast<std::int64_t>(baseText.size()));
  }

  // A sealed journal line and a sealed base around a box of `boxSize` bytes.
  static std::string sealedLine(std::size_t boxSize) {
    return "MJE1:" + base64Encode(std::string(boxSize, 'k')) + "\n";
  }
  static std::string sealedBase(std::size_t boxSize) {
    return "MJB1:" + base64Encode(std::string(boxSize, 'k'));
  }

  Recovery::RecoveredJournal recoverSingle(const std::string& noteId,
                                           const std::string& suffix = "",
                                           const LockedNoteAccess* access = nullptr) {
    return Recovery::recoverSingle(noteId, suffix, folder(), store_, access);
  }
  std::set<std::string> recover(const LockedNoteAccess* access = nullptr,
                                const std::set<std::string>& inUse = {}) {
    return Recovery::recover(folder(), store_, access, inUse);
  }

  std::int64_t generationRows() {
    return *scalar<std::int64_t>(
        "SELECT COUNT(*) FROM setting WHERE key LIKE 'journal.recovery.generation.%'");
  }
  std::filesystem::path markerOf(const std::string& noteId, const std::string& suffix = "") {
    return Recovery::retirementMarkerURL(folder(), noteId, suffix);
  }
};

}  // namespace kivo::test
