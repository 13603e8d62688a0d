#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/durable_file.h"
#include "journal/edit_journal.h"

namespace kivo::test {

// An entry that inserts `text` at the start of a text of `retained` code units.
inline JournalEntry insertion(std::string txId, std::int64_t baseRevision, std::string text,
                              std::int64_t retained = 0) {
  ChangeSet changeSet;
  changeSet.sections.push_back(ChangeSet::Replace{0, std::move(text)});
  if (retained > 0) changeSet.sections.push_back(ChangeSet::Retain{retained});
  return JournalEntry(std::move(txId), baseRevision, std::move(changeSet));
}

inline std::string bytesOf(const std::filesystem::path& path) {
  return readFileIfExists(path).value_or("<missing>");
}

inline void putBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `body` and hands back the error of type E it threw; fails the test when it threw none.
template <typename E, typename F>
std::optional<E> errorOf(F&& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

template <typename F>
std::optional<JournalProtectionError::Kind> protectionErrorOf(F&& body) {
  auto error = errorOf<JournalProtectionError>(std::forward<F>(body));
  if (!error) return std::nullopt;
  return error->kind();
}

}  // namespace kivo::test
