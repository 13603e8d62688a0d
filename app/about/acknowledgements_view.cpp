#include "about/acknowledgements_view.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kivo {

namespace {

constexpr int idRole = Qt::UserRole;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* selectableLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

QFont scaled(QFont font, double factor, bool bold = false) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  return font;
}

// A title, a description and nothing else, centred: an empty or failed state.
QWidget* unavailableView(const QString& title, const QString& description, const char* name,
                         QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName(name);
  auto* layout = new QVBoxLayout(view);
  layout->addStretch();
  auto* heading = new QLabel(title, view);
  heading->setObjectName(QString(name) + ".title");
  heading->setFont(scaled(heading->font(), 1.4, true));
  heading->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(description, view);
  text->setObjectName(QString(name) + ".description");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(heading);
  layout->addWidget(text);
  layout->addStretch();
  return view;
}

// A titled block of monospaced text on a rounded, faint background.
QWidget* textBlock(const QString& title, const std::string& body, const char* name,
                   QWidget* parent) {
  auto* block = new QWidget(parent);
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* heading = new QLabel(title, block);
  heading->setFont(scaled(heading->font(), 1.0, true));
  layout->addWidget(heading);
  QLabel* text = selectableLabel(qs(body), block);
  text->setObjectName(name);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(text->font().pointSizeF() * 0.85);
  text->setFont(mono);
  text->setMargin(10);
  text->setStyleSheet("QLabel { background: rgba(128, 128, 128, 0.12); border-radius: 6px; }");
  layout->addWidget(text);
  return block;
}

}  // namespace

AcknowledgementsView::AcknowledgementsView(std::unique_ptr<AcknowledgementsModel> model,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setMinimumSize(minimumWidth, minimumHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (model_->loadError()) {
    layout->addWidget(unavailableView("No licences to show", qs(*model_->loadError()),
                                      "acknowledgements.unavailable", this));
    return;
  }

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setChildrenCollapsible(false);
  layout->addWidget(splitter);

  auto* sidebar = new QWidget(splitter);
  sidebar->setMinimumWidth(240);
  sidebar->setMaximumWidth(380);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(8, 8, 8, 0);
  search_ = new QLineEdit(sidebar);
  search_->setObjectName("acknowledgements.search");
  search_->setPlaceholderText("Search");
  search_->setClearButtonEnabled(true);
  side->addWidget(search_);
  auto* lists = new QStackedWidget(sidebar);
  list_ = new QListWidget(lists);
  list_->setObjectName("acknowledgements.list");
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  emptyList_ = new QLabel(lists);
  emptyList_->setObjectName("acknowledgements.noResults");
  emptyList_->setAlignment(Qt::AlignCenter);
  emptyList_->setWordWrap(true);
  emptyList_->setForegroundRole(QPalette::PlaceholderText);
  lists->addWidget(list_);
  lists->addWidget(emptyList_);
  side->addWidget(lists, 1);
  count_ = new QLabel(sidebar);
  count_->setObjectName("acknowledgements.count");
  count_->setAlignment(Qt::AlignCenter);
  count_->setFont(scaled(count_->font(), 0.85));
  count_->setForegroundRole(QPalette::PlaceholderText);
  count_->setContentsMargins(0, 6, 0, 6);
  side->addWidget(count_);

  detail_ = new QStackedWidget(splitter);
  detail_->addWidget(unavailableView("Select a component", "Its licence text appears here.",
                                     "acknowledgements.noSelection", detail_));
  scroll_ = new QScrollArea(detail_);
  scroll_->setObjectName("acknowledgements.detail");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detail_->addWidget(scroll_);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({280, 540});

  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->setQuery(text.toStdString()); });
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    if (refreshing_) return;
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    model_->setSelectionID(
        selected.isEmpty()
            ? std::nullopt
            : std::optional(selected.front()->data(idRole).toString().toStdString()));
  });
  model_->onChange = [this] { refresh(); };
  refresh();
}

AcknowledgementsView::~AcknowledgementsView() { model_->onChange = nullptr; }

void AcknowledgementsView::refresh() {
  refreshing_ = true;
  const std::vector<AcknowledgementsModel::Entry> entries = model_->filteredEntries();
  list_->clear();
  for (const AcknowledgementsModel::Entry& entry : entries) {
    auto* item = new QListWidgetItem(list_);
    item->setData(idRole, qs(entry.id()));
    // One accessible element with both lines; the widget only draws them.
    item->setData(Qt::AccessibleTextRole, qs(entry.title() + ", " + entry.licence));
    auto* row = new QWidget(list_);
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(6, 4, 6, 4);
    lines->setSpacing(2);
    auto* title = new QLabel(qs(entry.title()), row);
    title->setTextFormat(Qt::PlainText);
    auto* licence = new QLabel(qs(entry.licence), row);
    licence->setTextFormat(Qt::PlainText);
    licence->setFont(scaled(licence->font(), 0.85));
    licence->setForegroundRole(QPalette::PlaceholderText);
    lines->addWidget(title);
    lines->addWidget(licence);
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
    if (model_->selectionID() == entry.id()) item->setSelected(true);
  }
  if (QListWidgetItem* current = list_->selectedItems().value(0)) list_->scrollToItem(current);
  auto* lists = static_cast<QStackedWidget*>(list_->parentWidget());
  emptyList_->setText("No Results for \u201C" + qs(model_->query()) + "\u201D");
  lists->setCurrentWidget(entries.empty() ? static_cast<QWidget*>(emptyList_) : list_);
  count_->setText(qs(model_->countLabel()));
  if (search_->text().toStdString() != model_->query()) search_->setText(qs(model_->query()));
  showDetail();
  refreshing_ = false;
}

void AcknowledgementsView::showDetail() {
  const std::optional<AcknowledgementsModel::Entry> entry = model_->selectedEntry();
  if (!entry) {
    detail_->setCurrentIndex(0);
    return;
  }
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(14);

  auto* header = new QWidget(content);
  auto* rows = new QGridLayout(header);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setVerticalSpacing(6);
  rows->setHorizontalSpacing(12);
  QLabel* title = selectableLabel(qs(entry->title()), header);
  title->setObjectName("acknowledgements.title");
  title->setFont(scaled(title->font(), 1.5, true));
  rows->addWidget(title, 0, 0, 1, 2);
  int row = 1;
  auto addRow = [&](const char* label, QLabel* value) {
    auto* name = new QLabel(label, header);
    name->setForegroundRole(QPalette::PlaceholderText);
    name->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setObjectName(QString("acknowledgements.row.") + label);
    rows->addWidget(name, row, 0);
    rows->addWidget(value, row, 1);
    ++row;
  };
  auto link = [&](const std::string& shown, const std::string& target) {
    auto* value = new QLabel(header);
    value->setTextFormat(Qt::RichText);
    value->setText("<a href=\"" + qs(target).toHtmlEscaped() + "\">" + qs(shown).toHtmlEscaped() +
                   "</a>");
    value->setOpenExternalLinks(true);
    value->setTextInteractionFlags(Qt::TextBrowserInteraction);
    value->setWordWrap(true);
    return value;
  };
  addRow("Licence", selectableLabel(qs(AcknowledgementsModel::licenceLabel(*entry)), header));
  addRow("Copyright", selectableLabel(qs(entry->copyright), header));
  if (!entry->usedIn.empty()) addRow("Used for", selectableLabel(qs(entry->usedIn), header));
  if (const auto url = AcknowledgementsModel::projectURL(*entry))
    addRow("Project", link(entry->source, *url));
  if (const auto url = AcknowledgementsModel::sourceCodeURL(*entry))
    addRow("Source code", link(*entry->sourceCode, *url));
  rows->setColumnStretch(1, 1);
  stack->addWidget(header);

  if (entry->note) {
    QLabel* note = selectableLabel(qs(*entry->note), content);
    note->setObjectName("acknowledgements.note");
    stack->addWidget(note);
  }
  if (const auto notice = model_->noticeText(*entry))
    stack->addWidget(
        textBlock("Notice from the project", *notice, "acknowledgements.noticeText", content));
  stack->addWidget(textBlock("Licence text", model_->licenceText(*entry),
                             "acknowledgements.licenceText", content));
  stack->addStretch();
  delete scroll_->takeWidget();
  scroll_->setWidget(content);
  detail_->setCurrentWidget(scroll_);
}

}  // namespace kivo
