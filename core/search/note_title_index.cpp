/*
 * Lists the note titles that links can point to and extracts headings from text being edited, each
 * behind its own mutex and a cache of one result. `entries` compares a fingerprint of the note
 * table and the generation with the cached list. On a mismatch it reads the rows unlocked, reuses
 * folds whose title is unchanged, and locks again to publish the new list.
 */
#include "search/note_title_index.h"

#include <unordered_set>

#include "foundation/collapse_whitespace.h"
#include "foundation/error.h"
#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"

namespace kivo {

// A word starts at an alphanumeric scalar that follows a non-alphanumeric one, measured in bytes
// of the folded key. The key `(a) b` gives {1, 4}.
NoteTitleIndex::Fold NoteTitleIndex::fold(std::string_view title) {
  Fold out;
  out.title = std::string(title);
  out.key = searchFold(collapseWhitespace(title));
  bool previousIsWord = false;
  for (std::size_t i = 0; i < out.key.size();) {
    detail::Utf8Scalar s = detail::decodeUtf8(out.key, i);
    const bool isWord = detail::isAlphanumericScalar(s.value);
    if (isWord && i > 0 && !previousIsWord) out.wordStarts.push_back(i);
    previousIsWord = isWord;
    i += s.length;
  }
  return out;
}

// The new generation also keeps a rebuild already under way from storing its list. Folds survive,
// as they are checked by title.
void NoteTitleIndex::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

std::uint64_t NoteTitleIndex::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void NoteTitleIndex::setRebuildHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  rebuildHook_ = std::move(hook);
}

NoteTitleIndex::Entries NoteTitleIndex::entries(Connection& connection, std::stop_token stop) {
  Fingerprint fingerprint;
  {
    Statement statement = connection.prepare(
        "SELECT count(*), max(modifiedAt) FROM note INDEXED BY note_on_modifiedAt");
    if (statement.step()) {
      fingerprint.count = statement.columnInt64(0);
      fingerprint.modified = statement.column<std::optional<std::string>>(1);
    }
  }

  std::optional<Cache> cache;
  std::uint64_t generation = 0;
  std::shared_ptr<const Folds> oldFolds;
  std::function<void()> hook;
  {
    // The generation is copied before the rows are read, so an `invalidate` during the rebuild is
    // noticed at the end.
    std::lock_guard lock(mutex_);
    cache = cache_;
    generation = generation_;
    oldFolds = folded_;
    hook = rebuildHook_;
  }
  if (cache && cache->fingerprint == fingerprint && cache->generation == generation)
    return cache->entries;

  // Nothing is held locked while the rows are read and folded.
  auto folds = std::make_shared<Folds>();
  folds->reserve(oldFolds->size());
  auto list = std::make_shared<std::vector<Entry>>();
  std::unordered_set<std::string> seenKeys;
  // Newest first matters: the duplicate check below keeps the first row of each title key.
  Statement statement = connection.prepare(
      "SELECT id, title, titleKey, location = 'archive' FROM note WHERE "
      "titleKey != '' AND location != 'trash' AND deletedAt IS NULL"
      "\nORDER BY "
      "modifiedAt DESC, id DESC");
  std::size_t rows = 0;
  while (statement.step()) {
    // Duplicates count too. Throwing leaves the stored cache and folds untouched.
    ++rows;
    if (rows % 1024 == 0 && stop.stop_requested()) throw Cancelled();
    // Of several notes with one title key only the newest is listed.
    if (!seenKeys.insert(statement.columnText(2)).second) continue;
    std::string id = statement.columnText(0);
    std::string_view title = statement.columnTextView(1);
    std::shared_ptr<const Fold> fold;
    if (auto it = oldFolds->find(id); it != oldFolds->end() && it->second->title == title) {
      fold = it->second;
    } else {
      fold = std::make_shared<const Fold>(NoteTitleIndex::fold(title));
    }
    list->push_back(Entry{id, fold->title, statement.columnBool(3), fold->key, fold->wordStarts});
    folds->emplace(std::move(id), std::move(fold));
    // No lock is held here, so the hook may call `invalidate` without deadlocking.
    if (list->size() == 1 && hook) hook();
  }

  Entries result = std::move(list);
  std::lock_guard lock(mutex_);
  folded_ = std::move(folds);
  // After an `invalidate` the caller still gets this list, but the next call rebuilds.
  if (generation_ == generation) cache_ = Cache{fingerprint, generation, result};
  return result;
}

std::vector<LiveHeadings::Heading> LiveHeadings::headings(const std::string& noteId,
                                                          std::optional<std::int64_t> revision,
                                                          const std::string& text) {
  // Held through the parse: concurrent requests for one note wait for the first parse.
  std::lock_guard lock(mutex_);
  // The text is compared as well, so a reused revision number with different text is parsed again.
  if (revision && cached_ && cached_->noteId == noteId && cached_->revision == *revision &&
      cached_->text == text)
    return cached_->headings;
  ++parses_;
  std::vector<Heading> out;
  for (const HeadingRef& heading : NoteParser::metadata(text).headings)
    out.push_back(Heading{heading.level, heading.text});
  if (revision) cached_ = Cached{noteId, *revision, text, out};
  return out;
}

std::int64_t LiveHeadings::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

}  // namespace kivo
