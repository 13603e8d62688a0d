/*
 * Pins down the Format menu: its items and their order, the shortcuts they get on this desktop,
 * the item a key press finds, and when items are enabled or checked. Small helpers turn an item's
 * fields into strings, so the expectations can be plain literals. Shortcuts are tested both ways:
 * linuxShortcut() goes from item to keys, and itemMatching() from a key event back to an item. The
 * state tests compare sets of titles, which works because titles are unique across the menu and
 * find lists.
 */
#include "formatmenu/format_menu.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kivo {
namespace {

using C = EditorCommandName;

// A named key wins, and the character is read only when named is none. So the right arrow gives
// "right" and a plain b gives "b".
std::string keyText(const ShortcutKey& key) {
  switch (key.named) {
    case NamedKey::upArrow:
      return "up";
    case NamedKey::downArrow:
      return "down";
    case NamedKey::leftArrow:
      return "left";
    case NamedKey::rightArrow:
      return "right";
    case NamedKey::deleteKey:
      return "delete";
    case NamedKey::none:
      break;
  }
  return std::string(1, key.character);
}

// Names come out in the fixed order command, option, control, shift, whatever the bit values are,
// and the rows below must spell them in that order. Command with shift gives "command,shift"; no
// bits give an empty string.
std::string modifierText(unsigned m) {
  std::string text;
  for (auto [bit, name] :
       std::vector<std::pair<unsigned, const char*>>{{ShortcutModifier::command, "command"},
                                                     {ShortcutModifier::option, "option"},
                                                     {ShortcutModifier::control, "control"},
                                                     {ShortcutModifier::shift, "shift"}}) {
    if (m & bit) text += (text.empty() ? "" : ",") + std::string(name);
  }
  return text;
}

// Values are printed as JSON, so strings keep their quotes and numbers and booleans do not:
// color="green", level=1, display=false. Nothing separates two arguments, which is enough while
// the rows have at most one. Absent arguments and an empty set both give an empty string.
std::string argsText(const std::optional<CommandArguments>& args) {
  if (!args) return "";
  std::string text;
  for (const auto& [name, value] : *args) text += name + "=" + toJson(value).dump();
  return text;
}

// One row per item, in menu order, as the menu's tables give them.
struct Row {
  const char* title;
  const char* command;
  // Empty when the item carries no arguments. An empty key together with empty modifiers means
  // that it has no shortcut.
  const char* args;
  const char* key;
  const char* modifiers;
};

// Submenu items stand in line with the rest, so the five colours directly follow "Highlight".
// Later tests index this order: 4 is "Highlight", 5 is "Green" and 19 is "Heading 4", so inserting
// a row shifts those numbers. The shortcuts here are the ones before the desktop mapping: "Create
// Table" has command and option here but is Ctrl+Alt+Shift+T further down.
const std::vector<Row> kItems{
    {"Bold", "bold", "", "b", "command"},
    {"Italic", "italic", "", "i", "command"},
    {"Underline", "underline", "", "u", "command"},
    {"Strikethrough", "strike", "", "u", "command,shift"},
    {"Highlight", "highlight", "", "m", "command,shift"},
    {"Green", "highlight", "color=\"green\"", "", ""},
    {"Red", "highlight", "color=\"red\"", "", ""},
    {"Blue", "highlight", "color=\"blue\"", "", ""},
    {"Yellow", "highlight", "color=\"yellow\"", "", ""},
    {"Purple", "highlight", "color=\"purple\"", "", ""},
    {"Inline Code", "inlineCode", "", "c", "command,option"},
    {"Link", "link", "", "k", "command"},
    {"Open Link", "openLink", "", "k", "command,shift"},
    {"Open Link in New Window", "openLink", "window=\"new\"", "k", "command,option,shift"},
    {"Wiki Link", "wikiLink", "", "d", "command"},
    {"Footnote", "footnote", "", "e", "command,shift"},
    {"Heading 1", "heading", "level=1", "1", "command"},
    {"Heading 2", "heading", "level=2", "2", "command"},
    {"Heading 3", "heading", "level=3", "3", "command"},
    {"Heading 4", "heading", "level=4", "4", "command"},
    {"Heading 5", "heading", "level=5", "5", "command"},
    {"Heading 6", "heading", "level=6", "6", "command"},
    {"List", "bulletList", "", "l", "command"},
    {"Ordered List", "orderedList", "", "l", "command,shift"},
    {"Todo", "todo", "", "t", "command"},
    {"Toggle Todo", "toggleTodo", "", ".", "command"},
    {"Move Checked Todos to Bottom", "moveCheckedToBottom", "", "", ""},
    {"Quote", "quote", "", "t", "command,shift"},
    {"Callout", "callout", "", "", ""},
    {"Code Block", "codeBlock", "", "c", "command,control"},
    {"Math", "insertMath", "display=false", "", ""},
    {"Math Block", "insertMath", "display=true", "", ""},
    {"Line Separator", "horizontalRule", "", "s", "command,option"},
    {"File…", "insertFile", "", "v", "command,shift"},
    {"Indent", "indent", "", "right", "command,option"},
    {"Outdent", "outdent", "", "left", "command,option"},
    {"Move Line Up", "moveLineUp", "", "up", "command,option"},
    {"Move Line Down", "moveLineDown", "", "down", "command,option"},
    {"Create Table", "createTable", "", "t", "command,option"},
    {"Add Row", "tableAddRow", "", "down", "command,control"},
    {"Add Column", "tableAddColumn", "", "right", "command,control"},
    {"Delete Row", "tableDeleteRow", "", "delete", "command,control"},
    {"Delete Column", "tableDeleteColumn", "", "delete", "command,control,shift"},
    {"Move Row Up", "tableMoveRow", "direction=\"up\"", "", ""},
    {"Move Row Down", "tableMoveRow", "direction=\"down\"", "", ""},
    {"Move Column Left", "tableMoveColumn", "direction=\"left\"", "", ""},
    {"Move Column Right", "tableMoveColumn", "direction=\"right\"", "", ""},
    {"Copy Table as CSV", "copyTable", "format=\"csv\"", "", ""},
    {"Copy Table as HTML", "copyTable", "format=\"html\"", "", ""},
    {"Copy Table as Markdown", "copyTable", "format=\"markdown\"", "", ""},
    {"Toggle Fold", "toggleFold", "", "'", "command"},
    {"Fold All Headings", "foldAll", "", "", ""},
    {"Unfold All Headings", "unfoldAll", "", "", ""},
    {"Long Date with Time", "insertDate", "style=\"longTime\"", "7", "command,shift"},
    {"Long Date", "insertDate", "style=\"long\"", "8", "command,shift"},
    {"Short Date", "insertDate", "style=\"short\"", "9", "command,shift"},
    {"Time", "insertDate", "style=\"hours\"", "0", "command,control,shift"},
};

void expectRows(const std::vector<FormatMenuItem>& items, const std::vector<Row>& rows) {
  // Must be an assertion: the loop indexes both lists by the same i, and a shorter items list
  // would be read past its end. It leaves only this helper, so the calling test carries on.
  ASSERT_EQ(items.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FormatMenuItem& item = items[i];
    // Puts the expected title into failure messages, which would otherwise not say which row
    // differs.
    SCOPED_TRACE(rows[i].title);
    EXPECT_EQ(item.title, rows[i].title);
    EXPECT_EQ(wireName(item.command), rows[i].command);
    EXPECT_EQ(argsText(item.args), rows[i].args);
    EXPECT_EQ(item.shortcut ? keyText(item.shortcut->key) : "", rows[i].key);
    EXPECT_EQ(item.shortcut ? modifierText(item.shortcut->modifiers) : "", rows[i].modifiers);
    // "Toggle Fold" is the one item with a key code, and the others must have none. Its key press
    // is matched by physical position in the key test below.
    EXPECT_EQ(item.keyCode,
              item.title == "Toggle Fold" ? std::optional<std::uint16_t>(39) : std::nullopt);
  }
}

TEST(FormatMenuTest, TheTreeHoldsTheMenusItemsInOrder) {
  // The flat list holds 57 rows: 30 items standing directly in the menu, plus 5 colours, 6
  // headings, 12 table items and 4 dates from the submenus.
  expectRows(FormatMenu::allItems(), kItems);
  expectRows(FormatMenu::findItems(),
             {{"Find…", "find", "", "f", "command"},
              {"Find and Replace…", "findAndReplace", "", "f", "command,option"},
              {"Find Next", "findNext", "", "g", "command"},
              {"Find Previous", "findPrevious", "", "g", "command,shift"}});
  // The entries themselves: items, submenus (title and size), dividers and the link copy.
  std::vector<std::string> shape;
  // An entry holds one alternative at a time, so at most one of these tests succeeds and each
  // entry adds one string. An alternative not handled here would add nothing.
  for (const auto& entry : FormatMenu::entries()) {
    if (const auto* item = std::get_if<FormatMenuItem>(&entry)) shape.push_back(item->title);
    if (const auto* sub = std::get_if<FormatMenu::Submenu>(&entry)) {
      shape.push_back(sub->title + " (" + std::to_string(sub->items.size()) + ")");
    }
    if (std::holds_alternative<FormatMenu::Divider>(entry)) shape.push_back("-");
    // The link copy is an entry of its own kind and not a FormatMenuItem, so it appears in this
    // shape but not in allItems().
    if (std::holds_alternative<FormatMenu::CopyLinkToHere>(entry))
      shape.push_back("Copy Link to Here");
  }
  const std::vector<std::string> expected{"Bold",
                                          "Italic",
                                          "Underline",
                                          "Strikethrough",
                                          "Highlight",
                                          "Highlight Color (5)",
                                          "Inline Code",
                                          "Link",
                                          "Open Link",
                                          "Open Link in New Window",
                                          "Wiki Link",
                                          "Footnote",
                                          "-",
                                          "Heading (6)",
                                          "-",
                                          "List",
                                          "Ordered List",
                                          "Todo",
                                          "Toggle Todo",
                                          "Move Checked Todos to Bottom",
                                          "Quote",
                                          "Callout",
                                          "Code Block",
                                          "Math",
                                          "Math Block",
                                          "Line Separator",
                                          "File…",
                                          "-",
                                          "Indent",
                                          "Outdent",
                                          "Move Line Up",
                                          "Move Line Down",
                                          "-",
                                          "Table (12)",
                                          "Toggle Fold",
                                          "Fold All Headings",
                                          "Unfold All Headings",
                                          "Copy Link to Here",
                                          "-",
                                          "Insert Date (4)"};
  EXPECT_EQ(shape, expected);
  // Sixteen rows, 0 to 15, come before "Heading 1", so level n sits at index 15 + n and level 4 at
  // 19.
  EXPECT_EQ(FormatMenu::headingItem(4), FormatMenu::allItems()[19]);
}

// ---- this desktop's shortcuts

std::string describe(const LinuxShortcut& s) {
  // PortableText keeps the names independent of the locale, so literals such as "Ctrl+Shift+Del"
  // compare equal everywhere.
  return QKeySequence(QKeyCombination(s.modifiers, static_cast<Qt::Key>(s.key)))
      .toString(QKeySequence::PortableText)
      .toStdString();
}

TEST(FormatMenuTest, TheDesktopsShortcutsAreUniqueAndLeaveTheDesktopsOwnAlone) {
  // Maps the shortcut's text to the title of the first item that has it.
  std::map<std::string, std::string> seen;
  const auto mods = [](const LinuxShortcut& s) { return s.modifiers; };
  std::vector<FormatMenuItem> all = FormatMenu::allItems();
  // The find items join in because they share the keyboard with the menu. begin() and end() come
  // from two calls, so findItems() must return a reference to one list; two copies would give
  // iterators that do not belong together.
  all.insert(all.end(), FormatMenu::findItems().begin(), FormatMenu::findItems().end());
  for (const FormatMenuItem& item : all) {
    const auto shortcut = linuxShortcut(item);
    if (!shortcut) continue;
    const std::string text = describe(*shortcut);
    // emplace() keeps the first holder when the key is taken, so the message can name both items
    // that share the shortcut.
    EXPECT_TRUE(seen.emplace(text, item.title).second)
        << item.title << " and " << seen[text] << " share " << text;
    const Qt::KeyboardModifiers m = mods(*shortcut);
    // Compared for equality and not as a bit test: Ctrl+Alt+T is reserved for the desktop, while
    // Ctrl+Alt+Shift+T is free for "Create Table".
    const bool ctrlAlt = m == (Qt::ControlModifier | Qt::AltModifier);
    const int k = shortcut->key;
    EXPECT_FALSE(ctrlAlt && (k == Qt::Key_T || k == Qt::Key_Delete || k == Qt::Key_Left ||
                             k == Qt::Key_Right || k == Qt::Key_Up || k == Qt::Key_Down))
        << item.title << " takes the desktop's " << text;
    EXPECT_FALSE(m & Qt::MetaModifier) << item.title << " needs Super, the desktop's: " << text;
  }
  // The ones that differ from the plain mapping, as the README lists them.
  std::map<std::string, std::string> changed;
  // A listed title that matches no item adds nothing to changed, so the comparison below catches
  // it. A matching item must have a shortcut, because the result is dereferenced unchecked.
  for (const std::string& title : shiftAddedTitles()) {
    for (const FormatMenuItem& item : all) {
      if (item.title == title) changed[title] = describe(*linuxShortcut(item));
    }
  }
  // In kItems these five have command and option with T or an arrow, which maps plainly to the
  // Ctrl+Alt combinations ruled out above, so Shift is added. "Inline Code" and "Line Separator"
  // have the same modifiers but other keys, and are not in this list.
  const std::map<std::string, std::string> expected{{"Create Table", "Ctrl+Alt+Shift+T"},
                                                    {"Indent", "Ctrl+Alt+Shift+Right"},
                                                    {"Outdent", "Ctrl+Alt+Shift+Left"},
                                                    {"Move Line Up", "Ctrl+Alt+Shift+Up"},
                                                    {"Move Line Down", "Ctrl+Alt+Shift+Down"}};
  EXPECT_EQ(changed, expected);
  std::map<std::string, std::string> replaced;
  for (const auto& [title, shortcut] : replacedShortcuts()) replaced[title] = describe(shortcut);
  // The same six items are the rows of kItems whose modifiers include control. "Code Block" takes
  // Shift as well, because Ctrl+Alt+C already belongs to "Inline Code".
  const std::map<std::string, std::string> replacements{
      {"Code Block", "Ctrl+Alt+Shift+C"},      {"Add Row", "Ctrl+Alt+Ins"},
      {"Add Column", "Ctrl+Alt+Shift+Ins"},    {"Delete Row", "Ctrl+Shift+Del"},
      {"Delete Column", "Ctrl+Alt+Shift+Del"}, {"Time", "Ctrl+Alt+0"}};
  EXPECT_EQ(replaced, replacements);
  // Samples of each kind: a plain mapping, a replaced shortcut and one from the find list. A
  // missing key makes operator[] insert an empty title, which then fails the comparison.
  EXPECT_EQ(seen["Ctrl+B"], "Bold");
  EXPECT_EQ(seen["Ctrl+Shift+Del"], "Delete Row");
  EXPECT_EQ(seen["Ctrl+Alt+F"], "Find and Replace…");
}

TEST(FormatMenuTest, KeyPressesMatchTheItemWhoseShortcutTheyPress) {
  const auto Ctrl = Qt::ControlModifier;
  const auto Shift = Qt::ShiftModifier;
  const auto Alt = Qt::AltModifier;
  const auto Meta = Qt::MetaModifier;
  struct Case {
    const char* what;
    // A release must find nothing, even with the keys of a valid shortcut.
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    // Decides "Toggle Fold", which follows the physical key. The German ä at apostropheScanCode
    // matches, while a real apostrophe typed at code 13 does not.
    quint32 scanCode;
    const char* expected;  // empty: no item
  };
  // The key code alone is not enough for digits: Ctrl+Shift+7 arrives as Key_Ampersand with the
  // text "&" and must still find the item bound to 7. The keypad modifier must be ignored, so that
  // Ctrl with keypad 1 gives "Heading 1", but an extra Meta must prevent a match. The text may
  // also be a control character, or empty, without changing the result.
  const std::vector<Case> cases{
      {"Ctrl+T", QEvent::KeyPress, Qt::Key_T, Ctrl, "\x14", 28, "Todo"},
      {"Ctrl+Shift+T", QEvent::KeyPress, Qt::Key_T, Ctrl | Shift, "\x14", 28, "Quote"},
      {"Ctrl+Alt+Shift+T", QEvent::KeyPress, Qt::Key_T, Ctrl | Alt | Shift, "", 28, "Create Table"},
      {"Ctrl+Alt+T stays the desktop's", QEvent::KeyPress, Qt::Key_T, Ctrl | Alt, "", 28, ""},
      {"Ctrl+B with Caps Lock", QEvent::KeyPress, Qt::Key_B, Ctrl, "B", 56, "Bold"},
      {"Meta+Ctrl+B", QEvent::KeyPress, Qt::Key_B, Ctrl | Meta, "", 56, ""},
      {"B alone", QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b", 56, ""},
      {"Ctrl+B released", QEvent::KeyRelease, Qt::Key_B, Ctrl, "", 56, ""},
      {"Ctrl+Shift+7 gives the ampersand", QEvent::KeyPress, Qt::Key_Ampersand, Ctrl | Shift, "&",
       16, "Long Date with Time"},
      {"Ctrl+Alt+0", QEvent::KeyPress, Qt::Key_0, Ctrl | Alt, "0", 19, "Time"},
      {"Ctrl+Alt+Shift+C", QEvent::KeyPress, Qt::Key_C, Ctrl | Alt | Shift, "", 54, "Code Block"},
      {"Meta+Ctrl+C is the desktop's", QEvent::KeyPress, Qt::Key_C, Ctrl | Meta, "", 54, ""},
      {"Ctrl+keypad 1", QEvent::KeyPress, Qt::Key_1, Ctrl | Qt::KeypadModifier, "1", 87,
       "Heading 1"},
      {"Ctrl on the apostrophe key of a German layout", QEvent::KeyPress, Qt::Key_Adiaeresis, Ctrl,
       "ä", apostropheScanCode, "Toggle Fold"},
      {"Ctrl+' elsewhere on the keyboard", QEvent::KeyPress, Qt::Key_Apostrophe, Ctrl, "'", 13, ""},
      {"Ctrl+Alt+Shift+Right", QEvent::KeyPress, Qt::Key_Right, Ctrl | Alt | Shift, "", 114,
       "Indent"},
      {"Ctrl+Shift+Delete", QEvent::KeyPress, Qt::Key_Delete, Ctrl | Shift, "", 119, "Delete Row"},
      {"Ctrl+Alt+Insert", QEvent::KeyPress, Qt::Key_Insert, Ctrl | Alt, "", 118, "Add Row"},
      {"Ctrl+Shift+G", QEvent::KeyPress, Qt::Key_G, Ctrl | Shift, "", 42, "Find Previous"},
      {"Ctrl+.", QEvent::KeyPress, Qt::Key_Period, Ctrl, ".", 60, "Toggle Todo"},
  };
  for (const Case& c : cases) {
    // Caps Lock travels in the native modifiers only (X11's lock mask).
    const QKeyEvent event(c.type, c.key, c.modifiers, c.scanCode, 0, 0x2, c.text);
    const auto item = FormatMenu::itemMatching(event);
    // No match is turned into an empty title, the same form as expected uses for "no item".
    EXPECT_EQ(item ? item->title : "", c.expected) << c.what;
  }
}

// ---- enabling and checking

EditorMenuState editable(FormatState format = {}) {
  // The first flag makes the note editable, and all features are on. Tests change just the part
  // they are about, either by passing a format or by replacing features afterwards.
  return {true, std::move(format), true, true, EditorFeatures::all()};
}

std::set<std::string> enabledTitles(const EditorMenuState& state) {
  std::set<std::string> titles;
  // Walks both lists through pointers, without copying them, so both functions must return
  // references and not temporaries.
  for (const auto* list : {&FormatMenu::allItems(), &FormatMenu::findItems()}) {
    for (const FormatMenuItem& item : *list) {
      if (item.isEnabled(state)) titles.insert(item.title);
    }
  }
  return titles;
}

// The complement of left over both lists, which lets a test name only what is disabled. An empty
// left gives all 61 titles, 57 from the menu and 4 from find. A misspelt title removes nothing, so
// the item it was meant for stays expected and the comparison fails.
std::set<std::string> allTitlesBut(const std::set<std::string>& left) {
  std::set<std::string> titles;
  for (const auto* list : {&FormatMenu::allItems(), &FormatMenu::findItems()}) {
    for (const FormatMenuItem& item : *list) {
      if (!left.count(item.title)) titles.insert(item.title);
    }
  }
  return titles;
}

// The whole "Table (12)" submenu, including the three copy items, which go away too when the
// feature is withheld.
const std::set<std::string> kTableTitles{
    "Create Table",      "Add Row",           "Delete Row",         "Add Column",
    "Delete Column",     "Move Row Up",       "Move Row Down",      "Move Column Left",
    "Move Column Right", "Copy Table as CSV", "Copy Table as HTML", "Copy Table as Markdown"};

TEST(FormatMenuTest, EachStateEnablesExactlyItsItems) {
  // The titles that are disabled inside inline code, not the enabled ones. "Inline Code" is
  // missing from the list because it stays enabled there, as do the three table copy items.
  const std::set<std::string> inCode{"Bold",
                                     "Italic",
                                     "Underline",
                                     "Strikethrough",
                                     "Highlight",
                                     "Green",
                                     "Red",
                                     "Blue",
                                     "Yellow",
                                     "Purple",
                                     "Link",
                                     "Wiki Link",
                                     "Footnote",
                                     "Line Separator",
                                     "File…",
                                     "Math",
                                     "Math Block",
                                     "Create Table",
                                     "Add Row",
                                     "Add Column",
                                     "Delete Row",
                                     "Delete Column",
                                     "Move Row Up",
                                     "Move Row Down",
                                     "Move Column Left",
                                     "Move Column Right"};
  // Disabled in a code block but still enabled within inline code.
  const std::set<std::string> blocks{"Heading 1", "Heading 2",   "Heading 3", "Heading 4",
                                     "Heading 5", "Heading 6",   "List",      "Ordered List",
                                     "Todo",      "Toggle Todo", "Quote",     "Callout"};
  // A code block disables everything inline code does, plus the block items and "Inline Code": 26
  // + 12 + 1 = 39 titles, leaving 22 of the 61 enabled. "Code Block" itself is among those that
  // stay.
  std::set<std::string> codeAndBlocks = inCode;
  codeAndBlocks.insert(blocks.begin(), blocks.end());
  codeAndBlocks.insert("Inline Code");

  EditorMenuState readOnly{false, FormatState::empty(), true, true, EditorFeatures::all()};
  EditorMenuState noTables = editable();
  // Listing folding alone is what withholds tables. The next state is the mirror image.
  noTables.features = {EditorFeatures::folding};
  EditorMenuState noFolding = editable();
  noFolding.features = {EditorFeatures::tables};
  struct Case {
    const char* what;
    EditorMenuState state;
    std::set<std::string> expected;
  };
  // With no editor even the find items are off, whereas a read-only note keeps finding, folding,
  // opening links and copying tables.
  const std::vector<Case> cases{
      {"read-only note",
       readOnly,
       {"Open Link", "Open Link in New Window", "Toggle Fold", "Fold All Headings",
        "Unfold All Headings", "Copy Table as CSV", "Copy Table as HTML", "Copy Table as Markdown",
        "Find…", "Find and Replace…", "Find Next", "Find Previous"}},
      {"no editor", EditorMenuState::disabled(), {}},
      {"code block", editable({{C::codeBlock}, std::nullopt, false, true, false}),
       allTitlesBut(codeAndBlocks)},
      {"inline code", editable({{C::inlineCode}, std::nullopt, false, true, false}),
       allTitlesBut(inCode)},
      {"editable text", editable(), allTitlesBut({})},
      {"tables withheld", noTables, allTitlesBut(kTableTitles)},
      {"folding withheld", noFolding,
       allTitlesBut({"Toggle Fold", "Fold All Headings", "Unfold All Headings"})},
  };
  // Comparing whole sets catches an item that is wrongly enabled as well as one that is wrongly
  // disabled.
  for (const Case& c : cases) EXPECT_EQ(enabledTitles(c.state), c.expected) << c.what;
}

TEST(FormatMenuTest, ItemsAreCheckedFromTheFormattingAtTheCaret) {
  // The caret is in bold text within a code block, and the heading level is 2.
  FormatState format{{C::codeBlock, C::bold}, 2, false, true, false};
  std::map<std::string, bool> checked;
  std::set<std::string> checkable;
  for (const FormatMenuItem& item : FormatMenu::allItems()) {
    // isChecked() has three answers: no value for an item that never shows a check mark, otherwise
    // false or true. The condition tests only for presence, and *on then reads the mark itself.
    if (auto on = item.isChecked(format)) {
      checkable.insert(item.title);
      if (*on) checked[item.title] = true;
    }
  }
  EXPECT_EQ(checkable,
            (std::set<std::string>{"Bold", "Italic", "Underline", "Strikethrough", "Highlight",
                                   "Inline Code", "Link", "List", "Ordered List", "Todo", "Quote",
                                   "Code Block", "Heading 1", "Heading 2", "Heading 3", "Heading 4",
                                   "Heading 5", "Heading 6"}));
  // Only "Heading 2" is marked among the six headings, so the item's level is compared with the
  // one at the caret.
  EXPECT_EQ(checked, (std::map<std::string, bool>{
                         {"Bold", true}, {"Code Block", true}, {"Heading 2", true}}));
  FormatState plain;
  for (int level = 1; level <= 6; ++level) {
    // An empty optional does not equal false, so this also proves that headings stay checkable
    // when the caret is in no heading.
    EXPECT_EQ(FormatMenu::headingItem(level).isChecked(plain), false);
  }
  FormatState highlighted{{C::highlight}, std::nullopt, false, false, false};
  // Both items send the highlight command, but only the one without a colour shows a mark. "Green"
  // gives no value at all, not false.
  EXPECT_EQ(FormatMenu::allItems()[4].isChecked(highlighted), true);          // "Highlight"
  EXPECT_EQ(FormatMenu::allItems()[5].isChecked(highlighted), std::nullopt);  // "Green"
}

}  // namespace
}  // namespace kivo
