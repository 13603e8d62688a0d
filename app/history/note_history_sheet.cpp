/*
 * Builds and drives the dialog that lists a note's stored versions beside the text of the chosen
 * one. Model changes arrive through one observer, which refills the list when the items change,
 * closes the sheet when the application locks, and otherwise ends in update(), where page, texts
 * and buttons are derived from the model. A picked row goes the other way: select() records its id
 * and asks the model for a preview. showNoteHistory() chooses the note, makes the model and hands
 * it to present(), which wires the confirmation and shows the dialog.
 */
#include "history/note_history_sheet.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>

#include "appmodel/app_model.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "mainwindow/main_window_state.h"
#include "notewindow/window_states.h"

namespace kivo {
namespace {

// Made without a parent: the layout it is added to gives it one, and that parent deletes it.
QFrame* divider(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* centredSecondary() {
  auto* label = new QLabel;
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

// Short formats usually leave out the seconds, so two versions can show the same time; rows are
// told apart by snapshot id, not by this text.
QString takenAtText(Timestamp takenAt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      takenAt.time_since_epoch())
                      .count();
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  return QLocale().toString(when, QLocale::ShortFormat);
}

// The values are indices into stack_, so their order must match the addWidget() calls in the
// constructor: locked 0, vault 1, list 2, empty 3.
enum Page { lockedPage, vaultPage, listPage, emptyPage };

}  // namespace

NoteHistorySheet::NoteHistorySheet(std::shared_ptr<NoteHistoryModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
  setWindowTitle(QStringLiteral("Note History"));
  // Qt deletes the sheet once it closes, so it must be created with new, and code that may run
  // later holds it through a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(640, 420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("Note History"));
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  title->setAlignment(Qt::AlignCenter);
  title->setContentsMargins(0, 12, 0, 12);
  column->addWidget(title);
  column->addWidget(divider(Qt::Horizontal));

  stack_ = new QStackedWidget;
  stack_->addWidget(new QWidget);  // locked: nothing
  auto* vault = centredSecondary();
  vault->setText(QStringLiteral("Unlock your protected notes to see the history of this one."));
  stack_->addWidget(vault);
  auto* split = new QWidget;
  auto* row = new QHBoxLayout(split);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  list_ = new QListWidget;
  list_->setFixedWidth(220);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  row->addWidget(list_);
  row->addWidget(divider(Qt::Vertical));
  text_ = new QPlainTextEdit;
  text_->setReadOnly(true);
  text_->setAccessibleName(QStringLiteral("Version text"));
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text_->setFrameShape(QFrame::NoFrame);
  text_->document()->setDocumentMargin(12);
  row->addWidget(text_, 1);
  stack_->addWidget(split);
  message_ = centredSecondary();
  message_->setText(QStringLiteral("No earlier versions yet."));
  stack_->addWidget(message_);
  column->addWidget(stack_, 1);
  column->addWidget(divider(Qt::Horizontal));

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 12, 12, 12);
  notice_ = new QLabel;
  QFont caption = notice_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  notice_->setFont(caption);
  bar->addWidget(notice_);
  bar->addStretch(1);
  close_ = new QPushButton(QStringLiteral("Close"));
  restore_ = new QPushButton(QStringLiteral("Restore as Copy"));
  replace_ = new QPushButton(QStringLiteral("Replace This Note…"));
  for (QPushButton* button : {close_, restore_, replace_}) {
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter would then press one
    // of them.
    button->setAutoDefault(false);
    bar->addWidget(button);
  }
  column->addLayout(bar);

  connect(close_, &QPushButton::clicked, this, &NoteHistorySheet::onClose);
  connect(restore_, &QPushButton::clicked, this, [this] {
    if (const NoteSnapshot* snapshot = selectedSnapshot()) model_->restoreAsCopy(*snapshot);
  });
  connect(replace_, &QPushButton::clicked, this, [this] {
    const NoteSnapshot* snapshot = selectedSnapshot();
    if (!snapshot) return;
    // The answer may come after the sheet is gone; the QPointer is null by then. When nothing was
    // replaced the sheet stays open.
    QPointer<NoteHistorySheet> sheet = this;
    model_->replace(*snapshot, [sheet](bool replaced) {
      if (replaced && sheet) sheet->onClose();
    });
  });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Filling the list and setting its row from code emit this signal too; filling_ keeps those
    // from being taken as a user's choice.
    if (filling_) return;
    const auto& items = model_->items();
    if (row >= 0 && row < int(items.size())) select(items[std::size_t(row)].id);
  });

  observation_ = model_->observe([this](NoteHistoryModel::Property property) {
    using P = NoteHistoryModel::Property;
    if (property == P::items) itemsChanged();
    // After onClose() there is nothing left to refresh, hence the early return.
    if (property == P::isAppLocked && model_->isAppLocked()) {
      onClose();
      return;
    }
    update();
  });
  // Shows what the model already holds, without waiting for a change.
  itemsChanged();
  update();
}

// Also covers a sheet deleted by its parent without passing onClose(). The observation goes first,
// so that nothing close() changes in the model can call into a half-destroyed sheet.
NoteHistorySheet::~NoteHistorySheet() {
  observation_.cancel();
  model_->close();
}

NoteHistorySheet* NoteHistorySheet::present(std::shared_ptr<NoteHistoryModel> model,
                                            QWidget* parent) {
  auto* sheet = new NoteHistorySheet(model, parent);
  QPointer<NoteHistorySheet> weak = sheet;
  // The model keeps this callback and the sheet shares the model, so the sheet is held weakly.
  // exec() runs an event loop of its own until the question is answered.
  model->confirmReplace = [weak] {
    QMessageBox alert(weak ? static_cast<QWidget*>(weak.data()) : nullptr);
    alert.setText(QString::fromUtf8(confirmText));
    QPushButton* replace = alert.addButton(QStringLiteral("Replace"), QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(replace);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.exec();
    // Escape counts as Cancel, the button with the reject role, so only Replace answers true.
    return alert.clickedButton() == replace;
  };
  if (parent) {
    sheet->setWindowModality(Qt::WindowModal);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The size is fixed at 640 by 420, so for an area centred on (960, 540) the top left corner
    // lands on (640, 330).
    sheet->move(area.center() - QPoint(sheet->width() / 2, sheet->height() / 2));
  }
  sheet->show();
  sheet->raise();
  sheet->activateWindow();
  return sheet;
}

// The Close button, Escape, the title bar, a finished replace and the application lock all end
// here, and one closing can pass through more than once. closed_ is set before done() so that the
// dialog part runs a single time.
void NoteHistorySheet::onClose() {
  model_->close();
  if (closed_) return;
  closed_ = true;
  observation_.cancel();
  // done() is called directly because reject() is overridden to lead back here.
  QDialog::done(QDialog::Rejected);
  close();
}

// Looks the id up afresh on each call. The pointer leads into the model's vector and holds only
// until the items change; it is null when the chosen version no longer exists.
const NoteSnapshot* NoteHistorySheet::selectedSnapshot() const {
  if (!selection_) return nullptr;
  for (const NoteSnapshot& item : model_->items())
    if (item.id == *selection_) return &item;
  return nullptr;
}

std::string NoteHistorySheet::content() const {
  switch (stack_->currentIndex()) {
    case lockedPage:
      return "locked";
    case vaultPage:
      return "vault";
    case listPage:
      return "list";
    default:
      return "empty";
  }
}

// Row i of the list stands for items[i]; select() and the row handler rely on that.
void NoteHistorySheet::itemsChanged() {
  const auto& items = model_->items();
  filling_ = true;
  list_->clear();
  for (const NoteSnapshot& item : items) {
    QString text = takenAtText(item.takenAt);
    text += QLatin1Char('\n');
    // Only the first line of the preview is used, so "Title\nBody" shows as "Title" under the
    // time. A missing preview leaves that line empty.
    text += QString::fromStdString(item.preview.value_or("")).section(QLatin1Char('\n'), 0, 0);
    list_->addItem(text);
  }
  filling_ = false;
  // The chosen version stays while it exists; else the newest.
  std::optional<std::string> keep;
  if (selectedSnapshot()) keep = selection_;
  else if (!items.empty()) keep = items.front().id;
  // Forgetting the old id makes select() see a change even when the same version is kept, so its
  // preview is asked for again.
  selection_.reset();
  select(keep);
}

// An id not among the items leaves no row current and selectedSnapshot() null, which disables both
// restoring buttons. Choosing the same id again refreshes the view without a new preview.
void NoteHistorySheet::select(const std::optional<std::string>& snapshotId) {
  const bool changed = selection_ != snapshotId;
  selection_ = snapshotId;
  const auto& items = model_->items();
  int row = -1;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (snapshotId && items[i].id == *snapshotId) row = int(i);
  filling_ = true;
  list_->setCurrentRow(row);
  filling_ = false;
  if (changed) selectionChanged();
  update();
}

void NoteHistorySheet::selectionChanged() {
  if (const NoteSnapshot* snapshot = selectedSnapshot()) {
    // The copy stays valid even if the items are refilled while preview() runs.
    const NoteSnapshot chosen = *snapshot;
    model_->preview(chosen);
  }
}

void NoteHistorySheet::update() {
  if (closed_) return;
  // The order decides: the lock hides everything, a missing vault key comes before the list, and
  // the empty message shows only when neither applies.
  if (model_->isAppLocked())
    stack_->setCurrentIndex(lockedPage);
  else if (model_->needsVault())
    stack_->setCurrentIndex(vaultPage);
  else if (!model_->items().empty())
    stack_->setCurrentIndex(listPage);
  else
    stack_->setCurrentIndex(emptyPage);
  const QString text = QString::fromStdString(model_->previewText().value_or(""));
  // Setting equal text again would throw away the reader's scroll position and text selection.
  if (text_->toPlainText() != text) text_->setPlainText(text);
  notice_->setText(QString::fromStdString(model_->notice().value_or("")));
  notice_->setVisible(model_->notice().has_value());
  // The version that is the note's text now has nothing to give back.
  const bool chosen = selectedSnapshot() != nullptr && !model_->previewIsCurrent();
  restore_->setEnabled(chosen);
  replace_->setEnabled(chosen);
}

NoteHistorySheet* showNoteHistory(AppModel& app, MainWindowState* main, NoteWindowState* note) {
  AppEnvironment& environment = app.environment();
  if (environment.appLock().isLocked()) return nullptr;
  std::optional<std::string> noteId;
  QWidget* parent = nullptr;
  if (main) {
    if (main->editor && main->editor->session()) noteId = main->editor->session()->noteId();
    const LibraryModel& model = main->model();
    const auto& selected = model.selectedNoteIDs();
    // The focused note counts only while it is also selected.
    if (!noteId && model.focusedNoteID() && selected.contains(*model.focusedNoteID()))
      noteId = model.focusedNoteID();
    if (!noteId) {
      // Walks the items to get list order: with A, D, B listed and B and D selected, D is taken.
      for (const auto& item : model.items()) {
        if (selected.contains(item.id)) {
          noteId = item.id;
          break;
        }
      }
    }
    // Reached when none of the selected notes is among the listed items; the set's own first entry
    // is used.
    if (!noteId && !selected.empty()) noteId = *selected.begin();
    parent = main->window();
  } else if (note) {
    noteId = note->noteId();
    parent = note->hostWindow();
  }
  if (!noteId) return nullptr;
  auto model = std::make_shared<NoteHistoryModel>(*noteId, environment);
  // The callback lives in the model, so it must not assume that the AppModel still exists when a
  // copy is opened.
  QPointer<AppModel> weak = &app;
  model->openNote = [weak](const std::string& id) {
    return weak ? weak->openNoteWindow(id) : false;
  };
  return NoteHistorySheet::present(std::move(model), parent);
}

}  // namespace kivo
