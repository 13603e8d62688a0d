#include "automation/cli/help_texts.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "automation/cli/command_table.h"
#include "automation/cli/help_catalog.h"

namespace kivo {

namespace {

// Printed byte for byte; the backslash pairs are shown as typed.
constexpr std::string_view kOverview =
    R"kivo(OVERVIEW: Read and write your notes from the command line.

USAGE: kivonotes [--version] <subcommand>

OPTIONS:
  -v, --version           Print the version.
  -h, --help              Show help.

SUBCOMMANDS:
  list                    List notes, narrowed by location or one tag.
  search                  Find notes with the search query language.
  cat                     Print a note's text.
  show                    Print a note's metadata.
  outline                 List a note's sections with their addresses.
  search-in               Find a string inside one note.
  create                  Create a note.
  append                  Add text to a note or to one of its sections.
  edit                    Replace, insert or delete exact text in a note.
  overwrite               Replace a note's text, or one section of it.
  tags                    Work with tags.
  attachments             Work with a note's attachments.
  pin                     Work with pins.
  trash                   Move a note to the trash.
  archive                 Move a note to the archive.
  restore                 Bring a note back from the trash or archive.
  app                     Talk to the running app.
  mcp-server              Serve the library to MCP clients over stdio.

HELP:
  kivonotes -h, kivonotes help       This overview.
  kivonotes help <subcommand>        Help for one command.
  kivonotes help all                 Every command's help in one document.
  kivonotes --generate-completion-script <shell>
                                     Completion script for zsh, bash or fish.

OUTPUT:
  --format tsv     Tab-separated rows without a header (default).
  --format csv     RFC 4180 rows with a header.
  --format json    One JSON document on stdout, errors included.
  --fields a,b     Pick fields: comma-separated names, or `all`. The defaults depend on the command.

  JSON shapes: a list of results is `[{...},{...}]` (empty: `[]`), a single result is `{...}`,
  an error is `{"error":{"code":"...","message":"..."}}` on stdout.
  Exceptions: cat gives `{"content":"..."}`, attachments save gives
  `{"filename":...,"size":N,"base64":"..."}`.

  Commands that change something print nothing on success and take no --format;
  the exit status is the result. MCP tools return structured results for writes.

NOTE FIELDS:
  id, title, locked, tags, length (UTF-8 bytes), created, modified, pins, location
  (notes, trash or archive), todos (open tasks), done (checked tasks), attachments.
  `content` is only printed when named, and `all` does not include it: use `--fields all,content`.

CONVENTIONS:
  Exit status: 0 success, 1 the operation failed, 64 the command line is wrong.
  Errors: plain text on stderr; with --format json a JSON object on stdout. The status is the same.
  Tags: #one, #several words#, #parent/child. The leading # is optional on input.
  Timestamps: ISO 8601 in UTC (YYYY-MM-DDTHH:MM:SSZ).
  Escapes: TSV cells and text options use \n \r \t \\. Text read from stdin is taken literally.
  --content: read from stdin when the option is absent.
  Notes are selected by id or by --title (any case).
  Locked notes never give up their text through the CLI.

SECTION ADDRESSES:
  A section is a heading and everything below it. Its address is the heading line as written,
  `#` marks included; case matters, spacing does not. Several heading lines joined by `\n`
  spell out a path from an outer heading to an inner one. A heading that occurs twice needs
  its parents, or a last line holding a 1-based number that picks the Nth match. A last line
  `preamble` means the text under a heading, before its first subheading. `kivonotes outline`
  lists every address of a note, and a wrong address is answered with candidates.
    "## Usage"                the one section with that heading
    "# Guide\n## Usage"       `## Usage` below `# Guide`
    "# Guide\n## Usage\n2"    the second `## Usage` below `# Guide`
    "## Usage\npreamble"      the text under `## Usage`, before its first subheading

MARKDOWN:
  Notes are Markdown with these extras: ==highlight== (==🔴text== and 🔵 🟢 🟡 🟣 for colours),
  ~underline~, ~~strikethrough~~, #tags, [[Note Title]] and [[Note Title|label]] links,
  $inline$ and $$block$$ math, - [ ] and - [x] tasks, pipe tables (a pipe at both ends of every row),
  callouts (> [!NOTE], also TIP, IMPORTANT, WARNING, CAUTION) and YAML front matter on the first line.
  Switched off: setext headings, indented code blocks and lazy continuation. Long lines soft-wrap.

GLOBAL OPTIONS:
  --data-dir <path>       Use the library in <path> (also KIVONOTES_DATA_DIR
                          or MORVELIN_DATA_DIR).)kivo";

constexpr std::string_view kDataDirHelp =
    "Use the library in <path> (also KIVONOTES_DATA_DIR or MORVELIN_DATA_DIR).";
constexpr std::string_view kRunHelpLine =
    "  Run 'kivonotes help <subcommand>' for the full help of one subcommand.";
constexpr std::size_t kParagraphColumn = 26;
constexpr std::size_t kParagraphWidth = 52;
constexpr std::size_t kLongestInlineLabel = 22;

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

// Greedy word wrap; a word longer than the width stands alone.
std::vector<std::string> wrapped(std::string_view paragraph, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < paragraph.size()) {
    std::size_t end = paragraph.find(' ', start);
    if (end == std::string_view::npos) end = paragraph.size();
    const std::string_view word = paragraph.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && characterCount(line) + 1 + characterCount(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

std::string optionLabel(const OptionSpec& option) {
  std::string label;
  if (option.shortName) label = std::string("-") + *option.shortName + ", ";
  label += option.longName;
  if (option.valueName) label += " <" + *option.valueName + ">";
  return label;
}

// The words of a path text, empty pieces dropped.
std::vector<std::string> pathWords(std::string_view pathText) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < pathText.size()) {
    std::size_t end = pathText.find(' ', start);
    if (end == std::string_view::npos) end = pathText.size();
    if (end > start) words.emplace_back(pathText.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

struct Tables {
  std::vector<std::string> paths;
  std::map<std::string, std::string, std::less<>> helpByPath;
  std::map<std::string, std::string, std::less<>> usageByPath;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> optionHelp;
  std::string shortOverview;
  std::string manual;
};

const CommandHelp& catalogEntry(std::string_view path) {
  for (const CommandHelp& help : commandHelpCatalog()) {
    if (help.path == path) return help;
  }
  throw std::logic_error("no help for " + std::string(path));
}

std::string paragraphFor(const auto& rows, std::string_view key, std::string_view path) {
  for (const auto& [name, paragraph] : rows) {
    if (name == key) return std::string(paragraph);
  }
  throw std::logic_error("no help for " + std::string(key) + " of " + std::string(path));
}

std::string composeCommandHelp(const CommandHelp& help, const CommandSpec& spec) {
  std::vector<std::string> blocks = {"OVERVIEW: " + std::string(help.summary),
                                     "USAGE: " + std::string(help.usage)};
  if (!spec.arguments.empty()) {
    std::string block = "ARGUMENTS:";
    for (const ArgumentSpec& argument : spec.arguments) {
      const std::string label = "<" + argument.name + ">" + (argument.variadic ? " ..." : "");
      block += "\n" + HelpTexts::optionEntry(
                          label, paragraphFor(help.arguments, argument.name, help.path));
    }
    if (help.arguments.size() != spec.arguments.size())
      throw std::logic_error("stale argument help of " + std::string(help.path));
    blocks.push_back(std::move(block));
  }
  std::string options = "OPTIONS:";
  std::size_t described = 0;
  for (const OptionSpec& option : spec.options) {
    if (option.longName == "--data-dir") continue;
    std::string paragraph = paragraphFor(help.options, option.longName, help.path);
    if (option.defaultValue) paragraph += " (default: " + *option.defaultValue + ")";
    options += "\n" + HelpTexts::optionEntry(optionLabel(option), paragraph);
    ++described;
  }
  if (described != help.options.size())
    throw std::logic_error("stale option help of " + std::string(help.path));
  options += "\n" + HelpTexts::optionEntry("-h, --help", "Show help for this command.");
  blocks.push_back(std::move(options));
  if (!spec.defaultFields.empty()) {
    std::string fields = "FIELDS:\n  Default: " + joined(spec.defaultFields, ", ") +
                         "\n  All:     " + joined(spec.allFields, ", ");
    if (std::find(spec.extraFields.begin(), spec.extraFields.end(), "content") !=
        spec.extraFields.end())
      fields += "\n  Also on request: content (name it, or use --fields all,content).";
    blocks.push_back(std::move(fields));
  }
  for (const HelpSection& section : help.sections) {
    std::string block = std::string(section.heading) + ":";
    for (const std::string_view line : section.lines) block += "\n  " + std::string(line);
    blocks.push_back(std::move(block));
  }
  return joined(blocks, "\n\n");
}

std::string composeGroupHelp(const CommandHelp& help, const std::vector<std::string>& subcommands) {
  const std::string group(help.path);
  const auto& defaults = CommandTable::defaultSubcommands();
  const auto defaultSubcommand = defaults.find(group);
  std::string list = "SUBCOMMANDS:";
  for (const std::string& word : subcommands) {
    std::string label = word;
    if (defaultSubcommand != defaults.end() && defaultSubcommand->second == word)
      label += " (default)";
    list += "\n" + HelpTexts::optionEntry(label, catalogEntry(group + " " + word).summary);
  }
  list +=
      "\n\n  Run 'kivonotes help " + group + " <subcommand>' for the full help of one subcommand.";
  return joined(
      {"OVERVIEW: " + std::string(help.summary), "USAGE: " + std::string(help.usage),
       "OPTIONS:\n" + HelpTexts::optionEntry("-h, --help", "Show help for this command."), list},
      "\n\n");
}

Tables buildTables() {
  Tables tables;
  tables.usageByPath.emplace("", "kivonotes [--version] <subcommand>");
  const auto& specs = CommandTable::specsByPath();
  const auto& groups = CommandTable::subcommands();
  for (const CommandHelp& help : commandHelpCatalog()) {
    const std::string path(help.path);
    tables.paths.push_back(path);
    tables.usageByPath.emplace(path, help.usage);
    if (const auto group = groups.find(path); group != groups.end()) {
      tables.helpByPath.emplace(path, composeGroupHelp(help, group->second));
      continue;
    }
    const auto spec = specs.find(pathWords(path));
    if (spec == specs.end()) throw std::logic_error("help for a path without a command: " + path);
    tables.helpByPath.emplace(path, composeCommandHelp(help, spec->second));
    auto& rows = tables.optionHelp[path];
    for (const auto& [name, paragraph] : help.options) {
      rows.emplace(std::string(name), std::string(paragraph));
      // An alias is described by its option's paragraph.
      for (const std::string& alias : spec->second.option(name)->aliases)
        rows.emplace(alias, std::string(paragraph));
    }
  }
  const std::size_t head = kOverview.find("\n\nHELP:");
  tables.shortOverview.assign(kOverview.substr(0, head)).append("\n\n").append(kRunHelpLine);
  tables.manual = std::string(kOverview);
  for (const std::string& path : tables.paths) {
    tables.manual.append("\n\n").append(72, '-').append("\nMORVELIN ").append(upperCased(path));
    tables.manual.append("\n\n").append(tables.helpByPath.at(path));
  }
  return tables;
}

const Tables& tables() {
  static std::once_flag once;
  static std::optional<Tables> built;
  std::call_once(once, [] { built.emplace(buildTables()); });
  return *built;
}

}  // namespace

const std::string& HelpTexts::overview() {
  static const std::string text(kOverview);
  return text;
}

const std::string& HelpTexts::shortOverview() { return tables().shortOverview; }

const std::string& HelpTexts::manual() { return tables().manual; }

const std::vector<std::string>& HelpTexts::commandPaths() { return tables().paths; }

std::string HelpTexts::helpText(const std::vector<std::string>& words) {
  const auto& byPath = tables().helpByPath;
  const auto found = byPath.find(joinedPath(words));
  return found == byPath.end() ? std::string() : found->second;
}

std::optional<std::string> HelpTexts::usageLine(std::string_view pathText) {
  const auto& byPath = tables().usageByPath;
  const auto found = byPath.find(pathText);
  if (found == byPath.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> HelpTexts::optionHelp(std::string_view longName,
                                                 std::string_view pathText) {
  const auto& byPath = tables().optionHelp;
  if (const auto rows = byPath.find(pathText); rows != byPath.end()) {
    if (const auto row = rows->second.find(longName); row != rows->second.end()) return row->second;
  }
  if (longName == "--data-dir") return std::string(kDataDirHelp);
  return std::nullopt;
}

std::string HelpTexts::optionEntry(std::string_view label, std::string_view paragraph) {
  const std::string indent(kParagraphColumn, ' ');
  std::string entry = "  " + std::string(label);
  const std::vector<std::string> lines = wrapped(paragraph, kParagraphWidth);
  if (lines.empty()) return entry;
  if (characterCount(label) > kLongestInlineLabel) {
    entry += "\n" + indent;
  } else {
    entry += std::string(kParagraphColumn - 2 - characterCount(label), ' ');
  }
  entry += joined(lines, "\n" + indent);
  return entry;
}

AutomationError usageError(std::string_view message, const std::optional<OptionHelpPair>& help,
                           std::string_view pathText) {
  std::string text(message);
  if (help) text += "\nHelp:  " + help->display + "  " + help->description;
  if (const auto usage = HelpTexts::usageLine(pathText)) text += "\nUsage: " + *usage;
  text += "\n  See 'kivonotes";
  for (const std::string& word : pathWords(pathText)) text += " " + word;
  text += " --help' for more information.";
  return AutomationError(ErrorCode::usage, std::move(text));
}

std::optional<std::string> closestWord(std::string_view word,
                                       const std::vector<std::string>& known) {
  // Optimal string alignment distance, over bytes: command words are ASCII.
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.size()][b.size()];
  };
  std::optional<std::string> best;
  std::size_t bestDistance = std::min<std::size_t>(3, word.size());
  for (const std::string& candidate : known) {
    const std::size_t d = distance(word, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

AutomationError unknownWordError(std::string_view word, const std::vector<std::string>& known,
                                 std::string_view pathText) {
  std::string message = "Unexpected argument '" + std::string(word) + "'";
  if (const auto closest = closestWord(word, known))
    message += "\nDid you mean '" + *closest + "'?";
  return usageError(message, std::nullopt, pathText);
}

ParseOutcome parseHelpRequest(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  for (const std::string& argument : arguments) {
    if (argument.size() > 1 && argument.front() == '-') {
      if (argument == "-h" || argument == "--help") break;
      throw usageError("Unknown option '" + argument + "'", std::nullopt, "");
    }
    words.push_back(argument);
  }
  if (words.empty()) return ParseOutcome::help(HelpTexts::overview());
  if (words.size() == 1 && words.front() == "all") return ParseOutcome::help(HelpTexts::manual());
  if (words.front() == "all") return ParseOutcome::help(HelpTexts::shortOverview());
  // Each word must name a command or a subcommand of its group; words after a command that has
  // no subcommands are left alone, as its own -h would.
  std::vector<std::string> path;
  for (const std::string& word : words) {
    const auto& groups = CommandTable::subcommands();
    const auto group = path.empty() ? groups.end() : groups.find(path.front());
    if (!path.empty() && (path.size() > 1 || group == groups.end())) break;
    const std::vector<std::string>& known =
        path.empty() ? CommandTable::topLevelNames() : group->second;
    path.push_back(word);
    if (HelpTexts::helpText(path).empty()) {
      path.pop_back();
      throw unknownWordError(word, known, joinedPath(path));
    }
  }
  return ParseOutcome::help(HelpTexts::helpText(path));
}

}  // namespace kivo
