#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "capture/todo_lines.h"
#include "crypto/digest.h"
#include "crypto/symmetric_key.h"
#include "editor/fold_entry.h"
#include "foundation/text_offsets.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/watch_command.h"

namespace kivo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kReadEpochSQL = "SELECT value FROM setting WHERE key='watch.epoch'";
constexpr const char* kWriteEpochSQL =
    "INSERT INTO setting(key,value) VALUES('watch.epoch',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr const char* kReadLibraryIDSQL = "SELECT value FROM setting WHERE key='watch.libraryID'";
constexpr const char* kWriteLibraryIDSQL =
    "INSERT INTO setting(key,value) VALUES('watch.libraryID',?)";
constexpr const char* kReadClockSQL = "SELECT value FROM setting WHERE key='watch.commandClock'";
constexpr const char* kWriteClockSQL =
    "INSERT INTO setting(key,value) VALUES('watch.commandClock',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr const char* kReadSettingSQL = "SELECT value FROM setting WHERE key=?";
constexpr const char* kReadReceiptSQL =
    "SELECT requestMetadata,result FROM watch_command_receipt WHERE epoch=? AND commandID=?";
constexpr const char* kPruneReceiptsSQL = "DELETE FROM watch_command_receipt WHERE recordedAt < ?";
constexpr const char* kCountReceiptsSQL = "SELECT COUNT(*) FROM watch_command_receipt";
constexpr const char* kInsertReceiptSQL =
    "INSERT INTO watch_command_receipt(epoch,commandID,requestMetadata,result,recordedAt) "
    "VALUES(?,?,?,?,?)";

constexpr auto kFutureTolerance = 5s;
constexpr auto kCommandLifetime = 604'800s;
constexpr auto kReceiptRetention = 1'209'600s;
constexpr std::int64_t kReceiptCapacity = 4096;
constexpr std::size_t kMaxNoteIDBytes = 256;
constexpr std::int64_t kMaxRevision = 9'223'372'036'854'775'805;
constexpr std::size_t kMaxAppendedTextBytes = 1'048'576;

// Whether `later` lies more than `span` after `earlier`. The difference is taken in 128 bits:
// dates centuries apart overflow 64-bit nanoseconds and would compare with the wrong sign.
bool liesMoreThan(Timestamp later, Timestamp earlier, std::chrono::seconds span) {
  const __int128 difference = static_cast<__int128>(later.time_since_epoch().count()) -
                              static_cast<__int128>(earlier.time_since_epoch().count());
  return difference > std::chrono::duration_cast<Timestamp::duration>(span).count();
}

// A random (version 4) UUID in upper case.
std::string randomUUID() {
  std::string bytes = randomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = hexDigest(bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

json parseOr(std::string_view text) { return json::parse(text, nullptr, false); }

json parseStored(std::string_view text) {
  json value = parseOr(text);
  if (value.is_discarded())
    throw WatchDecodingError(WatchDecodingError::Kind::dataCorrupted,
                             "The given data was not valid JSON.");
  return value;
}

std::string uuidText(const std::string& uuid) { return canonicalUUID(uuid).value_or(uuid); }

bool isCharacterBoundary(const icu::UnicodeString& text, std::int32_t offset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  characters->setText(text);
  return characters->isBoundary(offset);
}

// The checks shared by append and setTask, in their order; the note when they pass.
std::variant<Note, WatchNoteRefusal> targetNote(Connection& connection, const std::string& noteID,
                                                std::int64_t revision) {
  if (noteID.empty() || noteID.size() > kMaxNoteIDBytes || noteID.find('\0') != std::string::npos ||
      revision < 0 || revision > kMaxRevision)
    return WatchNoteRefusal::invalidCommand;
  auto note = Note::fetchOne(connection, noteID);
  if (!note || note->deletedAt) return WatchNoteRefusal::missingTarget;
  if (note->location != NoteLocation::notes) return WatchNoteRefusal::missingTarget;
  if (note->isLocked) return WatchNoteRefusal::privacy;
  if (note->isReadOnly) return WatchNoteRefusal::readOnly;
  if (note->revision != revision) return WatchNoteRefusal::staleTarget;
  return *note;
}

WatchNoteResult written(Connection& connection, const std::string& noteID, const std::string& text,
                        std::int64_t revision, Timestamp now) {
  Note note = NoteRows::writeText(connection, noteID, text, revision, now, false);
  return WatchNoteResult::applied(note.id, note.revision);
}

WatchNoteResult applySetTask(Connection& connection, const WatchNoteCommand::SetTask& action,
                             const Note& note, Timestamp now) {
  const std::string& text = note.text;
  // A digest in upper case never matches: the sender computes it the same way.
  if (WatchNoteCommand::sourceHash(text) != action.sourceSHA256)
    return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);
  const std::string& marker = action.expectedMarker;
  if ((marker != "[ ]" && marker != "[x]" && marker != "[X]") || action.utf16Offset < 0)
    return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);

  icu::UnicodeString units = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (action.utf16Offset > units.length() - 3)
    return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);
  const auto start = static_cast<std::int32_t>(action.utf16Offset);
  // The three units must be whole characters: a combining mark after "]" makes it another one.
  if (!isCharacterBoundary(units, start) || !isCharacterBoundary(units, start + 3))
    return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);
  std::string found;
  units.tempSubString(start, 3).toUTF8String(found);
  if (found != marker) return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);

  const auto byteStart = static_cast<std::size_t>(TextOffsets::utf8Offset(start, text));
  const auto line =
      static_cast<std::int64_t>(std::count(text.begin(), text.begin() + byteStart, '\n')) + 1;
  std::string edited = text;
  edited.replace(byteStart, 3, marker == "[ ]" ? "[x]" : "[ ]");
  // Only the box of a to-do item the parser recognises, never brackets in prose.
  auto toggled = TodoLines::toggle(text, line);
  if (!toggled || *toggled != edited)
    return WatchNoteResult::refused(WatchNoteRefusal::staleTarget);

  if ((marker == "[ ]") != action.checked) return WatchNoteResult::applied(note.id, note.revision);
  return written(connection, note.id, edited, action.revision, now);
}

}  // namespace

// MARK: Epoch and identity

std::string WatchCommands::resetWatchEpoch(Connection& connection) {
  std::string epoch = randomUUID();
  connection.execute(kWriteEpochSQL, json(epoch).dump());
  return epoch;
}

std::string WatchCommands::resetWatchEpoch(const NoteStore& store) {
  return store.db().write(
      [](Connection& connection) { return WatchCommands::resetWatchEpoch(connection); });
}

std::string WatchCommands::currentWatchEpoch(Connection& connection) {
  auto stored = connection.selectOne<std::string>(kReadEpochSQL);
  if (!stored) return WatchCommands::resetWatchEpoch(connection);
  json value = parseOr(*stored);
  std::optional<std::string> epoch;
  if (value.is_string()) epoch = canonicalUUID(value.get<std::string>());
  if (!epoch) throw WatchNoteError(WatchNoteError::Kind::corruptEpoch);
  return *epoch;
}

std::string WatchCommands::currentWatchEpoch(const NoteStore& store) {
  return store.db().write(
      [](Connection& connection) { return WatchCommands::currentWatchEpoch(connection); });
}

std::string WatchCommands::watchLibraryID(const NoteStore& store) {
  return store.db().write([](Connection& connection) {
    auto stored = connection.selectOne<std::string>(kReadLibraryIDSQL);
    if (!stored) {
      std::string id = hexDigest(randomBytes(32));
      connection.execute(kWriteLibraryIDSQL, json(id).dump());
      return id;
    }
    json value = parseOr(*stored);
    if (!value.is_string()) throw WatchNoteError(WatchNoteError::Kind::corruptLibraryID);
    std::string id = value.get<std::string>();
    if (id.size() != 64 || containsNonHexDigit(id))
      throw WatchNoteError(WatchNoteError::Kind::corruptLibraryID);
    return id;
  });
}

bool WatchCommands::watchAppLockActive(Connection& connection) {
  for (const char* key : {"mobile.appLock", "appLockEnabled"}) {
    auto stored = connection.selectOne<std::string>(kReadSettingSQL, key);
    if (!stored) continue;
    json value = parseOr(*stored);
    // A value that is not a Boolean cannot prove the lock is off.
    if (!value.is_boolean() || value.get<bool>()) return true;
  }
  return false;
}

// MARK: Actions

WatchNoteResult WatchCommands::applyWatchAction(Connection& connection,
                                                const WatchNoteCommand::Action& action,
                                                Timestamp now) {
  if (const auto* create = std::get_if<WatchNoteCommand::Create>(&action)) {
    if (!isValidWatchText(create->text))
      return WatchNoteResult::refused(WatchNoteRefusal::invalidCommand);
    Note note =
        NoteRows::insertNote(connection, std::nullopt, create->text, now, CaptureSource::voice);
    return WatchNoteResult::applied(note.id, note.revision);
  }
  if (const auto* append = std::get_if<WatchNoteCommand::Append>(&action)) {
    auto target = targetNote(connection, append->noteID, append->revision);
    if (auto* refusal = std::get_if<WatchNoteRefusal>(&target))
      return WatchNoteResult::refused(*refusal);
    const Note& note = std::get<Note>(target);
    if (!isValidWatchText(append->text))
      return WatchNoteResult::refused(WatchNoteRefusal::invalidCommand);
    if (note.text.size() + append->text.size() + 1 > kMaxAppendedTextBytes)
      return WatchNoteResult::refused(WatchNoteRefusal::invalidCommand);
    return written(connection, note.id, note.text + "\n" + append->text, append->revision, now);
  }
  const auto& setTask = std::get<WatchNoteCommand::SetTask>(action);
  auto target = targetNote(connection, setTask.noteID, setTask.revision);
  if (auto* refusal = std::get_if<WatchNoteRefusal>(&target))
    return WatchNoteResult::refused(*refusal);
  return applySetTask(connection, setTask, std::get<Note>(target), now);
}

// MARK: Execution

WatchNoteResult WatchCommands::executeWatchCommand(const NoteStore& store,
                                                   const WatchNoteCommand& command, Timestamp now) {
  return store.write([&](Connection& connection) -> WatchNoteResult {
    const std::string current = WatchCommands::currentWatchEpoch(connection);
    const std::string epoch = uuidText(command.epoch);
    const std::string commandID = uuidText(command.id);
    const WatchRequestMetadata metadata = WatchRequestMetadata::of(command);
    const std::string metadataText = toJson(metadata).dump();
    const bool isCreate = std::holds_alternative<WatchNoteCommand::Create>(command.action);

    std::optional<std::pair<std::string, Bytes>> receipt;
    {
      auto statement = connection.prepare(kReadReceiptSQL);
      statement.bindAll(epoch, commandID);
      if (statement.step()) receipt.emplace(statement.columnText(0), statement.columnBytes(1));
    }
    if (receipt) {
      // A repeat: answered from the receipt, nothing else read or written.
      auto stored = watchRequestMetadataFromJson(parseStored(receipt->first));
      if (stored.kind != metadata.kind || stored.createdAt != metadata.createdAt)
        return WatchNoteResult::refused(WatchNoteRefusal::invalidCommand);
      // A repeated create must still learn which note it made, whatever the epoch now is.
      if (!isCreate && epoch != current)
        return WatchNoteResult::refused(WatchNoteRefusal::epochMismatch);
      auto outcome = watchReceiptOutcomeFromJson(parseStored(std::string_view(
          reinterpret_cast<const char*>(receipt->second.data()), receipt->second.size())));
      if (outcome.kind == WatchReceiptOutcome::Kind::refused)
        return WatchNoteResult::refused(outcome.refusal);
      std::string noteID;
      if (isCreate) {
        if (!outcome.createdNoteID || !canonicalUUID(*outcome.createdNoteID))
          throw WatchNoteError(WatchNoteError::Kind::corruptReceipt);
        noteID = *outcome.createdNoteID;
      } else {
        if (outcome.createdNoteID) throw WatchNoteError(WatchNoteError::Kind::corruptReceipt);
        noteID = std::visit(
            [](const auto& a) -> std::string {
              if constexpr (requires { a.noteID; }) {
                return a.noteID;
              } else {
                return {};
              }
            },
            command.action);
      }
      auto note = Note::fetchOne(connection, noteID);
      if (!note || note->deletedAt)
        return WatchNoteResult::refused(WatchNoteRefusal::missingTarget);
      switch (note->location) {
        case NoteLocation::archive:
          return WatchNoteResult::appliedArchived(noteID, outcome.revision);
        case NoteLocation::trash:
          return WatchNoteResult::appliedTrashed(noteID, outcome.revision);
        case NoteLocation::notes:
          break;
      }
      return WatchNoteResult::applied(noteID, outcome.revision);
    }

    if (epoch != current) return WatchNoteResult::refused(WatchNoteRefusal::epochMismatch);

    Timestamp clock = now;
    if (auto stored = connection.selectOne<std::string>(kReadClockSQL)) {
      json value = parseOr(*stored);
      std::optional<Timestamp> storedClock;
      if (value.is_number()) storedClock = timestampFromReferenceSeconds(value.get<double>());
      if (!storedClock) throw WatchNoteError(WatchNoteError::Kind::clock);
      clock = std::max(clock, *storedClock);
    }
    if (liesMoreThan(command.createdAt, now, kFutureTolerance))
      throw WatchNoteError(WatchNoteError::Kind::futureCommand);
    // The clock never moves back, so a present that steps back does not revive old commands.
    connection.execute(kWriteClockSQL, json(referenceSeconds(clock)).dump());
    if (liesMoreThan(clock, command.createdAt, kCommandLifetime))
      return WatchNoteResult::refused(WatchNoteRefusal::expired);

    connection.execute(kPruneReceiptsSQL, clock - kReceiptRetention);
    if (*connection.selectOne<std::int64_t>(kCountReceiptsSQL) >= kReceiptCapacity)
      connection.execute(kPruneReceiptsSQL, clock - kCommandLifetime);
    if (*connection.selectOne<std::int64_t>(kCountReceiptsSQL) > kReceiptCapacity - 1)
      throw WatchNoteError(WatchNoteError::Kind::receiptCapacity);

    WatchNoteResult result = WatchNoteResult::refused(WatchNoteRefusal::privacy);
    WatchReceiptOutcome outcome;
    outcome.kind = WatchReceiptOutcome::Kind::refused;
    outcome.refusal = WatchNoteRefusal::privacy;
    if (!WatchCommands::watchAppLockActive(connection)) {
      result = WatchCommands::applyWatchAction(connection, command.action, now);
      if (result.kind == WatchNoteResult::Kind::refused) {
        outcome.refusal = result.refusal;
      } else {
        outcome.kind = WatchReceiptOutcome::Kind::applied;
        outcome.revision = result.revision;
        if (isCreate) outcome.createdNoteID = result.noteID;
      }
    }
    const std::string outcomeText = toJson(outcome).dump();
    connection.execute(kInsertReceiptSQL, epoch, commandID, metadataText,
                       Bytes(outcomeText.begin(), outcomeText.end()),
                       std::max(command.createdAt, now));
    return result;
  });
}

}  // namespace kivo
