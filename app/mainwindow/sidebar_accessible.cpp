/*
 * Presents the sidebar's tree view to assistive technologies as a tree of interfaces, one for the
 * view and one for each row that has been asked about. A row interface keeps only the view and a
 * string key and looks its model index up again on each call, so it survives model resets. The
 * tree's interface makes row interfaces on demand in rowFor, caches their ids by key and deletes
 * them when it goes. Rows find their parent and children by going back through that tree.
 */
#include "mainwindow/sidebar_accessible.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <map>

#include "mainwindow/sidebar_view.h"

namespace kivo {
namespace {

using RowKind = SidebarItemModel::RowKind;

// A row is known by its scope (the header by its kind): the model is rebuilt on every change,
// the scopes stay.
QString keyOf(const QModelIndex& index) {
  // The header is the one row without a scope. A second such row would share its key, and findKey
  // would reach only the first of the two.
  const QVariant scope = index.data(SidebarItemModel::scopeRole);
  return scope.isValid() ? scope.toString() : QStringLiteral("header");
}

// Depth first, a row before its children, and closed rows are searched too. Each lookup may walk
// the whole model, so a row's methods cost more than they seem to.
QModelIndex findKey(const QAbstractItemModel& model, const QModelIndex& parent,
                    const QString& key) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    if (keyOf(index) == key) return index;
    if (QModelIndex found = findKey(model, index, key); found.isValid()) return found;
  }
  return {};
}

class SidebarAccessible;

// Stores no QModelIndex, because a rebuild frees the nodes that indexes point to. The object stays
// registered after its row has gone; isValid then answers false, and true again if the key
// returns.
class SidebarRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  SidebarRowAccessible(SidebarView* view, QString key) : view_(view), key_(std::move(key)) {}

  bool isValid() const override { return view_ && index().isValid(); }
  QObject* object() const override { return nullptr; }
  // A row has no QObject from which Qt could find a window, so the tree's interface supplies it.
  QWindow* window() const override {
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(view_.data());
    return tree ? tree->window() : nullptr;
  }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int i) const override;
  // A closed row reports no children even when the model has some. child and indexOfChild follow
  // this count, so the three agree on what can be reached.
  int childCount() const override {
    const QModelIndex at = index();
    return at.isValid() && view_->isExpanded(at) ? view_->model()->rowCount(at) : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessible::Role role() const override {
    return kind() == RowKind::header ? QAccessible::Heading : QAccessible::TreeItem;
  }
  QString text(QAccessible::Text t) const override {
    // Only the name is answered. A row titled "work" with a badge of 12 reads "work, 12"; with a
    // count of 0 it is the title alone.
    if (t != QAccessible::Name) return {};
    return index().data(Qt::AccessibleTextRole).toString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::State state() const override {
    QAccessible::State s;
    const QModelIndex at = index();
    // A row that has left the model reports itself invalid and nothing more, since the view has no
    // answers for it.
    if (!at.isValid()) {
      s.invalid = true;
      return s;
    }
    if (kind() != RowKind::header) {
      s.selectable = s.focusable = true;
      s.selected = view_->selectionModel()->isSelected(at);
      s.focused = view_->hasFocus() && view_->currentIndex() == at;
    }
    if (view_->model()->rowCount(at) > 0) {
      s.expandable = true;
      s.expanded = view_->isExpanded(at);
      s.collapsed = !s.expanded;
    }
    // A row inside a closed parent has an empty visual rect, which intersects nothing, so it
    // counts as offscreen too.
    const QRect shown = view_->visualRect(at);
    s.offscreen = !view_->viewport()->rect().intersects(shown);
    return s;
  }
  QRect rect() const override {
    const QRect shown = view_->visualRect(index());
    return QRect(view_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
  }
  // The header offers no action interface, in line with its flags in the model: it cannot be
  // selected.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface && kind() != RowKind::header
               ? static_cast<QAccessibleActionInterface*>(this)
               : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  // Moving the current index has the effect of a click: the view's userSelected handles the change
  // and opens the scope.
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid())
      view_->selectionModel()->setCurrentIndex(index(), QItemSelectionModel::ClearAndSelect);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  QModelIndex index() const { return view_ ? findKey(*view_->model(), {}, key_) : QModelIndex(); }

 private:
  RowKind kind() const { return RowKind(index().data(SidebarItemModel::kindRole).toInt()); }

  QPointer<SidebarView> view_;
  QString key_;
};

class SidebarAccessible final : public QAccessibleWidget {
 public:
  explicit SidebarAccessible(SidebarView* view) : QAccessibleWidget(view, QAccessible::Tree) {}
  // Row interfaces belong to no QObject whose end would drop them from Qt's registry, so they are
  // deleted here by id.
  ~SidebarAccessible() override {
    for (const auto& [key, id] : rows_) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return view()->model()->rowCount(); }
  QAccessibleInterface* child(int i) const override { return rowFor(view()->model()->index(i, 0)); }
  // Only top-level rows are direct children. A nested tag gives -1 here and is counted by its
  // parent row instead.
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (auto* row = dynamic_cast<const SidebarRowAccessible*>(child)) {
      const QModelIndex at = row->index();
      if (at.isValid() && !at.parent().isValid()) return at.row();
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QModelIndex at = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    if (!at.isValid()) return nullptr;
    // The topmost row that holds the point: a screen reader then asks that row again.
    QModelIndex top = at;
    while (top.parent().isValid()) top = top.parent();
    return rowFor(top);
  }

  // The same key gives the same interface, so a row keeps its identity across rebuilds. Entries
  // stay until the tree goes, and a tag that vanishes and returns gets its earlier interface back.
  SidebarRowAccessible* rowFor(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    const QString key = keyOf(index);
    if (auto found = rows_.find(key); found != rows_.end())
      return static_cast<SidebarRowAccessible*>(QAccessible::accessibleInterface(found->second));
    auto* row = new SidebarRowAccessible(view(), key);
    rows_.emplace(key, QAccessible::registerAccessibleInterface(row));
    return row;
  }

 private:
  SidebarView* view() const { return static_cast<SidebarView*>(widget()); }
  // Mutable because the const queries fill it on first use.
  mutable std::map<QString, QAccessible::Id> rows_;
};

SidebarAccessible* treeOf(SidebarView* view) {
  return dynamic_cast<SidebarAccessible*>(QAccessible::queryAccessibleInterface(view));
}

// A top-level row, and one whose key is no longer found, has no valid parent index and answers
// with the tree itself.
QAccessibleInterface* SidebarRowAccessible::parent() const {
  SidebarAccessible* tree = treeOf(view_.data());
  const QModelIndex up = index().parent();
  if (tree == nullptr || !up.isValid()) return tree;
  return tree->rowFor(up);
}

QAccessibleInterface* SidebarRowAccessible::child(int i) const {
  SidebarAccessible* tree = treeOf(view_.data());
  if (tree == nullptr || i < 0 || i >= childCount()) return nullptr;
  return tree->rowFor(view_->model()->index(i, 0, index()));
}

int SidebarRowAccessible::indexOfChild(const QAccessibleInterface* child) const {
  if (auto* row = dynamic_cast<const SidebarRowAccessible*>(child)) {
    const QModelIndex at = row->index();
    if (at.isValid() && at.parent() == index() && childCount() > 0) return at.row();
  }
  return -1;
}

// Qt passes class names as the meta-object spells them, namespace included. Null for other classes
// lets Qt go on to its other factories.
QAccessibleInterface* sidebarFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("kivo::SidebarView") && object != nullptr)
    return new SidebarAccessible(static_cast<SidebarView*>(object));
  return nullptr;
}

}  // namespace

void installSidebarAccessibility() { QAccessible::installFactory(sidebarFactory); }

void announceSidebarRow(SidebarView& view, const QModelIndex& index, QAccessible::Event type) {
  // Without an active assistive client no row interface is created, so announcements cost almost
  // nothing then.
  if (!QAccessible::isActive() || !index.isValid()) return;
  SidebarAccessible* tree = treeOf(&view);
  if (tree == nullptr) return;
  QAccessibleEvent event(tree->rowFor(index), type);
  QAccessible::updateAccessibility(&event);
}

}  // namespace kivo
