#pragma once

#include "foundation/error.h"

namespace kivo {

// Why an unlinked mention could not be turned into a wiki link.
class MentionLinkError : public Error {
 public:
  enum class Kind { titleNotLinkable, stale, notEditable, resolvesElsewhere, sameNote };

  explicit MentionLinkError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const MentionLinkError& a, const MentionLinkError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace kivo
