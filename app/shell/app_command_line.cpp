#include "shell/app_command_line.h"

#include <array>
#include <string_view>

#include "foundation/app_paths.h"
#include "updates/about_info.h"

namespace kivo {

namespace {

constexpr std::string_view usageLine =
    "Usage: kivonotes-app [--data-dir <folder>] [<link or file> ...]";

// Options QApplication takes out of the arguments itself, with whether a value follows.
struct QtOption {
  std::string_view name;
  bool takesValue;
};
constexpr std::array<QtOption, 16> qtOptions{{{"-platform", true},
                                              {"-platformpluginpath", true},
                                              {"-platformtheme", true},
                                              {"-plugin", true},
                                              {"-qwindowgeometry", true},
                                              {"-qwindowicon", true},
                                              {"-qwindowtitle", true},
                                              {"-display", true},
                                              {"-geometry", true},
                                              {"-style", true},
                                              {"-stylesheet", true},
                                              {"-session", true},
                                              {"-reverse", false},
                                              {"-widgetcount", false},
                                              {"-nograb", false},
                                              {"-dograb", false}}};

const QtOption* qtOption(std::string_view argument) {
  for (const QtOption& option : qtOptions) {
    if (argument == option.name) return &option;
    // Qt also reads its options with two dashes.
    if (argument.size() == option.name.size() + 1 && argument.starts_with("--") &&
        argument.substr(2) == option.name.substr(1))
      return &option;
  }
  return nullptr;
}

AppCommandLine usageError(const std::string& message) {
  AppCommandLine line;
  line.kind = AppCommandLine::Kind::usageError;
  line.text = "Error: " + message + "\n" + std::string(usageLine) +
              "\n  See 'kivonotes-app --help' for more information.";
  return line;
}

}  // namespace

AppCommandLine AppCommandLine::parse(const std::vector<std::string>& arguments) {
  AppCommandLine line;
  const std::string dataDir(AppPaths::dataDirectoryArgument);
  bool positionalOnly = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (positionalOnly || argument.empty() || argument.front() != '-' || argument == "-") {
      line.openItems.push_back(argument);
      continue;
    }
    if (argument == "--") {
      positionalOnly = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") return AppCommandLine{Kind::help, helpText(), {}};
    if (argument == "--version") return AppCommandLine{Kind::version, versionText(), {}};
    if (argument == dataDir) {
      if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("--"))
        return usageError("Missing value for '" + dataDir + " <folder>'");
      ++i;
      continue;
    }
    if (argument.starts_with(dataDir + "=")) continue;
    // Qt WebEngine passes everything after this to its browser engine.
    if (argument == "--webEngineArgs") break;
    if (const QtOption* option = qtOption(argument)) {
      if (option->takesValue) {
        if (i + 1 >= arguments.size()) return usageError("Missing value for '" + argument + "'");
        ++i;
      }
      continue;
    }
    return usageError("Unknown option '" + argument + "'");
  }
  return line;
}

std::string AppCommandLine::helpText() {
  return std::string(
             "Kivo Notes: notes in Markdown, kept in one library folder.\n"
             "\n") +
         std::string(usageLine) +
         "\n"
         "\n"
         "Arguments:\n"
         "  <link or file>       a kivonotes:// link to carry out, or a file to import;\n"
         "                       handed to Kivo Notes when it is already running\n"
         "\n"
         "Options:\n"
         "  --data-dir <folder>  use the library in <folder>, an existing folder, instead of\n"
         "                       the default one\n"
         "  -h, --help           show this help and exit\n"
         "  --version            show the version and exit\n"
         "\n"
         "The command-line tool for scripts is kivonotes; see 'kivonotes --help'.";
}

std::string AppCommandLine::versionText() {
  const AboutInfo info = AboutInfo::current();
  std::string text = info.name;
  if (!info.version.empty()) text += " " + info.version;
  if (!info.build.empty()) text += " (" + info.build + ")";
  return text;
}

}  // namespace kivo
