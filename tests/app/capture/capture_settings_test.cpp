#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDBusConnection>
#include <QKeyEvent>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/assistive_toggle.h"
#include "app/capture/fake_registrar.h"
#include "app/qt_test_application.h"
#include "app/unwritable_folder.h"
#include "captureui/capture_settings_view.h"
#include "captureui/global_hot_key.h"
#include "captureui/system_login_item.h"
#include "foundation/user_defaults.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class FakeLoginItem final : public LoginItemControlling {
 public:
  bool isEnabled() const override { return enabled; }
  bool requiresApproval() const override { return approval; }
  void setEnabled(bool on) override {
    if (failure) throw std::runtime_error(*failure);
    enabled = on && !approval;
  }
  void openSystemSettings() override { ++opened; }
  bool enabled = false;
  bool approval = false;
  std::optional<std::string> failure;
  int opened = 0;
};

void saveScreenshot(QWidget& widget, const std::string& name) {
  widget.setFixedWidth(500);
  widget.adjustSize();
  const fs::path folder = KIVO_SCREENSHOT_DIR;
  fs::create_directories(folder);
  ASSERT_TRUE(widget.grab().save(QString::fromStdString((folder / name).string())));
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CaptureSettingsTest : public ::testing::Test {
 protected:
  CaptureSettingsTest() { settings_.setShortcutEnabled(true); }

  void press(int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(view_.recorder(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(view_.recorder(), &up);
  }
  std::string message() const { return view_.messageLabel()->text().toStdString(); }

  test::QtApplication qt_;
  test::TempDir temp_;
  UserDefaults defaults_{temp_.path() / "defaults", "test"};
  CaptureSettings settings_{defaults_, true};
  test::FakeRegistrar registrar_;
  CaptureHotKeyController controller_{settings_, registrar_};
  FakeLoginItem login_;
  CaptureSettingsModel model_{settings_, [this] { return &controller_; }, login_};
  CaptureSettingsView view_{model_};
};

TEST_F(CaptureSettingsTest, RecordingTakesOnlyAcceptedCombinations) {
  controller_.refresh();
  view_.show();
  EXPECT_EQ(view_.recorder()->text(), "Ctrl+Alt+Super+N");
  EXPECT_EQ(view_.recorder()->accessibleName(), "Capture Thought shortcut, Ctrl+Alt+Super+N");
  view_.recorder()->click();
  ASSERT_TRUE(view_.recorder()->monitor().isRecording());
  EXPECT_EQ(view_.recorder()->text(), "Type shortcut…");
  EXPECT_EQ(view_.recorder()->accessibleDescription(), "Press the new shortcut, Escape to cancel");

  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* message;
  };
  const Case refused[] = {
      {Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier,
       "Use at least two of Ctrl, Alt and Super."},
      {Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier, "Use a letter or a number key."},
      {Qt::Key_0, Qt::ControlModifier | Qt::AltModifier | Qt::KeypadModifier,
       "Use a letter or a number key."},
  };
  for (const Case& c : refused) {
    press(c.key, c.modifiers);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(view_.messageLabel()->accessibleDescription().toStdString(), c.message);
    EXPECT_TRUE(view_.recorder()->monitor().isRecording()) << c.message;
    EXPECT_TRUE(view_.messageLabel()->isVisibleTo(&view_));
  }
  // Pressing the modifiers alone judges nothing.
  press(Qt::Key_Control, Qt::ControlModifier);
  EXPECT_TRUE(view_.recorder()->monitor().isRecording());

  // With Caps Lock on the key still types an upper-case K: what counts is the key.
  press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, "K");
  EXPECT_FALSE(view_.recorder()->monitor().isRecording());
  EXPECT_EQ(settings_.combo(), (KeyCombo{40, 0xE0000}));
  EXPECT_EQ(registrar_.held, (KeyCombo{40, 0xE0000}));
  EXPECT_EQ(view_.recorder()->text(), "Ctrl+Alt+Shift+K");
  EXPECT_FALSE(view_.messageLabel()->isVisibleTo(&view_));
  EXPECT_EQ(model_.message(), std::nullopt);
}

TEST_F(CaptureSettingsTest, EscapeKeepsEverythingAndDeleteTurnsTheShortcutOff) {
  controller_.refresh();
  view_.show();
  view_.recorder()->click();
  press(Qt::Key_Escape, Qt::NoModifier);
  EXPECT_FALSE(view_.recorder()->monitor().isRecording());
  EXPECT_TRUE(settings_.shortcutEnabled());
  EXPECT_EQ(settings_.combo(), KeyCombo::defaultCombo());
  EXPECT_EQ(registrar_.held, KeyCombo::defaultCombo());

  view_.recorder()->click();
  press(Qt::Key_Backspace, Qt::NoModifier);
  EXPECT_FALSE(view_.recorder()->monitor().isRecording());
  EXPECT_FALSE(settings_.shortcutEnabled());
  EXPECT_EQ(registrar_.held, std::nullopt);
  EXPECT_EQ(view_.recorder()->text(), "Off");
  EXPECT_FALSE(view_.recorder()->isEnabled());
  EXPECT_FALSE(view_.shortcutToggle()->isChecked());

  // Switching it back on registers it again.
  view_.shortcutToggle()->click();
  EXPECT_TRUE(settings_.shortcutEnabled());
  EXPECT_EQ(registrar_.held, KeyCombo::defaultCombo());
  EXPECT_TRUE(view_.recorder()->isEnabled());
}

TEST_F(CaptureSettingsTest, ATakenCombinationIsRefusedAndTheOldOneStays) {
  controller_.refresh();
  view_.show();
  registrar_.taken = KeyCombo{40, KeyCombo::control | KeyCombo::option};
  view_.recorder()->click();
  press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(message(), "This shortcut is used by another app.");
  EXPECT_TRUE(view_.recorder()->monitor().isRecording());
  EXPECT_EQ(registrar_.held, KeyCombo::defaultCombo());
  // Leaving the screen ends recording.
  view_.hide();
  EXPECT_FALSE(view_.recorder()->monitor().isRecording());
}

TEST_F(CaptureSettingsTest, OpenAtLoginShowsWhatTheSystemHolds) {
  view_.show();
  login_.failure = "the disk is full";
  view_.loginToggle()->click();
  EXPECT_EQ(message(), "Kivo Notes could not change Open at login: the disk is full");
  EXPECT_FALSE(view_.loginToggle()->isChecked());
  EXPECT_FALSE(settings_.openAtLogin());

  login_.failure.reset();
  login_.approval = true;
  view_.loginToggle()->click();
  EXPECT_EQ(message(), "Allow Kivo Notes in System Settings ▸ General ▸ Login Items.");
  EXPECT_TRUE(view_.approvalButton()->isVisibleTo(&view_));
  EXPECT_FALSE(view_.loginToggle()->isChecked());
  view_.approvalButton()->click();
  EXPECT_EQ(login_.opened, 1);
  // Approved meanwhile: the tab coming back clears the instruction and shows the toggle on.
  login_.approval = false;
  login_.enabled = true;
  view_.hide();
  view_.show();
  EXPECT_FALSE(model_.message());
  EXPECT_FALSE(view_.approvalButton()->isVisibleTo(&view_));
  EXPECT_TRUE(view_.loginToggle()->isChecked());
}

TEST(SystemLoginItemTest, TheAutostartEntryStartsThisExecutable) {
  test::QtApplication qt;
  test::TempDir temp;
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  const fs::path autostart = temp.path() / "config" / "autostart";
  SystemLoginItem item(autostart / "kivonotes-dev.desktop", executable);
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings settings(defaults, true);
  CaptureSettingsModel model(
      settings, [] { return nullptr; }, item);
  CaptureSettingsView view(model);
  view.show();
  EXPECT_FALSE(item.isEnabled());

  view.loginToggle()->click();
  ASSERT_TRUE(fs::exists(item.entryFile()));
  const std::string text = fileText(item.entryFile());
  EXPECT_NE(text.find("\nExec=\"" + executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_TRUE(view.loginToggle()->isChecked());
  EXPECT_FALSE(view.messageLabel()->isVisibleTo(&view));

  // An entry naming another program is not ours.
  EXPECT_FALSE(SystemLoginItem(item.entryFile(), "/usr/bin/true").isEnabled());

  view.loginToggle()->click();
  EXPECT_FALSE(fs::exists(item.entryFile()));
  EXPECT_FALSE(view.loginToggle()->isChecked());

  {
    test::UnwritableFolder locked(autostart);
    if (!locked.held()) GTEST_SKIP() << "the folder cannot be made read-only here";
    view.loginToggle()->click();
    EXPECT_EQ(view.messageLabel()->text().left(43), "Kivo Notes could not change Open at login: ");
    EXPECT_GT(view.messageLabel()->text().size(), 43);
    EXPECT_FALSE(view.loginToggle()->isChecked());
    EXPECT_FALSE(settings.openAtLogin());
    saveScreenshot(view, "capture-tab-login-failed.png");
  }
}

TEST(SystemLoginItemTest, ExecQuotesThePathAsOneArgument) {
  const SystemLoginItem item("/x/kivonotes.desktop", "/opt/Kivo Notes/100%/a\"b$c");
  const std::string text = item.entryText();
  EXPECT_NE(text.find("\nExec=\"/opt/Kivo Notes/100%%/a\\\\\"b\\\\$c\"\n"), std::string::npos)
      << text;
}

// What a desktop makes of an Exec value that should name one program: the string escapes
// undone, then the quoting, then the field codes ("%%" is a percent sign). Nothing for a value
// the desktop entry rules do not allow: an unknown escape, a reserved character left unescaped
// inside the quotes, a field code, anything but the one quoted argument.
std::optional<std::string> execProgram(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    const std::map<char, char> escapes = {
        {'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'}};
    const auto found = escapes.find(value[i]);
    if (found == escapes.end()) return std::nullopt;
    unescaped += found->second;
  }
  if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"')
    return std::nullopt;
  std::string argument;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (c == '"' || c == '`' || c == '$') return std::nullopt;
    if (c == '\\') {
      if (i + 2 == unescaped.size()) return std::nullopt;
      const char next = unescaped[++i];
      if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
      argument += next;
    } else {
      argument += c;
    }
  }
  std::string program;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '%') {
      program += argument[i];
    } else if (i + 1 < argument.size() && argument[i + 1] == '%') {
      program += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return program;
}

// Paths a desktop entry can name start exactly that program, whatever they hold; a path with a
// line break cannot be one line of the entry, so no entry is written for it.
TEST(SystemLoginItemTest, ExecNamesEveryPathAsTheOneProgramADesktopStarts) {
  test::TempDir temp;
  const std::vector<std::string> named = {
      "/opt/Kivo Notes/100% `sure`/$HOME/kivonotes-app",
      "/opt/a\\b\\\"c\"/d'e;f|g&h*i?j#k(l)m<n>o~p/kivonotes-app",
      "/opt/%f %U $(true) `true`/kivonotes-app",
  };
  for (const std::string& path : named) {
    SCOPED_TRACE(path);
    SystemLoginItem item(temp.path() / "autostart" / "kivonotes.desktop", path);
    item.setEnabled(true);
    const std::string text = fileText(item.entryFile());
    const auto at = text.find("\nExec=");
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find('\n', at + 1);
    EXPECT_EQ(execProgram(text.substr(at + 6, end - at - 6)), path) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_TRUE(item.isEnabled());
    item.setEnabled(false);
  }
  for (const std::string path : {"/opt/Kivo `Notes` $1 100%\nExec=/bin/sh/kivonotes-app",
                                 "/opt/Kivo\rNotes/kivonotes-app"}) {
    SCOPED_TRACE(path);
    SystemLoginItem item(temp.path() / "autostart" / "kivonotes.desktop", path);
    EXPECT_THROW(item.entryText(), std::runtime_error);
    EXPECT_THROW(item.setEnabled(true), std::runtime_error);
    EXPECT_FALSE(fs::exists(item.entryFile()));
    EXPECT_FALSE(item.isEnabled());
  }
}

TEST(CaptureTabTest, WithoutPortalOrXServerTheTabSaysShortcutsAreUnavailable) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  {
    test::QtApplication qt;
    test::PrivateBus bus;
    test::TempDir temp;
    GlobalHotKey hotKey(
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "tab-client"));
    UserDefaults defaults(temp.path() / "defaults", "test");
    CaptureSettings settings(defaults, false);
    CaptureHotKeyController controller(settings, hotKey);
    controller.refresh();
    FakeLoginItem login;
    CaptureSettingsModel model(
        settings, [&] { return &controller; }, login);
    CaptureSettingsView::modelProvider() = [&] { return &model; };
    std::unique_ptr<QWidget> pane(CaptureSettingsView::makePane());
    CaptureSettingsView::modelProvider() = nullptr;
    auto* view = dynamic_cast<CaptureSettingsView*>(pane.get());
    ASSERT_NE(view, nullptr);
    view->show();
    EXPECT_EQ(view->messageLabel()->text(), "Global shortcuts are not available on this desktop.");
    EXPECT_TRUE(view->messageLabel()->isVisibleTo(view));
    EXPECT_FALSE(view->recorder()->isEnabled());
    // Switching it on says the same.
    view->shortcutToggle()->click();
    view->shortcutToggle()->click();
    EXPECT_EQ(view->messageLabel()->text(), "Global shortcuts are not available on this desktop.");
    EXPECT_FALSE(view->recorder()->isEnabled());
    EXPECT_EQ(view->recorder()->text(), "Ctrl+Alt+Super+N");
    saveScreenshot(*view, "capture-tab-unavailable.png");
    QDBusConnection::disconnectFromBus("tab-client");
  }
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}


// A screen reader toggles without a click: each box still changes what it shows, and a change
// refused is shown as it stands.
TEST_F(CaptureSettingsTest, EachToggleActsOnAScreenReadersToggle) {
  view_.show();
  test::assistiveToggle(view_.shortcutToggle());
  EXPECT_FALSE(settings_.shortcutEnabled());
  test::assistiveToggle(view_.shortcutToggle());
  EXPECT_TRUE(settings_.shortcutEnabled());

  const bool tray = settings_.showInMenuBar();
  test::assistiveToggle(view_.menuBarToggle());
  EXPECT_EQ(settings_.showInMenuBar(), !tray);
  EXPECT_EQ(view_.menuBarToggle()->isChecked(), !tray);

  test::assistiveToggle(view_.loginToggle());
  EXPECT_TRUE(login_.enabled);
  EXPECT_TRUE(settings_.openAtLogin());
  login_.failure = "the disk is full";
  test::assistiveToggle(view_.loginToggle());
  EXPECT_EQ(message(), "Kivo Notes could not change Open at login: the disk is full");
  EXPECT_TRUE(view_.loginToggle()->isChecked()) << "the box shows what the system holds";
  EXPECT_TRUE(settings_.openAtLogin());
}

}  // namespace
}  // namespace kivo
