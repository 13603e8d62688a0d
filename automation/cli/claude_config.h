#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

// The texts a user pastes to let an AI assistant start `kivonotes mcp-server`: a whole
// claude_desktop_config.json and a `claude mcp add` command line, both optionally limited to
// notes with or without some tags. Pure functions; nothing fails.
struct ClaudeConfig {
  ClaudeConfig() = delete;

  // Each tag trimmed of white space, one leading "#" removed, trimmed again; empty ones dropped.
  // Order and duplicates stay.
  static std::vector<std::string> normalizedTags(const std::vector<std::string>& tags);
  // "mcp-server", then "--only-tags" and "--exclude-tags" each with its tags joined by ",",
  // each only when it has tags left.
  static std::vector<std::string> serverArguments(const std::vector<std::string>& onlyTags,
                                                  const std::vector<std::string>& excludeTags);
  // The configuration file with one server "kivonotes"; no line feed after the last brace.
  static std::string desktopConfig(const std::filesystem::path& command,
                                   const std::vector<std::string>& onlyTags,
                                   const std::vector<std::string>& excludeTags);
  // The command path and every tag list in single quotes.
  static std::string claudeCodeCommand(const std::filesystem::path& command,
                                       const std::vector<std::string>& onlyTags,
                                       const std::vector<std::string>& excludeTags);
};

}  // namespace kivo
