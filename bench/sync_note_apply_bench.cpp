// Applying 1,000 pulled notes of 2 KiB each into an empty library: each one checked against
// its shadow, decrypted, merged or taken, written, indexed and recorded in one write
// transaction, against the note store creating the same texts, one write each, sampled
// alternately in one run (--benchmark_filter=SyncNoteApply). The ratio says what the apply
// road costs on top of writing and indexing the notes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "crypto/note_cipher.h"
#include "paired_samples.h"
#include "parser/note_parser.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr std::size_t kNoteBytes = 2'048;
constexpr const char* kAccount = "bench-account";

std::string noteText(std::size_t i) {
  std::string text = "# Field notes " + std::to_string(i) + "\n#travel/log\n";
  const std::string line = "Wind from the west, tide turning at noon, gulls over the pier.\n";
  while (text.size() + line.size() <= kNoteBytes) text += line;
  text.append(kNoteBytes - text.size(), 'x');
  return text;
}

std::vector<SyncEntity> pulledNotes(const std::vector<std::string>& texts,
                                    const SymmetricKey& key) {
  std::vector<SyncEntity> entities;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string id = "note-" + std::to_string(i);
    SyncNotePayload p;
    p.id = id;
    p.text = texts[i];
    const NoteMetadata metadata = NoteParser::metadata(p.text);
    p.title = metadata.title;
    p.directTags = metadata.tags;
    p.createdAt = p.modifiedAt = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    p.location = "notes";
    const std::string sealed =
        NoteCipher::seal(makeSyncJSONEncoder().encode(toJSON(p)), key,
                         SyncWire::associatedData(kAccount, SyncEntityType::note, id));
    const auto sequence = static_cast<std::int64_t>(i + 1);
    entities.push_back(
        {SyncMutation::make("m-" + std::to_string(i), SyncEntityType::note, id, 0, false,
                            SyncWire::base64URLEncode(sealed), std::nullopt, {}),
         1, sequence, 1'700'000'000'000});
  }
  return entities;
}

void BM_SyncNoteApplyThousandNotes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNotes; ++i) texts.push_back(noteText(i));
  const std::vector<SyncEntity> entities = pulledNotes(texts, key);

  std::vector<double> path, limit;
  std::size_t applied = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto apply = [&] {
        bench::BenchStore library("kivo-sync-note-apply-bench");
        const AppDatabase& db = library.store().db();
        db.write([](Connection& c) {
          c.execute("UPDATE sync_control SET accountId=? WHERE id=1", kAccount);
        });
        const SyncMaterializer materializer(db, library.store().paths(),
                                            SyncPayloadReader(kAccount, key, nullptr));
        path.push_back(bench::millisecondsOf([&] {
          applied = 0;
          for (const SyncEntity& entity : entities)
            applied += materializer.apply(entity) == SyncApplyResult::applied;
        }));
      };
      const auto write = [&] {
        bench::BenchStore library("kivo-sync-note-apply-bench");
        const NoteStore& store = library.store();
        const Timestamp date = std::chrono::system_clock::now();
        limit.push_back(bench::millisecondsOf([&] {
          for (const std::string& text : texts) store.createNote(text, date);
        }));
      };
      bench::alternately(pathFirst, apply, write);
    }
  }
  if (applied != kNotes) state.SkipWithError("not every note was applied");
  bench::report(state, path, limit, applied);
}
BENCHMARK(BM_SyncNoteApplyThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
