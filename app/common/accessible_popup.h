#pragma once

class QString;
class QWidget;

namespace kivo {

// A popup window read as a dialog of that name: a screen reader, which finds no popup among
// the application's windows, announces it when the keyboard moves into it. Call it before the
// popup's children exist, whose elements would make the popup's own.
void markAsAccessibleDialog(QWidget& popup, const QString& name);

}  // namespace kivo
