#include "syncapply/sync_locked_note_merge.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_text.h"
#include "parser/note_parser.h"
#include "sync/sync_queue_error.h"

namespace kivo {

namespace {

using Names = std::map<std::string, std::string>;
constexpr std::int64_t kMaxTextUnits = 500'000;
constexpr std::string_view kSuffix = LockedNotePayload::storedNameSuffix;

NotePrivacyError invalid() { return NotePrivacyError(NotePrivacyError::Kind::invalidPayload); }

std::string seal(const LockedNotePayload& body, const SymmetricKey& key, const std::string& id) {
  return NoteCipher::seal(body.encode(), key, id);
}

Names storedNames(const std::vector<std::string>& ids) {
  Names names;
  for (const std::string& id : ids) names.emplace(id, id + std::string(kSuffix));
  return names;
}

// The filename keys of the pictures a text links.
std::set<std::string> linkedKeys(const std::string& text) {
  std::set<std::string> linked;
  for (const auto& attachment : NoteParser::metadata(text).attachments)
    linked.insert(FilenameKey::make(attachment.filename));
  return linked;
}

}  // namespace

std::string SyncLockedNoteMerge::copiedAttachmentID(const std::string& attachmentId,
                                                    const std::string& holderNoteId) {
  return SyncNoteMerge::conflictID("attachment:" + attachmentId, holderNoteId, 1);
}

SyncLockedNoteMerge::Opened SyncLockedNoteMerge::open(const SyncNotePayload& payload,
                                                      const SymmetricKey& key) {
  SyncNotePayload::validate(payload);
  if (!payload.encryptedPayload) throw invalid();
  LockedNotePayload body =
      LockedNotePayload::decode(NoteCipher::open(*payload.encryptedPayload, key, payload.id));
  if (body.version != 1) throw invalid();
  if (TextOffsets::utf16Offset(static_cast<std::int64_t>(body.text.size()), body.text) >
      kMaxTextUnits)
    throw invalid();
  const Names resolved =
      LockedNotePayload::resolvedAttachmentIDs(body.attachments, body.attachmentIDs);
  std::set<std::string> ids;
  std::set<std::string> keys;
  for (const auto& [name, id] : resolved) {
    if (!ids.insert(id).second) throw invalid();
    if (!keys.insert(FilenameKey::make(name)).second) throw invalid();
  }
  // The note's rows may list an attachment its body does not name: one that came with another
  // version of the note, its entity applied ahead of that version. It is no part of this one.
  for (const auto& [name, id] : resolved) {
    AttachmentFiles::validateFilename(name);
    if (!isUUIDText(id)) throw invalid();
  }
  for (const auto& [name, stored] : body.attachments) {
    auto found = resolved.find(name);
    if (found == resolved.end() || stored != found->second + std::string(kSuffix)) throw invalid();
  }
  SyncNotePayload note = payload;
  note.text = body.text;
  note.isLocked = false;
  note.encryptedPayload.reset();
  note.attachmentIds.assign(ids.begin(), ids.end());
  Names names;
  for (const auto& [name, id] : resolved) names.emplace(id, name);
  note.attachmentNames = std::move(names);
  note.attachmentSnapshots.reset();
  return {std::move(note), std::move(body)};
}

namespace {

// The merged readable view sealed again as the locked note, each attachment's file kept as the
// first opened body that holds it under the same name and identifier has it.
SyncNotePayload sealMerged(SyncNotePayload p,
                           const std::vector<const SyncLockedNoteMerge::Opened*>& opened,
                           const SymmetricKey& key, const std::set<std::string>& sealedHere = {}) {
  const Names names = p.attachmentNames.value_or(Names{});
  if (names.size() != p.attachmentIds.size()) throw invalid();
  LockedNotePayload body;
  body.text = p.text;
  Names idsByName;
  for (const std::string& id : p.attachmentIds) {
    auto found = names.find(id);
    if (found == names.end()) throw invalid();
    idsByName.emplace(found->second, id);
  }
  for (const auto& [name, id] : idsByName) {
    if (sealedHere.contains(id)) {
      body.attachments.emplace(name, id + std::string(kSuffix));
      continue;
    }
    for (const auto* o : opened) {
      const Names resolved =
          LockedNotePayload::resolvedAttachmentIDs(o->body.attachments, o->body.attachmentIDs);
      auto same = resolved.find(name);
      if (same != resolved.end() && same->second == id && o->body.attachments.contains(name)) {
        body.attachments.emplace(name, id + std::string(kSuffix));
        break;
      }
    }
  }
  body.attachmentIDs = idsByName;
  p.encryptedPayload = seal(body, key, p.id);
  p.isLocked = true;
  p.text.clear();
  p.attachmentNames = storedNames(p.attachmentIds);
  SyncNotePayload::validate(p);
  return p;
}

// The open side's version `p` sealed as the locked note. A row the open side lists that the
// text does not link is a picture unlinked there, its row kept deleted: the locked note takes
// none of it, and its row goes with the lock. The lock takes the note's pictures as the locked
// side's files hold them (`lockedNames`); one the open edit here (`openHere`) holds this device
// seals as it writes the locked note. One the lock named without a file (`awaitedNames`: its
// file had not come there yet) is named so again, to be sealed as it comes. None where a picture
// has none of these: one added open on the other device has no locked file to take yet.
std::optional<SyncNotePayload> sealOpenSide(
    SyncNotePayload p, const SyncNotePayload& openSide, const SyncNotePayload* openHere,
    const Names& lockedNames, const Names& awaitedNames,
    const std::vector<const SyncLockedNoteMerge::Opened*>& opened, const SymmetricKey& key,
    const SyncNotePayload* lockedSide = nullptr) {
  const std::set<std::string> linked = linkedKeys(p.text);
  std::erase_if(p.attachmentIds, [&](const std::string& id) {
    return !lockedNames.contains(id) && openSide.attachmentNames &&
           openSide.attachmentNames->contains(id) &&
           !linked.contains(FilenameKey::make(openSide.attachmentNames->at(id)));
  });
  Names names;
  std::set<std::string> sealedHere;
  for (const std::string& id : p.attachmentIds) {
    if (const auto found = lockedNames.find(id); found != lockedNames.end()) {
      names.emplace(id, found->second);
    } else if (openHere && openHere->attachmentNames && openHere->attachmentNames->contains(id)) {
      names.emplace(id, openHere->attachmentNames->at(id));
      sealedHere.insert(id);
    } else if (const auto awaited = awaitedNames.find(id); awaited != awaitedNames.end()) {
      names.emplace(id, awaited->second);
    } else {
      return std::nullopt;
    }
  }
  p.attachmentSnapshots.reset();
  p.attachmentNames = std::move(names);
  SyncNotePayload sealed = sealMerged(std::move(p), opened, key, sealedHere);
  // A picture the locked side keeps sealed but unlinked, its row let go there, stays in the
  // sealed body alone, as that side lists it: its locked version comes after the note, instead
  // of the note waiting for a file that only that version brings and that waits for the note.
  if (lockedSide)
    std::erase_if(sealed.attachmentIds, [&](const std::string& id) {
      const auto name = lockedNames.find(id);
      if (name == lockedNames.end() || linked.contains(FilenameKey::make(name->second)) ||
          std::find(lockedSide->attachmentIds.begin(), lockedSide->attachmentIds.end(), id) !=
              lockedSide->attachmentIds.end())
        return false;
      sealed.attachmentNames->erase(id);
      return true;
    });
  return sealed;
}

}  // namespace

std::optional<SyncNoteMergeResult> SyncLockedNoteMerge::lockMeetsOpenEdit(
    const std::optional<SyncNotePayload>& base, const std::optional<SyncNotePayload>& local,
    const std::optional<SyncNotePayload>& remote, const std::string& noteId,
    const std::string& mutationId, std::int64_t remoteRevision, const SymmetricKey& key) {
  if ((base && base->isLocked) || !local || !remote || local->isLocked == remote->isLocked)
    return std::nullopt;
  const bool lockedHere = local->isLocked;
  const Opened opened = open(lockedHere ? *local : *remote, key);
  // Two versions with no common ancestor whose texts are one: the lock is the only change the
  // locked side can have made, so the open side's other fields merge into the locked note, the
  // pins within tags of both joined.
  const SyncNotePayload& openSide = lockedHere ? *remote : *local;
  std::optional<SyncNotePayload> ancestor =
      base ? base
           : TextNormalization::isIdentical(opened.note.text, openSide.text)
               ? std::optional<SyncNotePayload>(opened.note)
               : std::nullopt;
  if (ancestor && !base) ancestor->pinnedTags = SyncNoteMerge::pinnedInBoth(opened.note, openSide);
  std::map<std::string, std::string> lockedNames;
  std::map<std::string, std::string> awaitedNames;
  for (const auto& [name, id] :
       LockedNotePayload::resolvedAttachmentIDs(opened.body.attachments, opened.body.attachmentIDs))
    (opened.body.attachments.contains(name) ? lockedNames : awaitedNames).emplace(id, name);
  // A picture the open edit there added comes open with it, and the write here seals it; one the
  // lock here already names waits for its file as the lock does.
  SyncNotePayload sealedByWrite = openSide;
  if (lockedHere && sealedByWrite.attachmentNames)
    for (const auto& [id, name] : awaitedNames) sealedByWrite.attachmentNames->erase(id);
  SyncNoteMergeResult result =
      SyncNoteMerge::merge(ancestor, lockedHere ? opened.note : *local,
                           lockedHere ? *remote : opened.note, noteId, mutationId, remoteRevision);
  if (result.kind == SyncNoteMergeResult::Kind::merged && result.merged)
    if (std::optional<SyncNotePayload> sealed =
            sealOpenSide(std::move(*result.merged), openSide, &sealedByWrite,
                         lockedNames, awaitedNames, {&opened}, key,
                         lockedHere ? &*local : &*remote))
      return SyncNoteMergeResult::mergedWith(std::move(*sealed));
  if (lockedHere) return std::nullopt;
  // The lock came from the other side and the texts do not merge: the note takes the locked
  // version and the open edit here is kept beside it as a locked copy, its files sealed by the
  // write.
  const std::string copyID = SyncNoteMerge::conflictID(noteId, mutationId, remoteRevision);
  const SyncConflictInfo record{noteId, mutationId, remoteRevision};
  SyncNotePayload kept = *remote;
  kept.conflict = record;
  SyncNotePayload copy = *local;
  copy.id = copyID;
  copy.conflict = record;
  copy.attachmentSnapshots.reset();
  return SyncNoteMergeResult::conflict(std::move(kept),
                                       SyncConflictCopies::lockedConflictCopy(copy, key, {}));
}

SyncNotePayload SyncLockedNoteMerge::sealedOpenEdit(const SyncNotePayload& local,
                                                    const SymmetricKey& key) {
  if (local.isLocked) return local;
  std::optional<SyncNotePayload> sealed = sealOpenSide(local, local, &local, {}, {}, {}, key);
  if (!sealed) throw SyncQueueError::snapshotUnavailable();
  return std::move(*sealed);
}

std::optional<SyncNoteMergeResult> SyncLockedNoteMerge::unlockMeetsLockedEdit(
    const std::optional<SyncNotePayload>& base, const std::optional<SyncNotePayload>& local,
    const std::optional<SyncNotePayload>& remote, const std::string& noteId,
    const std::string& mutationId, std::int64_t remoteRevision, const SymmetricKey& key) {
  if (!base || !base->isLocked || !local || !remote || (local->isLocked && remote->isLocked))
    return std::nullopt;
  const std::optional<Opened> lockedLocal =
      local->isLocked ? std::optional<Opened>(open(*local, key)) : std::nullopt;
  const std::optional<Opened> lockedRemote =
      remote->isLocked ? std::optional<Opened>(open(*remote, key)) : std::nullopt;
  SyncNoteMergeResult result = SyncNoteMerge::merge(
      open(*base, key).note, lockedLocal ? lockedLocal->note : *local,
      lockedRemote ? lockedRemote->note : *remote, noteId, mutationId, remoteRevision);
  // The open note can take only the pictures an open version holds open: one added inside the
  // lock has no open file.
  const auto listedOpen = [&](const std::string& id) {
    for (const SyncNotePayload* side : {&*local, &*remote})
      if (!side->isLocked && std::find(side->attachmentIds.begin(), side->attachmentIds.end(),
                                       id) != side->attachmentIds.end())
        return true;
    return false;
  };
  const auto heldOpen = [&](const std::vector<std::string>& ids) {
    return std::all_of(ids.begin(), ids.end(), listedOpen);
  };
  // A picture only the locked edit lists that the merged text does not link was removed inside
  // the lock: the open note lets it go, as the locked one would, instead of keeping the same
  // text twice for a file it no longer shows.
  if (result.kind == SyncNoteMergeResult::Kind::merged && result.merged &&
      !result.merged->isLocked) {
    SyncNotePayload& merged = *result.merged;
    const std::set<std::string> linked = linkedKeys(merged.text);
    std::erase_if(merged.attachmentIds, [&](const std::string& id) {
      const std::optional<std::string> name = merged.nameOf(id);
      if (listedOpen(id) || !name || linked.contains(FilenameKey::make(*name))) return false;
      merged.attachmentNames->erase(id);
      if (merged.attachmentSnapshots) merged.attachmentSnapshots->erase(id);
      return true;
    });
  }
  if (result.kind == SyncNoteMergeResult::Kind::merged && result.merged &&
      !result.merged->isLocked && heldOpen(result.merged->attachmentIds))
    return result;
  if (!lockedLocal && !lockedRemote) return std::nullopt;
  if (lockedRemote) return conflictCopy(local, remote, noteId, mutationId, remoteRevision, key);
  // The unlock came from the other side: its version is the note, and the edit here a locked
  // copy whose files come open with that version.
  if (!heldOpen(lockedLocal->note.attachmentIds)) return std::nullopt;
  return conflictCopy(remote, local, noteId, mutationId, remoteRevision, key);
}

SyncNoteMergeResult SyncLockedNoteMerge::merge(
    const std::optional<SyncNotePayload>& base, const std::optional<SyncNotePayload>& local,
    const std::optional<SyncNotePayload>& remote, const std::string& noteId,
    const std::string& mutationId, std::int64_t remoteRevision, const SymmetricKey& key) {
  const auto present = {&base, &local, &remote};
  const bool anyUnlocked = std::any_of(present.begin(), present.end(),
                                       [](const auto* p) { return *p && !(*p)->isLocked; });
  // Locked apart on both sides from an open version: the lock holds, and the edits inside it
  // merge as those of a note locked before.
  const bool lockedApart = base && !base->isLocked && local && local->isLocked && remote &&
                           remote->isLocked;
  if (anyUnlocked && !lockedApart) {
    if (auto met = lockMeetsOpenEdit(base, local, remote, noteId, mutationId, remoteRevision, key))
      return std::move(*met);
    if (auto met =
            unlockMeetsLockedEdit(base, local, remote, noteId, mutationId, remoteRevision, key))
      return std::move(*met);
    if (local && local->isLocked) open(*local, key);
    return conflictCopy(local, remote, noteId, mutationId, remoteRevision, key);
  }
  std::optional<Opened> b, l, r;
  if (base && base->isLocked) b = open(*base, key);
  if (local) l = open(*local, key);
  if (remote) r = open(*remote, key);
  const auto view = [](const std::optional<Opened>& o) -> std::optional<SyncNotePayload> {
    if (!o) return std::nullopt;
    return o->note;
  };
  SyncNoteMergeResult result = SyncNoteMerge::merge(lockedApart ? base : view(b), view(l),
                                                    view(r), noteId, mutationId, remoteRevision);
  switch (result.kind) {
    case SyncNoteMergeResult::Kind::needsUnlock:
      throw invalid();
    case SyncNoteMergeResult::Kind::conflict:
      return conflictCopy(local, remote, noteId, mutationId, remoteRevision, key);
    case SyncNoteMergeResult::Kind::merged:
      break;
  }
  if (!result.merged) return result;
  std::vector<const Opened*> opened;
  for (const auto* o : {&b, &l, &r})
    if (*o) opened.push_back(&**o);
  return SyncNoteMergeResult::mergedWith(sealMerged(std::move(*result.merged), opened, key));
}

SyncNoteMergeResult SyncLockedNoteMerge::conflictCopy(const std::optional<SyncNotePayload>& local,
                                                      const std::optional<SyncNotePayload>& remote,
                                                      const std::string& originalNoteId,
                                                      const std::string& rejectedMutationId,
                                                      std::int64_t remoteRevision,
                                                      const SymmetricKey& key) {
  const std::string copyID =
      SyncNoteMerge::conflictID(originalNoteId, rejectedMutationId, remoteRevision);
  const SyncConflictInfo record{originalNoteId, rejectedMutationId, remoteRevision};
  std::optional<SyncNotePayload> kept = local;
  SyncNoteMerge::recordOnKept(kept, record);
  std::optional<SyncNotePayload> copy;
  if (remote) {
    copy = *remote;
    copy->id = copyID;
    copy->conflict = record;
    copy->attachmentSnapshots.reset();
    if (remote->isLocked) {
      const Opened opened = open(*remote, key);
      copy->attachmentIds = opened.note.attachmentIds;
      copy->attachmentNames = storedNames(copy->attachmentIds);
      LockedNotePayload body;
      body.version = opened.body.version;
      body.text = opened.body.text;
      Names ids;
      for (const auto& [name, id] : LockedNotePayload::resolvedAttachmentIDs(
               opened.body.attachments, opened.body.attachmentIDs))
        ids.emplace(name, copiedAttachmentID(id, copyID));
      body.attachmentIDs = std::move(ids);
      for (const auto& [name, stored] : opened.body.attachments)
        body.attachments.emplace(
            name, copiedAttachmentID(stored.substr(0, stored.size() - kSuffix.size()), copyID) +
                      std::string(kSuffix));
      copy->encryptedPayload = seal(body, key, copyID);
    }
  }
  return SyncNoteMergeResult::conflict(std::move(kept), std::move(copy));
}

SyncNotePayload SyncLockedNoteMerge::attachmentConflict(const SyncNotePayload& lockedNote,
                                                        const std::string& attachmentId,
                                                        const std::string& newNoteId,
                                                        const SyncConflictInfo& conflict,
                                                        const SymmetricKey& key) {
  const Opened opened = open(lockedNote, key);
  std::string name = "Attachment";
  for (const auto& [candidate, id] :
       LockedNotePayload::resolvedAttachmentIDs(opened.body.attachments, opened.body.attachmentIDs))
    if (id == attachmentId) name = candidate;
  const std::string copied = copiedAttachmentID(attachmentId, newNoteId);
  LockedNotePayload body;
  body.text = "# Attachment conflict\n\n" + AttachmentMarkdown::link(name) + "\n";
  body.attachments = {{name, copied + std::string(kSuffix)}};
  body.attachmentIDs = Names{{name, copied}};
  Note note;
  note.id = newNoteId;
  note.title = "Attachment conflict";
  note.titleKey = "attachment conflict";
  note.createdAt = note.modifiedAt =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  note.isLocked = true;
  note.encryptedPayload = body.sealed(key, newNoteId);
  SyncNotePayload payload = SyncNotePayload::fromNote(note, {}, {}, {attachmentId}, conflict);
  payload.attachmentNames = storedNames({attachmentId});
  return payload;
}

SyncNoteMergeResult SyncConflictCopies::conflictCopy(const SyncNotePayload& payload,
                                                     const std::string& originalNoteId,
                                                     const std::string& rejectedMutationId,
                                                     std::int64_t remoteRevision,
                                                     const std::optional<SymmetricKey>& key,
                                                     const Names& fallbackNames) {
  if (payload.isLocked) {
    if (!key) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
    return SyncLockedNoteMerge::conflictCopy(std::nullopt, payload, originalNoteId,
                                             rejectedMutationId, remoteRevision, *key);
  }
  SyncNotePayload copy = payload;
  copy.id = SyncNoteMerge::conflictID(originalNoteId, rejectedMutationId, remoteRevision);
  copy.attachmentSnapshots.reset();
  copy.conflict = SyncConflictInfo{originalNoteId, rejectedMutationId, remoteRevision};
  if (key) copy = lockedConflictCopy(copy, *key, fallbackNames);
  return SyncNoteMergeResult::conflict(std::nullopt, std::move(copy));
}

SyncNotePayload SyncConflictCopies::lockedConflictCopy(const SyncNotePayload& payload,
                                                       const SymmetricKey& key,
                                                       const Names& fallbackNames) {
  if (payload.isLocked) return payload;
  const Names names = payload.attachmentNames.value_or(fallbackNames);
  std::set<std::string> named;
  for (const auto& entry : names) named.insert(entry.first);
  if (named != std::set<std::string>(payload.attachmentIds.begin(), payload.attachmentIds.end()))
    throw SyncQueueError::snapshotUnavailable();
  LockedNotePayload body;
  body.text = payload.text;
  Names identifiers;
  for (const auto& [id, filename] : names) {
    const std::string copied = SyncLockedNoteMerge::copiedAttachmentID(id, payload.id);
    identifiers.emplace(filename, copied);
    body.attachments.emplace(filename, copied + std::string(kSuffix));
  }
  body.attachmentIDs = std::move(identifiers);
  SyncNotePayload out = payload;
  out.encryptedPayload = seal(body, key, payload.id);
  out.text.clear();
  out.title = std::string(kLockedTitle);
  out.isLocked = true;
  out.attachmentNames = names;
  out.attachmentSnapshots.reset();
  return out;
}

bool SyncConflictCopies::sameStoredFile(const SyncAttachmentPayload& payload,
                                        const std::optional<SyncRemoteValue>& value) {
  if (!value) return false;
  const auto* other = std::get_if<SyncAttachmentPayload>(&value->value);
  return other && other->id == payload.id && other->noteId == payload.noteId &&
         other->isLocked == payload.isLocked && other->fileBytes == payload.fileBytes &&
         other->fileHash == payload.fileHash;
}

}  // namespace kivo
