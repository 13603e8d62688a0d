#pragma once

// What a person meant by the actions of a random history, recorded as they are played, and the
// checks that the settled devices hold it: the last edit of every note, each slot line's last
// text (merged where only different lines were edited apart), and what one device alone made of
// a note's place, pin and lock.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "privacy/locked_note_access.h"
#include "random_history_compare.h"
#include "random_history_device.h"
#include "random_history_ops.h"

namespace kivo::test::history {

struct HistoryIntents {
  std::map<std::string, std::string> lastMarker;  // note id -> marker of its last edit
  std::set<std::string> deleted;  // notes deleted for good somewhere, at some point
  // Notes deleted for good by a device (the value) that had seen every version of them the
  // others had, while none of them had an edit of the note still to send, and that nobody acted
  // on afterwards: such a note is gone from every device, its pictures with it.
  std::map<std::string, int> goneForGood;
  // Every note (a copy included) whose locked version has left some device, and the notes a
  // person unlocked: the others must end locked wherever they are kept, whatever else happened
  // to them. A lock that never left its device, its note then deleted for good there, no other
  // device can know of.
  std::set<std::string> sealed;
  std::set<std::string> unlocked;
  // What a person last made of each note's place, pin and lock, and which devices ever changed
  // each: where one device alone did, every device must end with what it made.
  struct Intent {
    std::map<std::string, std::string> value;            // field -> value
    std::map<std::string, std::set<int>> devices;        // field -> devices that changed it
  };
  std::map<std::string, Intent> intents;
  // Each note's slot lines: the last marker written into each and the devices that wrote it,
  // and whether anything but a slot edit ever changed the note's text (an edit, a picture, a
  // tag's rename, a lock).
  struct Slot {
    std::string marker;
    std::set<int> devices;
  };
  std::map<std::string, std::map<int, Slot>> slotMarkers;
  std::set<std::string> textChangedOtherwise;
  // The getting-started notes as seeded, and the lines of them rewritten, as slots are.
  std::map<std::string, std::string> starterTexts;
  std::map<std::string, std::map<int, Slot>> starterLines;
  static std::string starterLine(int line, const std::string& marker) {
    return (line == 0 ? "# Starter edited " : "Starter line edited ") + marker;
  }
  // A getting-started note's text with its title (`line` 0) or its last line before its tag
  // rewritten as starterLine writes it; none when it has no such line.
  static std::optional<std::string> starterRewritten(const std::string& text, int line,
                                                     const std::string& marker) {
    std::vector<std::string> lines = linesOf(text);
    std::size_t at = 0;
    if (line != 0) {
      at = lines.size();
      while (at > 1 && (lines[at - 1].empty() || lines[at - 1].starts_with("#getting"))) --at;
      if (at <= 1) return std::nullopt;
      --at;
    }
    if (lines.empty()) return std::nullopt;
    lines[at] = starterLine(line, marker);
    return joined(lines);
  }
  // The device rewrote that line of the getting-started note.
  void starterEdited(const std::string& id, int line, int device, const std::string& marker) {
    lastMarker[id] = marker;
    Slot& slot = starterLines[id][line];
    slot.marker = marker;
    slot.devices.insert(device);
  }

  // Device `by` is about to delete note `id` for good.
  void deletingForGood(const std::vector<std::unique_ptr<HistoryDevice>>& devices, int by,
                       const std::string& id) {
    const auto revision = [&](HistoryDevice& device) {
      return count(device.db(), "SELECT COALESCE(MAX(serverRevision), 0) FROM sync_shadow WHERE "
                                "entityType='note' AND entityId='" + id + "'");
    };
    const std::int64_t seen = revision(*devices[static_cast<std::size_t>(by)]);
    for (std::size_t d = 0; d < devices.size(); ++d) {
      if (static_cast<int>(d) == by) continue;
      HistoryDevice& other = *devices[d];
      const std::string mine =
          "(localId='" + id + "' OR localId IN (SELECT id FROM attachment WHERE noteId='" + id + "'))";
      if (revision(other) > seen ||
          count(other.db(), "SELECT COUNT(*) FROM sync_dirty WHERE " + mine) > 0 ||
          count(other.db(), "SELECT COUNT(*) FROM sync_outbox WHERE " + mine) > 0) {
        goneForGood.erase(id);
        return;
      }
    }
    goneForGood[id] = by;
  }

  // What the device's action `op` on note `id` (none for a tag's) changed, against its
  // fields and every note's text `before` it: the note's place, pin and lock where they moved,
  // and each note whose text it rewrote otherwise than in a slot line, as a tag's rename or
  // deletion rewrites notes, their markers staying in their texts.
  void recordEffects(HistoryDevice& device, const HistoryOp& op, const std::string& id,
                     const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& textsBefore) {
    if (op.kind != HistoryOp::Kind::deleteForever) goneForGood.erase(id);
    for (const auto& [changed, text] : textsOf(device)) {
      if (textsBefore.contains(changed) && textsBefore.at(changed) != text) goneForGood.erase(changed);
      if (!(op.kind == HistoryOp::Kind::editLine && changed == id) &&
          textsBefore.contains(changed) && textsBefore.at(changed) != text)
        textChangedOtherwise.insert(changed);
    }
    if (id.empty() || !device.store().note(id)) return;
    Intent& intent = intents[id];
    for (const auto& [field, value] : fieldsOf(device, id))
      if (before.at(field) != value) {
        intent.value[field] = value;
        intent.devices[field].insert(op.device);
      }
  }

  // The notes locked on `device` after its run, with nothing of them waiting to go.
  void recordSealed(HistoryDevice& device) {
    for (const std::string& id :
         rows(device.db(), "SELECT id FROM note n WHERE isLocked AND NOT EXISTS(SELECT 1 FROM "
                           "sync_dirty d WHERE d.entityType='note' AND d.localId=n.id) AND NOT "
                           "EXISTS(SELECT 1 FROM sync_outbox o WHERE o.entityType='note' AND "
                           "o.localId=n.id)"))
      sealed.insert(id);
  }

  // Two versions are kept apart only where their texts differ: a kept copy holding its kept
  // original's text is the note doubled. Each copy is looked at where it is first seen, right
  // after the run that made it, so that a later edit of either does not hide it; at the end only
  // one no run made is, since later edits may make two texts that were apart alike (a tag
  // deleted from both), which is the person's doing.
  static constexpr const char* kCopiesSQL =
      "SELECT noteId, originalNoteId FROM sync_conflict WHERE noteId<>originalNoteId";
  std::set<std::string> copiesSeen;
  std::optional<std::string> doubled;
  void recordCopies(HistoryDevice& device, const std::shared_ptr<LockedNoteAccess>& access) {
    for (const std::string& row : rows(device.db(), kCopiesSQL)) {
      const std::vector<std::string> ids = split(row);
      if (copiesSeen.insert(ids[0]).second && !doubled)
        doubled = sameTextCopy(device, access, ids[0], ids[1]);
    }
  }
  static std::optional<std::string> sameTextCopy(HistoryDevice& device,
                                                 const std::shared_ptr<LockedNoteAccess>& access,
                                                 const std::string& copy,
                                                 const std::string& original) {
    for (const std::string& id : {copy, original})
      if (count(device.db(), "SELECT COUNT(*) FROM note n WHERE id='" + id + "' AND " + kKept) == 0)
        return std::nullopt;
    // Moved to two places apart (archived on one computer, trashed on another), the merge keeps
    // one version in each place, as its rules ask: that copy is not the text doubled.
    if (count(device.db(), "SELECT COUNT(DISTINCT location) FROM note WHERE id IN ('" + copy +
                               "','" + original + "')") > 1)
      return std::nullopt;
    const std::string text = readableText(device, access, copy);
    if (text.starts_with("<") || text != readableText(device, access, original))
      return std::nullopt;
    return "conflict copy " + copy + " of note " + original + " holds its text:\n" + text;
  }

  // The first intent the settled devices (alike already) do not hold, read on the first one.
  std::optional<std::string> check(const std::vector<std::unique_ptr<HistoryDevice>>& devices,
                                   const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
    // A lock nobody took off holds on every device, deleted for good elsewhere or not: no merge
    // leaves the note, or a locked copy of it, readable without the password.
    for (std::size_t d = 0; d < devices.size(); ++d)
      for (const std::string& id :
           rows(devices[d]->db(), std::string("SELECT id FROM note n WHERE NOT isLocked AND ") + kKept))
        if (sealed.contains(id) && !unlocked.contains(id))
          return "device " + std::to_string(d) + ": note " + id +
                 ", locked before and unlocked by nobody, ends readable without the password";
    for (const auto& [id, by] : goneForGood)
      for (std::size_t d = 0; d < devices.size(); ++d)
        // Elsewhere a pulled deletion moves an unchanged note to the trash, to stay there alone.
        if (count(devices[d]->db(), "SELECT COUNT(*) FROM note WHERE id='" + id + "'" +
                                        (static_cast<int>(d) == by ? "" : " AND location!='trash'")) > 0)
          return "device " + std::to_string(d) + ": note " + id + ", deleted for good by device " +
                 std::to_string(by) + " when no other had an edit of it to send, is still there";
    // What one device alone made of a note's place, pin or lock holds everywhere: in the note, or
    // where two versions were kept apart, in the copy that holds that device's version.
    for (const auto& [id, intent] : intents) {
      if (deleted.contains(id) || !devices[0]->store().note(id)) continue;
      std::vector<std::map<std::string, std::string>> versions{fieldsOf(*devices[0], id)};
      for (const std::string& copy : copiesOf(*devices[0], id))
        versions.push_back(fieldsOf(*devices[0], copy));
      for (const auto& [field, value] : intent.value) {
        if (intent.devices.at(field).size() != 1) continue;
        if (std::none_of(versions.begin(), versions.end(),
                         [&](const auto& fields) { return fields.at(field) == value; }))
          return "note " + id + ": device " + std::to_string(*intent.devices.at(field).begin()) +
                 " alone made its " + field + " " + value + ", and it ends " +
                 versions.front().at(field);
      }
    }
    // Slot lines: what was last written into each is in the note or in a copy of it; and where
    // only slot edits changed a note's text and no two devices wrote the same slot or set the
    // same field, the edits merged: every one in the note, and no copy made.
    for (const auto& [id, slotLines] : slotMarkers) {
      if (deleted.contains(id) || !devices[0]->store().note(id)) continue;
      bool apart = !textChangedOtherwise.contains(id);
      for (const auto& [field, editors] : intents[id].devices) apart = apart && editors.size() < 2;
      if (std::optional<std::string> failure =
              linesHeld("note", *devices[0], open[0], id, slotLines, apart, HistoryOp::slotLine))
        return failure;
    }
    if (std::optional<std::string> failure = checkStarters(devices, open)) return failure;
    if (std::optional<std::string> failure = checkPictures(devices, open)) return failure;
    if (doubled) return doubled;
    for (const std::string& row : rows(devices[0]->db(), kCopiesSQL))
      if (!copiesSeen.contains(split(row)[0]))
        if (std::optional<std::string> failure =
                sameTextCopy(*devices[0], open[0], split(row)[0], split(row)[1]))
          return failure;
    // Nothing doubled, nothing lost: each note's last edit is in the note or in a copy of it.
    std::map<std::string, int> texts;
    std::vector<std::string> all;
    for (const std::string& row :
         rows(devices[0]->db(),
              // A conflict copy is both versions kept on purpose, not a note doubled.
              std::string("SELECT id, isLocked, ") + kKept +
                  " AND NOT EXISTS(SELECT 1 FROM sync_conflict WHERE noteId=n.id) FROM note n")) {
      const std::vector<std::string> fields = split(row);
      const std::string text = readableText(*devices[0], open[0], fields[0]);
      if (fields[2] != "0") ++texts[text];
      all.push_back(text);
    }
    for (const auto& [text, n] : texts)
      if (n > 1) return "a note is there " + std::to_string(n) + " times: " + text;
    for (const auto& [id, marker] : lastMarker) {
      if (deleted.contains(id)) continue;
      const bool kept = std::any_of(all.begin(), all.end(),
                                    [&](const std::string& text) { return marks(text, marker); });
      if (!kept) return "the last edit of note " + id + " (" + marker + ") is lost";
    }
    return std::nullopt;
  }

  // Whether the text holds the marker as written, not only as the start of a longer one.
  static bool marks(const std::string& text, const std::string& marker) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      const std::size_t end = at + marker.size();
      if (end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == '|')
        return true;
    }
    return false;
  }

  // Every picture a kept note's text links is a live row of the note with its file, on every
  // device, and a locked note's opens with the notes key: a transfer broken off is finished by
  // a later run, and no merge keeps a link to a picture that is gone.
  static std::optional<std::string> checkPictures(
      const std::vector<std::unique_ptr<HistoryDevice>>& devices,
      const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
    for (std::size_t d = 0; d < devices.size(); ++d) {
      HistoryDevice& device = *devices[d];
      for (const std::string& row :
           rows(device.db(), std::string("SELECT id, isLocked FROM note n WHERE ") + kKept)) {
        const std::vector<std::string> fields = split(row);
        const std::string& id = fields[0];
        for (const std::string& line : linesOf(readableText(device, open[d], id))) {
          if (!line.starts_with("![](") || !line.ends_with(")")) continue;
          const std::string name = line.substr(4, line.size() - 5);
          const std::string where = "device " + std::to_string(d) + ": note " + id + " links " + name;
          if (fields[1] != "0") {
            try {
              if (!open[d]) return where + ", locked, and its notes are not open";
              (void)open[d]->decryptAttachmentData(name, id, HistoryOp::kOpenBytes);
            } catch (const std::exception& error) {
              return where + ", which does not open: " + error.what();
            }
            continue;
          }
          if (count(device.db(), "SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL AND noteId='" +
                                     id + "' AND filename='" + name + "'") == 0)
            return where + " without a live row";
          if (!std::filesystem::exists(device.paths().attachmentsURL() / id / name))
            return where + " without its file";
        }
      }
    }
    return std::nullopt;
  }

  // The last text written into each rewritten line of a note (`lineText` of its number and
  // marker) is in the note or in a copy of it; where the lines' writers stayed `apart` (no two
  // wrote one line), the writes merged: every one in the note, and no copy made.
  static std::optional<std::string> linesHeld(
      const std::string& what, HistoryDevice& device,
      const std::shared_ptr<LockedNoteAccess>& access, const std::string& id,
      const std::map<int, Slot>& lines, bool apart,
      const std::function<std::string(int, const std::string&)>& lineText) {
    const std::vector<std::string> copies = copiesOf(device, id);
    std::vector<std::string> texts{readableText(device, access, id)};
    for (const std::string& copy : copies) texts.push_back(readableText(device, access, copy));
    for (const auto& [number, slot] : lines) {
      apart = apart && slot.devices.size() < 2;
      const std::string line = lineText(number, slot.marker);
      if (std::none_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return hasLine(text, line); }))
        return what + " " + id + ": its last \"" + line + "\" is lost";
    }
    if (!apart) return std::nullopt;
    if (!copies.empty())
      return what + " " + id + " has a conflict copy though its devices edited different lines";
    for (const auto& [number, slot] : lines)
      if (!hasLine(texts.front(), lineText(number, slot.marker)))
        return what + " " + id + ": \"" + lineText(number, slot.marker) + "\" did not merge into it";
    return std::nullopt;
  }

  // A getting-started note nobody rewrote is as seeded, every library's own having yielded to
  // the account's, with no copy; the last text of each line rewritten is in the note or a copy,
  // and where no two devices rewrote the same line, all are in the note and no copy is made.
  std::optional<std::string> checkStarters(
      const std::vector<std::unique_ptr<HistoryDevice>>& devices,
      const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
    for (const auto& [id, seeded] : starterTexts) {
      const auto edited = starterLines.find(id);
      if (edited == starterLines.end()) {
        const std::size_t copies = copiesOf(*devices[0], id).size();
        const std::string text = readableText(*devices[0], open[0], id);
        if (text != seeded || copies > 0)
          return "getting-started note " + id + ", rewritten nowhere, ends with " +
                 std::to_string(copies) + " copies and the text:\n" + text;
        continue;
      }
      if (std::optional<std::string> failure = linesHeld("getting-started note", *devices[0],
                                                         open[0], id, edited->second, true,
                                                         starterLine))
        return failure;
    }
    return std::nullopt;
  }
};

}  // namespace kivo::test::history
