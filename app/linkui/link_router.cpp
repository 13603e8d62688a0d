/*
 * Takes the links followed in a window's editor to a note, a tag, an attachment or an outside
 * address, and runs the form that edits a link. The editor's callbacks enter at open() and
 * editLink(); open() branches by link kind, and the note branches share one order: find the note,
 * show it if it is not already up, scroll to the heading, focus the editor. An edit comes back
 * later through the model's onFinish into finishLinkEdit(), which sends the editor a command.
 * Callbacks reach the router through a weak pointer to self_, so a late one does nothing.
 */
#include "linkui/link_router.h"

#include <QUrl>
#include <exception>

#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "links/link_routing.h"
#include "links/note_links.h"
#include "session/note_session.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

constexpr std::string_view kNotOpened =
    "link not opened: only http, https and mailto URLs leave the app";

}  // namespace

LinkRouter::LinkRouter(AppEnvironment& environment,
                       std::shared_ptr<QtEditorBridgeController> editor)
    : environment_(environment) {
  attach(std::move(editor));
}

// Replaces the editor and installs both callbacks on the new one. A null editor is accepted: the
// router then keeps no editor and installs nothing.
void LinkRouter::attach(std::shared_ptr<QtEditorBridgeController> editor) {
  editor_ = std::move(editor);
  if (!editor_) return;
  const std::weak_ptr<LinkRouter*> weak = self_;
  editor_->onOpenLink = [weak](const OpenLinkRequest& request) {
    if (auto self = weak.lock()) (*self)->open(request);
  };
  editor_->onEditLink = [weak](const EditLinkRequest& request) {
    if (auto self = weak.lock()) (*self)->editLink(request);
  };
}

// self_ is declared last and so destroyed first: if the panel answers while it is being destroyed,
// the weak pointer has already expired and no half-destroyed router is entered.
LinkRouter::~LinkRouter() = default;

bool LinkRouter::editorShows(const std::string& noteId) const {
  if (!editor_) return false;
  const auto session = editor_->session();
  return session && session->noteId() == noteId;
}

void LinkRouter::open(const OpenLinkRequest& request) {
  switch (request.kind) {
    case LinkKind::url:
    case LinkKind::bearURL:
      openURL(request.target);
      return;
    case LinkKind::wiki:
      openWikiLink(request);
      return;
    case LinkKind::tag:
      environment_.flushAllSessions();
      if (!selectTag(request.target)) appLog().notice("tag link: no such tag in the sidebar");
      return;
    case LinkKind::attachment:
      if (editor_)
        editor_->attachments().openAttachmentLink(request.target, request.noteId);
      else
        appLog().notice("attachment link not opened: no attachment opener");
      return;
  }
  appLog().notice(kNotOpened);
}

void LinkRouter::openWikiLink(const OpenLinkRequest& request) {
  // Comes before the lookup, which reads the store and not the open sessions.
  environment_.flushAllSessions();
  const std::optional<Workspace> space = workspace();
  WikiLinkTarget target;
  try {
    target = NoteLinks(environment_.store())
                 .wikiLinkTarget(request.target, request.heading, request.noteId, space,
                                 environment_.now());
  } catch (const std::exception& error) {
    appLog().error(std::string("wiki link could not be opened: ") + error.what());
    return;
  }
  const std::optional<std::string> shown = shownNoteId();
  // An empty `shown` differs from any id, so a window without a note may open another window too.
  // When openNoteInNewWindow is not set, the link opens in this window.
  if (request.newWindow && shown != target.noteId && openNoteInNewWindow) {
    std::optional<int> heading;
    if (target.headingIndex) heading = int(*target.headingIndex);
    openNoteInNewWindow(target.noteId, heading);
    return;
  }
  // Both must agree: if the window reports note A while the editor's session is still on B,
  // showNote runs for A. When it is skipped, caretOffset is not used.
  if (!(shown == target.noteId && editorShows(target.noteId))) {
    if (!showNote(target.noteId, target.caretOffset)) return;
  }
  if (!editor_) return;
  if (target.headingIndex) editor_->scrollToHeading(*target.headingIndex);
  editor_->focusEditor();
}

void LinkRouter::openExternally(const std::string& url) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid()) {
    appLog().notice(kNotOpened);
    return;
  }
  if (editor_) editor_->openExternally(address);
}

void LinkRouter::openURL(const std::string& text) {
  const URLAction action = LinkRouting::action(text);
  switch (action.kind) {
    case URLAction::Kind::openExternally:
      openExternally(action.url);
      return;
    case URLAction::Kind::openBearNote: {
      std::optional<std::string> noteId;
      try {
        noteId = environment_.store().noteIdForBearNote(action.bearId);
      } catch (const std::exception&) {
        // A failed lookup counts as a note the library does not hold, so the fallback address is
        // opened.
        noteId.reset();
      }
      if (!noteId) {
        openExternally(action.fallbackURL);
        return;
      }
      environment_.flushAllSessions();
      std::optional<std::int64_t> heading;
      if (action.header) {
        try {
          heading = environment_.store().headingIndex(*noteId, *action.header);
        } catch (const std::exception&) {
          // A heading that cannot be looked up does not stop the link: the note opens without
          // scrolling.
          heading.reset();
        }
      }
      if (!(shownNoteId() == noteId && editorShows(*noteId))) {
        if (!showNote(*noteId, std::nullopt)) return;
      }
      if (!editor_) return;
      if (heading) editor_->scrollToHeading(*heading);
      editor_->focusEditor();
      return;
    }
    case URLAction::Kind::ignore:
      appLog().notice(kNotOpened);
      return;
  }
}

void LinkRouter::editLink(const EditLinkRequest& request) {
  auto model = std::make_shared<LinkPanelModel>(request.title, request.url, request.editing);
  const std::weak_ptr<LinkRouter*> weak = self_;
  // The request is captured by value, because the answer comes after the caller's reference may
  // have ended.
  model->onFinish = [weak, request](const LinkPanelModel::Result& result) {
    if (auto self = weak.lock()) (*self)->finishLinkEdit(request, result);
  };
  if (presentLinkPanel) {
    presentLinkPanel(model, request.caretRect);
    return;
  }
  KivoNotesWebView* view = editor_ ? editor_->webView() : nullptr;
  panel_.show(model, view, request.caretRect, view ? view->zoomFactor() : 1.0);
}

void LinkRouter::finishLinkEdit(const EditLinkRequest& request,
                                const LinkPanelModel::Result& result) {
  if (!editor_) return;
  // The user may have moved to another note while the form was open. An answer for a note the
  // editor no longer shows is dropped like a cancel, so it cannot change the wrong note.
  if (!editorShows(request.noteId) || std::holds_alternative<LinkPanelModel::Cancel>(result)) {
    editor_->focusEditor();
    return;
  }
  CommandArguments arguments;
  arguments["requestId"] = CommandArgument::ofString(request.requestId);
  if (const auto* apply = std::get_if<LinkPanelModel::Apply>(&result)) {
    arguments["title"] = CommandArgument::ofString(apply->title);
    arguments["url"] = CommandArgument::ofString(apply->url);
  } else {
    // Remove carries no fields of its own, so the title comes from the original request.
    arguments["title"] = CommandArgument::ofString(request.title);
    arguments["url"] = CommandArgument::ofString(std::string());
  }
  editor_->runCommand(EditorCommandName::setLink, std::move(arguments));
  editor_->focusEditor();
}

}  // namespace kivo
