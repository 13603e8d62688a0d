#include "captureui/capture_shortcut.h"

#include "common/shortcut_text.h"

namespace kivo {

namespace {

Qt::KeyboardModifiers qtModifiers(const KeyCombo& combo) {
  Qt::KeyboardModifiers modifiers;
  if (combo.modifiers & KeyCombo::control) modifiers |= Qt::ControlModifier;
  if (combo.modifiers & KeyCombo::option) modifiers |= Qt::AltModifier;
  if (combo.modifiers & KeyCombo::shift) modifiers |= Qt::ShiftModifier;
  if (combo.modifiers & KeyCombo::command) modifiers |= Qt::MetaModifier;
  return modifiers;
}

std::optional<Qt::Key> qtKey(const KeyCombo& combo) {
  const auto& names = KeyCombo::keyNames();
  const auto found = names.find(combo.keyCode);
  if (found == names.end()) return std::nullopt;
  const char name = found->second;
  // Qt's letter keys are the upper-case letters, its digit keys the digits.
  return static_cast<Qt::Key>(name >= 'a' && name <= 'z' ? name - 'a' + 'A' : name);
}

}  // namespace

std::optional<QKeySequence> keySequence(const KeyCombo& combo) {
  const auto key = qtKey(combo);
  if (!key) return std::nullopt;
  return QKeySequence(QKeyCombination(qtModifiers(combo), *key));
}

QString shortcutText(const KeyCombo& combo) {
  if (const auto sequence = keySequence(combo)) return desktopShortcutText(*sequence);
  return desktopShortcutText(qtModifiers(combo), QString());
}

}  // namespace kivo
