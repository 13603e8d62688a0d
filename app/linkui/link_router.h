#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "editor/editor_payloads.h"
#include "linkui/link_panel.h"
#include "linkui/link_panel_model.h"
#include "store/workspace.h"

namespace kivo {

class AppEnvironment;
class QtEditorBridgeController;

// What happens when the user follows a link in a window's editor, and the add/edit-link
// popover. Only web and mail addresses (and Bear links the library does not hold) leave the
// application. The window supplies how it shows notes and tags. Main thread only.
class LinkRouter {
 public:
  // Installs the editor's link callbacks; they do nothing once the router is gone. Without an
  // editor nothing is routed.
  LinkRouter(AppEnvironment& environment, std::shared_ptr<QtEditorBridgeController> editor);
  // A window whose editor comes after it: `attach` gives it the editor.
  explicit LinkRouter(AppEnvironment& environment) : environment_(environment) {}
  void attach(std::shared_ptr<QtEditorBridgeController> editor);
  ~LinkRouter();
  LinkRouter(const LinkRouter&) = delete;
  LinkRouter& operator=(const LinkRouter&) = delete;

  std::function<std::optional<std::string>()> shownNoteId = [] {
    return std::optional<std::string>();
  };
  // Shows the note in this window, the caret at the offset when given; true when shown.
  std::function<bool(const std::string& noteId, std::optional<std::int64_t> caret)> showNote =
      [](const std::string&, std::optional<std::int64_t>) { return false; };
  // True when the tag exists and its notes show.
  std::function<bool(const std::string& tagPath)> selectTag = [](const std::string&) {
    return false;
  };
  std::function<std::optional<Workspace>()> workspace = [] { return std::optional<Workspace>(); };
  std::function<void(const std::string& noteId, std::optional<int> headingIndex)>
      openNoteInNewWindow;
  // Shows the link form instead of the built-in popover.
  std::function<void(std::shared_ptr<LinkPanelModel>, const CaretRect&)> presentLinkPanel;

  LinkPanel& panel() noexcept { return panel_; }
  QtEditorBridgeController* editor() const noexcept { return editor_.get(); }

  void open(const OpenLinkRequest& request);
  void editLink(const EditLinkRequest& request);

 private:
  void openWikiLink(const OpenLinkRequest& request);
  void openURL(const std::string& target);
  void openExternally(const std::string& url);
  bool editorShows(const std::string& noteId) const;
  void finishLinkEdit(const EditLinkRequest& request, const LinkPanelModel::Result& result);

  AppEnvironment& environment_;
  std::shared_ptr<QtEditorBridgeController> editor_;
  LinkPanel panel_;
  std::shared_ptr<LinkRouter*> self_ = std::make_shared<LinkRouter*>(this);
};

}  // namespace kivo
