#pragma once

// Plays a random history's actions on its devices, as a person and the application would, and
// records what each meant; then every device comes back and syncs until nothing moves.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/service/automation_service.h"
#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/note_privacy.h"
#include "foundation/canonical_key.h"
#include "gettingstarted/getting_started_notes.h"
#include "privacy/locked_note_access.h"
#include "random_history_compare.h"
#include "random_history_device.h"
#include "random_history_intent.h"
#include "random_history_ops.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "syncapply/sync_materializer.h"
#include "syncwire/sync_wire.h"

namespace kivo::test::history {

class HistoryRun {
 public:
  explicit HistoryRun(std::vector<std::unique_ptr<HistoryDevice>>& devices)
      : devices(devices), away(devices.size(), 0), paired(devices.size(), true),
        removed(devices.size(), false), open(devices.size()), openedWith(devices.size()) {}

  // Plays `ops`, then lets every device settle: the first thing that went wrong on the way.
  std::optional<std::string> play(const std::vector<HistoryOp>& ops) {
    for (const HistoryOp& op : ops)
      if (op.kind == HistoryOp::Kind::join) paired[static_cast<std::size_t>(op.device)] = false;
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (std::optional<std::string> failure = apply(ops[i], i)) return failure;
    return settle();
  }
  // Each device's locked notes, open where the account's password was typed there.
  const std::vector<std::shared_ptr<LockedNoteAccess>>& opened() const { return open; }
  HistoryIntents& intents() { return meant; }

 private:
  static constexpr const char* kNotesPassword = "history password";
  std::vector<std::unique_ptr<HistoryDevice>>& devices;
  std::vector<std::string> noteIds;  // by the order of creation
  HistoryIntents meant;

  std::vector<int> away;
  std::vector<bool> paired;  // false for a device until it joins the account
  std::vector<bool> removed;  // removed by the account, until it joins again
  // Each device's locked notes while open, the account's password typed there.
  std::vector<std::shared_ptr<LockedNoteAccess>> open;
  bool passwordMade = false;
  // Every notes password set, by its envelope, with its key kept as the keyring keeps it, for
  // quick opening.
  struct Password {
    std::string text;
    SymmetricKey key;
  };
  std::map<std::string, Password> passwords;
  std::vector<std::string> openedWith;  // the envelope of open[d]
  // Each device's own clock: a second a step, set apart from the others by minutes either way
  // (a later edit may carry an earlier time than one it follows), and now and then two
  // devices' times the same.
  std::int64_t clock = 0;
  int acting = 0;

  std::optional<std::string> storedEnvelope(std::size_t d) {
    return devices[d]->db().read([](Connection& c) {
      return c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1");
    });
  }
  void setPassword(std::size_t d, const std::string& text) {
    open[d] = NotePrivacy(devices[d]->store()).setPassword(text);
    openedWith[d] = *storedEnvelope(d);
    passwords.insert_or_assign(openedWith[d], Password{text, open[d]->requireKey()});
    passwordMade = true;
  }
  // The device's locked notes opened with the password of its envelope: the account's, made
  // by the first device that locks a note and reaching the others with their syncs (nothing
  // before it reached this one), or one a device set of its own meanwhile.
  std::shared_ptr<LockedNoteAccess> openNotes(std::size_t d) {
    const std::optional<std::string> envelope = storedEnvelope(d);
    if (open[d] && envelope == openedWith[d]) return open[d];
    if (open[d]) {
      // Its password changed by a sync: the notes open with the new one.
      open[d]->revoke();
      open[d].reset();
    }
    const NotePrivacy privacy(devices[d]->store());
    if (envelope) {
      const Password& password = passwords.at(*envelope);
      open[d] = privacy.unlockWithKey(password.key, *privacy.envelope());
      openedWith[d] = *envelope;
    } else if (!passwordMade) {
      setPassword(d, kNotesPassword);
    }
    return open[d];
  }
  // A device whose own password lost to the account's is told so and is given the account's
  // as well, beside its own that opens its notes.
  SyncRunSummary run(std::size_t d, CuttingTransport::Cut cut) {
    std::optional<std::string> password;
    if (open[d]) {
      password = passwords.at(openedWith[d]).text;
      const bool told = devices[d]->db().read([](Connection& c) {
        return c
            .selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE "
                             "entityType='keyBundle' AND waitingForUnlock=1)")
            .value_or(false);
      });
      if (told)
        if (const auto account = devices[d]->accountEnvelope(); account && passwords.contains(*account))
          password = passwords.at(*account).text;
    }
    SyncRunSummary summary;
    try {
      summary = devices[d]->run(cut, open[d], password);
    } catch (...) {
      // A run cut short keeps what it applied before the cut, a conflict copy among it: that
      // copy is looked at now too, before a later edit can make the two texts alike.
      meant.recordCopies(*devices[d], open[d]);
      throw;
    }
    meant.recordSealed(*devices[d]);
    meant.recordCopies(*devices[d], open[d]);
    if (open[d] && storedEnvelope(d) != openedWith[d]) openNotes(d);
    return summary;
  }
  Timestamp now() {
    static constexpr std::int64_t kSkew[] = {0, -90, 90, -7, 7};
    const std::int64_t skew = kSkew[static_cast<std::size_t>(acting) % std::size(kSkew)];
    return Timestamp(std::chrono::seconds(1'765'000'000 + ++clock + skew));
  }

  // Plays the history's `i`th action.
  std::optional<std::string> apply(const HistoryOp& op, std::size_t i) {
    if (op.kind == HistoryOp::Kind::newcomer) return joinNewComputer(op);
    // A new computer's actions before it came, its coming left out of a shortened history.
    if (static_cast<std::size_t>(op.device) >= devices.size()) return std::nullopt;
    acting = op.device;
    HistoryDevice& device = *devices[static_cast<std::size_t>(op.device)];
    NoteStore& store = device.store();
    const std::string tag = HistoryOp::tagName(op.tag);
    const std::string marker = "line " + std::to_string(i);
    using K = HistoryOp::Kind;
    if (op.kind == K::writeDuring) return runWhileWriting(op, marker);
    if (op.kind == K::writeInApply) return runWhileWritingInApply(op, marker);
    if (op.kind == K::cutBlobs) {
      if (away[static_cast<std::size_t>(op.device)] > 0 || !paired[static_cast<std::size_t>(op.device)] ||
          removed[static_cast<std::size_t>(op.device)])
        return std::nullopt;
      // The transfer broken off fails the run, or a later one finishes it: both are fine here,
      // what must hold is that the next runs bring every picture over.
      if (device.cutBlobs(op.other)) {
        try {
          run(static_cast<std::size_t>(op.device), {});
        } catch (const std::exception&) {
        }
        device.cutBlobs(0);
        return std::nullopt;
      }
      return apply(HistoryOp{K::sync, op.device}, i);
    }
    if (op.kind == K::sync) {
      if (away[static_cast<std::size_t>(op.device)] > 0 || !paired[static_cast<std::size_t>(op.device)])
        return std::nullopt;
      const bool refused = removed[static_cast<std::size_t>(op.device)];
      try {
        run(static_cast<std::size_t>(op.device), {op.other, op.flag, 0, nullptr});
      } catch (const std::exception& error) {
        if (op.other == 0 && !refused)
          return "device " + std::to_string(op.device) + "'s run failed: " + error.what();
        return std::nullopt;
      }
      if (refused && op.other == 0)
        return "device " + std::to_string(op.device) + "'s run went through though the account removed it";
      return std::nullopt;
    }
    for (int& steps : away)
      if (steps > 0) --steps;
    if (op.kind == K::stayAway) {
      away[static_cast<std::size_t>(op.device)] = op.other;
      return std::nullopt;
    }
    if (op.kind == K::ownPassword) {
      if (!storedEnvelope(static_cast<std::size_t>(op.device)))
        setPassword(static_cast<std::size_t>(op.device), "history password " + std::to_string(i));
      return std::nullopt;
    }
    if (op.kind == K::closeNotes) {
      if (auto& access = open[static_cast<std::size_t>(op.device)]) {
        access->revoke();
        access.reset();
      }
      return std::nullopt;
    }
    if (op.kind == K::remove && device.canRejoin()) {
      device.remove();
      removed[static_cast<std::size_t>(op.device)] = true;
      return std::nullopt;
    }
    if (op.kind == K::rejoin) {
      rejoin(static_cast<std::size_t>(op.device));
      return std::nullopt;
    }
    if (op.kind == K::recover) {
      if (!device.canRecover()) return std::nullopt;
      device.recover();
      removed[static_cast<std::size_t>(op.device)] = false;
      paired[static_cast<std::size_t>(op.device)] = true;
      return std::nullopt;
    }
    if (op.kind == K::join) {
      paired[static_cast<std::size_t>(op.device)] = true;
      return std::nullopt;
    }
    if (op.kind == K::starters) {
      for (const std::string& id : GettingStartedNotes::seedIfNew(store, true))
        meant.starterTexts[id] = store.note(id)->text;
      return std::nullopt;
    }
    if (op.kind == K::editStarter) {
      editStarter(op, marker);
      return std::nullopt;
    }
    if (op.kind == K::create) {
      std::string text = "Note " + std::to_string(op.note) + "\n\n";
      // A body this large goes out of line once it is locked.
      for (int line = 0; text.size() < static_cast<std::size_t>(op.other) * 1024; ++line)
        text += "body line " + std::to_string(line) + " of a long note, kept as it was\n";
      for (int slot = 0; slot < HistoryOp::kSlots; ++slot)
        text += HistoryOp::slotLine(slot, "-") + "\n\n";
      const Note note = store.createNote(text + marker + " #" + tag, now());
      noteIds.resize(std::max(noteIds.size(), static_cast<std::size_t>(op.note) + 1));
      noteIds[static_cast<std::size_t>(op.note)] = note.id;
      meant.lastMarker[note.id] = marker;
      return std::nullopt;
    }
    return applyToNote(op, i);
  }

  // A computer that never had the library joins as the next device, by the recovery words,
  // its getting-started notes alone in it: they yield to the account's versions where it
  // has them, and it must end with everything the others hold.
  std::optional<std::string> joinNewComputer(const HistoryOp& op) {
    if (static_cast<std::size_t>(op.device) != devices.size()) return std::nullopt;
    std::unique_ptr<HistoryDevice> computer = devices.front()->newComputer();
    if (!computer) return std::nullopt;
    for (const std::string& id : GettingStartedNotes::noteIds())
      if (const std::optional<Note> note = computer->store().note(id))
        meant.starterTexts.try_emplace(id, note->text);
    devices.push_back(std::move(computer));
    away.push_back(0);
    paired.push_back(true);
    removed.push_back(false);
    open.emplace_back();
    openedWith.emplace_back();
    return std::nullopt;
  }

  void rejoin(std::size_t d) {
    if (!removed[d]) return;
    devices[d]->rejoin();
    removed[d] = false;
  }

  // A run of the device during which another process, as the command-line tool does, opens
  // the library on a connection of its own and rewrites the note's last line just before the
  // run's nth request (after the run, if it made fewer); a locked note it leaves alone.
  std::optional<std::string> runWhileWriting(const HistoryOp& op, const std::string& marker) {
    const auto d = static_cast<std::size_t>(op.device);
    if (away[d] > 0 || !paired[d] || removed[d] || static_cast<std::size_t>(op.note) >= noteIds.size() ||
        noteIds[static_cast<std::size_t>(op.note)].empty())
      return std::nullopt;
    const std::string id = noteIds[static_cast<std::size_t>(op.note)];
    const std::string line = marker + " #" + HistoryOp::tagName(op.tag);
    bool wrote = false;
    const auto write = [&] {
      wrote = true;
      writeAside(d, id, line, marker, now());
    };
    try {
      run(d, {0, false, op.other, write});
      if (!wrote) write();
    } catch (const std::exception& error) {
      return "device " + std::to_string(op.device) + "'s run failed while another process wrote: " +
             error.what();
    }
    return writerRefused;
  }

  // Another process opens the library on a connection of its own and rewrites the note's last
  // line through the command-line tool's write; a locked note (or one not here) it leaves alone.
  // A refusal is that process's own failure, kept for the history to report, never the run's.
  bool writeAside(std::size_t d, const std::string& id, const std::string& line,
                  const std::string& marker, Timestamp at) {
    const AppDatabase other(devices[d]->paths().databaseURL());
    const NoteStore store(other, nullptr, devices[d]->paths());
    const std::optional<Note> note = store.note(id);
    if (!note || note->isLocked) return false;
    AutomationContext context;
    context.now = [at] { return at; };
    const AutomationService tool(AutomationLibrary{devices[d]->paths(), other, store},
                                 std::move(context));
    try {
      tool.updateText(NoteSelector::id(id), false, {}, {}, [&](const Note& current, const auto&) {
        return lastLineRewritten(current.text, line);
      });
    } catch (const std::exception& error) {
      // The run, going on meanwhile, may have locked the note since it was read: the tool's
      // refusal of a locked note is what it owes, and the note is left alone.
      if (const std::optional<Note> after = store.note(id); after && after->isLocked) return false;
      if (!writerRefused)
        writerRefused = "another process's write of a note of device " + std::to_string(d) +
                        " was refused: " + error.what();
      return false;
    }
    meant.lastMarker[id] = marker;
    meant.textChangedOtherwise.insert(id);
    meant.goneForGood.erase(id);
    return true;
  }
  // The first write of another process that was refused.
  std::optional<std::string> writerRefused;

  // What the materializer's step hook calls while a history's run applies what it pulled.
  static std::function<void(const char* step, const std::string& noteId)>& applyWriter() {
    static std::function<void(const char*, const std::string&)> writer;
    return writer;
  }
  // A run of the device during which another process rewrites a note of the history that the
  // run has just committed from the service (its `op.other`th such commit or a later one), from
  // then on while the run goes on; if the run commits none it may write, op.note is rewritten
  // after the run.
  std::optional<std::string> runWhileWritingInApply(const HistoryOp& op, const std::string& marker) {
    const auto d = static_cast<std::size_t>(op.device);
    if (away[d] > 0 || !paired[d] || removed[d]) return std::nullopt;
    const std::string line = marker + " #" + HistoryOp::tagName(op.tag);
    int commits = 0;
    bool started = false;
    bool wrote = false;
    // The other process goes on its own thread, as it would: the run goes on meanwhile, and the
    // write may have to wait for what the run is still doing with the note.
    std::jthread writer;
    applyWriter() = [&](const char* step, const std::string& noteId) {
      if (started || std::string_view(step) != "noteCommitted" || ++commits < op.other ||
          std::find(noteIds.begin(), noteIds.end(), noteId) == noteIds.end())
        return;
      started = true;
      writer = std::jthread(
          [&, noteId, at = now()] { wrote = writeAside(d, noteId, line, marker, at); });
    };
    SyncMaterializer::setStepHook([](const char* step, const std::string& noteId) {
      if (applyWriter()) applyWriter()(step, noteId);
    });
    const struct Unhook {
      ~Unhook() {
        SyncMaterializer::setStepHook(nullptr);
        applyWriter() = nullptr;
      }
    } unhook;
    std::optional<std::string> failure;
    try {
      run(d, {});
    } catch (const std::exception& error) {
      failure = "device " + std::to_string(op.device) +
                "'s run failed while another process wrote amid its commits: " + error.what();
    }
    if (writer.joinable()) writer.join();
    if (failure) return failure;
    if (!started && static_cast<std::size_t>(op.note) < noteIds.size() &&
        !noteIds[static_cast<std::size_t>(op.note)].empty())
      writeAside(d, noteIds[static_cast<std::size_t>(op.note)], line, marker, now());
    return writerRefused;
  }

  // The title of a getting-started note rewritten, or the last line of its text before its tag.
  void editStarter(const HistoryOp& op, const std::string& marker) {
    NoteStore& store = devices[static_cast<std::size_t>(op.device)]->store();
    const std::string id = GettingStartedNotes::noteIds().at(static_cast<std::size_t>(op.note));
    const std::optional<Note> note = store.note(id);
    if (!note || note->isLocked) return;
    const std::optional<std::string> text =
        HistoryIntents::starterRewritten(note->text, op.other, marker);
    if (!text) return;
    store.commitText(id, *text, *store.revision(id), now(), false);
    meant.starterEdited(id, op.other, op.device, marker);
  }

  // An action on a note or a tag of the acting device; those on a note this device does not
  // have (yet, or any more) are skipped.
  std::optional<std::string> applyToNote(const HistoryOp& op, std::size_t i) {
    HistoryDevice& device = *devices[static_cast<std::size_t>(op.device)];
    NoteStore& store = device.store();
    const std::string tag = HistoryOp::tagName(op.tag);
    const std::string marker = "line " + std::to_string(i);
    using K = HistoryOp::Kind;
    if (op.kind != K::renameTag && op.kind != K::deleteTag) {
      if (static_cast<std::size_t>(op.note) >= noteIds.size() ||
          noteIds[static_cast<std::size_t>(op.note)].empty())
        return std::nullopt;
    }
    const std::string id = op.kind == K::renameTag || op.kind == K::deleteTag
                               ? std::string()
                               : noteIds[static_cast<std::size_t>(op.note)];
    std::optional<Note> note = id.empty() ? std::nullopt : store.note(id);
    if (!id.empty() && !note) return std::nullopt;
    // A locked note is read, edited and unlocked with its key, which locking needs too.
    std::shared_ptr<LockedNoteAccess> access;
    if ((note && note->isLocked) || op.kind == K::lock) {
      access = openNotes(static_cast<std::size_t>(op.device));
      if (!access) return std::nullopt;
      if (note->isLocked) note = access->note(id);
    }
    const std::map<std::string, std::string> before =
        id.empty() ? std::map<std::string, std::string>{} : fieldsOf(device, id);
    const std::map<std::string, std::string> textsBefore = textsOf(device);
    const auto writeText = [&](const std::string& text) {
      if (note->isLocked)
        access->commitText(id, text, *store.revision(id), now());
      else
        store.commitText(id, text, *store.revision(id), now(), false);
    };
    switch (op.kind) {
      case K::edit:
        writeText(lastLineRewritten(note->text, marker + " #" + tag));
        meant.lastMarker[id] = marker;
        break;
      case K::editLine: {
        std::vector<std::string> lines = linesOf(note->text);
        const std::string prefix = HistoryOp::slotLine(op.other, "");
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.starts_with(prefix);
        });
        if (line == lines.end()) break;
        *line = HistoryOp::slotLine(op.other, marker);
        writeText(joined(lines));
        HistoryIntents::Slot& slot = meant.slotMarkers[id][op.other];
        slot.marker = marker;
        slot.devices.insert(op.device);
        break;
      }
      case K::lock:
        if (note->isLocked) break;
        try {
          access->lockNote(id);
        } catch (const NotePrivacyError&) {
          // Its lock waits for a backup that holds its text: as the application does, that
          // backup is replaced and the lock finished.
          BackupPackage(LibraryBackup{device.db(), device.paths()}).finishPendingTransitions();
        }
        break;
      case K::unlock:
        if (note->isLocked) {
          access->removeLock(id);
          meant.unlocked.insert(id);
        }
        break;
      case K::trash:
        store.trash({id}, now());
        break;
      case K::restore:
        store.restore({id});
        break;
      case K::archive:
        store.archive({id}, now());
        break;
      case K::pin:
        store.setPinned({id}, op.flag);
        break;
      case K::pinInTag: {
        // The tag itself, or the parent of the child tag that the note carries.
        const bool carries = device.db().read([&](Connection& c) {
          return c.selectOne<bool>(
                     "SELECT EXISTS(SELECT 1 FROM note_tag nt JOIN tag t ON t.id=nt.tagId "
                     "WHERE nt.noteId=? AND t.pathKey=?)",
                     id, CanonicalKey::make(tag))
              .value_or(false);
        });
        if (carries) store.setPinned({id}, op.flag, tag);
        break;
      }
      case K::deleteForever:
        meant.deletingForGood(devices, op.device, id);
        store.deletePermanently({id});
        meant.deleted.insert(id);
        break;
      case K::renameTag: {
        const std::string target = HistoryOp::tagName(op.other);
        // Not into itself or its own child.
        if (op.tag != op.other && !target.starts_with(tag + "/") && store.tagNoteCount(tag) > 0)
          TagRewrites::renameTag(store, tag, target, now(), false);
        break;
      }
      case K::deleteTag:
        if (store.tagNoteCount(tag) > 0) TagRewrites::deleteTag(store, tag, now(), false);
        break;
      case K::attach: {
        const std::string bytes = historyPicture(i, op.other);
        std::string name = "pic" + std::to_string(i) + ".png";
        if (note->isLocked)
          name = access->addAttachmentData(bytes, name, id);
        else
          AttachmentStore(device.paths(), device.db()).addData(bytes, name, id);
        writeText(note->text + "\n![](" + name + ")");
        break;
      }
      case K::detach: {
        std::string kept;
        std::vector<std::string> gone;
        std::istringstream lines(note->text);
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind("![](", 0) != 0)
            kept += (kept.empty() ? "" : "\n") + line;
          else if (line.ends_with(")"))
            gone.push_back(line.substr(4, line.size() - 5));
        }
        if (kept != note->text) writeText(kept);
        // With its files, as `kivonotes attachments delete` takes a picture: they go at once.
        if (op.flag && !note->isLocked)
          for (const std::string& name : gone)
            AttachmentStore(device.paths(), device.db()).deleteFile(name, id);
        break;
      }
      default:
        break;
    }
    meant.recordEffects(device, op, id, before, textsBefore);
    return std::nullopt;
  }

  // Everyone comes back, types the notes password where the account has one, and syncs
  // until nothing moves: nothing may stay held or waiting.
  std::optional<std::string> settle() {
    std::vector<SyncRunSummary> last(devices.size());
    for (int round = 0; round < 6; ++round) {
      for (std::size_t d = 0; d < devices.size(); ++d) {
        paired[d] = true;
        try {
          rejoin(d);
          if (passwordMade) openNotes(d);
          last[d] = run(d, {});
        } catch (const std::exception& error) {
          return "device " + std::to_string(d) + "'s run failed while settling: " + error.what();
        }
      }
      if (round >= 1 && settled(devices, open)) break;
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
      if (!last[d].held.empty()) {
        // Each held item by kind, id and why, so that a failing seed tells what to look for.
        std::string which;
        for (const SyncHeldEntity& held : last[d].held)
          which += std::string(which.empty() ? ": " : ", ") +
                   std::string(SyncWire::entityTypeName(held.entityType)) + " " + held.entityId +
                   " (reason " + std::to_string(static_cast<int>(held.reason)) + ")";
        return "device " + std::to_string(d) + " holds " + std::to_string(last[d].held.size()) +
               " pulled changes" + which;
      }
      for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
        if (const std::int64_t left = count(devices[d]->db(), std::string("SELECT COUNT(*) FROM ") + table))
          return "device " + std::to_string(d) + " keeps " + std::to_string(left) + " rows in " +
                 table;
    }
    return std::nullopt;
  }
};

}  // namespace kivo::test::history
