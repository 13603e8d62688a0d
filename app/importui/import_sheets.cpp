/*
 * Builds the import sheets for Apple Notes, Bear and files on one frame: a title, a body that the
 * sheet fills, and a foot with the phase view and the buttons. The frame observes the ImportModel,
 * and each change runs refresh(), which updates the body first and then rebuilds the foot if the
 * phase or the right to start has changed. The sheets supply canStart, start and refreshBody, and
 * hand the actual work to the model. Each sheet's constructor must call refresh() itself, last,
 * once the widgets that refreshBody touches exist.
 */
#include "importui/import_sheets.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>
#include <utility>

#include "importui/file_list_text.h"
#include "importui/import_views.h"

namespace kivo {
namespace {

// The widths further down are worked out from these two: 480 - 2 * 20 leaves 440 pixels for
// content.
constexpr int kSheetWidth = 480;
constexpr int kInset = 20;

// Both overloads read the bytes as UTF-8, so paths and messages keep their non-ASCII characters.
QString qt(const char* text) { return QString::fromUtf8(text); }
QString qt(const std::string& text) { return QString::fromStdString(text); }

// The text colour half way to the background: quieter than text, still easy to read.
void setSecondary(QWidget* widget) {
  QPalette palette = widget->palette();
  const QColor text = palette.color(QPalette::WindowText);
  const QColor back = palette.color(QPalette::Window);
  // 11 parts text to 9 parts background: black on white gives (0 * 11 + 255 * 9) / 20 = 114, a mid
  // grey. The mix is made once, from the palette the widget has at the call.
  const QColor mixed((text.red() * 11 + back.red() * 9) / 20,
                     (text.green() * 11 + back.green() * 9) / 20,
                     (text.blue() * 11 + back.blue() * 9) / 20);
  palette.setColor(QPalette::WindowText, mixed);
  widget->setPalette(palette);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  setSecondary(label);
  return label;
}

// Returns a smaller copy of the widget's font and leaves the widget alone: 13 pt becomes 11.96 pt.
QFont callout(const QWidget* widget) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * 0.92);
  return font;
}

// A replaced part goes later: it may be the sender of the signal being handled.
template <class Widget>
void discard(Widget*& widget) {
  // The first refresh comes here with nothing built yet.
  if (!widget) return;
  widget->hide();
  // Leaving the parent takes the widget out of its layout and out of findChildren at once, so the
  // replacement does not share the space with it while the deletion waits for the event loop.
  widget->setParent(nullptr);
  widget->deleteLater();
  // The pointer is passed by reference, so the caller's member is cleared and cannot dangle.
  widget = nullptr;
}

QWidget* spinnerRow(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* spinner = new QProgressBar(row);
  // An empty range makes the bar a busy indicator, as the length of the work is not known.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 10);
  layout->addWidget(spinner, 0, Qt::AlignVCenter);
  layout->addWidget(secondaryLabel(text, row), 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return row;
}

// The message of a preview that could not be read, with "Try Again" (and a hint, for Bear).
QWidget* failedPreview(const std::string& message, const char* hint, std::function<void()> retry,
                       QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* row = new QWidget(box);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(row);
  // The style's own icon stands in where the icon theme has none of that name.
  icon->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-warning"),
                                   box->style()->standardIcon(QStyle::SP_MessageBoxWarning))
                      .pixmap(16, 16));
  auto* text = new QLabel(qt(message), row);
  text->setWordWrap(true);
  // Lets the user copy the error message.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette palette = text->palette();
  palette.setColor(QPalette::WindowText, Qt::red);
  text->setPalette(palette);
  rowLayout->addWidget(icon, 0, Qt::AlignTop);
  rowLayout->addWidget(text, 1);
  layout->addWidget(row);
  // The hint may be null; the Apple Notes sheet passes none.
  if (hint) {
    auto* hintLabel = secondaryLabel(qt(hint), box);
    hintLabel->setFont(callout(hintLabel));
    hintLabel->setWordWrap(true);
    layout->addWidget(hintLabel);
  }
  auto* again = new QPushButton(qt(importSheetText::tryAgain), box);
  // In a dialog, push buttons are auto-default and can take the Enter key; this one must be
  // pressed on purpose.
  again->setAutoDefault(false);
  again->setFont(callout(again));
  // With the box as context the connection ends with it. A retry may replace this very box while
  // its click is still being handled, which is why discard() puts off the deletion.
  QObject::connect(again, &QPushButton::clicked, box, [retry = std::move(retry)] { retry(); });
  layout->addWidget(again, 0, Qt::AlignLeft);
  return box;
}

}  // namespace

// ---- the frame

ImportSheetView::ImportSheetView(ImportModel& model, const QString& title,
                                 const QString& explanation, QWidget* parent)
    : QWidget(parent), model_(model), title_(new QLabel(title, this)) {
  // The fixed width lets the sheets compute where to cut paths and how high wrapped text gets.
  setFixedWidth(kSheetWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kInset, kInset, kInset, kInset);
  layout->setSpacing(16);
  QFont headline = title_->font();
  headline.setBold(true);
  headline.setPointSizeF(headline.pointSizeF() * 1.1);
  title_->setFont(headline);
  title_->setObjectName(QStringLiteral("importSheetTitle"));
  layout->addWidget(title_);
  // The file sheet passes no explanation; an empty label would still take up a gap of 16 pixels.
  if (!explanation.isEmpty()) {
    auto* text = secondaryLabel(explanation, this);
    text->setWordWrap(true);
    layout->addWidget(text);
  }
  body_ = new QVBoxLayout;
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(16);
  layout->addLayout(body_);
  // Body and foot are separate layouts, so the phase view and buttons stay at the bottom however
  // often either part is rebuilt.
  foot_ = new QVBoxLayout;
  foot_->setContentsMargins(0, 0, 0, 0);
  foot_->setSpacing(16);
  layout->addLayout(foot_);
  // There is no refresh() here: during this constructor a virtual call cannot reach the sheet's
  // own overrides.
  token_ = model_.observe([this] { refresh(); });
}

ImportSheetView::~ImportSheetView() { detach(); }

// A token of 0 means no longer observing, so a second call does nothing. The token is cleared
// before the model is called, so a nested call finds 0 as well.
void ImportSheetView::detach() {
  if (token_ == 0) return;
  model_.stopObserving(std::exchange(token_, 0));
}

void ImportSheetView::refresh() {
  // After detach() the sheet keeps what it last showed.
  if (token_ == 0) return;
  // Runs on every change, even if the foot stays as it is; each sheet decides for itself what to
  // redo.
  refreshBody();
  // Rebuilt only when what it shows changed: a rebuild drops the keyboard focus.
  const bool startable = canStart();
  // No buttons yet means the first refresh, which must build them whatever the remembered values
  // are.
  if (shownPhase_ == model_.phase() && shownCanStart_ == startable && buttons_) return;
  shownPhase_ = model_.phase();
  shownCanStart_ = startable;
  discard(phaseView_);
  discard(buttons_);
  phaseView_ = new ImportPhaseView(model_.phase(), this);
  // The phase view is made in every phase but kept hidden while idle, so it leaves no gap above
  // the buttons.
  phaseView_->setVisible(model_.phase().kind != ImportPhase::Kind::idle);
  foot_->addWidget(phaseView_);
  // The press asks canStart() again, since the button's enabled state dates from the last rebuild.
  buttons_ = new ImportSheetButtons(model_, importSheetText::start, startable, [this] {
    if (canStart()) start();
  });
  foot_->addWidget(buttons_);
  // The rebuild removed the button that may have had the focus, so an enabled start button gets it
  // back and the keyboard can start the run.
  if (auto* button = startButton(); button && button->isEnabled()) button->setFocus();
}

// Relies on the idle row holding exactly two buttons with start as the second; any other phase or
// number gives null, which callers must check.
QPushButton* ImportSheetView::startButton() const {
  const ImportSheetButtons* row = buttons_;
  if (!row || model_.phase().kind != ImportPhase::Kind::idle) return nullptr;
  const auto all = row->buttons();
  return all.size() == 2 ? all[1] : nullptr;
}

// Collects label and button texts, checkboxes included, in the order of the object tree and not of
// the screen.
QStringList ImportSheetView::shownTexts() const {
  QStringList texts;
  for (const QWidget* widget : findChildren<QWidget*>()) {
    // Asks whether the widget would show if the sheet did, so this also works on a sheet that is
    // not on screen.
    if (!widget->isVisibleTo(this)) continue;
    if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty())
      texts << label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
      texts << button->text();
  }
  return texts;
}

// ---- Apple Notes

AppleNotesImportSheet::AppleNotesImportSheet(ImportModel& model, QWidget* parent)
    : ImportSheetView(model, qt(importSheetText::appleNotesTitle),
                      qt(importSheetText::appleNotesExplanation), parent) {
  setObjectName(QStringLiteral("appleNotesImportSheet"));
  refresh();
}

bool AppleNotesImportSheet::canStart() const {
  // The preview is read only once the kind is loaded. With 340 notes and 3 locked a start is
  // allowed; with 3 of 3 locked, or none at all (0 < 0), it is not.
  const AppleNotesPreviewState& state = model().appleNotesPreview();
  // At least one note that is not locked.
  return state.kind == AppleNotesPreviewState::Kind::loaded &&
         state.preview->passwordProtected < state.preview->total;
}

void AppleNotesImportSheet::start() { model().startAppleNotesImport(); }

void AppleNotesImportSheet::refreshBody() {
  const AppleNotesPreviewState& state = model().appleNotesPreview();
  const bool idle = model().phase().kind == ImportPhase::Kind::idle;
  // The idle flag belongs to the comparison because the folder list depends on it. Leaving early
  // also keeps the list's scroll position through unrelated model changes.
  if (shownState_ == state && shownIdle_ == idle) return;
  shownState_ = state;
  shownIdle_ = idle;
  discard(preview_);
  // The list is a child of the discarded preview and goes with it, so this pointer must not
  // outlive it.
  folderList_ = nullptr;
  switch (state.kind) {
    case AppleNotesPreviewState::Kind::idle:
      // Returns instead of breaking: preview_ is null here and must not reach addWidget below.
      return;
    case AppleNotesPreviewState::Kind::loading:
      preview_ = spinnerRow(qt(importSheetText::readingAppleNotes), this);
      break;
    case AppleNotesPreviewState::Kind::failed:
      preview_ = failedPreview(
          state.message, nullptr, [this] { model().loadAppleNotesPreview(); }, this);
      break;
    case AppleNotesPreviewState::Kind::loaded: {
      // A reference into the model's state, used only while this call builds the labels.
      const AppleNotesPreview& preview = *state.preview;
      preview_ = new QWidget(this);
      auto* layout = new QVBoxLayout(preview_);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(6);
      layout->addWidget(new QLabel(qt(preview.summary()), preview_));
      // The list goes as soon as a run starts.
      if (preview.folders.size() >= 2 && idle) {
        folderList_ = new QScrollArea(preview_);
        folderList_->setObjectName(QStringLiteral("appleNotesFolders"));
        folderList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        folderList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        folderList_->setFrameShape(QFrame::NoFrame);
        // Lets the grid follow the width of the viewport; there is no horizontal bar to reach
        // anything wider.
        folderList_->setWidgetResizable(true);
        // Made without a parent; setWidget below hands it to the scroll area, which then owns it.
        auto* grid = new QWidget;
        auto* rows = new QGridLayout(grid);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setHorizontalSpacing(24);
        rows->setVerticalSpacing(2);
        const QLocale locale;
        // 480 - 40 - 110 = 330 pixels for a path, which leaves 110 for the count, the spacing and
        // the scroll bar.
        const int pathWidth = kSheetWidth - 2 * kInset - 110;
        int row = 0;
        for (const auto& folder : preview.folders) {
          auto* path = new QLabel(grid);
          // Cutting in the middle keeps both the account and the innermost folder readable; the
          // tooltip has the whole path.
          path->setText(
              path->fontMetrics().elidedText(qt(folder.path), Qt::ElideMiddle, pathWidth));
          path->setToolTip(qt(folder.path));
          auto* count = secondaryLabel(locale.toString(static_cast<qlonglong>(folder.count)), grid);
          count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
          rows->addWidget(path, row, 0, Qt::AlignLeft);
          rows->addWidget(count, row, 1, Qt::AlignRight);
          ++row;
        }
        rows->setColumnStretch(0, 1);
        // Set only after the grid has its layout and rows, as the height below is taken from their
        // size hint.
        folderList_->setWidget(grid);
        folderList_->setMaximumHeight(140);
        // Short lists get just their height, long ones scroll: rows needing 60 pixels give 62,
        // rows needing 300 give 140.
        folderList_->setFixedHeight(std::min(140, grid->sizeHint().height() + 2));
        layout->addWidget(folderList_);
      }
      break;
    }
  }
  body()->addWidget(preview_);
}

// ---- Bear

BearImportSheet::BearImportSheet(ImportModel& model, QWidget* parent)
    : ImportSheetView(model, qt(importSheetText::bearTitle), qt(importSheetText::bearExplanation),
                      parent),
      toolPath_(new QLabel(this)),
      grid_(new QGridLayout) {
  setObjectName(QStringLiteral("bearImportSheet"));
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(12);
  grid_->setVerticalSpacing(8);
  grid_->addWidget(secondaryLabel(qt(importSheetText::bearTool), this), 0, 0,
                   Qt::AlignLeft | Qt::AlignTop);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed-width font comes in the system's size, so it is brought to the same reduced size as
  // the other small text.
  mono.setPointSizeF(callout(this).pointSizeF());
  toolPath_->setFont(mono);
  toolPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  toolPath_->setToolTip(qt(importSheetText::bearToolTip));
  toolPath_->setObjectName(QStringLiteral("bearCLIPath"));
  grid_->addWidget(toolPath_, 0, 1, Qt::AlignLeft | Qt::AlignTop);
  grid_->addWidget(secondaryLabel(qt(importSheetText::bearLibrary), this), 1, 0,
                   Qt::AlignLeft | Qt::AlignTop);
  // The second column takes the spare width, so the labels stay narrow.
  grid_->setColumnStretch(1, 1);
  // The grid was made without a parent and gets its owner here. Its cell at row 1, column 1 stays
  // empty until refreshBody fills it.
  body()->addLayout(grid_);
  refresh();
}

bool BearImportSheet::canStart() const {
  const BearPreviewState& state = model().preview();
  // The total includes the trash, so a library with nothing but trashed notes can still be
  // imported.
  return state.kind == BearPreviewState::Kind::loaded && state.preview->total > 0;
}

void BearImportSheet::start() { model().startBearImport(); }

void BearImportSheet::refreshBody() {
  // One line, cut in the middle, the whole path selectable.
  const QString path = qt(model().bearCLIPath());
  // 480 - 40 - 120 = 320 pixels for the path. This part comes before the state comparison, so a
  // new path shows even when the preview state is the same.
  const int width = kSheetWidth - 2 * kInset - 120;
  const QString shown = toolPath_->fontMetrics().elidedText(path, Qt::ElideMiddle, width);
  if (toolPath_->text() != shown) toolPath_->setText(shown);

  const BearPreviewState& state = model().preview();
  // Equal states keep the cell, and with it any text selected in an error message.
  if (shownState_ == state) return;
  shownState_ = state;
  discard(libraryCell_);
  switch (state.kind) {
    case BearPreviewState::Kind::idle:
      libraryCell_ = secondaryLabel(qt(importSheetText::noPreview), this);
      break;
    case BearPreviewState::Kind::loading:
      libraryCell_ = spinnerRow(qt(importSheetText::countingNotes), this);
      break;
    case BearPreviewState::Kind::failed:
      libraryCell_ = failedPreview(
          state.message, importSheetText::bearPathHint, [this] { model().loadBearPreview(); },
          this);
      break;
    case BearPreviewState::Kind::loaded:
      libraryCell_ = new QLabel(qt(state.preview->summary()), this);
      break;
  }
  // Wrapped lines in a grid cell get their height only from a width fixed ahead.
  int labels = 0;
  // Takes the wider of the two labels in the first column, since that sets where the second column
  // begins.
  for (int row = 0; row < 2; ++row)
    if (QLayoutItem* item = grid_->itemAtPosition(row, 0); item && item->widget())
      labels = std::max(labels, item->widget()->sizeHint().width());
  // With labels 90 pixels wide this gives 480 - 40 - 90 - 12 = 338.
  const int cellWidth = kSheetWidth - 2 * kInset - labels - grid_->horizontalSpacing();
  libraryCell_->setFixedWidth(cellWidth);
  // Only a cell with wrapped text inside a layout, such as the failure box, needs this; a plain
  // label has no layout and is skipped.
  if (QLayout* inner = libraryCell_->layout(); inner && inner->hasHeightForWidth())
    libraryCell_->setMinimumHeight(inner->heightForWidth(cellWidth));
  grid_->addWidget(libraryCell_, 1, 1, Qt::AlignLeft | Qt::AlignTop);
}

// ---- files

std::string FileImportSheet::fileList(const std::vector<std::filesystem::path>& urls) {
  return importFileList(urls);
}

// The title is left empty because it depends on the import mode, and refreshBody sets it. Members
// are initialised in the order of their declaration, so options_ must be declared ahead of the two
// boxes that take it as parent.
FileImportSheet::FileImportSheet(ImportModel& model, std::vector<std::filesystem::path> urls,
                                 QWidget* parent)
    : ImportSheetView(model, QString(), QString(), parent),
      urls_(std::move(urls)),
      fileList_(secondaryLabel(QString(), this)),
      hint_(secondaryLabel(qt(importSheetText::appleNotesExportHint), this)),
      options_(new QWidget(this)),
      keepDates_(new QCheckBox(qt(importSheetText::keepDates), options_)),
      titleFromFilename_(new QCheckBox(qt(importSheetText::titleFromFilename), options_)) {
  setObjectName(QStringLiteral("fileImportSheet"));
  fileList_->setObjectName(QStringLiteral("importFileList"));
  fileList_->setWordWrap(true);
  hint_->setFont(callout(hint_));
  hint_->setWordWrap(true);
  auto* options = new QVBoxLayout(options_);
  options->setContentsMargins(0, 0, 0, 0);
  options->setSpacing(6);
  options->addWidget(keepDates_);
  options->addWidget(titleFromFilename_);
  body()->addWidget(fileList_);
  body()->addWidget(hint_);
  body()->addWidget(options_);
  // The toggles write straight into the model, which keeps them for the window's next import.
  QObject::connect(keepDates_, &QCheckBox::toggled, this, [this](bool on) {
    // Starts from the model's current options, so that changing one toggle keeps the value of the
    // other.
    FileImportOptions value = this->model().fileOptions();
    value.keepDates = on;
    this->model().setFileOptions(value);
  });
  QObject::connect(titleFromFilename_, &QCheckBox::toggled, this, [this](bool on) {
    FileImportOptions value = this->model().fileOptions();
    value.titleFromFilename = on;
    this->model().setFileOptions(value);
  });
  refresh();
}

void FileImportSheet::setURLs(std::vector<std::filesystem::path> urls) {
  // The same list again causes no work. A new one goes through refresh(), which also rebuilds the
  // buttons if the list went from empty to filled or back.
  if (urls_ == urls) return;
  urls_ = std::move(urls);
  refresh();
}

bool FileImportSheet::canStart() const { return !urls_.empty(); }

// The list is not passed along: urls_ serves only the text shown here and canStart(), and the
// model starts from its own state.
void FileImportSheet::start() { model().startFileImport(); }

// Sets everything anew on each refresh without comparing first, as no widget is replaced here.
void FileImportSheet::refreshBody() {
  const bool exportMode = model().fileImportMode() == FileImportMode::appleNotesExport;
  titleLabel()->setText(
      qt(exportMode ? importSheetText::appleNotesExportTitle : importSheetText::filesTitle));
  // At most three lines, cut in the middle.
  const QString list = qt(fileList(urls_));
  const int width = kSheetWidth - 2 * kInset;
  // Three lines of 440 pixels less 60 make 1260; the 60 allow for the room that wrapping leaves
  // unused at line ends. The tooltip has the full list.
  fileList_->setText(fileList_->fontMetrics().elidedText(list, Qt::ElideMiddle, width * 3 - 60));
  fileList_->setToolTip(list);
  hint_->setVisible(exportMode);
  // Without the blockers, setChecked would emit toggled and write the value straight back into the
  // model from within a refresh. They last until the end of this method.
  const QSignalBlocker keepBlocker(keepDates_);
  const QSignalBlocker titleBlocker(titleFromFilename_);
  keepDates_->setChecked(model().fileOptions().keepDates);
  titleFromFilename_->setChecked(model().fileOptions().titleFromFilename);
  // The options cannot change during or after a run.
  options_->setEnabled(model().phase().kind == ImportPhase::Kind::idle);
}

}  // namespace kivo
