// The x-callback actions add-text and add-file: text or a new file's link at the end or start of
// a note or of one section, or in place of its body or of one section.

#include "automation/text/edit_engine.h"
#include "automation/text/text_arguments.h"
#include "automation/xcallback/x_callback_executor.h"

namespace kivo {

namespace {

struct Placement {
  XCallbackMode mode = XCallbackMode::append;
  std::optional<std::string> header;
  TagPosition tags = TagPosition::bottom;
};

// The new text for the replace modes and for prepending; append is the caller's.
std::string placed(const Placement& placement, std::string_view added, std::string_view text) {
  std::optional<NoteSections::Target> target;
  std::optional<std::size_t> section;
  if (placement.header) {
    section = XCallbackExecutor::sectionIndex(*placement.header, text);
    target = NoteSections::Target::section(*section);
  }
  switch (placement.mode) {
    case XCallbackMode::append:
      return insertIntoNote(added, true, target, text, placement.tags).text;
    case XCallbackMode::prepend:
      return insertIntoNote(added, false, target, text, placement.tags).text;
    case XCallbackMode::replaceAll:
    case XCallbackMode::replace:
      break;
  }
  if (!section) {
    if (placement.mode == XCallbackMode::replaceAll) return std::string(added);
    return XCallbackExecutor::replacingBelowTitle(added, text);
  }
  const NoteSections sections = NoteSections::parse(text);
  return replaceSectionText(sections.sections[*section].headingLine + "\n" + std::string(added),
                            text, target);
}

}  // namespace

XCallbackMode XCallbackExecutor::requireTokenForMode(const XCallbackRequest& request,
                                                     bool tokenValid) {
  const XCallbackMode mode =
      parseMode(rawParameter(request, "mode")).value_or(XCallbackMode::append);
  if ((mode == XCallbackMode::replace || mode == XCallbackMode::replaceAll) && !tokenValid)
    throw XCallbackFailure::invalidToken();
  return mode;
}

XCallbackOutcome XCallbackExecutor::addText(const XCallbackRequest& request) const {
  const bool tokenValid = checkToken(request);
  Placement placement;
  placement.mode = requireTokenForMode(request, tokenValid);
  const Note note = resolveNote(request, tokenValid);
  try {
    const std::vector<std::string> tags = parseTagList(rawParameter(request, "tags"));
    const std::string text = applyTimestamp(textParameter(request), request);
    if (text.empty() && tags.empty()) throw XCallbackFailure(1, "Nothing to add: text is required");
    if (note.isLocked) throw XCallbackFailure(3, "Note is locked: " + note.id);
    placement.header = stringParameter(request, "header");
    if (placement.header) sectionIndex(*placement.header, note.text);
    placement.tags = tagPosition();
    const bool newLine = flagParameter(request, "new_line").value_or(false);

    if (!text.empty())
      service_.updateText(
          NoteSelector::id(note.id), false, {}, {}, [&](const Note& current, const NoteSections&) {
            std::optional<std::string> result;
            if (placement.mode == XCallbackMode::append && !newLine) {
              const std::optional<std::size_t> section =
                  placement.header ? std::optional(sectionIndex(*placement.header, current.text))
                                   : std::nullopt;
              result = appendingInline(text, section, current.text, placement.tags);
            }
            if (!result) result = placed(placement, text, current.text);
            service_.attachmentGate(AttachmentConfirmation::forced(false), current, *result);
            return std::move(*result);
          });
    if (!tags.empty()) service_.updateTags(NoteSelector::id(note.id), tags, TagOperation::add);

    XCallbackOutcome outcome;
    outcome.ui = openNoteIntent(request, note.id, std::nullopt, std::nullopt);
    if (tokenValid) {
      const NoteRecord record = service_.finishMutation(note.id, false);
      outcome.success =
          XCallbackOutcome::Values{{"note", record.content.value_or("")}, {"title", record.title}};
    } else {
      outcome.success = XCallbackOutcome::Values{{"identifier", note.id}};
    }
    return outcome;
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
}

XCallbackOutcome XCallbackExecutor::addFile(const XCallbackRequest& request) const {
  const bool tokenValid = checkToken(request);
  Placement placement;
  placement.mode = requireTokenForMode(request, tokenValid);
  const Note note = resolveNote(request, tokenValid);
  if (!stringParameter(request, "file") || !stringParameter(request, "filename"))
    throw XCallbackFailure(1, "file and filename are required");
  const FileParameter file = *fileParameter(request);
  if (note.isLocked) throw XCallbackFailure(3, "Note is locked: " + note.id);
  try {
    placement.header = stringParameter(request, "header");
    if (placement.header) sectionIndex(*placement.header, note.text);
    placement.tags = tagPosition();
    writeWithFile(note.id, file, [&](const std::string& link, const Note& current) {
      std::string result = placed(placement, link, current.text);
      service_.attachmentGate(AttachmentConfirmation::forced(false), current, result);
      return result;
    });
    XCallbackOutcome outcome;
    outcome.ui = openNoteIntent(request, note.id, std::nullopt, std::nullopt);
    if (tokenValid) {
      const NoteRecord record = service_.finishMutation(note.id, false);
      outcome.success = XCallbackOutcome::Values{{"note", record.content.value_or("")}};
    } else {
      outcome.success = XCallbackOutcome::Values{{"identifier", note.id}};
    }
    return outcome;
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
}

}  // namespace kivo
