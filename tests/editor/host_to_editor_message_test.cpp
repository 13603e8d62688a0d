#include "editor/host_to_editor_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "editor/editor_bridge.h"
#include "editor/editor_decoding_error.h"

using namespace kivo;
using Message = HostToEditorMessage;
using nlohmann::ordered_json;

namespace {

std::string encoded(const Message& message) { return toJson(message).dump(); }

std::vector<FoldEntry> folds(std::size_t count) {
  std::vector<FoldEntry> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({static_cast<std::int64_t>(i + 1), "0000abcd"});
  return entries;
}

}  // namespace

TEST(HostToEditorMessage, EncodesEachMessageWithTypeFirstAndOptionalKeysLeftOut) {
  struct Case {
    Message message;
    const char* json;
  };
  const Case cases[] = {
      {{Message::Focus{}}, R"({"type":"focus"})"},
      {{Message::LoadNote{"n", "# T", 4, false, std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"loadNote","noteId":"n","text":"# T","revision":4,"readOnly":false})"},
      {{Message::LoadNote{"n", "", 1, true, SelectionRange{3, 1}, 12.5, std::vector<FoldEntry>{}}},
       R"({"type":"loadNote","noteId":"n","text":"","revision":1,"readOnly":true,)"
       R"("selection":{"anchor":3,"head":1},"scrollTop":12.5,"foldState":[]})"},
      {{Message::ApplyExternalChange{
           "n", 8, ChangeSet{{ChangeSet::Retain{2}, ChangeSet::Replace{1, "x\n"}}}}},
       R"({"type":"applyExternalChange","noteId":"n","revision":8,"changeSet":[2,[1,"x",""]]})"},
      {{Message::SetRevision{"n", 9}}, R"({"type":"setRevision","noteId":"n","revision":9})"},
      {{Message::RequestChecksum{"r"}}, R"({"type":"requestChecksum","requestId":"r"})"},
      {{Message::SearchHighlight{"n", "a b", {"a", "b"}}},
       R"({"type":"searchHighlight","noteId":"n","query":"a b","terms":["a","b"]})"},
      {{Message::ApplyCommand{EditorCommandName::heading,
                              CommandArguments{{"level", CommandArgument::ofInt(2)}}}},
       R"({"type":"applyCommand","name":"heading","args":{"level":2}})"},
      {{Message::ApplyCommand{EditorCommandName::bold, std::nullopt}},
       R"({"type":"applyCommand","name":"bold"})"},
      {{Message::ApplyCommand{EditorCommandName::insertMath, CommandArguments{}}},
       R"({"type":"applyCommand","name":"insertMath","args":{}})"},
      {{Message::ApplyCommand{EditorCommandName::tableMoveRow,
                              CommandArguments{{"direction", CommandArgument::ofString("up")},
                                               {"display", CommandArgument::ofBool(true)}}}},
       R"({"type":"applyCommand","name":"tableMoveRow","args":{"direction":"up","display":true}})"},
      {{Message::ScrollToHeading{"n", 0}}, R"({"type":"scrollToHeading","noteId":"n","index":0})"},
      {{Message::CompletionResults{"r", {{"a", "b", std::nullopt, "i"}}}},
       R"({"type":"completionResults","requestId":"r","items":[{"label":"a","insert":"b","icon":"i"}]})"},
      {{Message::TagIcons{{{"work", "briefcase"}}}},
       R"({"type":"tagIcons","icons":{"work":"briefcase"}})"},
      {{Message::SelectRange{"n", 5, 2}},
       R"({"type":"selectRange","noteId":"n","anchor":5,"head":2})"},
      {{Message::FreezeForClose{"r", "n"}},
       R"({"type":"freezeForClose","requestId":"r","noteId":"n"})"},
      {{Message::Unfreeze{"r", "n"}}, R"({"type":"unfreeze","requestId":"r","noteId":"n"})"},
      {{Message::SetSettings{}}, R"({"type":"setSettings"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.message), c.json);
}

TEST(HostToEditorMessage, LoadNoteCarriesAtMostTheFirstTenThousandFolds) {
  for (std::size_t count : {std::size_t{10'000}, std::size_t{12'000}}) {
    auto json = toJson(
        Message{Message::LoadNote{"n", "", 1, false, std::nullopt, std::nullopt, folds(count)}});
    const auto& sent = json.at("foldState");
    ASSERT_EQ(sent.size(), EditorBridge::maxFoldEntries);
    EXPECT_EQ(sent.front().at("line"), 1);
    EXPECT_EQ(sent.back().at("line"), 10'000);
  }
}

TEST(HostToEditorMessage, SetSettingsFiltersFontsAndThemeVariablesOnTheWayOut) {
  EditorSettings settings;
  settings.hideMarkdown = true;
  settings.reduceMotion = false;
  settings.appearance = EditorAppearance::dark;
  settings.typography = EditorTypography{};
  settings.typography->fontText = "Evil; }";
  settings.typography->fontCode = "JetBrains Mono";
  settings.typography->fontSize = 17;
  settings.theme = std::map<std::string, std::string>{
      {"--mv-color-link", "#0a84ff"}, {"--mv-color-link-x", "#0a84ff"}, {"--mv-color-bg", "red"}};
  EXPECT_EQ(encoded(Message{Message::SetSettings{settings}}),
            R"({"type":"setSettings","hideMarkdown":true,)"
            R"("typography":{"fontSize":17.0,"fontCode":"JetBrains Mono"},)"
            R"("theme":{"--mv-color-link":"#0a84ff"},"appearance":"dark","reduceMotion":false})");

  EditorSettings nothingValid;
  nothingValid.typography = EditorTypography{};
  nothingValid.typography->fontHeading = "a;b";
  nothingValid.theme = std::map<std::string, std::string>{{"color-bg", "#000000"}};
  EXPECT_EQ(encoded(Message{Message::SetSettings{nothingValid}}),
            R"({"type":"setSettings","typography":{},"theme":{}})");

  EditorSettings order;
  order.reduceMotion = true;
  order.typewriterMode = true;
  order.autocomplete = false;
  order.showHeadingLevels = true;
  order.autoSortTodos = false;
  order.hideMarkdown = false;
  EXPECT_EQ(encoded(Message{Message::SetSettings{order}}),
            R"({"type":"setSettings","hideMarkdown":false,"autoSortTodos":false,)"
            R"("showHeadingLevels":true,"autocomplete":false,"typewriterMode":true,)"
            R"("reduceMotion":true})");
}

// The JSON writer would turn these into null; the message must fail instead of reaching the page.
TEST(HostToEditorMessage, NonFiniteNumbersFailToEncode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(
      toJson(Message{Message::LoadNote{"n", "", 1, false, std::nullopt, nan, std::nullopt}}),
      EditorEncodingError);
  EXPECT_THROW(
      toJson(Message{Message::LoadNote{"n", "", 1, false, std::nullopt, -inf, std::nullopt}}),
      EditorEncodingError);
  EditorSettings settings;
  settings.typography = EditorTypography{};
  settings.typography->lineHeight = inf;
  EXPECT_THROW(toJson(Message{Message::SetSettings{settings}}), EditorEncodingError);
}

TEST(ChangesReply, EncodesStatusAndTheRightRevisionKey) {
  EXPECT_EQ(toJson(ChangesReply::acked(3)).dump(), R"({"status":"acked","revision":3})");
  EXPECT_EQ(toJson(ChangesReply::duplicate(4)).dump(), R"({"status":"duplicate","revision":4})");
  EXPECT_EQ(toJson(ChangesReply::needsFullText(7)).dump(),
            R"({"status":"needsFullText","currentRevision":7})");
}

TEST(MessageKeys, NamesRoundTripAndUnknownNamesNameNoKey) {
  EXPECT_EQ(keyName(MessageKeys::type), "type");
  EXPECT_EQ(keyName(MessageKeys::lastAckedTxId), "lastAckedTxId");
  for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
    auto key = static_cast<MessageKeys>(i);
    EXPECT_EQ(messageKeyFromName(keyName(key)), key);
  }
  EXPECT_EQ(messageKeyFromName("Type"), std::nullopt);
  EXPECT_EQ(messageKeyFromName("dataBase64"), std::nullopt);
}
