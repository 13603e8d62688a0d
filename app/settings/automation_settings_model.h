#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/cli/cli_installer.h"
#include "db/observation_token.h"
#include "store/settings.h"
#include "vault/handler_list.h"

namespace kivo {

// The state behind the Automation tab: both command folders, the automation token as far as the
// user asked for it, the two tag fields and one line of feedback. Main thread only.
class AutomationSettingsModel {
 public:
  using Status = CLIInstaller::Status;
  using Clipboard = std::function<void(const std::string&)>;

  AutomationSettingsModel(Settings settings, const std::filesystem::path& home,
                          const std::filesystem::path& binary, Clipboard clipboard,
                          const std::filesystem::path& systemBin = "/usr/local/bin");

  const CLIInstaller& installer() const noexcept { return installer_; }
  Status userStatus() const noexcept { return userStatus_; }
  Status systemStatus() const noexcept { return systemStatus_; }
  const std::string& token() const noexcept { return token_; }
  bool tokenRevealed() const noexcept { return tokenRevealed_; }
  const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
  const std::optional<std::string>& copiedMessage() const noexcept { return copiedMessage_; }
  std::string onlyTags;
  std::string excludeTags;

  // Told after an observable field changed.
  ObservationToken observe(std::function<void()> onChange) {
    return observers_.observe(std::move(onChange));
  }

  void refresh();
  bool canInstall() const;
  void install();
  void uninstall();
  void copy(const std::string& text, const std::string& label);
  std::filesystem::path commandPath() const;
  static std::vector<std::string> splitTags(const std::string& field);
  std::string claudeConfig() const;
  std::string claudeCodeCommand() const;
  void copyClaudeConfig();
  void copyClaudeCodeCommand();
  std::string displayedToken() const;
  bool loadToken();
  void setTokenRevealed(bool revealed);
  void regenerateToken();

 private:
  void change(const std::function<void()>& body);
  void runInstaller(void (CLIInstaller::*action)() const);

  CLIInstaller installer_;
  Settings settings_;
  Clipboard clipboard_;
  Status userStatus_;
  Status systemStatus_;
  std::string token_;
  bool tokenRevealed_ = false;
  std::optional<std::string> errorMessage_;
  std::optional<std::string> copiedMessage_;
  ChangeObservers observers_;
};

// The status line of one command folder.
std::string statusText(const CLIInstaller::Status& status);

}  // namespace kivo
