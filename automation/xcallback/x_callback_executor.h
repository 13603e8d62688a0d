#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "attachments/attachment_files.h"
#include "automation/base/automation_context.h"
#include "automation/base/automation_library.h"
#include "automation/base/json_value.h"
#include "automation/service/automation_service.h"
#include "automation/xcallback/x_callback_request.h"
#include "db/sidebar_scope.h"
#include "readside/library_snapshot.h"
#include "search/search_compiler.h"
#include "store/note_sort.h"
#include "store/tag_position.h"

namespace kivo {

// Where add-text and add-file put their text.
enum class XCallbackMode { append, prepend, replaceAll, replace };
std::string_view rawValue(XCallbackMode mode) noexcept;

// What the application's windows should show after a request.
struct XCallbackUIIntent {
  struct OpenNote {
    std::string id;
    std::optional<std::string> header;
    bool newWindow = false;
    bool floating = false;
    bool edit = false;
    std::optional<std::string> find;
    bool showWindow = true;
    bool operator==(const OpenNote&) const = default;
  };
  struct Select {
    SidebarScope scope;
    std::optional<std::string> search;
    bool showWindow = true;
    bool operator==(const Select&) const = default;
  };
  struct OpenWorkspace {
    std::string name;
    bool operator==(const OpenWorkspace&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  struct CloseWorkspace {
    bool operator==(const CloseWorkspace&) const = default;
  };

  std::variant<None, OpenNote, Select, OpenWorkspace, CloseWorkspace> value = None{};
  bool operator==(const XCallbackUIIntent&) const = default;
};

// The answer to one request: the window intent, the values for x-success, or a failure.
struct XCallbackOutcome {
  using Values = std::vector<std::pair<std::string, std::string>>;

  XCallbackUIIntent ui;
  std::optional<Values> success;  // none: no success callback; empty: one without values
  std::optional<XCallbackFailure> failure;
  bool detailedErrors = false;  // the request presented the valid token
  bool operator==(const XCallbackOutcome&) const = default;

  // The x-error URL with the error values, or the x-success URL with the success values; none
  // when there is nothing to send or the target's scheme is refused (logged).
  std::optional<std::string> callbackURL(const XCallbackRequest& request) const noexcept;
};

// "name=value" for a callback's query, both percent-encoded but for unreserved characters.
std::string encodedCallbackQueryItem(std::string_view name, std::string_view value);
// One {"name": path} object per tag, parents before their children.
JSONValue::Array tagNameObjects(const std::vector<TagNode>& tree);

// Schemes a callback may open: no web, file, script, messaging or calling schemes, no browsers
// and none of our own.
bool isAllowedCallbackScheme(std::string_view scheme);
// True for any character but ASCII letters, digits, "+", "-" and ".".
bool hasInvalidSchemeCharacter(std::string_view text);

// Carries out one x-callback request against the open library. Links come from anyone: a caller
// without the library's automation token may open, create and add, and learns only standard
// error texts; reading notes back and every other change needs the token.
class XCallbackExecutor final {
 public:
  using TextSource = std::function<std::optional<std::string>()>;

  XCallbackExecutor(AutomationLibrary library, AutomationContext context, TextSource selectedNoteId,
                    TextSource clipboard);

  // Never throws: every failure becomes the outcome's failure.
  XCallbackOutcome run(const XCallbackRequest& request) const noexcept;
  // False without a token parameter; true for the stored token; failure 4 otherwise.
  bool checkToken(const XCallbackRequest& request) const;
  XCallbackOutcome dispatch(const XCallbackRequest& request) const;

  // The value when present and non-empty, as it arrived.
  static std::optional<std::string> stringParameter(const XCallbackRequest& request,
                                                    const std::string& name);
  // The value as it arrived, empty or not.
  static std::optional<std::string> rawParameter(const XCallbackRequest& request,
                                                 const std::string& name);
  // "yes" and "no" in any case; anything else is none.
  static std::optional<bool> flagParameter(const XCallbackRequest& request,
                                           const std::string& name);
  // The rows of a scope, pinned first: those matching `search`, or all for an empty one.
  static std::vector<NoteListItem> listedNotes(const std::string& search, const SidebarScope& scope,
                                               NoteSort sort, Timestamp now,
                                               const SearchCalendar& calendar,
                                               std::string_view locale, Connection& connection);
  static XCallbackUIIntent selectIntent(const XCallbackRequest& request, SidebarScope scope,
                                        const std::optional<std::string>& search);
  // None for an absent or empty value; failure 1 for a word outside the four.
  static std::optional<XCallbackMode> parseMode(const std::optional<std::string>& value);
  // The first section whose heading matches; AutomationError usage "Header not found: …".
  static std::size_t sectionIndex(std::string_view header, std::string_view text);
  // A heading line without its marks and closing sequence, white space collapsed, lower case.
  static std::string headingKey(std::string_view line);
  // The text glued to the end of the last content line of the note or section; none when
  // there is no content line below the title (or heading).
  static std::optional<std::string> appendingInline(std::string_view added,
                                                    std::optional<std::size_t> section,
                                                    std::string_view text, TagPosition tags);
  // The lines up to the title line kept, then the new text.
  static std::string replacingBelowTitle(std::string_view newText, std::string_view text);

 private:
  // One read of the library; every failure as an XCallbackFailure.
  template <class F>
  auto read(F&& body) const {
    try {
      return service_.read(std::forward<F>(body));
    } catch (const AutomationError& error) {
      throw XCallbackFailure(error);
    }
  }

  // Shared by the note actions.
  Note resolveNote(const XCallbackRequest& request, bool tokenValid) const;
  std::string textParameter(const XCallbackRequest& request) const;
  std::string applyTimestamp(std::string text, const XCallbackRequest& request) const;
  struct FileParameter {
    std::string data;
    std::string filename;
  };
  std::optional<FileParameter> fileParameter(const XCallbackRequest& request) const;
  static XCallbackUIIntent openNoteIntent(const XCallbackRequest& request, const std::string& id,
                                          std::optional<std::string> header,
                                          std::optional<std::string> find);
  TagPosition tagPosition() const;
  // The "mode" parameter (append when absent); the replacing modes need the valid token.
  static XCallbackMode requireTokenForMode(const XCallbackRequest& request, bool tokenValid);
  // One text write that stores the file once and places its link with `place`; a stored file
  // whose write did not commit is removed again.
  MutationResult writeWithFile(
      const std::string& noteId, const FileParameter& file,
      const std::function<std::string(const std::string& link, const Note& note)>& place) const;

  XCallbackOutcome openNote(const XCallbackRequest& request) const;
  // An HTML text made note Markdown, with the images it carried; fails when they are too large
  // or one has no usable name.
  struct HTMLNote {
    std::string markdown;
    std::vector<ImportedAttachment> images;
  };
  HTMLNote convertHTML(std::string_view html, const XCallbackRequest& request) const;
  XCallbackOutcome create(const XCallbackRequest& request) const;
  XCallbackOutcome addText(const XCallbackRequest& request) const;
  XCallbackOutcome addFile(const XCallbackRequest& request) const;
  XCallbackOutcome listTags(const XCallbackRequest& request) const;
  XCallbackOutcome openTag(const XCallbackRequest& request) const;
  XCallbackOutcome renameTag(const XCallbackRequest& request) const;
  XCallbackOutcome deleteTag(const XCallbackRequest& request) const;
  XCallbackOutcome trashOrArchive(const XCallbackRequest& request, NoteLocation target) const;
  XCallbackOutcome listScope(const XCallbackRequest& request, const SidebarScope& scope,
                             const std::optional<std::string>& search) const;
  XCallbackOutcome search(const XCallbackRequest& request) const;
  // The rows as one JSON array: locked notes and repeated ids left out.
  std::string noteListJSON(const std::vector<NoteListItem>& rows, bool includeTags) const;

  AutomationLibrary library_;
  AutomationContext context_;
  TextSource selectedNoteId_;
  TextSource clipboard_;
  AutomationService service_;
};

}  // namespace kivo
