/*
 * Builds the sync settings pane once, apart from the rows for held notes, and from then on
 * refresh() copies the state of the model and its controller into the existing widgets. Input goes
 * the other way, from a widget's signal to a model call, and the model's observer brings the
 * result back through refresh(). Sections stand in the order they are built; refresh() only shows
 * or hides them. The confirmation box is opened and closed from two flags of the model. Typed
 * secrets are cleared when the application stops being active or the pane is hidden. A local-only
 * library gets one fixed text and no updates.
 */
#include "cloudpane/cloud_sync_settings_view.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <cstring>

#include "cloudpane/cloud_sync_settings_texts.h"
#include "cloudsheets/cloud_sheet_presenter.h"
#include "cloudsync/cloud_sync_flow_texts.h"
#include "common/modal_open.h"
#include "common/readable_text.h"
#include "common/settings_form.h"
#include "privacyui/password_text_field.h"

namespace kivo {

namespace t = cloud_sync_settings_texts;
using Branch = CloudSyncSettingsModel::Branch;

namespace {

// Handed around by address, because the colour parameters below are pointers in which null means
// no special colour.
const QColor kOrange(0xc9, 0x34, 0x00);

// Reads the bytes as UTF-8, which is what fromStdString() expects.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The warning's orange reads on the ground of Light and Dark alike.
void tint(QLabel* label, const QColor* color) { tintText(*label, color ? *color : QColor()); }

// One row of the lookup from a symbol name, as the model and the builders use it, to what this
// platform can draw.
struct SymbolIcon {
  const char* symbol;
  const char* theme;
  // Drawn when the icon theme has no icon for the name above.
  QStyle::StandardPixmap fallback;
};

// Symbolic names first: the theme's lookup drops the suffix where a theme has only full-colour
// icons.
const SymbolIcon kSymbolIcons[] = {
    {"arrow.triangle.2.circlepath.icloud", "view-refresh-symbolic", QStyle::SP_BrowserReload},
    {"checkmark.icloud", "emblem-ok-symbolic", QStyle::SP_DialogApplyButton},
    {"icloud.slash", "network-offline-symbolic", QStyle::SP_DialogCancelButton},
    {"icloud", "network-server-symbolic", QStyle::SP_DriveNetIcon},
    {"exclamationmark.icloud", "dialog-warning-symbolic", QStyle::SP_MessageBoxWarning},
    {"exclamationmark.triangle", "dialog-warning-symbolic", QStyle::SP_MessageBoxWarning},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic", QStyle::SP_MessageBoxWarning},
    {"checkmark.circle", "emblem-ok-symbolic", QStyle::SP_DialogApplyButton},
    {"checkmark.seal", "security-high-symbolic", QStyle::SP_DialogApplyButton},
    {"server.rack", "network-server-symbolic", QStyle::SP_DriveNetIcon},
};

// Compares the characters and not the pointers, since equal literals from different source files
// need not share an address. A name outside the table gives null, which both callers handle.
const SymbolIcon* symbolEntry(const char* symbol) {
  for (const SymbolIcon& entry : kSymbolIcons)
    if (std::strcmp(entry.symbol, symbol) == 0) return &entry;
  return nullptr;
}

// Only a theme's symbolic icon is a shape to colour; the style's own icons keep theirs.
bool isThemeSymbol(const char* symbol) {
  const SymbolIcon* entry = symbolEntry(symbol);
  return entry && QIcon::hasThemeIcon(QString::fromLatin1(entry->theme));
}

}  // namespace

// Tries three sources in turn: the theme's icon, the style's icon from the same table row, and the
// information icon for a name the table does not have. For "server.rack" that is
// network-server-symbolic first, then SP_DriveNetIcon.
QIcon CloudSyncSettingsView::symbolIcon(const char* symbol, const QWidget& widget) {
  if (const SymbolIcon* entry = symbolEntry(symbol))
    return QIcon::fromTheme(QString::fromLatin1(entry->theme),
                            widget.style()->standardIcon(entry->fallback));
  return widget.style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

// For icons that keep their own colours; where a colour is wanted, the builders create the label
// and call setSymbol() themselves.
QLabel* CloudSyncSettingsView::symbolLabel(const char* symbol, QWidget* parent) {
  auto* label = new QLabel(parent);
  setSymbol(label, symbol);
  return label;
}

// Draws the symbol at the style's small icon size. With a null colour the pixmap is used as it
// comes; a colour takes effect only if the theme supplied the icon, so an icon from the style's
// fallback is never flattened into one colour.
void CloudSyncSettingsView::setSymbol(QLabel* label, const char* symbol, const QColor* color) {
  const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
  QPixmap pixmap = symbolIcon(symbol, *this).pixmap(size, size);
  if (color && !pixmap.isNull() && isThemeSymbol(symbol)) {
    // The headline's icon takes the headline's colour, as a symbol would.
    QPixmap tinted(pixmap.size());
    // The copy has to carry the ratio before painting starts, or the icon would be drawn at the
    // wrong scale on a high-density screen.
    tinted.setDevicePixelRatio(pixmap.devicePixelRatio());
    // A new pixmap has undefined content, and the composition below relies on the alpha outside
    // the shape being zero.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, pixmap);
    // SourceIn keeps the alpha already painted and replaces the colour, so the fill takes the
    // icon's shape. The rectangle counts device pixels while the painter counts logical ones: at
    // ratio 2 a 32 pixel icon covers 16 units and the fill asks for 32, with the excess clipped.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), *color);
    // Painting has to end before the pixmap is copied and the painter goes out of scope.
    painter.end();
    pixmap = tinted;
  }
  label->setPixmap(pixmap);
  // A pixmap does not tell which symbol it came from, so the name is kept on the label.
  label->setProperty("symbol", QString::fromLatin1(symbol));
}

// The branch read here decides how much is built. Local-only returns early, without an observer,
// because refresh() uses widgets that only the other path creates. Otherwise both the
// private-server section and the full pane are built, and refresh() picks between them, so a later
// change of branch needs no rebuilding.
CloudSyncSettingsView::CloudSyncSettingsView(CloudSyncController& controller, QWidget* parent)
    : QWidget(parent), model_(controller) {
  setObjectName(QStringLiteral("CloudSyncSettingsView"));
  setFixedHeight(height);
  const ScrollingPane parts = makeScrollingPane(*this);
  scroll_ = parts.scroll;
  content_ = parts.content;
  auto* layout = parts.layout;
  if (model_.branch() == Branch::localOnly) {
    // Fixed for the launch: nothing else is ever shown or read.
    buildLocalOnly();
    layout->addStretch(1);
    scroll_->setWidget(content_);
    return;
  }
  buildPrivateServer();
  buildFull();
  sheets_ = std::make_unique<CloudSheetPresenter>(controller, this);
  layout->addStretch(1);
  scroll_->setWidget(content_);

  // Leaving the application clears the typed secrets even though the pane itself stays visible and
  // gets no hide event.
  resignToken_ = activation_.observeResignActive([this] { model_.clearSecrets(); });
  // Registered only after all the widgets exist, since refresh() uses them without null checks.
  // The call that follows gives them their first texts and visibility.
  model_.onChange([this] { refresh(); });
  refresh();
}

// Both callbacks capture this, so they are cut off first. The box is deleted here rather than left
// to the base class, which deletes child widgets only after model_ and the other members are gone;
// deleting a null pointer does nothing when no box is open.
CloudSyncSettingsView::~CloudSyncSettingsView() {
  resignToken_.cancel();
  model_.onChange({});
  delete box_.data();
}

void CloudSyncSettingsView::buildLocalOnly() {
  auto* section = new SettingsSection(QString(), content_);
  section->setObjectName(QStringLiteral("cloud-sync-local-only"));
  auto* row = new QWidget(section);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(symbolLabel("icloud.slash", row), 0, Qt::AlignTop);
  QLabel* text = settingsText(t::kLocalOnly, row);
  // The whole sentence is the accessible name too, so it is read out in full.
  text->setAccessibleName(QString::fromUtf8(t::kLocalOnly));
  line->addWidget(text, 1);
  section->rows()->addRow(row);
  content_->layout()->addWidget(section);
}

void CloudSyncSettingsView::buildPrivateServer() {
  auto* section = new SettingsSection(QString(), content_);
  auto* row = new QWidget(section);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(symbolLabel("server.rack", row));
  QLabel* label = settingsText(t::kPrivateServer, row);
  label->setObjectName(QStringLiteral("cloud-sync-private-server"));
  line->addWidget(label, 1);
  section->rows()->addRow(row);
  section->rows()->addRow(settingsText(t::kPrivateServerText, section, true));
  content_->layout()->addWidget(section);
  // Kept apart from sections_, because it is shown exactly when the full pane is not.
  privateServer_ = section;
}

// Appends the section to the pane's layout and records it under its key for refresh(). The place
// on screen therefore comes from the order of these calls; a different order in the model's list
// would move nothing. A null header gives a section without a heading, and a given one is copied
// into a QString, so the caller's buffer may be short-lived.
SettingsSection* CloudSyncSettingsView::addSection(Section which, const char* header) {
  auto* section = new SettingsSection(header ? QString::fromUtf8(header) : QString(), content_);
  content_->layout()->addWidget(section);
  sections_[which] = section;
  return section;
}

// The order of the calls is the order on screen and has to match the order the model gives for its
// sections. Each section is built whether or not it applies now, since refresh() can only show
// what already exists.
void CloudSyncSettingsView::buildFull() {
  // The switch row, its status block and the introduction.
  buildSwitchSection();
  // Another device set up first.
  buildLostRaceSection();
  buildNoticeSection();
  buildProblemSection();
  buildRecoveryWordsEntrySection();
  buildNotePasswordEntrySection();
  // What a blocked sync asks for.
  buildUploadAgainSection();
  buildMissingNotesSection();
  buildHeldNotesSection();
  buildOtherAccountSection();
  buildRecoveryWordsSection();
  buildSyncActionsSection();
  buildAdvancedSection();
}

void CloudSyncSettingsView::buildSwitchSection() {
  SettingsSection* s = addSection(Section::switchRow, nullptr);
  switch_ = new QCheckBox(QString::fromUtf8(t::kSwitch), s);
  switch_->setObjectName(QStringLiteral("cloud-sync-switch"));
  // Whichever way the box changed (a click, a key, an assistive technology's toggle); the
  // view's own updates are made with its signals blocked.
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    // By now the box has already flipped itself, while the controller may not have followed.
    model_.setSwitch(on);
    // The switch shows the controller's value until it changes.
    refresh();
  });
  s->rows()->addRow(switch_);
  auto* block = new QWidget(s);
  auto* stack = new QVBoxLayout(block);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  auto* headlineLine = new QHBoxLayout;
  headlineLine->setSpacing(8);
  headlineIcon_ = new QLabel(block);
  headlineLine->addWidget(headlineIcon_, 0, Qt::AlignVCenter);
  headline_ = new QLabel(block);
  headline_->setObjectName(QStringLiteral("cloud-sync-headline"));
  // Keeps Qt from guessing rich text, so any markup in the string is shown as typed.
  headline_->setTextFormat(Qt::PlainText);
  QFont bold = headline_->font();
  bold.setBold(true);
  headline_->setFont(bold);
  headlineLine->addWidget(headline_, 0, Qt::AlignVCenter);
  working_ = new QProgressBar(block);
  // An empty range turns the bar into a busy indicator without a percentage, as no measure of
  // progress is at hand.
  working_->setRange(0, 0);
  working_->setTextVisible(false);
  working_->setFixedSize(48, 6);
  working_->setAccessibleName(QString::fromUtf8(t::kWorking));
  headlineLine->addWidget(working_, 0, Qt::AlignVCenter);
  headlineLine->addStretch(1);
  stack->addLayout(headlineLine);
  // Starts empty; refresh() fills it from the controller's state.
  status_ = settingsText("", block, true);
  status_->setObjectName(QStringLiteral("cloud-sync-status"));
  stack->addWidget(status_);
  s->rows()->addRow(block);
  lastSyncRow_ = new QWidget(s);
  auto* lastLine = new QHBoxLayout(lastSyncRow_);
  lastLine->setContentsMargins(0, 0, 0, 0);
  lastLine->addWidget(new QLabel(QString::fromUtf8(t::kLastSync), lastSyncRow_));
  lastSync_ = new QLabel(lastSyncRow_);
  lastSync_->setObjectName(QStringLiteral("cloud-sync-last-sync"));
  lastSync_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lastLine->addWidget(lastSync_, 1);
  s->rows()->addRow(lastSyncRow_);
  footer_ = s->addFooter(QString());
}

// The texts are fixed, so no widget is kept in a member and refresh() only shows or hides the
// section. The OK button passes the acknowledgement on and hides nothing itself; the section goes
// once the model no longer lists it.
void CloudSyncSettingsView::buildLostRaceSection() {
  SettingsSection* s = addSection(Section::lostRace, nullptr);
  s->setObjectName(QStringLiteral("cloud-sync-lost-race"));
  s->setAccessibleName(QString::fromUtf8(t::kLostRaceTitle));
  auto* raceRow = new QWidget(s);
  auto* raceLine = new QHBoxLayout(raceRow);
  raceLine->setContentsMargins(0, 0, 0, 0);
  QLabel* raceIcon = new QLabel(raceRow);
  setSymbol(raceIcon, "exclamationmark.triangle.fill", &kOrange);
  raceLine->addWidget(raceIcon);
  QLabel* raceTitle = settingsText(t::kLostRaceTitle, raceRow);
  tint(raceTitle, &kOrange);
  raceLine->addWidget(raceTitle, 1);
  s->rows()->addRow(raceRow);
  s->rows()->addRow(settingsText(t::kLostRaceText, s));
  QPushButton* ok = settingsButton(t::kOK, s);
  connect(ok, &QPushButton::clicked, this, [this] { model_.acknowledgeLostSetupRace(); });
  s->rows()->addRow(ok);
}

void CloudSyncSettingsView::buildNoticeSection() {
  SettingsSection* s = addSection(Section::notice, nullptr);
  auto* noticeRow = new QWidget(s);
  auto* noticeLine = new QHBoxLayout(noticeRow);
  noticeLine->setContentsMargins(0, 0, 0, 0);
  noticeLine->addWidget(symbolLabel("checkmark.circle", noticeRow), 0, Qt::AlignTop);
  // Filled by refresh() with the controller's notice, or with an empty string if there is none.
  notice_ = settingsText("", noticeRow, true);
  notice_->setObjectName(QStringLiteral("cloud-sync-notice"));
  noticeLine->addWidget(notice_, 1);
  s->rows()->addRow(noticeRow);
}

void CloudSyncSettingsView::buildProblemSection() {
  SettingsSection* s = addSection(Section::problem, nullptr);
  auto* problemRow = new QWidget(s);
  auto* problemLine = new QHBoxLayout(problemRow);
  problemLine->setContentsMargins(0, 0, 0, 0);
  QLabel* problemIcon = new QLabel(problemRow);
  setSymbol(problemIcon, "exclamationmark.triangle", &kOrange);
  problemLine->addWidget(problemIcon, 0, Qt::AlignTop);
  problem_ = settingsText("", problemRow);
  problem_->setObjectName(QStringLiteral("cloud-sync-problem"));
  tint(problem_, &kOrange);
  // Lets the user select the message by mouse or keyboard and copy it, for instance to report it.
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  problemLine->addWidget(problem_, 1);
  s->rows()->addRow(problemRow);
}

void CloudSyncSettingsView::buildRecoveryWordsEntrySection() {
  SettingsSection* s = addSection(Section::recoveryWordsEntry, t::kUseRecoveryWords);
  s->rows()->addRow(settingsText(t::kTypeWords, s, true));
  words_ = new QPlainTextEdit(s);
  words_->setObjectName(QStringLiteral("cloud-sync-recovery-entry"));
  words_->setAccessibleName(QString::fromUtf8(t::kWordsLabel));
  words_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  words_->setMinimumHeight(90);
  // Words are parted by spaces or lines; Tab goes on to the next control.
  words_->setTabChangesFocus(true);
  // The words open the account's key: no undo history or context menu keeps or offers them.
  words_->setUndoRedoEnabled(false);
  words_->setContextMenuPolicy(Qt::NoContextMenu);
  // Copies the text into the model at each edit. Clearing the box from refresh() comes through
  // here as well, which is harmless because the model's text is already empty then.
  connect(words_, &QPlainTextEdit::textChanged, this,
          [this] { model_.setRecoveryWords(words_->toPlainText().toStdString()); });
  s->rows()->addRow(words_);
  unlock_ = settingsButton(t::kUnlock, s);
  connect(unlock_, &QPushButton::clicked, this, [this] { model_.unlock(); });
  s->rows()->addRow(unlock_);
}

void CloudSyncSettingsView::buildNotePasswordEntrySection() {
  // The heading comes from the state's own headline. c_str() points into a temporary string that
  // lives until the end of this statement, which is enough because addSection() copies it.
  SettingsSection* s =
      addSection(Section::notePasswordEntry,
                 CloudSyncState::of(CloudSyncState::Kind::needsNotePassword).headline().c_str());
  s->rows()->addRow(settingsText(t::kPasswordText, s, true));
  password_ = new PasswordTextField(QString::fromUtf8(t::kPasswordField), false, s);
  password_->setObjectName(QStringLiteral("cloud-sync-note-password"));
  // A plain callback instead of a Qt signal, so no connect() is involved. The field is a child of
  // this pane, and capturing this relies on that.
  password_->onTextChanged = [this](const std::string& text) { model_.setNotePassword(text); };
  // Return in the field does nothing of its own.
  password_->onSubmit = [] {};
  s->rows()->addRow(password_);
  continue_ = settingsButton(t::kContinue, s);
  connect(continue_, &QPushButton::clicked, this, [this] { model_.continueWithNotePassword(); });
  s->rows()->addRow(continue_);
}

// The button is kept in a member so that refresh() can disable it while the controller is busy.
void CloudSyncSettingsView::buildUploadAgainSection() {
  SettingsSection* s = addSection(Section::uploadAgain, nullptr);
  uploadAgain_ = settingsButton(t::kUploadAgain, s);
  connect(uploadAgain_, &QPushButton::clicked, this, [this] { model_.uploadAgain(); });
  s->rows()->addRow(uploadAgain_);
  s->rows()->addRow(settingsFootnote(t::kUploadAgainFootnote, s));
}

void CloudSyncSettingsView::buildMissingNotesSection() {
  SettingsSection* s = addSection(Section::missingNotes, nullptr);
  uploadMissing_ = settingsButton(t::kUploadMissing, s);
  connect(uploadMissing_, &QPushButton::clicked, this, [this] { model_.uploadMissingAgain(); });
  s->rows()->addRow(uploadMissing_);
  s->rows()->addRow(settingsFootnote(t::kUploadMissingFootnote, s));
}

// Builds only the frame: heldRows_ is an empty container that showHeldNotes() fills, and refills
// when the lists change. The explanatory text stands outside it, so it survives a refill and can
// be hidden on its own.
void CloudSyncSettingsView::buildHeldNotesSection() {
  SettingsSection* s = addSection(Section::heldNotes, t::kHeldHeader);
  s->setObjectName(QStringLiteral("cloud-sync-held-notes"));
  heldText_ = settingsText(t::kHeldText, s, true);
  s->rows()->addRow(heldText_);
  heldRows_ = new QWidget(s);
  auto* heldStack = new QVBoxLayout(heldRows_);
  heldStack->setContentsMargins(0, 0, 0, 0);
  heldStack->setSpacing(8);
  s->rows()->addRow(heldRows_);
}

// The button is not kept in a member, so refresh() never disables it and it can be pressed while
// the controller is working.
void CloudSyncSettingsView::buildOtherAccountSection() {
  SettingsSection* s = addSection(Section::otherAccount, nullptr);
  QPushButton* other = settingsButton(t::kOtherAccount, s);
  connect(other, &QPushButton::clicked, this, [this] { model_.showOtherAccount(); });
  s->rows()->addRow(other);
}

// Holds two alternatives, of which refresh() shows exactly one. With saved words these are the
// confirmation, the replace button and its footnote; without them, the reminder and the create
// button. Both buttons start the same model operation.
void CloudSyncSettingsView::buildRecoveryWordsSection() {
  SettingsSection* s = addSection(Section::recoveryWords, t::kRecoveryHeader);
  savedRow_ = new QWidget(s);
  auto* savedLine = new QHBoxLayout(savedRow_);
  savedLine->setContentsMargins(0, 0, 0, 0);
  savedLine->addWidget(symbolLabel("checkmark.seal", savedRow_), 0, Qt::AlignTop);
  savedLine->addWidget(settingsText(t::kWordsSaved, savedRow_, true), 1);
  s->rows()->addRow(savedRow_);
  replaceWords_ = settingsButton(t::kReplaceWords, s);
  connect(replaceWords_, &QPushButton::clicked, this, [this] { model_.offerRecoveryWords(); });
  s->rows()->addRow(replaceWords_);
  replaceFootnote_ = settingsFootnote(t::kReplaceFootnote, s);
  s->rows()->addRow(replaceFootnote_);
  reminderRow_ = new QWidget(s);
  auto* reminderLine = new QHBoxLayout(reminderRow_);
  reminderLine->setContentsMargins(0, 0, 0, 0);
  // Left without a pixmap here, because its colour depends on the state and is set at each
  // refresh.
  reminderIcon_ = new QLabel(reminderRow_);
  reminderLine->addWidget(reminderIcon_, 0, Qt::AlignTop);
  reminder_ = settingsText(t::kWordsNotSaved, reminderRow_);
  reminder_->setObjectName(QStringLiteral("cloud-sync-recovery-reminder"));
  reminderLine->addWidget(reminder_, 1);
  s->rows()->addRow(reminderRow_);
  createWords_ = settingsButton(t::kCreateWords, s);
  connect(createWords_, &QPushButton::clicked, this, [this] { model_.offerRecoveryWords(); });
  s->rows()->addRow(createWords_);
}

void CloudSyncSettingsView::buildSyncActionsSection() {
  SettingsSection* s = addSection(Section::syncActions, nullptr);
  syncNow_ = settingsButton(t::kSyncNow, s);
  connect(syncNow_, &QPushButton::clicked, this, [this] { model_.syncNow(); });
  s->rows()->addRow(syncNow_);
  // Stays enabled while a sync runs, unlike "Sync now" above it, so syncing can be stopped in the
  // middle of work.
  QPushButton* stop = settingsButton(t::kStopSyncing, s);
  connect(stop, &QPushButton::clicked, this, [this] { model_.stopSyncing(); });
  s->rows()->addRow(stop);
  s->rows()->addRow(settingsFootnote(t::kStopFootnote, s));
}

void CloudSyncSettingsView::buildAdvancedSection() {
  SettingsSection* s = addSection(Section::advanced, nullptr);
  deleteCopy_ = settingsButton(t::kDeleteCopy, s, true);
  // Only asks: the model raises a flag, presentDialog() shows the box, and the operation waits for
  // the answer.
  connect(deleteCopy_, &QPushButton::clicked, this, [this] { model_.askDelete(); });
  s->rows()->addRow(deleteCopy_);
  advanced_ = new QToolButton(s);
  advanced_->setText(QString::fromUtf8(t::kAdvanced));
  advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  advanced_->setCheckable(true);
  advanced_->setAutoRaise(true);
  // The arrow and the remove-key button are not touched here; refresh() sets both from the model,
  // so they cannot disagree with it.
  connect(advanced_, &QToolButton::toggled, this,
          [this](bool open) { model_.setShowsAdvanced(open); });
  s->rows()->addRow(advanced_);
  removeKey_ = settingsButton(t::kRemoveKey, s, true);
  connect(removeKey_, &QPushButton::clicked, this, [this] { model_.askRemoveKey(); });
  s->rows()->addRow(removeKey_);
}

// Brings every changing widget in line with the model and the controller. It reads everything anew
// and keeps no record of what changed, so it may be called at any time and any number of times.
// Once the controller is gone it returns before touching it, leaving the pane as last drawn.
void CloudSyncSettingsView::refresh() {
  if (model_.controllerGone()) return;
  const CloudSyncController& c = model_.controller();
  const bool full = model_.branch() == Branch::full;
  privateServer_->setVisible(!full);
  // For a private-server library the list is empty, so the loop hides each section of the full
  // pane.
  const std::vector<Section> shown = full ? model_.sections() : std::vector<Section>{};
  for (auto& [which, widget] : sections_)
    widget->setVisible(std::find(shown.begin(), shown.end(), which) != shown.end());
  if (!full) {
    // Still needed in this branch: a box left open from the full pane is closed here if its flag
    // has been dropped.
    presentDialog();
    return;
  }
  const bool idle = model_.idle();

  {
    // Without the blocker setChecked() would emit toggled(), and a change reported by the
    // controller would be sent back to it as if the user had made it.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(c.isOn());
  }
  switch_->setEnabled(model_.switchEnabled());
  const bool attention = model_.headlineNeedsAttention();
  // Read at each refresh, so that the headline's icon follows the palette in use at that time.
  const QColor primary = palette().color(QPalette::WindowText);
  setSymbol(headlineIcon_, model_.headlineSymbol(), attention ? &kOrange : &primary);
  headline_->setText(qs(model_.headlineTitle()));
  headline_->setAccessibleName(headline_->text());
  tint(headline_, attention ? &kOrange : nullptr);
  working_->setVisible(!idle);
  status_->setVisible(model_.showsStatusSentence());
  status_->setText(qs(c.state().statusDetail()));
  lastSyncRow_->setVisible(model_.showsLastSync());
  // The time is optional and is read only when present; before a first sync the label keeps its
  // old text.
  if (c.lastSync()) lastSync_->setText(shortDateTime(*c.lastSync()));
  footer_->setText(qs(model_.footer()));

  // The controller's notice and problem are optional. An absent one becomes empty text, and
  // whether the section shows at all was settled above by the model's list.
  notice_->setText(qs(c.notice().value_or("")));
  problem_->setText(qs(c.problem().value_or("")));

  // The field is set only when the model emptied it: typing is never overwritten.
  if (model_.recoveryWords().empty() && !words_->toPlainText().isEmpty()) words_->clear();
  // Asked of the model rather than worked out from the box, so the rule for a complete entry stays
  // in one place.
  unlock_->setEnabled(model_.unlockEnabled());
  // Passed on at each refresh, unlike the words above, so a password cleared in the model reaches
  // the field too.
  password_->update(model_.notePassword(), true);
  continue_->setEnabled(model_.continueEnabled());
  uploadAgain_->setEnabled(idle);
  uploadMissing_->setEnabled(idle);
  showHeldNotes(idle);

  const bool saved = model_.recoveryWordsSaved();
  savedRow_->setVisible(saved);
  replaceWords_->setVisible(saved);
  replaceFootnote_->setVisible(saved);
  reminderRow_->setVisible(!saved);
  createWords_->setVisible(!saved);
  const bool remind = model_.reminderNeedsAttention();
  // With null the icon keeps its own colour, which together with the placeholder colour below
  // makes the reminder quiet until it needs attention.
  setSymbol(reminderIcon_, "exclamationmark.triangle", remind ? &kOrange : nullptr);
  if (remind) {
    reminder_->setForegroundRole(QPalette::WindowText);
    tint(reminder_, &kOrange);
  } else {
    tint(reminder_, nullptr);
    reminder_->setForegroundRole(QPalette::PlaceholderText);
  }
  replaceWords_->setEnabled(model_.recoveryButtonEnabled());
  createWords_->setEnabled(model_.recoveryButtonEnabled());
  syncNow_->setEnabled(idle);

  deleteCopy_->setEnabled(idle);
  {
    // Blocked for the same reason as the switch: setting the state must not come back as a click.
    const QSignalBlocker quiet(advanced_);
    advanced_->setChecked(model_.showsAdvanced());
  }
  advanced_->setArrowType(model_.showsAdvanced() ? Qt::DownArrow : Qt::RightArrow);
  removeKey_->setVisible(model_.showsAdvanced());
  removeKey_->setEnabled(idle);

  // Comes last, so the pane behind the box is already up to date when the box opens.
  presentDialog();
}

// Rebuilds the rows only if the held notes or the unfinished lines differ from those last shown.
// refresh() runs on many unrelated changes, and rebuilding each time would take the keyboard focus
// from a button in use. Two held notes and one unfinished line give three children in heldRows_
// and four entries in heldButtons_.
void CloudSyncSettingsView::showHeldNotes(bool idle) {
  const std::vector<CloudHeldNote>& held = model_.controller().heldNotes();
  const std::vector<std::string>& unfinished = model_.controller().unfinishedTransitionLines();
  if (held != heldShown_ || unfinished != unfinishedShown_) {
    heldShown_ = held;
    unfinishedShown_ = unfinished;
    // Emptied before the rows go, since deleting a row deletes its buttons and would leave
    // dangling pointers in the list.
    heldButtons_.clear();
    // Direct children only: deleting a row takes its labels and buttons with it, so a recursive
    // list would hold pointers that are already freed. The list is a separate copy, so deleting
    // while looping over it is fine.
    for (QWidget* row : heldRows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      delete row;
    for (const CloudHeldNote& note : held) {
      auto* row = new QWidget(heldRows_);
      row->setObjectName(QStringLiteral("cloud-sync-held-note"));
      auto* stack = new QVBoxLayout(row);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(4);
      const QString title =
          note.title.empty() ? QString::fromUtf8(t::kUntitled) : qs(note.title);
      auto* name = new QLabel(title, row);
      // A title is the user's own text; one such as "<b>Plan</b>" has to appear literally.
      name->setTextFormat(Qt::PlainText);
      QFont bold = name->font();
      bold.setBold(true);
      name->setFont(bold);
      stack->addWidget(name);
      auto* buttons = new QHBoxLayout;
      buttons->setSpacing(8);
      QPushButton* send = settingsButton(t::kSendLocalVersion, row);
      // The two buttons read the same in each row, so the title tells a screen reader user which
      // note they act on.
      send->setAccessibleDescription(title);
      // The record name is captured by value. The note belongs to the controller's list, which can
      // change long before the button is clicked.
      connect(send, &QPushButton::clicked, this,
              [this, recordName = note.recordName] { model_.sendLocalVersion(recordName); });
      QPushButton* keep = settingsButton(t::kKeepSeparate, row);
      keep->setAccessibleDescription(title);
      connect(keep, &QPushButton::clicked, this,
              [this, recordName = note.recordName] { model_.keepAsSeparateNote(recordName); });
      buttons->addWidget(send);
      buttons->addWidget(keep);
      buttons->addStretch(1);
      stack->addLayout(buttons);
      heldRows_->layout()->addWidget(row);
      heldButtons_.push_back(send);
      heldButtons_.push_back(keep);
    }
    for (const std::string& line : unfinished) {
      auto* text = new QLabel(qs(line), heldRows_);
      text->setObjectName(QStringLiteral("cloud-sync-unfinished-transition"));
      text->setTextFormat(Qt::PlainText);
      text->setWordWrap(true);
      heldRows_->layout()->addWidget(text);
    }
  }
  // Outside the rebuild, because the controller can become busy or idle while the lists stay the
  // same.
  for (QPushButton* button : heldButtons_) button->setEnabled(idle);
  // What it says is of held notes only, not of a lock that waits.
  heldText_->setVisible(!held.empty());
}

// Makes the open box match the model's two flags: it keeps a box that is still wanted, closes one
// that is not, and opens one that is missing. With both flags raised and no box open, the delete
// question is shown.
void CloudSyncSettingsView::presentDialog() {
  const bool wantsDelete = model_.confirmingDelete();
  const bool wantsRemove = model_.confirmingRemoveKey();
  if (box_) {
    // The right box is already up, and opening it again would stack a second one on each refresh.
    if ((boxIsDelete_ && wantsDelete) || (!boxIsDelete_ && wantsRemove)) return;
    QMessageBox* box = box_.data();
    // Cleared before close(), so the finished handler sees that the box is no longer the current
    // one and does not report an answer the user never gave.
    box_ = nullptr;
    box->close();
  }
  if (!wantsDelete && !wantsRemove) return;
  const bool isDelete = wantsDelete;
  const char* title = isDelete ? t::kDeleteTitle : t::kRemoveKeyTitle;
  auto* box = new QMessageBox(this);
  // The box frees itself after closing, so none of the paths that close it has to delete it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QString::fromUtf8(title));
  box->setText(QString::fromUtf8(title));
  box->setInformativeText(isDelete ? qtext(CloudSyncFlowTexts::deleteCopyConfirmation)
                                   : qs(model_.removeKeyMessage()));
  QPushButton* act =
      box->addButton(QString::fromUtf8(isDelete ? t::kDeleteAction : t::kRemoveKeyAction),
                     QMessageBox::DestructiveRole);
  tintButtonText(*act, QColor(0xd7, 0x00, 0x15));
  box->addButton(QMessageBox::Cancel);
  // Return then cancels, so the destructive action needs a deliberate choice.
  box->setDefaultButton(QMessageBox::Cancel);
  box_ = box;
  boxIsDelete_ = isDelete;
  connect(box, &QMessageBox::finished, this, [this, box, act, isDelete] {
    if (box_ != box) return;
    // Forgotten before the model is told, because the model may call refresh() at once, and
    // presentDialog() must not find the finished box there.
    box_ = nullptr;
    // Only the destructive button confirms; Cancel, Escape or closing the window all count as no.
    const bool confirmed = box->clickedButton() == act;
    if (isDelete) {
      model_.closeDeleteDialog(confirmed);
    } else {
      model_.closeRemoveKeyDialog(confirmed);
    }
  });
  // The code does not depend on waiting here: the answer arrives through the finished handler
  // above.
  openModal(*box);
}

// A spontaneous event comes from the window system, for instance when the window is minimised, and
// leaves the typed text alone. A hide made by the program, such as a switch to another tab, clears
// the secrets.
void CloudSyncSettingsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) model_.clearSecrets();
}

}  // namespace kivo
