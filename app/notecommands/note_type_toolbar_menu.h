#pragma once

#include <QToolButton>

#include "db/observation_token.h"

class QMenu;

namespace kivo {

class LibraryModel;
class UpdateAfterPaint;

// The editor pane's type menu: the type items without shortcuts (the Note menu has them), its
// label the type of the selected notes, "Mixed" when they differ. It follows a change of the
// selection after the window painted it, together with the editor, which loads the newly focused
// note then too; opened or pressed before that, it is brought up to date first.
class NoteTypeToolbarMenu final : public QToolButton {
  Q_OBJECT
 public:
  explicit NoteTypeToolbarMenu(LibraryModel& model, QWidget* parent = nullptr);
  ~NoteTypeToolbarMenu() override;

  void update();

 private:
  LibraryModel& model_;
  QMenu* menu_ = nullptr;
  UpdateAfterPaint* followUp_ = nullptr;
  ObservationToken observation_;
};

// Puts the type menu into the pane's slot for it, and shows the slot.
NoteTypeToolbarMenu* installNoteTypeToolbarMenu(QWidget& slot, LibraryModel& model);

}  // namespace kivo
