#pragma once

#include <QRect>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "editor/editor_payloads.h"
#include "store/note_store.h"

class QMenu;

namespace kivo {

class QtEditorBridgeController;
struct LockedAttachmentMemory;

// The attachments of one editor. Its slots are filled by the controller; what it does with
// the page's attachment requests comes with the attachment commands.
class AttachmentController {
 public:
  explicit AttachmentController(AttachmentStore store) : store_(std::move(store)) {}
  const AttachmentStore& store() const noexcept { return store_; }

  std::weak_ptr<QtEditorBridgeController> editor;
  const NoteStore* notes = nullptr;
  LockedAttachmentMemory* lockedAttachments = nullptr;
  // Told the note and the names of the attachment files just stored.
  std::function<void(const std::string& noteId, const std::vector<std::string>& names)> stored;
  std::function<void(QMenu*)> popUp;
  std::function<void(const std::vector<std::string>& filenames)> tooLarge;
  // Opens an attachment link the user followed in a note; filled by the attachment commands.
  std::function<void(const std::string& target, const std::string& noteId)> openAttachmentLink;

 private:
  AttachmentStore store_;
};

// The heading, table and callout menus the page asks for.
class BlockMenus {
 public:
  enum class Feature { tables, folding };
  std::set<Feature> features{Feature::tables, Feature::folding};
  std::weak_ptr<QtEditorBridgeController> editor;
  std::function<bool(const std::string& noteId)> isTrashed = [](const std::string&) {
    return false;
  };
  std::function<void(QMenu*, const QRect& caret)> popUp = [](QMenu*, const QRect&) {};
};

// The headings of the shown note, for the accessibility rotor.
struct HeadingsCache {
  struct Entry {
    std::string title;
    int level = 1;
    bool operator==(const Entry&) const = default;
  };
  bool hasSession = false;
  std::optional<std::string> noteId;
  std::int64_t revision = -1;
  std::vector<Entry> entries;

  void reset() { *this = HeadingsCache{}; }
};

}  // namespace kivo
