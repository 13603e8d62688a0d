#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "parser/note_type.h"

namespace kivo {

// What a note list shows: a fixed section of the sidebar, a note type or a tag.
struct SidebarScope {
  enum class Kind {
    notes,
    inbox,
    pinned,
    untagged,
    todo,
    today,
    locked,
    archive,
    trash,
    type,
    tag
  };

  Kind kind = Kind::notes;
  NoteType noteType = NoteType::idea;  // for `type` only
  std::string tagPath;                 // for `tag` only: the path as the user sees it

  static SidebarScope notes() { return of(Kind::notes); }
  static SidebarScope inbox() { return of(Kind::inbox); }
  static SidebarScope pinned() { return of(Kind::pinned); }
  static SidebarScope untagged() { return of(Kind::untagged); }
  static SidebarScope todo() { return of(Kind::todo); }
  static SidebarScope today() { return of(Kind::today); }
  static SidebarScope locked() { return of(Kind::locked); }
  static SidebarScope archive() { return of(Kind::archive); }
  static SidebarScope trash() { return of(Kind::trash); }
  static SidebarScope type(NoteType type) {
    SidebarScope scope = of(Kind::type);
    scope.noteType = type;
    return scope;
  }
  static SidebarScope tag(std::string path) {
    SidebarScope scope = of(Kind::tag);
    scope.tagPath = std::move(path);
    return scope;
  }
  static SidebarScope of(Kind kind) {
    SidebarScope scope;
    scope.kind = kind;
    return scope;
  }

  // Equal by case and payload; the unused payload of other cases plays no part.
  friend bool operator==(const SidebarScope& a, const SidebarScope& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::type) return a.noteType == b.noteType;
    if (a.kind == Kind::tag) return a.tagPath == b.tagPath;
    return true;
  }
};

}  // namespace kivo

template <>
struct std::hash<kivo::SidebarScope> {
  std::size_t operator()(const kivo::SidebarScope& scope) const noexcept {
    std::size_t h = static_cast<std::size_t>(scope.kind);
    if (scope.kind == kivo::SidebarScope::Kind::type)
      h = h * 31 + static_cast<std::size_t>(scope.noteType);
    if (scope.kind == kivo::SidebarScope::Kind::tag)
      h = h * 31 + std::hash<std::string>()(scope.tagPath);
    return h;
  }
};
