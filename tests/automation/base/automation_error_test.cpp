#include "automation/base/automation_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "db/app_database.h"
#include "db/database_error.h"
#include "foundation/app_paths.h"

namespace kivo {
namespace {

TEST(ErrorCode, RawValuesRoundTripAndExitStatuses) {
  ASSERT_EQ(allErrorCodes.size(), 20u);
  for (const ErrorCode code : allErrorCodes) {
    EXPECT_EQ(errorCodeFromRaw(rawValue(code)), code) << rawValue(code);
    EXPECT_EQ(exitStatus(code), code == ErrorCode::usage ? 64 : 1) << rawValue(code);
  }
  EXPECT_EQ(rawValue(ErrorCode::noteNotFound), "note_not_found");
  EXPECT_EQ(rawValue(ErrorCode::invalidURL), "invalid_url");
  for (const char* text : {"NOTE_NOT_FOUND", "note-not-found", "", "noteNotFound"}) {
    EXPECT_EQ(errorCodeFromRaw(text), std::nullopt) << text;
    EXPECT_EQ(errorCodeFromReply(text), ErrorCode::internal) << text;
  }
}

TEST(AutomationError, JsonFormAndEquality) {
  const AutomationError plain(ErrorCode::noteNotFound, "Note not found: x");
  EXPECT_EQ(plain.jsonValue().compactText(false),
            R"({"error":{"code":"note_not_found","message":"Note not found: x"}})");
  const AutomationError detailed(ErrorCode::staleHash, "changed",
                                 JSONValue(JSONValue::Object{{"hash", "abc1234"}}));
  EXPECT_EQ(detailed.jsonValue().compactText(false),
            R"({"error":{"code":"stale_hash","message":"changed","details":{"hash":"abc1234"}}})");
  EXPECT_EQ(plain, AutomationError(ErrorCode::noteNotFound, "Note not found: x"));
  EXPECT_NE(plain, AutomationError(ErrorCode::noteNotFound, "Note not found: x", JSONValue()));
  EXPECT_NE(plain, AutomationError(ErrorCode::notFound, "Note not found: x"));
  EXPECT_EQ(detailed, AutomationError(ErrorCode::staleHash, "changed",
                                      JSONValue(JSONValue::Object{{"hash", "abc1234"}})));
  EXPECT_EQ(std::string(plain.what()), "Note not found: x");
}

template <class E>
std::exception_ptr errorPtr(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(AutomationError, OpenReadAndWriteFailuresMapByKind) {
  const std::string busy = "The library is busy. Try again in a moment.";
  const AutomationError own(ErrorCode::noteLocked, "Note is locked: a");
  const DatabaseError corrupt(SQLITE_CORRUPT, "malformed"), locked(SQLITE_LOCKED, "table");
  const std::string corruptText = corrupt.what(), lockedText = locked.what();
  struct Case {
    std::exception_ptr error;
    AutomationError open, read, write;
  };
  const std::vector<Case> cases = {
      {errorPtr(LibraryOpenError::missing("/x/Morvelin.sqlite")),
       {ErrorCode::libraryUnavailable, "No Kivo Notes library found at /x/Morvelin.sqlite."},
       {ErrorCode::internal,
        "The library could not be read: No Kivo Notes library found at /x/Morvelin.sqlite."},
       {ErrorCode::internal,
        "The library could not be written: No Kivo Notes library found at /x/Morvelin.sqlite."}},
      {errorPtr(DataDirectoryError(DataDirectoryError::Kind::notAbsolute, "rel")),
       {ErrorCode::libraryUnavailable,
        DataDirectoryError(DataDirectoryError::Kind::notAbsolute, "rel").what()},
       {ErrorCode::internal,
        std::string("The library could not be read: ") +
            DataDirectoryError(DataDirectoryError::Kind::notAbsolute, "rel").what()},
       {ErrorCode::internal,
        std::string("The library could not be written: ") +
            DataDirectoryError(DataDirectoryError::Kind::notAbsolute, "rel").what()}},
      {errorPtr(DatabaseError(SQLITE_BUSY, "database is locked")),
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy}},
      {errorPtr(DatabaseError(SQLITE_BUSY_SNAPSHOT, "snapshot")),
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy}},
      {errorPtr(DatabaseError(SQLITE_BUSY_TIMEOUT, "timeout")),
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy},
       {ErrorCode::busy, busy}},
      {errorPtr(corrupt),
       {ErrorCode::libraryUnavailable, "The library could not be opened: " + corruptText},
       {ErrorCode::internal, "The library could not be read: " + corruptText},
       {ErrorCode::internal, "The library could not be written: " + corruptText}},
      // A locked table is not the busy timeout.
      {errorPtr(locked),
       {ErrorCode::libraryUnavailable, "The library could not be opened: " + lockedText},
       {ErrorCode::internal, "The library could not be read: " + lockedText},
       {ErrorCode::internal, "The library could not be written: " + lockedText}},
      {errorPtr(own),
       {ErrorCode::libraryUnavailable, "The library could not be opened: Note is locked: a"},
       own,
       own},
      {errorPtr(std::runtime_error("disk")),
       {ErrorCode::libraryUnavailable, "The library could not be opened: disk"},
       {ErrorCode::internal, "The library could not be read: disk"},
       {ErrorCode::internal, "The library could not be written: disk"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutomationError::fromOpenError(c.error), c.open) << c.open.what();
    EXPECT_EQ(AutomationError::fromReadError(c.error), c.read) << c.read.what();
    EXPECT_EQ(AutomationError::fromWriteError(c.error), c.write) << c.write.what();
  }
}

}  // namespace
}  // namespace kivo
