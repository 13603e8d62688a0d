#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/change_set.h"

namespace kivo {

// What a line or base says of its format version before it is read as a whole.
struct JournalVersionProbe {
  bool decoded = false;           // a JSON object whose `v`, if any, is an integer
  std::optional<std::int64_t> v;  // nullopt when absent

  static JournalVersionProbe of(std::string_view json);
};

// One change set accepted by a note session; one line of the journal file.
struct JournalEntry {
  std::int64_t v = 1;
  std::string txId;
  std::int64_t baseRevision = 0;
  ChangeSet changeSet;

  JournalEntry() = default;
  JournalEntry(std::string txId, std::int64_t baseRevision, ChangeSet changeSet)
      : txId(std::move(txId)), baseRevision(baseRevision), changeSet(std::move(changeSet)) {}

  bool operator==(const JournalEntry&) const = default;

  // Compact JSON, keys in the order v, txId, baseRevision, changeSet; no line feed.
  std::string encode() const;
  // Throws JournalCodingError (or the change set's decode error) for anything but a complete
  // entry object.
  static JournalEntry decode(std::string_view json);
};

// The text the journal's entries apply to, and the store revision it rests on.
struct JournalBase {
  std::int64_t v = 1;
  std::int64_t storeRevision = 0;
  std::string baseText;

  JournalBase() = default;
  JournalBase(std::int64_t storeRevision, std::string baseText)
      : storeRevision(storeRevision), baseText(std::move(baseText)) {}

  bool operator==(const JournalBase&) const = default;

  // Compact JSON, keys in the order v, storeRevision, baseText.
  std::string encode() const;
  // Checks the version first (JournalError unsupportedVersion for any but 1), then the fields.
  static JournalBase decode(std::string_view json);
};

}  // namespace kivo
