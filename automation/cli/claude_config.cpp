#include "automation/cli/claude_config.h"

#include "automation/cli/shell_quoting.h"
#include "automation/base/json_value.h"
#include "automation/service/note_scope.h"
#include "foundation/collapse_whitespace.h"

namespace kivo {

namespace {

constexpr const char* kServerCommand = "mcp-server";

std::string joined(const std::vector<std::string>& tags) {
  std::string text;
  for (const std::string& tag : tags) {
    if (!text.empty()) text += ',';
    text += tag;
  }
  return text;
}

}  // namespace

std::vector<std::string> ClaudeConfig::normalizedTags(const std::vector<std::string>& tags) {
  std::vector<std::string> normalized;
  for (const std::string& tag : tags) {
    std::string_view text = trimmed(tag, isWhitespaceScalar);
    if (text.starts_with('#')) text.remove_prefix(1);
    text = trimmed(text, isWhitespaceScalar);
    if (!text.empty()) normalized.emplace_back(text);
  }
  return normalized;
}

std::vector<std::string> ClaudeConfig::serverArguments(
    const std::vector<std::string>& onlyTags, const std::vector<std::string>& excludeTags) {
  std::vector<std::string> arguments{kServerCommand};
  for (const auto& [option, tags] : {std::pair{NoteScope::onlyOption, &onlyTags},
                                     std::pair{NoteScope::excludeOption, &excludeTags}}) {
    const std::vector<std::string> kept = normalizedTags(*tags);
    if (kept.empty()) continue;
    arguments.emplace_back(option);
    arguments.push_back(joined(kept));
  }
  return arguments;
}

std::string ClaudeConfig::desktopConfig(const std::filesystem::path& command,
                                        const std::vector<std::string>& onlyTags,
                                        const std::vector<std::string>& excludeTags) {
  std::string text = "{\n  \"mcpServers\": {\n    \"kivonotes\": {\n      \"command\": ";
  JSONValue(command.native()).write(text, false);
  text += ",\n      \"args\": [";
  bool first = true;
  for (const std::string& argument : serverArguments(onlyTags, excludeTags)) {
    if (!first) text += ", ";
    first = false;
    JSONValue(argument).write(text, false);
  }
  text += "]\n    }\n  }\n}";
  return text;
}

std::string ClaudeConfig::claudeCodeCommand(const std::filesystem::path& command,
                                            const std::vector<std::string>& onlyTags,
                                            const std::vector<std::string>& excludeTags) {
  std::string line = "claude mcp add kivonotes -- " + shellQuoted(command.native());
  // The command word and the option names are ours and go bare; the tag lists after the options
  // are the user's text and are always quoted, even one that begins with "--".
  const std::vector<std::string> arguments = serverArguments(onlyTags, excludeTags);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const bool isTagList = i >= 2 && i % 2 == 0;
    line += ' ';
    line += isTagList ? shellQuoted(arguments[i]) : arguments[i];
  }
  return line;
}

}  // namespace kivo
