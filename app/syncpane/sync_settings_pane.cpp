/*
 * Builds the Sync tab's widgets once and from then on only redraws them: refresh() copies the
 * state of the model and the controller into the widgets, and the controls pass what the person
 * does back, mostly through the model. A change in the model calls refresh() at once, so handlers
 * that react to values set from code are blocked or compare first. Sections are hidden and shown
 * rather than rebuilt; the lists inside them are rebuilt when their content differs. Dialogs
 * follow the model's state as well. Show, hide and activation events tell the model when it may
 * show secrets and refresh requests.
 */
#include "syncpane/sync_settings_pane.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <chrono>
#include <utility>

#include "common/accessible_alert.h"
#include "common/bundled_symbols.h"
#include "common/modal_open.h"
#include "common/readable_text.h"
#include "common/settings_form.h"
#include "foundation/app_paths.h"
#include "pairingui/pairing_receiver.h"
#include "pairingui/pairing_sender.h"
#include "privacyui/password_text_field.h"
#include "syncpane/sync_server_section.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {

namespace t = sync_settings_texts;
using Section = SyncSettingsModel::Section;
using Dialog = SyncSettingsModel::Dialog;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* tinted(const char* color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  tintText(*label, QColor(color));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Empties a list of rows. A row's button may be the sender that got here: old rows go once the
// event ends.
void clearRows(QLayout& list) {
  // takeAt() passes the layout item to the caller, and deleting the item leaves its widget alive,
  // so the two are disposed of separately.
  while (QLayoutItem* item = list.takeAt(0)) {
    if (QWidget* row = item->widget()) {
      // Hidden at once because deleteLater() acts only when the event loop runs again; until then
      // the old row would stand among the new ones.
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
}

// A list row's stack, its first line the name and, when given, a mark beside it.
QVBoxLayout* namedRow(QWidget& row, const QString& name, const char* mark) {
  // Constructed with the row, the stack becomes its layout and belongs to it. Callers add their
  // own lines below the name.
  auto* stack = new QVBoxLayout(&row);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  auto* line = new QHBoxLayout;
  auto* label = new QLabel(&row);
  // Names are typed by people, perhaps on another device. As plain text, a name with angle
  // brackets is shown as typed and not read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(name);
  line->addWidget(label);
  if (mark) {
    QLabel* beside = settingsFootnote(mark, &row);
    beside->setWordWrap(false);
    line->addWidget(beside);
  }
  line->addStretch(1);
  stack->addLayout(line);
  return stack;
}

QIcon statusIcon(bool ready, const QPalette& palette) {
  if (!ready) {
    // The desktop theme may lack this icon, and fromTheme() then gives a null one. The bundled
    // cloud in the muted placeholder colour takes its place; a ready device has the same cloud in
    // the highlight colour.
    const QIcon offline = QIcon::fromTheme(QStringLiteral("network-offline"));
    if (!offline.isNull()) return offline;
  }
  return bundledSymbolIcon("cloud", ready ? palette.color(QPalette::Highlight)
                                          : palette.color(QPalette::PlaceholderText));
}

}  // namespace

// Makes one of two panes for its whole life: a fixed explanation when sync is off, or the full
// form. The former returns before anything uses model_.sync(), which may be null there. In the
// latter the widgets are built before the observer is set and refresh() runs, because refresh()
// reaches into all sections without null checks.
SyncSettingsPane::SyncSettingsPane(SyncController* sync, Clock& clock, MainExecutor& main,
                                   QWidget* parent)
    : QWidget(parent), model_(sync, clock, main) {
  setObjectName(QStringLiteral("SyncSettingsPane"));
  setFixedHeight(height);
  const ScrollingPane parts = makeScrollingPane(*this);
  scroll_ = parts.scroll;
  content_ = parts.content;
  auto* layout = parts.layout;
  if (model_.showsSyncOff()) {
    buildSyncOff(*layout);
  } else {
    buildMain(*layout);
  }
  layout->addStretch(1);
  scroll_->setWidget(content_);
  // The filter watches the content's layout requests and resizes, from which the wanted height is
  // worked out anew.
  content_->installEventFilter(this);
  updateWantedHeight();
  if (model_.showsSyncOff()) return;

  resignToken_ = activation_.observeResignActive([this] { model_.applicationResignedActive(); });
  becomeToken_ = activation_.observeBecomeActive([this] { model_.applicationBecameActive(); });
  // A dialog of the window closing gives the window back without a new activation event.
  connect(
      qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { windowActivation(active()); },
      Qt::QueuedConnection);
  // The changed property is ignored: whatever changed, the whole pane is redrawn, and the lists
  // decide for themselves whether their rows are out of date.
  model_.onChange([this](std::optional<SyncController::Property>) { refresh(); });
  refresh();
}

// The order matters. Activation callbacks end first and the observer is emptied next, so that the
// change reported by removed() cannot redraw a pane being destroyed. The box and the sheet are
// children of the pane and would otherwise go in QWidget's destructor, after model_ and the other
// members; deleting them here lets them end while those still exist. Deleting a null pointer does
// nothing.
SyncSettingsPane::~SyncSettingsPane() {
  resignToken_.cancel();
  becomeToken_.cancel();
  model_.onChange({});
  model_.removed();
  delete box_.data();
  delete sheet_.data();
}

// Stands alone with no refresh() behind it, so all its text is set here once.
void SyncSettingsPane::buildSyncOff(QVBoxLayout& layout) {
  auto* section = new SettingsSection(QString(), content_);
  section->setObjectName(QStringLiteral("sync-off-library-copy"));
  auto* title = new QWidget(section);
  auto* line = new QHBoxLayout(title);
  line->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(title);
  const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
  icon->setPixmap(statusIcon(false, palette()).pixmap(size, size));
  line->addWidget(icon);
  auto* label = new QLabel(QString::fromUtf8(t::kSyncOff), title);
  label->setAccessibleName(QString::fromUtf8(t::kSyncOff));
  line->addWidget(label, 1);
  section->rows()->addRow(title);
  // The variable the README and the tool's help name; the one from before still works too.
  QLabel* explained =
      settingsText((std::string(t::kLaunchFolderStart) +
                    std::string(AppPaths::dataDirectoryArgument) + t::kLaunchFolderOr +
                    std::string(AppPaths::dataDirectoryEnvironmentKey) + t::kLaunchFolderEnd)
                       .c_str(),
                   section, /*secondary=*/true);
  section->rows()->addRow(explained);
  section->rows()->addRow(settingsFootnote(t::kQuitToSync, section));
  layout.addWidget(section);
}

// Places a section at the end of the content and records it under its key, by which refresh()
// finds it to show or hide. A null header gives a section without a title.
SettingsSection* SyncSettingsPane::addSection(Section which, const char* header) {
  auto* section = new SettingsSection(header ? QString::fromUtf8(header) : QString(), content_);
  content_->layout()->addWidget(section);
  sections_[which] = section;
  return section;
}

// The order of these calls is the order on screen: refresh() only takes from the model which
// sections are visible. A new section needs a call here, an entry in sections_ and a place in the
// model's list, or it stays hidden. The layout argument is unused, as sections are added through
// content_.
void SyncSettingsPane::buildMain(QVBoxLayout&) {
  buildServerSection();
  buildStatusSection();
  buildResumeSection();
  buildRecoveryLibrarySection();
  buildReconcileSection();
  // The one-time words.
  buildSaveRecoveryKeySection();
  // The ready device.
  buildPairingRequestsSection();
  buildSyncSection();
  buildProtectedChangesSection();
  buildRecoveryAndAccountSection();
  buildThisDeviceSection();
  buildConnectedDevicesSection();
  buildPasskeysSection();
  // Joining the account.
  buildReconnectSection();
  buildConnectYourDevicesSection();
  buildFirstTimeSetupSection();
  buildPairingReceiverSection();
  buildRecoveryKeySection();
}

void SyncSettingsPane::buildServerSection() {
  SyncController& sync = *model_.sync();
  SettingsSection* s = addSection(Section::server, t::kServerHeader);
  // The section reports a saved server through this callback. The redraw is needed because the
  // other sections appear only once there is an address, and that is read from the controller.
  server_ = new SyncServerSection(
      sync, [this] { refresh(); }, s);
  s->rows()->addRow(server_);
}

// Makes all the rows that can stand under the status, most of them optional; refresh() hides those
// whose value the controller does not have. The status and error labels are also where holdFocus()
// puts the keyboard.
void SyncSettingsPane::buildStatusSection() {
  SyncController& sync = *model_.sync();
  SettingsSection* s = addSection(Section::status, nullptr);
  auto* statusLine = new QWidget(s);
  auto* line = new QHBoxLayout(statusLine);
  line->setContentsMargins(0, 0, 0, 0);
  statusIcon_ = new QLabel(statusLine);
  line->addWidget(statusIcon_);
  status_ = new QLabel(statusLine);
  status_->setObjectName(QStringLiteral("sync-status"));
  status_->setWordWrap(true);
  line->addWidget(status_, 1);
  s->rows()->addRow(statusLine);
  progress_ = new QProgressBar(s);
  // A range from 0 to 0 makes Qt show a moving bar without a percentage, as the amount of work is
  // not known.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  progress_->setAccessibleName(QString::fromUtf8(t::kWorking));
  s->rows()->addRow(progress_);
  notice_ = tinted("#c93400", s);
  s->rows()->addRow(notice_);
  lastSyncRow_ = new QWidget(s);
  auto* lastLine = new QHBoxLayout(lastSyncRow_);
  lastLine->setContentsMargins(0, 0, 0, 0);
  lastLine->addWidget(new QLabel(QString::fromUtf8(t::kLastSync), lastSyncRow_));
  lastSync_ = new QLabel(lastSyncRow_);
  lastSync_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lastLine->addWidget(lastSync_, 1);
  s->rows()->addRow(lastSyncRow_);
  error_ = tinted("#d70015", s);
  error_->setObjectName(QStringLiteral("sync-error"));
  // Both take the keyboard only when a command ends (holdFocus), never by Tab.
  error_->setFocusPolicy(Qt::ClickFocus);
  status_->setFocusPolicy(Qt::ClickFocus);
  s->rows()->addRow(error_);
  held_ = tinted("#c93400", s);
  held_->setObjectName(QStringLiteral("sync-held-changes"));
  s->rows()->addRow(held_);
  heldRows_ = new QWidget(s);
  heldRows_->setObjectName(QStringLiteral("sync-held-items"));
  auto* heldStack = new QVBoxLayout(heldRows_);
  heldStack->setContentsMargins(0, 0, 0, 0);
  heldStack->setSpacing(8);
  s->rows()->addRow(heldRows_);
  signInPage_ = settingsText(t::kOpenByHand, s);
  signInPage_->setObjectName(QStringLiteral("sync-sign-in-page"));
  // Selectable with the keyboard as well, so the address shown here can be copied without a mouse.
  signInPage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  s->rows()->addRow(signInPage_);
  signInLate_ = settingsText(t::kSignInLate, s);
  signInLate_->setObjectName(QStringLiteral("sync-sign-in-late"));
  s->rows()->addRow(signInLate_);
  cancelSignIn_ = settingsButton(t::kCancelSignIn, s);
  cancelSignIn_->setObjectName(QStringLiteral("sync-cancel-sign-in"));
  // Goes straight to the controller. The button is shown while a sign-in runs and is not disabled
  // with the others when the controller is busy, since that is when it is needed.
  connect(cancelSignIn_, &QPushButton::clicked, this, [&sync] { sync.cancelSignIn(); });
  s->rows()->addRow(cancelSignIn_);
}

void SyncSettingsPane::buildResumeSection() {
  SettingsSection* s = addSection(Section::resume, nullptr);
  resume_ = settingsButton(t::kResume, s);
  // The section stands only while sync is paused, so its button needs one direction.
  connect(resume_, &QPushButton::clicked, this, [this] { model_.setPaused(false); });
  s->rows()->addRow(resume_);
}

void SyncSettingsPane::buildRecoveryLibrarySection() {
  SettingsSection* s = addSection(Section::recoveryLibrary, t::kRecoveryLibraryHeader);
  s->rows()->addRow(settingsText(t::kRecoveryLibraryText, s));
  returnToOriginal_ = settingsButton(t::kReturnToOriginal, s);
  connect(returnToOriginal_, &QPushButton::clicked, this, [this] { model_.askOriginalLibrary(); });
  s->rows()->addRow(returnToOriginal_);
}

void SyncSettingsPane::buildReconcileSection() {
  SettingsSection* s = addSection(Section::reconcile, t::kReconcileHeader);
  s->rows()->addRow(settingsText(t::kReconcileText, s));
  reconcile_ = settingsButton(t::kCreateCopy, s);
  // One button with two meanings, chosen when it is clicked: a copy that is already prepared opens
  // directly, while creating one first asks in a dialog. refresh() picks the label by the same
  // test, so the two must change together.
  connect(reconcile_, &QPushButton::clicked, this, [this] {
    if (model_.sync()->preparedRecoveryLibrary()) {
      model_.openRecoveryLibrary();
    } else {
      model_.askRecoveryCopy();
    }
  });
  s->rows()->addRow(reconcile_);
}

void SyncSettingsPane::buildSaveRecoveryKeySection() {
  SettingsSection* s = addSection(Section::saveRecoveryKey, t::kSaveKeyHeader);
  s->rows()->addRow(settingsText(t::kSaveKeyText, s));
  showWords_ = new QToolButton(s);
  showWords_->setText(QString::fromUtf8(t::kShowWords));
  showWords_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  showWords_->setCheckable(true);
  showWords_->setAutoRaise(true);
  // The toggles act on their state change, however it came (an assistive technology toggles
  // without a click); refresh() sets them with their signals blocked.
  connect(showWords_, &QToolButton::toggled, this,
          [this](bool open) { model_.setShowingRecoveryWords(open); });
  s->rows()->addRow(showWords_);
  wordGrid_ = new QWidget(s);
  wordGrid_->setObjectName(QStringLiteral("recovery-word-grid"));
  // The empty grid installs itself on the widget, which then owns it; refreshWordGrid() fills it
  // while the words are open.
  new QGridLayout(wordGrid_);
  s->rows()->addRow(wordGrid_);
  saved_ = new QCheckBox(QString::fromUtf8(t::kSavedAll), s);
  // The tick goes into the model, whose continueEnabled() needs it, and the redraw that follows
  // enables the button below.
  connect(saved_, &QCheckBox::toggled, this, [this](bool on) { model_.setRecoverySaved(on); });
  s->rows()->addRow(saved_);
  continue_ = settingsButton(t::kContinue, s);
  connect(continue_, &QPushButton::clicked, this, [this] { model_.continueToSync(); });
  s->rows()->addRow(continue_);
}

// The requests draw their own frame, so a plain holder takes the place of a SettingsSection. It
// has to be added to the content and to sections_ by hand, or refresh() could not show and hide
// it.
void SyncSettingsPane::buildPairingRequestsSection() {
  SyncController& sync = *model_.sync();
  auto* holder = new QWidget(content_);
  holder->setObjectName(QStringLiteral("sync-pairing-requests"));
  auto* holderLayout = new QVBoxLayout(holder);
  holderLayout->setContentsMargins(8, 0, 8, 0);
  requests_ = new PairingRequests(sync, holder);
  holderLayout->addWidget(requests_);
  content_->layout()->addWidget(holder);
  sections_[Section::pairingRequests] = holder;
}

void SyncSettingsPane::buildSyncSection() {
  SettingsSection* s = addSection(Section::sync, t::kSyncHeader);
  pause_ = new QCheckBox(QString::fromUtf8(t::kPause), s);
  connect(pause_, &QCheckBox::toggled, this, [this](bool on) {
    // The model drops the call while the controller is busy. The box has already flipped by then,
    // so it is set back by the refresh that follows.
    model_.setPaused(on);
    // The toggle shows the controller's value until it changes.
    refresh();
  });
  s->rows()->addRow(pause_);
  syncNow_ = settingsButton(t::kSyncNow, s);
  connect(syncNow_, &QPushButton::clicked, this, [this] { model_.syncNow(); });
  s->rows()->addRow(syncNow_);
  s->rows()->addRow(settingsFootnote(t::kPausedFootnote, s));
}

void SyncSettingsPane::buildProtectedChangesSection() {
  SettingsSection* s = addSection(Section::protectedChanges, t::kProtectedHeader);
  protectedText_ = settingsText(t::kProtectedText, s);
  protectedText_->setObjectName(QStringLiteral("sync-protected-text"));
  s->rows()->addRow(protectedText_);
  notePassword_ = new PasswordTextField(QString::fromUtf8(t::kCurrentPassword), false, s);
  // Each keystroke goes into the model, and the redraw hands the model's text back to the field.
  // That is also how the field empties when the model takes the password away.
  notePassword_->onTextChanged = [this](const std::string& text) { model_.setNotePassword(text); };
  s->rows()->addRow(notePassword_);
  newNotePassword_ = new PasswordTextField(QString::fromUtf8(t::kNewPassword), false, s);
  newNotePassword_->onTextChanged = [this](const std::string& text) {
    model_.setNewNotePassword(text);
  };
  s->rows()->addRow(newNotePassword_);
  resolve_ = settingsButton(t::kResolve, s);
  connect(resolve_, &QPushButton::clicked, this, [this] { model_.resolveProtectedChanges(); });
  s->rows()->addRow(resolve_);
}

void SyncSettingsPane::buildRecoveryAndAccountSection() {
  SettingsSection* s = addSection(Section::recoveryAndAccount, t::kAccountHeader);
  replaceKey_ = settingsButton(t::kReplaceKey, s);
  connect(replaceKey_, &QPushButton::clicked, this, [this] { model_.askRotation(); });
  s->rows()->addRow(replaceKey_);
  s->rows()->addRow(settingsFootnote(t::kReplaceFootnote, s));
  accountSignOut_ = settingsButton(t::kSignOut, s, true);
  // Opens the confirmation; the sign-out itself starts in the model's confirmDialog().
  connect(accountSignOut_, &QPushButton::clicked, this, [this] { model_.askSignOut(); });
  s->rows()->addRow(accountSignOut_);
}

void SyncSettingsPane::buildThisDeviceSection() {
  SettingsSection* s = addSection(Section::thisDevice, t::kThisDeviceHeader);
  deviceName_ = new QLineEdit(s);
  deviceName_->setObjectName(QStringLiteral("sync-device-name"));
  deviceName_->setAccessibleName(QString::fromUtf8(t::kDeviceName));
  // textEdited is sent for typing and not for setText(), so the name written by refresh() does not
  // come back here as an edit.
  connect(deviceName_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setDeviceName(text.toStdString()); });
  s->rows()->addRow(QString::fromUtf8(t::kDeviceName), deviceName_);
  saveName_ = settingsButton(t::kSaveName, s);
  connect(saveName_, &QPushButton::clicked, this, [this] { model_.saveDeviceName(); });
  s->rows()->addRow(saveName_);
}

void SyncSettingsPane::buildConnectedDevicesSection() {
  SettingsSection* s = addSection(Section::connectedDevices, t::kDevicesHeader);
  connectAnother_ = settingsButton(t::kConnectAnother, s);
  connect(connectAnother_, &QPushButton::clicked, this, [this] { model_.setShowingPairing(true); });
  s->rows()->addRow(connectAnother_);
  addPasskey_ = settingsButton(t::kAddPasskey, s);
  connect(addPasskey_, &QPushButton::clicked, this,
          [this] { model_.addPasskeyForAnotherComputer(); });
  s->rows()->addRow(addPasskey_);
  // Starts empty; refresh() fills and shows it only while the model offers a code.
  passkeyCode_ = settingsText("", s);
  passkeyCode_->setObjectName(QStringLiteral("sync-passkey-code"));
  passkeyCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  s->rows()->addRow(passkeyCode_);
  // An empty holder whose layout gets one row for each device in refreshDevices().
  deviceList_ = new QWidget(s);
  deviceList_->setObjectName(QStringLiteral("sync-devices"));
  auto* list = new QVBoxLayout(deviceList_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(10);
  s->rows()->addRow(deviceList_);
}

void SyncSettingsPane::buildPasskeysSection() {
  SettingsSection* s = addSection(Section::passkeys, t::kPasskeysHeader);
  s->rows()->addRow(settingsFootnote(t::kPasskeysText, s));
  // Stands in for the list: refreshPasskeys() shows it when there are no rows.
  noPasskeys_ = settingsText(t::kNoPasskeys, s);
  s->rows()->addRow(noPasskeys_);
  passkeyList_ = new QWidget(s);
  passkeyList_->setObjectName(QStringLiteral("sync-passkeys"));
  auto* passkeyRows = new QVBoxLayout(passkeyList_);
  passkeyRows->setContentsMargins(0, 0, 0, 0);
  passkeyRows->setSpacing(10);
  s->rows()->addRow(passkeyList_);
}

void SyncSettingsPane::buildReconnectSection() {
  SettingsSection* s = addSection(Section::reconnect, nullptr);
  reconnectSignOut_ = settingsButton(t::kSignOut, s, true);
  connect(reconnectSignOut_, &QPushButton::clicked, this, [this] { model_.askSignOut(); });
  s->rows()->addRow(reconnectSignOut_);
  reconnect_ = settingsButton(t::kReconnect, s);
  // The same operation as the first sign-in, an existing account being meant in both cases.
  connect(reconnect_, &QPushButton::clicked, this, [this] { model_.signIn(); });
  s->rows()->addRow(reconnect_);
}

void SyncSettingsPane::buildConnectYourDevicesSection() {
  SettingsSection* s = addSection(Section::connectYourDevices, t::kConnectHeader);
  s->rows()->addRow(settingsText(t::kConnectText, s));
  signIn_ = settingsButton(t::kSignIn, s);
  connect(signIn_, &QPushButton::clicked, this, [this] { model_.signIn(); });
  s->rows()->addRow(signIn_);
  recoverAccount_ = settingsButton(t::kRecoverAccount, s);
  // Only toggles the section with the words field; the same switch is offered by the button beside
  // the pairing view, which covers a device that is connected but not ready.
  connect(recoverAccount_, &QPushButton::clicked, this, [this] { model_.toggleRecovery(); });
  s->rows()->addRow(recoverAccount_);
  setUpFirst_ = settingsButton(t::kSetUpFirst, s);
  connect(setUpFirst_, &QPushButton::clicked, this, [this] { model_.toggleCreate(); });
  s->rows()->addRow(setUpFirst_);
}

void SyncSettingsPane::buildFirstTimeSetupSection() {
  SettingsSection* s = addSection(Section::firstTimeSetup, t::kSetupHeader);
  s->rows()->addRow(new QLabel(QString::fromUtf8(t::kSetupCode), s));
  setupCode_ = new PasswordTextField(QString::fromUtf8(t::kSetupPlaceholder), false, s);
  setupCode_->setObjectName(QStringLiteral("sync-setup-code"));
  setupCode_->setAccessibleName(QString::fromUtf8(t::kSetupCode));
  setupCode_->onTextChanged = [this](const std::string& text) { model_.setSetupCode(text); };
  // Return does what the button does. createAccount() checks for itself whether it may run, since
  // a field does not go by the button's enabled state.
  setupCode_->onSubmit = [this] { model_.createAccount(); };
  s->rows()->addRow(setupCode_);
  s->rows()->addRow(settingsFootnote(t::kSetupFootnote, s));
  create_ = settingsButton(t::kCreateAccount, s);
  connect(create_, &QPushButton::clicked, this, [this] { model_.createAccount(); });
  s->rows()->addRow(create_);
}

// The holder stays for the life of the pane with the recovery button in it, while the pairing view
// above the button is made and dropped by refresh(). Like the requests, it is entered into
// sections_ by hand.
void SyncSettingsPane::buildPairingReceiverSection() {
  receiverHolder_ = new QWidget(content_);
  receiverHolder_->setObjectName(QStringLiteral("sync-pairing-receiver"));
  auto* receiverLayout = new QVBoxLayout(receiverHolder_);
  receiverLayout->setContentsMargins(0, 0, 0, 0);
  auto* keyButton = new SettingsSection(QString(), receiverHolder_);
  useRecoveryKey_ = settingsButton(t::kUseRecoveryKey, keyButton);
  connect(useRecoveryKey_, &QPushButton::clicked, this, [this] { model_.toggleRecovery(); });
  keyButton->rows()->addRow(useRecoveryKey_);
  receiverLayout->addWidget(keyButton);
  content_->layout()->addWidget(receiverHolder_);
  sections_[Section::pairingReceiver] = receiverHolder_;
}

void SyncSettingsPane::buildRecoveryKeySection() {
  SettingsSection* s = addSection(Section::recoveryKey, t::kRecoveryKeyHeader);
  s->rows()->addRow(settingsText(t::kEnterWords, s));
  words_ = new QPlainTextEdit(s);
  words_->setObjectName(QStringLiteral("sync-recovery-words"));
  words_->setAccessibleName(QString::fromUtf8(t::kWordsLabel));
  words_->setMinimumHeight(110);
  // Words are parted by spaces or lines; Tab goes on to the next control.
  words_->setTabChangesFocus(true);
  // The words are the account's key: no undo history keeps them.
  words_->setUndoRedoEnabled(false);
  words_->setContextMenuPolicy(Qt::NoContextMenu);
  connect(words_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string typed = words_->toPlainText().toStdString();
    // textChanged is also sent when refresh() writes the field. The model has that text already,
    // so the comparison ends the round; without it field and model would keep calling each other.
    if (typed != model_.words()) model_.setWords(typed);
  });
  s->rows()->addRow(words_);
  unlock_ = settingsButton(t::kUnlock, s);
  connect(unlock_, &QPushButton::clicked, this, [this] { model_.unlock(); });
  s->rows()->addRow(unlock_);
}

// Redraws the whole pane from the model and the controller and keeps nothing that the person did
// not enter there. The steps have an order: the focus is noted first, sections are shown or
// hidden, the widgets get their values and enabled states, and only then does holdFocus() judge
// where the keyboard belongs. Dialogs come last. It needs a controller, so it is not used in the
// sync-off form.
void SyncSettingsPane::refresh() {
  SyncController& sync = *model_.sync();
  const bool busy = model_.busy();
  // Read before anything is hidden or disabled, because Qt moves the focus away from such a widget
  // immediately.
  QWidget* focused = QApplication::focusWidget();
  // A focus outside the content is not this pane's to keep or to move.
  if (focused != nullptr && !content_->isAncestorOf(focused)) focused = nullptr;
  // Tells focusNextPrevChild() that a redraw is moving the focus. The guard puts the former value
  // back, so a refresh inside another does not clear the flag early.
  const QScopedValueRollback changing(refreshing_, true);
  const std::vector<Section> shown = model_.sections();
  // Only membership in the list counts here; the position on screen was fixed by buildMain().
  for (auto& [which, widget] : sections_)
    widget->setVisible(std::find(shown.begin(), shown.end(), which) != shown.end());
  // Hidden, the requests hear nothing of the window's activation: shown, they ask the window,
  // or they would show their header alone in the window in front.
  if (sections_[Section::pairingRequests]->isVisible())
    requests_->setWindowActive(window()->isActiveWindow());

  // The new device's pairing view starts afresh, unticked, each time it appears.
  const bool receiving = sections_[Section::pairingReceiver]->isVisibleTo(content_);
  // The visibility is asked relative to the content, so it follows the section itself even before
  // the window is on screen; isVisible() would be false then.
  if (receiving && !receiver_) {
    receiver_ = new PairingReceiver(sync, receiverHolder_);
    static_cast<QVBoxLayout*>(receiverHolder_->layout())->insertWidget(0, receiver_);
    // A widget made under a parent that is already visible starts hidden, so it is shown here
    // explicitly.
    receiver_->show();
  } else if (!receiving && receiver_) {
    receiver_->hide();
    // Deleted later because one of its own signals may have led to this redraw. The pointer is
    // cleared at once, so that the next appearance makes a new view.
    receiver_->deleteLater();
    receiver_ = nullptr;
  }

  server_->refresh();
  const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
  statusIcon_->setPixmap(statusIcon(sync.ready(), palette()).pixmap(size, size));
  status_->setText(qs(sync.status()));
  progress_->setVisible(busy);
  notice_->setText(qs(sync.recoveryNotice().value_or("")));
  notice_->setVisible(sync.recoveryNotice().has_value());
  lastSyncRow_->setVisible(sync.lastSync().has_value());
  if (sync.lastSync()) lastSync_->setText(shortDateTime(*sync.lastSync()));
  signInPage_->setVisible(sync.signInPageToOpen().has_value());
  // The address follows the fixed text, and both are set again each time, since the address can
  // differ from one sign-in to the next.
  if (sync.signInPageToOpen())
    signInPage_->setText(QString::fromUtf8(t::kOpenByHand) + qs(*sync.signInPageToOpen()));
  cancelSignIn_->setVisible(sync.signingIn());
  // Shown only during a sign-in, so a late mark left from an earlier one has no effect.
  signInLate_->setVisible(sync.signingIn() && sync.signInLinkLate());
  error_->setText(qs(sync.errorMessage().value_or("")));
  error_->setVisible(sync.errorMessage().has_value());
  QStringList held;
  for (const std::string& line : sync.heldChanges()) held << qs(line);
  // One label for all lines: "a" and "b" become two lines of text, and an empty list hides the
  // label.
  held_->setText(held.join(QLatin1Char('\n')));
  held_->setVisible(!held.isEmpty());
  // Rows are rebuilt only when the items differ, so an ordinary redraw leaves the buttons, and the
  // focus on one of them, as they are.
  if (sync.heldItems() != heldShown_) {
    heldShown_ = sync.heldItems();
    while (QLayoutItem* item = heldRows_->layout()->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const SyncController::HeldItem& item : heldShown_) {
      auto* row = new QWidget(heldRows_);
      row->setObjectName(QStringLiteral("sync-held-item"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(8);
      auto* name = new QLabel(qs(item.name), row);
      name->setTextFormat(Qt::PlainText);
      QFont bold = name->font();
      bold.setBold(true);
      name->setFont(bold);
      line->addWidget(name, 1);
      // The item's way decides which of two offers the main button makes: send this computer's
      // version, or set the held one aside. The label and the call must follow the same flag.
      const bool own = item.way == SyncController::HeldItem::Way::sendLocal;
      QPushButton* choose = settingsButton(own ? t::kSendLocalVersion : t::kSetAsideHeld, row);
      // The buttons read the same in each row, so a screen reader needs the item's name to tell
      // them apart.
      choose->setAccessibleDescription(qs(item.name));
      // The item is captured by value: heldShown_ may have been replaced by the time of the click.
      connect(choose, &QPushButton::clicked, this, [&sync, item, own] {
        if (own)
          sync.sendLocalVersion(item.entityType, item.entityId);
        else
          sync.setAsideHeldVersion(item.entityType, item.entityId);
      });
      line->addWidget(choose);
      // A second button, only for items that can also live on as a note of their own.
      if (item.keepSeparate) {
        QPushButton* keep = settingsButton(t::kKeepSeparate, row);
        keep->setAccessibleDescription(qs(item.name));
        connect(keep, &QPushButton::clicked, this,
                [&sync, id = item.entityId] { sync.keepAsSeparateNote(id); });
        line->addWidget(keep);
      }
      heldRows_->layout()->addWidget(row);
    }
  }
  heldRows_->setVisible(!heldShown_.empty());
  // Set apart from the rebuild above, because the busy state changes while the rows stay the same.
  for (QPushButton* button : heldRows_->findChildren<QPushButton*>()) button->setEnabled(!busy);

  resume_->setEnabled(!busy);
  returnToOriginal_->setEnabled(!busy);
  reconcile_->setText(
      QString::fromUtf8(sync.preparedRecoveryLibrary() ? t::kOpenCopy : t::kCreateCopy));
  reconcile_->setEnabled(!busy);

  {
    // setChecked() sends toggled, which would set the model again and start another refresh inside
    // this one.
    const QSignalBlocker quiet(showWords_);
    showWords_->setChecked(model_.showingRecoveryWords());
  }
  showWords_->setArrowType(model_.showingRecoveryWords() ? Qt::DownArrow : Qt::RightArrow);
  refreshWordGrid();
  {
    const QSignalBlocker quiet(saved_);
    saved_->setChecked(model_.recoverySaved());
  }
  continue_->setEnabled(model_.continueEnabled());

  {
    // Blocked for a stronger reason than the two above: the toggle's handler would call
    // setPaused() on the controller, so merely showing its state would act on it.
    const QSignalBlocker quiet(pause_);
    pause_->setChecked(sync.paused());
  }
  pause_->setEnabled(!busy);
  syncNow_->setEnabled(model_.syncNowEnabled());
  // The field gets the model's text, which is empty once resolveProtectedChanges() has taken the
  // passwords or the application has lost its activation.
  notePassword_->update(model_.notePassword(), true);
  newNotePassword_->update(model_.newNotePassword(), true);
  resolve_->setEnabled(model_.resolveEnabled());
  // Before the first sync there is nothing to merge yet, and no password changed elsewhere.
  const bool firstSync = sync.notePasswordBeforeFirstSync();
  protectedText_->setText(
      QString::fromUtf8(firstSync ? t::kProtectedFirstText : t::kProtectedText));
  // With no password changed elsewhere, the first sync asks for one password, not two.
  newNotePassword_->setVisible(!firstSync);
  // A password that came by sync was never this computer's own.
  const QString current = QString::fromUtf8(
      sync.notePasswordArrivedBySync() ? t::kCurrentReceivedPassword : t::kCurrentPassword);
  // Compared first, so that the label and the name given to assistive technologies change only
  // when the wording does, not at each redraw.
  if (notePassword_->placeholderText() != current) {
    notePassword_->setPlaceholderText(current);
    notePassword_->setAccessibleName(current);
  }
  resolve_->setText(QString::fromUtf8(firstSync ? t::kSyncProtected : t::kResolve));
  replaceKey_->setEnabled(model_.replaceKeyEnabled());
  accountSignOut_->setEnabled(!busy);
  // Writing the same text again would put the cursor at the end. While the person types, the
  // controller already has the typed name, so this finds no difference and the cursor stays.
  if (deviceName_->text().toStdString() != sync.deviceName())
    deviceName_->setText(qs(sync.deviceName()));
  saveName_->setEnabled(model_.saveNameEnabled());
  connectAnother_->setEnabled(!busy);
  addPasskey_->setEnabled(!busy);
  const std::optional<std::string> code = model_.passkeyCode();
  passkeyCode_->setVisible(code.has_value());
  if (code) passkeyCode_->setText(qs(t::kPasskeyCodeBefore + *code + t::kPasskeyCodeAfter));
  refreshDevices();
  refreshPasskeys();

  reconnectSignOut_->setEnabled(!busy);
  reconnect_->setEnabled(!busy);
  for (QPushButton* b : {signIn_, recoverAccount_, setUpFirst_, useRecoveryKey_})
    b->setEnabled(!busy);
  setupCode_->update(model_.setupCode(), true);
  create_->setEnabled(model_.createEnabled());
  // setPlainText() resets the cursor, so it is used only when the model differs, as after unlock()
  // has taken the words or the application has lost its activation.
  if (words_->toPlainText().toStdString() != model_.words())
    words_->setPlainText(qs(model_.words()));
  unlock_->setEnabled(model_.unlockEnabled());
  // Placed after the last setEnabled() above: it looks at whether the control that had the
  // keyboard is now disabled.
  holdFocus(focused, busy);

  presentDialog();
  presentPairing();
}

bool SyncSettingsPane::focusNextPrevChild(bool next) {
  // A control that refresh disables or hides hands the keyboard on: to the status line, not from
  // control to control through the pane, each of which a screen reader would read.
  if (refreshing_) {
    // setFocus() works on the label because it was given a click focus policy. Returning true
    // tells Qt that the focus has found its place, so it does not look further.
    status_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

// Carries the keyboard through an operation. When a press disables its own button, the button is
// remembered and the status line holds the focus. At the end of the busy time the focus goes to
// the error if there is one, or else back to the button. Pressing Sync now and failing, for
// example, moves it from button to status line to error. It is called once in each refresh, and
// wasBusy_, pressed_ and lastError_ carry the state from one call to the next.
void SyncSettingsPane::holdFocus(QWidget* focused, bool busy) {
  const bool ended = wasBusy_ && !busy;
  wasBusy_ = busy;
  // A hidden error counts as empty text. An error that is cleared and then returns with the same
  // words is therefore new again, while a redraw with the same error still showing is not.
  const QString shownError = error_->isVisibleTo(content_) ? error_->text() : QString();
  const bool errorAppeared = !shownError.isEmpty() && shownError != lastError_;
  lastError_ = shownError;
  // Disabling the focused control hands the keyboard on to the next one that takes it, through
  // the pane to a field the person never chose: it waits on the status line instead.
  if (busy && focused != nullptr && focused != status_ && !focused->isEnabled()) {
    // Held in a pointer that becomes null when the widget is destroyed, since a button in a list
    // row can go away while its operation runs.
    pressed_ = focused;
    status_->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (pressed_.isNull()) {
    // Begun with Return in a field, which stays enabled (or failed before anything was
    // disabled): the failure is read out all the same. An alert alone is never heard through
    // the accessibility bridge, so a setup begun with Return in its code puts the keyboard on
    // the message, as a pressed button does.
    QWidget* now = QApplication::focusWidget();
    // Only a newly shown error is read out, and only when the keyboard is in this pane and not
    // already on the message.
    if (errorAppeared && now != nullptr && now != error_ && content_->isAncestorOf(now)) {
      if (now == setupCode_ || setupCode_->isAncestorOf(now))
        error_->setFocus(Qt::OtherFocusReason);
      alert(error_);
    }
    return;
  }
  // Still busy: the button stays remembered for a later call.
  if (!ended) return;
  // Forgotten whatever follows, so one operation moves the keyboard back once at most.
  QWidget* pressed = std::exchange(pressed_, nullptr);
  // Moved on meanwhile: the keyboard stays where the person put it.
  if (QApplication::focusWidget() != status_) return;
  if (error_->isVisibleTo(content_)) {
    // The failure is read at once: the keyboard is on it, and it is an alert.
    error_->setFocus(Qt::OtherFocusReason);
    // The button may have ended disabled or hidden with its section; the focus cannot go back to
    // it then.
    alert(error_);
  } else if (pressed->isEnabled() && pressed->isVisibleTo(content_)) {
    pressed->setFocus(Qt::OtherFocusReason);
  }
  // Otherwise the status line, which says what came of it, keeps the keyboard.
}

void SyncSettingsPane::alert(QWidget* message) {
  ++alerts_;
  alertAssistiveTechnologies(message);
}

// Fills the grid only while the words are opened, and the model gives no cells while the window is
// inactive. Losing the activation therefore removes the labels and does not merely cover them.
void SyncSettingsPane::refreshWordGrid() {
  std::vector<std::string> cells;
  if (model_.showingRecoveryWords()) cells = model_.wordCells();
  wordGrid_->setVisible(!cells.empty());
  // Unchanged cells keep their labels, so that a redraw does not interrupt someone reading them.
  if (cells == shownCells_) return;
  shownCells_ = cells;
  auto* grid = static_cast<QGridLayout*>(wordGrid_->layout());
  while (QLayoutItem* item = grid->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  grid->setContentsMargins(0, 4, 0, 4);
  grid->setVerticalSpacing(12);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Read apart from the cells, whose text begins with a number: the cell "7. word" gets the spoken
  // name "Word 7, word".
  const std::vector<std::string> words =
      model_.sync()->recoveryWords()
          ? SyncSettingsModel::splitWords(*model_.sync()->recoveryWords())
          : std::vector<std::string>{};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto* cell = new QLabel(qs(cells[i]), wordGrid_);
    cell->setFont(mono);
    // A small explicit minimum replaces the width of the text, so a narrow pane can shrink the
    // columns.
    cell->setMinimumWidth(10);
    if (i < words.size())
      cell->setAccessibleName(QString("Word %1, %2").arg(i + 1).arg(qs(words[i])));
    // Row by row: words 1 and 2 share the first row.
    grid->addWidget(cell, static_cast<int>(i / 2), static_cast<int>(i % 2), Qt::AlignLeft);
    cell->show();
  }
}

// Rebuilds the device rows when the list or the busy state has changed since the last build, and
// otherwise leaves them alone.
void SyncSettingsPane::refreshDevices() {
  const std::vector<SyncController::Device>& devices = model_.sync()->devices();
  const bool busy = model_.busy();
  // shownDevices_ is unset before the first build, so even an empty list passes once. The busy
  // state belongs to the comparison because the buttons get their enabled state only when they are
  // made.
  if (shownDevices_ && *shownDevices_ == devices && shownBusy_ == busy) return;
  shownDevices_ = devices;
  shownBusy_ = busy;
  auto* list = static_cast<QVBoxLayout*>(deviceList_->layout());
  clearRows(*list);
  for (const SyncController::Device& device : devices) {
    auto* row = new QWidget(deviceList_);
    row->setProperty("deviceId", qs(device.id));
    QVBoxLayout* stack = namedRow(*row, qs(device.name), device.current ? t::kThisDevice : nullptr);
    QLabel* seen = settingsFootnote("", row);
    seen->setText(QString::fromUtf8(t::kLastSeen) + shortDateTime(device.lastSeen));
    stack->addWidget(seen);
    // The row of this computer has no remove button; the model's askRevoke() refuses that device
    // too.
    if (!device.current) {
      QPushButton* remove = settingsButton(t::kRemoveAccess, row, true);
      remove->setEnabled(!busy);
      // The device is copied into the handler, as the controller's list may have changed by the
      // time of the click.
      connect(remove, &QPushButton::clicked, this, [this, device] { model_.askRevoke(device); });
      stack->addWidget(remove, 0, Qt::AlignLeft);
    }
    list->addWidget(row);
    row->show();
  }
}

// Works like refreshDevices(), with its own remembered list and busy state, so that a change to
// one list does not rebuild the other.
void SyncSettingsPane::refreshPasskeys() {
  const std::vector<SyncController::Passkey>& passkeys = model_.sync()->passkeys();
  const bool busy = model_.busy();
  // Compares the whole entries and not just the ids, so a new time of last use also brings new
  // rows.
  if (shownPasskeys_ && *shownPasskeys_ == passkeys && shownPasskeysBusy_ == busy) return;
  shownPasskeys_ = passkeys;
  shownPasskeysBusy_ = busy;
  noPasskeys_->setVisible(passkeys.empty());
  auto* list = static_cast<QVBoxLayout*>(passkeyList_->layout());
  clearRows(*list);
  for (const SyncController::Passkey& passkey : passkeys) {
    auto* row = new QWidget(passkeyList_);
    row->setProperty("passkeyId", qs(passkey.id));
    const QString name = qs(SyncSettingsModel::passkeyName(passkey));
    QVBoxLayout* stack = namedRow(*row, name, passkey.current ? t::kPasskeySignedIn : nullptr);
    // Three lines for each passkey, always in this order: when it was made, when it was last used,
    // and which device its code belongs to. An absent value has its own wording, so no line is
    // left out.
    QStringList facts{
        QString::fromUtf8(t::kPasskeyMade) + shortDateTime(passkey.createdAt),
        passkey.lastUsed ? QString::fromUtf8(t::kPasskeyLastUsed) + shortDateTime(*passkey.lastUsed)
                         : QString::fromUtf8(t::kPasskeyNeverUsed),
        passkey.codeDevice ? QString::fromUtf8(t::kPasskeyCodeOf) + qs(*passkey.codeDevice)
                           : QString::fromUtf8(t::kPasskeyNoCode)};
    for (const QString& fact : facts) {
      QLabel* line = settingsFootnote("", row);
      // Plain text, since the last fact can contain a device's name.
      line->setTextFormat(Qt::PlainText);
      line->setText(fact);
      stack->addWidget(line);
    }
    // Unlike the device list, the entry in use can be removed as well; the dialog then adds a
    // warning about it.
    QPushButton* remove = settingsButton(t::kRemovePasskey, row, true);
    remove->setEnabled(!busy);
    // The visible label is the same on each row, so the spoken name adds the passkey's own.
    remove->setAccessibleName(QString::fromUtf8(t::kRemovePasskey) + QStringLiteral(": ") + name);
    connect(remove, &QPushButton::clicked, this,
            [this, passkey] { model_.askRemovePasskey(passkey); });
    stack->addWidget(remove, 0, Qt::AlignLeft);
    list->addWidget(row);
    row->show();
  }
}

// Brings the message box in line with the model: closes it when no dialog is wanted, leaves one
// that is open, and otherwise builds the one asked for. The model stays the source, so the buttons
// only change its state and the next refresh() ends up here.
void SyncSettingsPane::presentDialog() {
  const Dialog dialog = model_.dialog();
  if (dialog == Dialog::none) {
    if (box_) {
      QMessageBox* box = box_.data();
      // Cleared before close(), so the finished handler sees that the box is no longer the current
      // one and does not dismiss a dialog the model has already ended.
      box_ = nullptr;
      box->close();
    }
    return;
  }
  // An open box keeps its text and its action, even when refreshes come while it is up.
  if (box_) return;
  const char* title = nullptr;
  QString action;
  std::string message;
  bool destructive = false;
  switch (dialog) {
    case Dialog::none:
      return;
    case Dialog::signOut:
      title = t::kSignOutTitle, action = QString::fromUtf8(t::kSignOut);
      message = t::kSignOutMessage, destructive = true;
      break;
    case Dialog::rotation:
      title = t::kReplaceTitle, action = QString::fromUtf8(t::kCreateNewKey);
      message = t::kReplaceMessage;
      break;
    case Dialog::revoke:
      title = t::kRemoveTitle;
      // Reads the target without a test: askRevoke() stores it before it asks for this dialog, and
      // it is cleared together with the dialog.
      action = QString::fromUtf8(t::kRemovePrefix) + qs(model_.revokeTarget()->name);
      message = t::kRemoveMessage, destructive = true;
      break;
    case Dialog::removePasskey:
      title = t::kRemovePasskeyTitle, action = QString::fromUtf8(t::kRemovePasskey);
      message = model_.removePasskeyMessage(), destructive = true;
      break;
    case Dialog::recoveryCopy:
      title = t::kCopyTitle, action = QString::fromUtf8(t::kCopyAction);
      message = t::kCopyMessage;
      break;
    case Dialog::originalLibrary:
      title = t::kOriginalTitle, action = QString::fromUtf8(t::kOriginalAction);
      message = t::kOriginalMessage;
      break;
  }
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QString::fromUtf8(title));
  box->setText(QString::fromUtf8(title));
  box->setInformativeText(qs(message));
  QPushButton* act =
      box->addButton(action, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
  box->addButton(QMessageBox::Cancel);
  // Return therefore cancels; the action has to be chosen on purpose.
  box->setDefaultButton(QMessageBox::Cancel);
  // Set before the box opens, so that a refresh in the meantime finds it and does not build a
  // second one.
  box_ = box;
  connect(box, &QMessageBox::finished, this, [this, box, act] {
    if (box_ != box) return;
    // Cleared before the model is called: both calls below redraw at once, and presentDialog()
    // must not find the finished box still recorded as open.
    box_ = nullptr;
    // Compared with the action's own button, so closing the box or pressing Escape counts as a
    // dismissal.
    if (box->clickedButton() == act) {
      model_.confirmDialog();
    } else {
      model_.dismissDialog();
    }
  });
  openModal(*box);
}

// Opens the sheet when the model asks for it and none is up. It does not close one: the sheet ends
// by itself and reports that below.
void SyncSettingsPane::presentPairing() {
  if (!model_.showingPairing() || sheet_) return;
  auto* sheet = new PairingSender(*model_.sync(), this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  connect(sheet, &QDialog::finished, this, [this] {
    sheet_ = nullptr;
    // The model's flag has to go with the sheet; if it stayed true, the next refresh would open
    // another.
    model_.setShowingPairing(false);
  });
  openModal(*sheet);
}

// Only observes: the event goes on to the base class, so the content still handles its own layout.
bool SyncSettingsPane::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ &&
      (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
    updateWantedHeight();
  return QWidget::eventFilter(watched, event);
}

// The height the content needs at this width, up to the pane's fixed limit, beyond which it
// scrolls. With a width of 500 and a scroll bar of 15 the rows are measured at 485.
int SyncSettingsPane::heightForWidth(int width) const {
  QLayout* layout = content_->layout();
  // Measured as if the scroll bar took its room: sections measured at the whole width could
  // need a line more once a scroll bar shown meanwhile narrowed them, and the bar would stay.
  const int narrowed = width - scroll_->verticalScrollBar()->sizeHint().width();
  return std::min(height, layout->hasHeightForWidth() ? layout->totalHeightForWidth(narrowed)
                                                      : layout->totalSizeHint().height());
}

void SyncSettingsPane::updateWantedHeight() {
  // The wider of the two is taken, because the content may not yet have been stretched to the
  // viewport when this first runs.
  const int wanted = heightForWidth(std::max(content_->width(), scroll_->viewport()->width()));
  // Written only when it differs, since setting a property sends an event each time. An unset
  // property reads as 0, so the first real height is stored.
  if (property(kWantedHeightProperty).toInt() != wanted)
    setProperty(kWantedHeightProperty, wanted);
}

void SyncSettingsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous event comes from the window system, as when a minimised window returns; the tab
  // was never left then, and the model must not begin again.
  if (event->spontaneous() || model_.syncGone()) return;
  // The requests exist only in the full form, so the sync-off form has to skip this.
  if (!model_.showsSyncOff()) requests_->setWindowActive(window()->isActiveWindow());
  model_.appeared(QGuiApplication::applicationState() == Qt::ApplicationActive, active());
}

void SyncSettingsPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising the window also sends a hide event, but a spontaneous one. Typed text and an
  // invitation being received survive that, and are dropped when the tab itself is left.
  if (!event->spontaneous()) model_.removed();
}

bool SyncSettingsPane::event(QEvent* event) {
  // A window's activation reaches the widgets inside it as these two events.
  // Taken up once the event is over: a window that closes or goes away deactivates too, and
  // nothing may be built inside it then.
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
    QMetaObject::invokeMethod(
        this, [this] { windowActivation(active()); }, Qt::QueuedConnection);
  return QWidget::event(event);
}

bool SyncSettingsPane::active() const {
  // The pairing sheet belongs to the window: the requests it lists stay current while it is in
  // front.
  return window()->isActiveWindow() || (sheet_ && sheet_->isActiveWindow());
}

// Both the pane's own activation events and the application's change of focus window lead here,
// often for the same change; the comparison lets only the first through. A hidden pane is passed
// over, since showEvent() gives the model the current state when it appears. The ended controller
// and the sync-off form are ruled out first.
void SyncSettingsPane::windowActivation(bool active) {
  if (model_.syncGone() || model_.showsSyncOff()) return;
  if (!isVisible() || active == model_.windowActive()) return;
  // The hosted pairing sections follow the window's activation themselves.
  model_.setWindowActive(active);
}

}  // namespace kivo
