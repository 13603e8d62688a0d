#include "automation/cli/command_table.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace kivo {

namespace {

using Strings = std::vector<std::string>;

OptionSpec valueOption(std::string longName, std::optional<char> shortName, std::string valueName,
                       std::optional<std::string> defaultValue = std::nullopt) {
  return OptionSpec(std::move(longName), shortName, {}, std::move(valueName),
                    std::move(defaultValue));
}

OptionSpec textOption(std::string longName, std::optional<char> shortName, std::string valueName,
                      bool repeatable = false) {
  return OptionSpec(std::move(longName), shortName, {}, std::move(valueName), std::nullopt, true,
                    repeatable);
}

OptionSpec flag(std::string longName, bool repeatable = false) {
  return OptionSpec(std::move(longName), std::nullopt, {}, std::nullopt, std::nullopt, false,
                    repeatable);
}

ArgumentSpec argument(std::string name, bool variadic = false) {
  return ArgumentSpec{std::move(name), variadic};
}

Strings with(Strings list, const Strings& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

std::vector<CommandSpec> buildBaseSpecs() {
  const OptionSpec& title = OptionSpec::title();
  const OptionSpec& format = OptionSpec::format();
  const OptionSpec& fields = OptionSpec::fields();
  const OptionSpec& section = OptionSpec::section();
  const OptionSpec& limit = OptionSpec::limit();
  const OptionSpec& noUpdateModified = OptionSpec::noUpdateModified();
  const OptionSpec sort = valueOption("--sort", 's', "sort", "pinned,modified");
  const OptionSpec listOffset = valueOption("--offset", 'o', "offset", "0");
  const OptionSpec location = valueOption("--location", 'l', "location", "notes");
  const OptionSpec count = flag("--count");
  const OptionSpec content = textOption("--content", 'c', "content");
  const OptionSpec force = flag("--force");
  const OptionSpec filename = valueOption("--filename", 'f', "filename");
  const Strings& noteFields = CommandTable::noteFields();
  const Strings contentField = {"content"};
  const ArgumentSpec noteId = argument("note-id");

  // A command that changes one note and prints nothing.
  auto noteCommand = [&](Strings path, std::vector<OptionSpec> options,
                         std::vector<ArgumentSpec> arguments, bool readsStdin = false) {
    CommandSpec spec;
    spec.path = std::move(path);
    spec.arguments = std::move(arguments);
    spec.options = std::move(options);
    spec.readsContentFromStdin = readsStdin;
    return spec;
  };
  auto listing = [&](Strings path, std::vector<ArgumentSpec> arguments,
                     std::vector<OptionSpec> options, Strings defaults, Strings all,
                     Strings extra) {
    CommandSpec spec;
    spec.path = std::move(path);
    spec.arguments = std::move(arguments);
    spec.options = std::move(options);
    spec.acceptsFormat = true;
    spec.defaultFields = std::move(defaults);
    spec.allFields = std::move(all);
    spec.extraFields = std::move(extra);
    return spec;
  };

  std::vector<CommandSpec> specs;
  specs.push_back(listing(
      {"list"}, {},
      {sort, limit, listOffset, location, valueOption("--tag", {}, "tag"), count, format, fields},
      {"id", "title", "tags", "length"}, noteFields, contentField));
  specs.push_back(listing({"search"}, {argument("query-arg")},
                          {OptionSpec("--query", 'q', {}, "query"), sort, limit, listOffset,
                           location, count, format, fields},
                          {"id", "title", "tags", "length", "matches"},
                          with(noteFields, {"matches"}), contentField));
  specs.push_back(listing({"cat"}, {noteId},
                          {title, section, valueOption("--offset", 'o', "offset"), limit, format},
                          {}, {}, {}));
  specs.push_back(listing({"show"}, {noteId}, {title, format, fields}, {"id", "title", "tags"},
                          noteFields, contentField));
  const Strings outlineFields = {"address", "offset", "length"};
  specs.push_back(listing({"outline"}, {noteId}, {title, section, format, fields}, outlineFields,
                          outlineFields, {}));
  const Strings hitFields = {"offset", "snippet", "section", "source"};
  specs.push_back(listing(
      {"search-in"}, {noteId},
      {title, OptionSpec("--string", 's', {"--find"}, "string", std::nullopt, true),
       valueOption("--context", {}, "context", "120"), limit, section, count, format, fields},
      hitFields, hitFields, {}));
  CommandSpec create =
      listing({"create"}, {argument("title")},
              {content, valueOption("--tags", {}, "tags"), flag("--if-not-exists"), format, fields},
              {"id", "title", "tags"}, noteFields, contentField);
  create.readsContentFromStdin = true;
  specs.push_back(create);
  specs.push_back(noteCommand(
      {"append"},
      {title, content, valueOption("--position", {}, "position", "end"), section, noUpdateModified},
      {noteId}, true));
  specs.push_back(
      noteCommand({"edit"},
                  {title, section, textOption("--find", {}, "find", true),
                   textOption("--replace", {}, "replace", true),
                   textOption("--insert-after", {}, "insert-after", true),
                   textOption("--insert-before", {}, "insert-before", true), flag("--delete", true),
                   flag("--all", true), flag("--ignore-case", true), flag("--word", true),
                   noUpdateModified, force},
                  {noteId}));
  specs.push_back(noteCommand(
      {"overwrite"},
      {title, content, valueOption("--base", {}, "base"), section, noUpdateModified, force},
      {noteId}, true));
  specs.push_back(
      listing({"tags", "list"}, {noteId}, {title, count, format, fields}, {"tag"}, {"tag"}, {}));
  specs.push_back(noteCommand({"tags", "add"}, {title}, {noteId, argument("tags", true)}));
  specs.push_back(noteCommand({"tags", "remove"}, {title}, {noteId, argument("tags", true)}));
  specs.push_back(noteCommand(
      {"tags", "rename"}, {valueOption("--from", {}, "from"), valueOption("--to", {}, "to"), force},
      {argument("old"), argument("new")}));
  specs.push_back(
      noteCommand({"tags", "delete"}, {valueOption("--name", {}, "name")}, {argument("tag")}));
  specs.push_back(CommandTable::noteListSpec({"attachments", "list"}, {"filename", "size"}, {}));
  specs.push_back(
      noteCommand({"attachments", "add"}, {title, filename, noUpdateModified}, {noteId}, true));
  specs.push_back(noteCommand({"attachments", "add-url"},
                              {title, valueOption("--url", 'u', "url"), filename, noUpdateModified},
                              {noteId}));
  specs.push_back(
      noteCommand({"attachments", "delete"}, {title, filename, noUpdateModified}, {noteId}));
  specs.push_back(noteCommand({"attachments", "save"}, {title, filename}, {noteId}));
  specs.push_back(CommandTable::noteListSpec({"pin", "list"}, {"pin"}, {}));
  specs.push_back(noteCommand({"pin", "add"}, {title}, {noteId, argument("targets", true)}));
  specs.push_back(noteCommand({"pin", "remove"}, {title}, {noteId, argument("targets", true)}));
  specs.push_back(noteCommand({"trash"}, {title}, {noteId}));
  specs.push_back(noteCommand({"archive"}, {title}, {noteId}));
  specs.push_back(noteCommand({"restore"}, {title}, {noteId}));
  specs.push_back(noteCommand(
      {"app", "open"},
      {title, OptionSpec("--header", {}, {}, "header"), flag("--edit"), flag("--new-window"),
       flag("--float"), OptionSpec("--selection-text", {}, {}, "selection-text"),
       valueOption("--selection-offset", {}, "selection-offset"),
       valueOption("--selection-length", {}, "selection-length")},
      {noteId}));
  const Strings selectionFields = {"selectionOffset", "selectionLength", "selectionText"};
  specs.push_back(listing({"app", "get-selection"}, {}, {format, fields},
                          with({"id", "title"}, selectionFields), with(noteFields, selectionFields),
                          contentField));
  specs.push_back(noteCommand({"mcp-server"},
                              {valueOption("--only-tags", {}, "only-tags"),
                               valueOption("--exclude-tags", {}, "exclude-tags")},
                              {}));
  return specs;
}

template <typename T>
const T& buildOnce(std::once_flag& once, std::optional<T>& storage, auto build) {
  std::call_once(once, [&] { storage.emplace(build()); });
  return *storage;
}

}  // namespace

const Strings& CommandTable::noteFields() {
  static const Strings fields = {"id",       "title", "locked",   "tags",  "length", "created",
                                 "modified", "pins",  "location", "todos", "done",   "attachments"};
  return fields;
}

CommandSpec CommandTable::noteListSpec(Strings path, Strings fields,
                                       std::vector<OptionSpec> extraOptions) {
  CommandSpec spec;
  spec.path = std::move(path);
  spec.arguments = {argument("note-id")};
  spec.options = {OptionSpec::title()};
  spec.options.insert(spec.options.end(), extraOptions.begin(), extraOptions.end());
  spec.options.push_back(OptionSpec::format());
  spec.options.push_back(OptionSpec::fields());
  spec.acceptsFormat = true;
  spec.defaultFields = fields;
  spec.allFields = std::move(fields);
  return spec;
}

CommandSpec CommandTable::addingGlobalOptions(CommandSpec spec) {
  if (spec.path == Strings{"create"}) {
    const auto before =
        std::find_if(spec.options.begin(), spec.options.end(),
                     [](const OptionSpec& o) { return o.longName == "--if-not-exists"; });
    spec.options.insert(before, valueOption("--template", {}, "template"));
  }
  spec.options.push_back(valueOption("--data-dir", {}, "path"));
  return spec;
}

const std::vector<CommandSpec>& CommandTable::baseSpecs() {
  static std::once_flag once;
  static std::optional<std::vector<CommandSpec>> table;
  return buildOnce(once, table, buildBaseSpecs);
}

const std::vector<CommandSpec>& CommandTable::specs() {
  static std::once_flag once;
  static std::optional<std::vector<CommandSpec>> table;
  return buildOnce(once, table, [] {
    std::vector<CommandSpec> specs;
    for (const CommandSpec& spec : baseSpecs()) specs.push_back(addingGlobalOptions(spec));
    return specs;
  });
}

const Strings& CommandTable::topLevelNames() {
  static std::once_flag once;
  static std::optional<Strings> names;
  return buildOnce(once, names, [] {
    Strings words;
    for (const CommandSpec& spec : specs()) {
      if (std::find(words.begin(), words.end(), spec.path.front()) == words.end())
        words.push_back(spec.path.front());
    }
    return words;
  });
}

const std::map<std::string, Strings>& CommandTable::subcommands() {
  static std::once_flag once;
  static std::optional<std::map<std::string, Strings>> groups;
  return buildOnce(once, groups, [] {
    std::map<std::string, Strings> byGroup;
    for (const CommandSpec& spec : specs()) {
      if (spec.path.size() == 2) byGroup[spec.path[0]].push_back(spec.path[1]);
    }
    return byGroup;
  });
}

const std::map<std::string, std::string>& CommandTable::defaultSubcommands() {
  static const std::map<std::string, std::string> defaults = {
      {"tags", "list"}, {"attachments", "list"}, {"pin", "list"}};
  return defaults;
}

const std::map<Strings, CommandSpec>& CommandTable::specsByPath() {
  static std::once_flag once;
  static std::optional<std::map<Strings, CommandSpec>> index;
  return buildOnce(once, index, [] {
    std::map<Strings, CommandSpec> byPath;
    for (const CommandSpec& spec : specs()) byPath.emplace(spec.path, spec);
    return byPath;
  });
}

}  // namespace kivo
