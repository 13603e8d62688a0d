/*
 * Gathers the backlinks of a note, turns a plain mention of a title into a wiki link, and works
 * out which note a followed link opens. The database work runs in callbacks of the note store, so
 * linkMention makes its checks and its update on one connection. It takes a mention found earlier,
 * looks for it again in the current text and replaces just those bytes. wikiLinkTarget tries the
 * title as written, then its visible text, and creates a note when neither is found.
 */
#include "links/note_links.h"

#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/text_normalization.h"
#include "foundation/text_offsets.h"
#include "foundation/title_key.h"
#include "foundation/utf8.h"
#include "store/note_rows.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

// The values are the text, a flag that keeps the old modification time, the new time, the id and
// the expected revision. A note read at revision 5 is updated only while it is still at 5, and
// then moves to 6; otherwise no row matches and the count is 0.
constexpr const char* kLinkMentionSQL =
    "UPDATE note SET text = ?, modifiedAt = CASE WHEN ? THEN modifiedAt ELSE ? END,\n"
    "    revision = revision + 1 WHERE id = ? AND revision = ?";

std::string messageFor(MentionLinkError::Kind kind) {
  switch (kind) {
    case MentionLinkError::Kind::titleNotLinkable:
      return "The note's title cannot be written as a link.";
    case MentionLinkError::Kind::stale:
      return "The mention has changed since it was found.";
    case MentionLinkError::Kind::notEditable:
      return "The note with the mention cannot be edited.";
    case MentionLinkError::Kind::resolvesElsewhere:
      return "A link with this title would lead to another note.";
    case MentionLinkError::Kind::sameNote:
      return "The mention is in the note itself.";
  }
  return "The mention cannot be linked.";
}

// Byte range of a mention in the text: the line found by its line feeds, then the scalars
// counted as the parser decodes them. Only these bytes are replaced, so the rest of the text,
// ill-formed bytes included, stays exactly as stored.
std::pair<std::size_t, std::size_t> mentionBytes(std::string_view text, std::size_t line,
                                                 const ScalarRange& range) {
  std::size_t start = 0;
  // The line must exist: without another line feed, find gives npos and adding 1 wraps to 0.
  // linkMention meets this by finding the mention in the same text first.
  for (std::size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  // The parser does not count a leading byte order mark; the stored text keeps it.
  if (line == 0 && text.starts_with("\xEF\xBB\xBF")) start = 3;
  // Moves by the encoded length of each scalar, so an é counts once but takes two bytes. The line
  // feed and the end of the text stop it, so a long range stays within its line.
  auto advance = [&](std::size_t from, std::size_t scalars) {
    for (std::size_t n = 0; n < scalars && from < text.size() && text[from] != '\n'; ++n)
      from += detail::decodeUtf8(text, from).length;
    return from;
  };
  const std::size_t lower = advance(start, range.lower);
  return {lower, advance(lower, range.size())};
}

}  // namespace

MentionLinkError::MentionLinkError(Kind kind) : Error(messageFor(kind)), kind_(kind) {}

NoteLinks::NoteLinks(NoteStore store) : store_(std::move(store)) {}

Backlinks NoteLinks::backlinks(const std::string& noteId) const {
  return backlinks(noteId, Backlinks::defaultLinkedLimit, Backlinks::defaultUnlinkedLimit);
}

Backlinks NoteLinks::backlinks(const std::string& noteId, int linkedLimit,
                               int unlinkedLimit) const {
  // The time only matters to date keywords, which a title term never holds.
  const Timestamp now = std::chrono::system_clock::now();
  return store_.db().read([&](Connection& connection) {
    return Backlinks::load(connection, noteId, linkedLimit, unlinkedLimit, now);
  });
}

LinkRewriteResult NoteLinks::linkMention(const Mention& mention, const std::string& targetId,
                                         Timestamp now) const {
  // The target is checked before the source, and both before the text is touched, so each refusal
  // leaves the note as it was.
  return store_.write([&](Connection& connection) {
    const std::optional<Note> target = Note::fetchOne(connection, targetId);
    if (!target) throw StoreError::noteNotFound(targetId);
    const std::optional<std::u32string> link =
        target->title.empty() ? std::nullopt : Backlinks::linkText(target->title);
    if (!link) throw MentionLinkError(MentionLinkError::Kind::titleNotLinkable);
    // When several notes share a title key, the link leads to the one the resolver picks. If that
    // is not the target, linking would send the reader to a different note.
    const auto resolved = WikiLinkResolver::noteId(TitleKey::make(target->title), connection);
    if (!resolved || *resolved != targetId)
      throw MentionLinkError(MentionLinkError::Kind::resolvesElsewhere);

    const std::optional<Note> source = Note::fetchOne(connection, mention.noteId);
    if (!source) throw StoreError::noteNotFound(mention.noteId);
    if (source->id == targetId) throw MentionLinkError(MentionLinkError::Kind::sameNote);
    if (source->location != NoteLocation::notes || source->isLocked || source->isReadOnly)
      throw MentionLinkError(MentionLinkError::Kind::notEditable);

    // The search and the byte range below must use this same normalized string, because lines are
    // counted by line feeds alone.
    const std::string text = TextNormalization::normalizeLineEndings(source->text);
    bool current = false;
    // The title is searched for afresh, and both line and range must agree. A mention that moved
    // by one character, or a target that was renamed, therefore counts as stale.
    for (const auto& match : Backlinks::findMentions(target->title, text))
      if (match.line.index == mention.line && match.range == mention.range) current = true;
    if (!current) throw MentionLinkError(MentionLinkError::Kind::stale);

    const auto [lower, upper] =
        mentionBytes(text, static_cast<std::size_t>(mention.line), mention.range);
    std::string rewritten = text.substr(0, lower) + encodeUtf8(*link) + text.substr(upper);
    rewritten = TextNormalization::normalizeLineEndings(std::move(rewritten));

    NotePrivacy::requireNoPendingTransition(source->id, connection);
    // Read again after the transition check, so that a note locked or gone by then is refused. The
    // update still compares the revision of the first read, which is the one the new text was
    // built from.
    const std::optional<Note> again = Note::fetchOne(connection, source->id);
    if (!again) throw StoreError::noteNotFound(source->id);
    if (again->isLocked) throw StoreError::noteLocked(source->id);

    const int changed = connection.execute(kLinkMentionSQL, rewritten, false,
                                           roundToMilliseconds(now), source->id, source->revision);
    if (changed == 0) NoteRows::failStaleWrite(connection, source->id);
    // Indexed within the same write as the text, so the index and the note change together.
    NoteIndexer::index(source->id, rewritten, connection, now);

    const std::optional<Note> stored = Note::fetchOne(connection, source->id);
    if (!stored) throw StoreError::noteNotFound(source->id);
    LinkRewriteResult result;
    result.changedNoteIds = {source->id};
    // The previous text is the stored one from before line endings were normalized; the rewritten
    // text is read back from the database.
    result.previousTexts = {{source->id, source->text}};
    result.rewrittenTexts = {{source->id, stored->text}};
    return result;
  });
}

WikiLinkTarget NoteLinks::wikiLinkTarget(std::string_view title,
                                         const std::optional<std::string>& heading,
                                         const std::string& sourceNoteId,
                                         const std::optional<Workspace>& workspace,
                                         Timestamp now) const {
  const std::string t = collapseWhitespace(title);
  WikiLinkTarget target;
  if (t.empty()) {
    // [[/Heading]] names a heading of the note that holds the link.
    if (sourceNoteId.empty()) throw StoreError::noteNotFound(sourceNoteId);
    target.noteId = sourceNoteId;
  } else if (auto found = store_.noteIdForTitle(t)) {
    target.noteId = std::move(*found);
  } else if (const std::string visible = NoteParser::metadata("# " + t).title;
             !visible.empty() && (found = store_.noteIdForTitle(visible))) {
    // A link written with inline formatting finds the note titled by its visible text.
    target.noteId = std::move(*found);
  } else {
    const std::string heading1 = "# " + t;
    std::string text = heading1;
    std::optional<RequiredTag> required;
    if (workspace) required = RequiredTag{workspace->path(), workspace->key()};
    const std::vector<std::string> tags =
        missingTagLiterals(NoteParser::metadata(text).tags, {}, required);
    // The first tag goes on a new line under the heading and the others follow after spaces, so
    // two tags still make one line.
    for (std::size_t i = 0; i < tags.size(); ++i) text += (i == 0 ? "\n" : " ") + tags[i];
    const Note note = store_.write([&](Connection& connection) {
      return NoteRows::insertNote(connection, std::nullopt, text, now);
    });
    target.noteId = note.id;
    target.created = true;
    // The caret goes to the end of the heading, before any tags. For "# Plan" that is 6; a
    // character outside the basic plane adds 2, although it takes four bytes.
    target.caretOffset =
        TextOffsets::utf16Offset(static_cast<std::int64_t>(heading1.size()), heading1);
  }
  // Without a heading in the link the index stays unset, and the target is the note as a whole.
  if (heading) target.headingIndex = store_.headingIndex(target.noteId, *heading);
  return target;
}

}  // namespace kivo
