/*
 * Creates a note from a template and, for a new window, from the start template named in the
 * settings. Control runs inward: the window entry point asks for the start template's outcome,
 * which first checks the stored id against the list of templates and then calls the general
 * function that expands, creates and records. Failures come back as outcomes rather than
 * exceptions wherever the code catches them. The kind matters to the callers: an unavailable
 * template gets the start template setting cleared, a failed one leaves it alone.
 */
#include "appmodel/new_note_from_template.h"

#include <unicode/locid.h>

#include "appmodel/app_model.h"
#include "appmodel/quick_open_commands.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "mainwindow/main_window_state.h"
#include "parser/scalar_text.h"
#include "search/search_compiler.h"
#include "store/settings.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// Tells a template that is gone or locked from other store errors, so that losing it after the
// first check gives the same outcome as failing that check.
bool isUnavailable(const StoreError& error) {
  return error.kind() == StoreError::Kind::noteNotFound ||
         error.kind() == StoreError::Kind::noteLocked;
}

}  // namespace

TemplateOutcome startNoteFromTemplate(AppModel& app, const std::string& templateId,
                                      const std::optional<Workspace>& workspace,
                                      const std::vector<std::string>& tags, Timestamp now) {
  AppEnvironment& environment = app.environment();
  try {
    const std::optional<Note> source = environment.store().note(templateId);
    if (!source || source->isLocked) return TemplateOutcome::unavailable();
    TemplateContext context;
    context.now = now;
    context.timeZone = SearchCalendar::current().timeZone;
    context.locale = icu::Locale::getDefault().getName();
    if (app.clipboardText) context.clipboard = app.clipboardText();
    // This first expansion serves just to learn whether a title is needed; its text is dropped.
    // Nothing has been created yet, so a cancel here leaves no note behind. With no asking
    // function installed, a template that needs a title counts as cancelled.
    if (Templates::expand(source->text, context).needsTitle) {
      const auto& ask = app.quickOpenCommands().askForTemplateTitle;
      const std::optional<std::string> answer = ask ? ask(source->title) : std::nullopt;
      if (!answer) return TemplateOutcome::cancelled();
      std::string title = trimWhitespace(*answer);
      // An answer of blanks, such as three spaces, trims to nothing and cancels like no answer.
      if (title.empty()) return TemplateOutcome::cancelled();
      context.title = std::move(title);
    }
    std::optional<RequiredTag> required;
    if (workspace) required = RequiredTag{workspace->path(), workspace->key()};
    const TagPosition position = Settings(environment.database()).tagPosition();
    const TemplateNote made = Templates::newNoteText(source->text, context, required, position,
                                                     tags, environment.store());
    // Has its own try because the note already exists: letting the exception reach the outer
    // handlers would report a failure for a note that was made.
    try {
      app.quickOpenCommands().templateRecents().record(templateId, now);
    } catch (const std::exception& error) {
      // The note exists: a use that could not be remembered only orders the picker less well.
      appLog().error("could not remember the use of template " + templateId + ": " + error.what());
    }
    return TemplateOutcome::created(made.note.id, made.caretOffset);
  } catch (const StoreError& error) {
    if (isUnavailable(error)) return TemplateOutcome::unavailable();
    appLog().error("could not create a note from template " + templateId + ": " + error.what());
    return TemplateOutcome::failed();
  } catch (const std::exception& error) {
    appLog().error("could not create a note from template " + templateId + ": " + error.what());
    return TemplateOutcome::failed();
  }
}

std::optional<std::string> startTemplateId(AppModel& app) {
  const std::string setting = app.settings().snapshot().startNoteTemplate;
  if (setting.empty()) return std::nullopt;
  bool found = false;
  try {
    found = app.environment().database().read([&setting](Connection& connection) {
      for (const TemplateInfo& info : Templates::list(connection))
        if (info.id == setting) return true;
      return false;
    });
  } catch (const std::exception& error) {
    // A failed read proves nothing about the template, so the setting stays. It is cleared further
    // down, after a read that succeeded without finding the id.
    appLog().error(std::string("could not read the templates: ") + error.what());
    return std::nullopt;
  }
  if (found) return setting;
  app.settings().set(SettingKeys::startNoteTemplate, std::string());
  return std::nullopt;
}

std::optional<TemplateOutcome> startNoteFromStartTemplate(AppModel& app,
                                                          const std::optional<Workspace>& workspace,
                                                          MainWindowState* window) {
  const std::optional<std::string> id = startTemplateId(app);
  if (!id) return std::nullopt;
  std::vector<std::string> tags;
  if (window != nullptr) {
    // Stops before creation when the scope's tags can't be read, so no note is made without them.
    try {
      tags = window->model().tagsOfScope();
    } catch (const std::exception& error) {
      appLog().error("could not tag a note from template " + *id + ": " + error.what());
      return TemplateOutcome::failed();
    }
  }
  TemplateOutcome outcome =
      startNoteFromTemplate(app, *id, workspace, tags, app.environment().clock().now());
  // The template can vanish or be locked between the listing and its use, and a locked one is
  // refused even if listed.
  if (outcome.kind == TemplateOutcome::Kind::unavailable)
    app.settings().set(SettingKeys::startNoteTemplate, std::string());
  return outcome;
}

bool openStartTemplateNoteInNewWindow(AppModel& app, MainWindowState* window) {
  std::optional<Workspace> workspace;
  if (window != nullptr) workspace = window->model().workspace();
  const std::optional<TemplateOutcome> outcome = startNoteFromStartTemplate(app, workspace, window);
  if (!outcome) return false;
  switch (outcome->kind) {
    case TemplateOutcome::Kind::unavailable:
    case TemplateOutcome::Kind::failed:
      return false;
    // Cancelling counts as handled: answering false would tell the caller that the start template
    // did nothing, although the user has just declined the note.
    case TemplateOutcome::Kind::cancelled:
      return true;
    case TemplateOutcome::Kind::created:
      app.openNoteWindow(
          outcome->noteId, std::nullopt,
          outcome->caret ? std::optional<int>(static_cast<int>(*outcome->caret)) : std::nullopt);
      return true;
  }
  return false;
}

}  // namespace kivo
