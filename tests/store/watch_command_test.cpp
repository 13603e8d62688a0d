#include "store/watch_command.h"

#include <gtest/gtest.h>

#include "capture/todo_lines.h"

namespace kivo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

const std::string kEpoch = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";
const std::string kId = "11111111-2222-4333-8444-555555555555";

void expectDecodingError(const std::function<void()>& decode, WatchDecodingError::Kind kind,
                         const std::string& description = {}) {
  try {
    decode();
    FAIL() << "decoded";
  } catch (const WatchDecodingError& error) {
    EXPECT_EQ(error.kind(), kind);
    if (!description.empty()) {
      EXPECT_EQ(std::string(error.what()), description);
    }
  }
}

TEST(WatchCommandTest, ActionsNeedExactlyOneCaseMember) {
  const std::string message = "Invalid number of keys found, expected one.";
  for (const char* text :
       {R"({"create":{"text":"a"},"append":{"noteID":"n","revision":1,"text":"b"}})", R"({})",
        R"({"other":{}})", R"([])"}) {
    expectDecodingError([&] { watchActionFromJson(json::parse(text)); },
                        WatchDecodingError::Kind::typeMismatch, message);
  }
  EXPECT_EQ(watchActionFromJson(json::parse(R"({"create":{"text":"a","x":1},"note":true})")),
            WatchNoteCommand::Action(WatchNoteCommand::Create{"a"}));
  expectDecodingError(
      [] { watchActionFromJson(json::parse(R"({"append":{"noteID":"n","text":"b"}})")); },
      WatchDecodingError::Kind::keyNotFound);
  expectDecodingError(
      [] {
        watchActionFromJson(json::parse(R"({"append":{"noteID":"n","revision":"1","text":"b"}})"));
      },
      WatchDecodingError::Kind::typeMismatch);
}

TEST(WatchCommandTest, CommandsRoundTripAndCompareExactly) {
  WatchNoteCommand command{
      kId, kEpoch, Timestamp(seconds(1'765'000'000)) + microseconds(250),
      WatchNoteCommand::SetTask{"n", 3, std::string(64, 'a'), 2, "[X]", false}};
  json encoded = toJson(command);
  EXPECT_EQ(watchCommandFromJson(encoded), command);
  EXPECT_EQ(WatchRequestMetadata::of(command).kind, "task");
  EXPECT_DOUBLE_EQ(encoded["createdAt"].get<double>(), 786'692'800.00025);

  // UUIDs read in either case; an invalid one is corrupt data.
  json lower = encoded;
  lower["id"] = "11111111-2222-4333-8444-55555555555a";
  EXPECT_EQ(watchCommandFromJson(lower).id, "11111111-2222-4333-8444-55555555555A");
  lower["id"] = "not-a-uuid";
  expectDecodingError([&] { watchCommandFromJson(lower); },
                      WatchDecodingError::Kind::dataCorrupted);

  WatchNoteCommand later = command;
  later.createdAt += microseconds(1);
  EXPECT_NE(later, command);
  // Canonically equivalent texts are the same text.
  EXPECT_EQ((WatchNoteCommand::Create{"Caf\u00e9"}), (WatchNoteCommand::Create{"Cafe\u0301"}));
}

TEST(WatchCommandTest, ResultsAndOutcomesHaveTheirOneMemberForms) {
  EXPECT_EQ(toJson(WatchNoteResult::refused(WatchNoteRefusal::staleTarget)),
            json::parse(R"({"refused":{"_0":"staleTarget"}})"));
  EXPECT_EQ(toJson(WatchNoteResult::appliedTrashed("n", 4)),
            json::parse(R"({"appliedTrashed":{"noteID":"n","revision":4}})"));
  for (auto result : {WatchNoteResult::applied("n", 1), WatchNoteResult::appliedArchived("n", 2),
                      WatchNoteResult::refused(WatchNoteRefusal::expired)})
    EXPECT_EQ(watchResultFromJson(toJson(result)), result);

  WatchReceiptOutcome applied{WatchReceiptOutcome::Kind::applied, 7, std::nullopt,
                              WatchNoteRefusal::invalidCommand};
  EXPECT_EQ(toJson(applied).dump(), R"({"applied":{"revision":7}})");
  EXPECT_EQ(watchReceiptOutcomeFromJson(
                json::parse(R"({"applied":{"revision":7,"createdNoteID":null}})")),
            applied);
  expectDecodingError([] { watchRefusalFromJson(json("StaleTarget")); },
                      WatchDecodingError::Kind::dataCorrupted);
}

TEST(WatchCommandTest, WatchTextLimits) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(16384, 'a'), true},       {std::string(16385, 'a'), false},
      {" \t\n\r\u0085\u2028\u00a0 ", false}, {"  milk \n", true},
      {std::string("a\0b", 3), false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidWatchText(c.text), c.valid) << c.text.size();
}

TEST(TodoLinesTest, ToggleSwitchesTheBoxOfAParsedItemOnly) {
  EXPECT_EQ(TodoLines::toggle("- [ ] a", 1), "- [x] a");
  EXPECT_EQ(TodoLines::toggle("- [X] a", 1), "- [ ] a");
  EXPECT_EQ(TodoLines::toggle("x\r\n- [ ] b [ ]", 2), "x\r\n- [x] b [ ]");
  EXPECT_EQ(TodoLines::toggle("plain [ ] prose", 1), std::nullopt);
  EXPECT_EQ(TodoLines::toggle("- [ ] a", 2), std::nullopt);
}

}  // namespace
}  // namespace kivo::test
