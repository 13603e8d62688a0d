#pragma once

// Seeded random histories of several devices of one account: notes made, edited (their last
// line, or one of a few lines set apart so that edits of two of them merge), trashed, restored,
// archived, pinned (also within a tag) and deleted for good, locked with the account's notes
// password and unlocked again (and edited while locked), a notes password of its own set on a
// device that has none yet while another one's is on its way; tags (flat and nested) renamed,
// deleted and used again; attachments added and removed; runs cut off at a request or whose
// answer is lost, runs of a device whose notes password was not typed, and devices that stay
// away for a while, each device on a clock of its own. At the end every device syncs until
// nothing moves, and they must hold the same library: nothing held, nothing waiting, no note
// doubled, the last edit of every note kept, edits of different lines merged, and what one device
// alone made of a note's place, pin and lock. A failing history is cut down to a shortest one
// that still fails and printed with its seed; the run goes on and lists every failing seed at
// its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/note_privacy.h"
#include "foundation/app_paths.h"
#include "foundation/canonical_key.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "sync/sync_blob_files.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {

// Between a device's engine and the service: cuts a run off before its nth request, or lets the
// nth request through and loses its answer, as a killed process or a dropped connection would.
class CuttingTransport final : public SyncTransport {
 public:
  explicit CuttingTransport(std::shared_ptr<SyncTransport> inner) : inner_(std::move(inner)) {}
  struct Cut {
    int atRequest = 0;  // 0: none
    bool afterSending = false;
  };
  void arm(Cut cut) {
    cut_ = cut;
    requests_ = 0;
  }
  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    before();
    SyncPushResult result = inner_->push(mutations, stop);
    after();
    return result;
  }
  SyncPullResult pull(std::int64_t after_, std::stop_token stop) override {
    before();
    SyncPullResult page = inner_->pull(after_, stop);
    after();
    return page;
  }
  void ack(std::int64_t cursor, std::stop_token stop) override {
    before();
    inner_->ack(cursor, stop);
    after();
  }

 private:
  struct CutOff : std::runtime_error {
    CutOff() : std::runtime_error("cut off") {}
  };
  void before() {
    ++requests_;
    if (cut_.atRequest == requests_ && !cut_.afterSending) throw CutOff();
  }
  void after() {
    if (cut_.atRequest == requests_ && cut_.afterSending) throw CutOff();
  }
  std::shared_ptr<SyncTransport> inner_;
  Cut cut_;
  int requests_ = 0;
};

// One device of a history: its library and an engine that talks through a CuttingTransport.
struct HistoryDevice {
  virtual ~HistoryDevice() = default;
  virtual AppDatabase& db() = 0;
  virtual NoteStore& store() = 0;
  virtual const AppPaths& paths() = 0;
  // With `access`, as a device whose notes password was typed.
  virtual SyncRunSummary run(CuttingTransport::Cut cut,
                             const std::shared_ptr<LockedNoteAccess>& access,
                             const std::optional<std::string>& password) = 0;
  // The notes-password envelope the account holds on the service, as the engine reads it.
  virtual std::optional<std::string> accountEnvelope() = 0;
};

// A library of the fixtures (db, paths, store, blobs and engine members) as a history device.
template <class Library>
struct LibraryDevice final : HistoryDevice {
  LibraryDevice(std::unique_ptr<Library> owned, const std::shared_ptr<SyncTransport>& inner,
                const std::string& accountId, const SymmetricKey& vaultKey)
      : library(std::move(owned)), transport(std::make_shared<CuttingTransport>(inner)) {
    library->engine.reset();
    library->engine = std::make_unique<SyncEngine>(library->db, library->paths, accountId,
                                                   vaultKey, transport, library->blobs);
  }
  AppDatabase& db() override { return library->db; }
  NoteStore& store() override { return library->store; }
  const AppPaths& paths() override { return library->paths; }
  SyncRunSummary run(CuttingTransport::Cut cut, const std::shared_ptr<LockedNoteAccess>& access,
                     const std::optional<std::string>& password) override {
    transport->arm(cut);
    return library->engine->run(access, password);
  }
  std::optional<std::string> accountEnvelope() override {
    transport->arm({});
    const auto bundle = library->engine->fetchRemoteKeyBundle();
    if (!bundle) return std::nullopt;
    return bundle->envelope;
  }
  std::unique_ptr<Library> library;
  std::shared_ptr<CuttingTransport> transport;
};

struct HistoryOp {
  enum class Kind {
    create,
    edit,
    trash,
    restore,
    archive,
    pin,
    deleteForever,
    renameTag,
    deleteTag,
    attach,
    detach,
    sync,
    stayAway,
    lock,
    unlock,
    closeNotes,  // the device's locked notes close: it syncs without their key until opened
    ownPassword,  // a device without a notes password sets one of its own
    pinInTag,     // the note pinned (or not) within one of the tags it carries
    editLine,     // one of the note's slot lines rewritten, the rest of its text as it was
  };
  Kind kind = Kind::sync;
  int device = 0;
  int note = 0;  // which note made so far, by the order of the histories' creations
  int tag = 0;    // tagName(tag)
  int other = 0;  // a second tag, a request to cut at, or how many steps to stay away
  bool flag = false;

  static const char* name(Kind kind) {
    switch (kind) {
      case Kind::create: return "create";
      case Kind::edit: return "edit";
      case Kind::trash: return "trash";
      case Kind::restore: return "restore";
      case Kind::archive: return "archive";
      case Kind::pin: return "pin";
      case Kind::deleteForever: return "delete";
      case Kind::renameTag: return "renameTag";
      case Kind::deleteTag: return "deleteTag";
      case Kind::attach: return "attach";
      case Kind::detach: return "detach";
      case Kind::sync: return "sync";
      case Kind::stayAway: return "stayAway";
      case Kind::lock: return "lock";
      case Kind::unlock: return "unlock";
      case Kind::closeNotes: return "closeNotes";
      case Kind::ownPassword: return "ownPassword";
      case Kind::pinInTag: return "pinInTag";
      case Kind::editLine: return "editLine";
    }
    return "?";
  }

  // Four flat tags and a child of each of the first two, so that a parent's rename, deletion or
  // pin meets the notes of its child.
  static constexpr int kTags = 6;
  // Lines of a note that an editLine rewrites, apart enough that edits of two of them merge.
  static constexpr int kSlots = 3;
  static std::string slotLine(int slot, const std::string& marker) {
    return "slot " + std::to_string(slot) + ": " + marker;
  }
  static std::string tagName(int tag) {
    return tag < 4 ? "t" + std::to_string(tag) : "t" + std::to_string(tag - 4) + "/deep";
  }

  std::string describe() const {
    std::ostringstream out;
    out << "device " << device << " " << name(kind);
    switch (kind) {
      case Kind::create:
      case Kind::edit:
        out << " note " << note << " tag " << tagName(tag);
        break;
      case Kind::renameTag:
        out << " " << tagName(tag) << " -> " << tagName(other);
        break;
      case Kind::deleteTag:
        out << " " << tagName(tag);
        break;
      case Kind::pinInTag:
        out << " note " << note << " in " << tagName(tag) << (flag ? " on" : " off");
        break;
      case Kind::editLine:
        out << " note " << note << " slot " << other;
        break;
      case Kind::sync:
        if (other > 0) out << (flag ? " losing the answer of request " : " cut before request ") << other;
        break;
      case Kind::stayAway:
        out << " for " << other << " steps";
        break;
      case Kind::pin:
        out << " note " << note << (flag ? " on" : " off");
        break;
      case Kind::closeNotes:
      case Kind::ownPassword:
        break;
      case Kind::detach:
        out << " note " << note << (flag ? " with its files" : "");
        break;
      default:
        out << " note " << note;
    }
    return out.str();
  }
};

inline std::vector<HistoryOp> randomHistory(std::uint64_t seed, int devices, int length) {
  std::mt19937_64 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  std::vector<HistoryOp> ops;
  int created = 0;
  for (int i = 0; i < length; ++i) {
    HistoryOp op;
    op.device = below(devices);
    const int roll = below(100);
    using K = HistoryOp::Kind;
    // Each kind's share of a hundred, in order; what is left is a sync.
    static constexpr std::pair<K, int> kShares[] = {
        {K::create, 14},   {K::edit, 10},      {K::trash, 4},     {K::restore, 4},
        {K::archive, 3},   {K::pin, 3},        {K::deleteForever, 3}, {K::renameTag, 3},
        {K::deleteTag, 4}, {K::attach, 4},     {K::detach, 3},    {K::stayAway, 3},
        {K::lock, 5},      {K::unlock, 3},     {K::closeNotes, 2},    {K::ownPassword, 2},
        {K::pinInTag, 3},  {K::editLine, 8},
    };
    op.kind = K::sync;
    for (int upTo = 0; const auto& [kind, share] : kShares) {
      upTo += share;
      if (roll < upTo) {
        op.kind = kind;
        break;
      }
    }
    if (created == 0) op.kind = K::create;
    if (op.kind == K::create) {
      op.note = created++;
    } else if (op.kind == K::pin || op.kind == K::pinInTag) {
      op.flag = below(2) == 0;
    } else if (op.kind == K::detach) {
      // Half of them take the files too, from the roll already drawn: the seeds keep their
      // histories otherwise.
      op.flag = roll % 2 == 0;
    } else if (op.kind == K::stayAway) {
      op.other = 1 + below(8);
    } else if (op.kind == K::sync) {
      const int fault = below(10);
      if (fault < 2) {
        op.other = 1 + below(8);
        op.flag = fault == 1;
      }
    }
    if (op.kind != K::create && op.kind != K::sync && op.kind != K::stayAway &&
        op.kind != K::closeNotes && op.kind != K::ownPassword)
      op.note = below(created);
    op.tag = below(HistoryOp::kTags);
    op.other = op.kind == K::renameTag ? below(HistoryOp::kTags) : op.other;
    if (op.kind == K::editLine) op.other = below(HistoryOp::kSlots);
    ops.push_back(op);
  }
  return ops;
}

// Plays histories on fresh devices from `makeDevices` (one account each time).
class HistoryPlayer {
 public:
  using MakeDevices = std::function<std::vector<std::unique_ptr<HistoryDevice>>(int history)>;
  HistoryPlayer(int devices, MakeDevices makeDevices)
      : devices_(devices), makeDevices_(std::move(makeDevices)) {}

  // Called once the devices have settled, before they are compared: a test of the comparison
  // plants a difference here.
  using Plant = std::function<void(std::vector<std::unique_ptr<HistoryDevice>>& devices)>;
  void plantBeforeComparing(Plant plant) { plant_ = std::move(plant); }
  // The devices of the history played last.
  std::vector<std::unique_ptr<HistoryDevice>>& played() { return played_; }

  // The first thing that is wrong after playing `ops` and letting every device settle.
  std::optional<std::string> play(const std::vector<HistoryOp>& ops) {
    // Kept until the next history, for a test to look into.
    played_ = makeDevices_(histories_++);
    std::vector<std::unique_ptr<HistoryDevice>>& devices = played_;
    std::vector<std::string> noteIds;  // by the order of creation
    std::map<std::string, std::string> lastMarker;  // note id -> marker of its last edit
    std::set<std::string> deleted;  // notes deleted for good somewhere, at some point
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
    std::vector<int> away(devices.size(), 0);
    // Each device's locked notes while open, the account's password typed there.
    std::vector<std::shared_ptr<LockedNoteAccess>> open(devices.size());
    bool passwordMade = false;
    // Every notes password set, by its envelope, with its key kept as the keyring keeps it, for
    // quick opening.
    struct Password {
      std::string text;
      SymmetricKey key;
    };
    std::map<std::string, Password> passwords;
    std::vector<std::string> openedWith(devices.size());  // the envelope of open[d]
    const auto storedEnvelope = [&](std::size_t d) {
      return devices[d]->db().read([](Connection& c) {
        return c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1");
      });
    };
    const auto setPassword = [&](std::size_t d, const std::string& text) {
      open[d] = NotePrivacy(devices[d]->store()).setPassword(text);
      openedWith[d] = *storedEnvelope(d);
      passwords.insert_or_assign(openedWith[d], Password{text, open[d]->requireKey()});
      passwordMade = true;
    };
    // The device's locked notes opened with the password of its envelope: the account's, made
    // by the first device that locks a note and reaching the others with their syncs (nothing
    // before it reached this one), or one a device set of its own meanwhile.
    const auto openNotes = [&](std::size_t d) -> std::shared_ptr<LockedNoteAccess> {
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
    };
    // A device whose own password lost to the account's is told so and is given the account's
    // as well, beside its own that opens its notes.
    const auto run = [&](std::size_t d, CuttingTransport::Cut cut) {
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
      SyncRunSummary summary = devices[d]->run(cut, open[d], password);
      if (open[d] && storedEnvelope(d) != openedWith[d]) openNotes(d);
      return summary;
    };
    // Each device's own clock: a second a step, set apart from the others by minutes either way
    // (a later edit may carry an earlier time than one it follows), and now and then two
    // devices' times the same.
    std::int64_t clock = 0;
    int acting = 0;
    const auto now = [&] {
      static constexpr std::int64_t kSkew[] = {0, -90, 90, -7, 7};
      const std::int64_t skew = kSkew[static_cast<std::size_t>(acting) % std::size(kSkew)];
      return Timestamp(std::chrono::seconds(1'765'000'000 + ++clock + skew));
    };

    for (std::size_t i = 0; i < ops.size(); ++i) {
      const HistoryOp& op = ops[i];
      acting = op.device;
      HistoryDevice& device = *devices[static_cast<std::size_t>(op.device)];
      NoteStore& store = device.store();
      const std::string tag = HistoryOp::tagName(op.tag);
      const std::string marker = "line " + std::to_string(i);
      using K = HistoryOp::Kind;
      if (op.kind == K::sync) {
        if (away[static_cast<std::size_t>(op.device)] > 0) continue;
        try {
          run(static_cast<std::size_t>(op.device), {op.other, op.flag});
        } catch (const std::exception& error) {
          if (op.other == 0)
            return "device " + std::to_string(op.device) + "'s run failed: " + error.what();
        }
        continue;
      }
      for (int& steps : away)
        if (steps > 0) --steps;
      if (op.kind == K::stayAway) {
        away[static_cast<std::size_t>(op.device)] = op.other;
        continue;
      }
      if (op.kind == K::ownPassword) {
        if (!storedEnvelope(static_cast<std::size_t>(op.device)))
          setPassword(static_cast<std::size_t>(op.device), "history password " + std::to_string(i));
        continue;
      }
      if (op.kind == K::closeNotes) {
        if (auto& access = open[static_cast<std::size_t>(op.device)]) {
          access->revoke();
          access.reset();
        }
        continue;
      }
      if (op.kind == K::create) {
        std::string text = "Note " + std::to_string(op.note) + "\n\n";
        for (int slot = 0; slot < HistoryOp::kSlots; ++slot)
          text += HistoryOp::slotLine(slot, "-") + "\n\n";
        const Note note = store.createNote(text + marker + " #" + tag, now());
        noteIds.resize(std::max(noteIds.size(), static_cast<std::size_t>(op.note) + 1));
        noteIds[static_cast<std::size_t>(op.note)] = note.id;
        lastMarker[note.id] = marker;
        continue;
      }
      // Operations on a note this device does not have (yet, or any more) are skipped.
      if (op.kind != K::renameTag && op.kind != K::deleteTag) {
        if (static_cast<std::size_t>(op.note) >= noteIds.size() ||
            noteIds[static_cast<std::size_t>(op.note)].empty())
          continue;
      }
      const std::string id = op.kind == K::renameTag || op.kind == K::deleteTag
                                 ? std::string()
                                 : noteIds[static_cast<std::size_t>(op.note)];
      std::optional<Note> note = id.empty() ? std::nullopt : store.note(id);
      if (!id.empty() && !note) continue;
      // A locked note is read, edited and unlocked with its key, which locking needs too.
      std::shared_ptr<LockedNoteAccess> access;
      if ((note && note->isLocked) || op.kind == K::lock) {
        access = openNotes(static_cast<std::size_t>(op.device));
        if (!access) continue;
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
        case K::edit: {
          // The last line (or the line before the pictures) is the one an edit rewrites.
          std::vector<std::string> lines = linesOf(note->text);
          std::size_t last = lines.size();
          while (last > 1 && lines[last - 1].starts_with("![](")) --last;
          if (last <= 1) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last++), "");
          lines[last - 1] = marker + " #" + tag;
          writeText(joined(lines));
          lastMarker[id] = marker;
          break;
        }
        case K::editLine: {
          std::vector<std::string> lines = linesOf(note->text);
          const std::string prefix = HistoryOp::slotLine(op.other, "");
          const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(prefix);
          });
          if (line == lines.end()) break;
          *line = HistoryOp::slotLine(op.other, marker);
          writeText(joined(lines));
          Slot& slot = slotMarkers[id][op.other];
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
          if (note->isLocked) access->removeLock(id);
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
          store.deletePermanently({id});
          deleted.insert(id);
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
          const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64 + i, 'a');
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
      // A tag rename or deletion rewrites notes: their markers stay in their texts.
      for (const auto& [changed, text] : textsOf(device))
        if (!(op.kind == K::editLine && changed == id) && textsBefore.contains(changed) &&
            textsBefore.at(changed) != text)
          textChangedOtherwise.insert(changed);
      if (!id.empty() && store.note(id)) {
        Intent& intent = intents[id];
        for (const auto& [field, value] : fieldsOf(device, id))
          if (before.at(field) != value) {
            intent.value[field] = value;
            intent.devices[field].insert(op.device);
          }
      }
    }

    // Everyone comes back, types the notes password where the account has one, and syncs
    // until nothing moves.
    std::vector<SyncRunSummary> last(devices.size());
    for (int round = 0; round < 6; ++round) {
      for (std::size_t d = 0; d < devices.size(); ++d) {
        try {
          if (passwordMade) openNotes(d);
          last[d] = run(d, {});
        } catch (const std::exception& error) {
          return "device " + std::to_string(d) + "'s run failed while settling: " + error.what();
        }
      }
      if (round >= 1 && settled(devices, open)) break;
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
      if (!last[d].held.empty())
        return "device " + std::to_string(d) + " holds " + std::to_string(last[d].held.size()) +
               " pulled changes";
      for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
        if (const std::int64_t left = count(devices[d]->db(), std::string("SELECT COUNT(*) FROM ") + table))
          return "device " + std::to_string(d) + " keeps " + std::to_string(left) + " rows in " +
                 table;
    }
    if (plant_) plant_(devices);
    const std::vector<std::string> reference = contentOf(*devices[0], open[0]);
    for (const std::string& row : reference)
      if (row.starts_with("pin|")) return "a note is pinned in a tag it does not carry: " + row;
    for (std::size_t d = 1; d < devices.size(); ++d) {
      const std::vector<std::string> content = contentOf(*devices[d], open[d]);
      if (content != reference) return "devices 0 and " + std::to_string(d) + " differ:\n" + diff(reference, content);
    }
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
    for (const auto& [id, slots] : slotMarkers) {
      if (deleted.contains(id) || !devices[0]->store().note(id)) continue;
      const std::vector<std::string> copies = copiesOf(*devices[0], id);
      std::vector<std::string> texts{readableText(*devices[0], open[0], id)};
      for (const std::string& copy : copies) texts.push_back(readableText(*devices[0], open[0], copy));
      bool apart = !textChangedOtherwise.contains(id);
      for (const auto& [field, editors] : intents[id].devices) apart = apart && editors.size() < 2;
      for (const auto& [number, slot] : slots) {
        apart = apart && slot.devices.size() < 2;
        const std::string line = HistoryOp::slotLine(number, slot.marker);
        if (std::none_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return hasLine(text, line); }))
          return "note " + id + ": its last \"" + line + "\" is lost";
      }
      if (!apart) continue;
      if (!copies.empty())
        return "note " + id + " has a conflict copy though its devices edited different lines";
      for (const auto& [number, slot] : slots)
        if (!hasLine(texts.front(), HistoryOp::slotLine(number, slot.marker)))
          return "note " + id + ": \"" + HistoryOp::slotLine(number, slot.marker) +
                 "\" did not merge into it";
    }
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
      const bool kept = std::any_of(all.begin(), all.end(), [&](const std::string& text) {
        return text.find(marker + " ") != std::string::npos ||
               text.find(marker + "\n") != std::string::npos ||
               (text.size() >= marker.size() &&
                text.compare(text.size() - marker.size(), marker.size(), marker) == 0);
      });
      if (!kept) return "the last edit of note " + id + " (" + marker + ") is lost";
    }
    return std::nullopt;
  }

  // A shortest history found that still fails: chunks, then single operations, left out while
  // it keeps failing.
  std::vector<HistoryOp> shorten(std::vector<HistoryOp> ops, int budget = 200) {
    for (std::size_t chunk = std::max<std::size_t>(ops.size() / 2, 1); budget > 0;) {
      bool removed = false;
      for (std::size_t start = 0; start < ops.size() && budget > 0;) {
        std::vector<HistoryOp> shorter = ops;
        shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(start),
                      shorter.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, ops.size())));
        --budget;
        if (!shorter.empty() && play(shorter)) {
          ops = std::move(shorter);
          removed = true;
        } else {
          start += chunk;
        }
      }
      if (chunk == 1 && !removed) break;
      if (!removed) chunk = std::max<std::size_t>(chunk / 2, 1);
    }
    return ops;
  }

  // Plays `histories` seeds from `firstSeed`; each failing one is reported with its seed and its
  // shortest operation list, and the run goes on to the end, listing the failing seeds.
  void check(std::uint64_t firstSeed, int histories, int length) {
    std::vector<std::uint64_t> failing;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + static_cast<std::uint64_t>(histories);
         ++seed) {
      const std::vector<HistoryOp> ops = randomHistory(seed, devices_, length);
      const std::optional<std::string> failure = play(ops);
      if (!failure) continue;
      const std::vector<HistoryOp> shortest = shorten(ops);
      std::string listed;
      for (const HistoryOp& op : shortest) listed += "\n  " + op.describe();
      const std::optional<std::string> shortFailure = play(shortest);
      ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nshortest history ("
                    << shortest.size() << " of " << ops.size() << " operations), failing with: "
                    << shortFailure.value_or("(passes when played again)") << listed;
      failing.push_back(seed);
    }
    if (failing.empty()) return;
    std::string seeds;
    for (const std::uint64_t seed : failing) seeds += " " + std::to_string(seed);
    ADD_FAILURE() << failing.size() << " of " << histories << " histories failed, seeds:" << seeds;
  }

 private:
  // A note deleted for good on another device is kept in this one's trash: such notes are left
  // out of what the devices must agree on, with the tags only they carry.
  static constexpr const char* kNotesPassword = "history password";
  static constexpr const char* kKept =
      "(location<>'trash' OR NOT EXISTS(SELECT 1 FROM sync_shadow s WHERE "
      "s.entityType='note' AND s.entityId=n.id AND "
      "json_extract(CAST(s.wireEntity AS TEXT),'$.tombstone')))";
  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
  }
  static bool hasLine(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = linesOf(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Every note's stored text (a locked note's sealed form), by id.
  static std::map<std::string, std::string> textsOf(HistoryDevice& device) {
    std::map<std::string, std::string> texts;
    device.db().read([&](Connection& c) {
      auto row = c.prepare("SELECT id, text || '|' || hex(COALESCE(encryptedPayload, '')) FROM note");
      while (row.step()) texts.emplace(row.columnText(0), row.columnText(1));
    });
    return texts;
  }
  // The conflict copies made of a note, and of those copies in turn.
  static std::vector<std::string> copiesOf(HistoryDevice& device, const std::string& id) {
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
  static std::map<std::string, std::string> fieldsOf(HistoryDevice& device, const std::string& id) {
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
  static std::int64_t count(AppDatabase& db, const std::string& sql) {
    return db.read([&](Connection& c) { return c.selectOne<std::int64_t>(sql).value_or(0); });
  }
  static std::vector<std::string> rows(AppDatabase& db, const std::string& sql) {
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
  static std::vector<std::string> split(const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    return fields;
  }
  // A note's text, a locked note's out of its sealed payload.
  static std::string readableText(HistoryDevice& device,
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
  static std::vector<std::string> contentOf(HistoryDevice& device,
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
            opened = SyncWire::contentHash(access->decryptAttachmentData(name, id, 1 << 20));
          } catch (const std::exception& error) {
            opened = std::string("<") + error.what() + ">";
          }
        }
        content.push_back("locked attachment|" + id + "|" + name + "|" + opened);
      }
    }
    // Every picture row of a locked note, let go or not: unlocking the note turns each into a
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
  static bool settled(const std::vector<std::unique_ptr<HistoryDevice>>& devices,
                      const std::vector<std::shared_ptr<LockedNoteAccess>>& open) {
    for (const auto& device : devices)
      for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
        if (count(device->db(), std::string("SELECT COUNT(*) FROM ") + table) > 0) return false;
    const std::vector<std::string> reference = contentOf(*devices[0], open[0]);
    for (std::size_t d = 0; d < devices.size(); ++d)
      if (contentOf(*devices[d], open[d]) != reference) return false;
    return true;
  }
  static std::string diff(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    std::string out;
    for (const std::string& row : left)
      if (std::find(right.begin(), right.end(), row) == right.end()) out += "  only in the first: " + row + "\n";
    for (const std::string& row : right)
      if (std::find(left.begin(), left.end(), row) == left.end()) out += "  only in the second: " + row + "\n";
    return out;
  }

  int devices_;
  MakeDevices makeDevices_;
  int histories_ = 0;
  std::vector<std::unique_ptr<HistoryDevice>> played_;
  Plant plant_;
};

}  // namespace kivo::test
