#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.h"

namespace kivo {

// Reading and state errors of an edit journal.
class JournalError : public Error {
 public:
  enum class Kind {
    unsupportedVersion,  // a line or base of another format version
    corruptEntry,        // a plain line in the middle of a journal that is no valid entry
    closed,              // the journal was closed
    invalidNoteId,       // the note identifier cannot name a journal file
    resetFailed,         // a reset failed: what the file holds is unknown
  };

  static JournalError unsupportedVersion(std::optional<std::int64_t> version);
  static JournalError corruptEntry(std::int64_t line);
  static JournalError closed();
  static JournalError invalidNoteId();
  static JournalError resetFailed();

  Kind kind() const noexcept { return kind_; }
  // unsupportedVersion: the `v` found, nullopt when absent.
  const std::optional<std::int64_t>& version() const noexcept { return version_; }
  // corruptEntry: 1-based number among the non-empty lines.
  std::int64_t line() const noexcept { return line_; }

  friend bool operator==(const JournalError& a, const JournalError& b) noexcept {
    return a.kind_ == b.kind_ && a.version_ == b.version_ && a.line_ == b.line_;
  }

 private:
  JournalError(Kind kind, std::string message, std::optional<std::int64_t> version,
               std::int64_t line);
  Kind kind_;
  std::optional<std::int64_t> version_;
  std::int64_t line_ = 0;
};

// Errors of sealed journals (locked notes).
class JournalProtectionError : public Error {
 public:
  enum class Kind {
    keyRequired,                  // a sealed value met without a key
    authenticationFailed,         // a sealed value did not open
    plaintextInEncryptedJournal,  // a journal with a key met a value without the magic
    missingBase,                  // entries exist but no base digest is known
    baseHasPendingEntries,        // a base was to be written under existing entries
  };

  explicit JournalProtectionError(Kind kind);
  Kind kind() const noexcept { return kind_; }

  friend bool operator==(const JournalProtectionError& a,
                         const JournalProtectionError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// A journal line or base that is no valid JSON of the expected shape, or a value that cannot be
// written as JSON.
class JournalCodingError : public Error {
 public:
  explicit JournalCodingError(std::string reason);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

}  // namespace kivo
