// The automation layer beside its references, sampled alternately in one run (ratio = ours /
// reference):
// - parse and compact write of a 1 MB JSON document of note records, against nlohmann/json
//   parsing and dumping the same bytes;
// - NoteRecord fetch of 1,000 notes of the generated 100,000-note library, against a bare
//   SELECT of the same note rows.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/base/json_value.h"
#include "automation/service/note_record.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"

namespace {

using namespace kivo;
using bench::LargeLibrary;

// Note records as the tool prints them, until the text passes 1 MB.
const std::string& recordsDocument() {
  static const std::string document = [] {
    JSONValue::Array records;
    std::string text;
    for (int i = 0; text.size() < 1'000'000; ++i) {
      const std::string id = "0190a0b2-7c3d-7e4f-8a9b-" + std::to_string(100000000000 + i);
      records.emplace_back(JSONValue::Object{
          {"attachments", JSONValue::Array{"photo " + std::to_string(i) + ".png"}},
          {"created", "2026-12-16T04:09:53Z"},
          {"done", i % 3},
          {"id", id},
          {"length", 1000 + i},
          {"location", "notes"},
          {"locked", i % 17 == 0},
          {"modified", "2026-12-17T10:00:00Z"},
          {"pins", JSONValue::Array{}},
          {"tags", JSONValue::Array{"work", "work/projects", "caf\xC3\xA9 \"quoted\""}},
          {"title", "Meeting notes " + std::to_string(i) + " \xE2\x80\x94 tab\there"},
          {"todos", i % 5},
          {"score", JSONValue::number("0." + std::to_string(i % 1000))},
      });
      if (i % 256 == 0) text = JSONValue(records).compactText(false);
    }
    return JSONValue(records).compactText(false);
  }();
  return document;
}

void BM_JSONParseAndWrite(benchmark::State& state) {
  const std::string& document = recordsDocument();
  std::vector<double> ours, reference;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        const std::string text = JSONValue::parse(document).compactText(false);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
      }));
      reference.push_back(bench::millisecondsOf([&] {
        const std::string text = nlohmann::ordered_json::parse(document).dump();
        benchmark::DoNotOptimize(text.data());
      }));
    }
  }
  bench::report(state, ours, reference, bytes);
}
BENCHMARK(BM_JSONParseAndWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NoteRecordFetch(benchmark::State& state) {
  const AppDatabase& db = LargeLibrary::shared().db();
  const AttachmentStore attachments(AppPaths{LargeLibrary::shared().file().parent_path()}, db);
  // Every hundredth note of the library.
  const std::vector<DatabaseValue> ids = db.read([](Connection& c) {
    std::vector<DatabaseValue> result;
    auto statement = c.prepare("SELECT id FROM note ORDER BY id");
    for (int row = 0; statement.step() && result.size() < 1000; ++row)
      if (row % 100 == 0) result.emplace_back(statement.columnText(0));
    return result;
  });
  std::string inList;
  for (std::size_t i = 0; i < ids.size(); ++i) inList += i == 0 ? "?" : ",?";
  const std::string notesSQL = "SELECT * FROM note WHERE id IN (" + inList + ")";
  std::vector<double> ours, reference;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      ours.push_back(bench::millisecondsOf([&] {
        rows = db.read([&](Connection& c) {
          const std::vector<Note> notes = Note::fetchAll(c, notesSQL, ids);
          return NoteRecord::fetch(notes, c, attachments, std::nullopt).size();
        });
      }));
      reference.push_back(bench::millisecondsOf(
          [&] { db.read([&](Connection& c) { return bench::bareRows(c, notesSQL, ids); }); }));
    }
  }
  bench::report(state, ours, reference, rows);
}
BENCHMARK(BM_NoteRecordFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
