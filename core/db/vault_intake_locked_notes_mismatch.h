#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "foundation/error.h"

namespace kivo {

// A vault key arriving from another device is tried on the library's locked notes before it
// becomes the notes key: `check` counts the notes it cannot open, and the callers throw this
// error when they refuse the key.
class VaultIntakeLockedNotesMismatch : public Error {
 public:
  explicit VaultIntakeLockedNotesMismatch(std::int64_t count);
  std::int64_t count() const noexcept { return count_; }

  // (notes that did not open, notes tried) over every locked note with a payload, on the
  // caller's connection. Throws only database errors: a note that does not open is counted.
  static std::pair<std::int64_t, std::int64_t> check(const SymmetricKey& candidate,
                                                     Connection& connection);
  // The status sentence for notes that cannot be opened with the current key.
  static std::string unopenedMessage(std::int64_t count);

 private:
  std::int64_t count_;
};

}  // namespace kivo
