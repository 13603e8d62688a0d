#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// A free section of a command's help: a heading and its lines, written with a two-space indent.
struct HelpSection {
  std::string_view heading;  // "RESULT"
  std::vector<std::string_view> lines;
};

// What a command's help says in words; the layout (wrapping, defaults, fields, subcommands)
// is applied once when the help texts are built.
struct CommandHelp {
  std::string_view path;
  std::string_view summary;
  std::string_view usage;
  std::vector<std::pair<std::string_view, std::string_view>> arguments;  // name, paragraph
  std::vector<std::pair<std::string_view, std::string_view>> options;    // long name, paragraph
  std::vector<HelpSection> sections;  // after OPTIONS and FIELDS, in order
};

// The 33 commands and groups, in manual order.
const std::vector<CommandHelp>& commandHelpCatalog();

}  // namespace kivo
