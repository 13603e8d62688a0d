#include "settings/automation_settings_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>

#include "common/readable_text.h"
#include "common/settings_form.h"

namespace kivo {

std::filesystem::path automationHome() { return QDir::homePath().toStdString(); }

std::filesystem::path bundledToolPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path("/usr/bin") : self.parent_path()) / "kivonotes";
}

namespace {
QPushButton* makeButton(const char* text, const char* identifier) {
  auto* button = new QPushButton(text);
  button->setObjectName(identifier);
  return button;
}
QLabel* secondary(QLabel* label) {
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}
}  // namespace

AutomationSettingsPane::AutomationSettingsPane(const AppDatabase& database,
                                               const std::filesystem::path& home,
                                               const std::filesystem::path& binary, QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<AutomationSettingsModel>(Settings(database), home, binary,
                                                       [](const std::string& text) {
                                                         QApplication::clipboard()->setText(
                                                             QString::fromStdString(text));
                                                       })),
      userStatus_(secondary(new QLabel)),
      installButton_(makeButton("", "automation-install")),
      systemStatus_(secondary(new QLabel)),
      systemProblem_(new QLabel),
      sudoRow_(new QWidget),
      sudoCommand_(new QLabel),
      token_(new QLabel),
      showHide_(makeButton("Show", "automation-token-show")),
      feedback_(new QLabel) {
  confirmRegenerate = [this] {
    QMessageBox box(QMessageBox::Warning, "Make a new token?",
                    "The old token stops working at once. Shortcuts and scripts that use it must "
                    "be updated.",
                    QMessageBox::NoButton, this);
    QPushButton* make = box.addButton("Make New Token", QMessageBox::DestructiveRole);
    make->setObjectName("automation-token-regenerate-confirm");
    box.addButton("Cancel", QMessageBox::RejectRole)
        ->setObjectName("automation-token-regenerate-cancel");
    box.exec();
    return box.clickedButton() == make;
  };

  auto* layout = new QVBoxLayout(this);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

  auto* tool = new SettingsSection("Command-line tool");
  auto* userRow = new QHBoxLayout;
  userRow->addWidget(userStatus_);
  userRow->addStretch();
  userRow->addWidget(installButton_);
  tool->rows()->addRow("~/.local/bin", userRow);
  tool->rows()->addRow("/usr/local/bin", systemStatus_);
  systemProblem_->setWordWrap(true);
  tintText(*systemProblem_, QColor(0xc4, 0x6a, 0x00));
  tool->rows()->addRow(systemProblem_);
  auto* sudoLayout = new QHBoxLayout(sudoRow_);
  sudoLayout->setContentsMargins(0, 0, 0, 0);
  sudoCommand_->setFont(mono);
  sudoCommand_->setWordWrap(true);
  sudoCommand_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sudoLayout->addWidget(sudoCommand_, 1);
  auto* copySudo = makeButton("Copy", "automation-copy-sudo");
  copySudo->setAccessibleName("Copy the sudo command");
  sudoLayout->addWidget(copySudo, 0, Qt::AlignTop);
  tool->rows()->addRow(sudoRow_);
  tool->addFooter(
      "Install links the kivonotes tool inside the Kivo Notes app into ~/.local/bin, which must "
      "be on your PATH. For /usr/local/bin run the command above in a terminal; it asks for "
      "your password.");
  layout->addWidget(tool);
  connect(installButton_, &QPushButton::clicked, this, [this] {
    if (model_->userStatus() == CLIInstaller::Status::installed(true)) {
      model_->uninstall();
    } else {
      model_->install();
    }
  });
  connect(copySudo, &QPushButton::clicked, this, [this] {
    if (!model_->installer().systemCommandProblem()) {
      model_->copy(model_->installer().sudoCommand(), "The sudo command");
    }
  });

  auto* claude = new SettingsSection("Claude (MCP)");
  auto* only = new QLineEdit;
  only->setPlaceholderText("work, home/kids");
  only->setObjectName("automation-only-tags");
  auto* exclude = new QLineEdit;
  exclude->setPlaceholderText("private");
  exclude->setObjectName("automation-exclude-tags");
  claude->rows()->addRow("Only tags", only);
  claude->rows()->addRow("Exclude tags", exclude);
  auto* copyButtons = new QHBoxLayout;
  auto* copyConfig = makeButton("Copy Claude config", "automation-copy-claude-config");
  copyConfig->setAccessibleDescription(
      "Copies a claude_desktop_config.json with the kivonotes entry, to merge into your own");
  auto* copyCommand = makeButton("Copy Claude Code command", "automation-copy-claude-code");
  copyCommand->setAccessibleDescription("Copies a claude mcp add command to run in a terminal");
  copyButtons->addWidget(copyConfig);
  copyButtons->addWidget(copyCommand);
  copyButtons->addStretch();
  claude->rows()->addRow(copyButtons);
  claude->addFooter(
      "Claude can read and write your notes through the Kivo Notes MCP server. \"Copy Claude "
      "config\" copies a complete claude_desktop_config.json: if your file already has "
      "\"mcpServers\", merge the \"kivonotes\" entry into it instead of pasting a second one. "
      "\"Copy Claude Code command\" is for a terminal. Kivo Notes never edits Claude's files. "
      "Only/Exclude tags limit Claude to the notes with (or without) those tags and their nested "
      "tags; leave both empty for the whole library. One tool, add_attachment_from_url, fetches "
      "a web address that Claude chooses, so whatever is in that address reaches the site "
      "(addresses over 2,048 bytes (in their encoded form) are refused): review its requests "
      "before you approve them.");
  layout->addWidget(claude);
  connect(only, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->onlyTags = text.toStdString(); });
  connect(exclude, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->excludeTags = text.toStdString(); });
  connect(copyConfig, &QPushButton::clicked, this, [this] { model_->copyClaudeConfig(); });
  connect(copyCommand, &QPushButton::clicked, this, [this] { model_->copyClaudeCodeCommand(); });

  auto* links = new SettingsSection("x-callback-url");
  token_->setObjectName("automation-token");
  token_->setFont(mono);
  token_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  links->rows()->addRow("Token", token_);
  auto* tokenButtons = new QHBoxLayout;
  auto* copyToken = makeButton("Copy", "automation-token-copy");
  copyToken->setAccessibleName("Copy token");
  auto* regenerate = makeButton("Regenerate\u2026", "automation-token-regenerate");
  tokenButtons->addWidget(showHide_);
  tokenButtons->addWidget(copyToken);
  tokenButtons->addStretch();
  tokenButtons->addWidget(regenerate);
  links->rows()->addRow(tokenButtons);
  links->addFooter(
      "Shortcuts and scripts add token=\u2026 to a kivonotes:// link to read notes back or "
      "change them. Without the token those links can only open notes, create notes and add "
      "text.");
  layout->addWidget(links);
  connect(showHide_, &QPushButton::clicked, this, [this] {
    if (model_->tokenRevealed()) {
      model_->setTokenRevealed(false);
    } else if (model_->loadToken()) {
      model_->setTokenRevealed(true);
    }
  });
  connect(copyToken, &QPushButton::clicked, this, [this] {
    if (model_->loadToken()) model_->copy(model_->token(), "The token");
  });
  connect(regenerate, &QPushButton::clicked, this, [this] {
    if (confirmRegenerate && confirmRegenerate()) model_->regenerateToken();
  });

  feedback_->setWordWrap(true);
  layout->addWidget(feedback_);
  layout->addStretch();

  observation_ = model_->observe([this] { refresh(); });
  refresh();
}

QPushButton* AutomationSettingsPane::button(const char* identifier) const {
  return findChild<QPushButton*>(identifier);
}

QLabel* AutomationSettingsPane::label(const char* identifier) const {
  return findChild<QLabel*>(identifier);
}

void AutomationSettingsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->refresh();
}

void AutomationSettingsPane::refresh() {
  const AutomationSettingsModel& m = *model_;
  userStatus_->setText(QString::fromStdString(statusText(m.userStatus())));
  const bool ownLink = m.userStatus() == CLIInstaller::Status::installed(true);
  installButton_->setText(ownLink ? "Uninstall" : "Install in ~/.local/bin");
  installButton_->setObjectName(ownLink ? "automation-uninstall" : "automation-install");
  installButton_->setAccessibleDescription(
      ownLink ? "Removes the kivonotes link from ~/.local/bin"
              : "Makes the kivonotes command available in a terminal");
  installButton_->setEnabled(ownLink || m.canInstall());
  systemStatus_->setText(QString::fromStdString(statusText(m.systemStatus())));
  const auto problem = m.installer().systemCommandProblem();
  systemProblem_->setVisible(problem.has_value());
  if (problem) systemProblem_->setText("\u26a0 " + QString::fromStdString(*problem));
  const bool systemOwn = m.systemStatus() == CLIInstaller::Status::installed(true);
  sudoRow_->setVisible(!problem && !systemOwn);
  const QString sudo = QString::fromStdString(m.installer().sudoCommand());
  sudoCommand_->setText(sudo);
  sudoCommand_->setAccessibleName("Terminal command for /usr/local/bin: " + sudo);

  token_->setText(QString::fromStdString(m.displayedToken()));
  token_->setForegroundRole(m.token().empty() ? QPalette::PlaceholderText : QPalette::WindowText);
  token_->setAccessibleName(m.tokenRevealed() ? "Token " + QString::fromStdString(m.token())
                                              : QString("Token hidden"));
  showHide_->setText(m.tokenRevealed() ? "Hide" : "Show");
  showHide_->setObjectName(m.tokenRevealed() ? "automation-token-hide" : "automation-token-show");

  if (m.errorMessage()) {
    feedback_->setText("\u26a0 " + QString::fromStdString(*m.errorMessage()));
    tintText(*feedback_, QColor(0xc4, 0x6a, 0x00));
    feedback_->show();
  } else if (m.copiedMessage()) {
    feedback_->setText("\u2713 " + QString::fromStdString(*m.copiedMessage()));
    tintText(*feedback_, QColor());
    feedback_->setForegroundRole(QPalette::PlaceholderText);
    feedback_->show();
  } else {
    feedback_->hide();
  }
}

}  // namespace kivo
