/*
 * Pins the JSON form and the validity rules of the small values the editor exchanges: command
 * names, arguments, rectangles, attachments, format state and typography. Most tests encode a
 * value to text, parse that text again and compare, so both directions have to agree. The others
 * feed in bad input and expect EditorDecodingError, or EditorEncodingError where a value has no
 * JSON form. Exact dumps fix the key order as well as the content.
 */
#include "editor/editor_payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "editor/editor_command.h"
#include "editor/editor_decoding_error.h"
#include "editor/editor_settings.h"

using namespace kivo;
using nlohmann::json;

TEST(EditorCommandName, WireNamesAreTheCaseNamesInOrder) {
  // The count and the names at the front, at index 47 and at the back pin the order, so inserting,
  // removing or moving a command shows up here.
  ASSERT_EQ(kAllEditorCommands.size(), 50u);
  EXPECT_EQ(wireName(kAllEditorCommands.front()), "bold");
  EXPECT_EQ(wireName(kAllEditorCommands[47]), "unfoldAll");
  EXPECT_EQ(wireName(kAllEditorCommands.back()), "redo");
  for (auto command : kAllEditorCommands) {
    EXPECT_EQ(editorCommandFromWire(wireName(command)), command);
    EXPECT_EQ(editorCommandFromJson(json(std::string(wireName(command)))), command);
  }
  EXPECT_EQ(editorCommandFromWire("moveCheckedToBottom"), EditorCommandName::moveCheckedToBottom);
  // Matching is case-sensitive. The wire lookup answers an unknown name with nullopt, while the
  // JSON decoder throws.
  EXPECT_EQ(editorCommandFromWire("MoveCheckedToBottom"), std::nullopt);
  EXPECT_THROW(editorCommandFromJson(json("Bold")), EditorDecodingError);
  EXPECT_THROW(calloutTypeFromJson(json("Note")), EditorDecodingError);
  EXPECT_EQ(linkKindFromJson(json("bearURL")), LinkKind::bearURL);
  EXPECT_EQ(freezeFailureFromJson(json("notShown")), FreezeFailure::notShown);
  EXPECT_THROW(freezeFailureFromJson(json(3)), EditorDecodingError);
}

// A boolean first, then an integer, then a string: the JSON value decides the case.
TEST(CommandArgument, DecodesBoolThenIntThenStringAndRefusesTheRest) {
  EXPECT_EQ(commandArgumentFromJson(json(false)), CommandArgument::ofBool(false));
  EXPECT_EQ(commandArgumentFromJson(json(0)), CommandArgument::ofInt(0));
  EXPECT_EQ(commandArgumentFromJson(json::parse("-7")), CommandArgument::ofInt(-7));
  EXPECT_EQ(commandArgumentFromJson(json("true")), CommandArgument::ofString("true"));
  EXPECT_EQ(commandArgumentFromJson(json("7")), CommandArgument::ofString("7"));
  // The JSON parser stores 2.5 and 1e3 as floating point, so 1e3 is refused although its value is
  // whole. 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer.
  for (const char* bad : {"null", "2.5", "1e3", "18446744073709551615", "[1]", "{}"}) {
    EXPECT_THROW(commandArgumentFromJson(json::parse(bad)), EditorDecodingError) << bad;
  }
  for (const auto& argument : {CommandArgument::ofBool(true), CommandArgument::ofInt(2),
                               CommandArgument::ofString("csv")}) {
    // Going through text drops the in-memory type, so the decoder has to find the case again from
    // the JSON alone.
    EXPECT_EQ(commandArgumentFromJson(json::parse(toJson(argument).dump())), argument);
  }
  // The hash has to take in the case as well as the value, or the integer 1 and the string "1"
  // could collide.
  EXPECT_NE(std::hash<CommandArgument>()(CommandArgument::ofInt(1)),
            std::hash<CommandArgument>()(CommandArgument::ofString("1")));
}

TEST(PayloadRecords, RoundTripAndRequireEveryKeyOfItsType) {
  const CaretRect rect{1, 2.5, 30, 4};
  EXPECT_EQ(caretRectFromJson(json::parse(toJson(rect).dump())), rect);
  // An unknown key, here z, is ignored; a missing one or a number sent as a string is refused.
  EXPECT_EQ(caretRectFromJson(json::parse(R"({"x":1,"y":2,"width":3,"height":4,"z":0})")),
            (CaretRect{1, 2, 3, 4}));
  EXPECT_THROW(caretRectFromJson(json::parse(R"({"x":1,"y":2,"width":3})")), EditorDecodingError);
  EXPECT_THROW(caretRectFromJson(json::parse(R"({"x":"1","y":2,"width":3,"height":4})")),
               EditorDecodingError);
  // JSON has no way to write infinity, so encoding throws instead of producing a document that
  // could not be read back.
  EXPECT_THROW(toJson(CaretRect{0, 0, std::numeric_limits<double>::infinity(), 0}),
               EditorEncodingError);

  const AttachmentUpload upload{"a.png", "AAAA"};
  // The filename comes before dataBase64, which is not alphabetical, so the encoder must keep
  // insertion order and not the sorted order of a plain nlohmann::json object.
  EXPECT_EQ(toJson(upload).dump(), R"({"filename":"a.png","dataBase64":"AAAA"})");
  EXPECT_EQ(attachmentUploadFromJson(json::parse(toJson(upload).dump())), upload);
  const PastedAttachment pasted{2, 9, "b.pdf"};
  EXPECT_EQ(toJson(pasted).dump(), R"({"from":2,"to":9,"filename":"b.pdf"})");
  EXPECT_EQ(pastedAttachmentFromJson(json::parse(toJson(pasted).dump())), pasted);
  EXPECT_THROW(pastedAttachmentFromJson(json::parse(R"({"from":2.5,"to":9,"filename":"b"})")),
               EditorDecodingError);
}

TEST(PastedAttachment, AreValidNeedsOrderedNonNegativeRangesAndNames) {
  EXPECT_TRUE(PastedAttachment::areValid({}));
  // An empty range such as 0 to 0 is valid. In the next line one reversed range, 5 to 4, makes the
  // whole list invalid.
  EXPECT_TRUE(PastedAttachment::areValid({{0, 0, "a"}, {3, 8, "b"}}));
  EXPECT_FALSE(PastedAttachment::areValid({{0, 0, "a"}, {5, 4, "b"}}));
  EXPECT_FALSE(PastedAttachment::areValid({{-1, 4, "a"}}));
  EXPECT_FALSE(PastedAttachment::areValid({{0, 4, ""}}));
}

TEST(FormatState, EmptyHasNothingActiveAndNoFlags) {
  const auto& empty = FormatState::empty();
  EXPECT_TRUE(empty.active.empty());
  EXPECT_EQ(empty.headingLevel, std::nullopt);
  EXPECT_FALSE(empty.inTodo || empty.inCode || empty.canIndent);
  // Equal addresses show that the calls share one object and do not build a new one each time.
  EXPECT_EQ(&empty, &FormatState::empty());
}

TEST(EditorTypography, FontFamilyRuleCountsUtf16UnitsAndBarsStyleSheetCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  // It takes four bytes in UTF-8 but counts as two units: 98 letters plus this make 100 and pass,
  // while 99 plus this make 101 and fail, although that is only 100 characters.
  const std::string astral = "\xF0\x9D\x90\x80";  // U+1D400, two UTF-16 units
  const Case cases[] = {
      {"Helvetica Neue", true},
      {"Source Code Pro 2", true},
      {"Font-Name's", true},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {std::string(98, 'a') + astral, true},
      {std::string(99, 'a') + astral, false},
      {"", false},
      {"a;b", false},
      {"a{b", false},
      {"a}b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\\b", false},
      {"a\"b", false},
      {"a\nb", false},
      {"a\rb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EditorTypography::isValidFontFamily(c.name), c.valid) << c.name;
}

TEST(EditorTypography, SanitizedAndRejectedFontsLookAtTheFontsInOrder) {
  EditorTypography typography;
  typography.fontSize = 14;
  typography.fontCode = "Mono}";
  typography.fontHeading = "Serif";
  // Two fonts are bad for different reasons: this one is a unit too long, and the code font holds
  // a barred brace.
  typography.fontText = std::string(101, 'x');
  auto clean = typography.sanitized();
  EXPECT_EQ(clean.fontText, std::nullopt);
  EXPECT_EQ(clean.fontHeading, "Serif");
  EXPECT_EQ(clean.fontCode, std::nullopt);
  EXPECT_EQ(clean.fontSize, 14);
  // The rejected fonts come in the order text, heading, code, not in the order of assignment, each
  // with its length: "Mono}" gives 5. The original still reports them, so sanitized() returned a
  // changed copy and left its source alone.
  EXPECT_EQ(typography.rejectedFonts(), (std::vector<std::pair<std::string, std::int64_t>>{
                                            {"fontText", 101}, {"fontCode", 5}}));
  EXPECT_EQ(clean.sanitized(), clean);
  EXPECT_TRUE(EditorTypography{}.rejectedFonts().empty());
}

TEST(EditorTypography, JsonHasPresentKeysOnlyAndDecodesAnySubset) {
  EXPECT_EQ(toJson(EditorTypography{}).dump(), "{}");
  EXPECT_EQ(editorTypographyFromJson(json::object()), EditorTypography{});
  EditorTypography typography;
  typography.fontText = "Inter";
  typography.lineWidth = 720.5;
  typography.paragraphIndent = 0;
  // A paragraphIndent of 0 is a set value and is written as 0.0; only unset members are left out.
  // Numbers come before fonts in the output.
  EXPECT_EQ(toJson(typography).dump(),
            R"({"lineWidth":720.5,"paragraphIndent":0.0,"fontText":"Inter"})");
  EXPECT_EQ(editorTypographyFromJson(json::parse(toJson(typography).dump())), typography);
  // A null member decodes like a missing one, and the integer 17 is accepted for a floating-point
  // member.
  EXPECT_EQ(editorTypographyFromJson(json::parse(R"({"fontSize":17,"fontCode":null})")).fontSize,
            17.0);
  EXPECT_THROW(editorTypographyFromJson(json::parse(R"({"fontSize":"17"})")), EditorDecodingError);
  EXPECT_THROW(editorTypographyFromJson(json::parse(R"({"fontText":3})")), EditorDecodingError);
  EXPECT_THROW(editorTypographyFromJson(json::parse("[]")), EditorDecodingError);
  EXPECT_EQ(editorAppearanceFromJson(json("dark")), EditorAppearance::dark);
  EXPECT_THROW(editorAppearanceFromJson(json("Dark")), EditorDecodingError);
}
