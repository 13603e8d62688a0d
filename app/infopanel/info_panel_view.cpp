#include "infopanel/info_panel_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "common/accessible_popup.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "infopanel/info_commands.h"

namespace kivo {
namespace {

using Tab = InfoPanelModel::Tab;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text) {
  auto* label = new QLabel(text);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  label->setWordWrap(true);
  return label;
}

QString lastEditText(Timestamp when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(),
                            QLocale::ShortFormat);
}

}  // namespace

InfoPanelView::InfoPanelView(InfoPanelModel& info, bool isDetached, QWidget* parent)
    : QWidget(parent), info_(info), isDetached_(isDetached) {
  if (isDetached_) {
    setMinimumSize(260, 260);
  } else {
    setFixedSize(320, 400);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(10, 10, 10, 10);
  header->setSpacing(8);
  auto* picker = new QWidget;
  picker->setAccessibleName(QStringLiteral("Info"));
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  tabs_ = new QButtonGroup(this);
  tabs_->setExclusive(true);
  const std::pair<Tab, const char*> titles[] = {
      {Tab::statistics, "Statistics"}, {Tab::contents, "Contents"}, {Tab::backlinks, "Backlinks"}};
  for (const auto& [tab, title] : titles) {
    auto* button = new QToolButton;
    button->setText(QString::fromUtf8(title));
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    tabs_->addButton(button, int(tab));
    segments->addWidget(button);
  }
  header->addWidget(picker, 1);
  if (!isDetached_) {
    detach_ = new QToolButton;
    detach_->setAutoRaise(true);
    detach_->setIcon(style()->standardIcon(QStyle::SP_TitleBarNormalButton));
    detach_->setAccessibleName(QStringLiteral("Detach"));
    detach_->setToolTip(QStringLiteral("Open the Info panel in its own window"));
    connect(detach_, &QToolButton::clicked, this, [this] { info_.detach(); });
    header->addWidget(detach_);
  }
  column->addLayout(header);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  body_ = new QVBoxLayout;
  body_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(body_, 1);

  // The tab turned on, however it was (an assistive technology toggles without a click);
  // rebuild() sets it with the group's signals blocked.
  connect(tabs_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on) info_.setTab(static_cast<Tab>(id));
  });
  modelObservation_ = info_.observe([this](InfoPanelModel::Property) { rebuild(); });
  if (QtEditorBridgeController* editor = info_.editor()) {
    lastSelection_ = editor->status().selection();
    selectionObservation_ = editor->status().observe([this] {
      QtEditorBridgeController* host = info_.editor();
      if (!host) return;
      const auto selection = host->status().selection();
      if (selection == lastSelection_) return;
      lastSelection_ = selection;
      if (onScreen_ && info_.tab() == Tab::statistics) info_.refresh();
    });
  }
  lastShownNote_ = info_.shownNoteId();
  shownNoteObservation_ = info_.observeShownNote([this] { watchShownNote(); });
  info_.registerView(this);
  rebuild();
}

InfoPanelView::~InfoPanelView() {
  modelObservation_.cancel();
  selectionObservation_.cancel();
  shownNoteObservation_.cancel();
  if (onScreen_) info_.viewDisappeared();
}

QAbstractButton* InfoPanelView::tabButton(Tab tab) const { return tabs_->button(int(tab)); }

QWidget* InfoPanelView::content() const { return content_; }

void InfoPanelView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (onScreen_) return;
  onScreen_ = true;
  info_.viewAppeared();
}

void InfoPanelView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!onScreen_) return;
  onScreen_ = false;
  info_.viewDisappeared();
}

void InfoPanelView::watchShownNote() {
  const auto shown = info_.shownNoteId();
  if (shown == lastShownNote_) return;
  lastShownNote_ = shown;
  if (onScreen_) info_.refresh();
}

void InfoPanelView::rebuild() {
  if (QAbstractButton* button = tabButton(info_.tab()); button && !button->isChecked()) {
    const QSignalBlocker quiet(tabs_);
    button->setChecked(true);
  }
  QWidget* next = nullptr;
  if (!info_.noteId()) {
    next = buildEmpty(QStringLiteral("No Note Selected"));
  } else {
    switch (info_.tab()) {
      case Tab::statistics:
        next = buildStatistics();
        break;
      case Tab::contents:
        next = buildContents();
        break;
      case Tab::backlinks:
        next = buildBacklinks();
        break;
    }
  }
  if (content_) {
    // Off screen at once: the deferred delete may come after the next paint.
    body_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = next;
  body_->addWidget(content_, 1);
}

QWidget* InfoPanelView::buildEmpty(const QString& title) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("empty"));
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  auto* icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(32, 32));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* label = new QLabel(title);
  label->setObjectName(QStringLiteral("emptyTitle"));
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  column->addWidget(label);
  column->addStretch(1);
  return box;
}

QWidget* InfoPanelView::buildStatistics() {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("statistics"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(14, 10, 14, 10);
  auto* heading = new QLabel(info_.isSelection() ? QStringLiteral("Selection")
                                                 : QStringLiteral("Note"));
  heading->setObjectName(QStringLiteral("sectionHeader"));
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  column->addWidget(heading);
  auto* group = new QFrame;
  group->setFrameShape(QFrame::StyledPanel);
  auto* form = new QFormLayout(group);
  form->setLabelAlignment(Qt::AlignLeft);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  QFont digits = font();
  auto addRow = [&](QFormLayout* layout, const QString& name, const QString& value) {
    auto* valueLabel = new QLabel(value);
    valueLabel->setObjectName(name);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueLabel->setFont(digits);
    layout->addRow(name, valueLabel);
  };
  const NoteStatistics& stats = info_.statistics();
  addRow(form, QStringLiteral("Words"), qs(InfoPanelModel::formatInteger(stats.words)));
  addRow(form, QStringLiteral("Characters"), qs(InfoPanelModel::formatInteger(stats.characters)));
  addRow(form, QStringLiteral("Paragraphs"), qs(InfoPanelModel::formatInteger(stats.paragraphs)));
  addRow(form, QStringLiteral("Read Time"),
         qs(InfoPanelModel::readTimeText(stats.readingSeconds())));
  column->addWidget(group);
  if (const auto& edited = info_.lastEdit()) {
    auto* second = new QFrame;
    second->setObjectName(QStringLiteral("lastEditSection"));
    second->setFrameShape(QFrame::StyledPanel);
    auto* secondForm = new QFormLayout(second);
    secondForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    addRow(secondForm, QStringLiteral("Last Edit"), lastEditText(*edited));
    column->addWidget(second);
  }
  column->addStretch(1);
  return box;
}

QWidget* InfoPanelView::buildContents() {
  const auto& headings = info_.headings();
  if (headings.empty()) {
    QWidget* empty = buildEmpty(QStringLiteral("No Headings"));
    return empty;
  }
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("contents"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(8, 6, 8, 6);
  column->setSpacing(2);
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const HeadingRef& heading = headings[i];
    auto* row = new QPushButton(qs(heading.text));
    row->setObjectName(QStringLiteral("heading%1").arg(i));
    row->setFlat(true);
    row->setProperty("level", heading.level);
    QFont font = row->font();
    font.setWeight(heading.level <= 2 ? QFont::DemiBold : QFont::Normal);
    row->setFont(font);
    row->setStyleSheet(QStringLiteral("text-align: left; padding-left: %1px;")
                           .arg((heading.level - 1) * 12 + 4));
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const auto index = std::int64_t(i);
    connect(row, &QPushButton::clicked, this, [this, index] { info_.scrollToHeading(index); });
    column->addWidget(row);
  }
  column->addStretch(1);
  scroll->setWidget(list);
  return scroll;
}

QWidget* InfoPanelView::buildBacklinks() {
  const Backlinks& links = info_.backlinks();
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("backlinks"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(10, 6, 10, 6);
  auto section = [&](const QString& title, const std::vector<MentioningNote>& notes,
                     const QString& none, bool linkable, const std::optional<std::string>& caption) {
    auto* header = new QLabel(QStringLiteral("%1 (%2)").arg(title).arg(notes.size()));
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    column->addWidget(header);
    if (notes.empty()) column->addWidget(secondaryLabel(none));
    for (const MentioningNote& note : notes) {
      const bool canLink = linkable && links.canLink && note.isEditable();
      QString title;
      QIcon icon;
      if (note.isLocked) {
        title = QStringLiteral("Locked Note");
        icon = style()->standardIcon(QStyle::SP_MessageBoxWarning);
      } else {
        title = note.title.empty() ? QStringLiteral("Untitled") : qs(note.title);
        icon = style()->standardIcon(QStyle::SP_FileIcon);
      }
      auto* open = new QPushButton(icon, title);
      open->setFlat(true);
      open->setStyleSheet(QStringLiteral("text-align: left;"));
      const std::string id = note.noteId;
      connect(open, &QPushButton::clicked, this, [this, id] { info_.openNote(id); });
      column->addWidget(open);
      for (const Mention& mention : note.mentions) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(20, 0, 0, 0);
        auto* snippet = secondaryLabel(qs(mention.snippet));
        snippet->setMaximumHeight(snippet->fontMetrics().lineSpacing() * 2 + 2);
        line->addWidget(snippet, 1);
        if (canLink) {
          auto* link = new QPushButton(QStringLiteral("Link"));
          link->setToolTip(QStringLiteral("Make this mention a wiki link to the note"));
          QFont small = link->font();
          small.setPointSizeF(small.pointSizeF() * 0.85);
          link->setFont(small);
          connect(link, &QPushButton::clicked, this,
                  [this, mention] { info_.linkUnlinkedMention(mention); });
          line->addWidget(link, 0, Qt::AlignTop);
        }
        column->addLayout(line);
      }
    }
    if (caption) {
      auto* label = secondaryLabel(qs(*caption));
      QFont small = label->font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      label->setFont(small);
      column->addWidget(label);
    }
  };
  section(QStringLiteral("Linked Mentions"), links.linked, QStringLiteral("No linked mentions"),
          false, InfoPanelModel::linkedCaption(links.linked, links.linkedTruncated));
  section(QStringLiteral("Unlinked Mentions"), links.unlinked,
          QStringLiteral("No unlinked mentions"), true,
          InfoPanelModel::unlinkedCaption(links.unlinked, links.unlinkedTruncated));
  column->addStretch(1);
  scroll->setWidget(list);
  return scroll;
}

// ---- popover

InfoPopover::InfoPopover(InfoPanelModel& info, QWidget* parent)
    : QWidget(parent, Qt::Popup), info_(info) {
  markAsAccessibleDialog(*this, QStringLiteral("Info"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new InfoPanelView(info, false, this);
  layout->addWidget(view_);
  setFixedSize(320, 400);
  // The popover has the keyboard while it shows: the View menu's tab shortcuts act here too.
  for (const InfoPanelModel::Tab tab :
       {InfoPanelModel::Tab::statistics, InfoPanelModel::Tab::contents,
        InfoPanelModel::Tab::backlinks}) {
    connect(new QShortcut(InfoCommands::shortcut(tab), this), &QShortcut::activated, this,
            [this, tab] { info_.show(tab); });
  }
}

void InfoPopover::popUp(const QRect& anchor) {
  QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 1);
  // Centred under its button, but never past the edges of the button's screen.
  if (const QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
    const QRect area = screen->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
  }
  move(at);
  show();
  // The keyboard starts on the shown tab, which is what a screen reader announces first.
  if (QAbstractButton* tab = view_->tabButton(info_.tab())) tab->setFocus(Qt::PopupFocusReason);
}

void InfoPopover::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A click outside dismisses the popover.
  info_.setPresented(false);
}

// ---- detached

DetachedInfoPanel::DetachedInfoPanel(InfoPanelModel& info)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint), info_(info) {
  setWindowTitle(QStringLiteral("Info"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new InfoPanelView(info, true, this);
  layout->addWidget(view_);
  setMinimumSize(260, 260);
  resize(320, 420);
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
              if (hiddenForInactive_) show();
              hiddenForInactive_ = false;
            } else if (isVisible()) {
              hiddenForInactive_ = true;
              hide();
            }
          });
}

void DetachedInfoPanel::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  info_.panelDidClose();
}

// ---- toolbar button

InfoToolbarButton::InfoToolbarButton(InfoPanelModel& info, QAbstractButton* button)
    : QObject(button), info_(info), button_(button) {
  button_->setText(QStringLiteral("Info"));
  button_->setToolTip(QString::fromUtf8(helpText));
  connect(button_, &QAbstractButton::clicked, this, [this] { info_.toggle(); });
  observation_ = info_.observe([this](InfoPanelModel::Property property) {
    if (property == InfoPanelModel::Property::isPresented) sync();
  });
}

QWidget* InfoToolbarButton::make(InfoPanelModel& info, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName("InfoButton");
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setIcon(
      QIcon::fromTheme(QStringLiteral("help-about"),
                       button->style()->standardIcon(QStyle::SP_MessageBoxInformation)));
  button->setAccessibleName(QStringLiteral("Info"));
  new InfoToolbarButton(info, button);
  return button;
}

void InfoToolbarButton::sync() {
  if (info_.isPresented()) {
    if (!popover_) popover_ = new InfoPopover(info_, button_->window());
    const QRect anchor(button_->mapToGlobal(QPoint(0, 0)), button_->size());
    if (!popover_->isVisible()) popover_->popUp(anchor);
  } else if (popover_ && popover_->isVisible()) {
    popover_->hide();
  }
}

}  // namespace kivo
