#pragma once

#include <QKeySequence>
#include <QString>
#include <optional>

#include "environment/capture_settings.h"

namespace kivo {

// The capture combination as the global shortcut is grabbed: Control is Ctrl, Option is Alt,
// Command is Super. None for a key outside the letters and digits.
std::optional<QKeySequence> keySequence(const KeyCombo& combo);
// The combination in the desktop's words, as the menus show shortcuts: "Ctrl+Alt+Super+N"; a key
// outside the table reads "?".
QString shortcutText(const KeyCombo& combo);

}  // namespace kivo
