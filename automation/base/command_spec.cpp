#include "automation/base/command_spec.h"

#include <algorithm>
#include <array>

namespace kivo {

namespace {

constexpr std::array<std::string_view, 5> kIntegerOptions = {
    "--limit", "--offset", "--context", "--selection-offset", "--selection-length"};
constexpr std::array<std::string_view, 3> kFreeTextOptions = {"--query", "--selection-text",
                                                              "--header"};

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

OptionSpec::OptionSpec(std::string longName, std::optional<char> shortName,
                       std::vector<std::string> aliases, std::optional<std::string> valueName,
                       std::optional<std::string> defaultValue, bool escapes, bool repeatable)
    : longName(std::move(longName)),
      shortName(shortName),
      aliases(std::move(aliases)),
      valueName(std::move(valueName)),
      defaultValue(std::move(defaultValue)),
      escapes(escapes),
      repeatable(repeatable) {
  integer = isIntegerOption(this->longName);
  // Escaped text may begin with a dash, except a section address, which never does.
  freeText = isFreeTextOption(this->longName) || (this->escapes && this->longName != "--section");
}

bool OptionSpec::isIntegerOption(std::string_view longName) {
  return contains(kIntegerOptions, longName);
}

bool OptionSpec::isFreeTextOption(std::string_view longName) {
  return contains(kFreeTextOptions, longName);
}

const OptionSpec& OptionSpec::title() {
  static const OptionSpec option("--title", 't', {}, "title");
  return option;
}

const OptionSpec& OptionSpec::format() {
  static const OptionSpec option("--format", std::nullopt, {}, "format", "tsv");
  return option;
}

const OptionSpec& OptionSpec::fields() {
  static const OptionSpec option("--fields", std::nullopt, {}, "fields");
  return option;
}

const OptionSpec& OptionSpec::section() {
  static const OptionSpec option("--section", std::nullopt, {}, "section", std::nullopt, true);
  return option;
}

const OptionSpec& OptionSpec::limit() {
  static const OptionSpec option("--limit", 'n', {}, "limit");
  return option;
}

const OptionSpec& OptionSpec::noUpdateModified() {
  static const OptionSpec option("--no-update-modified");
  return option;
}

const OptionSpec* CommandSpec::option(std::string_view name) const {
  for (const OptionSpec& candidate : options) {
    if (candidate.longName == name || contains(candidate.aliases, name)) return &candidate;
  }
  return nullptr;
}

const OptionSpec* CommandSpec::option(char shortName) const {
  for (const OptionSpec& candidate : options) {
    if (candidate.shortName == shortName) return &candidate;
  }
  return nullptr;
}

std::string CommandSpec::pathText() const { return joinedPath(path); }

std::string joinedPath(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace kivo
