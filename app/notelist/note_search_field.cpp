#include "notelist/note_search_field.h"

#include <QKeyEvent>
#include <QTimer>

#include "library/note_search.h"

namespace kivo {

// Keeps the field showing the search's query when the model changes it.
class NoteSearchField::Binding {
 public:
  ObservationToken token;
};

NoteSearchField::NoteSearchField(NoteSearch& search, QWidget* parent)
    : QLineEdit(parent), search_(search), binding_(std::make_unique<Binding>()) {
  setPlaceholderText(QStringLiteral("Search Notes"));
  setObjectName(QStringLiteral("noteSearchField"));
  setAccessibleName(QStringLiteral("Search Notes"));
  setClearButtonEnabled(true);
  setText(QString::fromStdString(search_.query()));
  // Every edit, not only Return; an equal query is not written again.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& value) {
    const std::string query = value.toStdString();
    if (query != search_.query()) search_.setQuery(query);
  });
  binding_->token = search_.observe([this](NoteSearch::Property property) {
    if (property != NoteSearch::Property::query) return;
    const QString query = QString::fromStdString(search_.query());
    if (text() != query) setText(query);
  });
  installEventFilter(this);
}

NoteSearchField::~NoteSearchField() = default;

void NoteSearchField::requestFocus() {
  const int request = ++focusRequest_;
  // Once per burst of requests, after the window has settled.
  QTimer::singleShot(0, this, [this, request] {
    if (request != focusRequest_ || !window() || !window()->isVisible()) return;
    setFocus(Qt::ShortcutFocusReason);
    selectAll();
  });
}

bool NoteSearchField::eventFilter(QObject* watched, QEvent* event) {
  if (watched != this) return QLineEdit::eventFilter(watched, event);
  if (event->type() == QEvent::ShortcutOverride) {
    // Escape is ours before any window shortcut takes it.
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      event->accept();
      return true;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const Qt::KeyboardModifiers modifiers =
      key->modifiers() &
      (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (modifiers != Qt::NoModifier) return false;
  if (key->key() == Qt::Key_Down) {
    emit moveDownRequested();
    return true;
  }
  if (key->key() == Qt::Key_Escape) {
    // White space is text: the first Escape clears, the second hands the keyboard back.
    if (!search_.query().empty() || !text().isEmpty()) {
      clear();
      if (!search_.query().empty()) search_.setQuery(std::string());
    } else {
      emit leaveRequested();
    }
    return true;
  }
  return false;
}

}  // namespace kivo
