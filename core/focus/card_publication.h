#pragma once

#include <unicode/calendar.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focus/focus_card.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// A publication file that does not hold a valid publication.
class CardPublicationError : public Error {
 public:
  explicit CardPublicationError(std::string reason);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// A dated forecast of the next-up card: for now, the start of the next day and each reminder due
// within 24 hours, what the card shows from that moment on.
struct CardPublication {
  enum class State { candidate, empty, locked };

  struct Entry {
    Timestamp date;  // whole milliseconds
    State state = State::empty;
    std::optional<std::string> noteId;
    std::optional<std::string> kind;  // "reminder", "todo" or "capture"
    std::optional<std::string> title;
    std::optional<std::string> line;
    bool operator==(const Entry&) const = default;
    // An entry without content.
    static Entry bare(Timestamp date, State state) {
      Entry entry;
      entry.date = date;
      entry.state = state;
      return entry;
    }
  };

  std::int64_t version = 1;
  std::vector<Entry> entries;  // ascending dates, no two alike
  bool operator==(const CardPublication&) const = default;

  // The most entries a built publication has: two fixed moments and eight reminder times.
  static constexpr std::size_t maxEntries = 10;
  static constexpr std::int64_t maxReminderMoments = 8;

  // Drops expired hides, then asks the card for its candidate at each moment, each in its own
  // read. `locked` gives the locked publication without touching the database.
  static CardPublication build(const FocusCard& card, bool locked, Timestamp now,
                               const icu::Calendar& calendar);
  static CardPublication lockedCard(Timestamp now);
  // The entry for a moment from the card's candidate then.
  static Entry entry(Timestamp date, const std::optional<FocusCandidate>& candidate);

  // Compact UTF-8 JSON, keys in byte order, dates as integer milliseconds since 1970, absent
  // fields left out. CardPublicationError for text that is not UTF-8.
  static std::string encode(const CardPublication& publication);
  // Strict: CardPublicationError for malformed JSON, a missing required key, a value of the wrong
  // type, a date out of range or an unknown state.
  static CardPublication decode(std::string_view bytes);
  static std::string fileName() { return "Card/next-up.json"; }
};

std::string_view rawValue(CardPublication::State state) noexcept;

}  // namespace kivo
