#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "automation/base/automation_context.h"
#include "automation/base/json_value.h"
#include "automation/text/note_sections.h"
#include "db/app_database.h"
#include "db/note.h"
#include "db/sidebar_scope.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "readside/library_snapshot.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"

namespace kivo {

// Why a direct x-callback request was refused. It carries no sentence for the caller: the host
// decides what its x-error link says.
class MobileXCallbackFailure : public Error {
 public:
  enum class Kind {
    missingParameter,
    invalidRequest,
    unauthorized,
    locked,
    missingNote,
    emptyNote,
    missingHeader,
  };

  explicit MobileXCallbackFailure(Kind kind, std::string parameter = {});
  static MobileXCallbackFailure missingParameter(std::string name) {
    return MobileXCallbackFailure(Kind::missingParameter, std::move(name));
  }

  Kind kind() const noexcept { return kind_; }
  // The missing parameter's name; empty for the other kinds.
  const std::string& parameter() const noexcept { return parameter_; }
  bool operator==(const MobileXCallbackFailure& other) const {
    return kind_ == other.kind_ && parameter_ == other.parameter_;
  }

 private:
  Kind kind_;
  std::string parameter_;
};

// One parsed link: the action word as written and every query item, the callback ones too.
struct MobileXCallbackRequest {
  using Parameters = std::map<std::string, std::string>;

  std::string action;
  Parameters parameters;
  std::optional<std::string> success;
  std::optional<std::string> failure;

  bool operator==(const MobileXCallbackRequest&) const = default;

  // Throws MobileXCallbackFailure invalidRequest for anything but a well-formed x-callback link
  // of this application.
  static MobileXCallbackRequest parse(std::string_view url);
  // The parameter's URL, or nothing when it is absent; invalidRequest for one that is empty,
  // carries a user or password, or has a scheme a callback may not open.
  static std::optional<std::string> callbackParameter(std::string_view name,
                                                      const Parameters& parameters);
  // Set only by "yes".
  bool flag(std::string_view name) const;
};

// What the host should show and hand back after a request.
struct MobileXCallbackResult {
  std::map<std::string, std::string> values;
  std::optional<std::string> noteID;
  std::optional<SidebarScope> scope;
  std::optional<std::string> query;
  std::optional<std::string> workspace;
  bool changesWorkspace = false;
  std::optional<std::string> header;
  std::optional<std::string> find;
  bool edit = false;
  std::optional<TagRewriteResult> tagRewrite;
  std::optional<std::string> renamedTagFrom;
  std::optional<std::string> renamedTagTo;
  std::optional<std::string> deletedTag;
};

// The x-callback actions carried out directly on the library, for a host that shows the result
// itself. Links come from anyone: reading notes back and every change beyond opening, creating
// and adding need the library's automation token. Main thread only; no state between requests.
class MobileXCallbackDispatcher final {
 public:
  MobileXCallbackDispatcher(AppDatabase database, const AppPaths& paths, NoteStore store,
                            std::shared_ptr<URLFetcher> fetcher, std::function<bool()> canAccess,
                            Clock& clock = SystemClock::shared());

  // Throws MobileXCallbackFailure, kivo::Cancelled, or the error of the operation it called
  // (AutomationError, StoreError, database and attachment errors, the fetcher's).
  MobileXCallbackResult perform(const MobileXCallbackRequest& request,
                                const std::optional<std::string>& token,
                                const std::optional<std::string>& selectedNoteID,
                                const std::optional<std::string>& clipboard,
                                std::stop_token stop = {}) const;

  // Whether the request carries the valid token; unauthorized for a wrong or unexpected one,
  // and for "selected" or "tags" without one.
  static bool authorize(const MobileXCallbackRequest& request,
                        const std::optional<std::string>& token);
  // The base with `values` in its query, in key order, in place of its items of those names.
  static std::optional<std::string> callbackURL(const std::optional<std::string>& base,
                                                const std::map<std::string, std::string>& values);

  static std::optional<std::string> optionalParameter(std::string_view name,
                                                      const MobileXCallbackRequest::Parameters& p);
  static std::string requiredParameter(std::string_view name,
                                       const MobileXCallbackRequest::Parameters& p);
  // Compact, keys sorted, "/" written as "\/".
  static std::string jsonText(const JSONValue& value);
  // The HTML with relative src and href values resolved against an http or https base.
  static std::string absolutizeHTML(std::string_view html, const std::optional<std::string>& base);
  // The first section whose heading has the title key of `heading`; missingHeader otherwise.
  static std::size_t headerIndex(std::string_view heading, const NoteSections& sections);
  // The text of create and add-text: the clipboard or "text", after an optional timestamp line.
  std::string composeText(const MobileXCallbackRequest& request,
                          const std::optional<std::string>& clipboard) const;
  // The normalised paths of "tags", in order; StoreError invalidTag for one that is not.
  static std::vector<std::string> tagList(const MobileXCallbackRequest::Parameters& p);
  struct File {
    std::string content;
    std::string name;
  };
  static std::optional<File> fileParameter(const MobileXCallbackRequest::Parameters& p);
  static constexpr std::size_t maxFileBytes = 52'428'800;

  Note resolveNote(const MobileXCallbackRequest& request,
                   const std::optional<std::string>& selectedNoteID) const;
  // Whether a note that is locked, and not deleted, carries the tag of this key or a subtag.
  static bool lockedNotesUseTag(Connection& connection, const std::string& key);

 private:
  struct Call {
    const MobileXCallbackRequest& request;
    bool tokenValid;
    const std::optional<std::string>& selectedNoteID;
    const std::optional<std::string>& clipboard;
    std::stop_token stop;
  };
  // Refuses a request without the valid token that would change the library beyond opening,
  // creating and adding.
  static void requireToken(const Call& call);

  MobileXCallbackResult openNote(const Call& call) const;
  MobileXCallbackResult create(const Call& call) const;
  MobileXCallbackResult grabURL(const Call& call) const;
  MobileXCallbackResult addToNote(const Call& call, bool file) const;
  MobileXCallbackResult renameOrDeleteTag(const Call& call, bool rename) const;
  MobileXCallbackResult trashOrArchive(const Call& call, NoteLocation target) const;
  MobileXCallbackResult showScope(const Call& call) const;
  MobileXCallbackResult tags() const;

  // Create steps 3 to 12 over a composed text and the images of a converted page.
  Note createFrom(const Call& call, std::string text, std::vector<ImportedAttachment> images) const;
  // "markdown" of a page: relative links made absolute first, no image limits.
  static std::pair<std::string, std::vector<ImportedAttachment>> pageMarkdown(
      std::string_view html, const std::optional<std::string>& base);
  std::map<std::string, std::string> noteValues(const Note& note, bool tokenValid) const;
  std::vector<NoteListItem> listNotes(const std::string& search, const SidebarScope& scope,
                                      Connection& connection) const;
  void pin(const std::string& noteId) const;
  void addTags(const std::vector<std::string>& tags, const std::string& noteId) const;
  void checkAccess(const std::stop_token& stop) const;

  AppDatabase database_;
  NoteStore store_;
  AttachmentStore attachments_;
  std::shared_ptr<URLFetcher> fetcher_;
  std::function<bool()> canAccess_;
  Clock& clock_;
};

}  // namespace kivo
