#include "tags/tag_actions.h"

#include <QMimeData>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/log.h"
#include "notelist/note_list_texts.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

QString mimeType(std::string_view type) {
  return QString::fromLatin1(type.data(), qsizetype(type.size()));
}

}  // namespace

std::string TagConfirmation::id() const {
  if (const auto* d = std::get_if<Delete>(&value)) return "delete:" + d->path;
  const auto& n = std::get<Nest>(value);
  return "nest:" + n.child + ">" + n.newPath;
}

std::string TagConfirmation::title() const {
  if (const auto* d = std::get_if<Delete>(&value)) return "Delete Tag \u201C" + d->path + "\u201D?";
  const auto& n = std::get<Nest>(value);
  return "Move \u201C" + n.child + "\u201D to \u201C" + n.newPath + "\u201D?";
}

std::string TagConfirmation::message() const {
  if (const auto* d = std::get_if<Delete>(&value))
    return "The tag is removed from " + countText(d->noteCount) + ". The notes themselves are kept.";
  const auto& n = std::get<Nest>(value);
  return literal(n.child) + " becomes " + literal(n.newPath) + " in " + countText(n.noteCount) +
         ".";
}

std::string TagConfirmation::countText(std::int64_t count) {
  return count == 1 ? "1 note" : std::to_string(count) + " notes";
}

std::string TagConfirmation::literal(const std::string& path) {
  try {
    return validatedTag(path).literal;
  } catch (const std::exception&) {
    return "#" + path;
  }
}

QByteArray TagDragItem::encoded() const {
  nlohmann::json json;
  json["path"] = path;
  return QByteArray::fromStdString(json.dump());
}

TagDragItem TagDragItem::decode(const QByteArray& bytes) {
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_object() || !json.contains("path") || !json["path"].is_string())
    throw std::invalid_argument("not a tag drag payload");
  return TagDragItem{json["path"].get<std::string>()};
}

bool SidebarDropItem::mayCarryItems(const QMimeData& data) {
  return data.hasFormat(mimeType(noteIdsMimeType)) ||
         data.hasFormat(mimeType(TagDragItem::contentType));
}

std::vector<SidebarDropItem> SidebarDropItem::fromMimeData(const QMimeData& data) {
  // Each item is made in place: GCC 12 takes the move of a temporary variant for a read of its
  // vector before it was made.
  std::vector<SidebarDropItem> items;
  const Log& log = Log::of("app");
  if (data.hasFormat(mimeType(noteIdsMimeType))) {
    const QByteArray bytes = data.data(mimeType(noteIdsMimeType));
    try {
      std::vector<std::string> noteIds = noteIdsFromDragPayload(bytes.toStdString());
      items.emplace_back().value = Notes{std::move(noteIds)};
    } catch (const std::exception& error) {
      log.error(std::string("dropped notes could not be read: ") + error.what());
    }
  }
  if (data.hasFormat(mimeType(TagDragItem::contentType))) {
    try {
      TagDragItem tag = TagDragItem::decode(data.data(mimeType(TagDragItem::contentType)));
      items.emplace_back().value = Tag{std::move(tag.path)};
    } catch (const std::exception& error) {
      log.error(std::string("a dropped tag could not be read: ") + error.what());
    }
  }
  return items;
}

}  // namespace kivo
