#include "notecommands/note_type_toolbar_menu.h"

#include <QLayout>
#include <QMenu>

#include "common/after_paint.h"
#include "library/library_model.h"
#include "notecommands/note_type_items.h"
#include "notecommands/note_type_menu.h"
#include "notelist/symbol_images.h"

namespace kivo {

NoteTypeToolbarMenu::NoteTypeToolbarMenu(LibraryModel& model, QWidget* parent)
    : QToolButton(parent), model_(model), menu_(new QMenu(this)) {
  setObjectName("NoteTypeToolbarMenu");
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setIcon(symbolIcon("tag", palette().color(QPalette::ButtonText)));
  setMenu(menu_);
  followUp_ = new UpdateAfterPaint(this, [this] { update(); });
  connect(menu_, &QMenu::aboutToShow, followUp_, &UpdateAfterPaint::flush);
  observation_ = model_.observe([this](LibraryModel::Property property) {
    using P = LibraryModel::Property;
    if (property == P::scope || property == P::items || property == P::selectedNoteIDs ||
        property == P::unlistedFocusedItem)
      followUp_->request();
  });
  update();
}

NoteTypeToolbarMenu::~NoteTypeToolbarMenu() = default;

void NoteTypeToolbarMenu::update() {
  followUp_->cancel();
  const NoteCommandState state = model_.commandState();
  menu_->clear();
  fillNoteTypeItems(*menu_, state, false, [this](std::optional<NoteType> type) {
    model_.setNoteType(type, model_.undoManager.lock());
  });
  // Every edit of the note comes here, and setting even the same name announces it again: it is
  // set only when it changes, and before the label, whose change announces the name as well.
  const QString name = QString::fromStdString(NoteTypeMenu::toolbarAccessibleName(state));
  if (name != accessibleName()) setAccessibleName(name);
  setText(QString::fromStdString(NoteTypeMenu::toolbarTitle(state)));
  setToolTip(QString::fromStdString(NoteTypeMenu::toolbarToolTip(state)));
  setEnabled(NoteTypeMenu::isEnabled(state));
}

NoteTypeToolbarMenu* installNoteTypeToolbarMenu(QWidget& slot, LibraryModel& model) {
  auto* menu = new NoteTypeToolbarMenu(model, &slot);
  slot.layout()->addWidget(menu);
  slot.show();
  return menu;
}

}  // namespace kivo
