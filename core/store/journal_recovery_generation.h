#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "foundation/error.h"

namespace kivo {

// One recovery as its caller describes it: where its generation state is kept and which
// journal and base files it is made from.
struct JournalRecoveryContext {
  std::string key;  // the `setting` key of the state row
  std::string journalHash;
  std::string baseHash;
  std::optional<std::string> avoidingID;  // must not become the recovered note

  bool operator==(const JournalRecoveryContext&) const = default;

  // The recovered note's identifier: a lower-case UUID text taken from a digest of the inputs
  // (keyed by the note key for locked notes), so that a repeated recovery finds its note again.
  static std::string recoveryNoteID(std::string_view seed, std::int64_t baseRevision,
                                    std::string_view text,
                                    const std::optional<SymmetricKey>& noteKey = std::nullopt);
};

// A stored generation state that does not decode.
class JournalRecoveryStateDecodingError : public Error {
 public:
  explicit JournalRecoveryStateDecodingError(std::string reason);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Which generation of recovered-note identifier a journal used last, kept in the `setting`
// table inside the caller's transaction.
struct JournalRecoveryGeneration {
  JournalRecoveryGeneration() = delete;

  struct State {
    std::int64_t generation = 0;
    std::string journalHash;
    std::string baseHash;
    std::string recoveryID;

    bool operator==(const State&) const = default;
    // Compact JSON, members in the order generation, journalHash, baseHash, recoveryID.
    std::string encode() const;
    // Throws JournalRecoveryStateDecodingError unless all four members are there and typed.
    static State decode(std::string_view json);
  };

  // The generation to use now: the stored one while its note is alive and the files and the
  // identifier to avoid allow it, else the next. Throws FileOperationError fileReadCorruptFile
  // for a stored generation that is negative or cannot be raised.
  static std::int64_t load(const JournalRecoveryContext& context, Connection& connection);
  static void save(const JournalRecoveryContext& context, std::int64_t generation,
                   const std::string& recoveryID, Connection& connection);
  // Whether the stored state records exactly this recovery.
  static bool matches(const JournalRecoveryContext& context, std::int64_t generation,
                      const std::string& recoveryID, Connection& connection);
};

}  // namespace kivo
