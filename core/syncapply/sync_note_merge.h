#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_payloads.h"

namespace kivo {

// What reconciling a local and a pulled version of one note gives: the payload to keep (absent:
// the note is deleted), two versions that do not reconcile, or a decision that needs the
// sealed content opened.
struct SyncNoteMergeResult {
  enum class Kind { merged, conflict, needsUnlock };

  Kind kind = Kind::needsUnlock;
  std::optional<SyncNotePayload> merged;      // merged
  std::optional<SyncNotePayload> local;       // conflict: the local payload with its record
  std::optional<SyncNotePayload> remoteCopy;  // conflict: the remote payload as a separate note

  static SyncNoteMergeResult mergedWith(std::optional<SyncNotePayload> payload) {
    return {Kind::merged, std::move(payload), std::nullopt, std::nullopt};
  }
  static SyncNoteMergeResult conflict(std::optional<SyncNotePayload> local,
                                      std::optional<SyncNotePayload> remoteCopy) {
    return {Kind::conflict, std::nullopt, std::move(local), std::move(remoteCopy)};
  }
  static SyncNoteMergeResult needsUnlock() { return {}; }

  friend bool operator==(const SyncNoteMergeResult& a, const SyncNoteMergeResult& b);
};

// The three-way merge of note payloads shared by both sync paths. Pure: no storage, no state.
struct SyncNoteMerge {
  SyncNoteMerge() = delete;

  // Throws SyncProtocolError invalidIdentifier (ids, before any payload), the payload
  // validator's error or invalidPayload for a payload of another note (base, local, remote in
  // that order), then invalidRevision outside 1 … 2^53 − 1.
  static SyncNoteMergeResult merge(const std::optional<SyncNotePayload>& base,
                                   const std::optional<SyncNotePayload>& local,
                                   const std::optional<SyncNotePayload>& remote,
                                   const std::string& noteId, const std::string& rejectedMutationId,
                                   std::int64_t remoteRevision);

  // Same content, snapshots aside (and names when either side has none); texts compare by
  // canonical equivalence except the note text, which must match byte for byte.
  static bool sameContent(const std::optional<SyncNotePayload>& a,
                          const std::optional<SyncNotePayload>& b);

  // The tags both versions pin the note within: the ancestor's pins where two versions made
  // apart are one text, so that a pin either made holds.
  static std::vector<std::string> pinnedInBoth(const SyncNotePayload& a, const SyncNotePayload& b);

  // Payload equality: every field, texts by canonical equivalence, lists in order.
  static bool equal(const SyncNotePayload& a, const SyncNotePayload& b);
  static bool equal(const std::optional<SyncNotePayload>& a,
                    const std::optional<SyncNotePayload>& b);

  // Records the conflict on the version kept here. A kept note that is itself a copy of another
  // keeps its link to that note: its own record names its original, not itself.
  static void recordOnKept(std::optional<SyncNotePayload>& kept, const SyncConflictInfo& record);

  // The identifier of a conflict copy: the same on every device for the same three values, in
  // the layout of a name-based (version 5) UUID.
  static std::string conflictID(std::string_view noteId, std::string_view mutationId,
                                std::int64_t revision);
  // The fixed label that heads every conflict identifier's input.
  static constexpr std::string_view kConflictLabel = "kivo-note-conflict1:";
  static_assert(kConflictLabel.size() == 20);
};

}  // namespace kivo
