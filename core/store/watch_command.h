#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/connection.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// Note commands made on a watch and relayed to the store, the answers that go back, and the
// records the store keeps of every command it executed. UUIDs are held as upper-case
// 8-4-4-4-12 text. Dates travel as seconds since 2001-01-01 00:00:00 UTC.

struct WatchNoteCommand {
  struct Create {
    std::string text;
    bool operator==(const Create& other) const;
  };
  struct Append {
    std::string noteID;
    std::int64_t revision = 0;
    std::string text;
    bool operator==(const Append& other) const;
  };
  // One to-do box of the note as the sender saw its text.
  struct SetTask {
    std::string noteID;
    std::int64_t revision = 0;
    std::string sourceSHA256;      // sourceHash of the text the sender saw
    std::int64_t utf16Offset = 0;  // where the box begins in that text
    std::string expectedMarker;    // "[ ]", "[x]" or "[X]"
    bool checked = false;
    bool operator==(const SetTask& other) const;
  };
  using Action = std::variant<Create, Append, SetTask>;

  std::string id;
  std::string epoch;
  Timestamp createdAt;
  Action action;

  bool operator==(const WatchNoteCommand&) const = default;

  // Lower-case hex SHA-256 of the text's UTF-8 bytes.
  static std::string sourceHash(std::string_view text);
};

enum class WatchNoteRefusal {
  epochMismatch,
  identifierReused,
  privacy,
  missingTarget,
  staleTarget,
  readOnly,
  invalidCommand,
  expired,
};
std::string_view rawValue(WatchNoteRefusal refusal) noexcept;
std::optional<WatchNoteRefusal> watchNoteRefusalFromRaw(std::string_view raw) noexcept;

struct WatchNoteResult {
  enum class Kind { applied, appliedArchived, appliedTrashed, refused };

  static WatchNoteResult applied(std::string noteID, std::int64_t revision);
  static WatchNoteResult appliedArchived(std::string noteID, std::int64_t revision);
  static WatchNoteResult appliedTrashed(std::string noteID, std::int64_t revision);
  static WatchNoteResult refused(WatchNoteRefusal refusal);

  Kind kind = Kind::refused;
  std::string noteID;                                           // all but refused
  std::int64_t revision = 0;                                    // all but refused
  WatchNoteRefusal refusal = WatchNoteRefusal::invalidCommand;  // refused only

  bool operator==(const WatchNoteResult& other) const;
};

// The error of the watch operations; what() is the case name.
class WatchNoteError : public Error {
 public:
  enum class Kind {
    corruptEpoch,
    corruptLibraryID,
    corruptReceipt,
    receiptCapacity,
    clock,
    futureCommand
  };
  explicit WatchNoteError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  bool operator==(const WatchNoteError& other) const noexcept { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// A JSON value that does not read as one of the records here.
class WatchDecodingError : public Error {
 public:
  enum class Kind { typeMismatch, keyNotFound, dataCorrupted };
  WatchDecodingError(Kind kind, std::string description)
      : Error(std::move(description)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// What a receipt remembers of the request, to tell a repeat from a reused identifier.
struct WatchRequestMetadata {
  std::string kind;  // "create", "append" or "task"
  std::string epoch;
  double createdAt = 0;  // seconds since 2001, exactly as encoded

  bool operator==(const WatchRequestMetadata&) const = default;
  static WatchRequestMetadata of(const WatchNoteCommand& command);
};

// The recorded outcome of an executed command.
struct WatchReceiptOutcome {
  enum class Kind { applied, refused };
  Kind kind = Kind::refused;
  std::int64_t revision = 0;
  std::optional<std::string> createdNoteID;  // applied create only
  WatchNoteRefusal refusal = WatchNoteRefusal::invalidCommand;

  bool operator==(const WatchReceiptOutcome&) const = default;
};

// Dates as seconds since 2001-01-01 UTC, and back to whole microseconds; reading fails for
// values that are not finite or lie outside what a Timestamp holds.
double referenceSeconds(Timestamp time) noexcept;
std::optional<Timestamp> timestampFromReferenceSeconds(double seconds) noexcept;
// The upper-case form of a UUID given in either case, or nothing when it is not one.
std::optional<std::string> canonicalUUID(std::string_view text);

// JSON forms. Readers throw WatchDecodingError.
nlohmann::json toJson(const WatchNoteCommand::Action& action);
nlohmann::json toJson(const WatchNoteCommand& command);
nlohmann::json toJson(const WatchNoteResult& result);
nlohmann::json toJson(const WatchRequestMetadata& metadata);
nlohmann::json toJson(const WatchReceiptOutcome& outcome);
WatchNoteCommand::Action watchActionFromJson(const nlohmann::json& json);
WatchNoteCommand watchCommandFromJson(const nlohmann::json& json);
WatchNoteResult watchResultFromJson(const nlohmann::json& json);
WatchNoteRefusal watchRefusalFromJson(const nlohmann::json& json);
WatchRequestMetadata watchRequestMetadataFromJson(const nlohmann::json& json);
WatchReceiptOutcome watchReceiptOutcomeFromJson(const nlohmann::json& json);

// A text a watch may create or append: at most 16384 bytes, no NUL, and something besides
// white space and line breaks.
bool isValidWatchText(std::string_view text);

class NoteStore;

// Watch commands through the store, and their steps inside the executor's transaction.
struct WatchCommands {
  WatchCommands() = delete;

  // Each command runs in one write and is applied at most once per epoch: a repeat is answered
  // from its receipt. `now` is the relay's present.
  static WatchNoteResult executeWatchCommand(const NoteStore& store,
                                             const WatchNoteCommand& command, Timestamp now);
  // The current epoch, started when there is none. Own transaction: no guard, no notification.
  static std::string currentWatchEpoch(const NoteStore& store);
  // Starts a new epoch: commands made with an earlier one are refused from now on.
  static std::string resetWatchEpoch(const NoteStore& store);
  // 64 lower-case hex digits made once per library.
  static std::string watchLibraryID(const NoteStore& store);

  // The current epoch, started when there is none.
  static std::string currentWatchEpoch(Connection& connection);
  // Starts a new epoch: commands made with an earlier one are refused from now on.
  static std::string resetWatchEpoch(Connection& connection);
  // The action of an accepted command, inside the executor's transaction. A refusal changes
  // nothing.
  static WatchNoteResult applyWatchAction(Connection& connection,
                                          const WatchNoteCommand::Action& action, Timestamp now);
  // Whether an application lock is on, as far as watch commands are concerned.
  static bool watchAppLockActive(Connection& connection);
};

}  // namespace kivo
