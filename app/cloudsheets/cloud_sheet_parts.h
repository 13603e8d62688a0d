#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStyle>
#include <QWidget>

namespace kivo::cloud_sheet_parts {

// A symbol of the desktop's theme, the style's own where the theme has none.
QLabel* symbol(const QString& themeIcon, QStyle::StandardPixmap fallback, int size,
               QWidget* parent);
// The sheet's heading: its symbol beside the title in bold, a little larger than the body.
QWidget* heading(const QString& themeIcon, QStyle::StandardPixmap fallback, const QString& title,
                 QWidget* parent);
// A wrapping line of body text.
QLabel* body(const QString& text, QWidget* parent);
// A wrapping line in the footnote size and the secondary colour.
QLabel* footnote(const QString& text, QWidget* parent);
// A section title in the semibold weight.
QLabel* sectionTitle(const QString& text, QWidget* parent);
QFrame* divider(QWidget* parent);
// Gives a sheet of fixed width the height its wrapping content needs at that width.
void fitHeight(QWidget& sheet);
// The same for a sheet whose `body` scrolls above its `footer`, no taller than the room on its
// screen: on a small screen at a large scale the body scrolls and the footer's buttons stay in
// view, where the whole sheet reached below the screen's bottom.
void fitHeightOnScreen(QWidget& sheet, QWidget& body, QWidget& footer);

}  // namespace kivo::cloud_sheet_parts
