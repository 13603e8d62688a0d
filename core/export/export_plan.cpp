/*
 * Decides which notes of a batch become files, and in which folder and under which stem.
 * Candidates are first read from the store, by id or by tag, and then handed to one of the two
 * planners, which work on the candidates alone. Locked notes stay in the candidate lists, so that
 * the planners can report them as skipped. Stems are allocated in candidate order, so that order
 * decides which of two equal titles gets the number.
 */
#include "export/export_plan.h"

#include <map>

#include "db/store_error.h"
#include "export/export_naming.h"
#include "parser/note_parser.h"
#include "store/note_store.h"

namespace kivo {

namespace {

// Splits at every "/", keeping empty pieces.
std::vector<std::string> pieces(const std::string& path) {
  // "a//b" gives "a", "" and "b". Even an empty path gives one piece, so make can take the last
  // one without a check.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool isWithin(const std::string& key, const std::string& rootKey) {
  // The "/" after the root is required: "work/a" is within "work", but "workshop" is not.
  return key == rootKey ||
         (key.size() > rootKey.size() && key.compare(0, rootKey.size(), rootKey) == 0 &&
          key[rootKey.size()] == '/');
}

}  // namespace

ExportCandidate ExportCandidate::of(const Note& note) {
  ExportCandidate candidate{note.id, note.title, {}, note.location, note.isLocked};
  if (!note.isLocked) candidate.directTags = NoteParser::metadata(note.text).tags;
  return candidate;
}

std::vector<ExportCandidate> ExportPlan::candidatesForNotes(const std::vector<std::string>& ids,
                                                            const NoteStore& store) {
  return store.db().read([&](Connection& connection) {
    std::vector<ExportCandidate> candidates;
    candidates.reserve(ids.size());
    for (const std::string& id : ids) {
      std::vector<Note> notes =
          Note::fetchAll(connection, "SELECT * FROM note WHERE id = ? AND deletedAt IS NULL", {id});
      if (notes.empty()) throw StoreError::noteNotFound(id);
      candidates.push_back(ExportCandidate::of(notes.front()));
    }
    return candidates;
  });
}

std::vector<ExportCandidate> ExportPlan::candidatesForTag(const std::string& tagPath,
                                                          const NoteStore& store) {
  // The subquery with IN returns a note once, however many links match.
  return store.db().read([&](Connection& connection) {
    std::vector<ExportCandidate> candidates;
    for (const Note& note :
         Note::fetchAll(connection,
                        "SELECT n.* FROM note n\n"
                        "WHERE n.location = 'notes' AND n.deletedAt IS NULL AND n.id IN (\n"
                        "    SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId "
                        "WHERE t.pathKey = ?)\n"
                        "ORDER BY n.modifiedAt DESC",
                        {ExportNaming::fold(tagPath)}))
      candidates.push_back(ExportCandidate::of(note));
    return candidates;
  });
}

ExportPlan::Result ExportPlan::makeFlat(const std::vector<ExportCandidate>& candidates) {
  Result result;
  StemAllocator allocator;
  for (const ExportCandidate& candidate : candidates) {
    // Skipping comes before allocation, so a locked "Plan" does not push an unlocked "Plan" to
    // "Plan 2".
    if (candidate.isLocked) {
      result.skippedLocked.push_back(candidate.noteId);
      continue;
    }
    result.items.push_back(
        {candidate.noteId, {}, allocator.allocate(ExportNaming::stem(candidate.title))});
  }
  return result;
}

ExportPlan::Result ExportPlan::make(const std::string& rootTagPath,
                                    const std::vector<ExportCandidate>& candidates) {
  Result result;
  const std::string rootKey = ExportNaming::fold(rootTagPath);
  const std::vector<std::string> rootParts = pieces(rootTagPath);
  // Only the last component names the top folder: the root "work/clients" exports into "clients".
  const std::string rootName = ExportNaming::stem(rootParts.back());
  std::map<std::string, StemAllocator> allocators;

  for (const ExportCandidate& candidate : candidates) {
    // Tested before the lock, so a locked note in another location is not reported as skipped.
    if (candidate.location != NoteLocation::notes) continue;
    if (candidate.isLocked) {
      result.skippedLocked.push_back(candidate.noteId);
      continue;
    }
    std::vector<std::string> kept;
    std::vector<std::string> keptKeys;
    for (const std::string& tag : candidate.directTags) {
      std::string key = ExportNaming::fold(tag);
      if (!isWithin(key, rootKey)) continue;
      kept.push_back(tag);
      keptKeys.push_back(std::move(key));
    }
    // A note gets one item for each deepest tag. With root "work" and the tags "work/a",
    // "work/a/b" and "work/c", the first is dropped and the note is planned twice, in work/a/b and
    // in work/c. A note with no tag under the root gets no item.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // Only the deepest tags place the note: an ancestor of another kept tag is dropped.
      bool hasDescendant = false;
      for (std::size_t j = 0; j < kept.size() && !hasDescendant; ++j)
        hasDescendant =
            j != i && keptKeys[j].size() > keptKeys[i].size() && isWithin(keptKeys[j], keptKeys[i]);
      if (hasDescendant) continue;

      std::vector<std::string> folder{rootName};
      const std::vector<std::string> parts = pieces(kept[i]);
      // The components of the root are already covered by rootName, so copying starts after them.
      for (std::size_t p = rootParts.size(); p < parts.size(); ++p)
        folder.push_back(ExportNaming::stem(parts[p]));
      // The allocator is chosen by the folded path, so folders whose spellings fold alike share
      // one set of used stems.
      std::string folderKey;
      for (std::size_t f = 0; f < folder.size(); ++f) {
        if (f > 0) folderKey += '/';
        folderKey += ExportNaming::fold(folder[f]);
      }
      result.items.push_back({candidate.noteId, folder,
                              allocators[folderKey].allocate(ExportNaming::stem(candidate.title))});
    }
  }
  return result;
}

}  // namespace kivo
