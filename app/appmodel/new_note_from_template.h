#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/timestamp.h"
#include "quickopen/template_outcome.h"
#include "readside/templates.h"
#include "store/workspace.h"

namespace kivo {

class AppModel;
class MainWindowState;

// A note from the template `templateId`: asks for a title when the template needs one, adds
// `tags` (and the workspace's tag) that the text lacks, and records the use. Main thread only.
TemplateOutcome startNoteFromTemplate(AppModel& app, const std::string& templateId,
                                      const std::optional<Workspace>& workspace,
                                      const std::vector<std::string>& tags, Timestamp now);
// The start template of the settings while it is still a template; a stale one is cleared.
std::optional<std::string> startTemplateId(AppModel& app);
// Nothing when no start template is set.
std::optional<TemplateOutcome> startNoteFromStartTemplate(AppModel& app,
                                                          const std::optional<Workspace>& workspace,
                                                          MainWindowState* window);
// The first step of a new note in a new window: true when the start template handled it.
bool openStartTemplateNoteInNewWindow(AppModel& app, MainWindowState* window);

}  // namespace kivo
