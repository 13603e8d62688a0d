#include "common/shortcut_text.h"

#include <QApplication>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

namespace kivo {

namespace {

// The menu's item text ends in a tab and the shortcut in Qt's words: that part is written anew.
QString rewritten(const QString& itemText) {
  const qsizetype tab = itemText.indexOf(u'\t');
  if (tab < 0) return itemText;
  const QKeySequence sequence =
      QKeySequence::fromString(itemText.mid(tab + 1), QKeySequence::NativeText);
  if (sequence.isEmpty()) return itemText;
  return itemText.left(tab + 1) + desktopShortcutText(sequence);
}

class DesktopShortcutStyle final : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_MenuItem) {
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
        QStyleOptionMenuItem copy(*item);
        copy.text = rewritten(item->text);
        QProxyStyle::drawControl(element, &copy, painter, widget);
        return;
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_MenuItem) return result;
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (item == nullptr) return result;
    const qsizetype tab = item->text.indexOf(u'\t');
    if (tab < 0) return result;
    // The shortcut column is as wide as Qt's words need: longer words get the difference.
    const QFontMetrics metrics(item->font);
    const int longer = metrics.horizontalAdvance(rewritten(item->text).mid(tab + 1)) -
                       metrics.horizontalAdvance(item->text.mid(tab + 1));
    if (longer > 0) result.rwidth() += longer;
    return result;
  }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    // A menu taller than its screen (Format at twice the scale) would open columns reaching
    // past the screen's edges: it scrolls within the screen instead.
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

QStyle* desktopShortcutStyle() {
  // One for the application, gone with it.
  static QPointer<DesktopShortcutStyle> style;
  if (style.isNull()) {
    style = new DesktopShortcutStyle;
    style->setParent(qApp);
  }
  return style.data();
}

}  // namespace

QString desktopShortcutText(Qt::KeyboardModifiers modifiers, const QString& key) {
  QString text;
  if (modifiers & Qt::ControlModifier) text += QStringLiteral("Ctrl+");
  if (modifiers & Qt::AltModifier) text += QStringLiteral("Alt+");
  if (modifiers & Qt::ShiftModifier) text += QStringLiteral("Shift+");
  if (modifiers & Qt::MetaModifier) text += QStringLiteral("Super+");
  return text + (key.isEmpty() ? QStringLiteral("?") : key);
}

QString desktopShortcutText(const QKeySequence& sequence) {
  QStringList parts;
  for (int i = 0; i < sequence.count(); ++i) {
    const QKeyCombination combination = sequence[i];
    const QString key = QKeySequence(combination.key()).toString(QKeySequence::NativeText);
    parts << desktopShortcutText(combination.keyboardModifiers(), key);
  }
  return parts.join(QStringLiteral(", "));
}

void showDesktopShortcutText(QMenu& menu) { menu.setStyle(desktopShortcutStyle()); }

}  // namespace kivo
