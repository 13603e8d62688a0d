#pragma once

#include <QAbstractListModel>
#include <QSet>
#include <cstdint>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/observation_token.h"
#include "readside/library_row_pages.h"
#include "readside/library_snapshot.h"

namespace kivo {

class LibraryModel;

// The library model's listed notes as a Qt list model. Its rows are the listed keys; a row's
// texts come from the library model's row cache, and a miss asks for the page around the row
// once, read on the next turn of the event loop, and repaints the page when it is in. The first
// paint of a new list reads the rows it shows at once instead, so that the list reaches the
// screen with its texts in one paint; the rest of their page follows after that paint.
class NoteListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { noteIdRole = Qt::UserRole + 1, actionNamesRole };
  // How many rows a first paint reads at once from the one it misses: more than the tallest
  // list shows.
  static constexpr std::size_t rowsReadAtOnce = 64;

  explicit NoteListModel(LibraryModel& library, QObject* parent = nullptr);
  ~NoteListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

  // The row's texts when they are kept; otherwise its page is asked for and nothing returned.
  std::optional<NoteListItem> item(int row) const;
  // The row's key columns (no texts), always at hand.
  NoteListItem keyItem(int row) const;
  std::optional<int> rowOf(const std::string& noteId) const;
  std::string noteId(int row) const;
  // The notes a drag from `noteId`'s row carries: all selected listed notes in list order when
  // it is selected, otherwise it alone.
  std::vector<std::string> dragNoteIDs(const std::string& noteId) const;
  // Reads the pages asked for now rather than on the next turn.
  void fetchRequestedPages();
  // Counts the resets: rows painted under one number belong to one list.
  std::uint64_t generation() const noexcept { return generation_; }
  // The view has painted the list since its reset: later misses are read on the next turn, and
  // so is the rest of each page the paint read a part of.
  void listPainted();
  // A minute went by: every row's relative date and spoken label are read anew.
  void timePassed();

 private:
  void itemsChanged();
  void requestPage(std::size_t page) const;

  LibraryModel& library_;
  ObservationToken observation_;
  // The keys the views see, kept until the reset (the library model has its next ones by
  // then), and an index into them for the moment they are not the library model's.
  std::shared_ptr<const std::vector<NoteListKey>> keys_;
  mutable std::unordered_map<std::string_view, int> rows_;
  mutable bool rowsCurrent_ = false;
  mutable std::set<std::size_t> requestedPages_;
  mutable bool fetchScheduled_ = false;
  std::uint64_t generation_ = 0;
  bool readsAtOnce_ = true;
  mutable std::set<std::size_t> partlyReadPages_;
};

}  // namespace kivo
