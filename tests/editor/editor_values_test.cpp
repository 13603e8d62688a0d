/*
 * Covers the small stored values of the editor: fold entries, selection ranges, typography
 * settings and the appearance mode. Each is taken from JSON and back, and malformed input has to
 * raise EditorDecodingError. Two decoders are more forgiving: LenientFolds drops bad elements, and
 * typography settings fill missing or null members from the default.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "editor/appearance_mode.h"
#include "editor/editor_decoding_error.h"
#include "editor/fold_entry.h"
#include "editor/selection_range.h"
#include "editor/typography_settings.h"

using namespace kivo;
using nlohmann::json;

TEST(FoldEntry, ValidityAndTheDescriptionOfAnInvalidEntry) {
  struct Case {
    const char* json;
    bool valid;
  };
  // A valid entry has a whole line of at least 1 and a hash of exactly eight lower-case hex
  // digits, so seven, nine or upper-case digits fail. Unknown keys are ignored.
  const Case cases[] = {
      {R"({"line": 1, "hash": "0123abcd"})", true},
      {R"({"line": 7, "hash": "ffffffff", "extra": true})", true},
      {R"({"line": 0, "hash": "0123abcd"})", false},
      {R"({"line": -3, "hash": "0123abcd"})", false},
      {R"({"line": 2, "hash": "0123abc"})", false},
      {R"({"line": 2, "hash": "0123abcde"})", false},
      {R"({"line": 2, "hash": "0123ABCD"})", false},
      {R"({"line": 2.5, "hash": "0123abcd"})", false},
      {R"({"line": 2})", false},
      {R"({"line": "2", "hash": "0123abcd"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.valid) {
      auto entry = foldEntryFromJson(json::parse(c.json));
      EXPECT_EQ(foldEntryFromJson(json::parse(toJson(entry).dump())), entry);
    } else {
      EXPECT_THROW(foldEntryFromJson(json::parse(c.json)), EditorDecodingError);
    }
  }
  try {
    foldEntryFromJson(json::parse(R"({"line": 0, "hash": "0123abcd"})"));
    // Reached only if nothing was thrown; without it the checks in the handler could be skipped
    // unnoticed.
    FAIL();
  } catch (const EditorDecodingError& e) {
    EXPECT_EQ(e.kind(), EditorDecodingError::Kind::dataCorrupted);
    EXPECT_EQ(e.key(), "line");
    // The text holds both the line and the hash, whichever of them is bad.
    EXPECT_STREQ(e.what(), "fold entry 0 0123abcd");
  }
}

TEST(LenientFolds, SkipsBadElementsKeepsOrderAndStopsAtTheLimit) {
  auto mixed = json::parse(R"([
    {"line": 3, "hash": "0000000a"},
    {"line": 0, "hash": "0000000b"},
    {"line": 4, "hash": "0000000C"},
    {"line": 5},
    "folded",
    {"line": 9, "hash": "0000000d"}
  ])");
  EXPECT_EQ(LenientFolds::fromJson(mixed).entries,
            (std::vector<FoldEntry>{{3, "0000000a"}, {9, "0000000d"}}));

  json many = json::array();
  for (int i = 1; i <= 10'500; ++i) many.push_back({{"line", i}, {"hash", "01234567"}});
  auto folds = LenientFolds::fromJson(many);
  ASSERT_EQ(folds.entries.size(), 10'000u);
  EXPECT_EQ(folds.entries.back().line, 10'000);

  EXPECT_TRUE(LenientFolds::fromJson(json::array()).entries.empty());
  // The leniency covers elements only: a container that is not an array still throws.
  EXPECT_THROW(LenientFolds::fromJson(json::parse(R"({"entries": []})")), EditorDecodingError);
}

TEST(ContainsNonHexDigit, LooksAtEveryByte) {
  // Empty text has no bad digit, so this check alone does not show that a hash is present or has
  // the right length.
  EXPECT_FALSE(containsNonHexDigit(""));
  EXPECT_FALSE(containsNonHexDigit("0123456789abcdef"));
  EXPECT_FALSE(containsNonHexDigit("fedcba9876543210"));
  // Upper-case letters count as bad here. The last text is given its length of 5 because a plain
  // literal would end at the zero byte, leaving "ab", which passes.
  for (std::string_view text :
       {std::string_view("abc "), std::string_view("ABCDEF"), std::string_view("0a1g"),
        std::string_view("caf\xC3\xA9"), std::string_view("ab\0cd", 5)}) {
    EXPECT_TRUE(containsNonHexDigit(text)) << text;
  }
}

TEST(SelectionRange, RequiresTwoIntegers) {
  SelectionRange range{3, 7};
  EXPECT_EQ(toJson(range).dump(), R"({"anchor":3,"head":7})");
  // Members may come in any order and extra ones are ignored.
  EXPECT_EQ(selectionRangeFromJson(json::parse(R"({"head": 7, "anchor": 3, "x": 1})")), range);
  for (const char* bad :
       {R"({"anchor": 3})", R"({"anchor": 3, "head": 1.5})", R"({"anchor": 3, "head": "7"})",
        R"([3, 7])", R"({"anchor": 3, "head": 9223372036854775808})"}) {
    EXPECT_THROW(selectionRangeFromJson(json::parse(bad)), EditorDecodingError) << bad;
  }
}

TEST(TypographySettings, DecodesMissingAndNullMembersFromTheDefault) {
  const auto& standard = TypographySettings::defaultValue();
  EXPECT_EQ(standard.fontText, "");
  EXPECT_EQ(standard.fontSize, 16);
  EXPECT_EQ(standard.lineHeight, 1.6);
  EXPECT_EQ(standard.lineWidth, 720);
  EXPECT_EQ(standard.paragraphSpacing, 0.4);
  EXPECT_EQ(standard.paragraphIndent, 0);

  // The null fontCode keeps its default, just like the members that are absent, and the unknown
  // key is skipped.
  auto partial = typographySettingsFromJson(
      json::parse(R"({"fontSize": 18, "fontCode": null, "fontText": "Inter", "other": 1})"));
  auto expected = standard;
  expected.fontSize = 18;
  expected.fontText = "Inter";
  EXPECT_EQ(partial, expected);

  // Out-of-range numbers stay as stored.
  EXPECT_EQ(typographySettingsFromJson(json::parse(R"({"fontSize": 100})")).fontSize, 100);

  // A member that is present with the wrong type is refused and does not fall back to the default;
  // true does not pass as a number.
  for (const char* bad : {R"({"lineWidth": "720"})", R"({"fontText": 3})", R"({"fontSize": true})",
                          R"([])", R"("typography")"}) {
    EXPECT_THROW(typographySettingsFromJson(json::parse(bad)), EditorDecodingError) << bad;
  }
}

TEST(TypographySettings, EncodesAllEightMembersInOrder) {
  auto encoded = toJson(TypographySettings::defaultValue());
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  // The expected order is not alphabetical, so the encoder has to preserve the order in which it
  // adds the members.
  EXPECT_EQ(keys, (std::vector<std::string>{"fontText", "fontHeading", "fontCode", "fontSize",
                                            "lineHeight", "lineWidth", "paragraphSpacing",
                                            "paragraphIndent"}));
  // An empty font name is written out as "", so all eight keys are there even for the defaults.
  EXPECT_EQ(encoded["fontHeading"], "");

  TypographySettings custom;
  custom.fontHeading = "Serif Display";
  custom.lineHeight = 1.61;
  // 1.61 has no exact binary form, but the JSON library writes enough digits to read the same
  // double back, so exact equality holds.
  EXPECT_EQ(typographySettingsFromJson(json::parse(toJson(custom).dump())), custom);

  TypographySettings withNaN;
  withNaN.fontSize = std::nan("");
  // NaN differs from itself, so settings holding one are unequal even to themselves; code that
  // compares to detect changes would always see one.
  EXPECT_NE(withNaN, withNaN);
}

TEST(AppearanceMode, RawValues) {
  for (auto mode : kAppearanceModeCases) {
    EXPECT_EQ(appearanceModeFromRaw(rawValue(mode)), mode);
    EXPECT_EQ(appearanceModeFromJson(json::parse(toJson(mode).dump())), mode);
  }
  EXPECT_EQ(rawValue(AppearanceMode::dark), "dark");
  // Names are case-sensitive. The raw lookup returns nullopt for an unknown name, while the JSON
  // decoder throws.
  EXPECT_EQ(appearanceModeFromRaw("Dark"), std::nullopt);
  EXPECT_THROW(appearanceModeFromJson(json::parse(R"("auto")")), EditorDecodingError);
  EXPECT_THROW(appearanceModeFromJson(json::parse("1")), EditorDecodingError);
}
