#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <filesystem>
#include <fstream>

#include "automation/base/automation_token.h"
#include "automation/cli/claude_config.h"
#include "settings/automation_settings_pane.h"
#include "settings_window_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The Automation pane over a test HOME, with a `kivonotes` executable of its own.
class AutomationPaneTest : public SettingsWindowTest {
 protected:
  AutomationPaneTest() : home_(temp_.path() / "home"), tool_(temp_.path() / "app" / "kivonotes") {
    fs::create_directories(tool_.parent_path());
    std::ofstream(tool_) << "#!/bin/sh\n";
    fs::permissions(tool_, fs::perms::owner_all);
  }
  AutomationSettingsPane* pane() {
    if (!pane_) {
      window_ = new QWidget;
      window_->setAttribute(Qt::WA_DeleteOnClose);
      window_->setFixedWidth(500);
      pane_ = new AutomationSettingsPane(environment().database(), home_, tool_, window_);
      pane_->confirmRegenerate = [this] { return confirms_; };
      auto* layout = new QVBoxLayout(window_);
      layout->addWidget(pane_);
      window_->show();
    }
    return pane_;
  }
  std::string text(const char* identifier) {
    return pane()->label(identifier)->text().toStdString();
  }

  fs::path home_;
  fs::path tool_;
  bool confirms_ = true;
  AutomationSettingsPane* pane_ = nullptr;
};

TEST_F(AutomationPaneTest, TheTokenIsMadeOnRequestAndARegeneratedOneRetiresTheOld) {
  EXPECT_EQ(text("automation-token"), "No token yet");
  pane()->button("automation-token-copy")->click();
  const std::string first = Settings(environment().database()).value(SettingKeys::automationToken);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), first);
  EXPECT_EQ(text("automation-token"),
            "\u2022\u2022\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022"
            "\u2022\u2022-\u2022\u2022\u2022\u2022\u2022\u2022");

  confirms_ = false;
  pane()->button("automation-token-regenerate")->click();
  EXPECT_EQ(Settings(environment().database()).value(SettingKeys::automationToken), first);
  confirms_ = true;
  pane()->button("automation-token-regenerate")->click();
  const std::string second = Settings(environment().database()).value(SettingKeys::automationToken);
  EXPECT_NE(second, first);
  EXPECT_EQ(text("automation-token"), second) << "shown unmasked";
  EXPECT_FALSE(AutomationToken::matches(first, second)) << "the old token authorizes nothing";
  EXPECT_TRUE(AutomationToken::matches(second, second));
  EXPECT_EQ(pane()->model().copiedMessage(), "New token made");
  pane()->button("automation-token-hide")->click();
  EXPECT_NE(text("automation-token"), second);
}

TEST_F(AutomationPaneTest, InstallingLinksTheToolIntoLocalBinAndTheAssistantTextsUseTheLink) {
  QPushButton* install = pane()->button("automation-install");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->text(), "Install in ~/.local/bin");
  EXPECT_TRUE(install->isEnabled());
  install->click();
  const fs::path link = home_ / ".local" / "bin" / "kivonotes";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), tool_);
  EXPECT_EQ(pane()->model().userStatus(), CLIInstaller::Status::installed(true));
  EXPECT_EQ(install->text(), "Uninstall");
  EXPECT_EQ(pane()->model().commandPath(), link);

  auto* only = pane()->findChild<QLineEdit*>("automation-only-tags");
  only->setText("work");
  pane()->button("automation-copy-claude-config")->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            ClaudeConfig::desktopConfig(link, {"work"}, {}));
  pane()->button("automation-copy-claude-code")->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            ClaudeConfig::claudeCodeCommand(link, {"work"}, {}));
  EXPECT_EQ(pane()->model().copiedMessage(), "The Claude Code command is on the clipboard");

  screenshot("settings-automation");
  install->click();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(install->text(), "Install in ~/.local/bin");

  // A file in the way is never replaced.
  std::ofstream(link) << "mine";
  pane()->model().refresh();
  EXPECT_EQ(statusText(pane()->model().userStatus()), "A file named kivonotes is in the way");
  EXPECT_FALSE(install->isEnabled());
}

TEST(AutomationTagsTest, TagFieldsSplitOnCommasWithoutTrimming) {
  EXPECT_EQ(AutomationSettingsModel::splitTags("work, home/kids,,"),
            (std::vector<std::string>{"work", " home/kids"}));
  EXPECT_TRUE(AutomationSettingsModel::splitTags("").empty());
}

}  // namespace
}  // namespace kivo::test
