#include "notelist/note_list_texts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using B = LibraryBanner;

TEST(BannerTextsTest, EveryCaseHasItsMessageActionAndSymbol) {
  struct Case {
    LibraryBanner banner;
    std::string message, action, symbol;
  };
  const Case cases[] = {
      {{B::ConflictCopiesCreated{{"a"}}}, "Conflict copy created", "Show", "doc.on.doc"},
      {{B::ConflictCopiesCreated{{"a", "b", "c"}}},
       "3 conflict copies created",
       "Show",
       "doc.on.doc"},
      {{B::JournalsMovedAside{1}},
       "1 edit journal was recovered",
       "Show in Settings",
       "exclamationmark.triangle"},
      {{B::JournalsMovedAside{4}},
       "4 edit journals were recovered",
       "Show in Settings",
       "exclamationmark.triangle"},
      {{B::NotesSkipped{1, 0, 0}}, "1 locked note was not changed", "Show Locked", "lock"},
      {{B::NotesSkipped{0, 2, 0}}, "2 read-only notes were not changed", "OK", "lock"},
      {{B::NotesSkipped{1, 2, 0}},
       "1 locked and 2 read-only notes were not changed",
       "Show Locked",
       "lock"},
      {{B::NotesSkipped{2, 1, 3}},
       "2 locked, 1 read-only, 3 unsaved notes were not changed",
       "Show Locked",
       "lock"},
      {{B::TagOperationFailed{"The tag can’t be renamed"}},
       "The tag can’t be renamed",
       "OK",
       "exclamationmark.triangle"},
      {{B::LinksUpdated{1, "r"}}, "Updated links in 1 note", "Undo", "link"},
      {{B::LinksUpdated{2, "r"}}, "Updated links in 2 notes", "Undo", "link"},
      {{B::CommandFailed{"pin"}}, "Pin failed", "OK", "exclamationmark.triangle"},
      {{B::CommandFailed{"remove tag"}}, "Remove tag failed", "OK", "exclamationmark.triangle"},
      {{B::MentionNotLinked{MentionLinkError::Kind::stale}},
       "Not linked: the note changed since the mention was listed",
       "OK",
       "link.badge.plus"},
      {{B::MentionNotLinked{MentionLinkError::Kind::sameNote}},
       "Not linked: a note can’t link to itself here",
       "OK",
       "link.badge.plus"},
      {{B::NotesNotCopied{1}}, "1 locked note was not copied", "OK", "lock"},
      {{B::NotesNotCopied{5}}, "5 locked notes were not copied", "OK", "lock"},
      {{B::NotesNotLocked{1, 2}},
       "1 note in the Trash was not locked; 2 notes could not be locked right now",
       "OK",
       "lock"},
      {{B::NotesNotLocked{0, 1}}, "1 note could not be locked right now", "OK", "lock"},
      {{B::NotesNotLocked{3, 0}}, "3 notes in the Trash were not locked", "OK", "lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bannerMessage(c.banner), c.message);
    EXPECT_EQ(bannerActionTitle(c.banner), c.action) << c.message;
    EXPECT_EQ(bannerSymbolName(c.banner), c.symbol) << c.message;
  }
}

NoteListItem note(std::string title, bool pinned = false, bool locked = false) {
  NoteListItem item;
  item.id = "n1";
  item.title = std::move(title);
  item.isPinned = pinned;
  item.isLocked = locked;
  return item;
}

TEST(RowAccessibilityTest, ActionsFollowTrashPinAndLock) {
  const auto names = [](const std::vector<NoteAXAction>& actions) {
    std::vector<std::string> out;
    for (NoteAXAction a : actions) out.emplace_back(rawValue(a));
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(names(availableNoteAXActions(note("a", true, true), true)),
            (S{"Restore", "Delete Permanently"}));
  EXPECT_EQ(names(availableNoteAXActions(note("a"), false)),
            (S{"Pin", "Archive", "Move to Trash", "Open in New Window", "Lock Note"}));
  EXPECT_EQ(
      names(availableNoteAXActions(note("a", true, true), false)),
      (S{"Unpin", "Archive", "Move to Trash", "Open in New Window", "Remove Lock from Note"}));
  for (const std::string& name : names(availableNoteAXActions(note("a", true, true), false)))
    EXPECT_TRUE(noteAXActionFromRaw(name)) << name;
  EXPECT_FALSE(noteAXActionFromRaw("pin"));
  EXPECT_FALSE(noteAXActionFromRaw("Delete"));
}

TEST(RowAccessibilityTest, LabelNamesTitleStatesAndTheModificationPhrase) {
  const Timestamp now = Timestamp{} + 1000h;
  NoteListItem item = note("Plans", true);
  item.captureSource = CaptureSource::share;
  EXPECT_EQ(noteAccessibilityLabel(item, now - 2h, now),
            "Plans, pinned, Captured, modified 2 hours ago");
  NoteListItem untitled = note("", false, true);
  EXPECT_EQ(noteAccessibilityLabel(untitled, now - 3min, now),
            "Untitled, locked, modified 3 minutes ago");
}

TEST(RowDatesTest, RelativePhrasesAndTheDateChosenBySort) {
  const Timestamp now = Timestamp{} + 100000h;
  EXPECT_EQ(relativeDatePhrase(now - 26h, now, RelativeDateStyle::named), "yesterday");
  EXPECT_EQ(relativeDatePhrase(now - 26h, now, RelativeDateStyle::numeric), "1 day ago");
  EXPECT_EQ(relativeDatePhrase(now - 2h - 5min, now, RelativeDateStyle::named), "2 hours ago");
  EXPECT_EQ(relativeDatePhrase(now - 15 * 24h, now, RelativeDateStyle::named), "2 weeks ago");
  NoteListItem item = note("a");
  item.createdAt = now - 48h;
  item.modifiedAt = now - 1h;
  EXPECT_EQ(rowDate(item, NoteSort::createdDescending), item.createdAt);
  EXPECT_EQ(rowDate(item, NoteSort::createdAscending), item.createdAt);
  EXPECT_EQ(rowDate(item, NoteSort::titleAscending), item.modifiedAt);
  EXPECT_EQ(rowDate(item, NoteSort::modifiedDescending), item.modifiedAt);
}

TEST(RowThumbnailTest, OnlyASingleFileNameUnderTheNotesOwnFolder) {
  const std::filesystem::path root = "/library";
  struct Case {
    std::string id;
    std::optional<std::string> name;
    bool locked;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"n1", "pic.png", false, root / "Attachments" / "n1" / "pic.png"},
      {"n1", "pic.png", true, std::nullopt},
      {"n1", std::nullopt, false, std::nullopt},
      {"n1", "../../x.png", false, std::nullopt},
      {"n1", "sub/x.png", false, std::nullopt},
      {"n1", "..", false, std::nullopt},
      {"n1", "", false, std::nullopt},
      {"..", "x.png", false, std::nullopt},
      {"a/b", "x.png", false, std::nullopt},
  };
  for (const Case& c : cases) {
    NoteListItem item = note("t", false, c.locked);
    item.id = c.id;
    item.firstImageFilename = c.name;
    EXPECT_EQ(rowThumbnailPath(root, item), c.expected) << c.id << " " << c.name.value_or("-");
  }
}

TEST(NoteDragTest, PayloadIsOneArrayOfIdsAndStrictWhenRead) {
  EXPECT_EQ(noteDragPayload({"A", "B"}), R"({"noteIDs":["A","B"]})");
  EXPECT_EQ(noteIdsFromDragPayload(R"({"noteIDs":["A","B"]})"),
            (std::vector<std::string>{"A", "B"}));
  for (const char* bad : {"", "[]", R"({"noteIDs":"A"})", R"({"noteIDs":[1]})",
                          R"({"noteIDs":[],"x":1})", R"({"ids":[]})"})
    EXPECT_THROW(noteIdsFromDragPayload(bad), std::invalid_argument) << bad;
}

TEST(EmptyListTest, TitleByActiveSearchDescriptionByScope) {
  EXPECT_EQ(emptyListTexts(true, SidebarScope::notes()), (EmptyListTexts{"No Results", "Notes"}));
  EXPECT_EQ(emptyListTexts(false, SidebarScope::trash()), (EmptyListTexts{"No Notes", "Trash"}));
  EXPECT_EQ(emptyListTexts(false, SidebarScope::type(NoteType::log)),
            (EmptyListTexts{"No Notes", "Logs"}));
  EXPECT_EQ(emptyListTexts(true, SidebarScope::tag("work/projects")),
            (EmptyListTexts{"No Results", "work/projects"}));
}

}  // namespace
}  // namespace kivo::test
