#pragma once

#include <string>
#include <vector>

#include "db/note.h"

namespace kivo {

class NoteStore;

// A note as the planner sees it; a locked note's text is not read, so it has no tags.
struct ExportCandidate {
  std::string noteId;
  std::string title;
  std::vector<std::string> directTags;
  NoteLocation location = NoteLocation::notes;
  bool isLocked = false;

  bool operator==(const ExportCandidate&) const = default;

  static ExportCandidate of(const Note& note);
};

// One planned file: its sub-folder below the destination (one stem per level) and its stem.
struct ExportItem {
  std::string noteId;
  std::vector<std::string> folder;
  std::string stem;

  bool operator==(const ExportItem&) const = default;
};

// Which notes of a batch become which files. Planning only reads the library.
struct ExportPlan {
  ExportPlan() = delete;

  struct Result {
    std::vector<ExportItem> items;
    std::vector<std::string> skippedLocked;

    bool operator==(const Result&) const = default;
  };

  // One candidate per id, in order; StoreError::noteNotFound for the first id without a live
  // note, and then no list.
  static std::vector<ExportCandidate> candidatesForNotes(const std::vector<std::string>& ids,
                                                         const NoteStore& store);
  // Live notes in the notes location carrying the tag or a descendant, newest first.
  static std::vector<ExportCandidate> candidatesForTag(const std::string& tagPath,
                                                       const NoteStore& store);
  // Every unlocked note side by side in the destination.
  static Result makeFlat(const std::vector<ExportCandidate>& candidates);
  // Notes under the tag, in folders mirroring their deepest tags below it.
  static Result make(const std::string& rootTagPath,
                     const std::vector<ExportCandidate>& candidates);
};

}  // namespace kivo
