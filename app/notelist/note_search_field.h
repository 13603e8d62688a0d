#pragma once

#include <QLineEdit>
#include <memory>

#include "db/observation_token.h"

namespace kivo {

class NoteSearch;

// The search field over the note list, bound to the search's query.
class NoteSearchField : public QLineEdit {
  Q_OBJECT
 public:
  explicit NoteSearchField(NoteSearch& search, QWidget* parent = nullptr);
  ~NoteSearchField() override;

  // Each call moves keyboard focus into the field and selects its text.
  void requestFocus();
  int focusRequest() const noexcept { return focusRequest_; }

 signals:
  // Down Arrow: the list takes the focus.
  void moveDownRequested();
  // Escape on an empty field: the focus leaves the field.
  void leaveRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  NoteSearch& search_;
  int focusRequest_ = 0;
  class Binding;
  std::unique_ptr<Binding> binding_;
};

}  // namespace kivo
