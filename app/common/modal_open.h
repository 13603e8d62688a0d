#pragma once

#include <QDialog>

namespace kivo {

// Shows a dialog and returns at once. QDialog::open() makes every dialog window-modal, which for a
// dialog without a parent window blocks nothing; such a dialog is shown application-modal.
inline void openModal(QDialog& dialog) {
  if (dialog.parentWidget() != nullptr) {
    // A window of its own takes no palette from its parent: without this a dialog over a dark
    // window opened light.
    dialog.setAttribute(Qt::WA_WindowPropagation);
    dialog.open();
    return;
  }
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setResult(0);
  dialog.show();
}

}  // namespace kivo
