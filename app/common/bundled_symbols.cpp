#include "common/bundled_symbols.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/app_identity.h"

namespace kivo {
namespace {

// The symbol table of the bundled set, read once.
const std::map<std::string, std::string>& symbolFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> table;
    QFile file(QString::fromStdString((coreResourceBundle().folder / "tag-symbols.json").string()));
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QByteArray bytes = file.readAll();
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) return table;
    for (const auto& [symbol, path] : json.items()) {
      if (path.is_string()) table.emplace(symbol, path.get<std::string>());
    }
    return table;
  }();
  return files;
}

// The file of a symbol: the name itself, else its filled form, else a variant of the same
// base name ("tray" finds "tray.full.fill").
std::optional<std::string> symbolFile(const std::string& symbol) {
  const auto& files = symbolFiles();
  for (const std::string& name : {symbol, symbol + ".fill"}) {
    if (auto it = files.find(name); it != files.end()) return it->second;
  }
  const std::string prefix = symbol + ".";
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);
       ++it) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace

bool hasBundledSymbol(const std::string& symbol) { return symbolFile(symbol).has_value(); }

QIcon bundledSymbolIcon(const std::string& symbol, const QColor& color) {
  const auto file = symbolFile(symbol);
  if (!file) return {};
  static std::map<std::string, QIcon> cache;
  const std::string key = symbol + '\n' + color.name(QColor::HexArgb).toStdString();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QFile svg(QString::fromStdString((coreResourceBundle().folder / "tagcons" / *file).string()));
  if (!svg.open(QIODevice::ReadOnly)) return {};
  // The set's outlines are drawn in "currentColor": here the text colour of the list.
  QByteArray bytes = svg.readAll();
  bytes.replace("currentColor", color.name(QColor::HexRgb).toUtf8());
  QSvgRenderer renderer(bytes);
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (int side : {16, 32, 48}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  cache.emplace(key, icon);
  return icon;
}

}  // namespace kivo
