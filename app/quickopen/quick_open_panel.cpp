#include "quickopen/quick_open_panel.h"


#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "common/bundled_symbols.h"
#include "foundation/tag_icons.h"
#include "library/scope_title.h"
#include "notelist/symbol_images.h"
#include "quickopen/quick_open_texts.h"

namespace kivo {

namespace {

// The three symbols of quick open that neither the bundled set nor the note list draws.
bool paintOwnSymbol(QPainter& painter, const QRectF& box, const std::string& name,
                    const QColor& color) {
  if (name != "doc.text" && name != "doc.badge.plus" && name != "magnifyingglass") return false;
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, box.width() / 12.0);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const double w = box.width();
  const double h = box.height();
  if (name == "magnifyingglass") {
    const QRectF lens(box.left() + w * 0.14, box.top() + h * 0.14, w * 0.5, h * 0.5);
    painter.drawEllipse(lens);
    painter.drawLine(QPointF(lens.right() - w * 0.06, lens.bottom() - h * 0.06),
                     QPointF(box.left() + w * 0.86, box.top() + h * 0.86));
    return true;
  }
  const QRectF page(box.left() + w * 0.2, box.top() + h * 0.1, w * 0.56, h * 0.8);
  painter.drawRoundedRect(page, w * 0.08, w * 0.08);
  const int lines = name == "doc.text" ? 3 : 2;
  for (int i = 0; i < lines; ++i) {
    const double y = page.top() + page.height() * (0.3 + 0.2 * i);
    painter.drawLine(QPointF(page.left() + w * 0.12, y), QPointF(page.right() - w * 0.12, y));
  }
  if (name == "doc.badge.plus") {
    const QPointF centre(box.left() + w * 0.76, box.top() + h * 0.76);
    const double r = w * 0.2;
    painter.setBrush(color);
    painter.drawEllipse(centre, r, r);
    painter.setPen(QPen(Qt::white, w / 14.0, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre - QPointF(r * 0.5, 0), centre + QPointF(r * 0.5, 0));
    painter.drawLine(centre - QPointF(0, r * 0.5), centre + QPointF(0, r * 0.5));
  }
  return true;
}

QIcon iconFor(const std::string& symbol, const QColor& color) {
  QPixmap own(36, 36);
  own.fill(Qt::transparent);
  QPainter painter(&own);
  if (paintOwnSymbol(painter, QRectF(0, 0, 36, 36), symbol, color)) {
    painter.end();
    return QIcon(own);
  }
  painter.end();
  QIcon icon = bundledSymbolIcon(symbol, color);
  return icon.isNull() ? symbolIcon(symbol, color, 18) : icon;
}

QColor accentColor(const QPalette& palette) { return palette.color(QPalette::Highlight); }
QColor onAccentColor(const QPalette& palette) { return palette.color(QPalette::HighlightedText); }

// One row: symbol, title, detail on the right; the selected row on the accent colour.
class RowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), option.fontMetrics.height() + 14};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const QPalette& palette = option.palette;
    const QColor primary = selected ? onAccentColor(palette) : palette.color(QPalette::Text);
    const QColor secondary =
        selected ? onAccentColor(palette) : palette.color(QPalette::PlaceholderText);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect box = option.rect.adjusted(0, 1, 0, -1);
    if (selected) {
      QPainterPath path;
      path.addRoundedRect(QRectF(box), 6, 6);
      painter->fillPath(path, accentColor(palette));
    }
    const QRect content = box.adjusted(10, 0, -10, 0);
    const std::string symbol = index.data(QuickOpenResultList::symbolRole).toString().toStdString();
    const QRect symbolBox(content.left(), content.center().y() - 8, 18, 16);
    iconFor(symbol, secondary).paint(painter, symbolBox);

    const QString detail = index.data(QuickOpenResultList::detailRole).toString();
    QFont detailFont = option.font;
    detailFont.setPointSizeF(option.font.pointSizeF() * 0.9);
    const int detailWidth =
        detail.isEmpty()
            ? 0
            : std::min(QFontMetrics(detailFont).horizontalAdvance(detail), content.width() / 2);
    const QRect titleBox(
        symbolBox.right() + 10, content.top(),
        content.right() - symbolBox.right() - 10 - detailWidth - (detailWidth > 0 ? 8 : 0),
        content.height());
    const bool untitled = index.data(QuickOpenResultList::isUntitledRole).toBool();
    painter->setPen(untitled ? secondary : primary);
    painter->setFont(option.font);
    painter->drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft,
                      option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                    Qt::ElideRight, titleBox.width()));
    if (detailWidth > 0) {
      painter->setPen(secondary);
      painter->setFont(detailFont);
      const QRect detailBox(content.right() - detailWidth, content.top(), detailWidth,
                            content.height());
      painter->drawText(detailBox, Qt::AlignVCenter | Qt::AlignRight,
                        QFontMetrics(detailFont).elidedText(detail, Qt::ElideRight, detailWidth));
    }
    painter->restore();
  }
};

// A tag shows its own icon where the bundled set has it; every other scope its sidebar symbol.
std::string scopeSymbol(const SidebarScope& scope, const std::optional<std::string>& iconName) {
  if (scope.kind != SidebarScope::Kind::tag) return scopeSystemImage(scope);
  if (iconName && !bundledSymbolIcon(*iconName, Qt::black).isNull()) return *iconName;
  return TagIcons::suggestedSymbol(scope.tagPath);
}

}  // namespace

std::string quickOpenSymbolName(const QuickOpenResult& result) {
  switch (result.target.kind) {
    case QuickOpenTarget::Kind::note:
      return "doc.text";
    case QuickOpenTarget::Kind::search:
      return "magnifyingglass";
    case QuickOpenTarget::Kind::template_:
      return "doc.badge.plus";
    case QuickOpenTarget::Kind::scope:
      return scopeSymbol(result.target.scope, result.iconName);
  }
  return "doc.text";
}

void QuickOpenResultList::setResults(std::vector<QuickOpenResult> results) {
  beginResetModel();
  results_ = std::move(results);
  endResetModel();
}

int QuickOpenResultList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(results_.size());
}

QVariant QuickOpenResultList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const QuickOpenResult& result = results_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(QuickOpenModel::displayTitle(result));
    case Qt::AccessibleTextRole:
      return QString::fromStdString(QuickOpenModel::accessibilityDescription(result));
    case symbolRole:
      return QString::fromStdString(quickOpenSymbolName(result));
    case detailRole:
      return result.detail ? QString::fromStdString(*result.detail) : QString();
    case isUntitledRole:
      return result.kind == QuickOpenResult::Kind::note && result.title.empty();
    default:
      return {};
  }
}

QuickOpenPanel::QuickOpenPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedSize(panelWidth, panelHeight);
  setWindowTitle(QuickOpenTexts::quickOpenTitle);
  setAccessibleName(QuickOpenTexts::quickOpenTitle);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* searchRow = new QWidget(this);
  auto* rowLayout = new QHBoxLayout(searchRow);
  rowLayout->setContentsMargins(14, 12, 14, 12);
  rowLayout->setSpacing(8);
  searchSymbol_ = new QLabel(searchRow);
  searchSymbol_->setPixmap(
      iconFor("magnifyingglass", palette().color(QPalette::PlaceholderText)).pixmap(18, 18));
  searchSymbol_->setAccessibleName(QString());
  searchSymbol_->setFocusPolicy(Qt::NoFocus);
  rowLayout->addWidget(searchSymbol_);
  field_ = new QLineEdit(searchRow);
  field_->setFrame(false);
  // A plain field on the panel's own background.
  QPalette fieldPalette = field_->palette();
  fieldPalette.setColor(QPalette::Base, Qt::transparent);
  field_->setPalette(fieldPalette);
  QFont fieldFont = field_->font();
  fieldFont.setPointSizeF(fieldFont.pointSizeF() * 1.35);
  field_->setFont(fieldFont);
  field_->installEventFilter(this);
  rowLayout->addWidget(field_, 1);
  layout->addWidget(searchRow);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  layout->addWidget(divider);

  stack_ = new QStackedWidget(this);
  list_ = new QListView(stack_);
  list_->setModel(&rows_);
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setUniformItemSizes(true);
  list_->setSpacing(1);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setAccessibleName(QuickOpenTexts::resultsLabel);
  list_->viewport()->setAutoFillBackground(false);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (!model_ || !index.isValid() || index.row() >= static_cast<int>(rows_.results().size()))
      return;
    const bool newWindow = (QGuiApplication::keyboardModifiers() & Qt::ControlModifier) != 0;
    // The row clicked is the choice, whatever the model has selected.
    const std::shared_ptr<QuickOpenModel> keep = model_;
    keep->onChoose(rows_.results()[static_cast<std::size_t>(index.row())], newWindow);
  });
  empty_ = new QLabel(stack_);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setTextFormat(Qt::PlainText);
  empty_->setWordWrap(true);
  empty_->setForegroundRole(QPalette::PlaceholderText);
  // The rows stand 6 points in from every side of the results area.
  auto* listArea = new QWidget(stack_);
  auto* listLayout = new QVBoxLayout(listArea);
  listLayout->setContentsMargins(6, 6, 6, 6);
  listLayout->addWidget(list_);
  stack_->addWidget(listArea);
  stack_->addWidget(empty_);
  layout->addWidget(stack_, 1);

  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setQuery(text.toStdString());
  });
}

QuickOpenPanel::~QuickOpenPanel() { field_->removeEventFilter(this); }

void QuickOpenPanel::setModel(std::shared_ptr<QuickOpenModel> model) {
  observation_ = ObservationToken();
  model_ = std::move(model);
  composing_ = false;
  if (!model_) {
    field_->clear();
    rows_.setResults({});
    updateEmptyState();
    return;
  }
  const bool picker = model_->isTemplatePicker();
  setAccessibleName(picker ? QuickOpenTexts::templatePickerTitle : QuickOpenTexts::quickOpenTitle);
  setWindowTitle(accessibleName());
  field_->setPlaceholderText(picker ? QuickOpenTexts::templatePickerPlaceholder
                                    : QuickOpenTexts::quickOpenPlaceholder);
  field_->setAccessibleName(picker ? QuickOpenTexts::templatePickerTitle
                                   : QuickOpenTexts::quickOpenTitle);
  field_->setAccessibleDescription(picker ? QuickOpenTexts::templatePickerHint
                                          : QuickOpenTexts::quickOpenHint);
  field_->setText(QString::fromStdString(model_->query()));
  rows_.setResults(model_->results());
  showSelection();
  updateEmptyState();
  observation_ =
      model_->observe([this](QuickOpenModel::Property property) { modelChanged(property); });
}

void QuickOpenPanel::modelChanged(QuickOpenModel::Property property) {
  switch (property) {
    case QuickOpenModel::Property::query: {
      const QString text = QString::fromStdString(model_->query());
      if (field_->text() != text) field_->setText(text);
      break;
    }
    case QuickOpenModel::Property::results:
      rows_.setResults(model_->results());
      showSelection();
      break;
    case QuickOpenModel::Property::selectedIndex:
      showSelection();
      break;
    case QuickOpenModel::Property::isLoading:
      break;
  }
  updateEmptyState();
}

void QuickOpenPanel::showSelection() {
  if (!model_) return;
  const QModelIndex index = rows_.index(model_->selectedIndex(), 0);
  if (!index.isValid()) {
    list_->clearSelection();
    return;
  }
  list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  list_->scrollTo(index, QAbstractItemView::EnsureVisible);
}

void QuickOpenPanel::updateEmptyState() {
  const bool hasRows = rows_.rowCount() > 0;
  if (!hasRows && model_) empty_->setText(QString::fromStdString(model_->emptyText()));
  stack_->setCurrentIndex(hasRows ? 0 : 1);
}

bool QuickOpenPanel::isComposing() const { return composing_; }

bool QuickOpenPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::InputMethod) {
    // An input method composing owns Return, Escape and the arrows until it commits.
    composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
    return false;
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  if (isComposing()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  const std::optional<QuickOpenModel::Key> mapped =
      QuickOpenModel::keyFor(key->key(), key->modifiers(), key->isAutoRepeat());
  if (event->type() == QEvent::ShortcutOverride) {
    // Keys the panel acts on are not taken by window or application shortcuts first.
    if (mapped || (isReturn && key->isAutoRepeat())) event->accept();
    return false;
  }
  if (isReturn && key->isAutoRepeat()) return true;  // a held Return reaches nobody
  if (!mapped || !onKey) return false;
  // The callback may close the panel and drop the model: keep what it needs alive.
  const auto handler = onKey;
  return handler(*mapped);
}

void QuickOpenPanel::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Without a window frame, a hairline keeps the panel apart from the window behind it.
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

bool QuickOpenPanel::event(QEvent* event) {
  if (event->type() == QEvent::WindowDeactivate && isVisible() && onResignKey) {
    const auto handler = onResignKey;
    handler();
  }
  return QWidget::event(event);
}

}  // namespace kivo
