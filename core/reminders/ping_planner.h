#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/timestamp.h"
#include "store/note_store.h"

namespace kivo {

// The notification that ought to be waiting for one pending ping.
struct PlannedNotification {
  std::string pingId;
  std::string noteId;
  std::string title;
  std::optional<std::string> body;  // the anchored line's display text, when shown
  Timestamp fireAt;
  std::optional<std::int64_t> line;  // where the anchor resolves now, when shown
  std::string contentHash;           // changes with the title, the body or the fire time

  bool operator==(const PlannedNotification&) const = default;
};

// Turns the pending pings into the notifications that should be waiting. Only reads.
struct PingPlanner {
  PingPlanner() = delete;

  static constexpr std::string_view hiddenTitle = "Kivo Notes";
  static constexpr std::string_view hiddenBody = "Reminder";
  static constexpr std::string_view untitled = "Untitled";
  // The one read of a plan, bound to `now` in whole milliseconds.
  static constexpr const char* kQuery =
      "SELECT p.id, p.noteId, p.anchorLine, p.anchorHash, p.fireAt, n.title,\n"
      "       CASE WHEN p.anchorLine IS NULL OR n.isLocked THEN NULL ELSE n.text END AS text\n"
      "FROM note_ping p JOIN note n ON n.id = p.noteId\n"
      "WHERE p.firedAt IS NULL AND p.fireAt > ? AND n.location = 'notes' AND n.deletedAt IS NULL\n"
      "ORDER BY p.fireAt, p.id";

  // One notification per pending ping due after `now` on a note in the notes list, by fire
  // time then ping id. With `hideContent` no title or line of a note is used; the text of a
  // locked note is never read.
  static std::vector<PlannedNotification> plan(const NoteStore& store, bool hideContent,
                                               Timestamp now);
  // 8 hexadecimal digits over the title, the body and the fire time in milliseconds.
  static std::string contentHash(std::string_view title, const std::optional<std::string>& body,
                                 Timestamp fireAt);
};

}  // namespace kivo
