#pragma once

#include <gtest/gtest.h>

#include <string>

#include "journal/edit_journal.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

namespace kivo::test {

// An entry that inserts `text` at the start of a text of `retained` code units.
inline JournalEntry insertion(std::string txId, std::int64_t baseRevision, std::string text,
                              std::int64_t retained = 0) {
  ChangeSet changeSet;
  changeSet.sections.push_back(ChangeSet::Replace{0, std::move(text)});
  if (retained > 0) changeSet.sections.push_back(ChangeSet::Retain{retained});
  return JournalEntry(std::move(txId), baseRevision, std::move(changeSet));
}

template <typename F>
std::optional<JournalProtectionError::Kind> protectionErrorOf(F&& body) {
  auto error = errorOf<JournalProtectionError>(std::forward<F>(body));
  if (!error) return std::nullopt;
  return error->kind();
}

}  // namespace kivo::test
