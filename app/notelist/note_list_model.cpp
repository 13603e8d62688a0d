#include "notelist/note_list_model.h"

#include <QMimeData>
#include <QTimer>
#include <utility>

#include "library/library_model.h"
#include "notelist/note_list_texts.h"

namespace kivo {

NoteListModel::NoteListModel(LibraryModel& library, QObject* parent)
    : QAbstractListModel(parent), library_(library) {
  observation_ = library_.observe([this](LibraryModel::Property property) {
    if (property == LibraryModel::Property::items) itemsChanged();
  });
  itemsChanged();
}

NoteListModel::~NoteListModel() = default;

// The library model has its new items by now; the views still see the old ids until the reset.
void NoteListModel::itemsChanged() {
  beginResetModel();
  rows_.clear();
  rowsCurrent_ = false;
  keys_ = library_.sharedItems();
  requestedPages_.clear();
  partlyReadPages_.clear();
  ++generation_;
  readsAtOnce_ = true;
  endResetModel();
}

int NoteListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(keys_->size());
}

std::optional<NoteListItem> NoteListModel::item(int row) const {
  if (row < 0 || std::size_t(row) >= library_.items().size()) return std::nullopt;
  if (auto cached = library_.cachedRow(std::size_t(row))) return cached;
  if (readsAtOnce_) {
    // Only what the paint shows: a whole page would keep the frame waiting for the rows below.
    library_.rows(std::size_t(row), rowsReadAtOnce);
    // A failed read keeps nothing: the page is then asked for as after the first paint.
    if (auto read = library_.cachedRow(std::size_t(row))) {
      partlyReadPages_.insert(std::size_t(row) / LibraryModel::rowPageSize);
      return read;
    }
  }
  requestPage(std::size_t(row) / LibraryModel::rowPageSize);
  return std::nullopt;
}

NoteListItem NoteListModel::keyItem(int row) const {
  const NoteListKey& key = library_.items().at(std::size_t(row));
  NoteListItem item;
  item.id = key.id;
  item.modifiedAt = key.modifiedAt;
  item.createdAt = key.createdAt;
  item.isPinned = key.isPinned;
  item.isLocked = key.isLocked;
  item.isReadOnly = key.isReadOnly;
  item.noteType = key.noteType;
  return item;
}

std::optional<int> NoteListModel::rowOf(const std::string& noteId) const {
  // The library model's index serves while the views see its keys.
  if (keys_.get() == &library_.items()) {
    const auto index = library_.listedIndex(noteId);
    return index ? std::optional<int>(int(*index)) : std::nullopt;
  }
  if (!rowsCurrent_) {
    rows_.reserve(keys_->size());
    for (std::size_t i = 0; i < keys_->size(); ++i) rows_.emplace((*keys_)[i].id, int(i));
    rowsCurrent_ = true;
  }
  const auto found = rows_.find(noteId);
  if (found == rows_.end()) return std::nullopt;
  return found->second;
}

std::string NoteListModel::noteId(int row) const {
  if (row < 0 || std::size_t(row) >= keys_->size()) return {};
  return (*keys_)[std::size_t(row)].id;
}

void NoteListModel::requestPage(std::size_t page) const {
  requestedPages_.insert(page);
  if (fetchScheduled_) return;
  fetchScheduled_ = true;
  // Not while painting: the read and the repaint come on the next turn of the loop.
  QTimer::singleShot(0, const_cast<NoteListModel*>(this),
                     [this] { const_cast<NoteListModel*>(this)->fetchRequestedPages(); });
}

void NoteListModel::listPainted() {
  readsAtOnce_ = false;
  for (const std::size_t page : std::exchange(partlyReadPages_, {})) requestPage(page);
}

void NoteListModel::fetchRequestedPages() {
  fetchScheduled_ = false;
  const std::set<std::size_t> pages = std::move(requestedPages_);
  requestedPages_.clear();
  const std::size_t size = LibraryModel::rowPageSize;
  for (const std::size_t page : pages) {
    const std::size_t first = page * size;
    const std::size_t end = std::min(library_.items().size(), first + size);
    // Only the rows read now change: those already shown are not painted again.
    std::optional<std::size_t> firstMissing, lastMissing;
    for (std::size_t row = first; row < end; ++row) {
      if (library_.hasCachedRow(row)) continue;
      if (!firstMissing) firstMissing = row;
      lastMissing = row;
    }
    if (!firstMissing) continue;
    library_.rows(first, size);
    emit dataChanged(index(int(*firstMissing)), index(int(*lastMissing)));
  }
}

void NoteListModel::timePassed() {
  if (rowCount() > 0)
    emit dataChanged(index(0), index(rowCount() - 1), {Qt::DisplayRole, Qt::AccessibleTextRole});
}

QVariant NoteListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  switch (role) {
    case noteIdRole:
      return QString::fromStdString(noteId(index.row()));
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      const auto row = item(index.row());
      if (!row) return QString();
      if (role == Qt::DisplayRole)
        return QString::fromStdString(row->title.empty() ? "Untitled" : row->title);
      return QString::fromStdString(
          noteAccessibilityLabel(*row, row->modifiedAt, library_.currentDate()));
    }
    case Qt::AccessibleDescriptionRole: {
      const auto row = item(index.row());
      if (!row || row->isLocked) return QString();
      return QString::fromStdString(row->subtitle);
    }
    case actionNamesRole: {
      QStringList names;
      const bool inTrash = library_.scope().kind == SidebarScope::Kind::trash;
      for (const NoteAXAction action : availableNoteAXActions(keyItem(index.row()), inTrash))
        names << QString::fromUtf8(rawValue(action).data(), qsizetype(rawValue(action).size()));
      return names;
    }
    default:
      return {};
  }
}

Qt::ItemFlags NoteListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled |
         Qt::ItemNeverHasChildren;
}

QStringList NoteListModel::mimeTypes() const {
  return {QString::fromLatin1(noteIdsMimeType.data(), qsizetype(noteIdsMimeType.size()))};
}

std::vector<std::string> NoteListModel::dragNoteIDs(const std::string& noteId) const {
  const auto& selected = library_.selectedNoteIDs();
  if (!selected.contains(noteId)) return {noteId};
  std::vector<std::pair<int, std::string>> listed;
  for (const std::string& id : selected)
    if (auto row = rowOf(id)) listed.emplace_back(*row, id);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> ids;
  for (auto& [row, id] : listed) ids.push_back(std::move(id));
  return ids;
}

QMimeData* NoteListModel::mimeData(const QModelIndexList& indexes) const {
  if (indexes.isEmpty()) return nullptr;
  // The row the drag starts on decides; the view passes it first.
  const std::vector<std::string> ids = dragNoteIDs(noteId(indexes.first().row()));
  auto* mime = new QMimeData;
  mime->setData(mimeTypes().first(), QByteArray::fromStdString(noteDragPayload(ids)));
  return mime;
}

}  // namespace kivo
