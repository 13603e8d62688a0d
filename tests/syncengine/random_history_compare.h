#pragma once

// What the devices of a random history hold, read out of their libraries as rows that must be
// alike on every device, and the helpers that read a note's text and fields.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "random_history_device.h"
#include "random_history_ops.h"
#include "store/note_store.h"
#include "sync/sync_blob_files.h"
#include "syncwire/sync_wire.h"

namespace kivo::test::history {

// A note deleted for good on another device is kept in this one's trash: such notes are left
// out of what the devices must agree on, with the tags only they carry.
inline constexpr const char* kKept =
    "(location<>'trash' OR NOT EXISTS(SELECT 1 FROM sync_shadow s WHERE "
    "s.entityType='note' AND s.entityId=n.id AND "
    "json_extract(CAST(s.wireEntity AS TEXT),'$.tombstone')))";
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}
// The last line (or the line before the pictures) is the one an edit rewrites.
inline std::string lastLineRewritten(const std::string& text, const std::string& line) {
  std::vector<std::string> lines = linesOf(text);
  std::size_t last = lines.size();
  while (last > 1 && lines[last - 1].starts_with("![](")) --last;
  if (last <= 1) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last++), "");
  lines[last - 1] = line;
  return joined(lines);
}
inline bool hasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// Every note's stored text (a locked note's sealed form), by id.
inline std::map<std::string, std::string> textsOf(HistoryDevice& device) {
  std::map<std::string, std::string> texts;
  device.db().read([&](Connection& c) {
    auto row = c.prepare("SELECT id, text || '|' || hex(COALESCE(encryptedPayload, '')) FROM note");
    while (row.step()) texts.emplace(row.columnText(0), row.columnText(1));
  });
  return texts;
}
// The conflict copies made of a note, and of those copies in turn.
inline std::vector<std::string> copiesOf(HistoryDevice& device, const std::string& id) {
  std::vector<std::string> copies;
  device.db().read([&](Connection& c) {
    auto row = c.prepare(
        "WITH RECURSIVE copy(id) AS (SELECT noteId FROM sync_conflict WHERE originalNoteId=?1 "
        "AND noteId<>?1 UNION SELECT s.noteId FROM sync_conflict s JOIN copy ON "
        "s.originalNoteId=copy.id AND s.noteId<>copy.id) SELECT id FROM copy");
    row.bindAll(id);
    while (row.step()) copies.push_back(row.columnText(0));
  });
  return copies;
}
// The fields of a note that one action sets: its place, its global pin, its lock.
inline std::map<std::string, std::string> fieldsOf(HistoryDevice& device, const std::string& id) {
  std::map<std::string, std::string> fields{
      {"place", "<none>"}, {"pin", "<none>"}, {"lock", "<none>"}};
  device.db().read([&](Connection& c) {
    auto row = c.prepare("SELECT location, isPinnedGlobal, isLocked FROM note WHERE id=?");
    row.bindAll(id);
    if (!row.step()) return;
    fields["place"] = row.columnText(0);
    fields["pin"] = row.columnText(1);
    fields["lock"] = row.columnText(2);
  });
  return fields;
}
inline std::int64_t count(AppDatabase& db, const std::string& sql) {
  return db.read([&](Connection& c) { return c.selectOne<std::int64_t>(sql).value_or(0); });
}
inline std::vector<std::string> rows(AppDatabase& db, const std::string& sql) {
  return db.read([&](Connection& c) {
    std::vector<std::string> out;
    auto statement = c.prepare(sql);
    while (statement.step()) {
      std::string row;
      for (int i = 0; i < statement.columnCount(); ++i)
        row += (i ? "|" : "") + (statement.isNull(i) ? std::string("<null>") : statement.columnText(i));
      out.push_back(row);
    }
    return out;
  });
}
inline std::vector<std::string> split(const std::string& row) {
  std::vector<std::string> fields;
  std::istringstream in(row);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  return fields;
}
// A note's text, a locked note's out of its sealed payload.
inline std::string readableText(HistoryDevice& device,
                                const std::shared_ptr<LockedNoteAccess>& access,
                                const std::string& id) {
  const std::optional<Note> note = device.store().note(id);
  if (!note) return "<missing>";
  if (!note->isLocked) return note->text;
  if (!access) return "<sealed>";
  try {
    return access->note(id)->text;
  } catch (const std::exception& error) {
    return std::string("<not opened: ") + error.what() + ">";
  }
}
inline std::vector<std::string> contentOf(HistoryDevice& device,
                                          const std::shared_ptr<LockedNoteAccess>& access) {
  std::vector<std::string> content;
  // One notes password for all: the envelope, which the locked notes below must open under.
  for (const std::string& row : rows(device.db(), "SELECT 'envelope', envelope FROM crypto_envelope"))
    content.push_back(row);
  for (const std::string& row :
       rows(device.db(), std::string("SELECT 'note', id, location, isPinnedGlobal, "
                                     "deletedAt IS NULL, isLocked FROM note n WHERE ") +
                             kKept + " ORDER BY id"))
    content.push_back(row + "|" + readableText(device, access, split(row)[1]));
  for (const std::string& row : rows(
           device.db(),
           std::string("SELECT 'tag', pathKey, iconName, isPinned FROM tag t WHERE iconName IS "
                       "NOT NULL OR isPinned OR EXISTS(SELECT 1 FROM note_tag nt JOIN note n "
                       "ON n.id=nt.noteId WHERE nt.tagId=t.id AND ") +
               kKept + ") ORDER BY pathKey"))
    content.push_back(row);
  // Which notes carry which tags, directly or through a child, and are pinned within them.
  for (const std::string& row :
       rows(device.db(), std::string("SELECT 'note tag', nt.noteId, t.pathKey, nt.isDirect, "
                                     "EXISTS(SELECT 1 FROM note_pin p WHERE p.noteId=nt.noteId "
                                     "AND p.tagId=nt.tagId) FROM note_tag nt JOIN tag t ON "
                                     "t.id=nt.tagId JOIN note n ON n.id=nt.noteId WHERE ") +
                             kKept + " ORDER BY nt.noteId, t.pathKey"))
    content.push_back(row);
  for (const std::string& row :
       rows(device.db(), std::string("SELECT 'pin', p.noteId, t.pathKey FROM note_pin p JOIN "
                                     "tag t ON t.id=p.tagId JOIN note n ON n.id=p.noteId WHERE "
                                     "NOT EXISTS(SELECT 1 FROM note_tag nt WHERE "
                                     "nt.noteId=p.noteId AND nt.tagId=p.tagId) AND ") +
                             kKept + " ORDER BY p.noteId, t.pathKey"))
    content.push_back(row);
  // A locked note's rows keep their names as stored and mark those its text does not link
  // by this device's own edits: what a person has of it is what its text links, opened.
  for (const std::string& row :
       rows(device.db(), std::string("SELECT noteId, filename FROM attachment a WHERE "
                                     "deletedAt IS NULL AND NOT EXISTS(SELECT 1 FROM note n "
                                     "WHERE n.id=a.noteId AND (n.isLocked OR NOT ") +
                             kKept + ")) ORDER BY noteId, filename")) {
    const std::vector<std::string> fields = split(row);
    const auto file = device.paths().attachmentsURL() / fields[0] / fields[1];
    content.push_back("attachment|" + row + "|" +
                      (std::filesystem::exists(file) ? sha256OfFile(file).first : "<missing>"));
  }
  for (const std::string& id : rows(device.db(), std::string("SELECT id FROM note n WHERE "
                                                              "isLocked AND ") +
                                                      kKept + " ORDER BY id")) {
    std::istringstream lines(readableText(device, access, id));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("![](") || !line.ends_with(")")) continue;
      const std::string name = line.substr(4, line.size() - 5);
      std::string opened = "<no key>";
      if (access) {
        try {
          opened = SyncWire::contentHash(access->decryptAttachmentData(name, id, HistoryOp::kOpenBytes));
        } catch (const std::exception& error) {
          opened = std::string("<") + error.what() + ">";
        }
      }
      content.push_back("locked attachment|" + id + "|" + name + "|" + opened);
    }
  }
  // Every picture row of a locked note, deleted or not: unlocking the note turns each into a
  // file of the note under the name its sealed content gives, with the bytes its file holds.
  for (const std::string& row :
       rows(device.db(), std::string("SELECT a.noteId, a.id, a.filename, a.deletedAt IS NULL "
                                     "FROM attachment a JOIN note n ON n.id=a.noteId WHERE "
                                     "n.isLocked AND ") +
                             kKept + " ORDER BY a.noteId, a.id")) {
    const std::vector<std::string> fields = split(row);
    std::string name = "<no key>";
    std::string opened = "<no key>";
    if (access) {
      try {
        const LockedNotePayload sealed =
            LockedNotePayload::open(*device.store().note(fields[0]), access->requireKey());
        name = "<not listed>";
        opened = "<not listed>";
        for (const auto& [shown, stored] : sealed.attachments)
          if (stored == fields[2]) {
            name = shown;
            opened = SyncWire::contentHash(
                access->decryptAttachmentData(shown, fields[0], 1 << 20));
          }
      } catch (const std::exception& error) {
        opened = std::string("<") + error.what() + ">";
      }
    }
    content.push_back("locked picture row|" + row + "|" + name + "|" + opened);
  }
  return content;
}
inline bool settled(const std::vector<std::unique_ptr<HistoryDevice>>& devices,
                    const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
  for (const auto& device : devices)
    for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
      if (count(device->db(), std::string("SELECT COUNT(*) FROM ") + table) > 0) return false;
  const std::vector<std::string> reference = contentOf(*devices[0], open[0]);
  for (std::size_t d = 0; d < devices.size(); ++d)
    if (contentOf(*devices[d], open[d]) != reference) return false;
  return true;
}
inline std::string diff(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  std::string out;
  for (const std::string& row : left)
    if (std::find(right.begin(), right.end(), row) == right.end()) out += "  only in the first: " + row + "\n";
  for (const std::string& row : right)
    if (std::find(left.begin(), left.end(), row) == left.end()) out += "  only in the second: " + row + "\n";
  return out;
}

// The first way the settled devices' libraries differ, read against the first device's; or a
// pin within a tag its note does not carry.
inline std::optional<std::string> differences(
    const std::vector<std::unique_ptr<HistoryDevice>>& devices,
    const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
  const std::vector<std::string> reference = contentOf(*devices[0], open[0]);
  for (const std::string& row : reference)
    if (row.starts_with("pin|")) return "a note is pinned in a tag it does not carry: " + row;
  for (std::size_t d = 1; d < devices.size(); ++d) {
    const std::vector<std::string> content = contentOf(*devices[d], open[d]);
    if (content != reference)
      return "devices 0 and " + std::to_string(d) + " differ:\n" + diff(reference, content);
  }
  return std::nullopt;
}

}  // namespace kivo::test::history
