#include "journal/journal_error.h"

namespace kivo {
namespace {

const char* describe(JournalProtectionError::Kind kind) {
  switch (kind) {
    case JournalProtectionError::Kind::keyRequired:
      return "The edit journal of this locked note can only be read with the notes password.";
    case JournalProtectionError::Kind::authenticationFailed:
      return "The edit journal of this locked note is damaged or belongs to another note.";
    case JournalProtectionError::Kind::plaintextInEncryptedJournal:
      return "The edit journal of this locked note holds unencrypted text.";
    case JournalProtectionError::Kind::missingBase:
      return "The edit journal of this locked note has lost its base text.";
    case JournalProtectionError::Kind::baseHasPendingEntries:
      return "The edit journal of this locked note still holds edits.";
  }
  return "The edit journal of this locked note cannot be used.";
}

}  // namespace

JournalError::JournalError(Kind kind, std::string message, std::optional<std::int64_t> version,
                           std::int64_t line)
    : Error(std::move(message)), kind_(kind), version_(version), line_(line) {}

JournalError JournalError::unsupportedVersion(std::optional<std::int64_t> version) {
  std::string message = "The edit journal was written in an unsupported format";
  message += version ? " (version " + std::to_string(*version) + ")." : ".";
  return JournalError(Kind::unsupportedVersion, std::move(message), version, 0);
}

JournalError JournalError::corruptEntry(std::int64_t line) {
  return JournalError(Kind::corruptEntry,
                      "Line " + std::to_string(line) + " of the edit journal is damaged.",
                      std::nullopt, line);
}

JournalError JournalError::closed() {
  return JournalError(Kind::closed, "The edit journal is closed.", std::nullopt, 0);
}

JournalError JournalError::invalidNoteId() {
  return JournalError(Kind::invalidNoteId,
                      "The note identifier cannot be used to name an edit journal.", std::nullopt,
                      0);
}

JournalError JournalError::resetFailed() {
  return JournalError(Kind::resetFailed,
                      "The edit journal could not be emptied; it takes no more edits until it is "
                      "emptied or opened again.",
                      std::nullopt, 0);
}

JournalProtectionError::JournalProtectionError(Kind kind) : Error(describe(kind)), kind_(kind) {}

JournalCodingError::JournalCodingError(std::string reason)
    : Error("The edit journal data could not be read: " + reason + "."),
      reason_(std::move(reason)) {}

}  // namespace kivo
