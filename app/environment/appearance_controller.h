#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "db/observation_token.h"
#include "editor/appearance_mode.h"
#include "editor/editor_settings.h"
#include "editor/theme.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "vault/handler_list.h"

namespace kivo {

// What the desktop says about its look.
struct SystemAppearance {
  bool dark = false;
  bool increaseContrast = false;
  bool reduceTransparency = false;
  bool reduceMotion = false;
  bool operator==(const SystemAppearance&) const = default;
};

class SystemAppearanceSource {
 public:
  virtual ~SystemAppearanceSource() = default;
  virtual SystemAppearance current() const = 0;
  // Calls `handler` on the main thread whenever any value may have changed, until the token ends.
  virtual ObservationToken observe(std::function<void()> handler) = 0;
};

// A desktop with fixed answers that never change.
class StaticSystemAppearance final : public SystemAppearanceSource {
 public:
  explicit StaticSystemAppearance(SystemAppearance appearance = {}) : appearance_(appearance) {}
  SystemAppearance current() const override { return appearance_; }
  ObservationToken observe(std::function<void()>) override { return {}; }

 private:
  SystemAppearance appearance_;
};

// The look of the native interface: the theme in force and the desktop's options.
struct ResolvedAppearance {
  Theme theme;
  bool reduceMotion = false;
  bool reduceTransparency = false;
  bool increaseContrast = false;
  bool operator==(const ResolvedAppearance&) const = default;
};

// What every editor page is told.
struct EditorLook {
  EditorTypography typography;
  std::map<std::string, std::string> theme;  // empty for the default light theme
  EditorAppearance appearance = EditorAppearance::light;
  bool reduceMotion = false;
  ThemeColor background{1, 1, 1, 1};
  std::string backgroundHex = "#ffffff";
  bool operator==(const EditorLook&) const = default;
};

// What an export, a printout or a copy renders with: the theme's variables, its appearance and
// the typography.
struct ExportLook {
  std::map<std::string, std::string> theme;
  EditorAppearance appearance = EditorAppearance::light;
  EditorTypography typography;
  bool operator==(const ExportLook&) const = default;
};

// The one resolver of theme, typography and light or dark, from four settings, the desktop and
// the installed fonts. Main thread only.
class AppearanceController {
 public:
  using FamiliesProvider = std::function<std::set<std::string>()>;
  // Absent: follow the desktop.
  using ApplyToApp = std::function<void(std::optional<ThemeAppearance>)>;
  using FontsObserver = std::function<ObservationToken(std::function<void()>)>;

  AppearanceController(Settings settings, MainExecutor& main,
                       std::shared_ptr<SystemAppearanceSource> system,
                       FamiliesProvider installedFamilies, ApplyToApp applyToApp,
                       FontsObserver observeInstalledFonts = {});
  ~AppearanceController();
  AppearanceController(const AppearanceController&) = delete;
  AppearanceController& operator=(const AppearanceController&) = delete;

  const ResolvedAppearance& resolved() const noexcept { return resolved_; }
  const EditorLook& editorLook() const noexcept { return editorLook_; }
  AppearanceMode mode() const noexcept { return mode_; }
  const Settings::Snapshot& snapshot() const noexcept { return snapshot_; }
  const SystemAppearanceSource& system() const noexcept { return *system_; }

  // Told after `resolved` or `mode` took a different value.
  ObservationToken observe(std::function<void()> onChange) {
    return observers_.observe(std::move(onChange));
  }
  // Set by the owner; called with every different look.
  std::function<void(const EditorLook&)> onLookChange;
  // Told after the installed fonts may have changed, so other caches of them empty too.
  static std::function<void()>& onInstalledFontsChanged();

  // The given catalogue theme, else the user's light theme whatever the desktop shows; the
  // typography is the editor's.
  ExportLook exportLook(const std::optional<std::string>& themeId) const;

  static std::pair<ResolvedAppearance, EditorLook> resolve(const Settings::Snapshot& snapshot,
                                                           const SystemAppearance& system,
                                                           const std::set<std::string>& families);
  void recompute();
  void applySettings(const Settings::Snapshot& snapshot);
  void installedFontsChanged();

 private:
  std::set<std::string> families();
  void applyMode();

  Settings settings_;
  MainExecutor& main_;
  std::shared_ptr<SystemAppearanceSource> system_;
  FamiliesProvider installedFamilies_;
  ApplyToApp applyToApp_;
  Settings::Snapshot snapshot_;
  AppearanceMode mode_ = AppearanceMode::system;
  ResolvedAppearance resolved_;
  EditorLook editorLook_;
  std::optional<std::set<std::string>> familiesCache_;
  ChangeObservers observers_;
  // Deferred work finds it expired once the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ObservationToken systemObservation_;
  ObservationToken fontsObservation_;
  ObservationToken settingsObservation_;
};

}  // namespace kivo
