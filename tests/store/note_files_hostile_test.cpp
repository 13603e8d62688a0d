#include <gtest/gtest.h>

#include "store/import_records.h"
#include "store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using HostileInputTest = StoreTest;

TEST_F(HostileInputTest, NoteIdsThatCannotNameFilesAreRefusedWhereTheyEnter) {
  const std::string refused[] = {
      "",
      ".",
      "..",
      "a/b",
      "/abs",
      std::string("a\0b", 3),
      "a\\b",
      ".staging",  // would name the attachments' staging folder
      std::string(201, 'x'),
      std::string(300, 'x'),
  };
  ImportedNoteDraft draft;
  draft.text = "imported";
  for (const auto& id : refused) {
    SCOPED_TRACE("id of " + std::to_string(id.size()) + " bytes: " + id);
    EXPECT_EQ(refusal([&] { insert(id, "x"); }), StoreError::invalidNoteId(id));
    EXPECT_EQ(refusal([&] {
                db_.write([&](Connection& c) {
                  return NoteStore::insertImportedNote(c, draft, id, std::nullopt);
                });
              }),
              StoreError::invalidNoteId(id));
  }
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note"), 0);
  // Plain names are fine, up to the length that leaves room for the journal's suffixes.
  for (const std::string& id : {std::string("0190C0DE-0000-7000-8000-000000000001"),
                                std::string("n\xC3\xA9 1"), std::string(200, 'x')})
    EXPECT_EQ(insert(id, "x").id, id);
}

}  // namespace
}  // namespace kivo::test
