// Each path of the library window's read side, and a tag rename, beside the database's own limit
// for the same rows: the paths and their limits are sampled alternately in one run, and each
// row prints both medians and 95th percentiles and their ratios (path / limit).
//
// Lists, the list keys a window observes, counts, the tag tree, the snapshot and quick open's
// index run on the generated 100,000-note library, each against a bare SELECT of the same rows,
// planned by the database over the same indexes; the list keys, counts and quick open run again
// at 10,000 and 30,000 notes.
// Searches run at 100,000 notes and again at 10,000 and 30,000 (libraries of the same
// generator's first notes, cached beside the large one) against the raw full-text MATCH (or bare
// index lookup or scan) of the same bound terms. The rename runs on a 1,000-note library against a
// bare UPDATE of the same texts in one transaction on a twin library, and on a copy of the
// 100,000-note library against the same texts and search rows written on a twin without
// secure-delete. KIVO_BENCH_SAMPLES sets the samples per path (default 9).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "corpus.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "readside/library_queries.h"
#include "readside/library_row_pages.h"
#include "readside/quick_open_index.h"
#include "search/search_parser.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "synced_file.h"

namespace {

using namespace kivo;
using bench::bareRows;
using bench::Corpus;
using bench::LargeLibrary;
using bench::millisecondsOf;
using bench::report;
using bench::sampleCount;

const SearchCalendar kCalendar{"UTC"};

// Samples a read path and its limit alternately, each in a read of its own.
template <class Path, class Limit>
void pairedReads(benchmark::State& state, const AppDatabase& db, Path path, Limit limit) {
  std::vector<double> pathTimes, limitTimes;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      pathTimes.push_back(millisecondsOf([&] { rows = db.read(path); }));
      limitTimes.push_back(millisecondsOf([&] { db.read(limit); }));
    }
  }
  report(state, pathTimes, limitTimes, rows);
}

template <class Path, class Limit>
void pairedReads(benchmark::State& state, Path path, Limit limit) {
  pairedReads(state, LargeLibrary::shared().db(), path, limit);
}

// The tag of the most notes in the generated library of that size.
const std::string& busiestTag(std::size_t notes = LargeLibrary::kNotes) {
  static std::map<std::size_t, std::string> paths;
  auto found = paths.find(notes);
  if (found == paths.end()) {
    found = paths
                .emplace(notes, LargeLibrary::ofSize(notes).db().read([](Connection& c) {
                  return c
                      .selectOne<std::string>(
                          "SELECT t.displayPath FROM tag t JOIN note_tag nt ON nt.tagId = t.id\n"
                          "GROUP BY t.id ORDER BY COUNT(*) DESC, t.pathKey LIMIT 1")
                      .value_or("none");
                }))
                .first;
  }
  return found->second;
}

// The benchmark's name at the full library, or with the size of a smaller one.
std::string sizedName(const std::string& name, std::size_t notes) {
  return notes == LargeLibrary::kNotes ? name : name + "/notes:" + std::to_string(notes);
}

constexpr std::size_t kLibrarySizes[] = {LargeLibrary::kNotes, 10'000, 30'000};

constexpr const char* kBareListColumns =
    "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
    "       n.isPinnedGlobal, n.captureSource, n.noteType\nFROM note n";

// The scope's notes as a list must return them: every list column, the attachment columns
// from the small index of the notes that have any, in the list's order, planned by the
// database. What the list does beyond (its dates read into times, its rows into items) is the
// path's own cost.
std::size_t bareList(const SidebarScope& scope, Connection& c,
                     const std::optional<Workspace>& workspace = std::nullopt) {
  ScopeCondition condition = LibraryQueries::scopeCondition(scope, LargeLibrary::now, kCalendar);
  LibraryQueries::restrictToWorkspace(condition, workspace);
  std::string sql =
      "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
      "       COALESCE(s.hasImages OR s.hasFiles, 0), s.firstImage, (" +
      condition.pinnedExpression +
      ") AS isPinned,\n"
      "       n.captureSource, n.noteType\nFROM note n";
  sql += condition.condition.find("s.") != std::string::npos
             ? " LEFT JOIN note_stats s ON s.noteId = n.id"
             : " LEFT JOIN note_stats s ON s.noteId = n.id\n"
               "  AND (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)";
  sql += "\nWHERE " + condition.condition + "\nORDER BY isPinned DESC, n.modifiedAt DESC, n.id";
  std::vector<DatabaseValue> arguments = condition.pinnedArguments;
  arguments.insert(arguments.end(), condition.arguments.begin(), condition.arguments.end());
  return bareRows(c, sql, arguments);
}

// One pass over the notes' counted columns.
std::size_t bareCounts(Connection& c, const std::optional<Workspace>& workspace = std::nullopt) {
  std::string sql =
      "SELECT n.location, n.isPinnedGlobal, n.isLocked, n.noteType, n.modifiedAt FROM note n";
  std::vector<DatabaseValue> arguments;
  if (workspace) {
    const Workspace::Condition w = workspace->sqlCondition("n");
    sql += " WHERE " + w.sql;
    arguments = w.arguments;
  }
  return bareRows(c, sql, arguments);
}

// The note side of every tag row.
std::size_t bareTagRows(Connection& c) {
  return bareRows(c, "SELECT nt.tagId, nt.noteId FROM note_tag nt", {});
}

SidebarScope resolved(SidebarScope scope, std::size_t notes = LargeLibrary::kNotes) {
  if (scope.kind == SidebarScope::Kind::tag) scope.tagPath = busiestTag(notes);
  return scope;
}

void registerLists() {
  const std::pair<const char*, SidebarScope> scopes[] = {
      {"notes", SidebarScope::notes()},       {"inbox", SidebarScope::inbox()},
      {"pinned", SidebarScope::pinned()},     {"untagged", SidebarScope::untagged()},
      {"todo", SidebarScope::todo()},         {"today", SidebarScope::today()},
      {"locked", SidebarScope::locked()},     {"archive", SidebarScope::archive()},
      {"trash", SidebarScope::trash()},       {"type_idea", SidebarScope::type(NoteType::idea)},
      {"tag_busiest", SidebarScope::tag("")},
  };
  for (const auto& [name, scope] : scopes) {
    benchmark::RegisterBenchmark((std::string("BM_ReadSide/list_") + name).c_str(),
                                 [scope = scope](benchmark::State& state) {
                                   const SidebarScope s = resolved(scope);
                                   pairedReads(
                                       state,
                                       [&](Connection& c) {
                                         return LibraryQueries::notes(
                                                    s, NoteSort::modifiedDescending, std::nullopt,
                                                    LargeLibrary::now, kCalendar, c)
                                             .size();
                                       },
                                       [&](Connection& c) { return bareList(s, c); });
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

// The keys a window observes for a scope, read as the window reads them (the list part of the
// list snapshot), beside the least a read of the same rows in the same order costs: their id,
// pin and date from the covering index, planned by the database.
std::size_t bareKeys(const SidebarScope& scope, Connection& c) {
  ScopeCondition condition = LibraryQueries::scopeCondition(scope, LargeLibrary::now, kCalendar);
  std::string sql = "SELECT n.id, n.isPinnedGlobal, n.modifiedAt FROM note n";
  if (condition.condition.find("s.") != std::string::npos)
    sql += " LEFT JOIN note_stats s ON s.noteId = n.id";
  sql += "\nWHERE " + condition.condition +
         "\nORDER BY n.isPinnedGlobal DESC, n.modifiedAt DESC, n.id";
  return bareRows(c, sql, condition.arguments);
}

void registerListKeys() {
  const std::pair<const char*, SidebarScope> scopes[] = {
      {"notes", SidebarScope::notes()},       {"inbox", SidebarScope::inbox()},
      {"untagged", SidebarScope::untagged()}, {"today", SidebarScope::today()},
      {"archive", SidebarScope::archive()},   {"trash", SidebarScope::trash()},
      {"tag_busiest", SidebarScope::tag("")},
  };
  for (const std::size_t notes : kLibrarySizes) {
    for (const auto& [name, scope] : scopes) {
      benchmark::RegisterBenchmark(
          sizedName(std::string("BM_ReadSide/listKeys_") + name, notes).c_str(),
          [scope = scope, notes](benchmark::State& state) {
            const SidebarScope s = resolved(scope, notes);
            pairedReads(
                state, LargeLibrary::ofSize(notes).db(),
                [&](Connection& c) {
                  return LibraryQueries::listSnapshot(s, std::nullopt, LargeLibrary::now, kCalendar,
                                                      c, LibrarySnapshotPart::list)
                      .keys.size();
                },
                [&](Connection& c) { return bareKeys(s, c); });
          })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Pinned's list and keys beside a bare read of the same notes by their ids, listed beforehand:
// the least the few pinned notes cost, however many notes the library holds. The busiest tag's
// keys beside the same read of its notes show what its pins cost each of its rows.
void registerPinnedReads() {
  const std::pair<const char*, SidebarScope> scopes[] = {
      {"pinned", SidebarScope::pinned()},
      {"tag_busiest", SidebarScope::tag("")},
  };
  for (const std::size_t notes : {LargeLibrary::kNotes, std::size_t{10'000}}) {
    for (const auto& [name, scope] : scopes) {
      for (const bool keys : {false, true}) {
        if (!keys && scope.kind == SidebarScope::Kind::tag) continue;
        const std::string path =
            std::string("BM_ReadSide/byIds_") + name + (keys ? "_keys" : "_list");
        benchmark::RegisterBenchmark(
            sizedName(path, notes).c_str(),
            [scope = scope, notes, keys](benchmark::State& state) {
              const SidebarScope s = resolved(scope, notes);
              const AppDatabase& db = LargeLibrary::ofSize(notes).db();
              const std::string ids = db.read([&](Connection& c) {
                nlohmann::json listed = nlohmann::json::array();
                for (const NoteListKey& key :
                     LibraryQueries::listKeys(s, NoteSort::modifiedDescending, std::nullopt,
                                              LargeLibrary::now, kCalendar, c))
                  listed.push_back(key.id);
                return listed.dump();
              });
              const std::string bare =
                  keys
                      ? "SELECT n.id, n.isPinnedGlobal, n.modifiedAt\n"
                        "FROM json_each(?) j JOIN note n ON n.id = j.value\n"
                        "ORDER BY n.modifiedAt DESC, n.id"
                      : "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked,\n"
                        "       n.isReadOnly, COALESCE(s.hasImages OR s.hasFiles, 0), "
                        "s.firstImage,\n"
                        "       n.isPinnedGlobal, n.captureSource, n.noteType\n"
                        "FROM json_each(?) j JOIN note n ON n.id = j.value\n"
                        "LEFT JOIN note_stats s ON s.noteId = n.id\n"
                        "  AND (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)\n"
                        "ORDER BY n.modifiedAt DESC, n.id";
              pairedReads(
                  state, db,
                  [&](Connection& c) {
                    if (keys)
                      return LibraryQueries::listSnapshot(s, std::nullopt, LargeLibrary::now,
                                                          kCalendar, c, LibrarySnapshotPart::list)
                          .keys.size();
                    return LibraryQueries::notes(s, NoteSort::modifiedDescending, std::nullopt,
                                                 LargeLibrary::now, kCalendar, c)
                        .size();
                  },
                  [&](Connection& c) { return bareRows(c, bare, {ids}); });
            })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void registerCounts() {
  for (const std::size_t notes : kLibrarySizes) {
    benchmark::RegisterBenchmark(
        sizedName("BM_ReadSide_counts", notes).c_str(),
        [notes](benchmark::State& state) {
          pairedReads(
              state, LargeLibrary::ofSize(notes).db(),
              [](Connection& c) {
                return static_cast<std::size_t>(
                    LibraryQueries::parallelCounts(std::nullopt, LargeLibrary::now, kCalendar, c)
                        .notes);
              },
              [](Connection& c) { return bareCounts(c); });
        })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void BM_ReadSide_tagTree(benchmark::State& state) {
  pairedReads(
      state, [](Connection& c) { return LibraryQueries::tagTree(std::nullopt, c).size(); },
      bareTagRows);
}

// The window's snapshot, outside and inside the workspace of the busiest tag.
void BM_ReadSide_snapshot(benchmark::State& state) {
  const std::optional<Workspace> workspace =
      state.range(0) != 0 ? std::optional<Workspace>(Workspace(busiestTag())) : std::nullopt;
  pairedReads(
      state,
      [&](Connection& c) {
        return LibraryQueries::snapshot(SidebarScope::notes(), workspace, LargeLibrary::now,
                                        kCalendar, c)
            .items.size();
      },
      [&](Connection& c) {
        return bareList(SidebarScope::notes(), c, workspace) + bareCounts(c, workspace) +
               bareTagRows(c);
      });
}

// Opening quick open over a window: its index read from the library with the tag tree the
// window's sidebar holds, beside a bare SELECT of the titles of the notes outside the trash
// through the covering index.
void registerQuickOpenIndex() {
  for (const std::size_t notes : kLibrarySizes) {
    benchmark::RegisterBenchmark(
        sizedName("BM_ReadSide_quickOpenIndex", notes).c_str(),
        [notes](benchmark::State& state) {
          const AppDatabase& db = LargeLibrary::ofSize(notes).db();
          const std::vector<TagNode> sidebar =
              db.read([](Connection& c) { return LibraryQueries::tagTree(std::nullopt, c); });
          pairedReads(
              state, db,
              [&](Connection& c) {
                return QuickOpenIndex::build(c, LargeLibrary::now, kCalendar, std::nullopt, "en_US",
                                             &sidebar)
                    .noteIds.size();
              },
              [](Connection& c) {
                return bareRows(c,
                                "SELECT n.id, n.title, n.modifiedAt FROM note n\n"
                                "WHERE n.location != 'trash'",
                                {});
              });
        })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

// A search of the first page of the notes scope beside the raw lookup of the same bound terms.
struct SearchCase {
  const char* name;
  const char* query;
  // The limit's statement; its values are the compiled query's values, in order.
  const char* limitSQL;
  // A hand-written statement that returns the page's rows in its order, bound like the limit:
  // what any page costs at the least, reported beside the limit.
  const char* floorSQL = nullptr;
};

const SearchCase kSearches[] = {
    {"one_word", "invoice", "SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?"},
    {"two_words", "invoice contract",
     "SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?\n"
     "INTERSECT SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?"},
    {"phrase", "\"weekly review\"",
     "SELECT rowid FROM note_fts_trigram WHERE note_fts_trigram MATCH ?"},
    {"phrase_word", "\"latency\"", "SELECT rowid FROM note_fts WHERE note_fts MATCH ?"},
    // A word of the word index in about 150 notes (an attachment's number).
    {"rare_word", "\"987\"", "SELECT rowid FROM note_fts WHERE note_fts MATCH ?",
     "SELECT n.id, n.title, n.subtitle, n.modifiedAt, n.createdAt, n.isLocked, n.isReadOnly,\n"
     "       COALESCE(s.hasImages OR s.hasFiles, 0), s.firstImage, n.isPinnedGlobal AS isPinned,\n"
     "       n.captureSource, n.noteType\n"
     "FROM note_fts f JOIN note_search_content c ON c.rowid = f.rowid\n"
     "JOIN note n ON n.id = c.noteId LEFT JOIN note_stats s ON s.noteId = n.id\n"
     "  AND (s.hasImages OR s.hasFiles OR s.firstImage IS NOT NULL)\n"
     "WHERE note_fts MATCH ? AND n.location = 'notes'\n"
     "ORDER BY isPinned DESC, n.modifiedAt DESC, n.id LIMIT 50"},
    {"tag", "#work",
     "SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE t.pathKey = ?"},
    {"date_keyword", "@last7days", "SELECT id FROM note WHERE modifiedAt >= ?"},
    {"two_characters", "q3",
     "SELECT rowid FROM note_search_content c WHERE COALESCE(instr(c.title, ?) > 0 OR "
     "instr(c.body, ?) > 0 OR instr(c.attachmentNames, ?) > 0 OR instr(c.ocrText, ?) > 0, 0)"},
};

// The floor of a search page: its hand-written statement and the limit, sampled alternately
// again, reported as floor_* counters with their ratio to the limit. The floor must give the
// page's rows, or it measures something else.
template <class Page>
void reportFloor(benchmark::State& state, const AppDatabase& db, const std::string& floorSQL,
                 const std::string& limitSQL, const std::vector<DatabaseValue>& values, Page page) {
  const auto floorIds = db.read([&](Connection& c) {
    std::vector<std::string> ids;
    auto rows = c.prepare(floorSQL);
    rows.bindValues(values);
    while (rows.step()) ids.push_back(rows.columnText(0));
    return ids;
  });
  const auto pageIds = db.read([&](Connection& c) {
    std::vector<std::string> ids;
    for (const NoteListItem& item : page(c).items) ids.push_back(item.id);
    return ids;
  });
  if (floorIds != pageIds) {
    state.SkipWithError("the floor's rows are not the page's");
    return;
  }
  // The page's own rows read by their ids, known in advance: no page can cost less, whatever
  // finds its notes.
  std::string rowsSQL = std::string(kBareListColumns) + "\nWHERE n.id IN (";
  std::vector<DatabaseValue> rowIds;
  for (const std::string& id : pageIds) {
    rowsSQL += rowIds.empty() ? "?" : ", ?";
    rowIds.emplace_back(id);
  }
  rowsSQL += ")";
  std::vector<double> floorTimes, limitTimes, rowsTimes;
  for (int i = 0, n = sampleCount(); i < n; ++i) {
    floorTimes.push_back(millisecondsOf(
        [&] { db.read([&](Connection& c) { return bareRows(c, floorSQL, values); }); }));
    limitTimes.push_back(millisecondsOf(
        [&] { db.read([&](Connection& c) { return bareRows(c, limitSQL, values); }); }));
    rowsTimes.push_back(millisecondsOf(
        [&] { db.read([&](Connection& c) { return bareRows(c, rowsSQL, rowIds); }); }));
  }
  const double floorMedian = bench::quantile(floorTimes, 0.5),
               floorP95 = bench::quantile(floorTimes, 0.95);
  state.counters["floor_median_ms"] = floorMedian;
  state.counters["floor_p95_ms"] = floorP95;
  state.counters["floor_ratio_median"] = floorMedian / bench::quantile(limitTimes, 0.5);
  state.counters["floor_ratio_p95"] = floorP95 / bench::quantile(limitTimes, 0.95);
  state.counters["rows_ratio_median"] =
      bench::quantile(rowsTimes, 0.5) / bench::quantile(limitTimes, 0.5);
  state.counters["rows_ratio_p95"] =
      bench::quantile(rowsTimes, 0.95) / bench::quantile(limitTimes, 0.95);
  // The page beside its floor, from the medians of the two runs.
  state.counters["page_per_floor_median"] = state.counters["median_ms"] / floorMedian;
}

// Every search at the full library, and again at smaller ones, where the page may choose
// another plan.
void registerSearches() {
  for (const std::size_t notes : kLibrarySizes) {
    for (const SearchCase& search : kSearches) {
      benchmark::RegisterBenchmark(
          sizedName(std::string("BM_ReadSide/search_") + search.name, notes).c_str(),
          [search, notes](benchmark::State& state) {
            const AppDatabase& db = LargeLibrary::ofSize(notes).db();
            const SearchFilter filter = SearchCompiler::compile(
                SearchParser::parseExpression(search.query, "en_US"), LargeLibrary::now, kCalendar);
            const auto page = [&](Connection& c) {
              return LibraryQueries::search(search.query, SidebarScope::notes(),
                                            NoteSort::modifiedDescending, std::nullopt,
                                            LargeLibrary::now, kCalendar, "en_US", 50, 0, c);
            };
            pairedReads(
                state, db, [&](Connection& c) { return page(c).items.size(); },
                [&](Connection& c) { return bareRows(c, search.limitSQL, filter.arguments); });
            if (search.floorSQL)
              reportFloor(state, db, search.floorSQL, search.limitSQL, filter.arguments, page);
          })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const bool kRegistered = (registerLists(), registerListKeys(), registerPinnedReads(),
                          registerCounts(), registerQuickOpenIndex(), registerSearches(), true);

BENCHMARK(BM_ReadSide_tagTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSide_snapshot)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("workspace")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A library of 1,000 corpus notes in a folder of its own, many carrying "work" or a subtag, or
// a twin that holds the same rows as another.
class RenameLibrary {
 public:
  // A private copy of a library file.
  explicit RenameLibrary(const std::filesystem::path& file) {
    paths_.createDirectories();
    std::filesystem::copy_file(file, paths_.databaseURL());
    store_ = std::make_unique<NoteStore>(AppDatabase(paths_.databaseURL()), nullptr, paths_);
  }
  explicit RenameLibrary(const RenameLibrary* original = nullptr) {
    paths_.createDirectories();
    if (original) {
      AppDatabase(original->paths_.databaseURL())
          .pool()
          ->writeWithoutTransaction(
              [&](Connection& c) { c.execute("VACUUM INTO ?", paths_.databaseURL().string()); });
    }
    store_ = std::make_unique<NoteStore>(AppDatabase(paths_.databaseURL()), nullptr, paths_);
    if (original) return;
    const auto now = std::chrono::system_clock::now();
    store_->write([&](Connection& connection) {
      for (const auto& text : Corpus::generateNotes(1'000, 11))
        NoteRows::insertNote(connection, std::nullopt, text, now);
    });
  }
  NoteStore& store() { return *store_; }

 private:
  bench::BenchFolder folder_{"kivo-rename-bench"};
  AppPaths paths_{folder_.path() / "Library"};
  std::unique_ptr<NoteStore> store_;
};

// Renames "work" to "job" and back; the twin library writes the same texts with bare UPDATEs.
void BM_ReadSide_renameTag(benchmark::State& state) {
  RenameLibrary library;
  RenameLibrary twin(&library);
  std::vector<double> pathTimes, limitTimes;
  std::size_t notes = 0;
  const auto bareUpdate = [&](const std::map<std::string, std::string>& texts) {
    twin.store().write([&](Connection& c) {
      for (const auto& [id, text] : texts)
        c.execute("UPDATE note SET text = ? WHERE id = ?", text, id);
    });
  };
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      for (const auto& [from, to] : {std::pair("work", "job"), std::pair("job", "work")}) {
        TagRewriteResult result;
        pathTimes.push_back(millisecondsOf([&, &from = from, &to = to] {
          result = TagRewrites::renameTag(library.store(), from, to,
                                          std::chrono::system_clock::now(), false);
        }));
        notes = result.changedNoteIds.size();
        limitTimes.push_back(millisecondsOf([&] { bareUpdate(result.rewrittenTexts); }));
      }
    }
  }
  report(state, pathTimes, limitTimes, notes);
}
BENCHMARK(BM_ReadSide_renameTag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Renames a tag of 300 notes of the 100,000-note library and back (the generated library has no
// tag of about that many notes, so 300 notes are given one first, in both copies). Its honest
// limit, on a twin copy, writes the same note texts and the same search rows, whose triggers
// delete and insert the full-text rows, in one transaction, without secure-delete.
void BM_ReadSide_renameTagAt100k(benchmark::State& state) {
  RenameLibrary library(LargeLibrary::cachedFile());
  RenameLibrary twin(LargeLibrary::cachedFile());
  const std::string tag = "bench-rename";
  for (RenameLibrary* copy : {&library, &twin}) {
    copy->store().write([&](Connection& c) {
      std::vector<std::tuple<std::string, std::string, std::int64_t>> notes;
      auto rows = c.prepare(
          "SELECT id, text, revision FROM note\n"
          "WHERE location = 'notes' AND NOT isLocked AND NOT isReadOnly ORDER BY id LIMIT 300");
      while (rows.step())
        notes.emplace_back(rows.columnText(0), rows.columnText(1), rows.columnInt64(2));
      for (const auto& [id, text, revision] : notes)
        NoteRows::writeText(c, id, text + "\n#" + tag, revision, LargeLibrary::now, true);
    });
  }
  twin.store().write([](Connection& c) {
    c.execute("INSERT INTO note_fts (note_fts, rank) VALUES ('secure-delete', 0)");
    c.execute("INSERT INTO note_fts_trigram (note_fts_trigram, rank) VALUES ('secure-delete', 0)");
  });
  const std::string renamed = tag + "-renamed";
  struct SearchRow {
    std::int64_t rowid;
    std::string title, body, attachmentNames, ocrText;
  };
  const auto searchRows = [&](const std::vector<std::string>& ids) {
    return library.store().db().read([&](Connection& c) {
      std::vector<SearchRow> rows;
      for (const std::string& id : ids) {
        auto s = c.prepare(
            "SELECT rowid, title, body, attachmentNames, ocrText FROM note_search_content\n"
            "WHERE noteId = ?");
        s.bindAll(id);
        if (s.step())
          rows.push_back({s.columnInt64(0), s.columnText(1), s.columnText(2), s.columnText(3),
                          s.columnText(4)});
      }
      return rows;
    });
  };
  const auto honestLimit = [&](const std::map<std::string, std::string>& texts,
                               const std::vector<SearchRow>& rows) {
    twin.store().write([&](Connection& c) {
      for (const auto& [id, text] : texts)
        c.execute("UPDATE note SET text = ? WHERE id = ?", text, id);
      for (const SearchRow& row : rows)
        c.execute(
            "UPDATE note_search_content SET title = ?, body = ?, attachmentNames = ?,\n"
            "  ocrText = ? WHERE rowid = ?",
            row.title, row.body, row.attachmentNames, row.ocrText, row.rowid);
    });
  };
  std::vector<double> pathTimes, limitTimes;
  std::size_t notes = 0;
  for (auto _ : state) {
    for (int i = 0, n = sampleCount(); i < n; ++i) {
      for (const auto& [from, to] : {std::pair(tag, renamed), std::pair(renamed, tag)}) {
        TagRewriteResult result;
        pathTimes.push_back(millisecondsOf([&, &from = from, &to = to] {
          result = TagRewrites::renameTag(library.store(), from, to,
                                          std::chrono::system_clock::now(), false);
        }));
        notes = result.changedNoteIds.size();
        const std::vector<SearchRow> rows = searchRows(result.changedNoteIds);
        limitTimes.push_back(millisecondsOf([&] { honestLimit(result.rewrittenTexts, rows); }));
      }
    }
  }
  report(state, pathTimes, limitTimes, notes);
}
BENCHMARK(BM_ReadSide_renameTagAt100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
