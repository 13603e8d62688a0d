#pragma once

#include <unicode/calendar.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/line_anchor.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "store/note_store.h"

namespace kivo {

class PingError : public Error {
 public:
  enum class Kind { pingNotFound, invalidAnchor };

  static PingError pingNotFound(std::string id);
  static PingError invalidAnchor();

  Kind kind() const noexcept { return kind_; }
  // pingNotFound
  const std::string& id() const noexcept { return id_; }
  friend bool operator==(const PingError& a, const PingError& b) noexcept {
    return a.kind_ == b.kind_ && a.id_ == b.id_;
  }

 private:
  PingError(Kind kind, std::string id, std::string message)
      : Error(std::move(message)), kind_(kind), id_(std::move(id)) {}
  Kind kind_;
  std::string id_;
};

// A reminder on a whole note or on one line of it: one row of note_ping. Times are stored
// and compared in whole milliseconds. A locked note keeps at most one ping, without an anchor.
struct Ping {
  std::string id;  // a version 7 UUID made when the row was created
  std::string noteId;
  std::optional<LineAnchor> anchor;  // none for the whole note
  Timestamp fireAt;
  std::optional<Timestamp> firedAt;  // none while pending

  bool operator==(const Ping&) const = default;

  // Creates the reminder of the note or line, or moves the one it has (same id, new time,
  // pending again). On a locked note an anchored reminder is refused and a whole-note one
  // moves the note's one ping. Throws PingError::invalidAnchor before any database access,
  // StoreError::noteNotFound or noteLocked.
  static Ping set(const std::string& noteId, const std::optional<LineAnchor>& anchor,
                  Timestamp fireAt, Timestamp now, const NoteStore& store);
  static std::optional<Ping> find(const std::string& id, const NoteStore& store);
  // Every ping by fire time, then id.
  static std::vector<Ping> all(const NoteStore& store);
  // Marks every pending ping due by `now` fired; returns the ids this call fired, in due order.
  // With nothing due it only reads: no write, no change notification.
  static std::vector<std::string> fireDue(Timestamp now, const NoteStore& store);
  // Keeps an earlier fire time; a missing id changes nothing.
  static void markFired(const std::string& id, Timestamp now, const NoteStore& store);
  // A missing id changes nothing.
  static void deletePing(const std::string& id, const NoteStore& store);
  // Replaces the ping by a pending successor with a new id, the same note and anchor and the
  // new time, in one write: a failure leaves the old ping. Throws PingError::pingNotFound.
  static Ping snooze(const std::string& id, Timestamp fireAt, Timestamp now,
                     const NoteStore& store);
};

// The reminder times offered for a new reminder.
struct PingTime {
  PingTime() = delete;

  static Timestamp nextMorning(Timestamp now, const icu::Calendar& calendar);
  static Timestamp inOneHour(Timestamp now);
  static Timestamp inFiveMinutes(Timestamp now);
};

}  // namespace kivo
