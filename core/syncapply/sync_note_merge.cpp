/*
 * Merges a local and a remote version of one note against their base version and returns a merged
 * payload, a conflict that keeps the local version beside a copy of the remote one, or a request
 * to unlock the note first. The merge validates its input, returns early when a side has not
 * changed, deals with a missing ancestor and with locks, and only then goes field by field. Single
 * values go through a three-way choice, lists through a three-way set merge, and open text through
 * a line of fallbacks that ends in a conflict. Texts are compared by their composed form, so that
 * two spellings of the same characters do not count as an edit. No state is kept between calls,
 * and the id of a conflict copy is computed from its inputs alone.
 */
#include "syncapply/sync_note_merge.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "crypto/digest.h"
#include "foundation/canonical_key.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"
#include "journal/three_way_merge.h"
#include "parser/note_parser.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

using Names = std::map<std::string, std::string>;

// The byte comparison comes first because it spares composing both strings in the common case. An
// "é" stored as one code point equals an "e" followed by a combining accent.
bool sameText(const std::string& a, const std::string& b) {
  return a == b || TextNormalization::composed(a) == TextNormalization::composed(b);
}

// Order counts here, and the four-iterator form of std::equal also returns false for lists of
// different length instead of reading past the shorter one.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameText);
}

// A missing text equals only another missing one: nullopt and an empty string are different
// values.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return sameText(*a, *b);
}

// Both maps iterate in key order, so walking them in pairs is enough. The ids must match byte for
// byte; just the names are compared by composed form.
bool sameNames(const std::optional<Names>& a, const std::optional<Names>& b) {
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
    return x.first == y.first && sameText(x.second, y.second);
  });
}

// The two free texts are compared first by composed form and then made equal in the copies, so
// that the payload's own operator== decides on the remaining fields without tripping over a
// spelling.
bool sameAttachment(const SyncAttachmentPayload& a, const SyncAttachmentPayload& b) {
  SyncAttachmentPayload left = a;
  SyncAttachmentPayload right = b;
  if (!sameText(a.filename, b.filename) || !sameOptionalText(a.ocrText, b.ocrText)) return false;
  left.filename = right.filename;
  left.ocrText = right.ocrText;
  return left == right;
}

bool sameSnapshots(const std::optional<std::map<std::string, SyncAttachmentPayload>>& a,
                   const std::optional<std::map<std::string, SyncAttachmentPayload>>& b) {
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
    return x.first == y.first && sameAttachment(x.second, y.second);
  });
}

// Composes each text once, up front, rather than on every comparison of the sort. Texts with the
// same composed form keep their given order, as the sort is stable.
void sortComposed(std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(texts.size());
  // std::move is only a cast here: the string is moved from inside emplace_back, after composed()
  // has read it.
  for (std::string& text : texts)
    keyed.emplace_back(TextNormalization::composed(text), std::move(text));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  texts.clear();
  for (auto& entry : keyed) texts.push_back(std::move(entry.second));
}

// Sets of texts keyed by their composed form, so canonically equal spellings are one element.
std::map<std::string, std::string> asSet(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> set;
  // emplace does not overwrite, so of two spellings with one composed form the first in the list
  // is kept.
  for (const std::string& text : texts) set.emplace(TextNormalization::composed(text), text);
  return set;
}

// (B ∩ L ∩ R) ∪ (L − B) ∪ (R − B), in code point order of the composed forms.
std::vector<std::string> mergeSets(const std::vector<std::string>& base,
                                   const std::vector<std::string>& local,
                                   const std::vector<std::string>& remote) {
  // With base {a, b}, local {a, c} and remote {a, b, d} the result is a, c, d: b is dropped
  // because local removed it, and both additions stay. Duplicates collapse, and where both sides
  // hold an element in different spellings, the local one is returned.
  const auto b = asSet(base);
  const auto l = asSet(local);
  const auto r = asSet(remote);
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : b)
    if (l.contains(key) && r.contains(key)) out.emplace(key, l.at(key));
  for (const auto& [key, text] : l)
    if (!b.contains(key)) out.emplace(key, text);
  for (const auto& [key, text] : r)
    if (!b.contains(key)) out.emplace(key, text);
  std::vector<std::string> merged;
  merged.reserve(out.size());
  for (auto& entry : out) merged.push_back(std::move(entry.second));
  return merged;
}

// The text without its tags, each line trimmed and empty lines left out: what is left when a tag
// is renamed or deleted.
std::vector<std::string> linesWithoutTags(const std::string& text) {
  // Copies the stretches between the tags. The ranges are byte offsets with an exclusive upper end
  // and must come in ascending order without overlap, or the unsigned subtraction below would wrap
  // around.
  std::string kept;
  std::size_t from = 0;
  for (const auto& [name, range] : NoteParser::tagByteRanges(text)) {
    kept.append(text, from, range.lower - from);
    from = range.upper;
  }
  kept.append(text, from);
  std::vector<std::string> lines;
  // The condition is <= so that an empty rest after a final newline is still visited; it is
  // dropped as an empty line. After the last line start becomes size + 1, which ends the loop.
  for (std::size_t start = 0; start <= kept.size();) {
    std::size_t end = kept.find('\n', start);
    if (end == std::string::npos) end = kept.size();
    std::string line = kept.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos)
      lines.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    start = end + 1;
  }
  return lines;
}

std::set<std::string> tagKeys(const std::string& text) {
  std::set<std::string> keys;
  for (const std::string& tag : NoteParser::tags(text)) keys.insert(CanonicalKey::make(tag));
  return keys;
}

// Two versions whose texts differ only in their tags (a tag renamed on one device while deleted
// on the other) are one person's work each on the tags alone: the version that carries what
// the tags merge to is kept, and no copy is made. Where neither does, they stay apart.
std::optional<std::string> tagsOnlyMerge(const std::string& base, const std::string& local,
                                         const std::string& remote) {
  // Any difference outside the tags, beyond blank lines and the whitespace around a line, rules
  // this merge out.
  if (linesWithoutTags(local) != linesWithoutTags(remote)) return std::nullopt;
  // With base {a}, local {b} after a rename and remote {} after a deletion, the merge gives {b},
  // so the local text is returned whole. With base {a}, local {a, b} and remote {a, c} it gives
  // {a, b, c}, which neither text carries, so the caller falls back to a conflict.
  const std::set<std::string> b = tagKeys(base), l = tagKeys(local), r = tagKeys(remote);
  std::set<std::string> merged;
  for (const std::string& key : l)
    if (!b.contains(key) || r.contains(key)) merged.insert(key);
  for (const std::string& key : r)
    if (!b.contains(key)) merged.insert(key);
  // Local is tested first, so when both sides have the same tags and differ just in where they
  // stand, this device's text is kept.
  if (merged == l) return local;
  if (merged == r) return remote;
  return std::nullopt;
}

// The three-way choice of one field; `conflicting` is set when both sides changed it apart.
template <class T, class Eq>
T choose(const T& base, const T& local, const T& remote, Eq eq, bool& conflicting) {
  // The flag is only ever set, never cleared, so one variable can gather the outcome of many
  // fields. The local value returned with a conflict is a placeholder that the caller must discard
  // once it sees the flag. A two-valued field cannot conflict: if the sides differ, one of them
  // equals the base.
  if (eq(local, remote)) return local;
  if (eq(remote, base)) return local;
  if (eq(local, base)) return remote;
  conflicting = true;
  return local;
}

template <class T>
T choose(const T& base, const T& local, const T& remote, bool& conflicting) {
  return choose(base, local, remote, std::equal_to<T>(), conflicting);
}

// True when the remote content is present only in sealed form, so that it cannot be merged or
// copied as text before unlocking.
bool sealedRemote(const std::optional<SyncNotePayload>& remote) {
  return remote && remote->isLocked && remote->encryptedPayload.has_value();
}

SyncNoteMergeResult conflictResult(const std::optional<SyncNotePayload>& local,
                                   const std::optional<SyncNotePayload>& remote,
                                   const std::string& noteId, const std::string& mutationId,
                                   std::int64_t revision) {
  // A sealed remote version is never turned into a copy here; the caller is asked to unlock
  // instead.
  if (sealedRemote(remote)) return SyncNoteMergeResult::needsUnlock();
  const SyncConflictInfo record{noteId, mutationId, revision};
  // Either side may be missing. A note deleted here leaves kept empty and yields just the copy;
  // one deleted remotely yields just the kept version with its record.
  std::optional<SyncNotePayload> kept = local;
  SyncNoteMerge::recordOnKept(kept, record);
  std::optional<SyncNotePayload> copy = remote;
  if (copy) {
    // The copy becomes a note of its own, so it needs an id different from the original's, while
    // the record in it still names the original note. The snapshots are not carried over to it.
    copy->id = SyncNoteMerge::conflictID(noteId, mutationId, revision);
    copy->conflict = record;
    copy->attachmentSnapshots.reset();
  }
  return SyncNoteMergeResult::conflict(std::move(kept), std::move(copy));
}

// Two open versions with no common ancestor (each made apart, as a note restored on one device
// while deleted for good on the other) whose texts are one and whose pictures do not clash (no
// two of one name): that text is their ancestor with the pictures and pins within tags both
// list, and the rest merges over it, those of either side joined and, where the sides differ in
// a field no ancestor tells who changed, this device's kept as a conflict would keep it.
std::optional<SyncNotePayload> oneTextAncestor(const std::optional<SyncNotePayload>& local,
                                               const std::optional<SyncNotePayload>& remote) {
  if (!local || !remote || local->isLocked || remote->isLocked ||
      !TextNormalization::isIdentical(local->text, remote->text))
    return std::nullopt;
  const auto listed = [](const SyncNotePayload& p, const std::string& id) {
    return std::find(p.attachmentIds.begin(), p.attachmentIds.end(), id) != p.attachmentIds.end();
  };
  std::map<std::string, std::string> keys;  // a picture's name key -> its id
  // Runs once from each side. A picture without a known name is tolerated only if the other side
  // lists the same id, since a clash of names could not be ruled out otherwise.
  for (const auto& [side, other] : {std::pair{&*local, &*remote}, std::pair{&*remote, &*local}})
    for (const std::string& id : side->attachmentIds) {
      const std::optional<std::string> name = side->nameOf(id);
      if (!name) {
        if (!listed(*other, id)) return std::nullopt;
        continue;
      }
      // emplace returns the existing entry when the key is taken. The same id met again from the
      // other side passes; if local has picture A as x.png and remote has picture B as x.png, the
      // second lookup finds A and the attempt is given up.
      if (keys.emplace(FilenameKey::make(*name), id).first->second != id)
        return std::nullopt;
    }
  // Starting from the remote version is what lets local win: for a field where the sides differ,
  // choose() finds remote equal to the ancestor and returns the local value without flagging a
  // conflict.
  SyncNotePayload ancestor = *remote;
  // The ids must be trimmed first, because the names and snapshots below are filtered against the
  // ancestor's own shortened list. A picture that one side alone lists is then missing from the
  // ancestor and counts as an addition in mergeSets().
  std::erase_if(ancestor.attachmentIds, [&](const std::string& id) { return !listed(*local, id); });
  if (ancestor.attachmentNames)
    std::erase_if(*ancestor.attachmentNames,
                  [&](const auto& entry) { return !listed(ancestor, entry.first); });
  if (ancestor.attachmentSnapshots)
    std::erase_if(*ancestor.attachmentSnapshots,
                  [&](const auto& entry) { return !listed(ancestor, entry.first); });
  ancestor.pinnedTags = SyncNoteMerge::pinnedInBoth(*local, *remote);
  return ancestor;
}

// Whether one side changed what a locked note seals.
bool changedProtected(const SyncNotePayload& side, const SyncNotePayload& base) {
  if (side.isLocked != base.isLocked) return true;
  if (side.encryptedPayload != base.encryptedPayload) return true;
  return !TextNormalization::isIdentical(side.text, base.text);
}

}  // namespace

// Compares field by field instead of with operator== so that text, title, tags and names go by
// composed form. Dates, ids and the sealed payload must match exactly, and attachmentIds in the
// same order.
bool SyncNoteMerge::equal(const SyncNotePayload& a, const SyncNotePayload& b) {
  return a.version == b.version && a.id == b.id && sameText(a.text, b.text) &&
         sameText(a.title, b.title) && a.createdAt == b.createdAt && a.modifiedAt == b.modifiedAt &&
         a.location == b.location && a.trashedAt == b.trashedAt && a.archivedAt == b.archivedAt &&
         a.isPinnedGlobal == b.isPinnedGlobal && a.isReadOnly == b.isReadOnly &&
         a.isLocked == b.isLocked && a.encryptedPayload == b.encryptedPayload &&
         sameTexts(a.directTags, b.directTags) && sameTexts(a.pinnedTags, b.pinnedTags) &&
         a.attachmentIds == b.attachmentIds && sameNames(a.attachmentNames, b.attachmentNames) &&
         sameSnapshots(a.attachmentSnapshots, b.attachmentSnapshots) && a.conflict == b.conflict;
}

bool SyncNoteMerge::equal(const std::optional<SyncNotePayload>& a,
                          const std::optional<SyncNotePayload>& b) {
  if (!a || !b) return !a && !b;
  return equal(*a, *b);
}

bool operator==(const SyncNoteMergeResult& a, const SyncNoteMergeResult& b) {
  return a.kind == b.kind && SyncNoteMerge::equal(a.merged, b.merged) &&
         SyncNoteMerge::equal(a.local, b.local) && SyncNoteMerge::equal(a.remoteCopy, b.remoteCopy);
}

// The spelling returned is the one in b, and the order is that of the composed forms.
std::vector<std::string> SyncNoteMerge::pinnedInBoth(const SyncNotePayload& a,
                                                     const SyncNotePayload& b) {
  const auto inA = asSet(a.pinnedTags);
  std::vector<std::string> both;
  for (const auto& [key, text] : asSet(b.pinnedTags))
    if (inA.contains(key)) both.push_back(text);
  return both;
}

// Looser than equal() about attachment data but not about the rest: dates, location and the
// conflict record still count as content. Two missing payloads are the same content, which the
// early returns of merge() rely on for deletions.
bool SyncNoteMerge::sameContent(const std::optional<SyncNotePayload>& a,
                                const std::optional<SyncNotePayload>& b) {
  if (!a || !b) return !a && !b;
  if (!TextNormalization::isIdentical(a->text, b->text)) return false;
  SyncNotePayload left = *a;
  SyncNotePayload right = *b;
  left.attachmentSnapshots.reset();
  right.attachmentSnapshots.reset();
  // If one side carries no names at all, that is no evidence of a rename, so names are left out of
  // the comparison on both sides.
  if (!left.attachmentNames || !right.attachmentNames) {
    left.attachmentNames.reset();
    right.attachmentNames.reset();
  }
  return equal(left, right);
}

void SyncNoteMerge::recordOnKept(std::optional<SyncNotePayload>& kept,
                                 const SyncConflictInfo& record) {
  if (!kept) return;
  // A note whose record names another note is itself a conflict copy. Its record is left alone, as
  // overwriting it would lose the link to the note it came from.
  if (kept->conflict && kept->conflict->originalNoteId != kept->id) return;
  kept->conflict = record;
}

// The same note, mutation and revision give the same id each time, so repeating a merge names the
// same copy rather than a second one. Changing the label, the separators or the order of the
// updates would change the ids.
std::string SyncNoteMerge::conflictID(std::string_view noteId, std::string_view mutationId,
                                      std::int64_t revision) {
  Sha256 sha;
  sha.update(kConflictLabel);
  sha.update(noteId);
  sha.update(":");
  sha.update(mutationId);
  sha.update(":");
  sha.update(std::to_string(revision));
  std::string bytes = sha.digest().substr(0, 16);
  // Sets the UUID version nibble to 5 and the two variant bits to binary 10 while keeping the
  // other hash bits: 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x50);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Without the unsigned cast, a byte of 0x80 or more could be negative as a char and index kHex
    // out of range.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// An empty optional stands for a note that does not exist on that side, so deletions pass through
// the same rules as edits. Errors in the input are thrown before anything is compared.
SyncNoteMergeResult SyncNoteMerge::merge(const std::optional<SyncNotePayload>& base,
                                         const std::optional<SyncNotePayload>& local,
                                         const std::optional<SyncNotePayload>& remote,
                                         const std::string& noteId,
                                         const std::string& rejectedMutationId,
                                         std::int64_t remoteRevision) {
  SyncWire::validateIdentifier(noteId);
  SyncWire::validateIdentifier(rejectedMutationId);
  for (const auto* payload : {&base, &local, &remote}) {
    if (!*payload) continue;
    SyncNotePayload::validate(**payload);
    if ((*payload)->id != noteId)
      throw SyncProtocolError::invalidPayload("a payload of another note");
  }
  if (remoteRevision < 1 || remoteRevision > SyncWire::maxSafeInteger)
    throw SyncProtocolError::invalidRevision();

  // These tests also settle deletions: if remote still equals the base and local is gone, the
  // empty local wins. Past them, both sides differ from the base and from each other.
  if (sameContent(local, remote)) return SyncNoteMergeResult::mergedWith(local);
  if (sameContent(local, base)) return SyncNoteMergeResult::mergedWith(remote);
  if (sameContent(remote, base)) return SyncNoteMergeResult::mergedWith(local);

  const auto conflict = [&] {
    return conflictResult(local, remote, noteId, rejectedMutationId, remoteRevision);
  };
  if (!base || !local) {
    // A version locked here meeting an open one with no common ancestor keeps its lock by the
    // same rule as a sealed one pulled: both are opened to merge.
    if (sealedRemote(remote) || (local && local->isLocked && remote && !remote->isLocked))
      return SyncNoteMergeResult::needsUnlock();
    // The recursion goes one level deep at most, since the second call has both a base and a local
    // version and does not enter this branch.
    if (std::optional<SyncNotePayload> ancestor = oneTextAncestor(local, remote))
      return merge(ancestor, local, remote, noteId, rejectedMutationId, remoteRevision);
    return conflict();
  }
  // Deleted remotely but changed here: the local version is kept with a conflict record, and there
  // is no remote version to copy.
  if (!remote) return conflict();
  const SyncNotePayload& b = *base;
  const SyncNotePayload& l = *local;
  const SyncNotePayload& r = *remote;

  // Sealed content cannot be merged as text. If local locked the note while remote edited its
  // text, both changed the protected part and unlocking is needed; if remote only pinned it, the
  // merge goes on. Past this check, one side at most changed the protected part, or both changed
  // it alike, so the lock flag and the sealed payload chosen below belong together.
  if (b.isLocked || l.isLocked || r.isLocked) {
    if (changedProtected(l, b) && changedProtected(r, b) &&
        !(l.isLocked == r.isLocked && l.encryptedPayload == r.encryptedPayload &&
          TextNormalization::isIdentical(l.text, r.text)))
      return SyncNoteMergeResult::needsUnlock();
  }

  bool conflicting = false;
  // Fields not assigned further down, such as the version and the conflict record, keep their
  // local values.
  SyncNotePayload m = l;
  m.location = choose(b.location, l.location, r.location, conflicting);
  m.isReadOnly = choose(b.isReadOnly, l.isReadOnly, r.isReadOnly, conflicting);
  m.isPinnedGlobal = choose(b.isPinnedGlobal, l.isPinnedGlobal, r.isPinnedGlobal, conflicting);
  m.isLocked = choose(b.isLocked, l.isLocked, r.isLocked, conflicting);
  m.encryptedPayload =
      choose(b.encryptedPayload, l.encryptedPayload, r.encryptedPayload, conflicting);
  if (!m.isLocked) {
    const MergeResult text = ThreeWayMerge::merge(b.text, l.text, r.text);
    if (text.isClean()) {
      m.text = text.text;
    } else if (std::optional<std::string> tagged = tagsOnlyMerge(b.text, l.text, r.text)) {
      m.text = std::move(*tagged);
    } else {
      return conflict();
    }
    // Title and tags of an open note are derived again from the merged text rather than merged
    // themselves, since a choice between the two sides could disagree with that text.
    NoteMetadata metadata = NoteParser::metadata(m.text);
    m.title = std::move(metadata.title);
    m.directTags = std::move(metadata.tags);
    sortComposed(m.directTags);
  } else {
    // Without readable text the title and tags cannot be derived, so they are merged as plain
    // fields. The text is cleared so that no open text from the local copy travels beside the
    // sealed payload.
    m.title = choose(b.title, l.title, r.title, sameText, conflicting);
    m.text.clear();
    m.directTags = mergeSets(b.directTags, l.directTags, r.directTags);
  }
  // Must come before the result is used: after a conflict, m holds placeholder local values.
  if (conflicting) return conflict();

  m.pinnedTags = mergeSets(b.pinnedTags, l.pinnedTags, r.pinnedTags);
  m.attachmentIds = mergeSets(b.attachmentIds, l.attachmentIds, r.attachmentIds);
  if (m.isLocked) {
    // A locked note names its files only in its sealed body. A file that only an open side lists,
    // that side's text being as before, is one its text no longer links (a picture added and
    // removed there): the locked note does not take it under its open name.
    const auto lockedSideLists = [&](const std::string& id) {
      for (const SyncNotePayload* side : {&b, &l, &r})
        if (side->isLocked && std::find(side->attachmentIds.begin(), side->attachmentIds.end(),
                                        id) != side->attachmentIds.end())
          return true;
      return false;
    };
    std::erase_if(m.attachmentIds, [&](const std::string& id) { return !lockedSideLists(id); });
  }

  bool nameConflict = false;
  Names names;
  bool complete = true;
  // A locked note names each file by the sealed name its locked side gives it: the open name
  // the other side gives it is no rival (a lock on one side meeting a pin or a move on the other).
  const auto sealedName = [&](const std::string& id) -> std::optional<std::string> {
    if (!m.isLocked) return std::nullopt;
    // Local is asked first, so its name wins if both sides are locked.
    for (const SyncNotePayload* side : {&l, &r})
      if (side->isLocked)
        if (std::optional<std::string> name = side->nameOf(id)) return name;
    return std::nullopt;
  };
  for (const std::string& id : m.attachmentIds) {
    std::optional<std::string> name = sealedName(id);
    // A picture named x.png in the base, y.png here and z.png remotely sets nameConflict, which
    // turns the whole merge into a conflict below.
    if (!name)
      name = choose(b.nameOf(id), l.nameOf(id), r.nameOf(id), sameOptionalText, nameConflict);
    if (name)
      names.emplace(id, std::move(*name));
    else
      complete = false;
  }
  // Names are kept for the whole list or not at all: one picture without a name drops the map.
  // That is why at(id) further down cannot miss.
  if (complete)
    m.attachmentNames = std::move(names);
  else
    m.attachmentNames.reset();

  if (!l.attachmentSnapshots && !r.attachmentSnapshots) {
    m.attachmentSnapshots.reset();
  } else {
    std::map<std::string, SyncAttachmentPayload> snapshots;
    for (const std::string& id : m.attachmentIds) {
      if (!m.attachmentNames) break;
      const std::string& name = m.attachmentNames->at(id);
      // Remote is preferred, but a snapshot is taken only if its lock state and filename fit the
      // merged note. If local renamed a.png to b.png, the remote snapshot still says a.png and the
      // local one is used; if neither fits, the picture gets none.
      for (const auto* side : {&r, &l}) {
        if (!side->attachmentSnapshots) continue;
        auto found = side->attachmentSnapshots->find(id);
        if (found == side->attachmentSnapshots->end()) continue;
        if (found->second.isLocked == m.isLocked && found->second.filename == name) {
          snapshots.emplace(id, found->second);
          break;
        }
      }
    }
    m.attachmentSnapshots = std::move(snapshots);
  }
  if (nameConflict) return conflict();

  m.createdAt = std::min(l.createdAt, r.createdAt);
  m.modifiedAt = std::max(l.modifiedAt, r.modifiedAt);
  // m began as a copy of local, so its old dates are cleared first; otherwise a note that remote
  // took out of the trash would keep its trash date.
  m.trashedAt.reset();
  m.archivedAt.reset();
  // The date comes from a side that is in the chosen location, local first, so a note trashed only
  // remotely gets the remote date.
  if (m.location == "trash") m.trashedAt = l.location == "trash" ? l.trashedAt : r.trashedAt;
  if (m.location == "archive") m.archivedAt = l.location == "archive" ? l.archivedAt : r.archivedAt;
  return SyncNoteMergeResult::mergedWith(std::move(m));
}

}  // namespace kivo
