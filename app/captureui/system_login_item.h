#pragma once

#include <filesystem>
#include <string>

#include "captureui/capture_settings_model.h"

namespace kivo {

// Opening at login through the desktop's autostart folder: one desktop entry whose Exec is
// this executable. The desktop asks no approval for it.
class SystemLoginItem final : public LoginItemControlling {
 public:
  // "$XDG_CONFIG_HOME/autostart/kivonotes.desktop" ("kivonotes-dev.desktop" in the development
  // build), naming the running executable.
  static SystemLoginItem live();
  SystemLoginItem(std::filesystem::path entryFile, std::filesystem::path executable);

  // The entry exists and starts this executable.
  bool isEnabled() const override;
  bool requiresApproval() const override { return false; }
  void setEnabled(bool enabled) override;
  void openSystemSettings() override {}

  const std::filesystem::path& entryFile() const noexcept { return entryFile_; }
  // The entry's text; throws for an executable path a desktop entry cannot name.
  std::string entryText() const;

 private:
  std::filesystem::path entryFile_;
  std::filesystem::path executable_;
};

}  // namespace kivo
