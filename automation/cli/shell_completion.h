#pragma once

#include <map>
#include <string>
#include <vector>

#include "automation/base/command_spec.h"

namespace kivo {

// Completion scripts for zsh, bash and fish, generated from the command table so that every
// command and option in it is completed without further work. Each script ends with a line
// feed and is built anew on every request.
struct ShellCompletion {
  ShellCompletion() = delete;

  // Option long name to the values completed after it; built once.
  static const std::map<std::string, std::vector<std::string>>& optionValues();

  static std::string zshOptionSpecs(const CommandSpec& spec);
  static std::vector<std::string> bashOptionWords(const CommandSpec& spec);

  static std::string zsh();
  static std::string bash();
  static std::string fish();
};

}  // namespace kivo
