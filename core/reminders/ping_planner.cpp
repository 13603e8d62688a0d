#include "reminders/ping_planner.h"

#include "capture/line_anchor.h"

namespace kivo {

std::string PingPlanner::contentHash(std::string_view title, const std::optional<std::string>& body,
                                     Timestamp fireAt) {
  std::string shown(title);
  shown += '\n';
  if (body) shown += *body;
  shown += '\n';
  shown += std::to_string(millisecondsSinceEpoch(fireAt));
  return fnv1a32Hex(shown);
}

std::vector<PlannedNotification> PingPlanner::plan(const NoteStore& store, bool hideContent,
                                                   Timestamp now) {
  const Timestamp after = roundToMilliseconds(now);
  return store.db().read([&](Connection& c) {
    std::vector<PlannedNotification> planned;
    auto rows = c.prepare(kQuery);
    rows.bindAll(after);
    while (rows.step()) {
      PlannedNotification note;
      note.pingId = rows.columnText(0);
      note.noteId = rows.columnText(1);
      note.fireAt = rows.columnTimestamp(4);
      if (hideContent) {
        note.title = hiddenTitle;
        note.body = std::string(hiddenBody);
      } else {
        note.title = rows.columnText(5);
        if (note.title.empty()) note.title = untitled;
        if (!rows.isNull(2) && !rows.isNull(3) && !rows.isNull(6)) {
          const std::string_view text = rows.columnTextView(6);
          const LineAnchor anchor{rows.columnInt64(2), rows.columnText(3)};
          if (auto line = LineAnchor::resolve(anchor, text)) {
            note.line = line;
            const auto range = *LineAnchor::lineRange(*line, text);
            std::string shown =
                lineDisplayText(text.substr(range.lower, range.upper - range.lower));
            if (!shown.empty()) note.body = std::move(shown);
          }
        }
      }
      note.contentHash = contentHash(note.title, note.body, note.fireAt);
      planned.push_back(std::move(note));
    }
    return planned;
  });
}

}  // namespace kivo
