#include "notelist/note_rows_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <optional>
#include <unordered_map>

#include "notelist/note_list_model.h"

namespace kivo {
namespace {

constexpr const char* kRowsProperty = "kivoNoteRows";

struct RowsBinding {
  NoteListModel* rows = nullptr;
  std::function<bool(const std::string&, const QString&)> perform;
};

RowsBinding* bindingOf(QObject* list) {
  return static_cast<RowsBinding*>(list->property(kRowsProperty).value<void*>());
}

// One row, known by its note: rows move when the list changes, notes do not.
class NoteRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  NoteRowAccessible(QListView* list, std::string noteId)
      : list_(list), noteId_(std::move(noteId)) {}

  bool isValid() const override { return list_ && bindingOf(list_) && row() >= 0; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
  QAccessibleInterface* parent() const override {
    return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QString text(QAccessible::Text t) const override {
    const QModelIndex index = modelIndex();
    if (!index.isValid()) return {};
    switch (t) {
      case QAccessible::Name:
        toldName_ = index.data(Qt::AccessibleTextRole).toString();
        return *toldName_;
      case QAccessible::Value:
      case QAccessible::Description:
        toldDescription_ = description(index);
        return *toldDescription_;
      case QAccessible::UserText:
        return QString::fromStdString(noteId_);  // the identifier
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::State state() const override {
    QAccessible::State s;
    const QModelIndex index = modelIndex();
    if (!index.isValid()) {
      s.invalid = true;
      return s;
    }
    s.selectable = s.focusable = s.multiSelectable = true;
    s.selected = list_->selectionModel()->isSelected(index);
    s.focused = list_->hasFocus() && list_->currentIndex() == index;
    const QRect shown = list_->visualRect(index);
    s.offscreen = !list_->viewport()->rect().intersects(shown);
    return s;
  }
  QRect rect() const override {
    const QModelIndex index = modelIndex();
    if (!index.isValid()) return {};
    const QRect shown = list_->visualRect(index);
    return QRect(list_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                : nullptr;
  }

  QStringList actionNames() const override {
    const QModelIndex index = modelIndex();
    return index.isValid() ? index.data(NoteListModel::actionNamesRole).toStringList()
                           : QStringList();
  }
  void doAction(const QString& name) override {
    RowsBinding* binding = list_ ? bindingOf(list_) : nullptr;
    if (binding && actionNames().contains(name)) binding->perform(noteId_, name);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // Assistive technologies keep what they were told: a row whose texts changed since says so.
  // A name whose texts are still being read is left for the repaint that brings them.
  void textsMayHaveChanged() {
    const QModelIndex index = modelIndex();
    if (!index.isValid()) return;
    const int r = index.row();
    if (toldName_ && bindingOf(list_)->rows->item(r)) {
      if (const QString name = index.data(Qt::AccessibleTextRole).toString(); name != *toldName_) {
        toldName_ = name;
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
      }
    }
    if (toldDescription_) {
      if (const QString now = description(index); now != *toldDescription_) {
        toldDescription_ = now;
        QAccessibleEvent event(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
      }
    }
  }

 private:
  // A locked note's excerpt is gone the moment the note is locked, before its texts are read
  // again: the key columns know at once.
  QString description(const QModelIndex& index) const {
    const NoteListModel& rows = *bindingOf(list_)->rows;
    if (rows.keyItem(index.row()).isLocked) return {};
    if (!rows.item(index.row())) return toldDescription_.value_or(QString());
    return index.data(Qt::AccessibleDescriptionRole).toString();
  }

  int row() const {
    RowsBinding* binding = bindingOf(list_);
    if (!binding) return -1;
    return binding->rows->rowOf(noteId_).value_or(-1);
  }
  QModelIndex modelIndex() const {
    if (!list_) return {};
    const int r = row();
    return r < 0 ? QModelIndex() : bindingOf(list_)->rows->index(r);
  }

  QPointer<QListView> list_;
  std::string noteId_;
  mutable std::optional<QString> toldName_;
  mutable std::optional<QString> toldDescription_;
};

// The list: its children are the rows, made when asked for and kept until the list goes.
class NoteRowsAccessible final : public QAccessibleWidget {
 public:
  explicit NoteRowsAccessible(QListView* list) : QAccessibleWidget(list, QAccessible::List) {}
  ~NoteRowsAccessible() override {
    for (const auto& [id, accessibleId] : rows_)
      QAccessible::deleteAccessibleInterface(accessibleId);
  }

  int childCount() const override {
    RowsBinding* binding = bindingOf(widget());
    return binding ? binding->rows->rowCount() : 0;
  }
  QAccessibleInterface* child(int index) const override {
    RowsBinding* binding = bindingOf(widget());
    if (!binding || index < 0 || index >= binding->rows->rowCount()) return nullptr;
    const std::string id = binding->rows->noteId(index);
    if (auto found = rows_.find(id); found != rows_.end())
      return QAccessible::accessibleInterface(found->second);
    auto* row = new NoteRowAccessible(static_cast<QListView*>(widget()), id);
    rows_.emplace(id, QAccessible::registerAccessibleInterface(row));
    return row;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    RowsBinding* binding = bindingOf(widget());
    if (!binding || !child) return -1;
    const QString id = child->text(QAccessible::UserText);
    return binding->rows->rowOf(id.toStdString()).value_or(-1);
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    auto* list = static_cast<QListView*>(widget());
    const QModelIndex index = list->indexAt(list->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() ? child(index.row()) : nullptr;
  }

  void rowsMayHaveChanged() {
    for (const auto& [id, accessibleId] : rows_)
      if (auto* row =
              static_cast<NoteRowAccessible*>(QAccessible::accessibleInterface(accessibleId));
          row != nullptr && row->isValid())
        row->textsMayHaveChanged();
  }

 private:
  mutable std::unordered_map<std::string, QAccessible::Id> rows_;
};

QAccessibleInterface* noteRowsFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QListView") && object && object->isWidgetType() &&
      bindingOf(object))
    return new NoteRowsAccessible(static_cast<QListView*>(object));
  return nullptr;
}

}  // namespace

void installNoteRowsAccessibility(
    QListView& list, NoteListModel& rows,
    std::function<bool(const std::string& noteId, const QString& action)> perform) {
  // Qt forgets its factories with each application object; a second install is ignored.
  QAccessible::installFactory(noteRowsFactory);
  auto* binding = new RowsBinding{&rows, std::move(perform)};
  list.setProperty(kRowsProperty, QVariant::fromValue(static_cast<void*>(binding)));
  QObject::connect(&list, &QObject::destroyed, [binding] { delete binding; });
  const auto changed = [list = QPointer<QListView>(&list)] {
    if (!list || !QAccessible::isActive()) return;
    if (auto* rows = dynamic_cast<NoteRowsAccessible*>(QAccessible::queryAccessibleInterface(list)))
      rows->rowsMayHaveChanged();
  };
  QObject::connect(&rows, &QAbstractItemModel::modelReset, &list, changed);
  QObject::connect(&rows, &QAbstractItemModel::dataChanged, &list, changed);
}

}  // namespace kivo
