// The direct x-callback dispatcher: parsing a link, the token rule, the action table, and the
// parameter readers, note lookup and JSON text every action shares.

#include "automation/xcallback/mobile_x_callback_dispatcher.h"

#include <algorithm>
#include <array>
#include <set>

#include "automation/base/automation_token.h"
#include "automation/service/note_selector.h"
#include "automation/xcallback/x_callback_executor.h"
#include "foundation/title_key.h"
#include "parser/link_destination.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

using Kind = MobileXCallbackFailure::Kind;

constexpr std::size_t kMaxURLBytes = 73'400'320;

constexpr std::array<std::string_view, 9> kFlags = {"selected",  "clipboard", "pin",
                                                    "edit",      "timestamp", "exclude_trashed",
                                                    "open_note", "new_line",  "wait"};

MobileXCallbackFailure invalidRequest() { return MobileXCallbackFailure(Kind::invalidRequest); }

const char* description(Kind kind) {
  switch (kind) {
    case Kind::missingParameter:
      return "a required parameter is missing: ";
    case Kind::invalidRequest:
      return "the request is not valid";
    case Kind::unauthorized:
      return "the request is not authorized";
    case Kind::locked:
      return "the library or the note is locked";
    case Kind::missingNote:
      return "no note matches the request";
    case Kind::emptyNote:
      return "the note would be empty";
    case Kind::missingHeader:
      return "the note has no such heading";
  }
  return "the request failed";
}

// The authority's user information and port, which no link of ours carries.
bool hasUserOrPort(const URLReference& parts) {
  if (!parts.authority) return false;
  const std::string& authority = *parts.authority;
  if (authority.find('@') != std::string::npos) return true;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
  return colon != std::string::npos;
}

const char* const kNoteByTitleKey =
    "SELECT * FROM note WHERE titleKey=? AND deletedAt IS NULL "
    "ORDER BY modifiedAt DESC,id DESC LIMIT 1";
const char* const kUntrashedNoteByTitleKey =
    "SELECT * FROM note WHERE titleKey=? AND deletedAt IS NULL AND location!='trash' "
    "ORDER BY modifiedAt DESC,id DESC LIMIT 1";

}  // namespace

MobileXCallbackFailure::MobileXCallbackFailure(Kind kind, std::string parameter)
    : Error(std::string(description(kind)) + parameter),
      kind_(kind),
      parameter_(std::move(parameter)) {}

// ---- the request

MobileXCallbackRequest MobileXCallbackRequest::parse(std::string_view url) {
  if (url.size() > kMaxURLBytes) throw invalidRequest();
  const std::optional<URLReference> parts = URLReference::split(url);
  if (!parts || !parts->scheme ||
      !XCallbackRequest::acceptedSchemes().count(asciiLowercased(*parts->scheme)))
    throw invalidRequest();
  if (parts->host() != std::optional<std::string>(XCallbackRequest::host)) throw invalidRequest();
  if (hasUserOrPort(*parts) || parts->fragment) throw invalidRequest();
  const std::optional<std::string> path = removingPercentEncoding(parts->path);
  if (!path) throw invalidRequest();

  MobileXCallbackRequest request;
  request.action = path->empty() ? std::string() : path->substr(1);
  const auto items = decodedQueryItems(parts->query.value_or(""));
  if (!items) throw invalidRequest();
  for (const auto& [name, value] : *items)
    if (!request.parameters.emplace(name, value).second) throw invalidRequest();
  request.success = callbackParameter("x-success", request.parameters);
  request.failure = callbackParameter("x-error", request.parameters);
  for (std::string_view flag : kFlags) {
    const auto found = request.parameters.find(std::string(flag));
    if (found != request.parameters.end() && found->second != "yes" && found->second != "no")
      throw invalidRequest();
  }
  return request;
}

std::optional<std::string> MobileXCallbackRequest::callbackParameter(std::string_view name,
                                                                     const Parameters& parameters) {
  const auto found = parameters.find(std::string(name));
  if (found == parameters.end()) return std::nullopt;
  const std::optional<URLReference> parts = URLReference::split(found->second);
  if (found->second.empty() || !parts || !parts->scheme) throw invalidRequest();
  // The executor's rule, which keeps the web and browsers out too; "bear" links as well.
  const std::string scheme = asciiLowercased(*parts->scheme);
  if (!isAllowedCallbackScheme(scheme) || scheme == "bear") throw invalidRequest();
  if (parts->authority && parts->authority->find('@') != std::string::npos) throw invalidRequest();
  return found->second;
}

bool MobileXCallbackRequest::flag(std::string_view name) const {
  const auto found = parameters.find(std::string(name));
  return found != parameters.end() && found->second == "yes";
}

// ---- the dispatcher

MobileXCallbackDispatcher::MobileXCallbackDispatcher(AppDatabase database, const AppPaths& paths,
                                                     NoteStore store,
                                                     std::shared_ptr<URLFetcher> fetcher,
                                                     std::function<bool()> canAccess, Clock& clock)
    : database_(std::move(database)),
      store_(std::move(store)),
      attachments_(AppPaths{paths.root}, database_),
      fetcher_(std::move(fetcher)),
      canAccess_(std::move(canAccess)),
      clock_(clock) {}

bool MobileXCallbackDispatcher::authorize(const MobileXCallbackRequest& request,
                                          const std::optional<std::string>& token) {
  const auto given = request.parameters.find("token");
  if (given != request.parameters.end()) {
    if (!token || !AutomationToken::matches(given->second, *token))
      throw MobileXCallbackFailure(Kind::unauthorized);
    return true;
  }
  if (request.flag("selected") || request.action == "tags")
    throw MobileXCallbackFailure(Kind::unauthorized);
  return false;
}

void MobileXCallbackDispatcher::requireToken(const Call& call) {
  if (!call.tokenValid) throw MobileXCallbackFailure(Kind::unauthorized);
}

void MobileXCallbackDispatcher::checkAccess(const std::stop_token& stop) const {
  throwIfCancelled(stop);
  if (canAccess_ && !canAccess_()) throw MobileXCallbackFailure(Kind::locked);
}

MobileXCallbackResult MobileXCallbackDispatcher::perform(
    const MobileXCallbackRequest& request, const std::optional<std::string>& token,
    const std::optional<std::string>& selectedNoteID, const std::optional<std::string>& clipboard,
    std::stop_token stop) const {
  const bool tokenValid = authorize(request, token);
  checkAccess(stop);
  const Call call{request, tokenValid, selectedNoteID, clipboard, stop};
  const std::string& action = request.action;
  if (action == "open-note") return openNote(call);
  if (action == "create") return create(call);
  if (action == "grab-url") return grabURL(call);
  if (action == "add-text") return addToNote(call, /*file=*/false);
  if (action == "add-file") return addToNote(call, /*file=*/true);
  if (action == "rename-tag") return renameOrDeleteTag(call, /*rename=*/true);
  if (action == "delete-tag") return renameOrDeleteTag(call, /*rename=*/false);
  if (action == "trash") return trashOrArchive(call, NoteLocation::trash);
  if (action == "archive") return trashOrArchive(call, NoteLocation::archive);
  if (action == "tags") return tags();
  if (action == "open-workspace") {
    MobileXCallbackResult result;
    result.workspace = requiredParameter("name", request.parameters);
    result.changesWorkspace = true;
    return result;
  }
  if (action == "close-workspace") {
    MobileXCallbackResult result;
    result.changesWorkspace = true;
    return result;
  }
  static const std::set<std::string> scopes = {"open-tag", "search", "untagged",
                                               "todo",     "today",  "locked"};
  if (scopes.count(action)) return showScope(call);
  throw invalidRequest();
}

std::optional<std::string> MobileXCallbackDispatcher::optionalParameter(
    std::string_view name, const MobileXCallbackRequest::Parameters& p) {
  const auto found = p.find(std::string(name));
  if (found == p.end()) return std::nullopt;
  return found->second;
}

std::string MobileXCallbackDispatcher::requiredParameter(
    std::string_view name, const MobileXCallbackRequest::Parameters& p) {
  std::optional<std::string> value = optionalParameter(name, p);
  if (!value || value->empty()) throw MobileXCallbackFailure::missingParameter(std::string(name));
  return std::move(*value);
}

std::optional<std::string> MobileXCallbackDispatcher::callbackURL(
    const std::optional<std::string>& base, const std::map<std::string, std::string>& values) {
  if (!base) return std::nullopt;
  std::optional<URLReference> parts = URLReference::split(*base);
  if (!parts) return std::nullopt;
  std::string query;
  const auto add = [&query](std::string_view item) {
    if (!query.empty()) query += '&';
    query += item;
  };
  // Kept items stay as they were written; only their names are decoded to compare.
  const std::string baseQuery = parts->query.value_or("");
  std::string_view rest = baseQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.empty()) continue;
    const auto decoded = decodedQueryItems(item);
    if (decoded && !decoded->empty() && values.count(decoded->front().first)) continue;
    add(item);
  }
  for (const auto& [name, value] : values) add(encodedCallbackQueryItem(name, value));
  if (parts->query || !values.empty()) parts->query = query;
  return parts->text();
}

std::string MobileXCallbackDispatcher::jsonText(const JSONValue& value) {
  const std::string compact = value.compactText(/*sortKeys=*/true);
  // A "/" only ever stands inside a string of JSON text.
  std::string out;
  out.reserve(compact.size());
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

Note MobileXCallbackDispatcher::resolveNote(
    const MobileXCallbackRequest& request, const std::optional<std::string>& selectedNoteID) const {
  const bool untrashedOnly = request.flag("exclude_trashed");
  std::optional<std::string> id;
  if (request.flag("selected")) {
    if (!selectedNoteID) throw MobileXCallbackFailure(Kind::missingNote);
    id = selectedNoteID;
  } else if (auto given = optionalParameter("id", request.parameters); given && !given->empty()) {
    id = std::move(given);
  }
  if (id) {
    const Note note = database_.read([&](Connection& connection) {
      return NoteSelector::resolve(NoteSelector::id(*id), NoteScope{}, connection);
    });
    if (note.isLocked) throw MobileXCallbackFailure(Kind::locked);
    if (untrashedOnly && note.location == NoteLocation::trash)
      throw MobileXCallbackFailure(Kind::missingNote);
    return note;
  }
  const std::string key = TitleKey::make(requiredParameter("title", request.parameters));
  const std::optional<Note> found = database_.read([&](Connection& connection) {
    auto statement = connection.prepare(untrashedOnly ? kUntrashedNoteByTitleKey : kNoteByTitleKey);
    statement.bindAll(key);
    return statement.step() ? std::optional<Note>(Note::fromRow(statement)) : std::nullopt;
  });
  if (!found) throw MobileXCallbackFailure(Kind::missingNote);
  if (found->isLocked) throw MobileXCallbackFailure(Kind::locked);
  return *found;
}

}  // namespace kivo
