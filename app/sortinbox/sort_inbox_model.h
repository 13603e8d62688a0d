#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "environment/undo_manager.h"
#include "library/library_model.h"
#include "library/property_observers.h"
#include "parser/note_type.h"
#include "readside/library_snapshot.h"

namespace kivo {

// The notes sorted so far in one pass, by outcome. Read-only inbox notes count as skipped.
struct SortInboxSummary {
  int typed = 0;
  int archived = 0;
  int trashed = 0;
  int skipped = 0;

  int processed() const noexcept { return typed + archived + trashed + skipped; }
  bool operator==(const SortInboxSummary&) const = default;
};

// What the user can do with the current note.
struct SortInboxAction {
  enum class Kind { type, archive, trash, skip };
  Kind kind = Kind::skip;
  NoteType noteType = NoteType::idea;  // for `type` only

  static SortInboxAction type(NoteType noteType) { return {Kind::type, noteType}; }
  static SortInboxAction archive() { return {Kind::archive}; }
  static SortInboxAction trash() { return {Kind::trash}; }
  static SortInboxAction skip() { return {Kind::skip}; }
  bool operator==(const SortInboxAction& other) const {
    return kind == other.kind && (kind != Kind::type || noteType == other.noteType);
  }
};

// One guided pass over the inbox of a main window, oldest note first. It keeps the queue and the
// counts and changes notes only through the library; its undo steps move notes back into the
// queue alongside the library's own step for the same change, so one Undo reverts both.
//
// Invariant: totalCount == the four counts + the queue's length. Main thread only.
class SortInboxModel final : public std::enable_shared_from_this<SortInboxModel> {
 public:
  enum class Property { queue, summary, preview, totalCount };
  enum class Count { typed, archived, trashed, skipped };

  static constexpr std::size_t previewLineLimit = 6;
  static constexpr std::size_t previewCharacterLimit = 600;

  // How the pass reads the inbox: `fetchInbox` unless replaced; none when the read failed.
  using InboxReader = std::function<std::optional<std::vector<NoteListItem>>(LibraryModel&)>;

  // Reads the inbox at once; a failed read gives an empty pass that says so.
  static std::shared_ptr<SortInboxModel> make(LibraryModel& model, InboxReader reader = {});
  SortInboxModel(const SortInboxModel&) = delete;
  SortInboxModel& operator=(const SortInboxModel&) = delete;

  const std::vector<NoteListItem>& queue() const noexcept { return queue_; }
  const SortInboxSummary& summary() const noexcept { return summary_; }
  const std::string& preview() const noexcept { return preview_; }
  int totalCount() const noexcept { return totalCount_; }
  LibraryModel& model() const noexcept { return model_; }
  bool isFinished() const noexcept { return queue_.empty(); }
  // The inbox could not be read when the pass began: an empty queue that is not an empty inbox.
  bool readFailed() const noexcept { return readFailed_; }

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // Acts on the current note; nothing with an empty queue.
  void apply(const SortInboxAction& action, const std::shared_ptr<UndoManager>& undoManager);
  // Archives every queued note still in the inbox in one step; returns how many. When the inbox
  // cannot be read the pass stays as it is and nothing is archived.
  int archiveRest(const std::shared_ptr<UndoManager>& undoManager);

  // The inbox notes in one read; nothing when the read fails.
  static std::optional<std::vector<NoteListItem>> fetchInbox(LibraryModel& model);
  // Lines two to seven of the text, trimmed, blank ones left out, at most 600 characters.
  static std::string previewText(const std::string& noteText);

 private:
  SortInboxModel(LibraryModel& model, InboxReader reader);
  void build();
  void setQueue(std::vector<NoteListItem> queue);
  void loadPreview();
  bool isEligible(const std::string& noteId) const;
  void dropCurrent();
  void markSorted(const std::vector<NoteListItem>& notes, Count count,
                  const std::optional<std::string>& actionName,
                  const std::shared_ptr<UndoManager>& undoManager);
  void unmarkSorted(const std::vector<NoteListItem>& notes, Count count,
                    const std::optional<std::string>& actionName,
                    const std::weak_ptr<UndoManager>& undoManager);
  int& counter(SortInboxSummary& summary, Count count);

  LibraryModel& model_;
  InboxReader reader_;
  PropertyObservers<Property> observers_;
  std::vector<NoteListItem> queue_;
  SortInboxSummary summary_;
  std::string preview_;
  int totalCount_ = 0;
  bool readFailed_ = false;
};

}  // namespace kivo
