#include "sortinbox/sort_inbox_model.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "foundation/log.h"
#include "parser/scalar_text.h"
#include "readside/library_queries.h"
#include "store/tag_rewrite.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// Unicode space separators and tab; line breaks never reach here.
bool isTrimmedSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar starting at `i` and its length in bytes; ill-formed bytes read as one unit.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + length > s.size()) return {0xFFFD, 1};
  if (length == 1) return {b < 0x80 ? b : 0xFFFD, 1};
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, length};
}

std::string_view trimmed(std::string_view segment) {
  std::size_t start = 0;
  while (start < segment.size()) {
    const auto [c, length] = scalarAt(segment, start);
    if (!isTrimmedSpace(c)) break;
    start += length;
  }
  std::size_t end = segment.size();
  while (end > start) {
    // Step back to the start of the last scalar.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(segment[begin]) & 0xC0) == 0x80) --begin;
    if (!isTrimmedSpace(scalarAt(segment, begin).first)) break;
    end = begin;
  }
  return segment.substr(start, end - start);
}

std::vector<std::string> idsOf(const std::vector<NoteListItem>& notes) {
  std::vector<std::string> ids;
  ids.reserve(notes.size());
  for (const NoteListItem& note : notes) ids.push_back(note.id);
  return ids;
}

}  // namespace

// ---- the pass

std::shared_ptr<SortInboxModel> SortInboxModel::make(LibraryModel& model, InboxReader reader) {
  if (!reader) reader = &SortInboxModel::fetchInbox;
  std::shared_ptr<SortInboxModel> pass(new SortInboxModel(model, std::move(reader)));
  pass->build();
  return pass;
}

SortInboxModel::SortInboxModel(LibraryModel& model, InboxReader reader)
    : model_(model), reader_(std::move(reader)) {}

std::optional<std::vector<NoteListItem>> SortInboxModel::fetchInbox(LibraryModel& model) {
  std::vector<NoteListItem> notes;
  try {
    notes = model.environment().database().read([&](Connection& c) {
      return LibraryQueries::notes(SidebarScope::inbox(), NoteSort::createdAscending,
                                   model.workspace(), model.currentDate(),
                                   SearchCalendar::current(), c);
    });
  } catch (const std::exception& error) {
    appLog().error(std::string("reading the inbox failed: ") + error.what());
    return std::nullopt;
  }
  return notes;
}

void SortInboxModel::build() {
  std::optional<std::vector<NoteListItem>> read = reader_(model_);
  // Pinned notes take their place by date like the others.
  if (read)
    std::stable_sort(read->begin(), read->end(), [](const NoteListItem& a, const NoteListItem& b) {
      if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
      return a.id < b.id;
    });
  if (!read) {
    readFailed_ = true;
    model_.showBanner(LibraryBanner{LibraryBanner::CommandFailed{"sort inbox"}});
  }
  const std::vector<NoteListItem> notes = read.value_or(std::vector<NoteListItem>{});
  totalCount_ = static_cast<int>(notes.size());
  for (const NoteListItem& note : notes)
    if (!note.isReadOnly) queue_.push_back(note);
  summary_.skipped = totalCount_ - static_cast<int>(queue_.size());
  loadPreview();
}

std::string SortInboxModel::previewText(const std::string& noteText) {
  std::vector<std::string_view> segments;
  const std::string_view text(noteText);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) segments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() <= 1) return {};
  std::string preview;
  std::size_t taken = 0;
  for (std::size_t i = 1; i < segments.size() && taken < previewLineLimit; ++i) {
    const std::string_view line = trimmed(segments[i]);
    if (line.empty()) continue;
    if (taken > 0) preview += '\n';
    preview += line;
    ++taken;
  }
  return characterPrefix(preview, previewCharacterLimit);
}

void SortInboxModel::loadPreview() {
  std::string text;
  if (!queue_.empty()) {
    try {
      if (const std::optional<Note> note = model_.environment().store().note(queue_.front().id))
        text = previewText(note->text);
    } catch (const std::exception& error) {
      appLog().error(std::string("reading the note to sort failed: ") + error.what());
    }
  }
  observers_.assign(preview_, std::move(text), Property::preview);
}

void SortInboxModel::setQueue(std::vector<NoteListItem> queue) {
  const std::optional<std::string> head =
      queue_.empty() ? std::nullopt : std::optional<std::string>(queue_.front().id);
  const std::optional<std::string> newHead =
      queue.empty() ? std::nullopt : std::optional<std::string>(queue.front().id);
  observers_.assign(queue_, std::move(queue), Property::queue);
  if (head != newHead) loadPreview();
}

bool SortInboxModel::isEligible(const std::string& noteId) const {
  try {
    return model_.environment()
        .database()
        .read([&](Connection& c) {
          return c.selectOne<std::int64_t>(
              "SELECT EXISTS (SELECT 1 FROM note WHERE id = ? AND location = 'notes' AND "
              "noteType IS NULL\n    AND NOT isLocked AND NOT isReadOnly)",
              noteId);
        })
        .value_or(0) != 0;
  } catch (const std::exception& error) {
    appLog().error(std::string("checking the note to sort failed: ") + error.what());
    return false;
  }
}

void SortInboxModel::dropCurrent() {
  std::vector<NoteListItem> queue(queue_.begin() + 1, queue_.end());
  // Lower the total first so that observers of the queue see the invariant hold.
  observers_.assign(totalCount_, totalCount_ - 1, Property::totalCount);
  setQueue(std::move(queue));
}

int& SortInboxModel::counter(SortInboxSummary& summary, Count count) {
  switch (count) {
    case Count::typed: return summary.typed;
    case Count::archived: return summary.archived;
    case Count::trashed: return summary.trashed;
    case Count::skipped: break;
  }
  return summary.skipped;
}

void SortInboxModel::apply(const SortInboxAction& action,
                           const std::shared_ptr<UndoManager>& undoManager) {
  if (queue_.empty()) return;
  const NoteListItem current = queue_.front();
  if (!isEligible(current.id)) {
    dropCurrent();
    return;
  }
  switch (action.kind) {
    case SortInboxAction::Kind::archive:
    case SortInboxAction::Kind::trash: {
      const bool toTrash = action.kind == SortInboxAction::Kind::trash;
      if (model_.archiveOrTrash({current.id}, toTrash, undoManager))
        markSorted({current}, toTrash ? Count::trashed : Count::archived, std::nullopt,
                   undoManager);
      break;
    }
    case SortInboxAction::Kind::skip:
      markSorted({current}, Count::skipped, "Skip", undoManager);
      break;
    case SortInboxAction::Kind::type: {
      const std::optional<TagRewriteResult> result =
          model_.applyNoteType(action.noteType, {current.id}, undoManager);
      if (!result) break;
      if (!result->skippedNotApplied.empty())
        markSorted({current}, Count::skipped, "Skip", undoManager);
      else if (result->didChange)
        markSorted({current}, Count::typed, std::nullopt, undoManager);
      break;
    }
  }
}

void SortInboxModel::markSorted(const std::vector<NoteListItem>& notes, Count count,
                                const std::optional<std::string>& actionName,
                                const std::shared_ptr<UndoManager>& undoManager) {
  std::set<std::string> ids;
  for (const NoteListItem& note : notes) ids.insert(note.id);
  std::vector<NoteListItem> queue;
  for (const NoteListItem& note : queue_)
    if (!ids.contains(note.id)) queue.push_back(note);
  SortInboxSummary summary = summary_;
  counter(summary, count) += static_cast<int>(notes.size());
  observers_.assign(summary_, summary, Property::summary);
  setQueue(std::move(queue));
  if (!undoManager) return;
  undoManager->registerUndo(this, [self = weak_from_this(), notes, count, actionName,
                                   manager = std::weak_ptr<UndoManager>(undoManager)] {
    if (auto pass = self.lock()) pass->unmarkSorted(notes, count, actionName, manager);
  });
  if (actionName) undoManager->setActionName(*actionName);
}

void SortInboxModel::unmarkSorted(const std::vector<NoteListItem>& notes, Count count,
                                  const std::optional<std::string>& actionName,
                                  const std::weak_ptr<UndoManager>& undoManager) {
  std::vector<NoteListItem> queue = notes;
  queue.insert(queue.end(), queue_.begin(), queue_.end());
  SortInboxSummary summary = summary_;
  counter(summary, count) -= static_cast<int>(notes.size());
  observers_.assign(summary_, summary, Property::summary);
  setQueue(std::move(queue));
  if (auto manager = undoManager.lock()) {
    manager->registerUndo(this, [self = weak_from_this(), notes, count, actionName, undoManager] {
      if (auto pass = self.lock()) pass->markSorted(notes, count, actionName, undoManager.lock());
    });
    if (actionName) manager->setActionName(*actionName);
  }
}

int SortInboxModel::archiveRest(const std::shared_ptr<UndoManager>& undoManager) {
  if (queue_.empty()) return 0;
  // A failed read says nothing about which notes left the inbox: they all stay queued.
  const auto inbox = reader_(model_);
  if (!inbox) {
    model_.showBanner(LibraryBanner{LibraryBanner::CommandFailed{"archive"}});
    return 0;
  }
  std::set<std::string> eligible;
  for (const NoteListItem& note : *inbox)
    if (!note.isReadOnly) eligible.insert(note.id);
  std::vector<NoteListItem> toArchive;
  for (const NoteListItem& note : queue_)
    if (eligible.contains(note.id)) toArchive.push_back(note);
  if (toArchive.size() < queue_.size()) {
    // Notes that left the inbox elsewhere leave the pass uncounted.
    observers_.assign(totalCount_,
                      totalCount_ - static_cast<int>(queue_.size() - toArchive.size()),
                      Property::totalCount);
    setQueue(toArchive);
  }
  if (toArchive.empty()) return 0;
  if (!model_.archiveOrTrash(idsOf(toArchive), false, undoManager)) return 0;
  markSorted(toArchive, Count::archived, std::nullopt, undoManager);
  return static_cast<int>(toArchive.size());
}

}  // namespace kivo
