#pragma once

#include <QAction>
#include <QThreadPool>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "editor/editor_payloads.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "quicklook/quick_look_controller.h"
#include "store/note_store.h"

class QMenu;

namespace kivo {

class QtEditorBridgeController;
class LockedNoteAccess;
class NoteVault;
class LockedAttachmentMemory;

// A menu item that runs a stored function when chosen.
class ClosureMenuItem final : public QAction {
 public:
  ClosureMenuItem(const QString& title, std::function<void()> handler, QObject* parent = nullptr);
  const std::function<void()>& handler() const noexcept { return handler_; }

 private:
  std::function<void()> handler_;
};

// The attachments of one editor: files dropped, pasted or chosen go into the shown note's
// attachment folder (encrypted for a locked note) on a background queue, one batch after
// another, and their links go back to the page; the attachment menu and its actions. The
// effects a person sees are stored functions with desktop defaults, so that tests replace them.
// Main thread only, apart from the storing itself.
class AttachmentController {
 public:
  // One attachment link as the page reported it.
  struct Target {
    std::string noteId;
    std::string filename;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string source;  // the link's text, its options comment included
    bool operator==(const Target&) const = default;
  };

  // An application that can open a file, as the desktop lists it.
  struct Application {
    std::string id;    // the desktop entry's id
    std::string name;  // its display name
    std::string icon;  // a theme icon name or an icon file, maybe empty
    bool operator==(const Application&) const = default;
  };

  struct Action {
    enum class Kind { openWith, setPreview, open, reveal, rename, saveAs, remove };
    Kind kind = Kind::open;
    std::string application;  // openWith: the application's id
    bool show = false;        // setPreview
    bool operator==(const Action&) const = default;

    static Action openWith(std::string id) { return {Kind::openWith, std::move(id), false}; }
    static Action setPreview(bool show) { return {Kind::setPreview, {}, show}; }
    static Action of(Kind kind) { return {kind, {}, false}; }
  };
  // An entry without an action is the "Open With" submenu.
  using MenuEntry = std::pair<std::string, std::optional<Action>>;

  // What one batch stored: the text for the page and the names of the new files.
  struct Stored {
    std::string text;
    std::vector<std::string> names;
  };

  // Installs the desktop defaults for every effect.
  explicit AttachmentController(AttachmentStore store);
  ~AttachmentController();
  AttachmentController(const AttachmentController&) = delete;
  AttachmentController& operator=(const AttachmentController&) = delete;

  const AttachmentStore& store() const noexcept { return store_; }
  // The editor's preview of attachment files, which `preview` shows them in by default.
  QuickLookController& quickLook() noexcept { return quickLook_; }

  // Filled by the editor that owns this controller.
  std::weak_ptr<QtEditorBridgeController> editor;
  const NoteStore* notes = nullptr;
  LockedAttachmentMemory* lockedAttachments = nullptr;
  NoteVault* vault = nullptr;  // its access is there exactly while the notes are unlocked
  MainExecutor* main = nullptr;
  const Clock* clock = nullptr;

  // ---- effects
  std::function<std::optional<std::vector<std::filesystem::path>>()> chooseFiles;
  std::function<std::optional<std::string>(const std::string& current)> askForName;
  std::function<std::optional<std::filesystem::path>(const std::string& name)> chooseDestination;
  std::function<void(QMenu*)> popUp;
  std::function<void(const std::filesystem::path&)> open;
  std::function<void(const std::filesystem::path&, const std::string& applicationId)> openWith;
  std::function<void(const std::filesystem::path&)> reveal;
  std::function<void(const std::string& filename)> refuseOpening;
  std::function<void(const std::filesystem::path&)> preview;
  std::function<void(std::function<void()>)> settleHeldFiles;
  std::function<void(const std::string& noteId, const std::vector<std::string>& names)> stored;
  std::function<void(const std::vector<std::string>& filenames)> tooLarge;
  // The applications that open the file, in the desktop's order.
  std::function<std::vector<Application>(const std::filesystem::path&)> applicationsFor;

  // ---- the page's requests
  void insertAttachments(const std::vector<AttachmentUpload>& items, const std::string& insertId,
                         const std::string& noteId);
  void pasteAttachments(const std::string& text, const std::vector<PastedAttachment>& items,
                        const std::string& sourceNoteId, const std::string& insertId,
                        const std::string& noteId);
  void cutAttachments(const std::vector<std::string>& filenames, const std::string& noteId);
  // Format ▸ File…
  void insertFile();
  void insertFiles(const std::vector<std::filesystem::path>& files, const std::string& noteId);

  // ---- the attachment menu and its actions
  // Owned by the caller; empty for a file that cannot be resolved.
  QMenu* menu(const Target& target);
  std::vector<MenuEntry> menuItems(const Target& target) const;
  std::vector<MenuEntry> lockedMenuItems(const Target& target) const;
  void perform(const Action& action, const Target& target);
  void showQuickLook(const std::string& noteId, const std::string& filename);
  // A clicked link of the note whose destination names one of its attachments.
  void openAttachmentLink(const std::string& destination, const std::string& noteId);

  bool isEditableNoteShown(const std::string& noteId) const;
  bool noteIsLocked(const std::string& noteId) const;
  // Returns once no batch is storing; results may still wait for the main thread.
  void waitForBatches();

  // The text of the too-large alert for these names: message, informative text.
  static std::pair<std::string, std::string> tooLargeTexts(const std::vector<std::string>& names);
  // The text of the refusal to open a file: message, informative text.
  static std::pair<std::string, std::string> refusalTexts(const std::string& filename);

 private:
  struct Sink {
    std::optional<AttachmentStore> plain;
    std::shared_ptr<LockedNoteAccess> locked;
    std::string addData(std::string_view bytes, const std::string& name,
                        const std::string& noteId) const;
    std::string addFile(const std::filesystem::path& file, const std::string& noteId) const;
  };
  struct Batch {
    std::string noteId;
    std::optional<std::string> insertId;
    std::function<Stored()> work;
  };

  std::optional<Sink> sinkForNote(const std::string& noteId) const;
  std::shared_ptr<LockedNoteAccess> lockedAccess() const;
  void enqueue(const std::string& noteId, std::optional<std::string> insertId,
               std::function<Stored()> work);
  void startNext();
  void finish(const Batch& batch, Stored result);
  void cancelInsert(const std::string& insertId);
  void performLocked(const Action& action, const Target& target);
  void replaceLink(const Target& target, const std::string& text);
  void saveCopy(const std::filesystem::path& file, const std::filesystem::path& destination);
  void installDefaults();

  AttachmentStore store_;
  QuickLookController quickLook_;
  std::deque<Batch> queue_;
  bool storing_ = false;
  // Gone first when the controller goes: results of batches still storing insert nothing.
  std::shared_ptr<AttachmentController*> self_;
  QThreadPool pool_;
};

}  // namespace kivo
