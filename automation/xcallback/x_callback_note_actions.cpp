// The x-callback note actions open-note and create, and what every note-writing action shares:
// finding the note, its text, the timestamp line and the file parameters.

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "automation/net/download_url.h"
#include "automation/text/edit_engine.h"
#include "automation/text/text_arguments.h"
#include "automation/xcallback/x_callback_executor.h"
#include "foundation/base64.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"
#include "importing/html_to_markdown.h"
#include "parser/url_reference.h"

namespace kivo {

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "yyyy-MM-dd HH:mm" in the time zone; a component the calendar cannot give counts 0.
std::string minuteStamp(Timestamp date, const std::string& timeZone) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone.release(), status);
  int parts[5] = {0, 0, 0, 0, 0};
  if (U_SUCCESS(status)) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    calendar.setTime(static_cast<UDate>(millis), status);
    const UCalendarDateFields fields[5] = {UCAL_EXTENDED_YEAR, UCAL_MONTH, UCAL_DATE,
                                           UCAL_HOUR_OF_DAY, UCAL_MINUTE};
    for (int i = 0; U_SUCCESS(status) && i < 5; ++i) {
      UErrorCode fieldStatus = U_ZERO_ERROR;
      const int value = calendar.get(fields[i], fieldStatus);
      if (U_SUCCESS(fieldStatus)) parts[i] = value + (fields[i] == UCAL_MONTH ? 1 : 0);
    }
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", parts[0], parts[1], parts[2],
                parts[3], parts[4]);
  return buffer;
}

}  // namespace

Note XCallbackExecutor::resolveNote(const XCallbackRequest& request, bool tokenValid) const {
  NoteSelector selector;
  if (flagParameter(request, "selected").value_or(false)) {
    if (!tokenValid) throw XCallbackFailure::invalidToken();
    const std::optional<std::string> id = selectedNoteId_ ? selectedNoteId_() : std::nullopt;
    if (!id) throw XCallbackFailure(2, "Note not found: no note is selected");
    selector = NoteSelector::id(*id);
  } else if (const std::optional<std::string> id = stringParameter(request, "id")) {
    selector = NoteSelector::id(*id);
  } else if (const std::optional<std::string> title = stringParameter(request, "title")) {
    selector = NoteSelector::title(*title);
  } else {
    throw XCallbackFailure(1, "Note ID or title is required");
  }
  const XCallbackFailure notFound(2, "Note not found: " + selector.text);
  Note note;
  try {
    note = read(
        [&](Connection& connection) { return NoteSelector::resolve(selector, {}, connection); });
  } catch (const XCallbackFailure& failure) {
    if (failure.code() == 2) throw notFound;
    throw;
  }
  if (flagParameter(request, "exclude_trashed").value_or(false) &&
      note.location == NoteLocation::trash)
    throw notFound;
  return note;
}

std::string XCallbackExecutor::textParameter(const XCallbackRequest& request) const {
  if (flagParameter(request, "clipboard").value_or(false))
    return (clipboard_ ? clipboard_() : std::nullopt).value_or("");
  return rawParameter(request, "text").value_or("");
}

std::string XCallbackExecutor::applyTimestamp(std::string text,
                                              const XCallbackRequest& request) const {
  if (!flagParameter(request, "timestamp").value_or(false)) return text;
  const std::string stamp = minuteStamp(context_.now(), context_.timeZone);
  return text.empty() ? stamp : stamp + "\n" + text;
}

std::optional<XCallbackExecutor::FileParameter> XCallbackExecutor::fileParameter(
    const XCallbackRequest& request) const {
  const std::optional<std::string> file = stringParameter(request, "file");
  const std::optional<std::string> filename = stringParameter(request, "filename");
  if (!file && !filename) return std::nullopt;
  if (!file || !filename) throw XCallbackFailure(1, "file and filename must be given together");
  if (!safeAttachmentFilename(filename))
    throw XCallbackFailure(1, "Invalid filename: " + *filename);
  const std::int64_t limit = std::max<std::int64_t>(context_.maxAttachmentBytes, 0);
  const auto longest = static_cast<std::size_t>(4 * ((limit + 2) / 3));
  const XCallbackFailure tooLarge(1, "Attachment is larger than " + byteCountText(limit));
  // Refused before it is copied: a link may carry any amount of text.
  if (file->size() > 2 * longest) throw tooLarge;
  std::string compact;
  compact.reserve(file->size());
  for (char c : *file)
    if (!isAsciiSpace(c)) compact += c;
  if (compact.size() > longest) throw tooLarge;
  std::optional<std::string> data = base64Decode(compact);
  if (!data || data->empty()) throw XCallbackFailure(1, "file is not valid base64");
  if (static_cast<std::int64_t>(data->size()) > limit) throw tooLarge;
  return FileParameter{std::move(*data), *filename};
}

XCallbackUIIntent XCallbackExecutor::openNoteIntent(const XCallbackRequest& request,
                                                    const std::string& id,
                                                    std::optional<std::string> header,
                                                    std::optional<std::string> find) {
  XCallbackUIIntent intent;
  if (!flagParameter(request, "open_note").value_or(true)) return intent;
  intent.value = XCallbackUIIntent::OpenNote{id,
                                             std::move(header),
                                             flagParameter(request, "new_window").value_or(false),
                                             flagParameter(request, "float").value_or(false),
                                             flagParameter(request, "edit").value_or(false),
                                             std::move(find),
                                             flagParameter(request, "show_window").value_or(true)};
  return intent;
}

MutationResult XCallbackExecutor::writeWithFile(
    const std::string& noteId, const FileParameter& file,
    const std::function<std::string(const std::string& link, const Note& note)>& place) const {
  try {
    return service_.addAttachment(NoteSelector::id(noteId), file.data, file.filename, false,
                                  [&](const std::string& link, const Note& note,
                                      const NoteSections&) { return place(link, note); });
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
}

XCallbackOutcome XCallbackExecutor::openNote(const XCallbackRequest& request) const {
  const bool tokenValid = checkToken(request);
  const Note note = resolveNote(request, tokenValid);
  XCallbackOutcome outcome;
  outcome.ui = openNoteIntent(request, note.id, stringParameter(request, "header"),
                              stringParameter(request, "search"));
  if (note.isLocked) {
    outcome.failure = XCallbackFailure(3, "Note is locked: " + note.id);
    return outcome;
  }
  try {
    if (flagParameter(request, "pin").value_or(false))
      service_.updatePins(NoteSelector::id(note.id), {"global"}, true);
    outcome.success.emplace();
    if (!tokenValid) return outcome;
    const NoteRecord record = service_.finishMutation(note.id, false);
    JSONValue::Array tags(record.tags.begin(), record.tags.end());
    *outcome.success = {{"note", record.content.value_or("")},
                        {"identifier", record.id},
                        {"title", record.title},
                        {"tags", JSONValue(std::move(tags)).compactText(false)},
                        {"is_trashed", record.location == NoteLocation::trash ? "yes" : "no"},
                        {"modificationDate", NoteRecord::timestampText(record.modified)},
                        {"creationDate", NoteRecord::timestampText(record.created)}};
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
  return outcome;
}

XCallbackExecutor::HTMLNote XCallbackExecutor::convertHTML(std::string_view html,
                                                           const XCallbackRequest& request) const {
  std::optional<std::string> baseURL;
  if (const std::optional<std::string> url = rawParameter(request, "url")) {
    std::string candidate(trimmed(*url, isWhitespaceScalar));
    if (URLReference::split(candidate)) baseURL = std::move(candidate);
  }
  const std::int64_t limit =
      std::min<std::int64_t>(std::max<std::int64_t>(context_.maxAttachmentBytes, 0), 20 << 20);
  const XCallbackFailure tooLarge(1, "The HTML images are larger than " + byteCountText(limit));
  HTMLToMarkdown::Result result = HTMLToMarkdown::convert(
      html, HTMLToMarkdown::ImageLimits{limit, limit}, std::move(baseURL), false, false);
  if (result.oversizedImages >= 1) throw tooLarge;
  std::int64_t total = 0;
  for (const ImportedAttachment& image : result.images) {
    const auto size = static_cast<std::int64_t>(image.data.size());
    total += size;
    if (size > limit || total > limit) throw tooLarge;
    if (!safeAttachmentFilename(image.filename))
      throw XCallbackFailure(1, "Invalid image name: " + image.filename);
  }
  return HTMLNote{std::move(result.markdown), std::move(result.images)};
}

XCallbackOutcome XCallbackExecutor::create(const XCallbackRequest& request) const {
  const bool tokenValid = checkToken(request);
  std::string text = textParameter(request);
  std::vector<ImportedAttachment> images;
  if (const std::optional<std::string> type = stringParameter(request, "type");
      type && detail::searchLowercased(*type) == "html") {
    HTMLNote converted = convertHTML(text, request);
    text = std::move(converted.markdown);
    images = std::move(converted.images);
  }
  text = applyTimestamp(std::move(text), request);
  const std::optional<std::string> title = normalizedTitle(rawParameter(request, "title"));
  const std::optional<FileParameter> file = fileParameter(request);
  std::vector<std::string> tags;
  try {
    tags = parseTagList(rawParameter(request, "tags"));
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
  if (!title && images.empty() && !file && trimmed(text, isWhitespaceScalar).empty())
    throw XCallbackFailure(1, "Empty notes are not allowed");

  std::optional<std::string> created;
  try {
    NoteRecord record;
    try {
      record = service_.createNote(title, text, tags, false, std::nullopt,
                                   [&](const std::string& id) { created = id; });
    } catch (const AutomationError& error) {
      throw XCallbackFailure(error);
    }
    for (const ImportedAttachment& image : images) {
      try {
        service_.attachments().addData(image.data, image.filename, record.id);
      } catch (const std::exception& error) {
        throw XCallbackFailure(6, std::string("An image could not be stored: ") + error.what());
      }
    }
    if (file) {
      const TagPosition position = tagPosition();
      writeWithFile(record.id, *file, [&](const std::string& link, const Note& note) {
        return insertIntoNote(link, true, std::nullopt, note.text, position).text;
      });
    }
    if (flagParameter(request, "pin").value_or(false)) {
      try {
        service_.updatePins(NoteSelector::id(record.id), {"global"}, true);
      } catch (const AutomationError& error) {
        throw XCallbackFailure(error);
      }
    }
    XCallbackOutcome outcome;
    outcome.ui = openNoteIntent(request, record.id, std::nullopt, std::nullopt);
    outcome.success = XCallbackOutcome::Values{{"identifier", record.id}};
    if (tokenValid) outcome.success->emplace_back("title", record.title);
    return outcome;
  } catch (const XCallbackFailure& failure) {
    if (!created) throw;
    // A partly created note is removed for good, its files with it.
    try {
      library_.store.deletePermanently({*created});
    } catch (const std::exception& error) {
      throw XCallbackFailure(6, "The note was only partly created and could not be removed (" +
                                    *created + "): " + error.what() +
                                    ". Original error: " + failure.message());
    }
    throw;
  }
}

}  // namespace kivo
