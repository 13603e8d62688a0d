#include "parser/note_type.h"

#include <gtest/gtest.h>

#include <limits>

#include "parser/note_statistics.h"

namespace kivo {
namespace {

struct RewriteCase {
  std::optional<NoteType> type;
  const char* text;
  const char* expected;
};

TEST(NoteType, RewritesTheTypeTag) {
  const RewriteCase cases[] = {
      {NoteType::idea, "Plan", "Plan\n\n#idea"},
      {NoteType::idea, "Plan\n\n\n", "Plan\n\n#idea"},
      {NoteType::reference, "", "#ref"},
      {NoteType::log, "Text #idea more", "Text #log more"},
      {std::nullopt, "Text #idea more", "Text more"},
      {std::nullopt, "#idea Text", "Text"},
      {NoteType::idea, "#idea #log", "#idea"},
      {NoteType::idea, "#Idea", "#Idea"},
      {NoteType::idea, "#IDEA #idea", "#IDEA"},
      {std::nullopt, "Text\n\n#idea", "Text"},
      {std::nullopt, "Text\n\n#idea\n\nMore", "Text\n\nMore"},
      {std::nullopt, "Text\n- #idea\nMore", "Text\nMore"},
      {std::nullopt, "Only #ideas here", "Only #ideas here"},
      {std::nullopt, "No tags\r\n", "No tags\r\n"},
      {NoteType::log, "A\r\n#idea", "A\r\n#log"},
      {NoteType::log, "A\rB", "A\nB\n\n#log"},
      {NoteType::log, "\xEF\xBB\xBF#idea x", "\xEF\xBB\xBF#log x"},
      {std::nullopt, "\xEF\xBB\xBF#idea", "\xEF\xBB\xBF"},
      {NoteType::idea, "T\n`#log` #log\n#ref", "T\n`#log` #idea"},
      {std::nullopt, "T\n```\n#idea\n```", "T\n```\n#idea\n```"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NoteTypeText::rewriteText(c.type, c.text), c.expected);
  }
}

TEST(NoteType, VerifiedRewriteCatchesTagsTheParserCannotSee) {
  EXPECT_EQ(NoteTypeText::rewriteVerified(NoteType::idea, "Plan"), "Plan\n\n#idea");
  // Appended after an unclosed fence, the tag is code.
  EXPECT_EQ(NoteTypeText::rewriteVerified(NoteType::idea, "Plan\n```\ncode"), std::nullopt);
  EXPECT_EQ(NoteTypeText::rewriteVerified(std::nullopt, "Plan #log"), "Plan");
}

TEST(NoteType, NamesAndTags) {
  EXPECT_EQ(noteTypeFromTag("REF"), NoteType::reference);
  for (const char* notType : {"reference", "ideas", "idea/plan", ""})
    EXPECT_FALSE(isTypeTag(notType)) << notType;
  EXPECT_EQ(noteTypeFromTags({"work", "Log", "idea"}), NoteType::log);
  EXPECT_EQ(noteTypeFromRawValue("reference"), NoteType::reference);
  EXPECT_EQ(noteTypeFromRawValue("ref"), std::nullopt);
  EXPECT_EQ(title(NoteType::reference), "Reference");
  EXPECT_EQ(nlohmann::json(NoteType::reference).dump(), "\"reference\"");
  EXPECT_THROW(nlohmann::json("ref").get<NoteType>(), nlohmann::json::exception);
}

TEST(NoteType, MinimalEdit) {
  EXPECT_EQ(NoteTypeText::minimalEdit("Text #idea more", "Text #log more"),
            (NoteTypeText::Edit{6, 10, "idea", "log"}));
  // A scalar outside the Basic Multilingual Plane counts two UTF-16 units.
  EXPECT_EQ(NoteTypeText::minimalEdit("😀 #idea", "😀 #log"),
            (NoteTypeText::Edit{4, 8, "idea", "log"}));
  EXPECT_EQ(NoteTypeText::minimalEdit("aaa", "aa"), (NoteTypeText::Edit{2, 3, "a", ""}));
  EXPECT_EQ(NoteTypeText::minimalEdit("same", "same"), std::nullopt);
  EXPECT_EQ(NoteTypeText::minimalEdit("caf\xC3\xA9", "cafe\xCC\x81"), std::nullopt);
}

TEST(NoteStatistics, ReadingSeconds) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},    {1, 0},     {2, 1},      {3, 1},      {4, 1},  {23, 6},  {25, 7},
      {230, 60}, {500, 130}, {1000, 261}, {1150, 300}, {-1, 0}, {-2, -1},
  };
  for (const auto& [words, seconds] : cases)
    EXPECT_EQ((NoteStatistics{words, 99, 7}.readingSeconds()), seconds) << words;
  EXPECT_EQ(NoteStatistics::zero.readingSeconds(), 0);
  EXPECT_EQ(NoteStatistics::wordsPerMinute, 230);
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const std::int64_t seconds = NoteStatistics{huge, 0, 0}.readingSeconds();
  EXPECT_GT(seconds, huge / 4);
  EXPECT_LT(seconds, huge / 3);
}

}  // namespace
}  // namespace kivo
