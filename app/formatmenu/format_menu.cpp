/*
 * Holds the Format and find menus as data, decides when an item is enabled or checked, and turns
 * key presses into items. buildEntries() writes the tree once in terms of command, option, control
 * and shift; function-local statics keep it, so references to the lists stay valid.
 * linuxShortcut() translates an item's keys for this desktop, and itemMatching() compares a press
 * with that translation. Two translation tables find items by title, so renaming an item there or
 * in the tree means changing both.
 */
#include "formatmenu/format_menu.h"

#include <QKeyEvent>
#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

namespace kivo {
namespace {

using C = EditorCommandName;

KeyboardShortcut keys(char c, unsigned modifiers) { return {{c, NamedKey::none}, modifiers}; }
KeyboardShortcut keys(NamedKey k, unsigned modifiers) { return {{0, k}, modifiers}; }

// Takes the shortcut before the arguments, while FormatMenuItem stores them the other way round;
// the positional initialiser depends on the struct's order.
FormatMenuItem item(std::string title, C command, std::optional<KeyboardShortcut> shortcut = {},
                    std::optional<CommandArguments> args = {}) {
  return {std::move(title), command, std::move(args), shortcut, std::nullopt};
}

CommandArguments text(const char* key, const char* value) {
  return {{key, CommandArgument::ofString(value)}};
}

constexpr unsigned cmd = ShortcutModifier::command;
constexpr unsigned sft = ShortcutModifier::shift;
constexpr unsigned opt = ShortcutModifier::option;
constexpr unsigned ctl = ShortcutModifier::control;

// The colours run the same command as the plain Highlight item and differ from it by carrying
// arguments. isChecked() relies on that and gives them no check state, even while highlight is
// active.
std::vector<FormatMenuItem> highlightColors() {
  std::vector<FormatMenuItem> items;
  for (auto [title, color] :
       std::array<std::pair<const char*, const char*>, 5>{{{"Green", "green"},
                                                           {"Red", "red"},
                                                           {"Blue", "blue"},
                                                           {"Yellow", "yellow"},
                                                           {"Purple", "purple"}}}) {
    items.push_back(item(title, C::highlight, std::nullopt, text("color", color)));
  }
  return items;
}

// The move and copy items share one command per group and differ only in the argument. They have
// no shortcut, so itemMatching() never returns them.
std::vector<FormatMenuItem> tableItems() {
  return {
      item("Create Table", C::createTable, keys('t', cmd | opt)),
      item("Add Row", C::tableAddRow, keys(NamedKey::downArrow, cmd | ctl)),
      item("Add Column", C::tableAddColumn, keys(NamedKey::rightArrow, cmd | ctl)),
      item("Delete Row", C::tableDeleteRow, keys(NamedKey::deleteKey, cmd | ctl)),
      item("Delete Column", C::tableDeleteColumn, keys(NamedKey::deleteKey, cmd | ctl | sft)),
      item("Move Row Up", C::tableMoveRow, std::nullopt, text("direction", "up")),
      item("Move Row Down", C::tableMoveRow, std::nullopt, text("direction", "down")),
      item("Move Column Left", C::tableMoveColumn, std::nullopt, text("direction", "left")),
      item("Move Column Right", C::tableMoveColumn, std::nullopt, text("direction", "right")),
      item("Copy Table as CSV", C::copyTable, std::nullopt, text("format", "csv")),
      item("Copy Table as HTML", C::copyTable, std::nullopt, text("format", "html")),
      item("Copy Table as Markdown", C::copyTable, std::nullopt, text("format", "markdown")),
  };
}

std::vector<FormatMenuItem> dateItems() {
  return {
      item("Long Date with Time", C::insertDate, keys('7', cmd | sft), text("style", "longTime")),
      item("Long Date", C::insertDate, keys('8', cmd | sft), text("style", "long")),
      item("Short Date", C::insertDate, keys('9', cmd | sft), text("style", "short")),
      item("Time", C::insertDate, keys('0', cmd | sft | ctl), text("style", "hours")),
  };
}

// This order is the menu order and also the search order of itemMatching(), where the first match
// wins. If two items translate to the same shortcut, the later one cannot be reached by keyboard.
std::vector<FormatMenu::Entry> buildEntries() {
  using namespace FormatMenu;
  std::vector<FormatMenuItem> headings;
  for (int level = 1; level <= 6; ++level) headings.push_back(headingItem(level));
  FormatMenuItem toggleFold = item("Toggle Fold", C::toggleFold, keys('\'', cmd));
  // With a keyCode, itemMatching() compares the scan code and ignores the character, so the
  // shortcut stays on one physical key whatever the layout prints there.
  toggleFold.keyCode = 39;
  return {
      item("Bold", C::bold, keys('b', cmd)),
      item("Italic", C::italic, keys('i', cmd)),
      item("Underline", C::underline, keys('u', cmd)),
      item("Strikethrough", C::strike, keys('u', cmd | sft)),
      item("Highlight", C::highlight, keys('m', cmd | sft)),
      Submenu{"Highlight Color", highlightColors()},
      item("Inline Code", C::inlineCode, keys('c', cmd | opt)),
      item("Link", C::link, keys('k', cmd)),
      item("Open Link", C::openLink, keys('k', cmd | sft)),
      item("Open Link in New Window", C::openLink, keys('k', cmd | sft | opt),
           text("window", "new")),
      item("Wiki Link", C::wikiLink, keys('d', cmd)),
      item("Footnote", C::footnote, keys('e', cmd | sft)),
      Divider{},
      Submenu{"Heading", std::move(headings)},
      Divider{},
      item("List", C::bulletList, keys('l', cmd)),
      item("Ordered List", C::orderedList, keys('l', cmd | sft)),
      item("Todo", C::todo, keys('t', cmd)),
      item("Toggle Todo", C::toggleTodo, keys('.', cmd)),
      item("Move Checked Todos to Bottom", C::moveCheckedToBottom),
      item("Quote", C::quote, keys('t', cmd | sft)),
      item("Callout", C::callout),
      item("Code Block", C::codeBlock, keys('c', cmd | ctl)),
      item("Math", C::insertMath, std::nullopt, {{{"display", CommandArgument::ofBool(false)}}}),
      item("Math Block", C::insertMath, std::nullopt,
           {{{"display", CommandArgument::ofBool(true)}}}),
      item("Line Separator", C::horizontalRule, keys('s', cmd | opt)),
      item("File…", C::insertFile, keys('v', cmd | sft)),
      Divider{},
      item("Indent", C::indent, keys(NamedKey::rightArrow, cmd | opt)),
      item("Outdent", C::outdent, keys(NamedKey::leftArrow, cmd | opt)),
      item("Move Line Up", C::moveLineUp, keys(NamedKey::upArrow, cmd | opt)),
      item("Move Line Down", C::moveLineDown, keys(NamedKey::downArrow, cmd | opt)),
      Divider{},
      Submenu{"Table", tableItems()},
      toggleFold,
      item("Fold All Headings", C::foldAll),
      item("Unfold All Headings", C::unfoldAll),
      CopyLinkToHere{},
      Divider{},
      Submenu{"Insert Date", dateItems()},
  };
}

bool needsTables(C c) {
  switch (c) {
    case C::createTable:
    case C::tableAddRow:
    case C::tableAddColumn:
    case C::tableDeleteRow:
    case C::tableDeleteColumn:
    case C::tableMoveRow:
    case C::tableMoveColumn:
    case C::copyTable:
      return true;
    default:
      return false;
  }
}

bool needsFolding(C c) { return c == C::toggleFold || c == C::foldAll || c == C::unfoldAll; }

// Refused wherever format.inCode is set. copyTable is absent because the switch in isEnabled()
// settles it before this set is read.
const std::set<C>& outsideCodeOnly() {
  static const std::set<C> commands{
      C::bold,           C::italic,         C::underline,      C::strike,
      C::highlight,      C::link,           C::wikiLink,       C::footnote,
      C::horizontalRule, C::insertFile,     C::insertMath,     C::createTable,
      C::tableAddRow,    C::tableAddColumn, C::tableDeleteRow, C::tableDeleteColumn,
      C::tableMoveRow,   C::tableMoveColumn};
  return commands;
}

// Looser than outsideCodeOnly(): only an active codeBlock refuses these, inCode alone does not.
const std::set<C>& outsideCodeBlockOnly() {
  static const std::set<C> commands{C::heading,    C::bulletList, C::orderedList, C::todo,
                                    C::toggleTodo, C::quote,      C::callout};
  return commands;
}

// Membership separates "off" from "no state": Bold outside bold text gives false, Indent gives an
// empty optional. Heading and highlight are missing because isChecked() handles them first.
const std::set<C>& checkable() {
  static const std::set<C> commands{C::bold,       C::italic, C::underline,  C::strike,
                                    C::inlineCode, C::link,   C::bulletList, C::orderedList,
                                    C::todo,       C::quote,  C::codeBlock};
  return commands;
}

// ---- this desktop's keys

Qt::KeyboardModifiers linuxModifiers(unsigned modifiers) {
  // The one mapping of the tree's modifiers to this desktop's keys.
  static constexpr std::array<std::pair<unsigned, Qt::KeyboardModifier>, 4> map{{
      {ShortcutModifier::command, Qt::ControlModifier},
      {ShortcutModifier::option, Qt::AltModifier},
      {ShortcutModifier::control, Qt::MetaModifier},
      {ShortcutModifier::shift, Qt::ShiftModifier},
  }};
  // Gains one Qt flag per bit: command | shift, 1 + 2 = 3, becomes ControlModifier |
  // ShiftModifier.
  Qt::KeyboardModifiers result;
  for (auto [from, to] : map) {
    if (modifiers & from) result |= to;
  }
  return result;
}

// A named key wins over the character. 'b' becomes 'B', 66, which is Qt::Key_B; digits and
// punctuation pass through unchanged.
int qtKey(const ShortcutKey& key) {
  switch (key.named) {
    case NamedKey::upArrow:
      return Qt::Key_Up;
    case NamedKey::downArrow:
      return Qt::Key_Down;
    case NamedKey::leftArrow:
      return Qt::Key_Left;
    case NamedKey::rightArrow:
      return Qt::Key_Right;
    case NamedKey::deleteKey:
      return Qt::Key_Backspace;  // the key the other platform calls delete
    case NamedKey::none:
      break;
  }
  // Qt's keys for printable ASCII are the upper-case character codes.
  return std::toupper(static_cast<unsigned char>(key.character));
}

// Hardware key codes of the other platform, as the scan codes this desktop reports.
std::optional<std::uint32_t> scanCodeFor(std::uint16_t keyCode) {
  // Any other keyCode gives no scan code, and itemMatching() then never matches the item, so a new
  // physical key needs a line here.
  if (keyCode == 39) return apostropheScanCode;
  return std::nullopt;
}

// Further flags, such as the one Qt sets for keypad keys, are masked away, since modifiers are
// compared for equality.
constexpr Qt::KeyboardModifiers kCompared =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Qt reports the shifted symbol of a key pressed with Shift ("&" for Shift+7 on a US
// keyboard) and no layout-neutral unshifted character: the US layout's pairs stand in for it.
char unshifted(char c) {
  // The two strings pair up by position and must keep equal length: '&' is at index 6, and so is
  // '7'.
  static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
  static constexpr std::string_view base = "1234567890-=[]\\;',./`";
  const auto at = shifted.find(c);
  return at == std::string_view::npos ? c : base[at];
}

}  // namespace

// ---- items

bool FormatMenuItem::isEnabled(const EditorMenuState& state) const {
  // Features come first, so Copy Table and the folding commands, which canOpenLink alone can
  // enable below, are still refused when their feature is missing.
  if (needsTables(command) && !state.features.contains(EditorFeatures::tables)) return false;
  if (needsFolding(command) && !state.features.contains(EditorFeatures::folding)) return false;
  switch (command) {
    case C::find:
    case C::findNext:
    case C::findPrevious:
    case C::findAndReplace:
      // The find commands follow canFind alone, even when enabled is false.
      return state.canFind;
    case C::toggleFold:
    case C::openLink:
    case C::copyTable:
    case C::foldAll:
    case C::unfoldAll:
      return state.enabled || state.canOpenLink;
    default:
      break;
  }
  if (!state.enabled) return false;
  const FormatState& f = state.format;
  if (outsideCodeOnly().count(command)) return !f.inCode;
  // Stays available where inline code is already active, but not in other code.
  if (command == C::inlineCode) return !f.inCode || f.active.count(C::inlineCode) > 0;
  if (outsideCodeBlockOnly().count(command)) return f.active.count(C::codeBlock) == 0;
  return true;
}

std::optional<bool> FormatMenuItem::isChecked(const FormatState& format) const {
  // Compares the item's own level with the current one: at headingLevel 2 only "Heading 2" gives
  // true, and with no heading level all six give false. A missing or non-integer level argument
  // gives no state.
  if (command == C::heading) {
    if (!args) return std::nullopt;
    const auto level = args->find("level");
    if (level == args->end()) return std::nullopt;
    const auto* n = std::get_if<std::int64_t>(&level->second.value);
    if (!n) return std::nullopt;
    return format.headingLevel && *format.headingLevel == *n;
  }
  if (command == C::highlight) {
    if (args) return std::nullopt;
    return format.active.count(C::highlight) > 0;
  }
  if (checkable().count(command)) return format.active.count(command) > 0;
  return std::nullopt;
}

const EditorMenuState& EditorMenuState::disabled() {
  // All features are on, yet nothing is enabled: every path to true in isEnabled() needs enabled,
  // canFind or canOpenLink, and all three are false here.
  static const EditorMenuState state{false, FormatState::empty(), false, false,
                                     EditorFeatures::all()};
  return state;
}

// ---- the tree

namespace FormatMenu {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> tree = buildEntries();
  return tree;
}

const std::vector<FormatMenuItem>& findItems() {
  // These are not part of entries(), so allItems() lacks them and itemMatching() has to search
  // this list as well.
  static const std::vector<FormatMenuItem> items{
      item("Find…", C::find, keys('f', cmd)),
      item("Find and Replace…", C::findAndReplace, keys('f', cmd | opt)),
      item("Find Next", C::findNext, keys('g', cmd)),
      item("Find Previous", C::findPrevious, keys('g', cmd | sft)),
  };
  return items;
}

const std::vector<FormatMenuItem>& allItems() {
  static const std::vector<FormatMenuItem> items = [] {
    std::vector<FormatMenuItem> flat;
    // Dividers and CopyLinkToHere fit neither branch and are dropped, so no key press can yield
    // "Copy Link to Here".
    for (const Entry& entry : entries()) {
      if (const auto* one = std::get_if<FormatMenuItem>(&entry)) flat.push_back(*one);
      if (const auto* sub = std::get_if<Submenu>(&entry)) {
        flat.insert(flat.end(), sub->items.begin(), sub->items.end());
      }
    }
    return flat;
  }();
  return items;
}

// '0' + level is a digit only up to 9; buildEntries() uses 1 to 6. Level 3 gives the title
// "Heading 3", the key '3' and the argument level = 3.
FormatMenuItem headingItem(int level) {
  return item("Heading " + std::to_string(level), C::heading,
              keys(static_cast<char>('0' + level), cmd),
              CommandArguments{{"level", CommandArgument::ofInt(level)}});
}

// Returns a copy of the first item whose desktop shortcut equals the press. It does not ask
// isEnabled(), so the result may be an item that is disabled at the moment.
std::optional<FormatMenuItem> itemMatching(const KeyPress& press) {
  const Qt::KeyboardModifiers pressed = press.modifiers & kCompared;
  // Every shortcut in the lists includes command, and every replacement includes Ctrl, so a press
  // without Ctrl cannot match and plain typing leaves early.
  if (!(pressed & Qt::ControlModifier)) return std::nullopt;
  // Candidate characters, lower-cased: the key without Shift, then the text the key gave.
  std::vector<char> candidates;
  if (press.key > 0 && press.key < 0x7f) {
    const char c = static_cast<char>(std::tolower(press.key));
    // For Ctrl+Shift+7 on a US keyboard the key is '&', which gives the candidates '7' and '&'.
    // For Ctrl+Shift+K both are 'k'.
    candidates.push_back(pressed & Qt::ShiftModifier ? unshifted(c) : c);
    candidates.push_back(c);
  }
  // Ctrl with a letter usually arrives as a control character, such as 0x02 for Ctrl+B, which must
  // not become a candidate.
  if (press.text.size() == 1 && static_cast<unsigned char>(press.text[0]) >= 0x20) {
    candidates.push_back(static_cast<char>(std::tolower(press.text[0])));
  }
  auto matches = [&](const FormatMenuItem& candidate) {
    const auto shortcut = linuxShortcut(candidate);
    // Equality, not containment: Ctrl+Shift+K has to find "Open Link" and not "Link", which is
    // Ctrl+K.
    if (!shortcut || shortcut->modifiers != pressed) return false;
    if (candidate.keyCode) {
      const auto scan = scanCodeFor(*candidate.keyCode);
      return scan && *scan == press.nativeScanCode;
    }
    // Named keys use the translated key, so replacements apply: "Add Row" matches Insert, not the
    // Down arrow.
    if (candidate.shortcut->key.named != NamedKey::none) return shortcut->key == press.key;
    // Character items compare the tree's character and take only the modifiers from the
    // translation. A replacement for such an item must therefore keep its character, as "Code
    // Block" keeps C and "Time" keeps 0.
    const char wanted = static_cast<char>(std::tolower(candidate.shortcut->key.character));
    return std::find(candidates.begin(), candidates.end(), wanted) != candidates.end();
  };
  for (const auto* list : {&allItems(), &findItems()}) {
    for (const FormatMenuItem& candidate : *list) {
      if (candidate.shortcut && matches(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<FormatMenuItem> itemMatching(const QKeyEvent& event) {
  // Qt sends ShortcutOverride ahead of the key press so that the focused widget can claim the key;
  // both find the same item. Key releases match nothing.
  if (event.type() != QEvent::KeyPress && event.type() != QEvent::ShortcutOverride) {
    return std::nullopt;
  }
  return itemMatching(
      KeyPress{event.key(), event.modifiers(), event.text().toStdString(), event.nativeScanCode()});
}

}  // namespace FormatMenu

// ---- this desktop's shortcuts

const std::vector<std::string>& shiftAddedTitles() {
  // Ctrl+Alt+T opens a terminal, Ctrl+Alt+arrows switch workspaces.
  static const std::vector<std::string> titles{"Create Table", "Indent", "Outdent", "Move Line Up",
                                               "Move Line Down"};
  return titles;
}

// Covers the six items whose tree shortcut uses control. Another such item without an entry here
// would get Super from linuxModifiers().
const std::vector<std::pair<std::string, LinuxShortcut>>& replacedShortcuts() {
  // Super belongs to the desktop: Ctrl+Alt and Shift stand in for Command with Control, on
  // keys that no other item, the editor or the desktop uses.
  constexpr auto ctrl = Qt::ControlModifier;
  constexpr auto alt = Qt::AltModifier;
  constexpr auto shift = Qt::ShiftModifier;
  static const std::vector<std::pair<std::string, LinuxShortcut>> table{
      {"Code Block", {Qt::Key_C, ctrl | alt | shift}},
      {"Add Row", {Qt::Key_Insert, ctrl | alt}},
      {"Add Column", {Qt::Key_Insert, ctrl | alt | shift}},
      {"Delete Row", {Qt::Key_Delete, ctrl | shift}},
      {"Delete Column", {Qt::Key_Delete, ctrl | alt | shift}},
      {"Time", {Qt::Key_0, ctrl | alt}},
  };
  return table;
}

std::optional<LinuxShortcut> linuxShortcut(const FormatMenuItem& item) {
  if (!item.shortcut) return std::nullopt;
  // A replacement is final: it returns before the Shift list is read, so a title in both tables
  // gets no added Shift.
  for (const auto& [title, replaced] : replacedShortcuts())
    if (title == item.title) return replaced;
  LinuxShortcut shortcut{qtKey(item.shortcut->key), linuxModifiers(item.shortcut->modifiers)};
  const auto& added = shiftAddedTitles();
  if (std::find(added.begin(), added.end(), item.title) != added.end()) {
    // "Create Table" is command | option with 't': Ctrl+Alt+T so far, Ctrl+Alt+Shift+T after this.
    shortcut.modifiers |= Qt::ShiftModifier;
  }
  return shortcut;
}

}  // namespace kivo
