#include "notecommands/note_type_items.h"

#include <QAction>
#include <QKeySequence>

#include "notecommands/note_type_menu.h"

namespace kivo {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

void fillNoteTypeItems(QMenu& menu, const NoteCommandState& state, bool shortcuts,
                       const std::function<void(std::optional<NoteType>)>& set) {
  const bool enabled = NoteTypeMenu::isEnabled(state);
  for (const NoteTypeMenu::Item& item : NoteTypeMenu::items()) {
    if (!item.type) menu.addSeparator();
    QAction* action = menu.addAction(text(item.title));
    if (shortcuts) action->setShortcut(QKeySequence(text(NoteTypeMenu::shortcut(item))));
    action->setAutoRepeat(false);
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, &menu, [set, type = item.type] { set(type); });
  }
}

}  // namespace kivo
