#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace kivo {

// The note store's error; the attachment store raises it too, so it lives below both. Callers
// word it themselves for users; what() is a short description for logs.
class StoreError : public Error {
 public:
  enum class Kind {
    revisionConflict,
    noteNotFound,
    noteLocked,
    tagNotFound,
    noteNotTagged,
    invalidTag,
    tagNotRoot,
    tagIntoOwnSubtree,
    reservedTagName,
    externalRefTombstoned,
    invalidNoteId,
  };

  // The base revision of a text write is no longer the note's; `current` is the stored one.
  static StoreError revisionConflict(std::int64_t current);
  static StoreError noteNotFound(std::string id);
  static StoreError noteLocked(std::string id);
  static StoreError tagNotFound(std::string path);
  static StoreError noteNotTagged(std::string id, std::string tagPath);
  static StoreError invalidTag(std::string path);
  static StoreError tagNotRoot(std::string path);
  static StoreError tagIntoOwnSubtree(std::string path, std::string target);
  static StoreError reservedTagName(std::string name);
  static StoreError externalRefTombstoned(std::string source, std::string externalId);
  // The identifier cannot name the note's folder and journal files.
  static StoreError invalidNoteId(std::string id);

  Kind kind() const noexcept { return kind_; }
  // revisionConflict
  std::int64_t current() const noexcept { return current_; }
  // noteNotFound, noteLocked, noteNotTagged, invalidNoteId
  const std::string& id() const noexcept { return first_; }
  // tagNotFound, invalidTag, tagNotRoot, tagIntoOwnSubtree
  const std::string& path() const noexcept { return first_; }
  // noteNotTagged
  const std::string& tagPath() const noexcept { return second_; }
  // tagIntoOwnSubtree
  const std::string& target() const noexcept { return second_; }
  // reservedTagName
  const std::string& name() const noexcept { return first_; }
  // externalRefTombstoned
  const std::string& source() const noexcept { return first_; }
  const std::string& externalId() const noexcept { return second_; }

  // Same case and same payload.
  friend bool operator==(const StoreError& a, const StoreError& b) noexcept {
    return a.kind_ == b.kind_ && a.current_ == b.current_ && a.first_ == b.first_ &&
           a.second_ == b.second_;
  }

 private:
  StoreError(Kind kind, std::int64_t current, std::string first, std::string second);

  Kind kind_;
  std::int64_t current_;
  std::string first_;
  std::string second_;
};

}  // namespace kivo
