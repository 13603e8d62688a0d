// Arbitrary bytes as quick-open text: reading the prefix and ranking must never throw, whatever
// the bytes and however many results are asked for.
#include <cstdint>
#include <limits>
#include <string_view>

#include "db/app_database.h"
#include "readside/quick_open_index.h"
#include "search/quick_open.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace {

const kivo::QuickOpen& sampleIndex() {
  static const kivo::QuickOpen index = [] {
    kivo::AppDatabase db = kivo::AppDatabase::inMemory();
    const kivo::Timestamp now = *kivo::parseTimestamp("2026-03-29 12:00:00.000");
    return db.write([&](kivo::Connection& c) {
      for (const char* text : {"# Meeting notes\n#project/plan", "# Quick open\n#work",
                               "# \xC3\xA9t\xC3\xA9 \xE2\x86\x92 plan\n@today", "no title here",
                               "# Tasks\n- [ ] one #project"})
        kivo::NoteRows::insertNote(c, std::nullopt, text, now);
      return kivo::QuickOpenIndex::build(c, now, kivo::SearchCalendar{"UTC"}, std::nullopt,
                                         "en_US");
    });
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kivo::QuickOpen& index = sampleIndex();
  kivo::QuickOpenQuery::parse(text);
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{3}, std::int64_t{50},
                             std::numeric_limits<std::int64_t>::max()}) {
    index.search(text, limit, "en_US");
    index.searchNotes(text, limit);
  }
  return 0;
}
