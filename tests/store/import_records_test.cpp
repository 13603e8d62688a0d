#include "store/import_records.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "store/note_store.h"

namespace kivo::test {
namespace {

TEST(ImportRecordsTest, TextHashIgnoresLineEndings) {
  const std::string lf = ExternalRef::textHash("a\nb");
  EXPECT_EQ(lf, hexDigest(sha256("a\nb")));
  EXPECT_EQ(ExternalRef::textHash("a\r\nb"), lf);
  EXPECT_EQ(ExternalRef::textHash("a\rb"), lf);
  EXPECT_EQ(lf.size(), 64u);
  EXPECT_EQ(lf.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ImportRecordsTest, SourceMetadataJsonIsSortedCompactAndStrict) {
  SourceMetadata meta{NoteLocation::archive, true, {"a/b", "c"}, false};
  EXPECT_EQ(meta.jsonText(), R"({"isPinnedGlobal":true,"isReadOnly":false,"location":"archive",)"
                             R"("tagPins":["a\/b","c"]})");
  EXPECT_EQ(SourceMetadata::fromJson(meta.jsonText()), meta);
  EXPECT_EQ(
      SourceMetadata::fromJson(
          R"({"location":"trash","isPinnedGlobal":false,"tagPins":[],"isReadOnly":true,"x":1})"),
      (SourceMetadata{NoteLocation::trash, false, {}, true}));

  for (const char* bad : {
           R"({"location":"notes","isPinnedGlobal":false,"tagPins":[]})",
           R"({"location":"elsewhere","isPinnedGlobal":false,"tagPins":[],"isReadOnly":true})",
           R"({"location":"notes","isPinnedGlobal":0,"tagPins":[],"isReadOnly":true})",
           R"({"location":"notes","isPinnedGlobal":false,"tagPins":[1],"isReadOnly":true})",
           R"([])",
           R"(not json)",
       })
    EXPECT_THROW(SourceMetadata::fromJson(bad), SourceMetadataDecodingError) << bad;
}

TEST(ImportRecordsTest, MergeKeepsLocalChangesUntilTheSourceChangesTheSameField) {
  const SourceMetadata seen{NoteLocation::notes, false, {"a", "b"}, false};
  const SourceMetadata local{NoteLocation::trash, true, {"x"}, true};

  // Nothing seen before: the source as it is.
  SourceMetadata source{NoteLocation::notes, false, {"a"}, false};
  EXPECT_EQ(SourceMetadata::merged(source, std::nullopt, local), source);

  // Unchanged at the source (pins only re-ordered and re-written): local values stay.
  SourceMetadata same{NoteLocation::notes, false, {"#B#", "a"}, false};
  EXPECT_EQ(SourceMetadata::merged(same, seen, local), local);

  // Changed at the source: the source wins field by field.
  SourceMetadata moved{NoteLocation::archive, false, {"a", "b", "c"}, false};
  EXPECT_EQ(SourceMetadata::merged(moved, seen, local),
            (SourceMetadata{NoteLocation::archive, true, {"a", "b", "c"}, true}));
}

}  // namespace
}  // namespace kivo::test
