#include "tags/tag_edit_sheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "common/bundled_symbols.h"
#include "foundation/tag_icons.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

constexpr int symbolRole = Qt::UserRole + 1;
constexpr const char* kDefault = "Default";
constexpr const char* kBadgeSymbol = "wand.and.stars";

QPixmap symbolPixmap(const std::string& symbol, const QColor& color, int side) {
  const QIcon icon = bundledSymbolIcon(symbol, color);
  QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(side, side);
  if (pixmap.isNull()) {
    pixmap = QPixmap(side, side);
    pixmap.fill(Qt::transparent);
  }
  return pixmap;
}

// The automatic icon, marked with a small wand at its bottom-trailing corner.
QIcon defaultCellIcon(const std::string& symbol, const QColor& color) {
  QPixmap pixmap = symbolPixmap(symbol, color, 24);
  QPainter painter(&pixmap);
  const QPixmap badge = symbolPixmap(kBadgeSymbol, color, 10);
  painter.drawPixmap(pixmap.width() - badge.width(), pixmap.height() - badge.height(), badge);
  return QIcon(pixmap);
}

}  // namespace

TagEditSheet::TagEditSheet(TagEditRequest request, SaveHandler onSave, QWidget* parent)
    : QDialog(parent), request_(std::move(request)), onSave_(std::move(onSave)),
      icon_(request_.iconName) {
  setObjectName("TagEditSheet");
  setWindowTitle("Edit Tag");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(400);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* title = new QLabel("Edit Tag");
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  column->addWidget(title);

  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(10);
  preview_ = new QLabel;
  preview_->setObjectName("tagPreview");
  preview_->setFixedSize(32, 32);
  preview_->setAlignment(Qt::AlignCenter);
  name_ = new QLineEdit(QString::fromStdString(request_.path));
  name_->setObjectName("tagName");
  name_->setPlaceholderText("Tag name");
  nameRow->addWidget(preview_, 0, Qt::AlignVCenter);
  nameRow->addWidget(name_, 1, Qt::AlignVCenter);
  column->addLayout(nameRow);

  query_ = new QLineEdit;
  query_->setObjectName("iconSearch");
  query_->setPlaceholderText("Search icons");
  query_->setClearButtonEnabled(true);
  column->addWidget(query_);

  grid_ = new QListWidget;
  grid_->setObjectName("iconGrid");
  grid_->setViewMode(QListView::IconMode);
  grid_->setResizeMode(QListView::Adjust);
  grid_->setMovement(QListView::Static);
  grid_->setIconSize(QSize(24, 24));
  grid_->setGridSize(QSize(40, 40));
  grid_->setSpacing(0);
  grid_->setUniformItemSizes(true);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setFixedHeight(220);
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  grid_->setFrameShape(QFrame::NoFrame);
  grid_->setFocusPolicy(Qt::NoFocus);
  QPalette well = grid_->palette();
  well.setColor(QPalette::Base, palette().color(QPalette::AlternateBase));
  grid_->setPalette(well);
  QColor chosen = palette().color(QPalette::Highlight);
  chosen.setAlphaF(0.3f);
  // The chosen cell stays marked whether or not the grid has the focus.
  grid_->setStyleSheet(QString("QListWidget { border-radius: 6px; padding: 4px; }"
                               "QListWidget::item { border-radius: 6px; }"
                               "QListWidget::item:selected { background: %1; }")
                           .arg(chosen.name(QColor::HexArgb)));
  column->addWidget(grid_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancelButton_ = new QPushButton("Cancel");
  saveButton_ = new QPushButton("Save");
  saveButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(saveButton_);
  column->addLayout(buttons);

  connect(name_, &QLineEdit::textChanged, this, [this] { update(); });
  connect(name_, &QLineEdit::returnPressed, this, [this] { save(); });
  connect(query_, &QLineEdit::textChanged, this, [this] { rebuildGrid(); });
  connect(grid_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const QString symbol = item->data(symbolRole).toString();
    chooseIcon(symbol.isEmpty() ? std::nullopt : std::optional(symbol.toStdString()));
  });
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
  connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
  rebuildGrid();
}

TagEditSheet::~TagEditSheet() = default;

void TagEditSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  name_->setFocus(Qt::OtherFocusReason);
}

std::optional<std::string> TagEditSheet::validatedPath() const {
  try {
    return validatedTag(name_->text().toStdString()).path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TagEditSheet::isSaveable() const {
  const auto path = validatedPath();
  return path && !isTagIntoOwnSubtree(request_.path, *path);
}

std::string TagEditSheet::suggestedSymbol() const {
  const auto path = validatedPath();
  return TagIcons::suggestedSymbol(path ? *path : request_.path);
}

std::string TagEditSheet::previewSymbol() const {
  return icon_ && !icon_->empty() ? *icon_ : suggestedSymbol();
}

std::vector<std::string> TagEditSheet::iconEntries() const {
  std::vector<std::string> entries{""};
  for (std::string& symbol : TagIcons::search(query_->text().toStdString()))
    entries.push_back(std::move(symbol));
  return entries;
}

void TagEditSheet::chooseIcon(const std::optional<std::string>& symbol) {
  icon_ = symbol;
  update();
}

void TagEditSheet::save() {
  if (!isSaveable()) return;
  const std::string path = *validatedPath();
  if (onSave_) onSave_(path, icon_);
  accept();
}

void TagEditSheet::rebuildGrid() {
  rebuilding_ = true;
  grid_->clear();
  const QColor color = palette().color(QPalette::Text);
  for (const std::string& entry : iconEntries()) {
    auto* item = new QListWidgetItem(grid_);
    item->setData(symbolRole, QString::fromStdString(entry));
    item->setToolTip(entry.empty() ? kDefault : QString::fromStdString(entry));
    item->setData(Qt::AccessibleTextRole,
                  entry.empty() ? QString("Default icon") : QString::fromStdString(entry));
    item->setIcon(QIcon(symbolPixmap(entry, color, 24)));
    item->setSizeHint(QSize(34, 34));
  }
  rebuilding_ = false;
  update();
  grid_->scrollToTop();
}

void TagEditSheet::update() {
  const QColor color = palette().color(QPalette::Text);
  preview_->setPixmap(symbolPixmap(previewSymbol(), palette().color(QPalette::Highlight), 28));
  saveButton_->setEnabled(isSaveable());
  for (int row = 0; row < grid_->count(); ++row) {
    QListWidgetItem* item = grid_->item(row);
    const std::string symbol = item->data(symbolRole).toString().toStdString();
    // The "Default" cell shows what the tag would get automatically.
    if (symbol.empty()) item->setIcon(defaultCellIcon(suggestedSymbol(), color));
    const bool selected = symbol.empty() ? !icon_.has_value() : icon_ == symbol;
    item->setSelected(selected);
  }
}

}  // namespace kivo
