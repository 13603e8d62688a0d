#pragma once

#include <QWidget>
#include <memory>

namespace kivo {

class LibraryModel;

// The middle column of a main window: the search field, the listed notes of the scope, the
// empty states, the "Sort Inbox" button and the banner under the list.
class NoteListView : public QWidget {
  Q_OBJECT
 public:
  explicit NoteListView(LibraryModel& model, QWidget* parent = nullptr);
  ~NoteListView() override;

  // Moves keyboard focus into the list, onto the focused note when there is one.
  void focusList();
  // Selects the first listed note (and focuses it) when there is one.
  void selectFirstNote();

 signals:
  void focusEditorRequested();
  void focusSidebarRequested();
  void sortInboxRequested();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
