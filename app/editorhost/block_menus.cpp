/*
 * Builds the context menus for headings, tables and callouts, and copies links to headings. Each
 * menu request is first checked against the note the editor shows now; a request for another note
 * is logged and dropped. The items are enabled from the feature set and the editor's status at
 * that moment, and they keep a weak reference to the editor, so a later choice sends its command
 * if the editor still lives. A finished menu goes through show, which passes on its ownership.
 * Copying a link from the caret takes its own way to the heading but shares the link rules with
 * the heading menu.
 */
#include "editorhost/block_menus.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <variant>

#include "editorhost/attachment_controller.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/log.h"
#include "foundation/text_offsets.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"
#include "parser/wiki_link_parser.h"

namespace kivo {
namespace {

// Completed by a reason from linkToHeading, as in "This heading can't be linked: the note has no
// title". The reasons therefore start in lower case and have no full stop.
constexpr const char* kCannotLink = "This heading can't be linked: ";
constexpr const char* kInTrash = "the note is in the Trash";

const char* failureReason(HeadingLinkFailure failure) {
  switch (failure) {
    case HeadingLinkFailure::untitled:
      return "the note has no title";
    case HeadingLinkFailure::repeated:
      return "its text appears earlier in the note";
    case HeadingLinkFailure::unspellable:
      return "the note title or heading contains [ ] or |, or the title repeats a space";
  }
  return "";
}

// The title is what the menu shows, the type is what the command carries, and the value is
// compared with the request to set the check mark. All three must name the same callout.
struct CalloutItem {
  const char* title;
  const char* type;
  CalloutType value;
};
constexpr CalloutItem kCallouts[] = {
    {"Note", "note", CalloutType::note},
    {"Tip", "tip", CalloutType::tip},
    {"Important", "important", CalloutType::important},
    {"Warning", "warning", CalloutType::warning},
    {"Caution", "caution", CalloutType::caution},
};

const Log& editorLog() { return Log::of("editor"); }

// Null unless the editor is alive, has a session and that session holds this very note. A request
// can arrive after the person has moved to another note.
std::shared_ptr<QtEditorBridgeController> shownEditor(const BlockMenus& menus,
                                                      const std::string& noteId) {
  auto editor = menus.editor.lock();
  if (!editor || !editor->session() || editor->session()->noteId() != noteId) return nullptr;
  return editor;
}

// The texts of the headings that come before `line`.
std::vector<std::string> earlierHeadings(const std::vector<HeadingRef>& headings, int line) {
  std::vector<std::string> texts;
  for (const HeadingRef& heading : headings) {
    if (heading.line >= line) break;
    texts.push_back(heading.text);
  }
  return texts;
}

// The link text of a heading, or the reason there is none.
struct HeadingLink {
  std::optional<std::string> text;
  // Empty when there is a text.
  std::string reason;
};

HeadingLink linkToHeading(const BlockMenus& menus, const std::string& noteId,
                          const NoteMetadata& metadata, const HeadingRef& heading) {
  // Tested first, so the Trash is the reason given even if the heading has another problem.
  // Without an isTrashed function no note counts as trashed.
  if (menus.isTrashed && menus.isTrashed(noteId)) return {std::nullopt, kInTrash};
  auto made = headingLinkText(metadata.title, heading.text,
                              earlierHeadings(metadata.headings, heading.line));
  if (auto* failure = std::get_if<HeadingLinkFailure>(&made))
    return {std::nullopt, failureReason(*failure)};
  return {std::get<std::string>(std::move(made)), {}};
}

void putOnClipboard(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    // The clipboard takes ownership of the data, so it is not deleted here.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    clipboard->setMimeData(data);
  }
}

CommandArguments withMenuId(CommandArguments arguments, const std::string& menuId) {
  // Replaces a menuId already among the arguments, so the request's id wins.
  arguments.insert_or_assign("menuId", CommandArgument::ofString(menuId));
  return arguments;
}

// An item whose choice sends one command to the editor, if it is still there.
QAction* commandItem(QMenu* menu, const QString& title,
                     const std::weak_ptr<QtEditorBridgeController>& editor, EditorCommandName name,
                     std::optional<CommandArguments> arguments, bool enabled) {
  // The menu is the item's parent and deletes it; adding an action to a menu does not transfer
  // ownership by itself.
  auto* item = new ClosureMenuItem(
      title,
      [editor, name, arguments] {
        if (auto live = editor.lock()) live->runCommand(name, arguments);
      },
      menu);
  item->setEnabled(enabled);
  menu->addAction(item);
  return item;
}

QMenu* newMenu() {
  // Has no parent, so whoever builds a menu must end by passing it to show, or it leaks.
  auto* menu = new QMenu;
  // Items off the page's own rules show why through their tool tips.
  menu->setToolTipsVisible(true);
  return menu;
}

}  // namespace

bool BlockMenus::editable() const {
  auto live = editor.lock();
  return live && live->status().isEditable();
}

void BlockMenus::show(QMenu* menu, const CaretRect& rect) {
  // The popUp function becomes the menu's owner. With none set, the menu is deleted here together
  // with its items.
  if (popUp)
    popUp(menu, rect);
  else
    delete menu;
}

bool BlockMenus::canFold(std::string_view text, int level, int line,
                         const std::vector<HeadingRef>& headings) {
  std::optional<int> end;
  for (const HeadingRef& heading : headings) {
    if (heading.line > line && heading.level <= level) {
      end = heading.line;
      break;
    }
  }
  int number = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    if (end && number >= *end) return false;
    if (text[i] == '\n') {
      ++number;
      ++i;
      continue;
    }
    // Whole characters are decoded so that whitespace outside ASCII can be recognised and the next
    // step starts on a character boundary.
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    if (number > line && !isWhitespaceScalar(scalar.value)) return true;
    i += scalar.length;
  }
  return false;
}

void BlockMenus::showHeadingMenu(const HeadingMenuRequest& request) {
  auto live = shownEditor(*this, request.noteId);
  if (!live) {
    editorLog().debug("heading menu ignored: note " + request.noteId + " is not shown");
    return;
  }
  const std::string& text = live->session()->text();
  const NoteMetadata metadata = NoteParser::metadata(text);
  // Both line and level must match the text as it is now; a request made for earlier text may
  // point at a line that has since changed.
  const auto found = std::find_if(
      metadata.headings.begin(), metadata.headings.end(), [&](const HeadingRef& heading) {
        return heading.line == request.line && heading.level == request.level;
      });
  if (found == metadata.headings.end()) {
    editorLog().debug("heading menu ignored: note " + request.noteId + " line " +
                      std::to_string(request.line) + " level " + std::to_string(request.level) +
                      " is no heading");
    return;
  }
  const HeadingRef heading = *found;
  const auto link = linkToHeading(*this, request.noteId, metadata, heading);
  const bool folding = features.count(Feature::folding) > 0;
  const bool foldable = canFold(text, heading.level, heading.line, metadata.headings);
  const bool isEditable = live->status().isEditable();
  const std::weak_ptr<QtEditorBridgeController> weak = live;
  const std::string menuId = request.menuId;

  QMenu* menu = newMenu();
  // One toggle command serves both titles. A heading that is already folded can be unfolded even
  // if nothing foldable is found under it. Folding does not depend on the note being editable.
  commandItem(menu, request.folded ? QStringLiteral("Unfold") : QStringLiteral("Fold"), weak,
              EditorCommandName::toggleFold, withMenuId({}, menuId),
              folding && (foldable || request.folded));
  commandItem(menu, QStringLiteral("Fold All Headings"), weak, EditorCommandName::foldAll,
              std::nullopt, folding);
  commandItem(menu, QStringLiteral("Unfold All Headings"), weak, EditorCommandName::unfoldAll,
              std::nullopt, folding);
  menu->addSeparator();
  // Copied into the item, so a choice puts the link on the clipboard as it was when the menu
  // opened. Without a link the text is empty, and the item is disabled.
  const std::string linkText = link.text.value_or("");
  auto* copy = new ClosureMenuItem(
      QStringLiteral("Copy Link to Here"), [linkText] { putOnClipboard(linkText); }, menu);
  copy->setEnabled(link.text.has_value());
  if (!link.text) copy->setToolTip(QString::fromStdString(kCannotLink + link.reason));
  menu->addAction(copy);
  menu->addSeparator();
  QMenu* levels = menu->addMenu(QStringLiteral("Heading Level"));
  // A submenu is enabled through the action that represents it in its parent menu.
  levels->menuAction()->setEnabled(isEditable);
  for (int n = 1; n <= 6; ++n) {
    QAction* item =
        commandItem(levels, QStringLiteral("H%1").arg(n), weak, EditorCommandName::heading,
                    withMenuId({{"level", CommandArgument::ofInt(n)}}, menuId), isEditable);
    item->setCheckable(true);
    item->setChecked(n == heading.level);
  }
  show(menu, request.rect);
}

void BlockMenus::showTableMenu(const TableMenuRequest& request) {
  auto live = shownEditor(*this, request.noteId);
  if (!live) {
    editorLog().debug("table menu ignored: note " + request.noteId + " is not shown");
    return;
  }
  // The feature gates the whole menu, while being editable matters just to the changing commands.
  // A read-only note can still have its table copied.
  const bool tables = features.count(Feature::tables) > 0;
  const bool tableEditable = tables && live->status().isEditable();
  const std::weak_ptr<QtEditorBridgeController> weak = live;
  const std::string menuId = request.menuId;
  const auto direction = [](const char* way) {
    return CommandArguments{{"direction", CommandArgument::ofString(way)}};
  };
  using C = EditorCommandName;

  QMenu* menu = newMenu();
  commandItem(menu, QStringLiteral("Add Row"), weak, C::tableAddRow, withMenuId({}, menuId),
              tableEditable);
  commandItem(menu, QStringLiteral("Add Column"), weak, C::tableAddColumn, withMenuId({}, menuId),
              tableEditable);
  commandItem(menu, QStringLiteral("Delete Row"), weak, C::tableDeleteRow, withMenuId({}, menuId),
              tableEditable);
  commandItem(menu, QStringLiteral("Delete Column"), weak, C::tableDeleteColumn,
              withMenuId({}, menuId), tableEditable);
  menu->addSeparator();
  // Row 0 is the header row, which stays on top.
  commandItem(menu, QStringLiteral("Move Row Up"), weak, C::tableMoveRow,
              withMenuId(direction("up"), menuId), tableEditable && request.row >= 2);
  // With four rows, 0 being the header, row 1 can move down but not up, row 2 both ways, and row 3
  // up but not down. Row 0 moves neither way.
  commandItem(menu, QStringLiteral("Move Row Down"), weak, C::tableMoveRow,
              withMenuId(direction("down"), menuId),
              tableEditable && request.row >= 1 && request.row < request.rows - 1);
  // Columns have no fixed first one: of three, column 0 can move right, column 1 both ways and
  // column 2 left.
  commandItem(menu, QStringLiteral("Move Column Left"), weak, C::tableMoveColumn,
              withMenuId(direction("left"), menuId), tableEditable && request.column > 0);
  commandItem(menu, QStringLiteral("Move Column Right"), weak, C::tableMoveColumn,
              withMenuId(direction("right"), menuId),
              tableEditable && request.column < request.columns - 1);
  menu->addSeparator();
  QMenu* copyAs = menu->addMenu(QStringLiteral("Copy Table As"));
  copyAs->menuAction()->setEnabled(tables);
  // The first of each pair is the title shown, the second the format sent with the command.
  for (const auto& [title, format] :
       {std::pair{"CSV", "csv"}, std::pair{"HTML", "html"}, std::pair{"Markdown", "markdown"}}) {
    commandItem(copyAs, QString::fromUtf8(title), weak, C::copyTable,
                withMenuId({{"format", CommandArgument::ofString(format)}}, menuId), tables);
  }
  show(menu, request.rect);
}

void BlockMenus::showCalloutMenu(const CalloutMenuRequest& request) {
  auto live = shownEditor(*this, request.noteId);
  if (!live) {
    editorLog().debug("callout menu ignored: note " + request.noteId + " is not shown");
    return;
  }
  const bool isEditable = live->status().isEditable();
  const std::weak_ptr<QtEditorBridgeController> weak = live;
  QMenu* menu = newMenu();
  for (const CalloutItem& callout : kCallouts) {
    QAction* item =
        commandItem(menu, QString::fromUtf8(callout.title), weak, EditorCommandName::setCalloutType,
                    withMenuId({{"type", CommandArgument::ofString(callout.type)}}, request.menuId),
                    isEditable);
    item->setCheckable(true);
    item->setChecked(callout.value == request.calloutType);
  }
  show(menu, request.rect);
}

// True when a link was put on the clipboard. Each failure beeps, if a beep is set, and returns
// false.
bool BlockMenus::copyLinkToHere() {
  const auto fail = [this] {
    if (beep) beep();
    return false;
  };
  auto live = editor.lock();
  if (!live || !live->session() || !live->status().selection()) return fail();
  const std::string noteId = live->session()->noteId();
  const std::string& text = live->session()->text();
  const NoteMetadata metadata = NoteParser::metadata(text);
  const std::int64_t length =
      TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
  // The caret is a UTF-16 offset from the editor's status, while the text is UTF-8. It is clamped
  // first, so that an offset beyond the text cannot lead the count below past its end.
  const std::int64_t head = std::clamp<std::int64_t>(live->status().selection()->head, 0, length);
  const auto before = static_cast<std::size_t>(TextOffsets::utf8Offset(head, text));
  const int caretLine =
      1 + static_cast<int>(
              std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(before), '\n'));
  // The caret must be on the heading's own line; standing in the text below it is not enough.
  const auto found =
      std::find_if(metadata.headings.begin(), metadata.headings.end(),
                   [&](const HeadingRef& heading) { return heading.line == caretLine; });
  if (found == metadata.headings.end()) {
    editorLog().debug("copy link ignored: the caret of note " + noteId + " is not in a heading");
    return fail();
  }
  const auto link = linkToHeading(*this, noteId, metadata, *found);
  if (!link.text) {
    editorLog().debug("copy link ignored: note " + noteId + ": " + link.reason);
    return fail();
  }
  putOnClipboard(*link.text);
  return true;
}

QPointF blockMenuLocation(const CaretRect& rect, QSizeF viewSize, double scale) {
  // The rectangle is scaled to the view's units and kept at least one unit wide and high. At scale
  // 1.5 in a large view, x 10, y 20, height 16 becomes x 15, y 30, height 24, and the menu opens
  // at (15, 54).
  const double w = std::max(rect.width * scale, 1.0);
  const double h = std::max(rect.height * scale, 1.0);
  const double x = std::min(viewSize.width() - w, std::max(0.0, rect.x * scale));
  double y = std::max(0.0, rect.y * scale);
  // The lower limit is applied last and wins, so y turns negative if the rectangle is taller than
  // the view. In a view 600 high, y 590 with height 16 is pulled up to 584, and the menu opens at
  // 600.
  y = std::min(viewSize.height() - h, y);
  // The lower edge of the rectangle: the menu opens under the line it belongs to.
  return {x, y + h};
}

void popUpBlockMenu(QMenu* menu, QWidget* view, double scale, const CaretRect& rect) {
  // This function owns the menu from the start, so it must delete it when there is no visible view
  // to open it over.
  if (!view || !view->isVisible()) {
    delete menu;
    return;
  }
  // popup returns while the menu is still open, so the menu deletes itself once it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QPointF at = blockMenuLocation(rect, QSizeF(view->size()), scale);
  menu->popup(view->mapToGlobal(at.toPoint()));
}

}  // namespace kivo
