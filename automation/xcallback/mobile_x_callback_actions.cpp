// The direct x-callback actions: the note actions (open, create, grab a page, add text or a
// file) and the tag, location, workspace and scope actions.

#include <array>

#include "attachments/attachment_markdown.h"
#include "automation/net/download_url.h"
#include "automation/service/note_record.h"
#include "automation/text/edit_engine.h"
#include "automation/text/text_occurrences.h"
#include "automation/xcallback/mobile_x_callback_dispatcher.h"
#include "automation/xcallback/x_callback_executor.h"
#include "foundation/base64.h"
#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_unicode.h"
#include "foundation/title_key.h"
#include "foundation/utf8.h"
#include "importing/html_to_markdown.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"
#include "parser/url_reference.h"
#include "readside/library_queries.h"
#include "store/settings.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

using Kind = MobileXCallbackFailure::Kind;

MobileXCallbackFailure failure(Kind kind) { return MobileXCallbackFailure(kind); }

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlankByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

struct LinkValue {
  std::size_t start = 0;  // of the value, inside its quotes
  std::size_t length = 0;
  std::size_t end = 0;  // after the closing quote
};

// A src or href attribute whose value stands in matching quotes and holds neither quote, at
// `at`; scanned by hand so that long values cannot exhaust a regular expression's stack.
std::optional<LinkValue> linkAttributeAt(std::string_view html, std::size_t at) {
  if (at > 0 && isWordByte(html[at - 1])) return std::nullopt;
  std::size_t i = at;
  if (startsWithNoCase(html, i, "src")) {
    i += 3;
  } else if (startsWithNoCase(html, i, "href")) {
    i += 4;
  } else {
    return std::nullopt;
  }
  while (i < html.size() && isBlankByte(html[i])) ++i;
  if (i >= html.size() || html[i] != '=') return std::nullopt;
  ++i;
  while (i < html.size() && isBlankByte(html[i])) ++i;
  if (i >= html.size() || (html[i] != '"' && html[i] != '\'')) return std::nullopt;
  const char quote = html[i];
  const std::size_t start = ++i;
  while (i < html.size() && html[i] != '"' && html[i] != '\'') ++i;
  if (i >= html.size() || html[i] != quote) return std::nullopt;
  return LinkValue{start, i - start, i + 1};
}

std::string trimmedText(std::string_view text) {
  return std::string(trimmed(text, isWhitespaceScalar));
}

// The pieces between commas, empty ones dropped, each as the store validates it (untrimmed).
std::vector<std::string> validatedTagPaths(const std::string& text) {
  std::vector<std::string> paths;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string piece = text.substr(from, comma - from);
    from = comma + 1;
    if (!piece.empty()) paths.push_back(validatedTag(piece).path);
  }
  return paths;
}

enum class Mode { append, prepend, replace, replaceAll };

Mode modeParameter(const std::optional<std::string>& value) {
  if (!value || *value == "append") return Mode::append;
  if (*value == "prepend") return Mode::prepend;
  if (*value == "replace") return Mode::replace;
  if (*value == "replace_all") return Mode::replaceAll;
  throw failure(Kind::invalidRequest);
}

// The lines up to the title line (below any front matter), then the text on a line of its own.
std::string replacingBelowTitleLine(std::string_view added, std::string_view text) {
  const std::size_t title = NoteParser::frontMatterLineCount(text);
  std::size_t end = 0;
  for (std::size_t line = 0; line <= title; ++line) {
    const std::size_t feed = text.find('\n', end);
    if (feed == std::string_view::npos) {
      end = text.size();
      break;
    }
    end = line == title ? feed : feed + 1;
  }
  std::string result(text.substr(0, end));
  if (!added.empty()) result += "\n" + std::string(added);
  return result;
}

std::string replacingSection(std::string_view added, std::string_view text,
                             const NoteSections::Section& section) {
  std::string result(text.substr(0, section.headingEnd));
  result += added;
  if (!added.empty() && added.back() != '\n') result += '\n';
  result += text.substr(section.range.upper);
  return replacingInvalidUtf8(result);
}

}  // namespace

// ---- shared readers

std::string MobileXCallbackDispatcher::composeText(
    const MobileXCallbackRequest& request, const std::optional<std::string>& clipboard) const {
  std::string text = request.flag("clipboard")
                         ? clipboard.value_or("")
                         : optionalParameter("text", request.parameters).value_or("");
  if (!request.flag("timestamp")) return text;
  return NoteRecord::timestampText(clock_.now()) + "\n" + text;
}

std::vector<std::string> MobileXCallbackDispatcher::tagList(
    const MobileXCallbackRequest::Parameters& p) {
  return validatedTagPaths(optionalParameter("tags", p).value_or(""));
}

std::optional<MobileXCallbackDispatcher::File> MobileXCallbackDispatcher::fileParameter(
    const MobileXCallbackRequest::Parameters& p) {
  if (!p.count("file") && !p.count("filename")) return std::nullopt;
  std::string name = requiredParameter("filename", p);
  const std::string encoded = requiredParameter("file", p);
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
    throw failure(Kind::invalidRequest);
  // Refused before decoding: a link may carry any amount of text.
  if (encoded.size() / 4 * 3 > maxFileBytes + 3) throw failure(Kind::invalidRequest);
  std::optional<std::string> content = base64Decode(encoded);
  if (!content || content->size() > maxFileBytes) throw failure(Kind::invalidRequest);
  return File{std::move(*content), std::move(name)};
}

std::string MobileXCallbackDispatcher::absolutizeHTML(std::string_view html,
                                                      const std::optional<std::string>& base) {
  if (!base) return std::string(html);
  const std::optional<DownloadURL> baseURL = DownloadURL::parse(*base);
  if (!baseURL || (baseURL->scheme != "https" && baseURL->scheme != "http") ||
      baseURL->host.empty())
    throw failure(Kind::invalidRequest);
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < html.size();) {
    const std::optional<LinkValue> link = linkAttributeAt(html, at);
    if (!link) {
      ++at;
      continue;
    }
    const std::string_view value = html.substr(link->start, link->length);
    const std::optional<URLReference> parts = URLReference::split(value);
    std::optional<DownloadURL> resolved;
    if (!value.starts_with("#") && !(parts && parts->scheme)) resolved = baseURL->resolving(value);
    if (resolved) {
      out.append(html.substr(copied, link->start - copied));
      out += resolved->absolute;
      copied = link->start + link->length;
    }
    at = link->end;
  }
  out.append(html.substr(copied));
  return out;
}

std::size_t MobileXCallbackDispatcher::headerIndex(std::string_view heading,
                                                   const NoteSections& sections) {
  const std::string key = TitleKey::make(heading);
  for (std::size_t i = 0; i < sections.sections.size(); ++i) {
    const std::string& line = sections.sections[i].headingLine;
    const NoteMetadata metadata = NoteParser::metadata(line);
    const std::string& text = metadata.headings.empty() ? line : metadata.headings.front().text;
    if (TitleKey::make(text) == key) return i;
  }
  throw failure(Kind::missingHeader);
}

std::map<std::string, std::string> MobileXCallbackDispatcher::noteValues(const Note& note,
                                                                         bool tokenValid) const {
  if (!tokenValid) return {};
  const std::vector<std::string> tags = NoteParser::metadata(note.text).tags;
  return {{"note", note.text},
          {"identifier", note.id},
          {"title", note.title},
          {"tags", jsonText(JSONValue(JSONValue::Array(tags.begin(), tags.end())))},
          {"is_trashed", note.location == NoteLocation::trash ? "yes" : "no"},
          {"modificationDate", NoteRecord::timestampText(note.modifiedAt)},
          {"creationDate", NoteRecord::timestampText(note.createdAt)}};
}

void MobileXCallbackDispatcher::pin(const std::string& noteId) const {
  store_.setPinned({noteId}, true, std::nullopt);
}

void MobileXCallbackDispatcher::addTags(const std::vector<std::string>& tags,
                                        const std::string& noteId) const {
  const TagPosition position = Settings(database_).tagPosition();
  for (const std::string& tag : tags) store_.addTag(tag, {noteId}, position, clock_.now(), false);
}

// ---- note actions

MobileXCallbackResult MobileXCallbackDispatcher::openNote(const Call& call) const {
  const auto& p = call.request.parameters;
  const Note note = resolveNote(call.request, call.selectedNoteID);
  if (call.request.flag("pin")) pin(note.id);
  MobileXCallbackResult result;
  result.values = noteValues(note, call.tokenValid);
  if (optionalParameter("open_note", p) != "no") result.noteID = note.id;
  result.header = optionalParameter("header", p);
  result.find = optionalParameter("search", p);
  result.edit = call.request.flag("edit");
  return result;
}

std::pair<std::string, std::vector<ImportedAttachment>> MobileXCallbackDispatcher::pageMarkdown(
    std::string_view html, const std::optional<std::string>& base) {
  HTMLToMarkdown::Result converted =
      HTMLToMarkdown::convert(absolutizeHTML(html, base), std::nullopt, std::nullopt, false, false);
  return {std::move(converted.markdown), std::move(converted.images)};
}

MobileXCallbackResult MobileXCallbackDispatcher::create(const Call& call) const {
  const auto& p = call.request.parameters;
  std::string text = composeText(call.request, call.clipboard);
  std::vector<ImportedAttachment> images;
  if (const std::optional<std::string> type = optionalParameter("type", p);
      type && *type != "markdown") {
    if (*type != "html") throw failure(Kind::invalidRequest);
    std::optional<std::string> base = optionalParameter("url", p);
    if (base && !URLReference::split(*base)) base.reset();
    std::tie(text, images) = pageMarkdown(text, base);
  }
  const Note note = createFrom(call, std::move(text), std::move(images));
  MobileXCallbackResult result;
  result.values = {{"identifier", note.id}, {"title", note.title}};
  if (optionalParameter("open_note", p) != "no") result.noteID = note.id;
  result.edit = call.request.flag("edit");
  return result;
}

MobileXCallbackResult MobileXCallbackDispatcher::grabURL(const Call& call) const {
  const auto& p = call.request.parameters;
  const DownloadURL url = parseAttachmentURL(requiredParameter("url", p));
  if (!fetcher_) throw failure(Kind::invalidRequest);
  URLFetcher::Result page = fetcher_->fetch(url.absolute);
  checkAccess(call.stop);
  std::string body(page.body.begin(), page.body.end());
  page.body.clear();
  if (!detail::isValidUtf8(body)) throw failure(Kind::invalidRequest);
  auto [text, images] = pageMarkdown(body, url.absolute);
  body.clear();
  const Note note = createFrom(call, std::move(text), std::move(images));
  MobileXCallbackResult result;
  if (optionalParameter("wait", p) != "no")
    result.values = {{"identifier", note.id}, {"title", note.title}};
  if (optionalParameter("open_note", p) != "no") result.noteID = note.id;
  result.edit = call.request.flag("edit");
  return result;
}

Note MobileXCallbackDispatcher::createFrom(const Call& call, std::string text,
                                           std::vector<ImportedAttachment> images) const {
  const auto& p = call.request.parameters;
  const std::optional<File> file = fileParameter(p);
  const std::vector<std::string> tags = tagList(p);
  if (const std::optional<std::string> title = optionalParameter("title", p);
      title && !title->empty())
    text = "# " + *title + (text.empty() ? "" : "\n" + text);
  if (!file && trimmedText(text).empty()) throw failure(Kind::emptyNote);

  const Note created = store_.createNote(text, clock_.now());
  try {
    for (const ImportedAttachment& image : images)
      attachments_.addData(image.data, image.filename, created.id);
    if (file) {
      const std::string name = attachments_.addData(file->content, file->name, created.id);
      store_.commitText(created.id,
                        text + (text.empty() ? "" : "\n") + AttachmentMarkdown::link(name),
                        created.revision, clock_.now(), false);
    }
    addTags(tags, created.id);
    if (call.request.flag("pin")) pin(created.id);
  } catch (...) {
    // A partly created note goes again, its files with it.
    try {
      store_.deletePermanently({created.id});
    } catch (...) {
    }
    throw;
  }
  return store_.note(created.id).value_or(created);
}

MobileXCallbackResult MobileXCallbackDispatcher::addToNote(const Call& call, bool withFile) const {
  const auto& p = call.request.parameters;
  const Note note = resolveNote(call.request, call.selectedNoteID);
  if (note.isReadOnly) throw failure(Kind::locked);
  const Mode mode = modeParameter(optionalParameter("mode", p));
  // Replacing what a note says is no mere addition: it takes the token, as the executor does.
  if (mode == Mode::replace || mode == Mode::replaceAll) requireToken(call);
  const NoteSections sections = NoteSections::parse(note.text);
  std::optional<std::size_t> target;
  if (const std::optional<std::string> header = optionalParameter("header", p))
    target = headerIndex(*header, sections);
  const std::vector<std::string> tags = tagList(p);
  std::string text = composeText(call.request, call.clipboard);
  if (withFile) {
    const std::optional<File> file = fileParameter(p);
    if (!file) throw MobileXCallbackFailure::missingParameter("file");
    text = AttachmentMarkdown::link(attachments_.addData(file->content, file->name, note.id));
  }

  const TagPosition position = Settings(database_).tagPosition();
  const std::optional<NoteSections::Target> section =
      target ? std::optional(NoteSections::Target::section(*target)) : std::nullopt;
  std::string updated;
  switch (mode) {
    case Mode::replaceAll:
      updated = text;
      break;
    case Mode::replace:
      updated = target ? replacingSection(text, note.text, sections.sections[*target])
                       : replacingBelowTitleLine(text, note.text);
      break;
    case Mode::prepend:
      updated = insertIntoNote(text, false, section, note.text, position).text;
      break;
    case Mode::append:
      if (target || withFile || call.request.flag("new_line"))
        updated = insertIntoNote(text, true, section, note.text, position).text;
      else
        updated = note.text + text;
      break;
  }
  store_.commitText(note.id, updated, note.revision, clock_.now(), false);
  addTags(tags, note.id);

  MobileXCallbackResult result;
  result.values = noteValues(store_.note(note.id).value_or(note), call.tokenValid);
  if (optionalParameter("open_note", p) != "no") result.noteID = note.id;
  result.edit = call.request.flag("edit");
  return result;
}

// ---- tag, location, workspace and scope actions

MobileXCallbackResult MobileXCallbackDispatcher::tags() const {
  const std::vector<TagNode> tree = database_.read(
      [](Connection& connection) { return LibraryQueries::tagTree(std::nullopt, connection); });
  MobileXCallbackResult result;
  result.values = {{"tags", jsonText(JSONValue(tagNameObjects(tree)))}};
  return result;
}

MobileXCallbackResult MobileXCallbackDispatcher::renameOrDeleteTag(const Call& call,
                                                                   bool rename) const {
  const auto& p = call.request.parameters;
  const std::string name = requiredParameter("name", p);
  // Rewriting every note that carries a tag takes the token, as the executor's rule has it.
  requireToken(call);
  const std::string key = CanonicalKey::make(name);
  if (database_.read([&](Connection& connection) { return lockedNotesUseTag(connection, key); }))
    throw failure(Kind::locked);
  MobileXCallbackResult result;
  if (rename) {
    const std::string path = validatedTag(requiredParameter("new_name", p)).path;
    result.tagRewrite = TagRewrites::renameTag(store_, name, path, clock_.now(), false);
    result.renamedTagFrom = name;
    result.renamedTagTo = path;
  } else {
    result.tagRewrite = TagRewrites::deleteTag(store_, name, clock_.now(), false);
    result.deletedTag = name;
  }
  return result;
}

MobileXCallbackResult MobileXCallbackDispatcher::trashOrArchive(const Call& call,
                                                                NoteLocation target) const {
  const auto& p = call.request.parameters;
  std::vector<std::string> ids;
  if (const std::optional<std::string> id = optionalParameter("id", p); id && !id->empty()) {
    requireToken(call);
    ids.push_back(resolveNote(call.request, call.selectedNoteID).id);
  } else {
    const std::string search = requiredParameter("search", p);
    requireToken(call);
    const std::vector<NoteListItem> rows = database_.read([&](Connection& connection) {
      return listNotes(search, SidebarScope::notes(), connection);
    });
    for (const NoteListItem& row : rows)
      if (!row.isLocked) ids.push_back(row.id);
  }
  MobileXCallbackResult result;
  if (target == NoteLocation::trash) {
    store_.trash(ids, clock_.now());
    result.scope = SidebarScope::trash();
  } else {
    store_.archive(ids, clock_.now());
    result.scope = SidebarScope::archive();
  }
  return result;
}

MobileXCallbackResult MobileXCallbackDispatcher::showScope(const Call& call) const {
  const auto& p = call.request.parameters;
  const std::string& action = call.request.action;
  std::string query = optionalParameter("search", p).value_or("");
  SidebarScope scope = SidebarScope::notes();
  if (action == "open-tag") {
    const std::vector<std::string> paths = validatedTagPaths(requiredParameter("name", p));
    if (paths.empty()) throw failure(Kind::invalidRequest);
    if (paths.size() == 1) {
      scope = SidebarScope::tag(paths.front());
    } else {
      query.clear();
      for (const std::string& path : paths) query += (query.empty() ? "#" : " or #") + path + "#";
    }
  } else if (action == "search") {
    if (const std::optional<std::string> tag = optionalParameter("tag", p))
      scope = SidebarScope::tag(*tag);
    query = optionalParameter("term", p).value_or("");
  } else if (action == "untagged") {
    scope = SidebarScope::untagged();
  } else if (action == "todo") {
    scope = SidebarScope::todo();
  } else if (action == "today") {
    scope = SidebarScope::today();
  } else {
    scope = SidebarScope::locked();
  }

  MobileXCallbackResult result;
  result.scope = scope;
  result.query = query;
  if (!call.tokenValid || action == "locked") return result;
  const std::vector<NoteListItem> rows =
      database_.read([&](Connection& connection) { return listNotes(query, scope, connection); });
  JSONValue::Array notes;
  for (const NoteListItem& row : rows) {
    if (row.isLocked) continue;
    const std::optional<Note> note = store_.note(row.id);
    const std::vector<std::string> tags =
        note ? NoteParser::metadata(note->text).tags : std::vector<std::string>{};
    notes.emplace_back(JSONValue::Object{
        {"identifier", JSONValue(row.id)},
        {"title", JSONValue(row.title)},
        {"tags", JSONValue(JSONValue::Array(tags.begin(), tags.end()))},
        {"pin", JSONValue(row.isPinned)},
        {"modificationDate", JSONValue(NoteRecord::timestampText(row.modifiedAt))},
        {"creationDate", JSONValue(NoteRecord::timestampText(row.createdAt))}});
  }
  result.values = {{"notes", jsonText(JSONValue(std::move(notes)))}};
  return result;
}

bool MobileXCallbackDispatcher::lockedNotesUseTag(Connection& connection, const std::string& key) {
  const std::string below = key + "/";
  const auto scalars = static_cast<std::int64_t>(decodeScalars(below).size());
  return connection
             .selectOne<std::int64_t>(
                 "SELECT EXISTS(SELECT 1 FROM note_tag nt JOIN tag t ON t.id=nt.tagId JOIN note n "
                 "ON n.id=nt.noteId WHERE n.deletedAt IS NULL AND n.isLocked AND (t.pathKey=? OR "
                 "substr(t.pathKey,1,?)=?))",
                 key, scalars, below)
             .value_or(0) == 1;
}

std::vector<NoteListItem> MobileXCallbackDispatcher::listNotes(const std::string& search,
                                                               const SidebarScope& scope,
                                                               Connection& connection) const {
  return XCallbackExecutor::listedNotes(search, scope, SettingKeys::noteSort.defaultValue,
                                        clock_.now(), SearchCalendar::current(), "en_US_POSIX",
                                        connection);
}

}  // namespace kivo
