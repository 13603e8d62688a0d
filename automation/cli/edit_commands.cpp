// The commands that change notes: create, append, edit, overwrite, tag and pin changes and
// moves between the notes list, the archive and the trash.

#include "automation/cli/help_texts.h"
#include "automation/cli/read_commands.h"
#include "automation/cli/write_commands.h"
#include "automation/text/edit_engine.h"
#include "automation/text/text_arguments.h"
#include "foundation/collapse_whitespace.h"

namespace kivo {

namespace {

// The note from --title with every positional argument as the list, else the note id first.
std::pair<NoteSelector, std::vector<std::string>> noteAndList(const ParsedCommand& command,
                                                              const char* listName) {
  std::vector<std::string> list = command.positionals;
  NoteSelector selector;
  if (const std::optional<std::string> title = command.value("--title")) {
    selector = NoteSelector::title(*title);
  } else if (list.empty()) {
    throw AutomationError::usage("Note ID or title is required");
  } else {
    selector = NoteSelector::id(list.front());
    list.erase(list.begin());
  }
  if (list.empty()) throw AutomationError::usage(std::string("<") + listName + "> is required");
  return {std::move(selector), std::move(list)};
}

// One tag, from the positional argument at `index` or from `option`, never both.
std::string tagArgument(const ParsedCommand& command, std::size_t index, const char* option,
                        const char* name) {
  std::optional<std::string> positional;
  if (command.positionals.size() > index) positional = command.positionals[index];
  const std::optional<std::string> given = command.value(option);
  if (positional && given) throw AutomationError::usage("Provide the tag as an argument or option, not both");
  if (!positional && !given) throw AutomationError::usage(std::string("<") + name + "> is required");
  return positional ? *positional : *given;
}

// An explicitly given --content counts even when empty; text from standard input must not be.
std::string requiredContent(const ParsedCommand& command, const CommandEnvironment& environment) {
  if (std::optional<std::string> given = command.value("--content")) return std::move(*given);
  std::string text = environment.content(command);
  if (text.empty()) throw AutomationError::usage("Content is required");
  return text;
}

InsertPosition positionOption(const ParsedCommand& command) {
  const std::optional<std::string> given = command.value("--position");
  if (!given || *given == "end") return InsertPosition::end;
  if (*given == "beginning") return InsertPosition::beginning;
  throw AutomationError::usage("Invalid position: " + *given + " (use beginning or end)");
}

void createCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const std::optional<std::string> templateName = command.value("--template");
  const bool ifNotExists = command.has("--if-not-exists");
  const std::string content =
      templateName ? command.value("--content").value_or("") : environment.content(command);
  std::optional<std::string> title;
  if (!command.positionals.empty()) title = command.positionals.front();
  if (ifNotExists && !normalizedTitle(title))
    throw AutomationError::usage("--if-not-exists requires a title");
  if (templateName && !content.empty()) throw AutomationError::usage("Provide content or a template, not both");
  const std::vector<std::string> tags = parseTagList(command.value("--tags"));
  const std::vector<std::string> fields =
      NoteRecord::parseFields(command.value("--fields"), command.spec);
  const NoteRecord record =
      commandService(environment).createNote(title, content, tags, ifNotExists, templateName);
  printRecord(record, fields, command.outputFormat(), environment);
}

void appendCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const InsertPosition position = positionOption(command);
  const std::string content = requiredContent(command, environment);
  commandService(environment)
      .appendText(selector, content, position, command.value("--section"),
                  command.has("--no-update-modified"));
}

// The finds of the command line in order, each with the one action that follows it.
std::vector<EditSpec> editBatch(const ParsedCommand& command) {
  const bool all = command.has("--all");
  const bool ignoreCase = command.has("--ignore-case");
  const bool word = command.has("--word");
  const AutomationError unpaired = AutomationError::usage(
      "Each --find needs exactly one of --replace, --insert-after, --insert-before or "
      "--delete");
  std::vector<EditSpec> edits;
  std::optional<std::string> pending;
  for (const auto& [name, value] : command.ordered) {
    std::optional<EditAction> action;
    if (name == "--find") {
      if (pending) throw unpaired;
      pending = value.value_or("");
      continue;
    }
    if (name == "--replace") {
      action = EditAction::replace(value.value_or(""));
    } else if (name == "--insert-after") {
      action = EditAction::insertAfter(value.value_or(""));
    } else if (name == "--insert-before") {
      action = EditAction::insertBefore(value.value_or(""));
    } else if (name == "--delete") {
      action = EditAction::delete_();
    } else {
      continue;
    }
    if (!pending) throw unpaired;
    edits.push_back({std::move(*pending), std::move(*action), all, ignoreCase, word});
    pending.reset();
  }
  if (pending) throw unpaired;
  if (edits.empty()) {
    std::optional<OptionHelpPair> help;
    if (auto description = HelpTexts::optionHelp("--find", "edit"))
      help = OptionHelpPair{"--find <find>", std::move(*description)};
    throw usageError("Missing expected argument '--find <find>'", help, "edit");
  }
  return edits;
}

void editCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::vector<EditSpec> edits = editBatch(command);
  commandService(environment)
      .editText(selector, edits, command.value("--section"),
                AttachmentConfirmation::forced(command.has("--force")),
                command.has("--no-update-modified"));
}

void overwriteCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::string content = requiredContent(command, environment);
  commandService(environment)
      .overwriteText(selector, content, command.value("--base"), command.value("--section"),
                     AttachmentConfirmation::forced(command.has("--force")),
                     command.has("--no-update-modified"));
}

CommandHandler tagsCommand(TagOperation operation) {
  return [operation](const ParsedCommand& command, const CommandEnvironment& environment) {
    const auto [selector, tags] = noteAndList(command, "tags");
    for (const std::string& tag : tags) normalizedTagName(tag);
    commandService(environment).updateTags(selector, tags, operation);
  };
}

void tagsRenameCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const std::string oldTag = tagArgument(command, 0, "--from", "old");
  const std::string newTag = tagArgument(command, 1, "--to", "new");
  checkTagRename(oldTag, newTag);
  commandService(environment).renameTag(oldTag, newTag, command.has("--force"));
}

void tagsDeleteCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const std::string tag = tagArgument(command, 0, "--name", "tag");
  normalizedTagName(tag);
  commandService(environment).deleteTag(tag);
}

CommandHandler pinCommand(bool pin) {
  return [pin](const ParsedCommand& command, const CommandEnvironment& environment) {
    const auto [selector, targets] = noteAndList(command, "targets");
    commandService(environment).updatePins(selector, targets, pin);
  };
}

CommandHandler locationCommand(NoteLocation location) {
  return [location](const ParsedCommand& command, const CommandEnvironment& environment) {
    const NoteSelector selector = noteSelectorOf(command);
    const AutomationService service = commandService(environment);
    const AutomationService::LocationOperation operation =
        location == NoteLocation::trash     ? service.trashOperation()
        : location == NoteLocation::archive ? service.archiveOperation()
                                            : AutomationService::restoreOperation();
    service.changeLocation(selector, location, operation);
  };
}

}  // namespace

AutomationService commandService(const CommandEnvironment& environment) {
  return AutomationService(environment.libraryProvider->library(), environment.context);
}

const CommandHandlerTable& noteEditHandlers() {
  static const CommandHandlerTable table = {
      {{"create"}, createCommand},
      {{"append"}, appendCommand},
      {{"edit"}, editCommand},
      {{"overwrite"}, overwriteCommand},
      {{"tags", "add"}, tagsCommand(TagOperation::add)},
      {{"tags", "remove"}, tagsCommand(TagOperation::remove)},
      {{"tags", "rename"}, tagsRenameCommand},
      {{"tags", "delete"}, tagsDeleteCommand},
      {{"pin", "add"}, pinCommand(true)},
      {{"pin", "remove"}, pinCommand(false)},
      {{"trash"}, locationCommand(NoteLocation::trash)},
      {{"archive"}, locationCommand(NoteLocation::archive)},
      {{"restore"}, locationCommand(NoteLocation::notes)},
  };
  return table;
}

}  // namespace kivo
