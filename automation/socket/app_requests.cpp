#include "automation/socket/app_requests.h"

#include <exception>
#include <utility>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "automation/socket/app_socket_client.h"

namespace kivo {

namespace {

constexpr std::string_view kLinkValueCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

AppSocketResponse exchange(const AppSocketRequest& request, const std::filesystem::path& library,
                           const AutomationContext& context) {
  return AppSocketClient::send(request, library, AppSocketClient::cachesFolder(context),
                               kAppConnectTimeout, kAppExchangeTimeout);
}

bool isDefaultLibrary(const std::filesystem::path& library, const AutomationContext& context) {
  if (AppPaths::isSameFolder(library, context.production.root)) return true;
  const auto legacy = AppPaths::legacyLibrary(context.production.root);
  return legacy && AppPaths::isSameFolder(library, legacy->root);
}

}  // namespace

std::string AppOpenRequest::openNoteURL(const std::string& noteId) const {
  std::vector<std::pair<std::string, std::string>> pairs{{"id", noteId}};
  if (header) pairs.emplace_back("header", *header);
  if (edit) pairs.emplace_back("edit", "yes");
  if (newWindow) pairs.emplace_back("new_window", "yes");
  if (floating) pairs.emplace_back("float", "yes");
  if (selectionText) pairs.emplace_back("selection_text", *selectionText);
  if (selectionOffset) pairs.emplace_back("selection_offset", std::to_string(*selectionOffset));
  if (selectionLength) pairs.emplace_back("selection_length", std::to_string(*selectionLength));
  std::string link = "kivonotes://x-callback-url/open-note?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) link += '&';
    link += AttachmentMarkdown::percentEncoded(pairs[i].first, kLinkValueCharacters);
    link += '=';
    link += AttachmentMarkdown::percentEncoded(pairs[i].second, kLinkValueCharacters);
  }
  return link;
}

void launchByLink(const AppOpenRequest& request, const std::string& noteId,
                  const AutomationContext& context) {
  const std::string link = request.openNoteURL(noteId);
  try {
    context.launcher(link);
  } catch (const AutomationError&) {
    throw;
  } catch (...) {
    throw AutomationError(ErrorCode::appUnavailable, "Kivo Notes could not be launched");
  }
}

void openNoteInApp(const AppOpenRequest& request, const std::filesystem::path& library,
                   const AutomationContext& context, const NoteResolver& resolver) {
  bool launch = false;
  try {
    exchange({1, "ping", std::nullopt}, library, context).resultOrThrow();
  } catch (const AutomationError& error) {
    if (!AppSocketClient::isNotRunning(error) || !isDefaultLibrary(library, context)) throw;
    launch = true;
  }
  // Resolved either way, so that a note that cannot be found fails before anything is shown.
  const Note note = resolver(request.selector);
  if (launch) {
    launchByLink(request, note.id, context);
    return;
  }
  OpenParams params;
  params.noteId = note.id;
  params.header = request.header;
  params.edit = request.edit;
  params.newWindow = request.newWindow;
  params.floating = request.floating;
  params.selectionText = request.selectionText;
  params.selectionOffset = request.selectionOffset;
  params.selectionLength = request.selectionLength;
  exchange({2, "open", std::move(params)}, library, context).resultOrThrow();
}

std::optional<SelectionResult> selectionFromApp(const std::filesystem::path& library,
                                                const AutomationContext& context) {
  AppSocketResponse response;
  try {
    response = exchange({1, "getSelection", std::nullopt}, library, context);
  } catch (const AutomationError& error) {
    if (AppSocketClient::isNotRunning(error)) return std::nullopt;
    throw;
  }
  SelectionResult result = response.resultOrThrow();
  if (!result.noteId) return std::nullopt;
  return result;
}

}  // namespace kivo
