#pragma once

#include <QColor>
#include <QIcon>
#include <string>

namespace kivo {

// The bundled symbol set ("tag-symbols.json" and "tagcons/" among the resources): whether it
// holds `symbol`, and its icon drawn in `color` (a null icon for a name the set does not hold).
bool hasBundledSymbol(const std::string& symbol);
QIcon bundledSymbolIcon(const std::string& symbol, const QColor& color);

}  // namespace kivo
