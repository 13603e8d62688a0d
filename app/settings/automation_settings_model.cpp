#include "settings/automation_settings_model.h"

#include "automation/base/automation_token.h"
#include "automation/cli/claude_config.h"

namespace kivo {

std::string statusText(const CLIInstaller::Status& status) {
  switch (status.kind) {
    case CLIInstaller::Status::Kind::notInstalled:
      return "Not installed";
    case CLIInstaller::Status::Kind::occupiedByFile:
      return "A file named kivonotes is in the way";
    case CLIInstaller::Status::Kind::installed:
      return status.pointsHere ? "Installed" : "Links to another kivonotes";
  }
  return "Not installed";
}

AutomationSettingsModel::AutomationSettingsModel(Settings settings,
                                                 const std::filesystem::path& home,
                                                 const std::filesystem::path& binary,
                                                 Clipboard clipboard,
                                                 const std::filesystem::path& systemBin)
    : installer_(home, binary, systemBin),
      settings_(std::move(settings)),
      clipboard_(std::move(clipboard)) {
  refresh();
}

// Runs a change and tells the observers once.
void AutomationSettingsModel::change(const std::function<void()>& body) {
  body();
  observers_.notify();
}

void AutomationSettingsModel::refresh() {
  change([this] {
    userStatus_ = installer_.status(CLIInstaller::Destination::userLocalBin);
    systemStatus_ = installer_.status(CLIInstaller::Destination::usrLocalBin);
    try {
      token_ = settings_.value(SettingKeys::automationToken);
    } catch (...) {
      token_.clear();
    }
  });
}

bool AutomationSettingsModel::canInstall() const {
  if (!installer_.canRunBinary()) return false;
  return userStatus_.kind == Status::Kind::notInstalled ||
         (userStatus_.kind == Status::Kind::installed && !userStatus_.pointsHere);
}

void AutomationSettingsModel::runInstaller(void (CLIInstaller::*action)() const) {
  errorMessage_.reset();
  copiedMessage_.reset();
  try {
    (installer_.*action)();
  } catch (const CLIInstaller::InstallError& error) {
    errorMessage_ = error.what();
  } catch (const std::exception& error) {
    errorMessage_ = std::string("Could not change ~/.local/bin: ") + error.what();
  }
  refresh();
}

void AutomationSettingsModel::install() {
  if (!installer_.canRunBinary()) return;
  runInstaller(&CLIInstaller::install);
}

void AutomationSettingsModel::uninstall() { runInstaller(&CLIInstaller::uninstall); }

void AutomationSettingsModel::copy(const std::string& text, const std::string& label) {
  change([&] {
    errorMessage_.reset();
    if (clipboard_) clipboard_(text);
    copiedMessage_ = label + " is on the clipboard";
  });
}

std::filesystem::path AutomationSettingsModel::commandPath() const {
  if (userStatus_ == Status::installed(true)) {
    return installer_.linkPath(CLIInstaller::Destination::userLocalBin);
  }
  if (systemStatus_ == Status::installed(true)) {
    return installer_.linkPath(CLIInstaller::Destination::usrLocalBin);
  }
  return installer_.binary;
}

std::vector<std::string> AutomationSettingsModel::splitTags(const std::string& field) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= field.size()) {
    const std::size_t comma = std::min(field.find(',', start), field.size());
    if (comma > start) tags.push_back(field.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

std::string AutomationSettingsModel::claudeConfig() const {
  return ClaudeConfig::desktopConfig(commandPath(), splitTags(onlyTags), splitTags(excludeTags));
}

std::string AutomationSettingsModel::claudeCodeCommand() const {
  return ClaudeConfig::claudeCodeCommand(commandPath(), splitTags(onlyTags),
                                         splitTags(excludeTags));
}

void AutomationSettingsModel::copyClaudeConfig() { copy(claudeConfig(), "The Claude config"); }

void AutomationSettingsModel::copyClaudeCodeCommand() {
  copy(claudeCodeCommand(), "The Claude Code command");
}

std::string AutomationSettingsModel::displayedToken() const {
  if (token_.empty()) return "No token yet";
  if (!tokenRevealed_)
    return "\u2022\u2022\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022\u2022\u2022-"
           "\u2022\u2022\u2022\u2022\u2022\u2022";
  return token_;
}

bool AutomationSettingsModel::loadToken() {
  bool loaded = false;
  change([&] {
    errorMessage_.reset();
    try {
      token_ = AutomationToken::current(settings_);
      loaded = true;
    } catch (const std::exception& error) {
      errorMessage_ = std::string("Could not make a token: ") + error.what();
    }
  });
  return loaded;
}

void AutomationSettingsModel::setTokenRevealed(bool revealed) {
  change([&] { tokenRevealed_ = revealed; });
}

void AutomationSettingsModel::regenerateToken() {
  change([&] {
    errorMessage_.reset();
    try {
      token_ = AutomationToken::regenerate(settings_);
      tokenRevealed_ = true;
      copiedMessage_ = "New token made";
    } catch (const std::exception& error) {
      errorMessage_ = std::string("Could not make a token: ") + error.what();
    }
  });
}

}  // namespace kivo
