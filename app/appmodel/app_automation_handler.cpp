/*
 * Turns a socket request into a reply through a fixed order of checks: ping, cancellation, file
 * opening, the lock, and only then the requests that touch notes. Both note requests flush the
 * open sessions before they read the store. Requests and replies count offsets in UTF-8 bytes
 * while the editor counts UTF-16 units, so offsets are converted on the way in and back on the way
 * out. Failures while opening a note travel as AutomationError and become error replies in the
 * dispatcher, whereas reading the selection falls back to a result with less in it.
 */
#include "appmodel/app_automation_handler.h"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string_view>

#include "appmodel/app_model.h"
#include "db/note.h"
#include "foundation/text_offsets.h"

namespace kivo {

namespace {

AutomationError unavailable() {
  return AutomationError(ErrorCode::appUnavailable, "Kivo Notes did not answer in time");
}

AutomationError outsideTheNote() {
  return AutomationError(ErrorCode::usage, "Selection is outside the note");
}

// An offset the conversion rejects becomes a usage error, so callers meet one exception type. In
// "é!" byte offset 2 becomes UTF-16 offset 1.
std::int64_t utf16At(std::int64_t byteOffset, std::string_view text) {
  try {
    return TextOffsets::utf16Offset(byteOffset, text);
  } catch (const TextOffsetError&) {
    throw outsideTheNote();
  }
}

// The selection the request names, in UTF-16 offsets of `text`.
SelectionRange resolveSelection(const OpenParams& params, std::string_view text) {
  // Text wins over an offset when the request carries both.
  if (params.selectionText) {
    const std::string& wanted = *params.selectionText;
    std::size_t count = 0, at = 0;
    if (!wanted.empty() && wanted.size() <= text.size()) {
      // Moves on by a single byte, so overlapping matches count too: "aa" in "aaa" is found at 0
      // and 1 and is refused as ambiguous. An empty text skips the loop and ends as not found.
      for (std::size_t p = 0; p + wanted.size() <= text.size(); ++p) {
        if (text.compare(p, wanted.size(), wanted) != 0) continue;
        if (count++ == 0) at = p;
      }
    }
    if (count == 0) throw AutomationError(ErrorCode::notFound, "Selection text not found");
    if (count > 1) {
      throw AutomationError(ErrorCode::ambiguous,
                            "Selection text matches " + std::to_string(count) + " times");
    }
    const auto start = static_cast<std::int64_t>(at);
    return SelectionRange{utf16At(start, text),
                          utf16At(start + static_cast<std::int64_t>(wanted.size()), text)};
  }
  // Read without a check, so a caller must have set either the text or the offset, as openNote
  // makes sure of.
  const std::int64_t offset = *params.selectionOffset;
  if (offset < 0) throw outsideTheNote();
  if (!params.selectionLength) {
    const std::int64_t caret = utf16At(offset, text);
    return SelectionRange{caret, caret};
  }
  const std::int64_t length = *params.selectionLength;
  // Compared by subtraction because adding first could overflow a signed integer; the length is
  // already known not to be negative here.
  if (length < 0 || offset > std::numeric_limits<std::int64_t>::max() - length) {
    throw outsideTheNote();
  }
  return SelectionRange{utf16At(offset, text), utf16At(offset + length, text)};
}

}  // namespace

AppSocketResponse AppAutomationHandler::handle(const AppSocketRequest& request,
                                               const Cancelled& cancelled) {
  const bool ping = request.method == "ping";
  // A ping is answered even when the asker has given up or the application is locked.
  if (!ping && cancelled && cancelled()) {
    return AppSocketResponse::failure(request.id, AppSocketError::from(unavailable()));
  }
  if (ping) return AppSocketResponse::success(request.id);
  // Files wait in the handler's queue through a lock, as files opened from the desktop do.
  if (request.method == "openFiles") {
    // A missing list is treated as an empty one, which checkOpenedFiles refuses.
    const std::vector<std::string> none;
    const auto& paths = request.paths ? *request.paths : none;
    if (auto refused = checkOpenedFiles(paths))
      return AppSocketResponse::failure(request.id, *refused);
    if (!openFiles) {
      return AppSocketResponse::failure(request.id, AppSocketError::from(unavailable()));
    }
    openFiles(paths);
    return AppSocketResponse::success(request.id);
  }
  // Stands below ping and openFiles on purpose of order: everything after it needs an unlocked
  // application, so an unknown method gets "app_locked" while the lock is on and "usage"
  // otherwise.
  if (app_.environment().appLock().isLocked()) {
    return AppSocketResponse::failure(
        request.id,
        AppSocketError{"app_locked", "Kivo Notes is locked. Unlock it, then try again."});
  }
  if (request.method == "open") {
    if (!request.params) {
      return AppSocketResponse::failure(request.id, AppSocketError{"usage", "open needs a note"});
    }
    try {
      return AppSocketResponse::success(
          request.id, openNote(*request.params, std::nullopt, /*showWindow=*/true, cancelled));
    } catch (const AutomationError& error) {
      return AppSocketResponse::failure(request.id, AppSocketError::from(error));
    }
  }
  if (request.method == "getSelection") {
    return AppSocketResponse::success(request.id, getSelection());
  }
  return AppSocketResponse::failure(request.id,
                                    AppSocketError{"usage", "Unknown request: " + request.method});
}

std::optional<AppSocketError> AppAutomationHandler::checkOpenedFiles(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return AppSocketError{"usage", "openFiles needs at least one path"};
  if (paths.size() > maxOpenedFiles) {
    return AppSocketError{"usage",
                          "openFiles takes at most " + std::to_string(maxOpenedFiles) + " paths"};
  }
  for (const std::string& path : paths) {
    // stat reads up to the first NUL, so a path holding one would be checked as a shorter,
    // different path.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
      return AppSocketError{"usage", "Not an absolute path: " + path};
    struct stat status {};
    // stat follows symbolic links, so a link to a file or folder passes and a dangling one is
    // refused.
    if (::stat(path.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)))
      return AppSocketError{"usage", "Not a file or folder: " + path};
  }
  return std::nullopt;
}

SelectionResult AppAutomationHandler::openNote(const OpenParams& params,
                                               const std::optional<std::string>& find,
                                               bool showWindow, const Cancelled& cancelled) {
  AppEnvironment& environment = app_.environment();
  environment.flushAllSessions();
  std::optional<Note> note;
  try {
    note = environment.store().note(params.noteId);
  } catch (const std::exception&) {
    throw AutomationError(ErrorCode::internal, "The library could not be read");
  }
  if (!note) throw AutomationError(ErrorCode::noteNotFound, "Note not found: " + params.noteId);

  std::optional<SelectionRange> selection;
  if (params.selectionText || params.selectionOffset) {
    // Only a request for a selection is refused on a locked note; without one the request goes on
    // to open it.
    if (note->isLocked) throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + note->id);
    const auto session = environment.existingSession(note->id);
    // An open session's text is preferred to the stored one, so the offsets fit what the editor
    // holds.
    const std::string text = session ? session->text() : note->text;
    selection = resolveSelection(params, text);
  }
  std::optional<int> headingIndex;
  if (params.header) {
    try {
      if (auto index = environment.store().headingIndex(note->id, *params.header)) {
        headingIndex = static_cast<int>(*index);
      }
    } catch (const std::exception&) {
      headingIndex.reset();  // the note still opens, at its top
    }
  }
  // The last point at which a request can be dropped without effect; past it the application is
  // asked to show the note.
  if (cancelled && cancelled()) throw unavailable();

  OpenNoteRequest request;
  request.noteId = note->id;
  request.headingIndex = headingIndex;
  request.edit = params.edit;
  request.newWindow = params.newWindow;
  request.floating = params.floating;
  request.selection = selection;
  request.find = find;
  request.showWindow = showWindow;
  if (!app_.openNote(request)) {
    throw AutomationError(ErrorCode::busy, "Kivo Notes is still starting; try again");
  }
  SelectionResult result;
  result.noteId = note->id;
  return result;
}

SelectionResult AppAutomationHandler::getSelection() {
  AppEnvironment& environment = app_.environment();
  environment.flushAllSessions();
  const std::optional<FrontEditor> editor = app_.frontEditor();
  // Having no front editor or no note in it is not an error: the reply is an empty result.
  if (!editor || !editor->session || editor->session->noteId().empty()) return {};
  std::optional<Note> note;
  try {
    note = environment.store().note(editor->session->noteId());
  } catch (const std::exception&) {
    return {};
  }
  if (!note) return {};
  SelectionResult result;
  result.noteId = note->id;
  // A locked note gives away its id but neither the text nor the place of the selection.
  if (note->isLocked || !editor->selection) return result;
  // The head lies before the anchor when the user selected backwards: anchor 7 and head 3 give 3
  // to 7.
  const std::int64_t lo = std::min(editor->selection->anchor, editor->selection->head);
  const std::int64_t hi = std::max(editor->selection->anchor, editor->selection->head);
  const std::string text = editor->session->text();
  std::int64_t loByte = 0, hiByte = 0;
  try {
    loByte = TextOffsets::utf8Offset(lo, text);
    hiByte = TextOffsets::utf8Offset(hi, text);
  } catch (const TextOffsetError&) {
    // A selection that does not fit the session's text leaves the note id as the whole answer.
    return result;
  }
  result.selectionOffset = loByte;
  result.selectionLength = hiByte - loByte;
  // substr counts bytes, so it needs the converted offsets, not the editor's.
  result.selectionText = text.substr(static_cast<std::size_t>(loByte),
                                     static_cast<std::size_t>(hiByte - loByte));
  return result;
}

}  // namespace kivo
