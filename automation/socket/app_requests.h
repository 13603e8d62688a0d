#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "automation/socket/app_socket_messages.h"
#include "automation/base/automation_context.h"
#include "automation/service/note_selector.h"
#include "db/note.h"

namespace kivo {

// What the tool and the MCP server ask the running application to show, and how.
struct AppOpenRequest {
  NoteSelector selector;
  std::optional<std::string> header;
  bool edit = false;
  bool newWindow = false;
  bool floating = false;
  std::optional<std::string> selectionText;
  std::optional<std::int64_t> selectionOffset;  // UTF-8 bytes
  std::optional<std::int64_t> selectionLength;  // UTF-8 bytes

  bool operator==(const AppOpenRequest&) const = default;

  // "kivonotes://x-callback-url/open-note?id=…" with the keys of the options given, in a fixed
  // order, every key and value percent-encoded outside the unreserved characters.
  std::string openNoteURL(const std::string& noteId) const;
};

// Time-outs of every exchange with the application.
inline constexpr std::chrono::milliseconds kAppConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kAppExchangeTimeout{5000};

// Returns the request's note or throws AutomationError.
using NoteResolver = std::function<Note(const NoteSelector&)>;

// Shows the note in the application serving `library`: a ping, the note resolved, then "open".
// When nothing serves the default library the application is launched with the open-note link
// instead; for any other library that is app_unavailable. Throws AutomationError.
void openNoteInApp(const AppOpenRequest& request, const std::filesystem::path& library,
                   const AutomationContext& context, const NoteResolver& resolver);

// The front editor's note and selection; nothing when no application serves the library or no
// note is open. Throws AutomationError for every other failure.
std::optional<SelectionResult> selectionFromApp(const std::filesystem::path& library,
                                                const AutomationContext& context);

// Hands the open-note link to the context's launcher.
void launchByLink(const AppOpenRequest& request, const std::string& noteId,
                  const AutomationContext& context);

}  // namespace kivo
