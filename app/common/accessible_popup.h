#pragma once

class QString;
class QWidget;

namespace kivo {

// A popup window read as a dialog of that name, listed among the application's windows while
// it shows: Qt leaves popups out of that list, where a screen reader walking the tree looks
// for them. Call it before the popup's children exist, whose elements would make the popup's
// own.
void markAsAccessibleDialog(QWidget& popup, const QString& name);

}  // namespace kivo
