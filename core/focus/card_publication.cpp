/*
 * Forecasts what the next-up card will show at a series of coming moments, and turns that forecast
 * into JSON text and back. build gathers the moments, asks FocusCard::selectCandidate about each
 * one, and passes the answer through entry, which cuts it down to the few texts the JSON holds.
 * encode and decode work on the finished value alone and need no database. Dates are rounded to
 * whole milliseconds before they enter a built publication, the same unit the JSON uses, so its
 * dates come back equal after a round trip.
 */
#include "focus/card_publication.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "capture/focus_clock.h"

namespace kivo {
namespace {

using Json = nlohmann::json;

// The lower bound is strict because now is already a moment of its own: a ping due exactly then is
// covered by the first entry. The upper bound is inclusive. With more pings than the limit, the
// earliest ones are kept.
constexpr const char* kUpcomingSQL =
    "SELECT p.fireAt FROM note_ping p JOIN note n ON n.id = p.noteId\n"
    "WHERE p.firedAt IS NULL AND p.fireAt > ? AND p.fireAt <= ?\n"
    "  AND n.location = 'notes' AND n.deletedAt IS NULL\n"
    "ORDER BY p.fireAt, p.id LIMIT ?";

// Dates further from 1970 than this (about 285 years) do not fit the clock's nanoseconds.
constexpr std::int64_t kMaxMilliseconds = 9'000'000'000'000;

// Compares against rawValue, so reading and writing share one spelling. A new state has to be
// added to this list as well as to the switch in rawValue, or decode rejects what encode wrote.
std::optional<CardPublication::State> stateFromRaw(std::string_view raw) {
  for (auto state : {CardPublication::State::candidate, CardPublication::State::empty,
                     CardPublication::State::locked})
    if (rawValue(state) == raw) return state;
  return std::nullopt;
}

// The result points into the object, so it is valid only as long as the parsed document lives.
const Json& required(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw CardPublicationError(std::string("missing \"") + key + "\"");
  return *found;
}

// Only an absent key counts as no value. A JSON null is present and not a string, so it throws;
// encode matches this by leaving the key out instead of writing null.
std::optional<std::string> optionalText(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) throw CardPublicationError(std::string("\"") + key + "\" is not text");
  return found->get<std::string>();
}

// The library reports non-negative integers as unsigned and also as integers, so the signed branch
// has to exclude them and in practice takes the negative dates. A fraction is rounded to the
// nearest millisecond: 1500.5 becomes 1501, and -1500.5 becomes -1501.
Timestamp decodeDate(const Json& value) {
  std::int64_t ms = 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    ms = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    const auto unsignedMs = value.get<std::uint64_t>();
    // The range is tested before the cast, since a value above the signed maximum would turn
    // negative and could pass the last check.
    if (unsignedMs > static_cast<std::uint64_t>(kMaxMilliseconds))
      throw CardPublicationError("date out of range");
    ms = static_cast<std::int64_t>(unsignedMs);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN, infinities and huge values must be stopped here, because llround has no defined result
    // for what does not fit its return type.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kMaxMilliseconds))
      throw CardPublicationError("date out of range");
    ms = std::llround(d);
  } else {
    throw CardPublicationError("\"date\" is not a number");
  }
  if (ms > kMaxMilliseconds || ms < -kMaxMilliseconds)
    throw CardPublicationError("date out of range");
  return timestampFromMilliseconds(ms);
}

}  // namespace

// The base is initialised before the member, so the message copies the reason before it is moved
// away.
CardPublicationError::CardPublicationError(std::string reason)
    : Error("The next-up card file could not be read: " + reason + "."),
      reason_(std::move(reason)) {}

std::string_view rawValue(CardPublication::State state) noexcept {
  switch (state) {
    case CardPublication::State::candidate:
      return "candidate";
    case CardPublication::State::empty:
      return "empty";
    case CardPublication::State::locked:
      return "locked";
  }
  return "";
}

// The single entry has no note, kind or text, so nothing about the notes reaches the publication
// while it is locked.
CardPublication CardPublication::lockedCard(Timestamp now) {
  return CardPublication{1, {Entry::bare(roundToMilliseconds(now), State::locked)}};
}

// Starts from an empty entry and fills it only when there is content to show, so no candidate
// simply means State::empty.
CardPublication::Entry CardPublication::entry(Timestamp date,
                                              const std::optional<FocusCandidate>& candidate) {
  Entry entry = Entry::bare(roundToMilliseconds(date), State::empty);
  if (!candidate) return entry;
  if (const auto* reminder = std::get_if<ReminderCandidate>(&candidate->value)) {
    // Returns before any field is filled: the candidate of a locked note still carries its title
    // and note id, and neither may reach the entry. Only reminders need this test, as the to-do
    // and capture queries skip locked notes.
    if (reminder->isLocked) {
      entry.state = State::locked;
      return entry;
    }
    entry.kind = "reminder";
    entry.title = reminder->title;
    entry.line = reminder->lineText;
  } else if (const auto* todo = std::get_if<TodoCandidate>(&candidate->value)) {
    entry.kind = "todo";
    entry.title = todo->title;
    entry.line = todo->lineText;
  } else {
    entry.kind = "capture";
    entry.title = std::get<NoteCandidate>(candidate->value).title;
  }
  entry.state = State::candidate;
  entry.noteId = candidate->noteId();
  return entry;
}

// The start of the next day is among the moments because hides run out then, so the card can
// change without any reminder falling due. Reminders at 15:00 and 16:00 give two moments, yet both
// entries show the 15:00 one unless it is hidden, since the reminder due longest comes first.
CardPublication CardPublication::build(const FocusCard& card, bool locked, Timestamp now,
                                       const icu::Calendar& calendar) {
  if (locked) return lockedCard(now);
  card.pruneExpiredHides(now);
  const Timestamp rounded = roundToMilliseconds(now);
  const auto& db = card.store().db();
  const auto upcoming = db.read([&](Connection& connection) {
    std::vector<Timestamp> times;
    auto s = connection.prepare(kUpcomingSQL);
    s.bindAll(rounded, rounded + std::chrono::seconds(86'400), maxReminderMoments);
    while (s.step()) times.push_back(roundToMilliseconds(s.columnTimestamp(0)));
    return times;
  });
  std::vector<Timestamp> moments{rounded,
                                 roundToMilliseconds(FocusClock::startOfNextDay(now, calendar))};
  moments.insert(moments.end(), upcoming.begin(), upcoming.end());
  std::sort(moments.begin(), moments.end());
  // A reminder may fall due exactly at the start of the next day. unique drops only neighbours, so
  // the sort has to come first.
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());

  CardPublication publication;
  for (Timestamp moment : moments) {
    auto candidate = db.read(
        [&](Connection& connection) { return FocusCard::selectCandidate(connection, moment); });
    publication.entries.push_back(entry(moment, candidate));
  }
  return publication;
}

// The texts are checked for valid UTF-8 only when dump runs, which is why the try block covers
// that call and not the building of the objects.
std::string CardPublication::encode(const CardPublication& publication) {
  Json entries = Json::array();
  for (const Entry& e : publication.entries) {
    Json object = {{"date", millisecondsSinceEpoch(e.date)}, {"state", rawValue(e.state)}};
    if (e.noteId) object["noteId"] = *e.noteId;
    if (e.kind) object["kind"] = *e.kind;
    if (e.title) object["title"] = *e.title;
    if (e.line) object["line"] = *e.line;
    entries.push_back(std::move(object));
  }
  const Json top = {{"entries", std::move(entries)}, {"version", publication.version}};
  try {
    return top.dump();
  } catch (const Json::exception&) {
    throw CardPublicationError("a text is not UTF-8");
  }
}

// Every failure leaves through CardPublicationError and no partial publication is returned: one
// bad entry rejects the whole text. An empty list of entries is accepted.
CardPublication CardPublication::decode(std::string_view bytes) {
  Json top;
  try {
    top = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception&) {
    throw CardPublicationError("malformed JSON");
  }
  if (!top.is_object()) throw CardPublicationError("not an object");
  const Json& version = required(top, "version");
  if (!version.is_number_integer()) throw CardPublicationError("\"version\" is not an integer");
  const Json& entries = required(top, "entries");
  if (!entries.is_array()) throw CardPublicationError("\"entries\" is not a list");

  CardPublication publication;
  // Converting an unsigned value above the signed maximum would wrap to a negative version, so it
  // is refused first.
  if (version.is_number_unsigned() &&
      version.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw CardPublicationError("\"version\" out of range");
  publication.version = version.get<std::int64_t>();
  for (const Json& object : entries) {
    if (!object.is_object()) throw CardPublicationError("an entry is not an object");
    Entry entry;
    entry.date = decodeDate(required(object, "date"));
    const Json& state = required(object, "state");
    if (!state.is_string()) throw CardPublicationError("\"state\" is not text");
    auto parsed = stateFromRaw(state.get_ref<const std::string&>());
    if (!parsed) throw CardPublicationError("unknown state");
    entry.state = *parsed;
    entry.noteId = optionalText(object, "noteId");
    entry.kind = optionalText(object, "kind");
    entry.title = optionalText(object, "title");
    entry.line = optionalText(object, "line");
    publication.entries.push_back(std::move(entry));
  }
  return publication;
}

}  // namespace kivo
