#pragma once

#include <string>
#include <vector>

namespace kivo {

// What the application's own command line asks for, read before anything else starts: help and
// the version are answered without a display and without touching any library folder.
struct AppCommandLine {
  enum class Kind { run, help, version, usageError };

  Kind kind = Kind::run;
  // The help or version text, or the usage error's message.
  std::string text;
  // Links and files given as arguments, in order: handed to the application that opens.
  std::vector<std::string> openItems;

  static constexpr int usageExitCode = 64;

  // `arguments` includes the program name. Options of Qt itself and of Qt WebEngine pass.
  static AppCommandLine parse(const std::vector<std::string>& arguments);
  static std::string helpText();
  static std::string versionText();
};

}  // namespace kivo
