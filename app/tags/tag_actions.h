#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QMimeData;

namespace kivo {

class NoteStore;

// The tag the edit sheet opens for: its path and chosen icon (none for the automatic one).
struct TagEditRequest {
  std::string path;
  std::optional<std::string> iconName;
  const std::string& id() const noexcept { return path; }
  bool operator==(const TagEditRequest&) const = default;
};

// What the sidebar asks before it acts: deleting a tag, or nesting one under another.
struct TagConfirmation {
  struct Delete {
    std::string path;
    std::int64_t noteCount = 0;
    bool operator==(const Delete&) const = default;
  };
  struct Nest {
    std::string child;
    std::string newPath;
    std::int64_t noteCount = 0;
    bool operator==(const Nest&) const = default;
  };
  std::variant<Delete, Nest> value;

  std::string id() const;
  std::string title() const;
  // The literals of the paths come from the store's reading of them.
  std::string message() const;
  bool operator==(const TagConfirmation&) const = default;

  // "1 note", else the count and " notes".
  static std::string countText(std::int64_t count);
  // "#path", or "#path#" where only the closed form reads back; "#" and the raw path when the
  // path is no tag at all.
  static std::string literal(const std::string& path);
};

// A dragged tag on the clipboard: {"path":"a/b"} under this type.
struct TagDragItem {
  static constexpr std::string_view contentType = "com.saltfernstudio.kivonotes.tag-path";
  std::string path;

  QByteArray encoded() const;
  // Throws std::invalid_argument for anything but an object whose "path" is a string.
  static TagDragItem decode(const QByteArray& json);
  bool operator==(const TagDragItem&) const = default;
};

// What a tag row takes from a drop: the dragged notes, then a dragged tag.
struct SidebarDropItem {
  struct Notes {
    std::vector<std::string> noteIds;
    bool operator==(const Notes&) const = default;
  };
  struct Tag {
    std::string path;
    bool operator==(const Tag&) const = default;
  };
  std::variant<Notes, Tag> value;
  bool operator==(const SidebarDropItem&) const = default;

  // The items a drop carries; a payload that cannot be read is logged and left out.
  static std::vector<SidebarDropItem> fromMimeData(const QMimeData& data);
  static bool mayCarryItems(const QMimeData& data);
};

}  // namespace kivo
