/*
 * Builds the Privacy tab's widgets once, in the constructor, and from then on refresh() copies the
 * state of the model, the vault and the app lock into them. What the user changes goes to the
 * model's setters, and the observers of the model and the vault call refresh() again. The change
 * and reset sheets are shown over the settings window, while the pane keeps track of them and puts
 * them away.
 */
#include "privacyui/privacy_settings_pane.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/accessible_alert.h"
#include "common/readable_text.h"
#include "common/settings_form.h"
#include "environment/app_environment.h"
#include "privacyui/password_sheet_view.h"
#include "privacyui/privacy_style.h"
#include "privacyui/reset_note_password_sheet.h"
#include "store/settings.h"
#include "vault/app_lock.h"
#include "vault/note_vault.h"

namespace kivo {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Each item carries its seconds as a qlonglong, the type that showDelay() searches for and the
// activated handlers read back.
QComboBox* delayPicker(QWidget* parent) {
  auto* picker = new QComboBox(parent);
  for (std::int64_t seconds : Settings::noteRelockDelayChoices)
    picker->addItem(qs(PrivacySettingsModel::relockDelayLabel(seconds)),
                    QVariant::fromValue<qlonglong>(seconds));
  return picker;
}

// A delay that is not among the choices gives index -1, and the picker keeps what it showed.
// setCurrentIndex() does not emit activated, so showing a value does not write it back to the
// model.
void showDelay(QComboBox& picker, std::int64_t seconds) {
  const int index = picker.findData(QVariant::fromValue<qlonglong>(seconds));
  if (index >= 0 && picker.currentIndex() != index) picker.setCurrentIndex(index);
}

QLabel* footer(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  styleAsSecondary(*label);
  return label;
}

// A warning row in orange with its symbol.
QLabel* warningRow(FormRows& rows, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  tintText(*label, QColor(0xc9, 0x34, 0x00));
  rows.addRow(label);
  return label;
}

// Hands the new section's rows and outer layout back through the two references. The constructor
// reuses one pair of variables, so what it adds goes to the section made last.
QGroupBox* section(const QString& header, FormRows*& rows, QVBoxLayout*& outer,
                   QWidget* parent) {
  auto* box = new SettingsSection(header, parent);
  rows = box->rows();
  outer = box->outer();
  return box;
}

}  // namespace

PrivacySettingsPane::PrivacySettingsPane(AppEnvironment& environment, QWidget* parent)
    : QWidget(parent), environment_(environment), model_(PrivacySettingsModel::make(environment)) {
  setObjectName(QStringLiteral("PrivacySettingsPane"));
  auto* layout = new QVBoxLayout(this);
  FormRows* rows = nullptr;
  QVBoxLayout* outer = nullptr;

  // ---- Protected Notes
  layout->addWidget(section(QStringLiteral("Protected Notes"), rows, outer, this));
  keyring_ = new QCheckBox(QStringLiteral("Keep the notes key in the keyring"), this);
  // On the state change, however it came (an assistive technology toggles without a click);
  // refresh() sets the boxes with their signals blocked.
  connect(keyring_, &QCheckBox::toggled, this,
          [this](bool checked) { model_->setUsesTouchID(checked); });
  rows->addRow(keyring_);
  keyringError_ = warningRow(*rows, this);
  relock_ = delayPicker(this);
  connect(relock_, &QComboBox::activated, this,
          [this](int index) { model_->setNoteRelockDelay(relock_->itemData(index).toLongLong()); });
  rows->addRow(QStringLiteral("Lock notes again after"), relock_);
  change_ = new QPushButton(QStringLiteral("Change Note Password\u2026"), this);
  connect(change_, &QPushButton::clicked, this, &PrivacySettingsPane::showChangeSheet);
  rows->addRow(change_);
  outer->addWidget(footer(
      model_->vault().canKeepKey()
          ? QStringLiteral("The keyring keeps the key that opens your protected notes and hands "
                           "it over when you unlock your login session. Programs running as you "
                           "can read it while the keyring is open. The key is swapped for a new "
                           "one when you change the Note Password. Your Note Password always "
                           "works too.")
          : QStringLiteral("No keyring answers on this computer, so protected notes open with "
                           "the Note Password only."),
      this));
  outer->addWidget(footer(QStringLiteral("The delay counts from when Kivo Notes is no longer the "
                                         "front app. Sleep and the lock screen lock notes at "
                                         "once."),
                          this));
  noPasswordFooter_ = footer(QStringLiteral("Lock a note to choose a Note Password."), this);
  outer->addWidget(noPasswordFooter_);

  // ---- App Lock
  layout->addWidget(section(QStringLiteral("App Lock"), rows, outer, this));
  appLock_ = new QCheckBox(QStringLiteral("Require your login password to open Kivo Notes"), this);
  // The box has already flipped when this runs. If isEnabled() is still false after a request to
  // turn the lock on, refresh() unchecks the box with its signals blocked, so this handler does
  // not run again.
  connect(appLock_, &QCheckBox::toggled, this, [this](bool checked) {
    model_->setAppLockEnabled(checked);
    refresh();
  });
  rows->addRow(appLock_);
  appLockDelay_ = delayPicker(this);
  connect(appLockDelay_, &QComboBox::activated, this, [this](int index) {
    model_->setAppLockDelay(appLockDelay_->itemData(index).toLongLong());
  });
  rows->addRow(QStringLiteral("Lock after inactivity"), appLockDelay_);
  appLockMessage_ = warningRow(*rows, this);
  outer->addWidget(footer(
      QStringLiteral("Hides every window until you unlock, and refuses requests from other apps "
                     "while locked. It applies at launch, after the time above away from the app "
                     "or without input, and when the computer sleeps or locks. The command line "
                     "tool and the MCP server read your library directly, not through the app, "
                     "so App Lock does not stop them."),
      this));

  // ---- Emergency
  layout->addWidget(section(QStringLiteral("Emergency"), rows, outer, this));
  // The status rows get a widget of their own, so that refresh() can delete its children without
  // touching the reset button.
  auto* list = new QWidget(this);
  emergencyRows_ = new QVBoxLayout(list);
  emergencyRows_->setContentsMargins(0, 0, 0, 0);
  rows->addRow(list);
  reset_ = new QPushButton(QStringLiteral("Reset Note Password\u2026"), this);
  connect(reset_, &QPushButton::clicked, this, &PrivacySettingsPane::showResetSheet);
  rows->addRow(reset_);
  outer->addWidget(footer(
      QStringLiteral("For a Note Password you have lost. It removes the password itself. It "
                     "deletes no note, and it only works once no locked note is left, because a "
                     "locked note cannot be opened without the password."),
      this));
  layout->addStretch(1);

  // Observing starts last because refresh() dereferences the widgets built above.
  modelToken_ = model_->observe([this](PrivacySettingsModel::Property) { refresh(); });
  vaultToken_ = model_->vault().observe([this] { refresh(); });
  refresh();
}

// The tokens go first, because their callbacks hold a bare pointer to this pane. The sheets were
// given the settings window and not the pane, so they are deleted by hand; a QPointer that is
// already null makes its delete do nothing.
PrivacySettingsPane::~PrivacySettingsPane() {
  changeToken_.cancel();
  modelToken_.cancel();
  vaultToken_.cancel();
  delete resetSheet_.data();
  delete changeView_.data();
  if (changeSheet_) {
    changeSheet_->clearFields();
    changeSheet_->closeScope();
  }
}

// Symbol labels carry a pixmap and no text, so the empty check leaves them out.
QStringList PrivacySettingsPane::emergencyRows() const {
  QStringList texts;
  for (QLabel* label : emergencyRows_->parentWidget()->findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts << label->text();
  return texts;
}

void PrivacySettingsPane::refresh() {
  NoteVault& vault = model_->vault();
  if (keyring_->isChecked() != model_->usesTouchID()) {
    const QSignalBlocker quiet(keyring_);
    keyring_->setChecked(model_->usesTouchID());
  }
  // With the option on but no keyring answering, the box stays enabled so that the option can
  // still be turned off.
  keyring_->setEnabled(vault.canKeepKey() || model_->usesTouchID());
  const auto& keyringError = model_->touchIDError();
  keyringError_->setText(keyringError ? qs(*keyringError) : QString());
  keyringError_->setVisible(keyringError.has_value());
  showDelay(*relock_, model_->noteRelockDelay());
  change_->setEnabled(vault.hasPassword());
  noPasswordFooter_->setVisible(!vault.hasPassword());

  AppLock& lock = model_->appLock();
  if (appLock_->isChecked() != lock.isEnabled()) {
    const QSignalBlocker quiet(appLock_);
    appLock_->setChecked(lock.isEnabled());
  }
  showDelay(*appLockDelay_, model_->appLockDelay());
  appLockDelay_->setEnabled(lock.isEnabled());
  const auto& appLockMessage = model_->appLockMessage();
  // Worked out before the label changes, since it compares with the old text and hidden state. A
  // first "A" counts as appearing, a refresh with the same "A" does not, and a change to "B" does.
  // isHidden() is about the label itself; isVisible() would also be false while the tab is off
  // screen.
  const bool appears = appLockMessage && (appLockMessage_->isHidden() ||
                                          appLockMessage_->text() != qs(*appLockMessage));
  appLockMessage_->setText(appLockMessage ? qs(*appLockMessage) : QString());
  appLockMessage_->setVisible(appLockMessage.has_value());
  // Why the change did not happen is read out with the keyboard on it, as the toggle had it.
  if (appears) {
    if (QApplication::focusWidget() == appLock_) putKeyboardOnMessage(appLockMessage_);
    alertAssistiveTechnologies(appLockMessage_);
  }

  QWidget* list = emergencyRows_->parentWidget();
  // Each row takes its labels with it, so a recursive list would hold pointers already deleted.
  // Deleting at once also keeps emergencyRows() from finding old texts beside the new ones.
  for (QWidget* row : list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    delete row;
  std::vector<std::string> messages = model_->statusMessages();
  const bool clear = messages.empty();
  if (clear) messages.emplace_back("Nothing stands in the way of a reset.");
  for (const std::string& message : messages) {
    auto* row = new QWidget(list);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(
        clear ? symbolLabel("emblem-ok", 14, QStyle::SP_DialogApplyButton, row)
              : unmetSymbolLabel(14, palette().color(QPalette::PlaceholderText), row));
    auto* text = new QLabel(qs(message), row);
    styleAsSecondary(*text);
    line->addWidget(text, 1);
    emergencyRows_->addWidget(row);
    row->show();
  }
  reset_->setEnabled(model_->statusAllowsReset());
}

// A change sheet that is still open is finished first, so there is one at a time. The scope opened
// here is closed by finishChangeSheet() or, if the pane goes first, by the destructor.
void PrivacySettingsPane::showChangeSheet() {
  finishChangeSheet();
  auto sheet = PasswordSheetModel::make(PasswordSheetModel::Kind::change(), model_->vault());
  sheet->openScope();
  const std::weak_ptr<PasswordSheetModel> weak = sheet;
  const QPointer<PrivacySettingsPane> pane(this);
  // The sheet model is shared and may outlive the pane, hence the QPointer. `done` is called
  // either way, after the pane has put the sheet away.
  sheet->onSuccess = [pane](std::function<void()> done) {
    if (pane) pane->finishChangeSheet();
    done();
  };
  sheet->onCancel = [pane] {
    if (pane) pane->finishChangeSheet();
  };
  changeSheet_ = sheet;
  auto* view = new PasswordSheetView(sheet, window());
  view->setWindowModality(Qt::WindowModal);
  changeView_ = view;
  view->show();
}

// With no sheet open this only refreshes the status. The member is emptied before the model is
// called, so a nested call finds nothing left to close, while the local pointer keeps the model
// alive.
void PrivacySettingsPane::finishChangeSheet() {
  if (changeSheet_) {
    const auto sheet = std::exchange(changeSheet_, nullptr);
    sheet->clearFields();
    sheet->closeScope();
  }
  if (changeView_) {
    changeView_->hide();
    // The call can come from a callback of the sheet itself, so deletion waits for the event loop.
    changeView_->deleteLater();
    changeView_.clear();
  }
  model_->refreshStatus();
}

void PrivacySettingsPane::showResetSheet() {
  // The phrase is emptied even when a reset sheet is already up, in which case no second one is
  // made.
  model_->setResetPhrase({});
  if (resetSheet_) return;
  auto* sheet = new ResetNotePasswordSheet(model_, window());
  sheet->setWindowModality(Qt::WindowModal);
  // Accepting and rejecting both emit finished. Once the sheet is deleted, resetSheet_ turns null
  // by itself and the next call can make a new one.
  connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
  resetSheet_ = sheet;
  sheet->show();
}

void PrivacySettingsPane::showEvent(QShowEvent* event) {
  model_->refreshStatus();
  const QPointer<PrivacySettingsPane> pane(this);
  MainExecutor* main = &environment_.main();
  // The model is main thread only, so the notice is passed to the main executor. The pane is
  // checked there because it may be gone by the time the task runs.
  changeToken_ = environment_.notifier().observe([pane, main] {
    main->post([pane] {
      if (pane) pane->model_->refreshStatus();
    });
  });
  // The pane observes the model and the vault but not the app lock itself, so this picks up the
  // lock's current state on every show.
  refresh();
  QWidget::showEvent(event);
}

void PrivacySettingsPane::hideEvent(QHideEvent* event) {
  changeToken_ = ObservationToken();
  QWidget::hideEvent(event);
}

}  // namespace kivo
