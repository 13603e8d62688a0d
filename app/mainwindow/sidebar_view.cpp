/*
 * Fills, paints and drives the sidebar: the fixed scopes, then the tag tree, with badge counts and
 * a workspace switcher. SidebarItemModel copies counts, tags and workspace from the library model
 * into its own nodes and is rebuilt whole when they change, while SidebarDelegate paints rows from
 * the model's roles. SidebarView ties them to the library model in both directions: a row the user
 * picks opens its scope, and the observer brings changes back as a rebuild or a new selection. The
 * syncing_ flag marks the view's own changes, so that they are not taken for the user's.
 */
#include "mainwindow/sidebar_view.h"

#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/bundled_symbols.h"
#include "common/keyboard_focus.h"
#include "common/modal_open.h"
#include "common/row_pictures.h"
#include "foundation/app_identity.h"
#include "foundation/log.h"
#include "foundation/tag_icons.h"
#include "library/library_model.h"
#include "library/scope_title.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/main_window_texts.h"
#include "mainwindow/sidebar_accessible.h"
#include "notelist/symbol_images.h"
#include "parser/note_type.h"
#include "store/workspace.h"
#include "tags/tag_edit_sheet.h"

namespace kivo {

namespace texts = mainwindow_texts;

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

constexpr std::string_view kSwitcherSymbol = "chevron.up.chevron.down";

bool hasSymbol(const std::string& symbol) { return hasBundledSymbol(symbol); }

// A tag's icon: its chosen icon when the set has it, else the catalogue's suggestion for its
// path, else the default symbol.
std::string tagSymbol(const std::optional<std::string>& iconName, const std::string& path) {
  if (iconName && !iconName->empty() && hasSymbol(*iconName)) return *iconName;
  std::string suggested = TagIcons::suggestedSymbol(path);
  if (hasSymbol(suggested)) return suggested;
  return std::string(TagIcons::defaultSymbol());
}

// Compares node ids with a workspace's key, where findByPath compares the path as spelled. The
// result points into the given tree and is good only while that tree stays unchanged.
const TagNode* findByKey(const std::vector<TagNode>& nodes, const std::string& key) {
  for (const TagNode& node : nodes) {
    if (node.id == key) return &node;
    if (const TagNode* found = findByKey(node.children, key)) return found;
  }
  return nullptr;
}

// Depth first, with the first match returned. The pointer leads into the given tree, so tagAt
// copies the node before handing it out.
const TagNode* findByPath(const std::vector<TagNode>& nodes, const std::string& path) {
  for (const TagNode& node : nodes) {
    if (node.path == path) return &node;
    if (const TagNode* found = findByPath(node.children, path)) return found;
  }
  return nullptr;
}

QString tagMimeType() {
  return QString::fromLatin1(TagDragItem::contentType.data(),
                             qsizetype(TagDragItem::contentType.size()));
}

// Draws the badge count at the right of a row and the workspace switcher's chevrons.
class SidebarDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Adds air to the style's own height: a hint of 18 becomes 26 for an ordinary row and 32 for the
  // header.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const auto kind = SidebarItemModel::RowKind(index.data(SidebarItemModel::kindRole).toInt());
    // The section header stands apart from the rows above it.
    size.setHeight(size.height() + (kind == SidebarItemModel::RowKind::header ? 14 : 8));
    return size;
  }

  // A square at the right end of the row. A row at 0,0 that is 200 wide and 26 high has its right
  // edge at 199, so the side is 20, the left 175 and the top 3. Painting and mousePressEvent both
  // use it, which keeps the drawn chevrons and the clickable spot the same.
  static QRect switcherRect(const QRect& row) {
    const int side = row.height() - 6;
    return {row.right() - side - 4, row.top() + 3, side, side};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // Under a drag the target's outline moves from row to row: drawn as it is.
    const auto* view = qobject_cast<const SidebarView*>(option.widget);
    if (!keepsRowPictures || (view && view->dropTargetTag()))
      return drawRow(painter, option, index);
    const Look look = lookOf(option, index);
    // Tags of the same name in the same state share this key. What else may differ between them,
    // such as count, icon and colours, is in the look that is passed with it.
    const QString key = look.title + QLatin1Char('/') + QString::number(look.kind) +
                        QLatin1Char('/') + QString::number(look.option.state);
    pictures_.paint(*painter, option, key, look,
                    [&](QPainter* offscreen) { drawRow(offscreen, option, index); });
  }

  // Off: every row is drawn at every paint (what a kept picture must match).
  bool keepsRowPictures = true;
  // Goes up with each call of drawRow, so it shows how often rows were really drawn rather than
  // taken from a kept picture.
  std::uint64_t rowDrawings() const noexcept { return rowDrawings_; }

 private:
  // Everything a row's pixels follow besides its size.
  struct Look {
    QString title;
    int kind = 0;
    qint64 count = 0;
    // The icon's cache key stands in for its pixels; another icon brings another key.
    qint64 icon = 0;
    QSize decorationSize;
    OptionLook option;
    bool operator==(const Look&) const = default;
  };
  // Has to cover everything drawRow reads. A role or palette colour newly used there must be added
  // here as well, or a kept picture could be shown although the row has changed. The drag outline
  // is left out because paint bypasses the pictures during a drag.
  static Look lookOf(const QStyleOptionViewItem& option, const QModelIndex& index) {
    Look look;
    look.title = index.data(Qt::DisplayRole).toString();
    look.kind = index.data(SidebarItemModel::kindRole).toInt();
    look.count = index.data(SidebarItemModel::countRole).toLongLong();
    look.icon = index.data(Qt::DecorationRole).value<QIcon>().cacheKey();
    look.decorationSize = option.decorationSize;
    look.option = optionLook(option, {QPalette::Window, QPalette::Base, QPalette::Text,
                                      QPalette::PlaceholderText, QPalette::Highlight,
                                      QPalette::HighlightedText});
    return look;
  }

  // Paints from back to front: drop outline, selection panel over the full width, icon and title
  // in a narrowed rect, then the badge and the chevrons.
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const {
    ++rowDrawings_;
    const auto kind = SidebarItemModel::RowKind(index.data(SidebarItemModel::kindRole).toInt());
    QStyleOptionViewItem opt(option);
    if (kind == SidebarItemModel::RowKind::header) {
      opt.font.setBold(true);
      // The header goes through the ordinary text painting below, so its paler colour is set by
      // replacing the Text colour in this copy of the palette.
      opt.palette.setColor(QPalette::Text, opt.palette.color(QPalette::PlaceholderText));
      opt.displayAlignment = Qt::AlignLeft | Qt::AlignBottom;
    }
    const qint64 count = index.data(SidebarItemModel::countRole).toLongLong();
    QRect reserved;
    // Sets space aside for the badge. In a row whose right edge is 199, a number 14 wide gives a
    // width of 24 and a left edge of 171. A count of 0 reserves nothing and draws nothing.
    if (count > 0) {
      const QString text = QString::number(count);
      const int width = opt.fontMetrics.horizontalAdvance(text) + 10;
      reserved = QRect(opt.rect.right() - width - 4, opt.rect.top(), width, opt.rect.height());
    }
    if (kind == SidebarItemModel::RowKind::workspace) {
      const QRect chevron = switcherRect(opt.rect);
      // In the workspace row the badge moves to the left of the chevrons: with those at 175 and a
      // badge 24 wide it starts at 147. Without a badge only the chevrons are kept clear.
      reserved = reserved.isNull() ? chevron
                                   : QRect(chevron.left() - reserved.width() - 4, reserved.top(),
                                           reserved.width(), reserved.height());
    }
    // The tag row under a drag is outlined as the drop's target.
    if (const auto* view = qobject_cast<const SidebarView*>(option.widget);
        view != nullptr && view->dropTargetTag() && kind == SidebarItemModel::RowKind::tag) {
      // tagAt searches the whole tag tree, which is why this is asked only while a drag has a
      // target.
      const auto node = view->itemModel()->tagAt(index);
      if (node && node->path == *view->dropTargetTag()) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QColor fill = opt.palette.color(QPalette::Highlight);
        fill.setAlphaF(0.3f);
        painter->setPen(QPen(opt.palette.color(QPalette::Highlight), 1.5));
        painter->setBrush(fill);
        painter->drawRoundedRect(QRectF(opt.rect).adjusted(2, 1, -2, -1), 5, 5);
        painter->restore();
      }
    }
    // The selection spans the whole row, badge included.
    if (opt.state & QStyle::State_Selected) {
      QStyleOptionViewItem panel(opt);
      initStyleOption(&panel, index);
      const QWidget* widget = option.widget;
      QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
      style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);
    }
    QStyleOptionViewItem textOption(opt);
    // The narrower rect makes a long title end in an ellipsis before the badge instead of running
    // under it.
    if (!reserved.isNull()) textOption.rect.setRight(reserved.left() - 2);
    if (textOption.state & QStyle::State_Selected) {
      // The panel is drawn already: only the selected text colour remains.
      textOption.state &= ~QStyle::State_Selected;
      textOption.palette.setColor(QPalette::Text, opt.palette.color(QPalette::HighlightedText));
    }
    QStyledItemDelegate::paint(painter, textOption, index);
    painter->save();
    painter->setPen(opt.palette.color(QPalette::PlaceholderText));
    if (count > 0) {
      painter->drawText(kind == SidebarItemModel::RowKind::workspace ? reserved : reserved,
                        Qt::AlignCenter, QString::number(count));
    }
    if (kind == SidebarItemModel::RowKind::workspace) {
      const QIcon icon =
          bundledSymbolIcon(std::string(kSwitcherSymbol), opt.palette.color(QPalette::Text));
      const QRect chevron = switcherRect(opt.rect);
      if (!icon.isNull()) {
        icon.paint(painter, chevron);
      } else {
        // The set has no chevrons: two small arrowheads drawn by hand.
        const QPointF c = QRectF(chevron).center();
        // For a square 20 wide, w is 4: the upper arrowhead starts 2.5 above the centre and peaks
        // at 6.5, and the lower one mirrors it.
        const qreal w = chevron.width() / 5.0;
        const qreal gap = 2.5;
        painter->setRenderHint(QPainter::Antialiasing);
        painter->drawPolyline(QPolygonF{
            {c.x() - w, c.y() - gap}, {c.x(), c.y() - gap - w}, {c.x() + w, c.y() - gap}});
        painter->drawPolyline(QPolygonF{
            {c.x() - w, c.y() + gap}, {c.x(), c.y() + gap + w}, {c.x() + w, c.y() + gap}});
      }
    }
    painter->restore();
  }

  // The rows painted lately, by title, kind and state: some 60 rows.
  mutable RowPictures<Look> pictures_{1024};
  // Mutable, like the pictures, because painting is const in Qt's delegate interface.
  mutable std::uint64_t rowDrawings_ = 0;
};

}  // namespace

// ---- the item model

struct SidebarItemModel::Node {
  RowKind kind = RowKind::fixed;
  // Empty for the header and for the invisible root, set for the other rows. The workspace row
  // carries the notes scope.
  std::optional<SidebarScope> scope;
  QString title;
  std::string symbol;
  std::int64_t count = 0;
  // Filled for tag rows only; tagAt and mimeData check the kind before they read it.
  std::string tagPath;
  // A plain back pointer. Ownership runs downwards through children, and only the root has no
  // parent.
  Node* parent = nullptr;
  // The position among the siblings, set once by add. It stays right because nodes are only
  // appended and a change builds a new tree.
  int row = 0;
  std::vector<std::unique_ptr<Node>> children;

  // The row is the size before the push, so the third child gets 2. The returned reference stays
  // good while the vector grows, since each node has its own allocation; addTag relies on that for
  // its recursion.
  Node& add(std::unique_ptr<Node> child) {
    child->parent = this;
    child->row = int(children.size());
    children.push_back(std::move(child));
    return *children.back();
  }
};

SidebarItemModel::SidebarItemModel(LibraryModel& model, QObject* parent)
    : QAbstractItemModel(parent), model_(model), root_(std::make_unique<Node>()) {
  rebuild();
}

// Defined here, where Node is a complete type, as the unique_ptr to it requires.
SidebarItemModel::~SidebarItemModel() = default;

const std::vector<SidebarScope>& SidebarItemModel::fixedScopes() { return fixedSidebarScopes(); }

std::int64_t SidebarItemModel::badgeCount(const SidebarScope& scope, const SidebarCounts& counts) {
  using Kind = SidebarScope::Kind;
  switch (scope.kind) {
    case Kind::notes:
      return counts.notes;
    case Kind::inbox:
      return counts.inbox;
    case Kind::pinned:
      return counts.pinned;
    case Kind::untagged:
      return counts.untagged;
    case Kind::todo:
      return counts.todo;
    case Kind::today:
      return counts.today;
    case Kind::locked:
      return counts.locked;
    case Kind::archive:
      return counts.archive;
    case Kind::trash:
      return counts.trash;
    case Kind::type:
      switch (scope.noteType) {
        case NoteType::idea:
          return counts.ideas;
        case NoteType::log:
          return counts.logs;
        case NoteType::reference:
          return counts.references;
      }
      return 0;
    // A tag's count comes from its TagNode in addTag, not from the sidebar counts.
    case Kind::tag:
      return 0;
  }
  return 0;
}

bool SidebarItemModel::rowExists(const SidebarScope& scope, const SidebarCounts& counts) {
  using Kind = SidebarScope::Kind;
  // These three rows vanish when they are empty. The test uses the real counts, so turning the
  // badges off with setShowNoteCounts does not hide the rows.
  if (scope.kind == Kind::pinned || scope.kind == Kind::locked || scope.kind == Kind::archive) {
    return badgeCount(scope, counts) > 0;
  }
  return true;
}

// Two passes keep the given order within each group: a, b, c, d with b and d pinned becomes b, d,
// a, c. Only the list passed in is sorted; children keep their order.
std::vector<TagNode> SidebarItemModel::orderedTags(const std::vector<TagNode>& tree) {
  std::vector<TagNode> ordered;
  for (const TagNode& node : tree)
    if (node.isPinned) ordered.push_back(node);
  for (const TagNode& node : tree)
    if (!node.isPinned) ordered.push_back(node);
  return ordered;
}

// Looks at every depth, since the path may belong to a nested tag. keyPressEvent uses it to decide
// what the right arrow does.
bool SidebarItemModel::tagHasChildren(const std::vector<TagNode>& tree, const std::string& path) {
  for (const TagNode& node : tree) {
    if (node.path == path && !node.children.empty()) return true;
    if (tagHasChildren(node.children, path)) return true;
  }
  return false;
}

void SidebarItemModel::setShowNoteCounts(bool show) {
  // An equal value causes no model reset.
  if (show == showNoteCounts_) return;
  showNoteCounts_ = show;
  rebuild();
}

// Adds the tag and then its whole subtree, in the order of the tag tree. A count of 0 is how a
// hidden badge is expressed, as the delegate draws only counts above 0.
void SidebarItemModel::addTag(Node& parent, const TagNode& tag) {
  auto node = std::make_unique<Node>();
  node->kind = RowKind::tag;
  node->scope = SidebarScope::tag(tag.path);
  node->title = QString::fromStdString(tag.name);
  node->symbol = tagSymbol(tag.iconName, tag.path);
  node->count = showNoteCounts_ ? tag.noteCount : 0;
  node->tagPath = tag.path;
  Node& added = parent.add(std::move(node));
  for (const TagNode& child : tag.children) addTag(added, child);
}

// Throws away all nodes and builds them anew. Indexes carry raw node pointers, so each one taken
// earlier is dead afterwards, and the replacement has to happen between the begin and end of the
// reset for the views to drop theirs.
void SidebarItemModel::rebuild() {
  beginResetModel();
  root_ = std::make_unique<Node>();
  const SidebarCounts& counts = model_.counts();
  for (const SidebarScope& scope : fixedScopes()) {
    if (!rowExists(scope, counts)) continue;
    auto node = std::make_unique<Node>();
    node->scope = scope;
    node->count = showNoteCounts_ ? badgeCount(scope, counts) : 0;
    if (scope.kind == SidebarScope::Kind::notes && model_.workspace()) {
      // Inside a workspace the first row names it, spelled as the tag tree spells it.
      const Workspace& workspace = *model_.workspace();
      const TagNode* tag = findByKey(model_.tagTree(), workspace.key());
      // Only kind, title and symbol differ from the plain notes row; scope and badge stay, so
      // selecting it opens the same scope.
      node->kind = RowKind::workspace;
      // When the tag tree has no tag with this key, the workspace's own path and the symbol
      // suggested for it serve instead.
      node->title = QString::fromStdString(tag != nullptr ? tag->path : workspace.path());
      node->symbol = tag != nullptr ? tagSymbol(tag->iconName, tag->path)
                                    : tagSymbol(std::nullopt, workspace.path());
    } else {
      node->title = QString::fromStdString(scopeTitle(scope));
      node->symbol = scopeSystemImage(scope);
    }
    root_->add(std::move(node));
  }
  // Without tags there is no header either.
  if (!model_.tagTree().empty()) {
    auto header = std::make_unique<Node>();
    header->kind = RowKind::header;
    header->title = q(texts::tagsHeader);
    root_->add(std::move(header));
    // Tags are added to the root as siblings of the header, not under it, so the header has no
    // children and cannot close the tags away.
    for (const TagNode& tag : orderedTags(model_.tagTree())) addTag(*root_, tag);
  }
  endResetModel();
}

// An invalid index stands for the root, as is usual in Qt models. This lets index and rowCount
// treat the top level like any other.
SidebarItemModel::Node* SidebarItemModel::nodeAt(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : root_.get();
}

QModelIndex SidebarItemModel::indexOfNode(const Node* node) const {
  // The root has no index of its own, so top-level rows get an invalid parent. A failed search may
  // pass null and ends the same way.
  if (node == nullptr || node == root_.get()) return {};
  return createIndex(node->row, 0, const_cast<Node*>(node));
}

QModelIndex SidebarItemModel::index(int row, int column, const QModelIndex& parent) const {
  const Node* node = nodeAt(parent);
  if (column != 0 || row < 0 || row >= int(node->children.size())) return {};
  // The node pointer goes into the index; nodeAt reads it back.
  return createIndex(row, 0, node->children[std::size_t(row)].get());
}

QModelIndex SidebarItemModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  return indexOfNode(nodeAt(child)->parent);
}

int SidebarItemModel::rowCount(const QModelIndex& parent) const {
  // Children hang from the first column only, as Qt expects of tree models.
  if (parent.column() > 0) return 0;
  return int(nodeAt(parent)->children.size());
}

int SidebarItemModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SidebarItemModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Node* node = nodeAt(index);
  switch (role) {
    case Qt::DisplayRole:
      return node->title;
    case Qt::AccessibleTextRole:
      return node->count > 0 ? QString("%1, %2").arg(node->title).arg(node->count) : node->title;
    case Qt::ToolTipRole:
      return node->kind == RowKind::workspace ? q(texts::switchWorkspace) : QVariant();
    case Qt::DecorationRole: {
      if (node->kind == RowKind::header) return {};
      // Read at each request, so the icons follow a change of the application palette.
      const QColor color = QApplication::palette().color(QPalette::Text);
      const QIcon icon = bundledSymbolIcon(node->symbol, color);
      if (!icon.isNull()) return icon;
      // Tried in order: the bundled set, then the symbols painted in code, then a transparent
      // square.
      if (isPaintedSymbol(node->symbol)) return symbolIcon(node->symbol, color);
      // A symbol the set lacks keeps its place, so that the titles line up.
      static const QIcon blank = [] {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        return QIcon(pixmap);
      }();
      return blank;
    }
    case scopeRole:
      // This string identifies a row across rebuilds: the accessibility keys and the announcements
      // compare it, and selectionChanged decodes it back to a scope.
      return node->scope ? QString::fromStdString(MainWindowState::encodeScope(*node->scope))
                         : QVariant();
    case countRole:
      return qlonglong(node->count);
    case symbolRole:
      return QString::fromStdString(node->symbol);
    case kindRole:
      return int(node->kind);
    default:
      return {};
  }
}

Qt::ItemFlags SidebarItemModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Enabled but not selectable, so a click or a key cannot make the header the selected row.
  if (nodeAt(index)->kind == RowKind::header) return Qt::ItemIsEnabled;
  // Only tag rows are dragged and dropped on.
  if (nodeAt(index)->kind == RowKind::tag)
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled |
           Qt::ItemIsDropEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QStringList SidebarItemModel::mimeTypes() const { return {tagMimeType()}; }

QMimeData* SidebarItemModel::mimeData(const QModelIndexList& indexes) const {
  // Only the first index is dragged, which is enough because the view allows a single selection.
  // With null returned, no drag starts.
  if (indexes.isEmpty() || nodeAt(indexes.first())->kind != RowKind::tag) return nullptr;
  auto* mime = new QMimeData;
  mime->setData(tagMimeType(), TagDragItem{nodeAt(indexes.first())->tagPath}.encoded());
  return mime;
}

// Looks the path up in the library's current tag tree and returns a copy, which outlives the next
// rebuild. It is empty for other rows and for a tag that has left the tree.
std::optional<TagNode> SidebarItemModel::tagAt(const QModelIndex& index) const {
  if (!index.isValid() || nodeAt(index)->kind != RowKind::tag) return std::nullopt;
  if (const TagNode* node = findByPath(model_.tagTree(), nodeAt(index)->tagPath)) return *node;
  return std::nullopt;
}

std::optional<SidebarScope> SidebarItemModel::scopeAt(const QModelIndex& index) const {
  if (!index.isValid()) return std::nullopt;
  return nodeAt(index)->scope;
}

// An invalid index reads the root, whose kind is the default, fixed. The view's callers check
// validity first.
SidebarItemModel::RowKind SidebarItemModel::kindAt(const QModelIndex& index) const {
  return nodeAt(index)->kind;
}

// Searches all depths, closed rows included, and gives an invalid index when the scope has no row.
QModelIndex SidebarItemModel::indexOf(const SidebarScope& scope) const {
  std::function<const Node*(const Node&)> find = [&](const Node& node) -> const Node* {
    for (const auto& child : node.children) {
      if (child->scope && *child->scope == scope) return child.get();
      if (const Node* found = find(*child)) return found;
    }
    return nullptr;
  };
  return indexOfNode(find(*root_));
}

// ---- the view

SidebarView::SidebarView(LibraryModel& model, QWidget* parent)
    : QTreeView(parent), model_(model), items_(new SidebarItemModel(model, this)) {
  installSidebarAccessibility();
  setObjectName("Sidebar");
  // Has to come before the selection model is used below, since setModel gives the view a new one
  // and connections to the earlier one would be lost.
  setModel(items_);
  setItemDelegate(new SidebarDelegate(this));
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShape(QFrame::NoFrame);
  setIconSize(QSize(16, 16));
  setAutoFillBackground(true);
  // The list sits on the theme's background, opaque (reduced transparency or not).
  setBackgroundRole(QPalette::Window);
  viewport()->setBackgroundRole(QPalette::Window);
  setAccessibleName("Sidebar");
  setDragEnabled(true);
  setAcceptDrops(true);
  // Qt's drop line is off because the delegate outlines the target row itself.
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DragDrop);

  // The signal comes for the view's own moves as well as the user's; userSelected tells them apart
  // by syncing_.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { userSelected(current); });
  connect(this, &QTreeView::expanded, this, [this] { rememberExpansion(); });
  connect(this, &QTreeView::collapsed, this, [this] { rememberExpansion(); });

  // The first four properties can change which rows exist or what they show and need a rebuild. A
  // new scope only moves the selection.
  observation_ = model_.observe([this](LibraryModel::Property property) {
    using P = LibraryModel::Property;
    switch (property) {
      case P::counts:
      case P::tagTree:
      case P::workspace:
      case P::workspaceChoices:
        modelChanged();
        break;
      case P::scope:
        selectModelScope();
        break;
      default:
        break;
    }
  });
  // The item model filled itself in its constructor, so only the selection still has to follow the
  // library model.
  selectModelScope();
}

SidebarView::~SidebarView() {
  // Cancelled first, so that no change in the library model calls into a view that is being taken
  // apart.
  observation_.cancel();
  // Neither may call back into a sidebar that is gone.
  delete sheet_.data();
  delete alert_.data();
}

// Rebuilds the set from scratch by walking all rows. The walk goes into closed rows too, because a
// tag left open inside a closed parent counts as open.
void SidebarView::rememberExpansion() {
  if (syncing_) return;
  expandedTags_.clear();
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int row = 0; row < items_->rowCount(parent); ++row) {
      const QModelIndex index = items_->index(row, 0, parent);
      if (isExpanded(index)) {
        if (auto scope = items_->scopeAt(index)) expandedTags_.insert(scope->tagPath);
      }
      walk(index);
    }
  };
  walk({});
}

void SidebarView::modelChanged() {
  // Needed around the whole restore: expand emits expanded, and without the flag rememberExpansion
  // would clear expandedTags_ while the loop is walking it.
  syncing_ = true;
  items_->rebuild();
  // The outline keeps what the user opened across the rebuild.
  for (const std::string& path : expandedTags_) {
    const QModelIndex index = items_->indexOf(SidebarScope::tag(path));
    // A path without a row is skipped but stays in the set, so a tag that comes back before the
    // user next opens or closes one is open again.
    if (index.isValid()) expand(index);
  }
  syncing_ = false;
  // The reset dropped the selection along with the old nodes. This call sets and clears syncing_
  // for itself.
  selectModelScope();
}

void SidebarView::selectModelScope() {
  const QModelIndex index = items_->indexOf(model_.scope());
  // Without the flag, setCurrentIndex would lead to userSelected and open again the scope that the
  // model already has.
  syncing_ = true;
  if (index.isValid()) {
    // A closed ancestor would hide the selected row, so each one up to the top level is opened.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
      expand(parent);
    }
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  } else {
    // The scope may have no row, as with an archive that has become empty. Only the selection is
    // cleared; the current index stays where it is.
    selectionModel()->clearSelection();
  }
  syncing_ = false;
}

void SidebarView::userSelected(const QModelIndex& index) {
  if (syncing_) return;
  const auto scope = items_->scopeAt(index);
  // A deselection, or the header: the model's scope stays selected.
  if (!scope) {
    selectModelScope();
    return;
  }
  // If the model reports a changed scope, the observer runs selectModelScope, which finds this row
  // current already.
  model_.openScope(*scope);
}

// Acts like a click: syncing_ is not set, so the change reaches userSelected and opens the scope.
// If the row was current already no signal comes, and the result is still true. False means that
// the scope has no row.
bool SidebarView::chooseScope(const SidebarScope& scope) {
  const QModelIndex index = items_->indexOf(scope);
  if (!index.isValid()) return false;
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  return true;
}

// Lists closed rows as well, indented by two spaces a level: a child tag "plans" of "work" appears
// as "  plans".
QStringList SidebarView::rowTitles() const {
  QStringList titles;
  std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
    for (int row = 0; row < items_->rowCount(parent); ++row) {
      const QModelIndex index = items_->index(row, 0, parent);
      titles << QString(depth * 2, ' ') + index.data().toString();
      walk(index, depth + 1);
    }
  };
  walk({}, 0);
  return titles;
}

std::unique_ptr<QMenu> SidebarView::makeWorkspaceMenu() {
  auto menu = std::make_unique<QMenu>();
  menu->addAction(q(texts::workspaceMenuNotes), this, [this] { model_.dismissWorkspace(); });
  const auto addSection = [&](std::string_view title, const std::vector<Workspace>& workspaces) {
    // An empty list adds no section title.
    if (workspaces.empty()) return;
    menu->addSection(q(title));
    for (const Workspace& workspace : workspaces) {
      QAction* action = menu->addAction(QString::fromStdString(workspace.path()));
      action->setCheckable(true);
      action->setChecked(model_.workspace() && model_.workspace()->key() == workspace.key());
      // Connected after setChecked, so that marking the current workspace does not itself call
      // setWorkspace. The lambda holds its own copy of the workspace, as the list may change while
      // the menu is open.
      connect(action, &QAction::toggled, this, [this, workspace](bool on) {
        // Switching a workspace off does nothing: "Notes" or another workspace leaves it.
        if (on) model_.setWorkspace(workspace);
      });
    }
  };
  addSection(texts::workspaceMenuPinned, model_.workspaceChoices().pinned);
  addSection(texts::workspaceMenuRecent, model_.workspaceChoices().recent);
  return menu;
}

std::uint64_t SidebarView::rowDrawings() const {
  // The cast holds because the constructor installs a SidebarDelegate. Setting another delegate
  // type would break this method and setKeepsRowPictures.
  return static_cast<const SidebarDelegate*>(itemDelegate())->rowDrawings();
}

void SidebarView::setKeepsRowPictures(bool keeps) {
  static_cast<SidebarDelegate*>(itemDelegate())->keepsRowPictures = keeps;
}

// A press on the chevrons opens the menu and goes no further, so the selection does not move.
// Elsewhere in the same row it selects as usual.
void SidebarView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (index.isValid() && items_->kindAt(index) == SidebarItemModel::RowKind::workspace &&
      SidebarDelegate::switcherRect(visualRect(index)).contains(event->pos())) {
    std::unique_ptr<QMenu> menu = makeWorkspaceMenu();
    menu->exec(viewport()->mapToGlobal(event->pos()));
    return;
  }
  QTreeView::mousePressEvent(event);
}

void SidebarView::updateGeometries() {
  QTreeView::updateGeometries();
  // The tree sets its margins for its (hidden) header: the rows start level with the list's
  // search field instead.
  setViewportMargins(0, 8, 0, 0);
}

// The "Tags" header is no stop: the arrows step over it to the next row that is a scope.
QModelIndex SidebarView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  QModelIndex next = QTreeView::moveCursor(action, modifiers);
  if (!next.isValid() || items_->kindAt(next) != SidebarItemModel::RowKind::header) return next;
  // The step goes on in the direction of travel: moving down from the last fixed row lands on the
  // header and continues to the first tag. If nothing lies beyond, the cursor stays put.
  const bool upwards = action == MoveUp || action == MovePageUp || action == MoveHome;
  const QModelIndex beyond = upwards ? indexAbove(next) : indexBelow(next);
  return beyond.isValid() ? beyond : currentIndex();
}

// The tree's own announcements count its rows as one flat table and come again with every
// rebuild; these name the row, and only when it is another one.
void SidebarView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // Goes past QTreeView to its base class, since QTreeView's override is what sends the
  // announcements described above.
  QAbstractItemView::currentChanged(current, previous);
  const QString key = current.data(SidebarItemModel::scopeRole).toString();
  // A rebuild gives the same scope a new index, so the comparison is by key. Reselecting after a
  // rebuild therefore stays silent.
  if (!current.isValid() || key == toldCurrent_) return;
  toldCurrent_ = key;
  if (hasFocus()) announceSidebarRow(*this, current, QAccessible::Focus);
}

void SidebarView::selectionChanged(const QItemSelection& selected,
                                   const QItemSelection& deselected) {
  QAbstractItemView::selectionChanged(selected, deselected);
  const QModelIndexList rows = selectionModel()->selectedRows();
  const QString key =
      rows.isEmpty() ? QString() : rows.front().data(SidebarItemModel::scopeRole).toString();
  // Equal keys mean that the same scope is selected under a new index, as after a rebuild, and
  // nothing is announced.
  if (key == toldSelected_) return;
  // The old row is found again through its key because its index may have died in a rebuild. If
  // the row is gone the lookup is invalid, and announceSidebarRow returns without an event.
  if (auto old = MainWindowState::decodeScope(toldSelected_.toStdString()))
    announceSidebarRow(*this, items_->indexOf(*old), QAccessible::SelectionRemove);
  toldSelected_ = key;
  if (!rows.isEmpty()) announceSidebarRow(*this, rows.front(), QAccessible::SelectionAdd);
}

void SidebarView::keyPressEvent(QKeyEvent* event) {
  if (asksForContextMenu(*event)) {
    // The points can stay empty, as contextMenuEvent places a tag's menu by the current row when
    // the reason is the keyboard.
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint());
    contextMenuEvent(&menu);
    event->accept();
    return;
  }
  // The keypad modifier is masked out because arrow keys carry it on macOS. With Shift, Control or
  // another modifier the key goes to the tree as usual.
  if (event->key() == Qt::Key_Right && (event->modifiers() & ~Qt::KeypadModifier) == 0) {
    // The decision follows the library model's scope rather than the view's current index, which
    // can lag behind when a scope has no row.
    const SidebarScope& scope = model_.scope();
    // A selected tag with children opens; anything else hands the focus to the list.
    if (scope.kind == SidebarScope::Kind::tag &&
        SidebarItemModel::tagHasChildren(model_.tagTree(), scope.tagPath)) {
      // Opens in place, also when open already: the selection stays on the tag.
      expand(items_->indexOf(scope));
    } else {
      emit focusNoteListRequested();
    }
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace kivo
