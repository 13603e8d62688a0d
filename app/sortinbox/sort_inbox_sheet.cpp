#include "sortinbox/sort_inbox_sheet.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/modal_open.h"
#include "common/window_placement.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/sidebar_view.h"
#include "notelist/symbol_images.h"

namespace kivo {

namespace {

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct ActionButton {
  std::string title;
  std::string label;
  const char* symbol;
  char key;
  SortInboxAction action;
};

std::vector<ActionButton> actionButtons() {
  std::vector<ActionButton> buttons;
  const char* symbols[] = {"lightbulb", "clock", "bookmark"};
  const char keys[] = {'I', 'L', 'R'};
  for (std::size_t i = 0; i < allNoteTypes.size(); ++i) {
    const NoteType type = allNoteTypes[i];
    const std::string name(title(type));
    buttons.push_back({name, name, symbols[i], keys[i], SortInboxAction::type(type)});
  }
  buttons.push_back({"Archive", "Archive", "archivebox", 'A', SortInboxAction::archive()});
  buttons.push_back({"Trash", "Move to Trash", "trash", 'T', SortInboxAction::trash()});
  buttons.push_back({"Skip", "Skip", "forward", 'S', SortInboxAction::skip()});
  return buttons;
}

QIcon iconFor(const char* symbol, const QColor& color) {
  if (isPaintedSymbol(symbol)) return symbolIcon(symbol, color, 20);
  QIcon icon = bundledSymbolIcon(symbol, color);
  return icon.isNull() ? symbolIcon(symbol, color, 20) : icon;
}

QPushButton* plainButton(const QString& text, const QString& accessibleName, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(accessibleName);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

// ---- the action row

SortInboxActions::SortInboxActions(std::function<void(const SortInboxAction&)> apply,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName("SortInboxActions");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const QColor color = palette().color(QPalette::ButtonText);
  QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  caption.setPointSizeF(std::max(6.0, font().pointSizeF() * 0.75));
  for (const ActionButton& entry : actionButtons()) {
    auto* button = new QPushButton(this);
    button->setAutoDefault(false);
    button->setAccessibleName(q(entry.label));
    button->setToolTip(QStringLiteral("%1 (%2)").arg(q(entry.label)).arg(QChar(entry.key)));
    button->setMinimumHeight(68);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* stack = new QVBoxLayout(button);
    stack->setContentsMargins(4, 6, 4, 6);
    stack->setSpacing(3);
    auto* image = new QLabel(button);
    image->setPixmap(iconFor(entry.symbol, color).pixmap(20, 20));
    auto* name = new QLabel(q(entry.title), button);
    auto* key = new QLabel(QString(QChar(entry.key)), button);
    key->setFont(caption);
    key->setForegroundRole(QPalette::PlaceholderText);
    for (QLabel* label : {image, name, key}) {
      label->setAlignment(Qt::AlignCenter);
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      stack->addWidget(label);
    }
    const SortInboxAction action = entry.action;
    connect(button, &QPushButton::clicked, this, [apply, action] { apply(action); });
    // The lower-case letter without modifiers, while the sheet has the keyboard.
    auto* shortcut = new QShortcut(QKeySequence(QChar(entry.key)), parent ? parent : this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    row->addWidget(button);
  }
}

QPushButton* SortInboxActions::button(const QString& accessibleName) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->accessibleName() == accessibleName) return button;
  return nullptr;
}

// ---- the sheet

SortInboxSheet::SortInboxSheet(std::shared_ptr<SortInboxModel> model,
                               std::shared_ptr<UndoManager> undoManager, Actions actions,
                               QWidget* parent)
    : QDialog(parent),
      model_(std::move(model)),
      undoManager_(undoManager),
      actions_handlers_(std::move(actions)) {
  setObjectName("SortInboxSheet");
  setWindowTitle(QStringLiteral("Sort Inbox"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(480);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  pages_ = new QStackedWidget(this);
  outer->addWidget(pages_);

  // Working state.
  auto* working = new QWidget(pages_);
  auto* column = new QVBoxLayout(working);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  auto* headline = new QLabel(QStringLiteral("Sort Inbox"), working);
  QFont headlineFont = headline->font();
  headlineFont.setBold(true);
  headline->setFont(headlineFont);
  position_ = new QLabel(working);
  position_->setObjectName("SortInboxPosition");
  position_->setForegroundRole(QPalette::PlaceholderText);
  header->addWidget(headline);
  header->addStretch();
  header->addWidget(position_);
  column->addLayout(header);

  card_ = new QFrame(working);
  auto* card = card_;
  card->setObjectName("SortInboxCard");
  card->setFrameShape(QFrame::StyledPanel);
  card->setMinimumHeight(110);
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setSpacing(6);
  title_ = new QLabel(card);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setWordWrap(true);
  preview_ = new QLabel(card);
  preview_->setForegroundRole(QPalette::PlaceholderText);
  preview_->setWordWrap(true);
  preview_->setTextFormat(Qt::PlainText);
  title_->setTextFormat(Qt::PlainText);
  // At most two lines of title and eight of preview.
  title_->setMaximumHeight(QFontMetrics(titleFont).lineSpacing() * 2);
  preview_->setMaximumHeight(preview_->fontMetrics().lineSpacing() * 8);
  cardColumn->addWidget(title_);
  cardColumn->addWidget(preview_);
  cardColumn->addStretch();
  column->addWidget(card);

  actions_ = new SortInboxActions([this](const SortInboxAction& action) { apply(action); }, this);
  column->addWidget(actions_);

  auto* footer = new QHBoxLayout;
  open_ = plainButton(QStringLiteral("Open"), QStringLiteral("Open note"), working);
  open_->setToolTip(QStringLiteral("Open the note in the main window"));
  archiveRest_ = plainButton(QStringLiteral("Archive the Rest…"),
                             QStringLiteral("Archive the rest"), working);
  archiveRest_->setToolTip(QStringLiteral("Archive every note not sorted yet"));
  workingDone_ = plainButton(QStringLiteral("Done"), QStringLiteral("Close Sort Inbox"), working);
  footer->addWidget(open_);
  footer->addWidget(archiveRest_);
  footer->addStretch();
  footer->addWidget(workingDone_);
  column->addLayout(footer);
  pages_->addWidget(working);

  // Finished state.
  auto* finished = new QWidget(pages_);
  auto* summary = new QVBoxLayout(finished);
  summary->setContentsMargins(0, 0, 0, 0);
  summary->setSpacing(12);
  heading_ = new QLabel(finished);
  heading_->setObjectName("SortInboxHeading");
  heading_->setFont(headlineFont);
  summary->addWidget(heading_);
  auto* linesBox = new QWidget(finished);
  lines_ = new QVBoxLayout(linesBox);
  lines_->setContentsMargins(0, 0, 0, 0);
  summary->addWidget(linesBox);
  auto* closeRow = new QHBoxLayout;
  closeRow->addStretch();
  finishedDone_ = plainButton(QStringLiteral("Done"), QStringLiteral("Close Sort Inbox"), finished);
  closeRow->addWidget(finishedDone_);
  summary->addLayout(closeRow);
  summary->addStretch();
  pages_->addWidget(finished);

  connect(open_, &QPushButton::clicked, this, [this] {
    if (model_->queue().empty() || closing_) return;
    closing_ = true;
    if (actions_handlers_.open) actions_handlers_.open(model_->queue().front().id);
  });
  connect(archiveRest_, &QPushButton::clicked, this, [this] { confirmArchiveRest(); });
  connect(workingDone_, &QPushButton::clicked, this, [this] { reject(); });
  connect(finishedDone_, &QPushButton::clicked, this, [this] { reject(); });

  // The sheet is modal over the window, whose Edit menu it cuts off: Undo and Redo stay here.
  auto* undo = new QShortcut(QKeySequence::Undo, this);
  undo->setContext(Qt::WidgetWithChildrenShortcut);
  connect(undo, &QShortcut::activated, this, [this] {
    if (auto manager = undoManager_.lock(); manager && manager->canUndo() && !alert_) manager->undo();
  });
  auto* redo = new QShortcut(QKeySequence::Redo, this);
  redo->setContext(Qt::WidgetWithChildrenShortcut);
  connect(redo, &QShortcut::activated, this, [this] {
    if (auto manager = undoManager_.lock(); manager && manager->canRedo() && !alert_) manager->redo();
  });

  observation_ = model_->observe([this](SortInboxModel::Property) { refresh(); });
  refresh();
}

SortInboxSheet::~SortInboxSheet() = default;

bool SortInboxSheet::isShowingSummary() const { return pages_->currentIndex() == 1; }
QString SortInboxSheet::positionText() const { return position_->text(); }
QString SortInboxSheet::noteTitle() const { return title_->text(); }
QString SortInboxSheet::previewText() const {
  return preview_->isHidden() ? QString() : preview_->text();
}
QString SortInboxSheet::summaryHeading() const { return heading_->text(); }

QStringList SortInboxSheet::summaryLines() const {
  QStringList lines;
  for (int i = 0; i < lines_->count(); ++i)
    if (auto* label = qobject_cast<QLabel*>(lines_->itemAt(i)->widget())) lines << label->text();
  return lines;
}

void SortInboxSheet::refresh() {
  const SortInboxSummary& summary = model_->summary();
  const int total = model_->totalCount();
  if (!model_->queue().empty()) {
    const int n = std::min(summary.processed() + 1, total);
    const QString position = QStringLiteral("%1 of %2").arg(n).arg(total);
    position_->setText(position);
    position_->setAccessibleName(QStringLiteral("Note ") + position);
    const NoteListItem& current = model_->queue().front();
    const QString title = current.title.empty() ? QStringLiteral("Untitled") : q(current.title);
    title_->setText(title);
    preview_->setText(q(model_->preview()));
    preview_->setVisible(!model_->preview().empty());
    card_->setAccessibleName(model_->preview().empty() ? title
                                                       : title + QStringLiteral(", ") + preview_->text());
    finishedDone_->setDefault(false);
    showPage(0);
    if (!hasFocus() && !isAncestorOf(focusWidget())) setFocus();
    return;
  }
  if (alert_) alert_->done(QMessageBox::Cancel);
  if (summary.processed() > 0)
    heading_->setText(QStringLiteral("Inbox sorted"));
  else if (model_->readFailed())
    heading_->setText(QStringLiteral("The inbox could not be read."));
  else
    heading_->setText(QStringLiteral("Nothing to sort"));
  while (QLayoutItem* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const std::pair<int, const char*> counts[] = {{summary.typed, "typed"},
                                                {summary.archived, "archived"},
                                                {summary.trashed, "moved to the Trash"},
                                                {summary.skipped, "skipped"}};
  for (const auto& [count, word] : counts) {
    if (count <= 0) continue;
    auto* line = new QLabel(QStringLiteral("%1 %2").arg(count).arg(word));
    lines_->addWidget(line);
    // Shown now, so that the page is measured with it.
    line->show();
  }
  showPage(1);
  finishedDone_->setDefault(true);
}

// The sheet takes the height of the page it shows, its wrapping text measured at the width the
// page has in the sheet; a stack of pages would measure the tallest page instead.
void SortInboxSheet::showPage(int index) {
  pages_->setCurrentIndex(index);
  QWidget* page = pages_->currentWidget();
  forgetMeasurements(*page);
  const QMargins margins = layout()->contentsMargins();
  const int width = this->width() - margins.left() - margins.right();
  page->ensurePolished();
  if (page->layout() != nullptr) page->layout()->activate();
  pages_->setFixedHeight(page->hasHeightForWidth() ? page->heightForWidth(width)
                                                   : page->sizeHint().height());
  fitToContent(*this);
}

void SortInboxSheet::apply(const SortInboxAction& action) {
  if (closing_ || alert_) return;
  model_->apply(action, undoManager_.lock());
}

void SortInboxSheet::confirmArchiveRest() {
  if (model_->queue().empty() || alert_ || closing_) return;
  const std::size_t n = model_->queue().size();
  const QString title = n == 1 ? QStringLiteral("Archive 1 note?")
                               : QStringLiteral("Archive %1 notes?").arg(n);
  auto* alert = new QMessageBox(QMessageBox::Question, title, title, QMessageBox::NoButton, this);
  alert->setObjectName("SortInboxArchiveRestAlert");
  alert->setInformativeText(QStringLiteral("They stay searchable and can be restored."));
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* archive = alert->addButton(QStringLiteral("Archive"), QMessageBox::AcceptRole);
  alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  alert->setDefaultButton(archive);
  connect(alert, &QMessageBox::buttonClicked, this, [this, archive](QAbstractButton* clicked) {
    if (clicked == archive) model_->archiveRest(undoManager_.lock());
  });
  alert_ = alert;
  openModal(*alert);
}

void SortInboxSheet::reject() {
  if (closing_) return;
  closing_ = true;
  if (actions_handlers_.close) actions_handlers_.close();
}

void SortInboxSheet::keyPressEvent(QKeyEvent* event) {
  // Return closes only the finished sheet; in the working state it does nothing.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !isShowingSummary()) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SortInboxSheet::install() {
  MainWindowState::makeSortInbox() = [](MainWindowState& state) -> std::shared_ptr<SortInboxModel> {
    if (state.sortInbox()) return state.sortInbox();
    state.model().refresh();
    if (state.model().counts().inbox <= 0) return nullptr;
    return SortInboxModel::make(state.model());
  };
  MainWindow::sortInboxSheetFactory() = [](MainWindowState& state,
                                           SortInboxModel& model) -> QWidget* {
    QWidget* window = state.window();
    std::shared_ptr<SortInboxModel> shared = state.sortInbox();
    if (!shared || shared.get() != &model) return nullptr;
    // The window drops the pass later in the event loop, never inside the sheet's own handler.
    auto end = [window = QPointer<QWidget>(window)](std::function<void()> step) {
      QMetaObject::invokeMethod(
          window ? static_cast<QObject*>(window.data()) : qApp,
          [window, step = std::move(step)] {
            if (window) step();
          },
          Qt::QueuedConnection);
    };
    MainWindowState* statePointer = &state;
    Actions actions;
    actions.close = [end, statePointer] {
      end([statePointer] { statePointer->setSortInbox(nullptr); });
    };
    actions.open = [end, statePointer](const std::string& noteId) {
      end([statePointer, noteId] {
        statePointer->setSortInbox(nullptr);
        statePointer->model().revealNote(noteId);
      });
    };
    auto* sheet = new SortInboxSheet(shared, state.undoManager(), std::move(actions), window);
    sheet->show();
    sheet->setFocus();
    return sheet;
  };
}

}  // namespace kivo
