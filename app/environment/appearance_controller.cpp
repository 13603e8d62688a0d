/*
 * Turns the settings snapshot, the desktop's answers and the installed font families into two
 * cached results, one for the native interface and one for editor pages. The constructor computes
 * both, then subscribes to its sources. A desktop change goes straight to recompute, while
 * settings and font changes first pass through applySettings or installedFontsChanged, which
 * update the shared snapshot and font cache that recompute reads. Listeners hear only of results
 * that differ from the cached ones.
 */
#include "environment/appearance_controller.h"

#include <exception>

#include "editor/theme_catalog.h"
#include "editor/theme_resolver.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "foundation/search_unicode.h"

namespace kivo {

namespace {

const Log& appearanceLog() { return Log::of("appearance"); }

std::optional<ThemeAppearance> appearanceOf(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::light:
      return ThemeAppearance::light;
    case AppearanceMode::dark:
      return ThemeAppearance::dark;
    case AppearanceMode::system:
      break;
  }
  return std::nullopt;
}

// Compares the three family names alone, so a difference elsewhere in the typography keeps the
// cached families.
bool fontsDiffer(const TypographySettings& a, const TypographySettings& b) {
  return a.fontText != b.fontText || a.fontHeading != b.fontHeading || a.fontCode != b.fontCode;
}

}  // namespace

// One handler for the whole process, shared by all controllers: assigning it replaces the former
// one, and it is empty until then.
std::function<void()>& AppearanceController::onInstalledFontsChanged() {
  static std::function<void()> handler;
  return handler;
}

AppearanceController::AppearanceController(Settings settings, MainExecutor& main,
                                           std::shared_ptr<SystemAppearanceSource> system,
                                           FamiliesProvider installedFamilies,
                                           ApplyToApp applyToApp,
                                           FontsObserver observeInstalledFonts)
    : settings_(std::move(settings)),
      main_(main),
      system_(system ? std::move(system) : std::make_shared<StaticSystemAppearance>()),
      installedFamilies_(std::move(installedFamilies)),
      applyToApp_(std::move(applyToApp)) {
  try {
    // Settings that cannot be read do not stop construction; the controller starts from a default
    // snapshot instead.
    snapshot_ = settings_.snapshot();
  } catch (...) {
    snapshot_ = Settings::Snapshot{};
  }
  mode_ = snapshot_.appearanceMode;
  // families() reads snapshot_, so the snapshot must be in place before this call.
  std::tie(resolved_, editorLook_) = resolve(snapshot_, system_->current(), families());
  if (applyToApp_) applyToApp_(appearanceOf(mode_));
  std::weak_ptr<bool> alive = alive_;
  systemObservation_ = system_->observe([this, alive] {
    // The callback holds a bare `this`; the lock fails once the destructor has reset alive_, so a
    // late call touches no member.
    if (alive.lock()) recompute();
  });
  if (observeInstalledFonts) {
    fontsObservation_ = observeInstalledFonts([this, alive] {
      if (alive.lock()) installedFontsChanged();
    });
  }
  settingsObservation_ = settings_.observe(
      main_,
      [this, alive](const Settings::Snapshot& snapshot) {
        if (alive.lock()) applySettings(snapshot);
      },
      [](std::exception_ptr error) {
        appearanceLog().error("settings observation failed: " + errorText(error));
      });
}

AppearanceController::~AppearanceController() {
  // Expires the weak pointers first, so a callback that still arrives during teardown returns at
  // once.
  alive_.reset();
  settingsObservation_.cancel();
}

// Asks the provider only when a custom font is set, and then once until the cache is reset. The
// optional tells "not asked yet" from "asked, none found", so an empty answer is cached too.
std::set<std::string> AppearanceController::families() {
  if (!snapshot_.typography.hasCustomFonts()) return {};
  if (!familiesCache_) {
    familiesCache_ = installedFamilies_ ? installedFamilies_() : std::set<std::string>{};
  }
  return *familiesCache_;
}

ExportLook AppearanceController::exportLook(const std::optional<std::string>& themeId) const {
  std::optional<Theme> theme;
  if (themeId) theme = ThemeCatalog::theme(*themeId);
  // An id the catalogue does not know ends here as well. The desktop's dark and contrast answers
  // are replaced by false, so they cannot change an export.
  if (!theme) {
    theme = ThemeResolver::resolve(AppearanceMode::light, false, false, snapshot_.lightTheme,
                                   snapshot_.darkTheme);
  }
  ExportLook look;
  look.theme = theme->editorVariables();
  look.appearance =
      theme->appearance == ThemeAppearance::dark ? EditorAppearance::dark : EditorAppearance::light;
  look.typography = editorLook_.typography;
  return look;
}

std::pair<ResolvedAppearance, EditorLook> AppearanceController::resolve(
    const Settings::Snapshot& snapshot, const SystemAppearance& system,
    const std::set<std::string>& families) {
  ResolvedAppearance resolved;
  resolved.theme =
      ThemeResolver::resolve(snapshot.appearanceMode, system.dark, system.increaseContrast,
                             snapshot.lightTheme, snapshot.darkTheme);
  resolved.reduceMotion = system.reduceMotion;
  resolved.reduceTransparency = system.reduceTransparency;
  resolved.increaseContrast = system.increaseContrast;

  const TypographySettings& typography = snapshot.typography;
  if (typography.hasCustomFonts()) {
    const std::pair<const char*, const std::string*> roles[] = {
        {"text", &typography.fontText},
        {"heading", &typography.fontHeading},
        {"code", &typography.fontCode}};
    for (const auto& [role, name] : roles) {
      // An empty name means no custom font for that role, so it is not reported as missing.
      if (name->empty() || families.contains(*name)) continue;
      // The name itself is the user's and stays out of the log.
      appearanceLog().notice(std::string("font family for ") + role + " is not installed (" +
                             std::to_string(detail::searchCharacters(*name).size()) +
                             " characters), using the default");
    }
  }

  EditorLook look;
  const Theme& theme = resolved.theme;
  const auto background = theme.editor().find("color-bg");
  std::optional<ThemeColor> color;
  // A missing or unparsable colour leaves `color` empty, and then hex and background both fall
  // back to white and still agree. The iterator is dereferenced below only when `color` is set,
  // which proves the entry exists.
  if (background != theme.editor().end()) color = ThemeColor::parse(background->second);
  look.backgroundHex = color ? background->second : "#ffffff";
  look.background = color.value_or(ThemeColor{1, 1, 1, 1});
  look.typography = EditorTypography::fromSettings(typography, families);
  if (theme.id != ThemeCatalog::defaultLightThemeID) look.theme = theme.editorVariables();
  look.appearance =
      theme.appearance == ThemeAppearance::dark ? EditorAppearance::dark : EditorAppearance::light;
  look.reduceMotion = system.reduceMotion;
  // `theme` refers into `resolved`, so the look must be complete before this move.
  return {std::move(resolved), std::move(look)};
}

void AppearanceController::recompute() {
  auto [resolved, look] = resolve(snapshot_, system_->current(), families());
  // The two results are compared apart: a change of reduceTransparency alone reaches the observers
  // but not onLookChange, since EditorLook has no such field. While the observers run, editorLook_
  // still holds the former look.
  if (!(resolved == resolved_)) {
    resolved_ = std::move(resolved);
    observers_.notify();
  }
  if (!(look == editorLook_)) {
    editorLook_ = std::move(look);
    if (onLookChange) onLookChange(editorLook_);
  }
}

void AppearanceController::applySettings(const Settings::Snapshot& snapshot) {
  if (snapshot == snapshot_) return;
  // Must compare before snapshot_ is overwritten below, or no font change would ever be seen.
  if (fontsDiffer(snapshot.typography, snapshot_.typography)) familiesCache_.reset();
  const AppearanceMode previous = snapshot_.appearanceMode;
  snapshot_ = snapshot;
  if (snapshot_.appearanceMode == previous) {
    recompute();
    return;
  }
  if (mode_ != snapshot_.appearanceMode) {
    mode_ = snapshot_.appearanceMode;
    observers_.notify();
  }
  if (applyToApp_) applyToApp_(appearanceOf(mode_));
  // A fixed light or dark mode is resolved at once; only the system mode waits for the posted
  // call.
  if (mode_ != AppearanceMode::system) {
    recompute();
    return;
  }
  // The desktop's answer settles only after the application dropped its own appearance.
  main_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    // Reads snapshot_ when it runs, so settings that changed since the post are included.
    if (alive.lock()) recompute();
  });
}

void AppearanceController::installedFontsChanged() {
  // Emptied before the recompute, which then asks the provider anew. Without custom fonts no
  // result depends on the families, so only the handler is called.
  familiesCache_.reset();
  if (auto& handler = onInstalledFontsChanged()) handler();
  if (snapshot_.typography.hasCustomFonts()) recompute();
}

}  // namespace kivo
