#include "automation/cli/shell_completion.h"

#include <string_view>

#include "automation/cli/command_table.h"

namespace kivo {

namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kDataDir = "--data-dir";

std::string joined(const Strings& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Fixed lines, each followed by a line feed.
void appendLines(std::string& out, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
}

const Strings* valuesOf(const OptionSpec& option) {
  const auto& values = ShellCompletion::optionValues();
  auto found = values.find(option.longName);
  return found == values.end() ? nullptr : &found->second;
}

// The specification of a path, or nothing when the table has none.
const CommandSpec* specOf(const Strings& path) {
  const auto& byPath = CommandTable::specsByPath();
  auto found = byPath.find(path);
  return found == byPath.end() ? nullptr : &found->second;
}

const Strings* subcommandsOf(const std::string& name) {
  const auto& groups = CommandTable::subcommands();
  auto found = groups.find(name);
  return found == groups.end() ? nullptr : &found->second;
}

// Every name an option answers to: the short form, the long name, the aliases.
Strings optionNames(const OptionSpec& option) {
  Strings names;
  if (option.shortName) names.push_back(std::string("-") + *option.shortName);
  names.push_back(option.longName);
  names.insert(names.end(), option.aliases.begin(), option.aliases.end());
  return names;
}

}  // namespace

const std::map<std::string, Strings>& ShellCompletion::optionValues() {
  static const std::map<std::string, Strings> values = {
      {"--format", {"tsv", "csv", "json"}},
      {"--location", {"notes", "trash", "archive", "all"}},
      {"--position", {"beginning", "end"}},
  };
  return values;
}

std::string ShellCompletion::zshOptionSpecs(const CommandSpec& spec) {
  Strings words;
  for (const OptionSpec& option : spec.options) {
    std::string suffix;
    if (option.valueName) {
      suffix = "=:" + *option.valueName + ":";
      if (const Strings* values = valuesOf(option))
        suffix += "(" + joined(*values) + ")";
      else if (option.longName == kDataDir)
        suffix += "_files -/";
      else
        suffix += " ";
    }
    for (const std::string& name : optionNames(option)) words.push_back("'" + name + suffix + "'");
  }
  return joined(words);
}

Strings ShellCompletion::bashOptionWords(const CommandSpec& spec) {
  Strings words;
  for (const OptionSpec& option : spec.options) {
    Strings names = optionNames(option);
    words.insert(words.end(), names.begin(), names.end());
  }
  words.push_back("-h");
  words.push_back("--help");
  return words;
}

std::string ShellCompletion::zsh() {
  const std::string names = joined(CommandTable::topLevelNames());
  std::string out;
  appendLines(out, {
                       "#compdef kivonotes",
                       "",
                       "_kivonotes() {",
                       "  local curcontext=\"$curcontext\" state line",
                       "  typeset -A opt_args",
                       "  _arguments -C \\",
                       "    '(- *)'{-h,--help}'[Show help information.]' \\",
                       "    '(- *)'{-v,--version}'[Show the version.]' \\",
                       "    '--data-dir=:path:_files -/' \\",
                       "    '--generate-completion-script=:shell:(zsh bash fish)' \\",
                       "    '1: :->command' \\",
                       "    '*:: :->args' && return",
                       "",
                       "  case $state in",
                   });
  out += "    command)\n      compadd -- help " + names + "\n      ;;\n";
  out += "    args)\n      case $words[1] in\n";
  out += "        help)\n          compadd -- all " + names + "\n          ;;\n";
  for (const std::string& name : CommandTable::topLevelNames()) {
    if (const Strings* subcommands = subcommandsOf(name)) {
      out += "        " + name + ")\n";
      out += "          if (( CURRENT == 2 )); then\n";
      out += "            compadd -- " + joined(*subcommands) + "\n";
      out += "            return\n          fi\n          case $words[2] in\n";
      for (const std::string& subcommand : *subcommands) {
        if (const CommandSpec* spec = specOf({name, subcommand}))
          out += "            " + subcommand + ") _arguments " + zshOptionSpecs(*spec) + " ;;\n";
      }
      out += "          esac\n          ;;\n";
    } else if (const CommandSpec* spec = specOf({name})) {
      out += "        " + name + ") _arguments " + zshOptionSpecs(*spec) + " ;;\n";
    }
  }
  appendLines(out, {"      esac", "      ;;", "  esac", "}", "", "_kivonotes \"$@\""});
  return out;
}

std::string ShellCompletion::bash() {
  constexpr std::string_view kWords = ") COMPREPLY=($(compgen -W \"";
  constexpr std::string_view kReturnAfterWords = "\" -- \"$cur\")); return ;;";
  constexpr std::string_view kEndWords = "\" -- \"$cur\")) ;;";
  const std::string names = joined(CommandTable::topLevelNames());
  std::string out;
  appendLines(out, {
                       "# bash completion for kivonotes",
                       "",
                       "_kivonotes() {",
                       "  local cur prev cmd sub i word",
                       "  COMPREPLY=()",
                       "  cur=\"${COMP_WORDS[COMP_CWORD]}\"",
                       "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"",
                       "",
                       "  case \"$prev\" in",
                       "    --data-dir) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;",
                       "    --generate-completion-script) COMPREPLY=($(compgen -W \"zsh bash "
                       "fish\" -- \"$cur\")); return ;;",
                   });
  // The map keeps its options in ascending order.
  for (const auto& [option, values] : optionValues()) {
    out += "    " + option;
    out += kWords;
    out += joined(values);
    out += kReturnAfterWords;
    out += '\n';
  }
  appendLines(out, {
                       "  esac",
                       "",
                       "  cmd=\"\"; sub=\"\"",
                       "  for (( i = 1; i < COMP_CWORD; i++ )); do",
                       "    word=\"${COMP_WORDS[i]}\"",
                       "    case \"$word\" in",
                       "      --data-dir) (( i++ )); continue ;;",
                       "      -*) continue ;;",
                       "    esac",
                       "    if [[ -z \"$cmd\" ]]; then cmd=\"$word\"; elif [[ -z \"$sub\" ]]; then "
                       "sub=\"$word\"; fi",
                       "  done",
                       "",
                       "  if [[ -z \"$cmd\" ]]; then",
                   });
  out +=
      "    COMPREPLY=($(compgen -W \"help --help --version --data-dir "
      "--generate-completion-script " +
      names + "\" -- \"$cur\"))\n";
  appendLines(out, {"    return", "  fi", "", "  case \"$cmd\" in"});
  out += "    help) COMPREPLY=($(compgen -W \"all " + names;
  out += kEndWords;
  out += '\n';
  for (const std::string& name : CommandTable::topLevelNames()) {
    if (const Strings* subcommands = subcommandsOf(name)) {
      out += "    " + name + ")\n      case \"$sub\" in\n";
      for (const std::string& subcommand : *subcommands) {
        if (const CommandSpec* spec = specOf({name, subcommand})) {
          out += "        " + subcommand;
          out += kWords;
          out += joined(bashOptionWords(*spec));
          out += kEndWords;
          out += '\n';
        }
      }
      out += "        *) COMPREPLY=($(compgen -W \"" + joined(*subcommands) +
             " --help\" -- \"$cur\")) ;;\n";
      out += "      esac\n      ;;\n";
    } else if (const CommandSpec* spec = specOf({name})) {
      out += "    " + name;
      out += kWords;
      out += joined(bashOptionWords(*spec));
      out += kEndWords;
      out += '\n';
    }
  }
  appendLines(out, {"  esac", "}", "", "complete -F _kivonotes kivonotes"});
  return out;
}

std::string ShellCompletion::fish() {
  constexpr std::string_view kComplete = "complete -c kivonotes -n '";
  constexpr std::string_view kSeen = "__fish_seen_subcommand_from ";
  constexpr std::string_view kAndNotSeen = "; and not __fish_seen_subcommand_from ";
  constexpr std::string_view kAndSeen = "; and __fish_seen_subcommand_from ";
  const std::string names = joined(CommandTable::topLevelNames());
  // The map keeps its group words in ascending order.
  Strings groupWords;
  for (const auto& [group, subcommands] : CommandTable::subcommands()) groupWords.push_back(group);
  const std::string groups = joined(groupWords);

  std::string out;
  appendLines(out, {
                       "# fish completion for kivonotes",
                       "",
                       "complete -c kivonotes -f",
                       "complete -c kivonotes -s h -l help -d 'Show help information'",
                       "complete -c kivonotes -s v -l version -d 'Show the version'",
                       "complete -c kivonotes -l data-dir -r -F -d 'Use the library in this "
                       "folder'",
                       "complete -c kivonotes -l generate-completion-script -x -a 'zsh bash fish'",
                       "",
                   });
  out += kComplete;
  out += "not __fish_seen_subcommand_from help " + names + "' -a 'help " + names + "'\n";
  out += "complete -c kivonotes -n '__fish_seen_subcommand_from help' -a 'all " + names + "'\n";
  for (const auto& [group, subcommands] : CommandTable::subcommands()) {
    const std::string subs = joined(subcommands);
    out += kComplete;
    out += kSeen;
    out += group;
    out += kAndNotSeen;
    out += subs + "' -a '" + subs + "'\n";
  }
  out += '\n';
  for (const CommandSpec& spec : CommandTable::specs()) {
    std::string condition(kSeen);
    condition += spec.path.front();
    if (spec.path.size() == 2) {
      condition += kAndSeen;
      condition += spec.path[1];
    } else {
      condition += kAndNotSeen;
      condition += groups;
    }
    const std::string lead = std::string(kComplete) + condition + "'";
    for (const OptionSpec& option : spec.options) {
      out += lead;
      if (option.shortName) out += std::string(" -s ") + *option.shortName;
      out += " -l " + option.longName.substr(2);
      if (option.valueName) {
        if (const Strings* values = valuesOf(option))
          out += " -x -a '" + joined(*values) + "'";
        else if (option.longName == kDataDir)
          out += " -r -F";
        else
          out += " -r";
      }
      out += '\n';
      for (const std::string& alias : option.aliases)
        out += lead + " -l " + alias.substr(2) + " -r\n";
    }
  }
  return out;
}

}  // namespace kivo
