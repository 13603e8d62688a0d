// The x-callback executor: the token rule, the dispatch, and the readers and text routines the
// action handlers share.

#include "automation/xcallback/x_callback_executor.h"

#include "automation/base/automation_token.h"
#include "automation/text/edit_engine.h"
#include "automation/text/note_sections.h"
#include "automation/text/text_occurrences.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"
#include "parser/note_parser.h"
#include "store/settings.h"

namespace kivo {

namespace {

constexpr std::array<std::string_view, 4> kModeWords = {"append", "prepend", "replace_all",
                                                        "replace"};

bool isTrimmedSpace(char32_t scalar) { return isWhitespaceScalar(scalar); }

}  // namespace

std::string_view rawValue(XCallbackMode mode) noexcept {
  return kModeWords[static_cast<std::size_t>(mode)];
}

XCallbackExecutor::XCallbackExecutor(AutomationLibrary library, AutomationContext context,
                                     TextSource selectedNoteId, TextSource clipboard)
    : library_(std::move(library)),
      context_(std::move(context)),
      selectedNoteId_(std::move(selectedNoteId)),
      clipboard_(std::move(clipboard)),
      service_(library_, context_, NoteScope{}) {}

XCallbackOutcome XCallbackExecutor::run(const XCallbackRequest& request) const noexcept {
  XCallbackOutcome failed;
  bool detailed = false;
  try {
    detailed = checkToken(request);
    XCallbackOutcome outcome = dispatch(request);
    outcome.detailedErrors = detailed;
    return outcome;
  } catch (const XCallbackFailure& failure) {
    failed.failure = failure;
  } catch (const AutomationError& error) {
    failed.failure = XCallbackFailure(error);
  } catch (const std::exception& error) {
    failed.failure = XCallbackFailure(6, error.what());
  } catch (...) {
    failed.failure = XCallbackFailure(6, "The action failed");
  }
  failed.detailedErrors = detailed;
  return failed;
}

bool XCallbackExecutor::checkToken(const XCallbackRequest& request) const {
  const auto presented = request.params.find("token");
  if (presented == request.params.end()) return false;
  std::string stored;
  try {
    stored = Settings(library_.database).value(SettingKeys::automationToken);
  } catch (...) {
    stored.clear();  // an unreadable setting refuses every token
  }
  if (!AutomationToken::matches(presented->second, stored)) throw XCallbackFailure::invalidToken();
  return true;
}

XCallbackOutcome XCallbackExecutor::dispatch(const XCallbackRequest& request) const {
  const auto rawSearch = [&] { return rawParameter(request, "search"); };
  switch (request.action) {
    case XCallbackAction::openNote:
      return openNote(request);
    case XCallbackAction::create:
      return create(request);
    case XCallbackAction::addText:
      return addText(request);
    case XCallbackAction::addFile:
      return addFile(request);
    case XCallbackAction::tags:
      return listTags(request);
    case XCallbackAction::openTag:
      return openTag(request);
    case XCallbackAction::renameTag:
      return renameTag(request);
    case XCallbackAction::deleteTag:
      return deleteTag(request);
    case XCallbackAction::trash:
      return trashOrArchive(request, NoteLocation::trash);
    case XCallbackAction::archive:
      return trashOrArchive(request, NoteLocation::archive);
    case XCallbackAction::untagged:
      return listScope(request, SidebarScope::untagged(), rawSearch());
    case XCallbackAction::todo:
      return listScope(request, SidebarScope::todo(), rawSearch());
    case XCallbackAction::today:
      return listScope(request, SidebarScope::today(), rawSearch());
    case XCallbackAction::search:
      return search(request);
    case XCallbackAction::locked: {
      XCallbackOutcome outcome;
      outcome.ui = selectIntent(request, SidebarScope::locked(), rawSearch());
      outcome.success.emplace();
      return outcome;
    }
    case XCallbackAction::grabURL:
      throw XCallbackFailure(5, "grab-url is not supported: Kivo Notes does not fetch web pages");
    case XCallbackAction::openWorkspace: {
      const std::optional<std::string> name = stringParameter(request, "name");
      if (!name) throw XCallbackFailure(1, "name is required");
      XCallbackOutcome outcome;
      outcome.ui.value = XCallbackUIIntent::OpenWorkspace{*name};
      outcome.success.emplace();
      return outcome;
    }
    case XCallbackAction::closeWorkspace: {
      XCallbackOutcome outcome;
      outcome.ui.value = XCallbackUIIntent::CloseWorkspace{};
      outcome.success.emplace();
      return outcome;
    }
  }
  throw XCallbackFailure(5, "Action not supported: " + std::string(rawValue(request.action)));
}

std::optional<std::string> XCallbackExecutor::stringParameter(const XCallbackRequest& request,
                                                              const std::string& name) {
  const auto found = request.params.find(name);
  if (found == request.params.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> XCallbackExecutor::rawParameter(const XCallbackRequest& request,
                                                           const std::string& name) {
  const auto found = request.params.find(name);
  if (found == request.params.end()) return std::nullopt;
  return found->second;
}

std::optional<bool> XCallbackExecutor::flagParameter(const XCallbackRequest& request,
                                                     const std::string& name) {
  const auto found = request.params.find(name);
  if (found == request.params.end()) return std::nullopt;
  const std::string value = detail::searchLowercased(found->second);
  if (value == "yes") return true;
  if (value == "no") return false;
  return std::nullopt;
}

XCallbackUIIntent XCallbackExecutor::selectIntent(const XCallbackRequest& request,
                                                  SidebarScope scope,
                                                  const std::optional<std::string>& search) {
  XCallbackUIIntent intent;
  intent.value = XCallbackUIIntent::Select{std::move(scope),
                                           search && !search->empty() ? search : std::nullopt,
                                           flagParameter(request, "show_window").value_or(true)};
  return intent;
}

std::optional<XCallbackMode> XCallbackExecutor::parseMode(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string lowered = detail::searchLowercased(*value);
  for (std::size_t i = 0; i < kModeWords.size(); ++i)
    if (kModeWords[i] == lowered) return static_cast<XCallbackMode>(i);
  throw XCallbackFailure(
      1, "Invalid mode: " + *value + " (use prepend, append, replace_all or replace)");
}

std::size_t XCallbackExecutor::sectionIndex(std::string_view header, std::string_view text) {
  const std::string key = detail::searchLowercased(collapseWhitespace(header));
  const NoteSections sections = NoteSections::parse(text);
  for (std::size_t i = 0; i < sections.sections.size(); ++i)
    if (headingKey(sections.sections[i].headingLine) == key) return i;
  throw AutomationError(ErrorCode::usage, "Header not found: " + std::string(header));
}

std::string XCallbackExecutor::headingKey(std::string_view line) {
  std::string_view text = trimmed(line, isTrimmedSpace);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  text = trimmed(text, isTrimmedSpace);
  if (!text.empty() && text.back() == '#') {
    std::size_t run = text.size();
    while (run > 0 && text[run - 1] == '#') --run;
    // Only a run after a space is a closing sequence: "Plans#2" keeps its number sign.
    if (run > 0 && text[run - 1] == ' ') text = text.substr(0, run);
  }
  return detail::searchLowercased(collapseWhitespace(text));
}

std::optional<std::string> XCallbackExecutor::appendingInline(std::string_view added,
                                                              std::optional<std::size_t> section,
                                                              std::string_view text,
                                                              TagPosition tags) {
  const std::vector<std::size_t> starts = utf8LineStarts(text);
  std::size_t u = 0;
  std::size_t b = 0;
  if (!section) {
    u = notePrependOffset(true, text, starts, tags);
    const std::size_t title = NoteParser::frontMatterLineCount(text);
    if (title + 1 >= starts.size()) return std::nullopt;
    b = starts[title + 1];
  } else {
    const NoteSections sections = NoteSections::parse(text);
    if (*section >= sections.sections.size()) return std::nullopt;
    const ByteRange range = sections.targetRange(NoteSections::Target::section(*section));
    u = lastContentLineEnd(text, starts, range.lower, range.upper).value_or(range.lower);
    b = sections.sections[*section].headingEnd;
  }
  if (u <= b) return std::nullopt;
  if (text[u - 1] == '\n') {
    --u;
    if (u > 0 && text[u - 1] == '\r') --u;
  }
  std::string result(text.substr(0, u));
  result += added;
  result += text.substr(u);
  return replacingInvalidUtf8(result);
}

std::string XCallbackExecutor::replacingBelowTitle(std::string_view newText,
                                                   std::string_view text) {
  const std::vector<std::size_t> starts = utf8LineStarts(text);
  const std::size_t title = NoteParser::frontMatterLineCount(text);
  if (text.empty() || title >= starts.size()) return std::string(newText);
  std::string kept(text.substr(0, title + 1 < starts.size() ? starts[title + 1] : text.size()));
  if (!kept.empty() && kept.back() != '\n') kept += lineEnding(text, starts);
  return replacingInvalidUtf8(kept) + std::string(newText);
}

TagPosition XCallbackExecutor::tagPosition() const {
  try {
    return Settings(library_.database).tagPosition();
  } catch (...) {
    throw XCallbackFailure(AutomationError::fromReadError(std::current_exception()));
  }
}

}  // namespace kivo
