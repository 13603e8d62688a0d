// Removing many notes at once from the generated library of realistic notes, each path against
// its bare work, both on fresh copies of the library, the samples alternating in one run
// (--benchmark_filter=ManyRemoved; argument: notes):
// - EmptyTrash/N: nine notes in ten in the trash, emptied as the window empties it (the ids it
//   finds there, NoteStore::deleteFromTrash).
// - TagNotes/N: every note of the tag most notes carry (three in ten) deleted for good, as the
//   window's bulk delete does (NoteStore::deletePermanently).
// - DeleteTag/N: the same tag deleted ("Delete Tag"): taken out of the text of every note
//   carrying it, and the search indexes left holding none of the old entries (the owed purge
//   run to its end).
// - UndoDeleteTag/N: that Delete Tag undone as the window's Undo does
//   (TagRewrites::undoTagRewrite), its owed purge run to its end, after the deletion's own purge
//   finished.
// - Pulled/N: another computer emptied the same trash: its deletions of those notes, each known
//   here by its shadow, pulled in pages of 500 and applied by a run of the sync engine (the
//   service's answers handed over from memory).
// The bare work of the first two is the same note rows deleted in one statement with the search
// indexes' secure delete off: what the rows and their search entries cost to take out, without
// keeping the removed words unreadable. That of Delete Tag is each note's rewritten text (made
// beforehand) and its search content written in one transaction with secure delete off, and
// the tag's rows deleted; that of its Undo the notes' restored texts written so and the tag's
// rows put back. That of a pull is what it must write, in one
// transaction: each note's row kept in the trash, its pending change cleared and the deletion
// recorded as its shadow. Goal: each ratio at most 3, and no larger for the larger libraries.
// Disk: the cached library, one copy and its log at a time; at 100,000 notes about 9 GB free
// (12 GB for the pull, whose shadows hold every trashed note's sealed text again).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/note_cipher.h"
#include "db/change_notifier.h"
#include "foundation/canonical_key.h"
#include "foundation/search_fold.h"
#include "large_library.h"
#include "paired_samples.h"
#include "store/note_store.h"
#include "store/search_purge.h"
#include "store/tag_rewrite.h"
#include "store/tag_text.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"
#include "synced_file.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_deletion_proof.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr double kGoalRatio = 3;
constexpr const char* kAccount = "bench-account";

// A private copy of the cached library of `notes` notes, gone with the object: one copy of the
// largest library at a time on the disk.
struct LibraryCopy {
  explicit LibraryCopy(std::size_t notes)
      : folder("kivo-many-removed-bench"), paths{folder.path() / "Library"} {
    paths.createDirectories();
    fs::copy_file(bench::LargeLibrary::cachedFile(notes), paths.databaseURL());
    db = std::make_unique<AppDatabase>(paths.databaseURL());
    store = std::make_unique<NoteStore>(
        *db, std::make_shared<ChangeNotifier>("kivo-many-removed-bench"), paths);
  }
  ~LibraryCopy() {
    store.reset();
    db.reset();
  }

  std::vector<std::string> ids(const char* sql) const {
    return db->read([&](Connection& c) {
      std::vector<std::string> found;
      auto rows = c.prepare(sql);
      while (rows.step()) found.push_back(rows.columnText(0));
      return found;
    });
  }
  // A tenth of the library a write, each emptied from the log after it: setting up leaves no
  // log as large as the library beside the copy.
  void trashNineInTen() const {
    const auto notes = db->read(
        [](Connection& c) { return c.selectOne<std::int64_t>("SELECT MAX(rowid) FROM note"); });
    for (std::int64_t from = 0; from <= notes.value_or(0); from += 10'000) {
      db->write([&](Connection& c) {
        c.execute(
            "UPDATE note SET location='trash', trashedAt=? "
            "WHERE rowid > ? AND rowid <= ? AND rowid % 10 != 0",
            bench::LargeLibrary::now, from, from + 10'000);
      });
      emptyLog();
    }
  }
  void emptyLog() const {
    db->pool()->writeWithoutTransaction([](Connection& c) {
      auto checkpoint = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      while (checkpoint.step()) {
      }
    });
  }
  // The bare work: the rows gone in one statement, the indexes' secure delete off.
  void deleteBare(const char* where) const {
    db->write([&](Connection& c) {
      c.execute("INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 0)");
      c.execute(
          "INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 0)");
      c.execute(std::string("DELETE FROM note WHERE ") + where);
    });
  }

  bench::BenchFolder folder;
  AppPaths paths;
  std::unique_ptr<AppDatabase> db;
  std::unique_ptr<NoteStore> store;
};

void reportAgainstGoal(benchmark::State& state, const std::vector<double>& path,
                       const std::vector<double>& limit, std::size_t removed, const char* what) {
  bench::report(state, path, limit, removed);
  state.counters["notes"] = static_cast<double>(state.range(0));
  state.counters["goal_ratio"] = kGoalRatio;
  std::fprintf(stderr, "%zu of %lld notes %s: %.0f ms against %.0f ms bare (%.2fx)\n", removed,
               static_cast<long long>(state.range(0)), what, bench::quantile(path, 0.5),
               bench::quantile(limit, 0.5), state.counters["ratio_median"].value);
}

// One sample of a path and its bare work, each on a copy of its own prepared by `prepare`; the
// path answers how many notes it removed (or, as `what` says, rewrote).
template <class Prepare, class Path, class Bare>
void sampleRemoval(benchmark::State& state, Prepare&& prepare, Path&& path, Bare&& bare,
                   const char* what = "removed") {
  const auto notes = static_cast<std::size_t>(state.range(0));
  std::vector<double> paths, limits;
  std::size_t removed = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      bench::alternately(
          pathFirst,
          [&] {
            const LibraryCopy copy(notes);
            auto prepared = prepare(copy);
            copy.emptyLog();
            paths.push_back(bench::millisecondsOf([&] { removed = path(copy, prepared); }));
          },
          [&] {
            const LibraryCopy copy(notes);
            auto prepared = prepare(copy);
            copy.emptyLog();
            limits.push_back(bench::millisecondsOf([&] { bare(copy, prepared); }));
          });
    }
  }
  reportAgainstGoal(state, paths, limits, removed, what);
}

void BM_ManyRemovedEmptyTrash(benchmark::State& state) {
  sampleRemoval(
      state,
      [](const LibraryCopy& copy) {
        copy.trashNineInTen();
        return copy.ids("SELECT id FROM note WHERE location='trash'");
      },
      [](const LibraryCopy& copy, const std::vector<std::string>& trashed) {
        return copy.store->deleteFromTrash(trashed).size();
      },
      [](const LibraryCopy& copy, const std::vector<std::string>&) {
        copy.deleteBare("location='trash'");
      });
}

constexpr const char* kBusiestTagNotesSQL =
    "SELECT nt.noteId FROM note_tag nt WHERE nt.tagId = (\n"
    "  SELECT tagId FROM note_tag GROUP BY tagId ORDER BY COUNT(*) DESC, tagId LIMIT 1)";

void BM_ManyRemovedTagNotes(benchmark::State& state) {
  sampleRemoval(
      state, [](const LibraryCopy& copy) { return copy.ids(kBusiestTagNotesSQL); },
      [](const LibraryCopy& copy, const std::vector<std::string>& tagged) {
        copy.store->deletePermanently(tagged);
        return tagged.size();
      },
      [](const LibraryCopy& copy, const std::vector<std::string>&) {
        copy.deleteBare(
            "id IN (SELECT nt.noteId FROM note_tag nt WHERE nt.tagId = (\n"
            "  SELECT tagId FROM note_tag GROUP BY tagId ORDER BY COUNT(*) DESC, tagId LIMIT 1))");
      });
}

// The busiest tag, and what deleting it leaves of the notes that carry it.
struct TagDeletion {
  std::string path;
  std::vector<std::string> tagIds;
  std::vector<std::pair<std::string, std::string>> rewritten;  // note id, text
};

// Runs the purge owed to its end, steps back to back.
void purge(const LibraryCopy& copy) {
  const std::atomic<bool> stop = false;
  if (!SearchPurge::run(*copy.db, stop, std::chrono::milliseconds(0)))
    throw std::logic_error("the purge did not finish");
}

TagDeletion busiestTag(const LibraryCopy& copy) {
  // A library in use has its indexes merged at launch.
  purge(copy);
  return copy.db->read([](Connection& c) {
    TagDeletion deletion;
    deletion.path = *c.selectOne<std::string>(
        "SELECT displayPath FROM tag WHERE id = (\n"
        "  SELECT tagId FROM note_tag GROUP BY tagId ORDER BY COUNT(*) DESC, tagId LIMIT 1)");
    const std::string key = CanonicalKey::make(deletion.path);
    auto tags = c.prepare("SELECT id, pathKey FROM tag");
    while (tags.step())
      if (isInTagSubtree(tags.columnText(1), key)) deletion.tagIds.push_back(tags.columnText(0));
    const TagPredicate inSubtree = [&](const std::string& name) {
      return isInTagSubtree(CanonicalKey::make(name), key);
    };
    auto notes = c.prepare(
        "SELECT n.id, n.text FROM note n WHERE NOT n.isLocked AND NOT n.isReadOnly AND EXISTS (\n"
        "  SELECT 1 FROM note_tag nt JOIN tag t ON t.id = nt.tagId\n"
        "  WHERE nt.noteId = n.id AND t.pathKey = ?)");
    notes.bindAll(key);
    while (notes.step())
      if (auto text = textRemovingTags(notes.columnText(1), inSubtree))
        deletion.rewritten.emplace_back(notes.columnText(0), std::move(*text));
    return deletion;
  });
}

void BM_ManyRemovedDeleteTag(benchmark::State& state) {
  sampleRemoval(
      state, busiestTag,
      [](const LibraryCopy& copy, const TagDeletion& deletion) {
        const auto result =
            TagRewrites::deleteTag(*copy.store, deletion.path, bench::LargeLibrary::now, false);
        if (SearchPurge::isOwed(*copy.db)) purge(copy);
        return result.changedNoteIds.size();
      },
      [](const LibraryCopy& copy, const TagDeletion& deletion) {
        copy.db->write([&](Connection& c) {
          c.execute("INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 0)");
          c.execute(
              "INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 0)");
          for (const auto& [id, text] : deletion.rewritten) {
            c.execute("UPDATE note SET text=?, revision=revision+1 WHERE id=?", text, id);
            c.execute("UPDATE note_search_content SET body=? WHERE noteId=?", searchFold(text), id);
          }
          for (const std::string& tag : deletion.tagIds) {
            c.execute("DELETE FROM note_tag WHERE tagId=?", tag);
            c.execute("DELETE FROM tag WHERE id=?", tag);
          }
        });
      },
      "rewritten");
}

// The busiest tag deleted through Delete Tag and its purge, and what putting it back writes.
struct DeletedTag {
  TagRewriteResult deletion;
  struct Tag {
    std::string id, key, path;
  };
  struct NoteTag {
    std::string noteId, tagId;
    bool isDirect = false;
  };
  std::vector<Tag> tags;
  std::vector<NoteTag> noteTags;
};

DeletedTag deletedBusiestTag(const LibraryCopy& copy) {
  const TagDeletion busiest = busiestTag(copy);
  DeletedTag deleted;
  copy.db->read([&](Connection& c) {
    for (const std::string& tag : busiest.tagIds) {
      auto row = c.prepare("SELECT pathKey, displayPath FROM tag WHERE id=?");
      row.bindAll(tag);
      if (row.step()) deleted.tags.push_back({tag, row.columnText(0), row.columnText(1)});
      auto rows = c.prepare("SELECT noteId, isDirect FROM note_tag WHERE tagId=?");
      rows.bindAll(tag);
      while (rows.step()) deleted.noteTags.push_back({rows.columnText(0), tag, rows.columnBool(1)});
    }
  });
  deleted.deletion =
      TagRewrites::deleteTag(*copy.store, busiest.path, bench::LargeLibrary::now, false);
  purge(copy);
  return deleted;
}

void BM_ManyRemovedUndoDeleteTag(benchmark::State& state) {
  sampleRemoval(
      state, deletedBusiestTag,
      [](const LibraryCopy& copy, const DeletedTag& deleted) {
        const auto restored = TagRewrites::undoTagRewrite(
            *copy.store, deleted.deletion, bench::LargeLibrary::now + std::chrono::seconds(1));
        if (SearchPurge::isOwed(*copy.db)) purge(copy);
        return restored.size();
      },
      [](const LibraryCopy& copy, const DeletedTag& deleted) {
        copy.db->write([&](Connection& c) {
          c.execute("INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 0)");
          c.execute(
              "INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 0)");
          for (const std::string& id : deleted.deletion.changedNoteIds) {
            const std::string& text = deleted.deletion.previousTexts.at(id);
            c.execute("UPDATE note SET text=?, revision=revision+1 WHERE id=?", text, id);
            c.execute("UPDATE note_search_content SET body=? WHERE noteId=?", searchFold(text), id);
          }
          for (const auto& tag : deleted.tags)
            c.execute("INSERT OR IGNORE INTO tag (id, pathKey, displayPath) VALUES (?, ?, ?)",
                      tag.id, tag.key, tag.path);
          for (const auto& row : deleted.noteTags)
            c.execute("INSERT OR IGNORE INTO note_tag (noteId, tagId, isDirect) VALUES (?, ?, ?)",
                      row.noteId, row.tagId, row.isDirect);
        });
      },
      "restored");
}

// The trashed notes synced with this account (each with its shadow, as the other computer sent
// it), and the other computer's deletions of them in the order it sent them.
struct PulledDeletions {
  SymmetricKey key = SymmetricKey::random();
  std::vector<std::string> ids;
  std::vector<SyncEntity> deletions;
};

PulledDeletions syncedTrash(const LibraryCopy& copy) {
  copy.trashNineInTen();
  PulledDeletions pulled;
  pulled.ids =
      copy.ids("SELECT id FROM note WHERE location='trash' AND NOT isLocked ORDER BY rowid");
  copy.db->write([&](Connection& c) {
    c.execute("UPDATE sync_control SET accountId=? WHERE id=1", kAccount);
    // Everything up to the deletions was pulled before.
    c.execute("UPDATE sync_cursor SET sequence=? WHERE id=1",
              static_cast<std::int64_t>(pulled.ids.size()));
  });
  for (std::size_t from = 0; from < pulled.ids.size(); from += 5'000) {
    copy.db->write([&](Connection& c) {
      for (std::size_t k = from; k < std::min(pulled.ids.size(), from + 5'000); ++k) {
        const std::string& id = pulled.ids[k];
        const auto sequence = static_cast<std::int64_t>(k + 1);
        const SyncNotePayload payload = *SyncNotePayload::load(id, true, c);
        const std::string sealed =
            NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(payload)), pulled.key,
                             SyncWire::associatedData(kAccount, SyncEntityType::note, id));
        const SyncEntity shadow{
            SyncMutation::make("s-" + id, SyncEntityType::note, id, 0, false,
                               SyncWire::base64URLEncode(sealed), std::nullopt, {}),
            1, sequence, 1'700'000'000'000};
        SyncMaterializer::recordApplied(shadow, id, std::nullopt, c);
      }
    });
    copy.emptyLog();
  }
  std::int64_t sequence = static_cast<std::int64_t>(pulled.ids.size());
  for (const std::string& id : pulled.ids)
    pulled.deletions.push_back(
        {SyncMutation::make(
             "d-" + id, SyncEntityType::note, id, 1, true,
             SyncDeletionProof::seal(kAccount, SyncEntityType::note, id, 1, pulled.key),
             std::nullopt, {}),
         2, ++sequence, 1'700'000'100'000});
  return pulled;
}

// The other computer's deletions as the service pages them to this one; nothing is pushed.
class PagedDeletions final : public SyncTransport {
 public:
  static constexpr std::size_t kPage = 500;
  explicit PagedDeletions(const std::vector<SyncEntity>& deletions) : deletions_(deletions) {}
  SyncPushResult push(const std::vector<SyncMutation>&, std::stop_token) override {
    throw std::logic_error("this library has nothing to push");
  }
  SyncPullResult pull(std::int64_t after, std::stop_token) override {
    SyncPullResult page;
    auto from = std::partition_point(deletions_.begin(), deletions_.end(),
                                     [&](const SyncEntity& e) { return e.sequence <= after; });
    for (; from != deletions_.end() && page.changes.size() < kPage; ++from)
      page.changes.push_back(*from);
    page.cursor = page.changes.empty() ? after : page.changes.back().sequence;
    page.hasMore = from != deletions_.end();
    return page;
  }
  void ack(std::int64_t, std::stop_token) override {}

 private:
  const std::vector<SyncEntity>& deletions_;
};

void BM_ManyRemovedPulled(benchmark::State& state) {
  sampleRemoval(
      state, syncedTrash,
      [](const LibraryCopy& copy, const PulledDeletions& pulled) {
        SyncEngine engine(*copy.db, copy.paths, kAccount, pulled.key,
                          std::make_shared<PagedDeletions>(pulled.deletions), nullptr);
        return static_cast<std::size_t>(engine.run().applied);
      },
      [](const LibraryCopy& copy, const PulledDeletions& pulled) {
        copy.db->write([&](Connection& c) {
          for (std::size_t i = 0; i < pulled.ids.size(); ++i) {
            c.execute("UPDATE note SET location='trash' WHERE id=? AND location!='trash'",
                      pulled.ids[i]);
            c.execute("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?",
                      pulled.ids[i]);
            SyncMaterializer::recordApplied(pulled.deletions[i], pulled.ids[i], std::nullopt, c);
          }
        });
      });
}

#define KIVO_MANY_REMOVED(name)       \
  BENCHMARK(name)                     \
      ->Arg(10'000)                   \
      ->Arg(30'000)                   \
      ->Arg(100'000)                  \
      ->Unit(benchmark::kMillisecond) \
      ->Iterations(1)
KIVO_MANY_REMOVED(BM_ManyRemovedEmptyTrash);
KIVO_MANY_REMOVED(BM_ManyRemovedTagNotes);
KIVO_MANY_REMOVED(BM_ManyRemovedDeleteTag);
KIVO_MANY_REMOVED(BM_ManyRemovedUndoDeleteTag);
KIVO_MANY_REMOVED(BM_ManyRemovedPulled);

}  // namespace
}  // namespace kivo
